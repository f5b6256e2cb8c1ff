// Child program of the share-mode tests: opens a Windows path with the given access and share
// mode, reports "ready" (or "error <code>") on stdout, and keeps the handle until stdin closes.
#include "platform/win32.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: share_holder <path> <access hex> <share hex>\n");
        return 2;
    }
    DWORD access = static_cast<DWORD>(strtoul(argv[2], nullptr, 16));
    DWORD share = static_cast<DWORD>(strtoul(argv[3], nullptr, 16));
    HANDLE h =
        CreateFileA(argv[1], access, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        printf("error %u\n", GetLastError());
        fflush(stdout);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
    }
    CloseHandle(h);
    return 0;
}
