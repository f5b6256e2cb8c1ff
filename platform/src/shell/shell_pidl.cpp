// Item identifier lists: the layer's item layout, the IL* functions and the CIDA block.
#include "shell_pidl.h"

#include "core/textconv.h"

#include <cstring>

namespace winlayer {
namespace {

// Packs shell items into bytes and reads them back, and walks, copies, joins and cuts the lists
// made of them. An item starts with its own u16 size and a zero size ends a list, so the walks
// here step by that field. IdBytes hold items without the terminator; make_list and build_cida put
// it back. decode_item, list_length, split_list and read_cida check against the bytes they are
// given, while the exported IL functions follow a caller's pointer with no length to check.
constexpr size_t kRootSize = 2 + 2 + 16;
// Two size bytes, then 23 more: the kind, the letter, the colon, the backslash and 19 zeros, 25 in
// all.
constexpr size_t kDriveSize = 2 + 23;
constexpr size_t kFsHeader = 2 + 1 + 1 + 4 + 2; // size, kind, flags, u32 size, u16 attributes

// Writes the low byte first, the order in which list_items reads a size back: 25 goes out as 0x19,
// 0x00.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v));
    put16(out, static_cast<uint16_t>(v >> 16));
}

} // namespace

std::vector<uint8_t> encode_item(const ShellItem& item) {
    std::vector<uint8_t> out;
    switch (item.kind) {
    case ShellItem::Root:
        put16(out, kRootSize);
        out.push_back(ShellItem::Root);
        out.push_back(0x50);
        put32(out, item.clsid.Data1);
        put16(out, item.clsid.Data2);
        put16(out, item.clsid.Data3);
        out.insert(out.end(), item.clsid.Data4, item.clsid.Data4 + 8);
        return out;
    case ShellItem::Drive:
        put16(out, kDriveSize);
        out.push_back(ShellItem::Drive);
        out.push_back(static_cast<uint8_t>(item.drive));
        out.push_back(':');
        out.push_back('\\');
        out.resize(kDriveSize, 0);
        return out;
    case ShellItem::Folder:
    case ShellItem::File: {
        const std::u16string name = utf8_to_utf16(item.name);
        // The +1 is the closing NUL: "a.txt" takes 10 + 2 * 6 = 22 bytes. The size must fit its
        // u16, so the longest name is 32761 UTF-16 units (65534 bytes).
        const size_t total = kFsHeader + 2 * (name.size() + 1);
        // An embedded NUL is refused because decode_item accepts a NUL only as the last unit of
        // the item.
        if (name.empty() || total > 0xFFFF || name.find(u'\0') != std::u16string::npos)
            return {};
        put16(out, static_cast<uint16_t>(total));
        out.push_back(item.kind);
        out.push_back(item.common ? kItemCommonDesktop : 0);
        put32(out, item.size);
        put16(out, item.attributes);
        for (char16_t c : name)
            put16(out, c);
        put16(out, 0);
        return out;
    }
    }
    return {};
}

bool decode_item(ByteView id, ShellItem& out) {
    uint16_t cb = 0;
    uint8_t kind = 0;
    // The stored size must equal the bytes given, so the cases below can use cb as the real
    // length. A false result may leave `out` reset or partly filled.
    if (!id.u16(0, cb) || cb != id.size() || !id.u8(2, kind))
        return false;
    out = ShellItem();
    switch (kind) {
    case ShellItem::Root: {
        uint16_t d2 = 0, d3 = 0;
        if (cb != kRootSize || !id.u32(4, out.clsid.Data1) || !id.u16(8, d2) || !id.u16(10, d3))
            return false;
        out.kind = ShellItem::Root;
        out.clsid.Data2 = d2;
        out.clsid.Data3 = d3;
        std::memcpy(out.clsid.Data4, id.data() + 12, 8);
        return true;
    }
    case ShellItem::Drive: {
        if (cb != kDriveSize)
            return false;
        char letter = static_cast<char>(id.data()[3]);
        // Lower-case letters are folded here, so a decoded drive is 'A' to 'Z' whichever case the
        // item had.
        if (letter >= 'a' && letter <= 'z')
            letter = static_cast<char>(letter - 'a' + 'A');
        if (letter < 'A' || letter > 'Z' || id.data()[4] != ':' || id.data()[5] != '\\')
            return false;
        out.kind = ShellItem::Drive;
        out.drive = letter;
        return true;
    }
    case ShellItem::Folder:
    case ShellItem::File: {
        uint8_t flags = 0;
        // The smallest item is 14 bytes: the 10-byte header, one UTF-16 unit and the NUL. An odd
        // remainder cannot be whole units.
        if (cb < kFsHeader + 4 || (cb - kFsHeader) % 2 != 0 || !id.u8(3, flags) ||
            !id.u32(4, out.size) || !id.u16(8, out.attributes))
            return false;
        std::u16string name;
        for (size_t at = kFsHeader; at + 2 <= cb; at += 2) {
            uint16_t c = 0;
            id.u16(at, c);
            if (c == 0) {
                if (at + 2 != cb)
                    return false; // the NUL ends the item
                break;
            }
            name.push_back(static_cast<char16_t>(c));
        }
        // The loop also ends when no NUL was found at all, so the last unit is checked separately.
        // Starting at 1 makes a failed read count as a missing NUL.
        uint16_t last = 1;
        id.u16(cb - 2, last);
        if (name.empty() || last != 0)
            return false;
        out.kind = static_cast<ShellItem::Kind>(kind);
        out.common = (flags & kItemCommonDesktop) != 0;
        out.name = utf16_to_utf8(reinterpret_cast<const WCHAR*>(name.c_str()),
                                 static_cast<ptrdiff_t>(name.size()));
        // The name has to be a single path component. With a separator, "." or ".." in it, a path
        // joined from it would lead somewhere other than a direct child.
        return out.name.find_first_of("\\/") == std::string::npos && out.name != "." &&
               out.name != "..";
    }
    default:
        return false;
    }
}

