// Item identifier lists: the item layout built and read back, malformed items and lists
// refused, the CIDA block's layout and its reader over lying blocks, the IL* functions and
// StrRetToBufA.
#include "platform/win32.h"
#include "platform/win32/shlobj.h"

#include "shell/shell_pidl.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>

using winlayer::ByteView;
using winlayer::IdBytes;
using winlayer::ShellItem;

namespace {

// Every kind other than Folder gets 0x20 as its attributes. Callers that leave out common and size
// get false and 0, and the round trip expects those defaults back.
ShellItem fs(ShellItem::Kind kind, const char* name, bool common = false, uint32_t size = 0) {
    ShellItem i;
    i.kind = kind;
    i.name = name;
    i.common = common;
    i.size = size;
    i.attributes = kind == ShellItem::Folder ? FILE_ATTRIBUTE_DIRECTORY : 0x20;
    return i;
}

ShellItem root() {
    ShellItem i;
    i.kind = ShellItem::Root;
    i.clsid = CLSID_MyComputer;
    return i;
}

ShellItem drive(char letter) {
    ShellItem i;
    i.kind = ShellItem::Drive;
    i.drive = letter;
    return i;
}

// Joins the encoded items with no terminator, which is the form build_cida takes and read_cida
// gives back. An item that encode_item refuses comes back as no bytes and so drops out of the list
// without a sign.
IdBytes list_of(std::initializer_list<ShellItem> items) {
    IdBytes out;
    for (const ShellItem& i : items) {
        IdBytes b = winlayer::encode_item(i);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Adds a zero u16, the size field that ends a list. The argument is a copy, so the caller's list
// stays unterminated.
IdBytes terminated(IdBytes b) {
    b.push_back(0);
    b.push_back(0);
    return b;
}

} // namespace

TEST(ShellPidl, ItemsRoundTripWithTheirLayout) {
    struct Case {
        ShellItem item;
        size_t size;  // the u16 size field
        uint8_t kind; // the byte after it
    };
    // A file or folder item has 10 fixed bytes, then the name in UTF-16 with its NUL: "Docs" is 10
    // + 2 * 5 = 20. The last name is 13 bytes of UTF-8 but 10 UTF-16 units, so its factor is 11
    // and not 14.
    const Case cases[] = {
        {root(), 20, 0x1F},
        {drive('D'), 25, 0x2F},
        {fs(ShellItem::Folder, "Docs"), 10 + 2 * 5, 0x31},
        {fs(ShellItem::File, "note.txt", false, 1234), 10 + 2 * 9, 0x32},
        {fs(ShellItem::File, "on desktop.txt", true), 10 + 2 * 15, 0x32},
        {fs(ShellItem::File, "caf\xC3\xA9 \xE2\x82\xAC.txt"), 10 + 2 * 11, 0x32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item.name);
        IdBytes b = winlayer::encode_item(c.item);
        ASSERT_EQ(b.size(), c.size);
        // The size field is little-endian and counts the whole item, its own two bytes included.
        EXPECT_EQ(b[0] | b[1] << 8, int(c.size));
        EXPECT_EQ(b[2], c.kind);
        ShellItem back;
        ASSERT_TRUE(winlayer::decode_item(ByteView(b.data(), b.size()), back));
        EXPECT_EQ(back.kind, c.item.kind);
        EXPECT_EQ(back.name, c.item.name);
        EXPECT_EQ(back.common, c.item.common);
        EXPECT_EQ(back.size, c.item.size);
        EXPECT_EQ(back.drive, c.item.drive);
        EXPECT_TRUE(back.clsid == c.item.clsid);
    }
    // A drive item reads "C:\" as Windows writes it.
    IdBytes d = winlayer::encode_item(drive('C'));
    // The text starts at byte 3, after the u16 size and the kind byte.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&d[3]), 3), "C:\\");
    // Names that no folder can hold are not encoded.
    EXPECT_TRUE(winlayer::encode_item(fs(ShellItem::File, "")).empty());
    // 40000 letters would need 10 + 2 * 40001 = 80012 bytes, more than the u16 size field can
    // state (65535).
    EXPECT_TRUE(
        winlayer::encode_item(fs(ShellItem::File, std::string(40000, 'a').c_str())).empty());
}

// Each row starts from an item that decodes and spoils one thing, with the size field kept true
// where the size is not the point. The base item "ab" is 10 + 2 * 3 = 16 bytes: the name's units
// are at 10 and 12, its NUL at 14.
TEST(ShellPidl, MalformedItemsAreRefused) {
    const IdBytes good = winlayer::encode_item(fs(ShellItem::File, "ab"));
    auto with = [&](size_t at, uint8_t v) {
        IdBytes b = good;
        b[at] = v;
        return b;
    };
    IdBytes no_nul = good;
    // This is the low byte of the closing NUL. The last unit becomes 'x' while the item's length
    // still matches its size field.
    no_nul[no_nul.size() - 2] = 'x';
    IdBytes odd = good;
    odd.push_back(0);
    // The size must follow the extra byte, 16 to 17, or the item would be refused for its size and
    // not for the odd name. Writing the low byte is enough while the size is below 256.
    odd[0] = static_cast<uint8_t>(odd.size());
    IdBytes bad_drive = winlayer::encode_item(drive('C'));
    bad_drive[3] = '1';
    IdBytes short_root = winlayer::encode_item(root());
    short_root.pop_back();
    // Again the size agrees with the bytes, now 19, so what is left to refuse is a root item one
    // byte short of its fixed 20.
    short_root[0] = static_cast<uint8_t>(short_root.size());
    IdBytes early_nul = good;
    // Both bytes of the first unit are cleared, so a NUL stands before 'b' while the closing NUL
    // is still in place.
    early_nul[10] = 0;
    early_nul[11] = 0;
    const struct {
        const char* what;
        IdBytes bytes;
    } cases[] = {
        {"size field says more", with(0, static_cast<uint8_t>(good.size() + 2))},
        {"size field says less", with(0, static_cast<uint8_t>(good.size() - 2))},
        {"unknown kind", with(2, 0x77)},
        {"name without its NUL", no_nul},
        {"odd name bytes", odd},
        {"NUL inside the name", early_nul},
        {"a backslash in the name", winlayer::encode_item(fs(ShellItem::File, "a\\b"))},
        {"a dot-dot name", winlayer::encode_item(fs(ShellItem::Folder, ".."))},
        {"drive that is no letter", bad_drive},
        {"root cut short", short_root},
        {"nothing", IdBytes{}},
        {"one byte", IdBytes{1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShellItem out;
        // The "nothing" row gives a view of length zero whose pointer may be null, so the length
        // has to be checked before a byte is read.
        EXPECT_FALSE(winlayer::decode_item(ByteView(c.bytes.data(), c.bytes.size()), out));
    }
}

TEST(ShellPidl, ListLengthsAreBounded) {
    const IdBytes two = terminated(list_of({root(), drive('C')}));
    // A size of 1 cannot even cover its own two-byte field, and a size of 9 claims more than the
    // four bytes present. Both must be refused, since a walk steps from item to item by that size.
    const struct {
        const char* what;
        IdBytes bytes;
        bool ok;
        // Counts the terminator too: 2 for the empty list, 20 + 25 + 2 = 47 for the two items.
        // Rows that fail do not have their length compared.
        size_t length;
    } cases[] = {
        {"empty list", {0, 0}, true, 2},
        {"two items", two, true, two.size()},
        {"no terminator", IdBytes(two.begin(), two.end() - 2), false, 0},
        {"item size 1", {1, 0, 0, 0}, false, 0},
        {"item past the end", {9, 0, 1, 2}, false, 0},
        {"half a size field", {0}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t length = 0;
        EXPECT_EQ(winlayer::list_length(ByteView(c.bytes.data(), c.bytes.size()), 0, length), c.ok);
        if (c.ok) {
            EXPECT_EQ(length, c.length);
        }
    }
}

TEST(ShellPidl, CidaLayoutAndReader) {
    const IdBytes folder = list_of({root(), drive('C'), fs(ShellItem::Folder, "Docs")});
    const IdBytes a = list_of({fs(ShellItem::File, "a.txt")});
    const IdBytes b = list_of({fs(ShellItem::Folder, "sub")});
    // The lists go in unterminated and build_cida ends each one itself, which is the + 2 in the
    // sums below.
    const std::vector<uint8_t> block = winlayer::build_cida(folder, {a, b});
    // u32 count, three u32 offsets, then the terminated lists in order.
    ByteView v(block.data(), block.size());
    uint32_t count = 0, o0 = 0, o1 = 0, o2 = 0;
    ASSERT_TRUE(v.u32(0, count) && v.u32(4, o0) && v.u32(8, o1) && v.u32(12, o2));
    EXPECT_EQ(count, 2u);
    // The header is the count and three offsets, 4 + 3 * 4 = 16 bytes, so the folder's list starts
    // at 16.
    EXPECT_EQ(o0, 16u);
    // The folder is 20 + 25 + 20 = 65 bytes, so the first item's list starts at 16 + 65 + 2 = 83.
    // "a.txt" takes 22 + 2, which puts the second at 107, and "sub" takes 18 + 2, which ends the
    // block at 127.
    EXPECT_EQ(o1, 16u + folder.size() + 2);
    EXPECT_EQ(o2, o1 + a.size() + 2);
    EXPECT_EQ(block.size(), o2 + b.size() + 2);
    EXPECT_EQ(0, std::memcmp(&block[o1], a.data(), a.size()));
    // The public record reads the same block.
    auto* cida = reinterpret_cast<const CIDA*>(block.data());
    // cidl counts the items without the folder, while aoffset[0] is the folder's. Item n is
    // therefore at aoffset[n + 1], and aoffset[2] is the second item.
    EXPECT_EQ(cida->cidl, 2u);
    EXPECT_EQ(cida->aoffset[2], o2);

    winlayer::Cida back;
    ASSERT_TRUE(winlayer::read_cida(v, back));
    EXPECT_EQ(back.folder, folder);
    ASSERT_EQ(back.items.size(), 2u);
    EXPECT_EQ(back.items[0], a);
    EXPECT_EQ(back.items[1], b);

    // Overwrites one u32 of the header in a copy: at 0 is the count, 4 the folder's offset, 8 the
    // first item's.
    auto patched = [&](size_t at, uint32_t value) {
        std::vector<uint8_t> p = block;
        std::memcpy(&p[at], &value, 4);
        return p;
    };
    // A count of 1000 would need a table of 4 + 4 * 1001 bytes in a block of 127. Offset 17 is one
    // byte into the root item, where the bytes 00 1F read as a size of 0x1F00, far past the end.
    // The cut of three bytes takes the last terminator and one byte of the item before it.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } lies[] = {
        {"count past the table", patched(0, 1000)},
        {"count beyond the cap", patched(0, winlayer::kMaxCidaItems + 1)},
        {"offset past the end", patched(8, static_cast<uint32_t>(block.size()))},
        {"offset into a list's middle", patched(4, 17)},
        {"block cut inside the last list", std::vector<uint8_t>(block.begin(), block.end() - 3)},
        {"block cut inside the table", std::vector<uint8_t>(block.begin(), block.begin() + 10)},
        {"empty", {}},
    };
    for (const auto& c : lies) {
        SCOPED_TRACE(c.what);
        winlayer::Cida out;
        EXPECT_FALSE(winlayer::read_cida(ByteView(c.bytes.data(), c.bytes.size()), out));
    }
    // No items at all is a valid selection block.
    const auto none = winlayer::build_cida(folder, {});
    // back still holds the two items of the earlier read, so read_cida has to empty its output and
    // not add to it.
    ASSERT_TRUE(winlayer::read_cida(ByteView(none.data(), none.size()), back));
    EXPECT_TRUE(back.items.empty());
}

TEST(ShellPidl, ItemListFunctions) {
    const IdBytes full = terminated(
        list_of({root(), drive('C'), fs(ShellItem::Folder, "Docs"), fs(ShellItem::File, "a.txt")}));
    // p, and the second and last pointers found from it, point into full's own bytes. They are not
    // to be freed and hold only while full is unchanged.
    auto* p = reinterpret_cast<LPCITEMIDLIST>(full.data());
    EXPECT_EQ(ILGetSize(p), full.size());
    EXPECT_EQ(ILGetSize(nullptr), 0u);
    LPITEMIDLIST second = ILGetNext(p);
    ASSERT_NE(second, nullptr);
    // The step is the root item's size, 20 bytes.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(second) - full.data(), 20);
    LPITEMIDLIST last = ILFindLastID(p);
    EXPECT_EQ(ILGetNext(last), nullptr);

    LPITEMIDLIST copy = ILClone(p);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(0, std::memcmp(copy, full.data(), full.size()));
    // Works in place on the clone. last points into full and not into copy, so its size can still
    // be read and its item joined on again below.
    ASSERT_TRUE(ILRemoveLastID(copy));
    EXPECT_EQ(ILGetSize(copy), full.size() - last->mkid.cb);
    LPITEMIDLIST again = ILCombine(copy, last);
    EXPECT_EQ(0, std::memcmp(again, full.data(), full.size()));
    LPITEMIDLIST first = ILCloneFirst(p);
    // The root item's 20 bytes and a terminator of 2.
    EXPECT_EQ(ILGetSize(first), 22u);
    ILFree(first);
    ILFree(again);
    ILFree(copy);

    // Two zero bytes are an empty list. Joined to a null list they still give a new list, just the
    // terminator, which the caller must free.
    LPITEMIDLIST empty = ILCombine(nullptr, reinterpret_cast<LPCITEMIDLIST>("\0\0"));
    EXPECT_EQ(ILGetSize(empty), 2u);
    EXPECT_FALSE(ILRemoveLastID(empty));
    EXPECT_EQ(ILGetNext(empty), nullptr);
    ILFree(empty);
}

TEST(ShellPidl, StrRetToBufCopiesEachForm) {
    testsupport::TempRoot root;
    const IdBytes item = terminated(list_of({fs(ShellItem::File, "abcdef")}));
    auto* pidl = reinterpret_cast<LPCITEMIDLIST>(item.data());
    char buf[64];

    STRRET wide{};
    wide.uType = STRRET_WSTR;
    // StrRetToBufA releases a STRRET_WSTR text with the COM task allocator, so it has to come from
    // CoTaskMemAlloc. Six units hold "hello" and its NUL.
    wide.pOleStr = static_cast<LPWSTR>(CoTaskMemAlloc(6 * sizeof(WCHAR)));
    std::memcpy(wide.pOleStr, u"hello", 6 * sizeof(WCHAR));
    ASSERT_EQ(StrRetToBufA(&wide, nullptr, buf, sizeof buf), S_OK);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(wide.pOleStr, nullptr); // freed

    STRRET inline_text{};
    inline_text.uType = STRRET_CSTR;
    std::strcpy(inline_text.cStr, "inline");
    // The length counts the NUL: 4 leaves room for three letters, and 1 for none. A text cut short
    // is still S_OK.
    ASSERT_EQ(StrRetToBufA(&inline_text, nullptr, buf, 4), S_OK);
    EXPECT_STREQ(buf, "inl");
    ASSERT_EQ(StrRetToBufA(&inline_text, nullptr, buf, 1), S_OK);
    EXPECT_STREQ(buf, "");

    // An offset into the item: a text of the item's own bytes, bounded by the item.
    IdBytes with_text = terminated(IdBytes{8, 0, 'x', 'y', 'A', 'B', 'C', 0});
    STRRET offset{};
    offset.uType = STRRET_OFFSET;
    offset.uOffset = 4;
    ASSERT_EQ(
        StrRetToBufA(&offset, reinterpret_cast<LPCITEMIDLIST>(with_text.data()), buf, sizeof buf),
        S_OK);
    EXPECT_STREQ(buf, "ABC");
    // The "abcdef" item is 10 + 2 * 7 = 24 bytes, so 400 lies outside it and must be refused
    // without reading there.
    offset.uOffset = 400;
    EXPECT_EQ(StrRetToBufA(&offset, pidl, buf, sizeof buf), E_INVALIDARG);
    EXPECT_EQ(StrRetToBufA(&offset, pidl, buf, 0), E_INVALIDARG);
}
