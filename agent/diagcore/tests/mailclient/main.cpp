// A mail client of the diagnosis tests: its version resource says which client it is, and
// started it runs until it is terminated (as "Outlook.exe" in the process list).
#include "platform/win32.h"

int main() {
    for (;;)
        Sleep(1000);
}
