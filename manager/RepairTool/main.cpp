// RepairTool.exe: with the word "RprOtlkCmp" (any case) on its command line, repairs the mail
// client's use of the extension (src/repair.h). One copy at a time
// ("Global\RepairTool_Mutex_Unico"); the exit code is always 0.
#include "repair.h"

#include "common/registry_helpers.h"

#include "platform/win32.h"

#include <string>
#include <strings.h>

int main(int argc, char** argv) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "Global\\RepairTool_Mutex_Unico");
    if (!mutex)
        return 0;
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
        char dir[MAX_PATH] = {};
        std::string extension;
        if (GetProductDir(dir, sizeof dir)) {
            extension = dir;
            if (!extension.empty() && extension.back() != '\\')
                extension += '\\';
            extension += "MailStoreScan.dll";
        }
        for (int i = 1; i < argc; ++i) {
            if (strcasecmp(argv[i], "RprOtlkCmp") != 0)
                continue;
            if (!extension.empty())
                repairtool::RemoveFromDisabledItems(extension);
            repairtool::DeleteExtensionCaches();
        }
        ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
    return 0;
}
