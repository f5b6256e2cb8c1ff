// wlopen.exe: the opener the machine root registers for addresses and documents (http,
// https, mailto, .htm, .txt). It opens nothing: it appends one line per request to the root's
// shell/opened.log: verb, target, parameters, session and user, separated by tabs.
#include "platform/win32.h"

#include "core/root.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: wlopen <verb> <target> [parameters...]\n");
        return 2;
    }
    std::string parameters;
    for (int i = 3; i < argc; ++i)
        parameters += (i > 3 ? " " : "") + std::string(argv[i]);
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    char user[257] = {};
    DWORD size = sizeof user;
    if (!GetUserNameA(user, &size))
        user[0] = 0;
    const std::string line = std::string(argv[1]) + "\t" + argv[2] + "\t" + parameters + "\t" +
                             std::to_string(session) + "\t" + user + "\n";
    const std::string folder = winlayer::machine_root() + "/shell";
    winlayer::make_dirs(folder);
    // One write of a whole line to a file opened for appending: lines never interleave.
    int fd =
        open((folder + "/opened.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const bool synced = fsync(fd) == 0;
    close(fd);
    return ok && synced ? 0 : 1;
}
