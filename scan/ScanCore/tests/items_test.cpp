// Items: the descriptor checks and what each item type keeps, the registrations, the readers of
// the serialised mail identities, and the list rules (live handles, busy, order).
#include "items/item_types.h"
#include "items/items.h"
#include "items/mail_ids.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace scancore;

namespace {

enum class Outcome { Accepted, Invalid, NotRegistered };

// Runs one factory call and folds its endings into three outcomes. A null item counts as Invalid,
// just like the InvalidParameter exception. When Create throws, the out pointer is not written, so
// a caller that reuses an item still holds the earlier one. Registering at every call lets each
// test run alone, as repeated registration has no effect.
Outcome Try(uint32_t type, const AnalizableItemData* d, AnalizableItemPtr* out = nullptr) {
    RegisterAllFactories();
    try {
        AnalizableItemPtr item = AnalizableFactories::Instance().Create(type, d);
        if (out)
            *out = item;
        return item ? Outcome::Accepted : Outcome::Invalid;
    } catch (const AnalizableFactories::InvalidParameter&) {
        return Outcome::Invalid;
    } catch (const AnalizableFactories::NotRegistered&) {
        return Outcome::NotRegistered;
    }
}

// Starts from a zeroed descriptor with the size filled in, so a test changes just the field it is
// about. The path and data pointers are stored as given, not copied, so what they point to must
// outlive the descriptor.
AnalizableItemData Descriptor(const char* path, uint32_t flags = 0, void* data = nullptr,
                              int32_t store = 0) {
    AnalizableItemData d{};
    d.size = kItemDataSize;
    d.szPath = path;
    d.flags = flags;
    d.pData = data;
    d.oeVersion = store;
    return d;
}

// Little-endian byte builder of the serialised identities.
struct Bytes {
    std::vector<uint8_t> b;
    // Appends the lowest byte first whatever the host's byte order, so 11 becomes 0B 00 00 00.
    // Like the other builders it returns the object itself, which lets the fields be chained in
    // the order of the layout.
    Bytes& U32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    Bytes& Text(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& Magic() { return U32(kIdentityMagic); }
};

// A MAPI message identity; second: whether the message record follows its own magic word.
Bytes MapiIdentity(const std::string& profile, const std::string& path, bool second = true,
                   uint32_t folderEntryLength = 2) {
    Bytes id;
    // Each text follows its own 32-bit length, with no terminator.
    id.Magic().U32(uint32_t(profile.size())).Text(profile).U32(uint32_t(path.size())).Text(path);
    // The folder part gives three numbers first, the entry length, the store length and the attach
    // value 7, and then the bytes of both ids. The stated entry length is a parameter while the
    // bytes stay the two of "FE", so a test can claim more bytes than there are.
    id.U32(folderEntryLength).U32(1).U32(7).Text("FE").Text("S");
    // The message part repeats the folder's pattern with a store length of 0, so "MSG" is all that
    // follows its numbers.
    if (second)
        id.Magic().U32(3).U32(0).U32(9).Text("MSG");
    // The closing magic is written with or without a message part; leaving the part out still
    // gives a properly ended identity.
    id.Magic();
    return id;
}

} // namespace

// Type codes with the descriptors that each accepts or refuses.
TEST(ScanCoreItems, DescriptorChecksByType) {
    // Static so that the lambdas below can use it without a capture.
    static char record[kNotesObjectRecordSize];
    MailClientFolderRecord folder{};
    // Six words make 24 bytes: magic, three numbers, the store kind 6 and the closing magic.
    Bytes mailId = Bytes().Magic().U32(11).U32(22).U32(33).U32(6).Magic();
    SerializedIds mail{uint32_t(mailId.b.size()), mailId.b.data()};
    // States 20 bytes over the same full buffer, so the refusal can come only from the stated
    // length.
    SerializedIds shortMail{20, mailId.b.data()};
    Bytes mapiId = MapiIdentity("profile", "Inbox\\x");
    SerializedIds mapi{uint32_t(mapiId.b.size()), mapiId.b.data()};
    uint8_t entry[4] = {1, 2, 3, 4};
    MapiEntryIds ids{entry, 4, entry, 2, 5};
    // A null pointer with a length of 4 stands for an entry id that cannot be read; the rest
    // equals the accepted record above.
    MapiEntryIds badIds{nullptr, 4, entry, 2, 5};
    // The longest accepted path has 259 characters, which with its terminator fills 260; one
    // character more is refused.
    std::string longPath(259, 'a'), tooLong(260, 'a');

    // Each row builds its descriptor through a function, so a row can also change a field such as
    // the size before handing it over. The pairs of rows around a limit differ in one value where
    // possible, which shows which check is at work.
    struct Case {
        const char* what;
        uint32_t type;
        std::function<AnalizableItemData()> make;
        Outcome expected;
    } cases[] = {
        {"drive path of one character", itemcode::kBootSector, [] { return Descriptor("C"); },
         Outcome::Invalid},
        {"drive path beginning with a digit", itemcode::kBootSector,
         [] { return Descriptor("1:\\"); }, Outcome::Invalid},
        {"drive path lower case", itemcode::kBootSector, [] { return Descriptor("c:"); },
         Outcome::Accepted},
        {"drive without path", itemcode::kDrive, [] { return Descriptor(nullptr); },
         Outcome::Invalid},
        {"descriptor one byte short", itemcode::kFolder,
         [] {
             auto d = Descriptor("C:\\x");
             // Only the stated size shrinks. The structure is still whole and its path is valid,
             // so the size field alone causes the refusal.
             d.size = kItemDataSize - 1;
             return d;
         },
         Outcome::Invalid},
        {"folder flags 2", itemcode::kFolder, [] { return Descriptor("C:\\x", 2); },
         Outcome::Invalid},
        {"folder recursive", itemcode::kFolder, [] { return Descriptor("C:\\x", 1); },
         Outcome::Accepted},
        {"folder path of 259 characters", itemcode::kFolder,
         [&] { return Descriptor(longPath.c_str()); }, Outcome::Accepted},
        {"folder path of 260 characters", itemcode::kFolder,
         [&] { return Descriptor(tooLong.c_str()); }, Outcome::Invalid},
        {"object", itemcode::kObject, [] { return Descriptor("C:\\x.exe"); }, Outcome::Accepted},
        {"mail folder store kind 2", itemcode::kMailClientFolder,
         [&] { return Descriptor("F", 0, &folder, 2); }, Outcome::Invalid},
        {"mail folder store kind 3", itemcode::kMailClientFolder,
         [&] { return Descriptor("F", 0, &folder, 3); }, Outcome::Invalid},
        {"mail folder store kind 8", itemcode::kMailClientFolder,
         [&] { return Descriptor("F", 1, &folder, 8); }, Outcome::Accepted},
        {"mail folder without record", itemcode::kMailClientFolder,
         [] { return Descriptor("F", 0, nullptr, 1); }, Outcome::Invalid},
        {"mail message of 24 bytes", itemcode::kMailClientMessage,
         [&] { return Descriptor("F", 0, &mail, 4); }, Outcome::Accepted},
        {"mail message pair of 20 bytes", itemcode::kMailClientMessage,
         [&] { return Descriptor("F", 0, &shortMail, 4); }, Outcome::Invalid},
        {"MAPI message", itemcode::kMapiMessage, [&] { return Descriptor("S", 0, &mapi); },
         Outcome::Accepted},
        {"MAPI message flags 3", itemcode::kMapiMessage, [&] { return Descriptor("S", 3, &mapi); },
         Outcome::Invalid},
        {"MAPI folder", itemcode::kMapiFolder, [&] { return Descriptor("S", 1, &ids); },
         Outcome::Accepted},
        {"MAPI folder with an unreadable entry id", itemcode::kMapiFolder,
         [&] { return Descriptor("S", 1, &badIds); }, Outcome::Invalid},
        {"Notes database", itemcode::kNotesDatabase, [] { return Descriptor(nullptr, 0, record); },
         Outcome::Accepted},
        {"Notes folder without record", itemcode::kNotesFolder, [] { return Descriptor(nullptr); },
         Outcome::Invalid},
        {"Notes database one byte short", itemcode::kNotesDatabase,
         [] {
             auto d = Descriptor(nullptr, 0, record);
             d.size = kItemDataSize - 1;
             return d;
         },
         Outcome::Invalid},
        {"quarantine", itemcode::kQuarantine, [] { return Descriptor(nullptr, 3); },
         Outcome::Accepted},
        {"code 0x99", 0x99, [] { return Descriptor("C:"); }, Outcome::NotRegistered},
        {"code 0x10001", 0x10001, [] { return Descriptor("C:"); }, Outcome::NotRegistered},
        {"code 11", 11, [] { return Descriptor("C:"); }, Outcome::NotRegistered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The descriptor is kept in a local because the factory takes its address.
        AnalizableItemData d = c.make();
        EXPECT_EQ(Try(c.type, &d), c.expected);
    }
}

TEST(ScanCoreItems, NullDescriptors) {
    // Items without validation accept none: no resume record, object value 0.
    for (uint32_t type : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 0x60002u}) {
        SCOPED_TRACE(type);
        AnalizableItemPtr item;
        ASSERT_EQ(Try(type, nullptr, &item), Outcome::Accepted);
        EXPECT_EQ(item->Resume(), nullptr);
        EXPECT_EQ(item->Value(), 0u);
    }
    // These types check their descriptor and need one, so null is Invalid and not an empty item.
    // Together the two loops name the same 22 codes as the Registrations test; a new type belongs
    // in one of the loops and in that list.
    for (uint32_t type : {0x10000u, 0x11001u, 0x11002u, 0x11003u, 0x30000u, 0x30001u, 0x40000u,
                          0x40001u, 0x50001u, 0x50002u, 0x70001u}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(Try(type, nullptr), Outcome::Invalid);
    }
}

// One descriptor is reused for all steps, and fields keep their values until they are set again.
// The resume pointer and the 7 in pData therefore still apply to the drive sets at the end, so the
// order of the steps matters.
TEST(ScanCoreItems, WhatTheItemsKeep) {
    ResumeRecord resume{1, kResumeFileSystem, 0, "D:\\x"};
    // A plain number travels in the data pointer. The item types checked here hand it back through
    // Value, so it must come out as 7.
    AnalizableItemData d = Descriptor("c:\\", 0, reinterpret_cast<void*>(uintptr_t(7)));
    d.pResume = &resume;
    AnalizableItemPtr item;

    ASSERT_EQ(Try(itemcode::kBootSector, &d, &item), Outcome::Accepted);
    // Drives are numbered from A as 0 without regard to case, so "c:\" is 2 and the "Z:" below is
    // 25.
    EXPECT_EQ(dynamic_cast<DriveItem&>(*item).Drive(), 2);
    EXPECT_EQ(item->Value(), 7u);
    EXPECT_EQ(item->Resume(), &resume);

    d.szPath = "Z:";
    ASSERT_EQ(Try(itemcode::kDrive, &d, &item), Outcome::Accepted);
    EXPECT_EQ(dynamic_cast<DriveItem&>(*item).Drive(), 25);

    // All three trailing backslashes are removed, leaving C:\Data, and flag 1 turns into the
    // recursive setting.
    d.szPath = "C:\\Data\\\\\\";
    d.flags = 1;
    ASSERT_EQ(Try(itemcode::kFolder, &d, &item), Outcome::Accepted);
    EXPECT_EQ(dynamic_cast<FolderItem&>(*item).Path(), "C:\\Data");
    EXPECT_TRUE(dynamic_cast<FolderItem&>(*item).Recursive());

    d.szPath = "C:\\caf\xe9.txt"; // ANSI in, UTF-8 kept
    d.szName = "second";
    ASSERT_EQ(Try(itemcode::kObject, &d, &item), Outcome::Accepted);
    // The single ANSI byte E9 has become the two UTF-8 bytes C3 A9.
    EXPECT_EQ(dynamic_cast<ObjectItem&>(*item).Name(), "C:\\caf\xc3\xa9.txt");
    EXPECT_EQ(dynamic_cast<ObjectItem&>(*item).SecondName(), "second");

    ASSERT_EQ(Try(itemcode::kSuspiciousProcesses, &d, &item), Outcome::Accepted);
    EXPECT_EQ(item->Value(), 7u);

    // For the quarantine item the flags are a mask of elements and come back unchanged, here 0x15,
    // where a folder refuses even the value 2.
    d.flags = 0x15;
    ASSERT_EQ(Try(itemcode::kQuarantine, &d, &item), Outcome::Accepted);
    EXPECT_EQ(dynamic_cast<QuarantineItem&>(*item).ElementMask(), 0x15u);
    EXPECT_EQ(item->Value(), 7u);

    ASSERT_EQ(Try(itemcode::kFixedDrives, &d, &item), Outcome::Accepted);
    EXPECT_EQ(item->Resume(), &resume);
    EXPECT_EQ(dynamic_cast<DriveSetItem&>(*item).DriveType(), UINT(DRIVE_FIXED));
    ASSERT_EQ(Try(itemcode::kRemovableBootSectors, &d, &item), Outcome::Accepted);
    EXPECT_TRUE(dynamic_cast<DriveSetItem&>(*item).BootSectorsOnly());
}

// The message item takes its store kind from the identity: the descriptor says 1, the identity 6,
// and 6 is kept.
TEST(ScanCoreItems, MailClientMessageRecord) {
    Bytes id = Bytes().Magic().U32(0xA).U32(0xB).U32(0xC).U32(6).Magic();
    SerializedIds pair{uint32_t(id.b.size()), id.b.data()};
    AnalizableItemData d = Descriptor("Folder", 0, &pair, 1); // the descriptor's kind is replaced
    AnalizableItemPtr item;
    ASSERT_EQ(Try(itemcode::kMailClientMessage, &d, &item), Outcome::Accepted);
    auto& message = dynamic_cast<MailClientMessageItem&>(*item);
    EXPECT_EQ(message.StoreKind(), 6);
    uint32_t at0, at4, at268;
    // The record is a raw byte array, so the numbers are copied out rather than read through a
    // cast pointer.
    memcpy(&at0, message.Record().bytes, 4);
    memcpy(&at4, message.Record().bytes + 4, 4);
    memcpy(&at268, message.Record().bytes + 268, 4);
    // The first two numbers of the identity change places in the record: 0xB lands at offset 0 and
    // 0xA at offset 4. The third, 0xC, goes to offset 268.
    EXPECT_EQ(at0, 0xBu);
    EXPECT_EQ(at4, 0xAu);
    EXPECT_EQ(at268, 0xCu);

    d.oeVersion = 2; // the descriptor's kind must still pass its check
    EXPECT_EQ(Try(itemcode::kMailClientMessage, &d), Outcome::Invalid);
}

// The rows probe the reader's limits. A profile name may have 255 bytes but not 256, and empty
// texts are allowed. An identity without the middle magic is still valid but carries no message.
// An entry length of 400 points far past the end and is refused, as is a buffer too short to hold
// the fields between its magic words.
TEST(ScanCoreItems, MapiMessageIdentities) {
    struct Case {
        const char* what;
        Bytes id;
        bool valid;
        bool hasMessage;
    } cases[] = {
        {"both texts empty", MapiIdentity("", ""), true, true},
        {"profile name of 255 bytes", MapiIdentity(std::string(255, 'p'), "m"), true, true},
        {"profile name of 256 bytes", MapiIdentity(std::string(256, 'p'), "m"), false, false},
        {"without the middle magic", MapiIdentity("p", "m", false), true, false},
        {"folder entry id past the end", MapiIdentity("p", "m", true, 400), false, false},
        {"two magic words only", Bytes().Magic().Magic(), false, false},
        {"shorter than its magic words", Bytes().Magic(), false, false},
    };
    Bytes noTail = MapiIdentity("p", "m");
    // Spoils one byte of the closing magic and keeps the length, so the reader must check the
    // magic at the end as well as the one at the start.
    noTail.b.back() = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MapiMessageIdentity out;
        ASSERT_EQ(ReadMapiMessageIdentity(c.id.b.data(), c.id.b.size(), out), c.valid);
        // For a refused identity nothing is asked of the output, so callers should not count on
        // its content after false.
        if (c.valid) {
            EXPECT_EQ(out.hasMessage, c.hasMessage);
        }
    }
    MapiMessageIdentity out;
    EXPECT_FALSE(ReadMapiMessageIdentity(noTail.b.data(), noTail.b.size(), out));

