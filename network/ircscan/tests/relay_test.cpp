// ctest-label: peer
// The relay against scripted loopback peers: lines forwarded each with CR LF, the NAMES line
// injected after a JOIN, blocks handed to the application plug-ins, a plug-in ending the
// connection, the client's close ending the run.
#include "host.h"

namespace irctest {
namespace {

using IrcRelay = IrcHost;

// Each case is written on the client side and read back on the server side. Lines that arrive with
// a bare LF leave with CR LF, while a CR inside a line passes through untouched.
TEST_F(IrcRelay, LinesReachTheServerWithCrLf) {
    Start();
    // "PRIVMSG x :" is 11 characters, so the line has 611 before its CR LF. The relay keeps the
    // first 511, that is 500 of the q, and then adds CR LF.
    const std::string l600(600, 'q');
    struct Case {
        const char* what;
        std::string sent;
        std::string arrives;
    } cases[] = {
        {"CR LF", "PING a\r\n", "PING a\r\n"},
        {"LF alone", "PING b\n", "PING b\r\n"},
        {"bare CR inside", "PRIVMSG x :a\rb\r\n", "PRIVMSG x :a\rb\r\n"},
        {"empty line", "\r\n", "\r\n"},
        {"600 characters", "PRIVMSG x :" + l600 + "\r\n",
         ("PRIVMSG x :" + l600).substr(0, 511) + "\r\n"},
        {"partial then rest", "PRIVMSG y :par", "PRIVMSG y :partial\r\n"},
    };
    for (const Case& c : cases) {
        SendText(client_, c.sent);
        // This case comes in two writes: "PRIVMSG y :par" has to stay in the relay until "tial"
        // and the line end complete it.
        if (std::string(c.what) == "partial then rest") {
            EXPECT_EQ(ReadUntil(server_, "\n", 300), "") << "nothing before the line end";
            SendText(client_, "tial\r\n");
        }
        EXPECT_EQ(ReadUntil(server_, c.arrives), c.arrives) << c.what;
    }
    // The other direction gets the same line ending: the server sends a bare LF and the client
    // reads CR LF.
    SendText(server_, ":srv 001 me :Welcome\n");
    EXPECT_EQ(ReadUntil(client_, "\r\n"), ":srv 001 me :Welcome\r\n");
    Finish();
    EXPECT_EQ(result_, 0);
}

TEST_F(IrcRelay, JoinBringsNamesLine) {
    Start();
    SendText(client_, "JOIN #t\r\n");
    EXPECT_EQ(ReadUntil(server_, "NAMES #t\r\n"), "JOIN #t\r\nNAMES #t\r\n");
    // When another line follows the JOIN in the same write, the server is expected to get both
    // lines with no NAMES between them.
    SendText(client_, "JOIN #u\r\nPRIVMSG #u :hi\r\n");
    EXPECT_EQ(ReadUntil(server_, "hi\r\n"), "JOIN #u\r\nPRIVMSG #u :hi\r\n");
}

TEST_F(IrcRelay, BlocksGoToBothPlugins) {
    Start("irc-client", 3);
    SendText(client_, "JOIN #t\r\n");
    ReadUntil(server_, "NAMES #t\r\n");
    SendText(server_, ":srv 366 me #t :End of NAMES list\r\n");
    ReadUntil(client_, "list\r\n");
    Finish();
    // The assertion stops the test before records 0 and 1 are read if fewer than two were made.
    ASSERT_GE(morvik_(STANDIN_RECORD_COUNT, "SetContexto", 0, nullptr, 0), 2);
    // The second number of a record is the block's length: 9 bytes of JOIN plus 10 of the added
    // NAMES line make 19, so the plug-in sees the block with the injected line.
    EXPECT_EQ(Record(morvik_, 0), "3 19 JOIN #t\r\nNAMES #t\r\n");
    EXPECT_EQ(Record(morvik_, 1), "2 35 :srv 366 me #t :End of NAMES list\r\n");
    // Item 45 unset: the anti-malware pass is off.
    EXPECT_EQ(amw_(STANDIN_CALL_COUNT, "SetContexto", 0, nullptr, 0), 0);
}

TEST_F(IrcRelay, ConfigurationItemsChoosePasses) {
    // Both items are set before Start. With item79 at 0 the first plug-in gets no SetContexto
    // call, and with item45 at 1 the other one gets exactly one.
    cfg_(STANDIN_SET, "item79", 0, nullptr, 0);
    cfg_(STANDIN_SET, "item45", 1, nullptr, 0);
    Start("irc-client", 3);
    SendText(client_, "PING a\r\n");
    ReadUntil(server_, "\r\n");
    Finish();
    EXPECT_EQ(morvik_(STANDIN_CALL_COUNT, "SetContexto", 0, nullptr, 0), 0);
    EXPECT_EQ(amw_(STANDIN_CALL_COUNT, "SetContexto", 0, nullptr, 0), 1);
    EXPECT_EQ(Record(amw_, 0), std::to_string(record_.server_port) + " 3 irc-client");
}

TEST_F(IrcRelay, ProtocolKindSixSkipsAntiMalware) {
    cfg_(STANDIN_SET, "item45", 1, nullptr, 0);
    // Item45 is on as in the test above, yet kind 6 alone keeps the anti-malware plug-in from
    // being called; the other plug-in still runs.
    Start("irc-client", 6);
    SendText(client_, "PING a\r\n");
    ReadUntil(server_, "\r\n");
    Finish();
    EXPECT_EQ(amw_(STANDIN_CALL_COUNT, "SetContexto", 0, nullptr, 0), 0);
    EXPECT_EQ(morvik_(STANDIN_CALL_COUNT, "SetContexto", 0, nullptr, 0), 1);
}

TEST_F(IrcRelay, PluginClosingTheConnectionEndsIt) {
    morvik_(STANDIN_SET, "close", 1, nullptr, 0);
    Start();
    SendText(client_, "PRIVMSG #t :bad\r\n");
    // The connection is cut before the line is sent on; both sides see the close.
    EXPECT_EQ(ReadUntil(server_, "never"), "");
    EXPECT_EQ(ReadUntil(client_, "never"), "");
    // Finish is not called, since the run has to end by itself; the join comes before result_ is
    // read.
    run_.join();
    EXPECT_EQ(result_, 0);
}

TEST_F(IrcRelay, ServerCloseEndsTheRun) {
    Start();
    closesocket(server_);
    // The socket was closed just above, so the member must not go on naming it.
    server_ = INVALID_SOCKET;
    EXPECT_EQ(ReadUntil(client_, "never"), ""); // the client side is closed too
    run_.join();
    EXPECT_EQ(result_, 0);
}

TEST_F(IrcRelay, InterfaceExports) {
    // A null argument and a pointer to a null interface are both refused with -1.
    EXPECT_EQ(release_(nullptr), -1);
    ProxyInterfaceBase* none = nullptr;
    EXPECT_EQ(release_(&none), -1);
    auto count = reinterpret_cast<int (*)()>(GetProcAddress(lib_, "KLTCOUNT_IncrCounter"));
    // Stops the test before a call through a null function pointer.
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count(), 4);
    auto get =
        reinterpret_cast<decltype(&GetProxyInterface)>(GetProcAddress(lib_, "GetProxyInterface"));
    EXPECT_EQ(get(nullptr), -1);
    // A record without a server ends the run at once.
    DatosConexionProxy empty{};
    empty.client_socket = static_cast<uint32_t>(INVALID_SOCKET);
    EXPECT_EQ(face_->Run(&empty, 0), 0);
    EXPECT_EQ(face_->Run(nullptr, 0), 0);
}

} // namespace
} // namespace irctest
