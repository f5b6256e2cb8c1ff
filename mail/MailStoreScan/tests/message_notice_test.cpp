// The notice in a message's plain body over the messaging stand-in MAPI32.dll: in front of the
// body or after it, the rendering positions moved, the RTF synchronisation flags by server
// version and client version code, and the message saved and read again.
#include "mailstorescan/message_notice.h"

#include "standin_control.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The tests put a notice into this message through real MAPI calls answered by a substitute
// MAPI32.dll, then open the message again to see what was stored. The fixture lays out the DLL,
// the store folder and the profile, logs on, and offers helpers that walk from session to store to
// inbox to message. The test control exported by the DLL makes calls fail, limits value sizes and
// reports recorded calls. The first attachment has rendering position 2 and the second has none,
// which reads back as -1.
const char kMessage[] = "From: ann@example.org\r\n"
                        "To: bob@example.org\r\n"
                        "Subject: Report\r\n"
                        "MIME-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
                        "\r\n"
                        "--b\r\n"
                        "Content-Type: text/plain\r\n"
                        "\r\n"
                        "Body\r\n"
                        "--b\r\n"
                        "Content-Type: application/octet-stream\r\n"
                        "Content-Disposition: attachment; filename=\"a.bin\"\r\n"
                        "X-Rendering-Position: 2\r\n"
                        "\r\n"
                        "x\r\n"
                        "--b\r\n"
                        "Content-Type: application/octet-stream\r\n"
                        "Content-Disposition: attachment; filename=\"hidden.bin\"\r\n"
                        "\r\n"
                        "y\r\n"
                        "--b--\r\n";

// Holds one COM reference and releases it at the end of the scope. The address of p is passed
// straight to calls that return an interface. It must not be copied, because both copies would
// release the same pointer.
template <class T> struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p)
            p->Release();
    }
};

