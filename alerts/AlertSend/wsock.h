// The socket library bound by name from "wsock32.dll": process-wide, counted (ALE_INI_SMTP /
// ALE_EXIT_SMTP), guarded by its own lock.
#pragma once

#define WL_WINSOCK_NO_NAMES
#include "platform/win32/winsock.h"
#include "platform/win32.h"

namespace alertsend {

struct Wsock {
    int(WINAPI* WSACleanup)();
    int(WINAPI* closesocket)(SOCKET);
    int(WINAPI* recv)(SOCKET, char*, int, int);
    int(WINAPI* shutdown)(SOCKET, int);
    int(WINAPI* WSAGetLastError)();
    int(WINAPI* connect)(SOCKET, const sockaddr*, int);
    int(WINAPI* bind)(SOCKET, const sockaddr*, int);
    SOCKET(WINAPI* socket)(int, int, int);
    unsigned long(WINAPI* inet_addr)(const char*);
    char*(WINAPI* inet_ntoa)(in_addr);
    hostent*(WINAPI* gethostbyname)(const char*);
    servent*(WINAPI* getservbyname)(const char*, const char*);
    int(WINAPI* WSAStartup)(WORD, LPWSADATA);
    int(WINAPI* send)(SOCKET, const char*, int, int);
    int(WINAPI* gethostname)(char*, int);
    int(WINAPI* setsockopt)(SOCKET, int, int, const char*, int);
};

// 0 bound, 14 library missing, 16 a function missing (the library stays loaded).
int wsock_bind();
int wsock_release();
// The bound table; valid between a successful wsock_bind and its wsock_release.
const Wsock& wsock();

} // namespace alertsend
