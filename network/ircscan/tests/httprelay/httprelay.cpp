// Stand-in for the local web proxy (test program): accepts one client on 127.0.0.1, fills the
// connection record and runs it through IrcScan.dll loaded from its own folder.
//   HttpRelay.exe <server port> <port file> [takeover] [program name]
// The listening port is written to <port file> (host path) once the proxy accepts. With
// "takeover" the proxy connects to the server itself and hands over a duplicate of its socket.
#include "ircscan/ircscan.h"

#include "platform/win32.h"
#include "platform/win32/winsock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string OwnFolder() {
    char path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string s(path, n);
    size_t slash = s.find_last_of('\\');
    return slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const int server_port = std::atoi(argv[1]);
    const bool takeover = argc > 3 && std::strcmp(argv[3], "takeover") == 0;
    const char* program = argc > 4 ? argv[4] : "irc-client";
    WSADATA wsa;
    WSAStartup(0x0202, &wsa);
    HMODULE lib = LoadLibraryExA((OwnFolder() + "IrcScan.dll").c_str(), nullptr,
                                 LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib)
        return 3;
    auto get =
        reinterpret_cast<decltype(&GetProxyInterface)>(GetProcAddress(lib, "GetProxyInterface"));
    auto release = reinterpret_cast<decltype(&ReleaseProxyInterface)>(
        GetProcAddress(lib, "ReleaseProxyInterface"));
    ProxyInterfaceBase* face = nullptr;
    if (!get || !release || get(&face) != 0)
        return 4;

    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(listener, 1) != 0)
        return 5;
    int length = sizeof at;
    getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
    if (FILE* f = std::fopen(argv[2], "w")) {
        std::fprintf(f, "%d\n", ntohs(at.sin_port));
        std::fclose(f);
    }
    SOCKET client = accept(listener, nullptr, nullptr);
    closesocket(listener);
    if (client == INVALID_SOCKET)
        return 6;

    DatosConexionProxy record{};
    record.server_address = htonl(INADDR_LOOPBACK);
    record.server_port = static_cast<uint16_t>(server_port);
    record.protocol_kind = 3;
    std::snprintf(record.program, sizeof record.program, "%s", program);
    record.client_socket = static_cast<uint32_t>(client);
    record.host_values[0] = 552;
    record.host_values[1] = 556;
    record.host_values[2] = 560;
    SOCKET own_server = INVALID_SOCKET;
    if (takeover) {
        own_server = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(server_port));
        WSAPROTOCOL_INFOA info{};
        if (connect(own_server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
            WSADuplicateSocketA(own_server, GetCurrentProcessId(), &info) != 0)
            return 7;
        // The layer's duplicate carries no catalog entry: name the TCP/IPv4 base entry, as the
        // information of a Windows provider does.
        if (info.dwCatalogEntryId == 0) {
            WSAPROTOCOL_INFOA all[64];
            DWORD size = sizeof all;
            const int n = WSAEnumProtocolsA(nullptr, all, &size);
            for (int i = 0; i < n; ++i)
                if (all[i].iAddressFamily == AF_INET && all[i].iProtocol == IPPROTO_TCP &&
                    all[i].ProtocolChain.ChainLen == 1) {
                    info.dwCatalogEntryId = all[i].dwCatalogEntryId;
                    break;
                }
        }
        std::memcpy(record.server_protocol_info, &info, sizeof info);
        record.server_address = 0; // the taken-over socket is the only road to the server
    }
    face->Run(&record, 77);
    if (own_server != INVALID_SOCKET)
        closesocket(own_server);
    release(&face);
    FreeLibrary(lib);
    WSACleanup();
    return 0;
}