// `length` counts the terminator: a lone 25-byte drive item gives 27, an empty list 2. It is set
// only on success.
bool list_length(ByteView bytes, size_t offset, size_t& length) {
    size_t at = offset;
    for (;;) {
        uint16_t cb = 0;
        if (!bytes.u16(at, cb))
            return false;
        if (cb == 0) {
            length = at + 2 - offset;
            return true;
        }
        // A size of 1 would not even cover the size field. With at least 2, each round moves
        // forward and the loop must end.
        if (cb < 2 || !bytes.has(at, cb))
            return false;
        at += cb;
    }
}

// On failure `items` keeps the entries found before the bad one, so callers need to look at the
// result first.
bool split_list(ByteView list, std::vector<ByteView>& items) {
    items.clear();
    size_t at = 0;
    for (;;) {
        uint16_t cb = 0;
        if (!list.u16(at, cb))
            return false;
        if (cb == 0)
            return true;
        ByteView item;
        if (cb < 2 || !list.sub(at, cb, item))
            return false;
        items.push_back(item);
        at += cb;
    }
}

std::vector<ByteView> list_items(LPCITEMIDLIST pidl) {
    std::vector<ByteView> items;
    if (!pidl)
        return items;
    auto* p = reinterpret_cast<const uint8_t*>(pidl);
    for (;;) {
        // The size is put together from single bytes because item lengths may be odd: after a
        // 25-byte drive item the next size field is at an odd distance from the start.
        uint16_t cb = static_cast<uint16_t>(p[0] | p[1] << 8);
        if (cb == 0)
            break;
        items.emplace_back(p, cb);
        p += cb;
    }
    return items;
}

IdBytes list_bytes(LPCITEMIDLIST pidl) {
    IdBytes out;
    for (const ByteView& v : list_items(pidl))
        out.insert(out.end(), v.data(), v.data() + v.size());
    return out;
}

// Empty input gives a list of just the terminator, which is a valid list and not the same as null.
// The caller owns the block and releases it with ILFree or CoTaskMemFree.
LPITEMIDLIST make_list(const IdBytes& bytes) {
    auto* p = static_cast<uint8_t*>(CoTaskMemAlloc(bytes.size() + 2));
    if (!p)
        return nullptr;
    if (!bytes.empty())
        std::memcpy(p, bytes.data(), bytes.size());
    p[bytes.size()] = 0;
    p[bytes.size() + 1] = 0;
    return reinterpret_cast<LPITEMIDLIST>(p);
}

// Offsets count from the start of the block. With an empty folder list and one 25-byte item, the
// count takes 4 bytes and the table 8, so the folder is at 12, the item at 14 and the block ends
// at 41.
std::vector<uint8_t> build_cida(const IdBytes& folder, const std::vector<IdBytes>& items) {
    std::vector<uint8_t> out;
    put32(out, static_cast<uint32_t>(items.size()));
    const size_t table = out.size();
    out.resize(table + 4 * (items.size() + 1), 0);
    // Appends one list and records where it starts. The table is reached by index on each write,
    // since growing `out` can move its storage.
    auto add = [&](size_t slot, const IdBytes& list) {
        const uint32_t at = static_cast<uint32_t>(out.size());
        out[table + 4 * slot] = static_cast<uint8_t>(at);
        out[table + 4 * slot + 1] = static_cast<uint8_t>(at >> 8);
        out[table + 4 * slot + 2] = static_cast<uint8_t>(at >> 16);
        out[table + 4 * slot + 3] = static_cast<uint8_t>(at >> 24);
        out.insert(out.end(), list.begin(), list.end());
        put16(out, 0);
    };
    add(0, folder);
    for (size_t i = 0; i < items.size(); ++i)
        add(i + 1, items[i]);
    return out;
}

bool read_cida(ByteView block, Cida& out) {
    out = Cida();
    uint32_t count = 0;
    // The count is limited before it is multiplied, which keeps the table size at 262148 bytes or
    // less. The table holds count + 1 offsets, the extra one being the folder's.
    if (!block.u32(0, count) || count > kMaxCidaItems || !block.has(4, 4 * (size_t(count) + 1)))
        return false;
    for (uint32_t i = 0; i <= count; ++i) {
        uint32_t offset = 0;
        size_t length = 0;
        block.u32(4 + 4 * size_t(i), offset);
        if (!list_length(block, offset, length))
            return false;
        // list_length reports at least 2, and those last two bytes are the terminator, which
        // IdBytes leave out.
        IdBytes list(block.data() + offset, block.data() + offset + length - 2);
        if (i == 0)
            out.folder = std::move(list);
        else
            out.items.push_back(std::move(list));
    }
    return true;
}

} // namespace winlayer

