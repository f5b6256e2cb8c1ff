// Child program of the security tests: reports the identity it got and tries accesses.
//   sec_child whoami <out-file>        writes "<user sid> <session> <user name> <admin member>"
//   sec_child open-event <name>        exit code 0 when OpenEventA(EVENT_MODIFY_STATE) works,
//                                      else its last error
//   sec_child file-read <windows path> exit code 0 when the file's descriptor admits reading,
//                                      else 5
#include "platform/win32.h"

#include "advapi/access.h"
#include "advapi/identity.h"
#include "kernel/paths.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3)
        return 87;
    std::string cmd = argv[1];
    if (cmd == "whoami") {
        char name[256] = "";
        DWORD n = sizeof name;
        GetUserNameA(name, &n);
        BYTE admins[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof admins;
        CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size);
        BOOL member = FALSE;
        CheckTokenMembership(nullptr, admins, &member);
        FILE* f = std::fopen(argv[2], "w");
        if (!f)
            return 2;
        std::fprintf(f, "%s %u %s %d", winlayer::current_user_sid().c_str(),
                     winlayer::current_session_id(), name, member ? 1 : 0);
        std::fclose(f);
        return 0;
    }
    if (cmd == "open-event") {
        HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
        if (!h)
            return static_cast<int>(GetLastError());
        CloseHandle(h);
        return 0;
    }
    if (cmd == "file-read") {
        std::string host;
        if (!winlayer::host_path(argv[2], host))
            return static_cast<int>(GetLastError());
        return winlayer::check_file_access(host, FILE_GENERIC_READ) ? 0 : 5;
    }
    return 87;
}
