// Child program of the kernel-object tests. The machine root comes from $WINLAYER_ROOT.
//   sync_child hold-mutex <mutex> <ready-event>   take the mutex, set ready, sleep until killed
//   sync_child release-mutex <mutex>              exit 0 when ReleaseMutex fails with 288
//   sync_child wait <event> <ms>                  exit with WaitForSingleObject's answer
//   sync_child map-write <mapping> <text>         write text at offset 0 of a view
//   sync_child map-incr <mapping> <n>             InterlockedIncrement the first LONG n times
//   sync_child map-hold <mapping> <size> <text> <ready-event>
//                                                 create, write, set ready, sleep until killed
//   sync_child pingpong <ping-event> <pong-event> wait ping, set pong, until ping times out
#include "platform/win32.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

int fail(int code) {
    return code;
}

void set_named_event(const char* name) {
    HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    if (e) {
        SetEvent(e);
        CloseHandle(e);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return fail(100);
    std::string cmd = argv[1];
    if (cmd == "hold-mutex" && argc == 4) {
        HANDLE m = CreateMutexA(nullptr, FALSE, argv[2]);
        if (!m || WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0)
            return fail(101);
        set_named_event(argv[3]);
        for (;;)
            pause();
    }
    if (cmd == "release-mutex") {
        HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, argv[2]);
        SetLastError(0xdeadbeef);
        if (!m || ReleaseMutex(m) || GetLastError() != ERROR_NOT_OWNER)
            return fail(102);
        return 0;
    }
    if (cmd == "wait" && argc == 4) {
        HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, argv[2]);
        if (!e)
            return fail(103);
        DWORD ms = std::strcmp(argv[3], "inf") == 0 ? INFINITE : DWORD(std::atol(argv[3]));
        DWORD r = WaitForSingleObject(e, ms);
        return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 58 : fail(104);
    }
    if (cmd == "map-write" && argc == 4) {
        HANDLE m = OpenFileMappingA(FILE_MAP_WRITE, FALSE, argv[2]);
        char* v = m ? static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
        if (!v)
            return fail(105);
        std::memcpy(v, argv[3], std::strlen(argv[3]) + 1);
        return UnmapViewOfFile(v) && CloseHandle(m) ? 0 : fail(106);
    }
    if (cmd == "map-incr" && argc == 4) {
        HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, argv[2]);
        auto* v = m ? static_cast<LONG*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
        if (!v)
            return fail(107);
        for (long i = 0, n = std::atol(argv[3]); i < n; ++i)
            InterlockedIncrement(v);
        return 0;
    }
    if (cmd == "map-hold" && argc == 6) {
        HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      DWORD(std::atol(argv[3])), argv[2]);
        char* v = m ? static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
        if (!v)
            return fail(108);
        std::memcpy(v, argv[4], std::strlen(argv[4]) + 1);
        set_named_event(argv[5]);
        for (;;)
            pause();
    }
    if (cmd == "pingpong" && argc == 4) {
        HANDLE ping = OpenEventA(SYNCHRONIZE, FALSE, argv[2]);
        HANDLE pong = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[3]);
        if (!ping || !pong)
            return fail(109);
        while (WaitForSingleObject(ping, 5000) == WAIT_OBJECT_0)
            SetEvent(pong);
        return 0;
    }
    return fail(100);
}