using namespace winlayer;

// Null gives 0, but an empty list gives 2 for its terminator.
WL_API UINT WINAPI ILGetSize(LPCITEMIDLIST pidl) {
    if (!pidl)
        return 0;
    return static_cast<UINT>(list_bytes(pidl).size() + 2);
}

WL_API LPITEMIDLIST WINAPI ILGetNext(LPCITEMIDLIST pidl) {
    if (!pidl || pidl->mkid.cb == 0)
        return nullptr;
    auto* next = reinterpret_cast<const uint8_t*>(pidl) + pidl->mkid.cb;
    auto* n = reinterpret_cast<LPITEMIDLIST>(const_cast<uint8_t*>(next));
    // Reaching the terminator yields null, so a loop over ILGetNext stops after the last real
    // item.
    return n->mkid.cb ? n : nullptr;
}

// For an empty list the result is the list itself, pointing at the terminator.
WL_API LPITEMIDLIST WINAPI ILFindLastID(LPCITEMIDLIST pidl) {
    if (!pidl)
        return nullptr;
    auto* p = const_cast<LPITEMIDLIST>(pidl);
    while (LPITEMIDLIST next = ILGetNext(p))
        p = next;
    return p;
}

WL_API BOOL WINAPI ILRemoveLastID(LPITEMIDLIST pidl) {
    if (!pidl || pidl->mkid.cb == 0)
        return FALSE;
    // Zeroing the last item's size turns it into the terminator, in place and without shrinking
    // the block. A list of one item becomes empty and still returns TRUE.
    ILFindLastID(pidl)->mkid.cb = 0;
    return TRUE;
}

// Null comes back both for a null argument and when memory runs out. Exceptions are stopped here
// so that none crosses the API boundary.
WL_API LPITEMIDLIST WINAPI ILClone(LPCITEMIDLIST pidl) {
    try {
        return pidl ? make_list(list_bytes(pidl)) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

WL_API LPITEMIDLIST WINAPI ILCloneFirst(LPCITEMIDLIST pidl) {
    try {
        if (!pidl)
            return nullptr;
        auto items = list_items(pidl);
        // An empty list is cloned as an empty list; null is kept for a null argument or a failed
        // allocation.
        if (items.empty())
            return make_list({});
        return make_list(IdBytes(items[0].data(), items[0].data() + items[0].size()));
    } catch (...) {
        return nullptr;
    }
}

WL_API LPITEMIDLIST WINAPI ILCombine(LPCITEMIDLIST first, LPCITEMIDLIST second) {
    try {
        if (!first && !second)
            return nullptr;
        // One null argument counts as an empty list, so the result is a copy of the other. Neither
        // input is changed or freed.
        IdBytes bytes = list_bytes(first);
        IdBytes tail = list_bytes(second);
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return make_list(bytes);
    } catch (...) {
        return nullptr;
    }
}

WL_API void WINAPI ILFree(LPITEMIDLIST pidl) {
    CoTaskMemFree(pidl);
}

WL_API HRESULT WINAPI StrRetToBufA(STRRET* sr, LPCITEMIDLIST pidl, LPSTR buf, UINT size) {
    try {
        if (!sr || !buf || size == 0)
            return E_INVALIDARG;
        std::string text;
        switch (sr->uType) {
        case STRRET_WSTR:
            if (!sr->pOleStr)
                return E_FAIL;
            text = utf8_to_acp(utf16_to_utf8(sr->pOleStr));
            // The string is used up by the conversion. Clearing the pointer makes a second call on
            // the same STRRET return E_FAIL instead of freeing twice.
            CoTaskMemFree(sr->pOleStr);
            sr->pOleStr = nullptr;
            break;
        case STRRET_OFFSET: {
            if (!pidl)
                return E_INVALIDARG;
            const IdBytes first = list_bytes(pidl);
            // The offset counts from the start of the list, size fields included, and must fall
            // within the items' bytes. strnlen then stops at their end if the text has no NUL.
            if (sr->uOffset >= first.size())
                return E_INVALIDARG;
            const char* p = reinterpret_cast<const char*>(first.data()) + sr->uOffset;
            text.assign(p, strnlen(p, first.size() - sr->uOffset));
            break;
        }
        case STRRET_CSTR:
            text.assign(sr->cStr, strnlen(sr->cStr, sizeof sr->cStr));
            break;
        default:
            return E_FAIL;
        }
        // Text that is too long is cut and the call still returns S_OK: "Documents" with size 5
        // becomes "Docu" and a NUL.
        const size_t n = text.size() < size - 1 ? text.size() : size - 1;
        std::memcpy(buf, text.data(), n);
        buf[n] = 0;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}