    Bytes full = MapiIdentity("Outlook", "Inbox\\Note");
    // Reads every field back from a complete identity. The folder and the message keep separate
    // ids and attach values, 7 and 9, so a mix-up between the two parts would be noticed.
    ASSERT_TRUE(ReadMapiMessageIdentity(full.b.data(), full.b.size(), out));
    EXPECT_EQ(out.profile, "Outlook");
    EXPECT_EQ(out.messagePath, "Inbox\\Note");
    EXPECT_EQ(std::string(out.folder.entry.begin(), out.folder.entry.end()), "FE");
    EXPECT_EQ(std::string(out.folder.store.begin(), out.folder.store.end()), "S");
    EXPECT_EQ(out.folder.attach, 7u);
    EXPECT_EQ(std::string(out.message.entry.begin(), out.message.entry.end()), "MSG");
    EXPECT_TRUE(out.message.store.empty());
    EXPECT_EQ(out.message.attach, 9u);
}

// The identity a walk builds for a message: the bytes of the hand-written layout above, read
// back whole; 2048 bytes in all is the largest built.
TEST(ScanCoreItems, MapiMessageIdentitiesAreBuiltInTheReadLayout) {
    // The fields are entry id, store id and attach value, with the same values that MapiIdentity
    // writes by hand. That makes the byte-for-byte comparison below possible.
    MapiIdsCopy folder{{'F', 'E'}, {'S'}, 7}, message{{'M', 'S', 'G'}, {}, 9};
    std::vector<uint8_t> built;
    ASSERT_TRUE(BuildMapiMessageIdentity("Outlook", "Inbox\\Note", folder, message, built));
    EXPECT_EQ(built, MapiIdentity("Outlook", "Inbox\\Note").b);
    MapiMessageIdentity out;
    ASSERT_TRUE(ReadMapiMessageIdentity(built.data(), built.size(), out));
    EXPECT_TRUE(out.hasMessage);
    EXPECT_EQ(out.message.entry, message.entry);

    // 44 fixed bytes, 7 of the profile name, 6 of ids: the path fills the rest.
    const size_t room = kMapiMessageIdentityLimit - 44 - 7 - 6;
    // The 44 fixed bytes are eleven 32-bit words: three magics, two text lengths and three numbers
    // for each of the two id sets. With 2048 in all, 2048 - 44 - 7 - 6 leaves 1991 characters for
    // the path.
    ASSERT_TRUE(
        BuildMapiMessageIdentity("Outlook", std::string(room, 'p'), folder, message, built));
    EXPECT_EQ(built.size(), kMapiMessageIdentityLimit);
    // One character more would make 2049 bytes. The builder then returns false and also empties
    // the output, which still held the 2048 bytes of the call before.
    EXPECT_FALSE(
        BuildMapiMessageIdentity("Outlook", std::string(room + 1, 'p'), folder, message, built));
    EXPECT_TRUE(built.empty());
}

