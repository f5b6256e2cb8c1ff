// The sending side of the MAPI32.dll stand-in: name resolution over the store's address book
// (one match, several, none, an exact "=name"), one-off entries, file streams, and submission
// with and without recipients, sent-items folder and delete-after-submit.
#include "mapi32.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char kProfiles[] =
    "HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles";

// Owns one reference and gives it back when it goes out of scope. out() hands over the raw slot
// without releasing what it holds, so pass it to a call only while the Ref is empty.
template <class T> struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p)
            p->Release();
    }
    T* operator->() const { return p; }
    T** out() { return &p; }
};

// Loads the library at run time and reaches each of its functions through GetProcAddress, so the
// tests exercise the exports themselves, names included.
class Mapi32Sending : public ::testing::Test {
protected:
    // The order matters: the library file must be in the system folder before LoadLibraryA, and
    // the default profile in the registry before the logon that asks for it with MAPI_USE_DEFAULT.
    void SetUp() override {
        fs::create_directories(root.host("C:\\Windows\\System32"));
        fs::copy_file(testsupport::build_bin_dir() + "/MAPI32.dll",
                      root.host("C:\\Windows\\System32\\MAPI32.dll"));
        fs::create_directories(root.host("C:\\Mail\\Main"));
        // Each good line is a display name, a tab and an address. The third has no tab, so the
        // lookups below also run with a line that cannot be split.
        std::ofstream(root.host("C:\\Mail\\Main\\.addressbook"))
            << "Ann\tann@site.example\r\nAnn Other\tother@site.example\r\nmalformed line\r\n";
        testsupport::reg_sz(std::string(kProfiles) + "\\Main", "StoreFolder", "C:\\Mail\\Main");
        testsupport::reg_sz(kProfiles, "DefaultProfile", "Main");
        lib = LoadLibraryA("MAPI32.dll");
        ASSERT_NE(lib, nullptr);
        init = reinterpret_cast<decltype(&MAPIInitialize)>(GetProcAddress(lib, "MAPIInitialize"));
        uninit =
            reinterpret_cast<decltype(&MAPIUninitialize)>(GetProcAddress(lib, "MAPIUninitialize"));
        auto logon = reinterpret_cast<decltype(&MAPILogonEx)>(GetProcAddress(lib, "MAPILogonEx"));
        freeBuffer =
            reinterpret_cast<decltype(&MAPIFreeBuffer)>(GetProcAddress(lib, "MAPIFreeBuffer"));
        allocate = reinterpret_cast<decltype(&MAPIAllocateBuffer)>(
            GetProcAddress(lib, "MAPIAllocateBuffer"));
        // These three exports carry stdcall decoration: the number after the @ is the size of the
        // arguments in bytes, so one pointer gives 4, the six arguments of OpenStreamOnFile give
        // 24 and three give 12.
        freeList = reinterpret_cast<decltype(&FreePadrlist)>(GetProcAddress(lib, "FreePadrlist@4"));
        openFile = reinterpret_cast<decltype(&OpenStreamOnFile)>(
            GetProcAddress(lib, "OpenStreamOnFile@24"));
        getOne = reinterpret_cast<decltype(&HrGetOneProp)>(GetProcAddress(lib, "HrGetOneProp@12"));
        ASSERT_TRUE(init && uninit && logon && freeBuffer && allocate && freeList && openFile &&
                    getOne);
        ASSERT_EQ(init(nullptr), S_OK);
        ASSERT_EQ(logon(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, session.out()),
                  S_OK);
        ASSERT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG,
                                           reinterpret_cast<void**>(book.out())),
                  S_OK);
    }
    // Also runs after a failed ASSERT in SetUp, hence the null checks. The interfaces are released
    // here rather than by their Ref destructors because those run after FreeLibrary, when the code
    // behind Release is gone; clearing p keeps the destructors from releasing a second time.
    void TearDown() override {
        if (book.p)
            book.p->Release();
        book.p = nullptr;
        if (session.p)
            session.p->Release();
        session.p = nullptr;
        if (lib) {
            uninit();
            FreeLibrary(lib);
        }
    }
    // A list of one entry with a display name (and a recipient type).
    LPADRLIST List(const char* name) {
        void* p = nullptr;
        EXPECT_EQ(allocate(ULONG(CbNewADRLIST(1)), &p), S_OK);
        auto* list = static_cast<LPADRLIST>(p);
        void* row = nullptr;
        // The property array is an allocation of its own, not part of the list, because
        // FreePadrlist frees each entry's array and then the list.
        EXPECT_EQ(allocate(sizeof(SPropValue) * 2, &row), S_OK);
        auto* v = static_cast<LPSPropValue>(row);
        v[0].ulPropTag = PR_DISPLAY_NAME;
        // Only the pointer is stored, so the name must outlive the list; the callers pass string
        // literals.
        v[0].Value.lpszA = const_cast<LPSTR>(name);
        v[1].ulPropTag = PR_RECIPIENT_TYPE;
        v[1].Value.l = MAPI_TO;
        list->cEntries = 1;
        list->aEntries[0] = {0, 2, v};
        return list;
    }
    // Compares the whole tag, type included, and gives the first match. Binary values are copied
    // by their length, while other types are read as a narrow string, so ask only for string or
    // binary tags; a number would be taken for a pointer.
    std::string Value(const ADRENTRY& e, ULONG tag) {
        for (ULONG i = 0; i < e.cValues; ++i)
            if (e.rgPropVals[i].ulPropTag == tag)
                return PROP_TYPE(tag) == PT_BINARY
                           ? std::string(reinterpret_cast<char*>(e.rgPropVals[i].Value.bin.lpb),
                                         e.rgPropVals[i].Value.bin.cb)
                           : std::string(e.rgPropVals[i].Value.lpszA);
        return "<none>";
    }
    // For properties such as PR_RECIPIENT_TYPE, whose value is a number that Value cannot read.
    bool Has(const ADRENTRY& e, ULONG tag) {
        for (ULONG i = 0; i < e.cValues; ++i)
            if (e.rgPropVals[i].ulPropTag == tag)
                return true;
        return false;
    }
    // Counts the .eml files directly in the folder, each comparison adding 0 or 1. A folder that
    // does not exist counts as 0.
    size_t Files(const char* folder) {
        const std::string host = root.host(folder);
        size_t n = 0;
        if (fs::exists(host))
            for (const auto& e : fs::directory_iterator(host))
                n += e.path().extension() == ".eml";
        return n;
    }

    // Declared first so that it is destroyed last, after the members that depend on the files in
    // it.
    testsupport::TempRoot root;
    HMODULE lib = nullptr;
    decltype(&MAPIInitialize) init = nullptr;
    decltype(&MAPIUninitialize) uninit = nullptr;
    decltype(&MAPIFreeBuffer) freeBuffer = nullptr;
    decltype(&MAPIAllocateBuffer) allocate = nullptr;
    decltype(&FreePadrlist) freeList = nullptr;
    decltype(&OpenStreamOnFile) openFile = nullptr;
    decltype(&HrGetOneProp) getOne = nullptr;
    Ref<IMAPISession> session;
    Ref<IAddrBook> book;
};

