// Child program of the Winsock tests. Usage:
//   ws_child connect <port> <text>   connects to 127.0.0.1:<port>, sends the text, expects
//                                    "re:<text>" back; exit 0 when it came
//   ws_child take <host file>        waits for a duplicated socket's token in the file, takes
//                                    the socket with WSASocketA and sends "taken" over it
#include "platform/win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/win32/winsock.h" // last: the Windows socket names

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 3;
    const std::string mode = argv[1];
    if (mode == "connect" && argc == 4) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<u_short>(std::atoi(argv[2])));
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            return 4;
        const std::string text = argv[3];
        if (send(s, text.data(), static_cast<int>(text.size()), 0) != static_cast<int>(text.size()))
            return 5;
        char buf[256];
        const int want = static_cast<int>(text.size() + 3);
        int n = want <= static_cast<int>(sizeof buf) ? recv(s, buf, want, MSG_WAITALL) : -1;
        closesocket(s);
        return n > 0 && std::string(buf, n) == "re:" + text ? 0 : 6;
    }
    if (mode == "take") {
        unsigned token = 0;
        for (int i = 0; i < 200 && !token; ++i) {
            std::ifstream in(argv[2]);
            if (!(in >> std::hex >> token))
                token = 0;
            if (!token)
                usleep(25000);
        }
        if (!token)
            return 7;
        WSAPROTOCOL_INFOA info{};
        info.dwProviderReserved = token;
        SOCKET s =
            WSASocketA(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
        if (s == INVALID_SOCKET)
            return 8;
        return send(s, "taken", 5, 0) == 5 ? 0 : 9;
    }
    return 2;
}
