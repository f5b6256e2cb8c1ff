#include "outside_libs.h"

#include <map>
#include <mutex>

namespace quarhandler {

namespace {

// Function-local, so that a folder set during static initialisation is kept.
struct Libraries {
    std::mutex mu;
    std::string folder;
    std::map<std::string, HMODULE> loaded;
};

Libraries& libraries() {
    static Libraries l;
    return l;
}

} // namespace

void set_library_folder(const std::string& folder) {
    Libraries& l = libraries();
    std::lock_guard<std::mutex> lock(l.mu);
    l.folder = folder;
}

std::string library_folder() {
    Libraries& l = libraries();
    std::lock_guard<std::mutex> lock(l.mu);
    return l.folder;
}

HMODULE outside_library(const char* file) {
    Libraries& l = libraries();
    std::lock_guard<std::mutex> lock(l.mu);
    auto it = l.loaded.find(file);
    if (it != l.loaded.end())
        return it->second;
    HMODULE m = nullptr;
    if (!l.folder.empty())
        m = LoadLibraryExA((l.folder + file).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m)
        m = LoadLibraryA(file);
    // Only a success is kept: a later call may find the library once the folder is set.
    if (m)
        l.loaded[file] = m;
    return m;
}

} // namespace quarhandler
