// Tokens of the processes of a machine root, kept by their creators.
#include "proctoken.h"

#include "core/root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winlayer {
namespace {

// Keeps one text file per process, with the start time on the first line and the token text after
// it. The writer fills a temporary file and renames it into place, so a reader does not meet a
// half-written record. The reader accepts a record only when its start time matches.
std::string token_path(DWORD pid) {
    return machine_root() + "/processes/" + std::to_string(pid) + ".token";
}

} // namespace

void record_process_token(DWORD pid, uint64_t start, const std::string& token_text) {
    std::string dir = machine_root() + "/processes";
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        return;
    std::string path = token_path(pid);
    // The writer's own pid keeps two processes from filling the same temporary file.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    std::string text = std::to_string(start) + "\n" + token_text;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0)
        unlink(tmp.c_str());
}

bool recorded_process_token(DWORD pid, uint64_t start, std::string& token_text) {
    int fd = open(token_path(pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    size_t line = text.find('\n');
    // Pids are reused; a different start time means the record belongs to an earlier process.
    if (line == std::string::npos || std::strtoull(text.c_str(), nullptr, 10) != start)
        return false;
    token_text = text.substr(line + 1);
    return true;
}

} // namespace winlayer