// A Notes record must be readable for all of its bytes: one that runs into an unreadable page
// is refused.
TEST(ScanCoreItems, NotesRecordReadableInFull) {
    long page = sysconf(_SC_PAGESIZE);
    // Rounds the record down to whole pages and adds two: one so that the record surely fits in
    // the readable part, one to be locked. With pages of 4096 bytes, a record of 5000 would get
    // three pages, two of them readable.
    size_t span = (kNotesObjectRecordSize / page + 2) * page;
    auto* base = static_cast<uint8_t*>(
        mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    // Takes all access from the last page, so that any read past the readable part meets an
    // unreadable address.
    ASSERT_EQ(mprotect(base + span - page, page, PROT_NONE), 0);
    uint8_t* end = base + span - page;
    // The record ends exactly where the readable part ends, so every byte can be read, but not one
    // beyond it.
    AnalizableItemData d = Descriptor(nullptr, 0, end - kNotesObjectRecordSize);
    EXPECT_EQ(Try(itemcode::kNotesDatabase, &d), Outcome::Accepted);
    // Moved up by one byte, the record has its last byte on the locked page. A check of the first
    // bytes alone would miss this.
    d.pData = end - kNotesObjectRecordSize + 1;
    EXPECT_EQ(Try(itemcode::kNotesDatabase, &d), Outcome::Invalid);
    munmap(base, span);
}

TEST(ScanCoreItems, Registrations) {
    RegisterAllFactories();
    RegisterAllFactories(); // the registries are filled once per process
    const uint32_t codes[] = {7,       8,       9,       1,       0x60002, 0x70001, 0x11001, 6,
                              0x11002, 0x10000, 0x30000, 0x30001, 3,       0x40000, 0x40001, 4,
                              10,      0x11003, 2,       5,       0x50002, 0x50001};
    // A code that refuses a second registration is one that is already taken, so this loop shows
    // that every listed type was registered. A code missing from the registry would accept the
    // null factory and fail the test.
    for (uint32_t code : codes) {
        SCOPED_TRACE(code);
        EXPECT_THROW(AnalizableFactories::Instance().Register(code, nullptr),
                     AnalizableFactories::AlreadyRegistered);
    }
}

TEST(ScanCoreItems, ListHandles) {
    auto* list = new AnalizableItemsList;
    EXPECT_TRUE(AnalizableItemsList::IsValidHandle(list));
    EXPECT_FALSE(AnalizableItemsList::IsValidHandle(nullptr));
    // Memory that looks like a list (its first word the size tag) is not one.
    uint32_t lookalike[16] = {AnalizableItemsList::kSizeTag};
    // The matching tag must not be enough, so a handle cannot be judged by its memory content
    // alone.
    EXPECT_FALSE(AnalizableItemsList::IsValidHandle(lookalike));
    // The address is kept so that it can be tried again after the delete, when the list behind it
    // no longer exists and must be refused.
    const void* gone = list;
    delete list;
    EXPECT_FALSE(AnalizableItemsList::IsValidHandle(gone));
}

// Use is counted, not flagged: after two BeginUse calls, one EndUse leaves the list busy and the
// second frees it. While busy, the list refuses new items.
TEST(ScanCoreItems, ListBusyAndOrder) {
    AnalizableItemsList list;
    AnalizableItemData d = Descriptor("C:\\a");
    std::vector<AnalizableItemPtr> made;
    for (const char* path : {"C:\\a", "C:\\b", "C:\\c"}) {
        d.szPath = path;
        // A fresh pointer in each round is released at its end, so that made holds the one
        // reference the test itself keeps.
        AnalizableItemPtr item;
        ASSERT_EQ(Try(itemcode::kObject, &d, &item), Outcome::Accepted);
        made.push_back(item);
    }
    EXPECT_EQ(list.Count(), 0u);
    // An index at or past the count gives an empty pointer rather than an error, here on the empty
    // list and below with index 3 of three items.
    EXPECT_FALSE(list.At(0));
    ASSERT_TRUE(list.AddUnlessBusy(made[0]));
    ASSERT_TRUE(list.AddUnlessBusy(made[1]));
    list.BeginUse();
    list.BeginUse(); // two analyses may walk one list
    EXPECT_TRUE(list.IsBusy());
    // The refused item must leave no trace: it is added again once the list is free, and the count
    // is then 3, not 4.
    EXPECT_FALSE(list.AddUnlessBusy(made[2]));
    list.EndUse();
    EXPECT_TRUE(list.IsBusy());
    list.EndUse();
    EXPECT_FALSE(list.IsBusy());
    ASSERT_TRUE(list.AddUnlessBusy(made[2]));
    ASSERT_EQ(list.Count(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(list.At(i), made[i]);
    EXPECT_FALSE(list.At(3));
    // The list holds its own reference to every item.
    EXPECT_EQ(made[0].use_count(), 2);
}