// Gives each test its own machine root, message file, loaded DLL and session, so a stored notice
// or a changed setting on disk does not carry over to the next test.
class MessageNotice : public ::testing::Test {
protected:
    void SetUp() override {
        // The DLL, the message and the profile must all be in place before the library is loaded
        // and the logon looks for its default profile.
        fs::create_directories(root.host("C:\\Windows\\System32"));
        fs::copy_file(testsupport::build_bin_dir() + "/MAPI32.dll",
                      root.host("C:\\Windows\\System32\\MAPI32.dll"));
        fs::create_directories(root.host("C:\\Store\\Inbox"));
        std::ofstream(root.host("C:\\Store\\Inbox\\m.eml"), std::ios::binary) << kMessage;
        const std::string profiles = "HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\"
                                     "Windows Messaging Subsystem\\Profiles";
        testsupport::reg_sz(profiles + "\\Main", "StoreFolder", "C:\\Store");
        testsupport::reg_sz(profiles, "DefaultProfile", "Main");
        lib = LoadLibraryA("MAPI32.dll");
        // ASSERT stops the setup here, since every later step needs the module; TearDown therefore
        // checks session and lib before using them.
        ASSERT_NE(lib, nullptr);
        mapi = mailscan::BindMapiCalls(lib);
        ASSERT_TRUE(mapi.bound());
        // This export belongs to the substitute DLL, so its absence means that a different
        // MAPI32.dll was loaded.
        control = reinterpret_cast<decltype(control)>(GetProcAddress(lib, "mapi32_TestControl"));
        ASSERT_NE(control, nullptr);
        auto init =
            reinterpret_cast<decltype(&MAPIInitialize)>(GetProcAddress(lib, "MAPIInitialize"));
        auto logon = reinterpret_cast<decltype(&MAPILogonEx)>(GetProcAddress(lib, "MAPILogonEx"));
        ASSERT_EQ(init(nullptr), S_OK);
        // No profile name is given: MAPI_USE_DEFAULT selects the one named by DefaultProfile
        // above.
        ASSERT_EQ(logon(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, &session), S_OK);
    }
    // The session's code lives in the DLL, so it is released first, then MAPI is uninitialised,
    // and only then is the library unloaded.
    void TearDown() override {
        if (session)
            session->Release();
        if (lib) {
            reinterpret_cast<decltype(&MAPIUninitialize)>(
                GetProcAddress(lib, "MAPIUninitialize"))();
            FreeLibrary(lib);
        }
    }
    // The store's message through the receive folder's contents table.
    void Open(Ref<IMessage>& message) {
        Ref<IMAPITable> stores;
        ASSERT_EQ(session->GetMsgStoresTable(0, &stores.p), S_OK);
        LPSRowSet rows = nullptr;
        // A one-column request, so the entry identifier is always lpProps[0] in the rows below.
        // The same array serves the store table and the contents table.
        SizedSPropTagArray(1, id) = {1, {PR_ENTRYID}};
        ASSERT_EQ(mapi.queryAllRows(stores.p, reinterpret_cast<LPSPropTagArray>(&id), nullptr,
                                    nullptr, 0, &rows),
                  S_OK);
        Ref<IMsgStore> store;
        // Copies only the size and the pointer; the bytes still belong to the row set, so the rows
        // may be freed only after OpenMsgStore has used them.
        SBinary storeId = rows->aRow[0].lpProps[0].Value.bin;
        ASSERT_EQ(session->OpenMsgStore(0, storeId.cb, reinterpret_cast<LPENTRYID>(storeId.lpb),
                                        nullptr, MAPI_BEST_ACCESS, &store.p),
                  S_OK);
        mapi.freeRows(rows);
        ULONG size = 0, type = 0;
        LPENTRYID inboxId = nullptr;
        ASSERT_EQ(store.p->GetReceiveFolder(nullptr, 0, &size, &inboxId, nullptr), S_OK);
        Ref<IMAPIFolder> inbox;
        ASSERT_EQ(store.p->OpenEntry(size, inboxId, nullptr, MAPI_MODIFY, &type,
                                     reinterpret_cast<IUnknown**>(&inbox.p)),
                  S_OK);
        // GetReceiveFolder allocated this identifier, and it is needed until OpenEntry has
        // returned.
        mapi.freeBuffer(inboxId);
        Ref<IMAPITable> contents;
        ASSERT_EQ(inbox.p->GetContentsTable(0, &contents.p), S_OK);
        ASSERT_EQ(mapi.queryAllRows(contents.p, reinterpret_cast<LPSPropTagArray>(&id), nullptr,
                                    nullptr, 0, &rows),
                  S_OK);
        // The setup wrote a single message, so row 0 is certain to be that one.
        ASSERT_EQ(rows->cRows, 1u);
        // As with the store identifier, the bytes stay inside the rows, which are freed after the
        // message has been opened.
        SBinary messageId = rows->aRow[0].lpProps[0].Value.bin;
        ASSERT_EQ(store.p->OpenEntry(messageId.cb, reinterpret_cast<LPENTRYID>(messageId.lpb),
                                     nullptr, MAPI_BEST_ACCESS, &type,
                                     reinterpret_cast<IUnknown**>(&message.p)),
                  S_OK);
        mapi.freeRows(rows);
    }
    // Reads the plain body as one value. A failed read gives a marker text instead, so the
    // comparison in the test fails visibly rather than using a null pointer.
    std::string Body(IMessage* message) {
        LPSPropValue v = nullptr;
        if (mapi.getOneProp(message, PR_BODY, &v) != S_OK)
            return "<missing>";
        // The text is copied before the buffer that holds it is freed.
        std::string out = v->Value.lpszA;
        mapi.freeBuffer(v);
        return out;
    }
    // Returns one rendering position per attachment, in table order. For the message as first
    // written that is 2 and -1.
    std::vector<LONG> Positions(IMessage* message) {
        Ref<IMAPITable> table;
        EXPECT_EQ(message->GetAttachmentTable(0, &table.p), S_OK);
        SizedSPropTagArray(1, columns) = {1, {PR_RENDERING_POSITION}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(mapi.queryAllRows(table.p, reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                                    nullptr, 0, &rows),
                  S_OK);
        std::vector<LONG> out;
        // EXPECT does not stop the function on a failed query, so the loop also checks that rows
        // were returned.
        for (ULONG i = 0; rows && i < rows->cRows; ++i)
            out.push_back(rows->aRow[i].lpProps[0].Value.l);
        mapi.freeRows(rows);
        return out;
    }

    testsupport::TempRoot root;
    HMODULE lib = nullptr;
    IMAPISession* session = nullptr;
    mailscan::MapiCalls mapi;
    int (*control)(int, const char*, long long, char*, unsigned) = nullptr;
};

TEST_F(MessageNotice, InFrontMovesRenderedAttachmentsAndAtTheEndDoesNot) {
    {
        // Each stage opens the message anew inside its own scope, so the next stage sees what was
        // saved and not the state of an object still open.
        Ref<IMessage> message;
        Open(message);
        ASSERT_EQ(mailscan::Ex_InsertarNotificacionEnMensaje(mapi, message.p, "Notice\r\n", 0, 5),
                  0);
    }
    {
        Ref<IMessage> message;
        Open(message);
        EXPECT_EQ(Body(message.p), "Notice\r\nBody");
        // The rendered attachment moves by the notice's 8 characters; the hidden one (-1) stays.
        EXPECT_EQ(Positions(message.p), (std::vector<LONG>{10, -1}));
        // With 3 as the position argument the text goes after the body. The positions count
        // characters from the start, so 10 and -1 must stay as they are.
        ASSERT_EQ(mailscan::Ex_InsertarNotificacionEnMensaje(mapi, message.p, "\r\nEnd", 3, 5), 0);
    }
    Ref<IMessage> message;
    Open(message);
    EXPECT_EQ(Body(message.p), "Notice\r\nBody\r\nEnd");
    EXPECT_EQ(Positions(message.p), (std::vector<LONG>{10, -1}));
    // A null message is answered with 8, the same code as a body that cannot be changed.
    EXPECT_EQ(mailscan::Ex_InsertarNotificacionEnMensaje(mapi, nullptr, "x", 0, 5), 8);
}

TEST_F(MessageNotice, RtfSyncFlagsByServerVersionAndClientCode) {
    // Without a known version, client 4 gives 2 and client 5 gives 3. A known version counts by
    // its high word: 0x0005FFFF is version 5 and gives 2 even for client 7, while 0x00060001 is
    // version 6 and gives 3 even for client 1. High word 3 is ignored, so clients 4 and 6 give 2
    // and 3 again.
    struct {
        bool known;
        unsigned long long server;
        int client;
        ULONG flags;
    } cases[] = {
        {false, 0, 4, 2},
        {false, 0, 5, 3},
        {true, 0x0005FFFFull, 7, 2}, // a server below 6
        {true, 0x00060001ull, 1, 3}, // 6 and 7 give 3 whatever the client
        {true, 0x00070000ull, 1, 3},
        {true, 0x0003FFFFull, 4, 2}, // not a usable version: the client decides
        {true, 0x0003FFFFull, 6, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mailscan::RtfSyncFlags(c.known, c.server, c.client), c.flags)
            << std::hex << c.server << " client " << c.client;
    }
    // Through the message: the server version the store carries reaches RTFSync.
    control(STANDIN_RESET, nullptr, 0, nullptr, 0);
    Ref<IMessage> message;
    Open(message);
    SPropValue version{};
    version.ulPropTag = mailscan::kPrServerVersion;
    // The high word is 5, so the expected flag is 2. Client code 6, passed below, would give 3 on
    // its own, which shows that the stored version decided.
    version.Value.li.QuadPart = 0x00050010;
    ASSERT_EQ(mapi.setOneProp(message.p, &version), S_OK);
    ASSERT_EQ(mailscan::Ex_InsertarNotificacionEnMensaje(mapi, message.p, "N ", 0, 6), 0);
    char record[32] = {};
    // Exactly one RTFSync call since the reset; the record read next is therefore the call made by
    // this insertion.
    ASSERT_EQ(control(STANDIN_RECORD_COUNT, "RTFSync", 0, nullptr, 0), 1);
    control(STANDIN_RECORD, "RTFSync", 0, record, sizeof record);
    EXPECT_STREQ(record, "2");
}

TEST_F(MessageNotice, BodyThatCannotBeChangedAnswers8) {
    Ref<IMessage> message;
    Open(message);
    // Makes the write of the body fail, after which the old text must still be there when read
    // through the same object.
    control(STANDIN_FAIL_NEXT, "HrSetOneProp", 1, nullptr, 0);
    EXPECT_EQ(mailscan::Ex_InsertarNotificacionEnMensaje(mapi, message.p, "Notice", 0, 5), 8);
    EXPECT_EQ(Body(message.p), "Body");
    // A body too large for a value is read as a stream and still gets the notice.
    control(STANDIN_SET, "max_value_bytes", 2, nullptr, 0);
    // The size limit is set first and a second session is then logged on, through which the
    // message is opened.
    IMAPISession* small = nullptr;
    auto logon = reinterpret_cast<decltype(&MAPILogonEx)>(GetProcAddress(lib, "MAPILogonEx"));
    ASSERT_EQ(logon(0, nullptr, nullptr, MAPI_USE_DEFAULT, &small), S_OK);
    // Open works on the fixture's session member, so the second session is swapped in for that one
    // call and swapped back afterwards. TearDown then releases the original, and this test
    // releases the other.
    std::swap(small, session);
    Ref<IMessage> big;
    Open(big);
    std::swap(small, session);
    small->Release();
    EXPECT_EQ(mailscan::Ex_InsertarNotificacionEnMensaje(mapi, big.p, "Notice ", 0, 5), 0);
    // Opened through the original session, so the body checked is the one that was saved.
    Ref<IMessage> again;
    Open(again);
    EXPECT_EQ(Body(again.p), "Notice Body");
}

} // namespace