// Matching ignores case. "ann" occurs in both "Ann" and "Ann Other" and is ambiguous, while "=ann"
// equals only the first. "=Ann Oth" fails although "Ann Other" begins with it, because "=" asks
// for the whole name.
TEST_F(Mapi32Sending, ResolveNameByTheAddressBook) {
    // A null address marks a row that must not resolve.
    struct Row {
        const char* name;
        HRESULT result;
        const char* address;
    } rows[] = {
        {"Other", S_OK, "other@site.example"},    // found in one name
        {"ann", MAPI_E_AMBIGUOUS_RECIP, nullptr}, // in two names
        {"=ann", S_OK, "ann@site.example"},       // exactly one name
        {"=Ann Oth", MAPI_E_NOT_FOUND, nullptr},  {"Nobody", MAPI_E_NOT_FOUND, nullptr},
    };
    for (const Row& r : rows) {
        // Each row needs a fresh list, since resolving changes the entry. A resolved entry holds
        // more than the two values List made room for, so the checks read through
        // list->aEntries[0] and keep no pointer to the old array.
        LPADRLIST list = List(r.name);
        EXPECT_EQ(book->ResolveName(0, 0, nullptr, list), r.result) << r.name;
        if (r.address) {
            EXPECT_EQ(Value(list->aEntries[0], PR_EMAIL_ADDRESS), r.address) << r.name;
            EXPECT_EQ(Value(list->aEntries[0], PR_ADDRTYPE), "SMTP");
            EXPECT_NE(Value(list->aEntries[0], PR_ENTRYID), "<none>");
            EXPECT_TRUE(Has(list->aEntries[0], PR_RECIPIENT_TYPE)); // the row's own value kept
        } else {
            EXPECT_EQ(Value(list->aEntries[0], PR_DISPLAY_NAME), r.name); // left as it was
        }
        freeList(list);
    }
}

