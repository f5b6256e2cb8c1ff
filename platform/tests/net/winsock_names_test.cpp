// The socket functions by name from the built-in modules, the service port from the root's
// services file, and netapi32's messenger functions (not available here).
#include "platform/win32.h"
#include "platform/win32/netapi.h"

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/win32/winsock.h"

namespace {

// Both library names go through the same checks. Comparing recv with the address of WL_recv shows
// that the lookup yields the layer's own function and not the host's, and an unknown name has to
// give null.
TEST(WinsockNames, SocketFunctionsByTheirWindowsNames) {
    for (const char* lib : {"wsock32.dll", "ws2_32.dll"}) {
        HMODULE m = LoadLibraryA(lib);
        ASSERT_NE(m, nullptr) << lib;
        for (const char* name : {"recv", "send", "socket", "connect", "bind", "shutdown",
                                 "setsockopt", "gethostbyname", "getservbyname", "gethostname",
                                 "inet_addr", "inet_ntoa", "closesocket", "WSAStartup"})
            EXPECT_NE(GetProcAddress(m, name), nullptr) << lib << " " << name;
        EXPECT_EQ(GetProcAddress(m, "recv"), reinterpret_cast<FARPROC>(&WL_recv));
        EXPECT_EQ(GetProcAddress(m, "no_such_function"), nullptr);
        FreeLibrary(m);
    }
}

// The order of steps matters here. The first lookup has to run before the file is written, and the
// later ones show that a file created after WSAStartup is still taken into account.
TEST(WinsockNames, ServicePortFromTheRootsServicesFile) {
    testsupport::TempRoot root;
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    servent* s = getservbyname("smtp", "tcp");
    ASSERT_NE(s, nullptr); // no file: the fixed table
    EXPECT_EQ(ntohs(s->s_port), 25);
    const std::string etc = root.host("C:\\Windows\\System32\\drivers\\etc");
    std::filesystem::create_directories(etc);
    // The udp line stands first, so a lookup that ignored the protocol would answer 2525 instead
    // of 40125. The name mail is an alias of smtp, and broken has a port that is no number.
    std::ofstream(etc + "/services") << "# test services\nsmtp 2525/udp\nsmtp 40125/tcp mail\n"
                                     << "broken x/tcp\nfancy 7001/tcp  # comment\n";
    s = getservbyname("SMTP", "tcp");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ntohs(s->s_port), 40125);
    s = getservbyname("mail", "tcp");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ntohs(s->s_port), 40125);
    // With a null protocol the name alone decides, so the tcp entry is found.
    s = getservbyname("fancy", nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ntohs(s->s_port), 7001);
    EXPECT_EQ(getservbyname("broken", "tcp"), nullptr);
    WSACleanup();
}

TEST(WinsockNames, MessengerIsNotAvailable) {
    HMODULE m = LoadLibraryA("netapi32.dll");
    ASSERT_NE(m, nullptr);
    ASSERT_NE(GetProcAddress(m, "NetMessageBufferSend"), nullptr);
    EXPECT_EQ(NetMessageBufferSend(nullptr, u"host", nullptr, nullptr, 0), 50u);
    // The outputs start with values other than zero, so the checks below prove that the failing
    // call cleared them.
    LPBYTE buf = reinterpret_cast<LPBYTE>(1);
    DWORD read = 7, total = 7;
    EXPECT_EQ(NetServerEnum(nullptr, 100, &buf, 0, &read, &total, SV_TYPE_NT, u"WORK", nullptr),
              50u);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(NetApiBufferFree(nullptr), 50u);
    FreeLibrary(m);
}

} // namespace
