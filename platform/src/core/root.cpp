// Machine root location, layout and the running program's identity.
#include "root.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace winlayer {
namespace {
// Folder creation works prefix by prefix in make_dirs, which create_machine_root runs for each
// fixed folder before it adds the z link. Bitness comes from the /proc/self/exe link, through the
// file name, to the last two characters of its stem, and is kept after the first look. A nonzero
// value in the atomic below overrides that and is checked first on every call.
std::atomic<int> g_forced_bits{0};

} // namespace

bool make_dirs(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 steps over a leading slash: "/a/b" gives "/a", then "/a/b". The
        // last pass has pos at npos, so substr yields the whole path.
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    // EEXIST is also reported for a plain file of that name, so only this check proves that the
    // result is a folder.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string machine_root() {
    if (const char* r = std::getenv("WINLAYER_ROOT"); r && *r)
        return r;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/state/winlayer";
}

bool create_machine_root(const std::string& root) {
    static const char* const kFolders[] = {
        "drives/c/Windows/System32",
        "drives/c/Windows/SysWOW64",
        "drives/c/Windows/Temp",
        "drives/c/Program Files",
        "drives/c/Program Files (x86)",
        "drives/c/Program Files/Common Files",
        "drives/c/Documents and Settings",
        "drives/c/Users",
        "drives/c/ProgramData",
        "eventlog",
    };
    for (const char* f : kFolders)
        if (!make_dirs(root + "/" + f))
            return false;
    std::string z = root + "/drives/z";
    struct stat st;
    // lstat looks at the link itself, so an existing z is kept even if its target is gone.
    if (lstat(z.c_str(), &st) != 0 && symlink("/", z.c_str()) != 0)
        return false;
    return true;
}

std::string program_host_path() {
    char buf[PATH_MAX];
    // readlink adds no terminator; the length n marks the end.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string program_file_name() {
    std::string p = program_host_path();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool process_is_64bit() {
    int forced = g_forced_bits.load();
    if (forced)
        return forced == 64;
    // The program's file does not change while it runs: read its name once.
    static const bool own = [] {
        std::string name = program_file_name();
        size_t dot = name.rfind('.');
        if (dot != std::string::npos)
            name.resize(dot);
        // "tool64.exe" is cut to "tool64" and counts as 64-bit.
        return name.size() >= 2 && name.compare(name.size() - 2, 2, "64") == 0;
    }();
    return own;
}

void set_process_bitness_for_tests(int bits) {
    g_forced_bits.store(bits);
}

} // namespace winlayer
