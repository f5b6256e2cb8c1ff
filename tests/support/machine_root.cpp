/*
 * Creates and tears down a throwaway machine root that the process and its children find through
 * WINLAYER_ROOT, and maps drive paths into it. The variable is process-wide, so nested roots must
 * end in reverse order of creation for each to restore the value it saw.
 */
#include "support/machine_root.h"

#include "core/objects.h"
#include "core/root.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include "support/tree_path.h"

namespace testsupport {

TempRoot::TempRoot() {
    if (const char* prev = std::getenv("WINLAYER_ROOT")) {
        previous_ = prev;
        // Keeps a variable set to an empty text apart from one not set, so the destructor can
        // restore either state.
        had_previous_ = true;
    }
    char tmpl[] = "/tmp/winroot-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("cannot create a temporary machine root");
    path_ = tmpl;
    setenv("WINLAYER_ROOT", path_.c_str(), 1);
    if (!winlayer::create_machine_root(path_))
        throw std::runtime_error("cannot lay out the machine root " + path_);
}

TempRoot::~TempRoot() {
    winlayer::remove_namespace(path_); // the root's shared-memory object namespace
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (had_previous_)
        setenv("WINLAYER_ROOT", previous_.c_str(), 1);
    else
        unsetenv("WINLAYER_ROOT");
}

std::string TempRoot::host(const std::string& windows_path) const {
    std::string out = path_ + "/drives/";
    if (windows_path.size() < 2 || windows_path[1] != ':')
        throw std::invalid_argument("not a drive path: " + windows_path);
    // Only the drive letter is lower-cased; copying starts at index 2, past the colon.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(windows_path[0])));
    for (size_t i = 2; i < windows_path.size(); ++i)
        out += windows_path[i] == '\\' ? '/' : windows_path[i];
    return out;
}

std::string build_bin_dir() {
    const char* e = std::getenv("WINLAYER_BIN");
    return e && *e ? e : WINLAYER_BUILD_BIN;
}

std::string tests_bin_dir() {
    const char* e = std::getenv("WINLAYER_TESTS_BIN");
    return e && *e ? e : WINLAYER_BUILD_TESTS_BIN;
}

} // namespace testsupport
