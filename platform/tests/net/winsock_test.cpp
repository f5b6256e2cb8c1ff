// ctest-label: process
// Winsock over loopback with a client in another process, timeouts, select, names, socket
// duplication into another process, and the provider catalog's round trips.
#include "platform/win32.h"

#include "kernel/paths.h"
#include "core/root.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Last: it gives the Windows names of the socket functions.
#include "platform/win32/wscatalog.h"

namespace {

// Each test here runs between its own WSAStartup and WSACleanup. An ASSERT that fails inside a
// helper returns only from that helper, so the test body still goes on.
class WinsockTest : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }

    // A listening TCP socket on 127.0.0.1 and a free port.
    SOCKET listener(u_short& port) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_NE(s, INVALID_SOCKET);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("127.0.0.1");
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(s, 4), 0);
        // The length is both input and output: it gives the room in the address and comes back as
        // the size used.
        int len = sizeof a;
        EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
        // The port was left at 0 for bind, so the system chose one, and only getsockname can tell
        // which. It is handed out in host order, so callers apply htons again before they connect.
        port = ntohs(a.sin_port);
        return s;
    }

    // A connected pair over loopback.
    void pair(SOCKET& client, SOCKET& server) {
        u_short port;
        SOCKET l = listener(port);
        client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        // One thread is enough for both ends: the listening socket's backlog completes the
        // connection, and accept picks it up afterwards.
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        server = accept(l, nullptr, nullptr);
        ASSERT_NE(server, INVALID_SOCKET);
        // The accepted socket does not depend on the listening one, so closing the listener leaves
        // the pair connected.
        closesocket(l);
    }

    // The caller owns both handles in the result and passes them to wait_exit, which closes them.
    // The command line is a local string because CreateProcessA takes a writable buffer, and the
    // program path is quoted in case it holds spaces.
    PROCESS_INFORMATION start(const std::string& args) {
        std::string line = "\"" +
                           winlayer::windows_path(testsupport::tests_bin_dir() + "/ws_child") +
                           "\" " + args;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi));
        return pi;
    }

    // Waits at most 20 seconds, then closes both handles, so the structure must not be used again
    // after this call.
    DWORD wait_exit(PROCESS_INFORMATION& pi) {
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
        // This start value matches no exit code the tests expect, so a failed query cannot pass
        // for success.
        DWORD code = 99;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return code;
    }

    // As a member it is built before SetUp and destroyed after TearDown, so the temporary root
    // exists for as long as Winsock is started.
    testsupport::TempRoot root_;
};