// Goes from the session to the store, its outbox and a message. The local Refs are released when
// the test body ends, which is before TearDown unloads the library.
TEST_F(Mapi32Sending, SubmitWritesTheSentMail) {
    LPSPropValue outboxId = nullptr;
    Ref<IMsgStore> store;
    Ref<IMAPITable> stores;
    ASSERT_EQ(session->GetMsgStoresTable(0, stores.out()), S_OK);
    ULONG eidSize = 0;
    LPENTRYID eid = nullptr;
    {
        LPSRowSet rows = nullptr;
        ASSERT_EQ(stores->QueryRows(1, 0, &rows), S_OK);
        // Copies only the size and pointer; the identifier's bytes still belong to the row set, so
        // the store must be opened before the rows are freed.
        SBinary id = rows->aRow[0].lpProps[0].Value.bin;
        ASSERT_EQ(session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                                        MDB_WRITE, store.out()),
                  S_OK);
        // Every row's property array is a separate allocation and has to go before the row set
        // that holds the pointers to them.
        for (ULONG i = 0; i < rows->cRows; ++i)
            freeBuffer(rows->aRow[i].lpProps);
        freeBuffer(rows);
    }
    ASSERT_EQ(getOne(store.p, PR_IPM_OUTBOX_ENTRYID, &outboxId), S_OK);
    ULONG type = 0;
    Ref<IMAPIFolder> outbox;
    ASSERT_EQ(store->OpenEntry(outboxId->Value.bin.cb,
                               reinterpret_cast<LPENTRYID>(outboxId->Value.bin.lpb), nullptr,
                               MAPI_MODIFY, &type, reinterpret_cast<IUnknown**>(outbox.out())),
              S_OK);
    // No interface was named in the call, so this check backs the cast of the result to
    // IMAPIFolder.
    EXPECT_EQ(type, MAPI_FOLDER);
    // OpenEntry read the identifier out of this property, so it could not be freed earlier.
    freeBuffer(outboxId);

    // Without recipients nothing is submitted.
    Ref<IMessage> empty;
    ASSERT_EQ(outbox->CreateMessage(nullptr, 0, empty.out()), S_OK);
    EXPECT_EQ(empty->SubmitMessage(0), MAPI_E_NO_RECIPIENTS);
    // A one-off recipient, no sent-items identifier and no delete-after-submit: the sent mail
    // goes to "Sent Items" and the outbox keeps its copy.
    Ref<IMessage> msg;
    ASSERT_EQ(outbox->CreateMessage(nullptr, 0, msg.out()), S_OK);
    ASSERT_EQ(book->CreateOneOff(const_cast<LPSTR>("Dee"), const_cast<LPSTR>("SMTP"),
                                 const_cast<LPSTR>("dee@site.example"), 0, &eidSize, &eid),
              S_OK);
    LPADRLIST list = List("Dee");
    // Reuses the second value, where List had put the recipient type: the entry now carries just
    // the name and the identifier. The binary value borrows eid's memory, so eid is freed after
    // the list's last use.
    list->aEntries[0].rgPropVals[1].ulPropTag = PR_ENTRYID;
    list->aEntries[0].rgPropVals[1].Value.bin = {eidSize, reinterpret_cast<LPBYTE>(eid)};
    EXPECT_EQ(book->ResolveName(0, 0, nullptr, list), S_OK); // a one-off entry stays as it is
    ASSERT_EQ(msg->ModifyRecipients(MODRECIP_ADD, list), S_OK);
    freeList(list);
    freeBuffer(eid);
    // The list and the identifier are already freed, so submission must work from what the message
    // itself holds.
    ASSERT_EQ(msg->SubmitMessage(0), S_OK);
    // Counts of exactly 1 also show that the refused message without recipients left no mail in
    // either folder.
    EXPECT_EQ(Files("C:\\Mail\\Main\\Sent Items"), 1u);
    EXPECT_EQ(Files("C:\\Mail\\Main\\Outbox"), 1u);
}

TEST_F(Mapi32Sending, FileStreams) {
    // The explicit length 3 keeps the zero byte and what follows; without it the string would end
    // after "a".
    std::ofstream(root.host("C:\\Mail\\file.bin"), std::ios::binary) << std::string("a\0b", 3);
    IStream* s = nullptr;
    EXPECT_EQ(openFile(allocate, freeBuffer, STGM_READ, const_cast<LPSTR>("C:\\Mail\\none.bin"),
                       nullptr, &s),
              MAPI_E_NOT_FOUND);
    // The file exists, so the refusal is due to the write mode. The read below still finds the
    // three bytes, which shows that STGM_CREATE did not empty the file.
    EXPECT_EQ(openFile(allocate, freeBuffer, STGM_READWRITE | STGM_CREATE,
                       const_cast<LPSTR>("C:\\Mail\\file.bin"), nullptr, &s),
              MAPI_E_NO_SUPPORT);
    ASSERT_EQ(openFile(allocate, freeBuffer, STGM_READ, const_cast<LPSTR>("C:\\Mail\\file.bin"),
                       nullptr, &s),
              S_OK);
    char buffer[8] = {};
    ULONG got = 0;
    // Asks for 8 bytes and gets 3: a short read at the end of the file still answers S_OK, and
    // only got tells how much of the buffer counts.
    EXPECT_EQ(s->Read(buffer, sizeof buffer, &got), S_OK);
    EXPECT_EQ(std::string(buffer, got), std::string("a\0b", 3));
    s->Release();
}

} // namespace
