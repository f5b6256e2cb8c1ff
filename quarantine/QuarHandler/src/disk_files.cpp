#include "disk_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

namespace quarhandler {

namespace {

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

bool sync_folder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool hex_run(const std::string& s, size_t from, size_t n) {
    if (from + n > s.size())
        return false;
    for (size_t i = from; i < from + n; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// A writer counts as running while its process exists and is not a zombie.
bool running(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    // /proc files have no size: read as a stream.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

} // namespace

bool rename_durable(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 && sync_folder(folder_of(to));
}

bool remove_file(const std::string& host_path) {
    if (::unlink(host_path.c_str()) != 0)
        return errno == ENOENT;
    return sync_folder(folder_of(host_path));
}

bool file_exists(const std::string& host_path) {
    struct stat st;
    return ::stat(host_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// When this process last swept each folder: the folder's change time then. A folder that has
// not changed since holds no temporary file that was not there at that sweep.
struct SweepTimes {
    std::mutex lock;
    std::map<std::string, std::pair<int64_t, int64_t>> changed;
};

SweepTimes& sweeps() {
    static SweepTimes s;
    return s;
}

bool folder_time(const std::string& folder, std::pair<int64_t, int64_t>& out) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0)
        return false;
    out = {int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
    return true;
}

} // namespace

void remove_dead_temporaries(const std::string& host_path) {
    // One sweep takes the dead writers' temporaries of every name of the folder, so a listing
    // that opens each element reads the folder once, not once per element.
    std::string folder = folder_of(host_path);
    std::pair<int64_t, int64_t> before{};
    bool timed = folder_time(folder, before);
    {
        std::lock_guard<std::mutex> g(sweeps().lock);
        auto it = sweeps().changed.find(folder);
        if (timed && it != sweeps().changed.end() && it->second == before)
            return;
    }
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return;
    std::vector<std::string> dead;
    while (dirent* e = ::readdir(d)) {
        const std::string whole = e->d_name;
        // The container library's writer (libzip) first writes "<...>.<pid>.tmp.XXXXXX".
        std::string n = whole;
        size_t inner = n.rfind(".tmp.");
        if (inner != std::string::npos && n.size() - inner == 11 &&
            std::all_of(n.begin() + long(inner) + 5, n.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            n.resize(inner + 4);
        if (n.size() <= 4 || n.compare(n.size() - 4, 4, ".tmp") != 0)
            continue;
        size_t dot = n.rfind('.', n.size() - 5);
        if (dot == std::string::npos || dot == 0)
            continue;
        std::string pid = n.substr(dot + 1, n.size() - dot - 5);
        if (pid.empty() || pid.size() > 9 ||
            !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        pid_t p = pid_t(std::stol(pid));
        if (p != ::getpid() && !running(p))
            dead.push_back(folder + "/" + whole);
    }
    ::closedir(d);
    for (const auto& f : dead)
        ::unlink(f.c_str());
    std::pair<int64_t, int64_t> after{};
    if (timed && folder_time(folder, after)) {
        std::lock_guard<std::mutex> g(sweeps().lock);
        sweeps().changed[folder] = dead.empty() ? before : after;
    }
}

bool is_element_name(const std::string& n) {
    if (n.size() == 32)
        return hex_run(n, 0, 32);
    std::string g = n;
    if (g.size() == 38 && g.front() == '{' && g.back() == '}')
        g = g.substr(1, 36);
    return g.size() == 36 && hex_run(g, 0, 8) && g[8] == '-' && hex_run(g, 9, 4) && g[13] == '-' &&
           hex_run(g, 14, 4) && g[18] == '-' && hex_run(g, 19, 4) && g[23] == '-' &&
           hex_run(g, 24, 12);
}

} // namespace quarhandler