// This is a plain TEST without the fixture, because the first check needs a process in which no
// start-up is counted.
TEST(WinsockStartup, CountedAndVersioned) {
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    WSADATA d;
    // A refused version must not count. The two accepted calls below bring the count to 2, the
    // clean-ups take it to 1 and 0, and the third clean-up fails; had this call counted, the third
    // would succeed.
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &d), WSAVERNOTSUPPORTED);
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &d), 0);
    EXPECT_EQ(d.wVersion, MAKEWORD(1, 1));
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &d), 0);
    EXPECT_EQ(d.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(d.wHighVersion, MAKEWORD(2, 2));
    EXPECT_EQ(WSACleanup(), 0);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0); // one start-up still counts
    EXPECT_NE(s, INVALID_SOCKET);
    closesocket(s);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST_F(WinsockTest, LoopbackWithAClientProcess) {
    u_short port;
    SOCKET l = listener(port);
    // The socket is already listening when the child starts, so the child cannot connect too
    // early.
    PROCESS_INFORMATION child = start("connect " + std::to_string(port) + " hello");
    SOCKET s = accept(l, nullptr, nullptr);
    ASSERT_NE(s, INVALID_SOCKET);
    char buf[16];
    // TCP keeps no message borders, so MSG_WAITALL is needed to collect all 5 bytes if they arrive
    // in pieces.
    ASSERT_EQ(recv(s, buf, 5, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    ASSERT_EQ(send(s, "re:hello", 8, 0), 8);
    // The wait comes before the sockets are closed, so the connection stays open until the child
    // has ended.
    EXPECT_EQ(wait_exit(child), 0u);
    closesocket(s);
    closesocket(l);
}

TEST_F(WinsockTest, TimeoutsOptionsAndErrors) {
    SOCKET c, s;
    pair(c, s);
    // Winsock takes this time-out as a DWORD of milliseconds, where POSIX takes a timeval. Reading
    // it back must give the same 200.
    const DWORD ms = 200;
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms),
              0);
    DWORD back = 0;
    int len = sizeof back;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&back), &len), 0);
    EXPECT_EQ(back, 200u);
    // The Linux headers define this as 1, so the check shows that the Windows constants are in
    // force here.
    EXPECT_EQ(SOL_SOCKET, 0xFFFF);
    char buf[8];
    // Nothing has been sent to s, so the call can only end through the 200 ms time-out.
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    // In non-blocking mode the same empty socket answers at once, and the error changes from a
    // time-out to WSAEWOULDBLOCK.
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(setsockopt(s, SOL_SOCKET, 0x7777, "x", 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
    DWORD out = 0;
    EXPECT_EQ(WSAIoctl(s, 0x9800012C, nullptr, 0, &out, sizeof out, &out, nullptr, nullptr),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);
    // A send to a closed peer fails with a code, not a signal.
    closesocket(s);
    // The first send after the peer has closed may still succeed, because the data is only queued
    // before the peer's reset comes back. The loop therefore tries up to 50 times and stops at the
    // first failure.
    int r = 0;
    for (int i = 0; i < 50 && r != SOCKET_ERROR; ++i)
        r = send(c, "data", 4, 0);
    EXPECT_EQ(r, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    closesocket(c);
    // No socket is created between the two calls, so the value cannot have been given to a new
    // one, and the second close must fail.
    EXPECT_EQ(closesocket(c), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(WinsockTest, SelectOverWindowsSets) {
    SOCKET c, s;
    pair(c, s);
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(s, &rd);
    FD_SET(s, &rd); // once only
    EXPECT_EQ(rd.fd_count, 1u);
    timeval zero{0, 0};
    // The zero time-out makes this a poll. select rewrites the set to hold only the ready sockets,
    // so with no data the count drops from 1 to 0 and the set has to be filled again before the
    // next call.
    EXPECT_EQ(select(0, &rd, nullptr, nullptr, &zero), 0);
    EXPECT_EQ(rd.fd_count, 0u);
    ASSERT_EQ(send(c, "x", 1, 0), 1);
    FD_SET(s, &rd);
    FD_SET(c, &rd);
    timeval wait{2, 0};
    // The byte sent on c makes only s readable, so c is taken out of the set and the result is 1.
    // The first argument is ignored by Winsock.
    EXPECT_EQ(select(0, &rd, nullptr, nullptr, &wait), 1);
    EXPECT_TRUE(FD_ISSET(s, &rd));
    EXPECT_FALSE(FD_ISSET(c, &rd));
    fd_set many;
    // A set holds 64 sockets by default. The array is left unfilled, so the count has to be
    // refused before an entry is used.
    many.fd_count = 65;
    EXPECT_EQ(select(0, &many, nullptr, nullptr, &zero), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // Winsock refuses a select without a single socket, while POSIX would treat it as a plain
    // sleep.
    fd_set none;
    FD_ZERO(&none);
    EXPECT_EQ(select(0, &none, nullptr, nullptr, &zero), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    closesocket(c);
    closesocket(s);
}

TEST_F(WinsockTest, AddressesAndNames) {
    // The last part fills all the bytes that remain: in 1.2.3 the 3 takes two bytes, giving
    // 0x01020003. A leading 0 means octal, so 010 is 8 and 09 is refused, and a leading 0x means
    // hexadecimal.
    struct Case {
        const char* text;
        unsigned long host_order; // INADDR_NONE: refused
    } cases[] = {
        {"127.0.0.1", 0x7F000001},  {"0x7f.1", 0x7F000001},     {"010.0.0.1", 0x08000001},
        {"1.2.3", 0x01020003},      {"3232235777", 0xC0A80101}, {"1.2.3.256", INADDR_NONE},
        {"", INADDR_NONE},          {"a.b", INADDR_NONE},       {"09.1.1.1", INADDR_NONE},
        {"1.2.3.4.5", INADDR_NONE},
    };
    for (const Case& c : cases) {
        const unsigned long v = inet_addr(c.text);
        // inet_addr answers in network order, so a good result passes through ntohl to match the
        // table on either byte order. The refusal value is compared as it was returned.
        EXPECT_EQ(c.host_order == INADDR_NONE ? v : ntohl(static_cast<uint32_t>(v)), c.host_order)
            << c.text;
    }
    in_addr a;
    a.s_addr = htonl(0x0A010203);
    EXPECT_STREQ(inet_ntoa(a), "10.1.2.3");

    const std::string etc = root_.host("C:\\Windows\\System32\\drivers\\etc");
    std::filesystem::create_directories(etc);
    std::ofstream(etc + "/hosts") << "# test hosts\n10.9.8.7  ScanHost.example scan\n";
    // The name differs from the file's in letter case only. The returned structure belongs to
    // Winsock and a later lookup may overwrite it, so each result is checked before the next call.
    hostent* h = gethostbyname("scanhost.EXAMPLE");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->h_length, 4);
    EXPECT_EQ(ntohl(reinterpret_cast<in_addr*>(h->h_addr_list[0])->s_addr), 0x0A090807u);
    h = gethostbyname("localhost");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ntohl(reinterpret_cast<in_addr*>(h->h_addr_list[0])->s_addr), 0x7F000001u);
    // The top-level name invalid is reserved and never resolves, so the result does not depend on
    // the network.
    EXPECT_EQ(gethostbyname("no-such-host.invalid"), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
    servent* sv = getservbyname("http", "tcp");
    ASSERT_NE(sv, nullptr);
    EXPECT_EQ(ntohs(static_cast<u_short>(sv->s_port)), 80);
}

TEST_F(WinsockTest, DuplicatedIntoAnotherProcess) {
    SOCKET c, s;
    pair(c, s);
    const std::string file = root_.path() + "/token.txt";
    // The duplicate is made for a given process ID, so the child has to run first. The token can
    // reach it only afterwards, through the file named on its command line.
    PROCESS_INFORMATION child = start("take " + file);
    WSAPROTOCOL_INFOA info{};
    ASSERT_EQ(WSADuplicateSocketA(s, child.dwProcessId, &info), 0);
    EXPECT_EQ(info.iSocketType, SOCK_STREAM);
    {
        // The token is written under another name, and the inner block closes the stream before
        // the rename. The final name therefore never shows a half-written file.
        std::ofstream out(file + ".tmp");
        out << std::hex << info.dwProviderReserved << "\n";
    }
    std::filesystem::rename(file + ".tmp", file);
    EXPECT_EQ(wait_exit(child), 0u);
    char buf[8];
    // The bytes arrive at c, the peer of s, which proves that the child wrote through the
    // duplicated socket.
    ASSERT_EQ(recv(c, buf, 5, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(buf, 5), "taken");
    // Another process (this one) cannot take it.
    WSAPROTOCOL_INFOA again{};
    // The child has already ended, yet making the offer for its ID must still succeed. It is
    // taking the offer from a different process that fails.
    ASSERT_EQ(WSADuplicateSocketA(s, child.dwProcessId, &again), 0);
    EXPECT_EQ(WSASocketA(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &again, 0, 0),
              INVALID_SOCKET);
    closesocket(c);
    closesocket(s);
}

// The duplicate's protocol information is its provider's catalog record: a socket made from
// it (or a layered provider looking it up) finds the entry by its ID.
TEST_F(WinsockTest, DuplicateCarriesTheProvidersCatalogEntry) {
    SOCKET c, s;
    pair(c, s);
    SOCKET u = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(u, INVALID_SOCKET);
    struct Case {
        SOCKET socket;
        DWORD id;
        const char* name;
    } cases[] = {{s, 1001, "MSAFD Tcpip [TCP/IP]"}, {u, 1002, "MSAFD Tcpip [UDP/IP]"}};
    for (const Case& k : cases) {
        // The target is this very process, so the same test can also take the offer.
        WSAPROTOCOL_INFOA info{};
        ASSERT_EQ(WSADuplicateSocketA(k.socket, GetCurrentProcessId(), &info), 0);
        EXPECT_EQ(info.dwCatalogEntryId, k.id);
        // A chain length of 1 marks a base protocol, whose chain names only its own catalog ID.
        EXPECT_EQ(info.ProtocolChain.ChainLen, 1);
        EXPECT_EQ(info.ProtocolChain.ChainEntries[0], k.id);
        EXPECT_STREQ(info.szProtocol, k.name);
        EXPECT_NE(info.dwProviderReserved, 0u);
        // The offer is taken back here, so nothing stays behind.
        SOCKET taken =
            WSASocketA(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
        ASSERT_NE(taken, INVALID_SOCKET);
        closesocket(taken);
    }
    closesocket(u);
    closesocket(c);
    closesocket(s);
}

// The catalog calls in the order the provider catalog library makes them.
TEST_F(WinsockTest, CatalogRoundTrips) {
    DWORD length = 0;
    int error = 0;
    // Without a buffer the call only reports the bytes needed, here six records, and the next
    // enumeration passes that length on.
    EXPECT_EQ(WSCEnumProtocols(nullptr, nullptr, &length, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAENOBUFS);
    ASSERT_EQ(length, 6 * sizeof(WSAPROTOCOL_INFOW));
    std::vector<WSAPROTOCOL_INFOW> list(6);
    ASSERT_EQ(WSCEnumProtocols(nullptr, list.data(), &length, &error), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(list[i].dwCatalogEntryId, 1001u + i);
        EXPECT_EQ(list[i].ProtocolChain.ChainLen, 1);
    }
    EXPECT_EQ(list[0].iProtocol, IPPROTO_TCP);
    EXPECT_EQ(list[3].iAddressFamily, 23);

    // Eight characters are too few on purpose: the call must fail and put the needed count into
    // chars, which then sizes the second buffer.
    WCHAR path[8];
    int chars = 8;
    EXPECT_EQ(WSCGetProviderPath(&list[0].ProviderId, path, &chars, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAEFAULT);
    EXPECT_EQ(chars, 34); // "%SystemRoot%\system32\mswsock.dll" and its terminator
    std::vector<WCHAR> full(static_cast<size_t>(chars));
    EXPECT_EQ(WSCGetProviderPath(&list[0].ProviderId, full.data(), &chars, &error), 0);
    GUID unknown{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(WSCGetProviderPath(&unknown, full.data(), &chars, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAEINVAL);

    // A layered provider: its dummy entry and one chain over TCP.
    WSAPROTOCOL_INFOW entries[2] = {list[0], list[0]};
    // LAYERED_PROTOCOL is 0 and marks an entry that stands for the layer itself, while a length
    // above 1 marks a chain.
    entries[0].ProtocolChain.ChainLen = LAYERED_PROTOCOL;
    entries[1].ProtocolChain.ChainLen = 2;
    entries[1].ProtocolChain.ChainEntries[1] = 1001;
    ASSERT_EQ(WSCInstallProvider(&unknown, u"C:\\Lsp\\foreign.dll", entries, 2, &error), 0);
    // The same provider ID may not be installed twice. The enumeration below finds 6 + 2 = 8
    // entries, so the refused call added nothing.
    EXPECT_EQ(WSCInstallProvider(&unknown, u"C:\\Lsp\\foreign.dll", entries, 2, &error),
              SOCKET_ERROR);
    EXPECT_EQ(error, WSAEINVAL);
    // The length is both input and output, so it is set anew before the enumeration.
    length = 8 * sizeof(WSAPROTOCOL_INFOW);
    list.resize(8);
    ASSERT_EQ(WSCEnumProtocols(nullptr, list.data(), &length, &error), 8);
    EXPECT_EQ(list[6].dwCatalogEntryId, 1007u);
    EXPECT_EQ(list[7].dwCatalogEntryId, 1008u);
    length = 8 * sizeof(WSAPROTOCOL_INFOW);
    // Of the 8 entries the one with chain length 0 is left out here, though WSCEnumProtocols lists
    // it.
    EXPECT_EQ(WSAEnumProtocolsW(nullptr, list.data(), &length), 7); // no layered entry

    std::vector<DWORD> order = {1008, 1007, 1006, 1005, 1004, 1003, 1002, 1001};
    // An order has to name each catalog ID exactly once. This list has 1008 twice and lacks 1007;
    // passing only 7 of the IDs is refused as well.
    std::vector<DWORD> repeated = {1008, 1008, 1006, 1005, 1004, 1003, 1002, 1001};
    EXPECT_EQ(WSCWriteProviderOrder(repeated.data(), 8), WSAEINVAL);
    EXPECT_EQ(WSCWriteProviderOrder(order.data(), 7), WSAEINVAL);
    EXPECT_EQ(WSCWriteProviderOrder(order.data(), 8), 0);
    length = 8 * sizeof(WSAPROTOCOL_INFOW);
    ASSERT_EQ(WSCEnumProtocols(nullptr, list.data(), &length, &error), 8);
    EXPECT_EQ(list[0].dwCatalogEntryId, 1008u);
    EXPECT_EQ(list[7].dwCatalogEntryId, 1001u);

    // Removal goes by provider ID and takes both entries at once, so the catalog falls from 8 back
    // to 6.
    EXPECT_EQ(WSCDeinstallProvider(&unknown, &error), 0);
    EXPECT_EQ(WSCDeinstallProvider(&unknown, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAEINVAL);
    length = 0;
    EXPECT_EQ(WSCEnumProtocols(nullptr, nullptr, &length, &error), SOCKET_ERROR);
    EXPECT_EQ(length, 6 * sizeof(WSAPROTOCOL_INFOW));

    // Name spaces.
    DWORD size = 0;
    EXPECT_EQ(WSAEnumNameSpaceProvidersW(&size, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    WCHAR ident[] = u"Foreign";
    WCHAR lib[] = u"C:\\Lsp\\ns.dll";
    EXPECT_EQ(WSCInstallNameSpace(ident, lib, NS_DNS, 1, &unknown), 0);
    size = 0;
    // Only the size matters here, so the result is dropped. It is asked for again because the new
    // entry needs more room.
    WSAEnumNameSpaceProvidersW(&size, nullptr);
    // The size is in bytes and covers the strings as well as the records. The pointers in info
    // lead into this buffer, so it has to outlive them.
    std::vector<char> ns(size);
    auto* info = reinterpret_cast<WSANAMESPACE_INFOW*>(ns.data());
    ASSERT_EQ(WSAEnumNameSpaceProvidersW(&size, info), 2);
    EXPECT_EQ(std::u16string(info[0].lpszIdentifier), u"Tcpip");
    EXPECT_EQ(std::u16string(info[1].lpszIdentifier), u"Foreign");
    EXPECT_EQ(WSCUnInstallNameSpace(&unknown), 0);
    EXPECT_EQ(WSCUnInstallNameSpace(&unknown), SOCKET_ERROR);
}

TEST_F(WinsockTest, EachBitnessItsCatalog) {
    winlayer::set_process_bitness_for_tests(64);
    GUID id{0xABCDEF01, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    DWORD length = 6 * sizeof(WSAPROTOCOL_INFOW);
    std::vector<WSAPROTOCOL_INFOW> list(8);
    int error = 0;
    ASSERT_EQ(WSCEnumProtocols(nullptr, list.data(), &length, &error), 6);
    WSAPROTOCOL_INFOW one = list[1];
    ASSERT_EQ(WSCInstallProvider(&id, u"C:\\x64.dll", &one, 1, &error), 0);
    length = 8 * sizeof(WSAPROTOCOL_INFOW);
    EXPECT_EQ(WSCEnumProtocols(nullptr, list.data(), &length, &error), 7);
    // The provider installed as 64-bit must not appear in the 32-bit catalog, which keeps its 6
    // entries while the other has 7.
    EXPECT_EQ(WSCEnumProtocols32(nullptr, list.data(), &length, &error), 6);
    GUID both{0xABCDEF02, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    ASSERT_EQ(WSCInstallProvider64_32(&both, u"C:\\both.dll", &one, 1, &error), 0);
    EXPECT_EQ(WSCEnumProtocols32(nullptr, list.data(), &length, &error), 7);
    winlayer::set_process_bitness_for_tests(32);
    EXPECT_EQ(WSCEnumProtocols(nullptr, list.data(), &length, &error), 7);
    // The 32-bit catalog's seventh entry has ID 1008 and not 1007, because the 64-bit install had
    // already used 1007. The two catalogs thus draw their IDs from one sequence.
    EXPECT_EQ(list[6].dwCatalogEntryId, 1008u);
    winlayer::set_process_bitness_for_tests(0);
}

} // namespace
