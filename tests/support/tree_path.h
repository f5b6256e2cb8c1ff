// Paths inside the build tree and the source tree, found at run time.
//
// Test programs name their fixtures and helper libraries by path. Giving those paths to the
// compiler as absolute texts would make every compile line depend on the checkout's folder, and
// a compiler cache could then serve nothing to a fresh clone elsewhere. CMake's
// winlayer_test_paths() instead defines each name as tree_path("b:<path in the build tree>") or
// tree_path("s:<path in the source tree>"), and the trees are found here: the build tree is the
// nearest folder above the running program that holds CMakeCache.txt, and the source tree is the
// one that cache names.
#pragma once

#include <fstream>
#include <limits.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace testsupport {

namespace tree_detail {

inline std::string build_tree() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        throw std::runtime_error("cannot read /proc/self/exe");
    std::string dir(exe, size_t(n));
    for (auto slash = dir.rfind('/'); slash != std::string::npos && slash > 0;
         slash = dir.rfind('/')) {
        dir.resize(slash);
        if (access((dir + "/CMakeCache.txt").c_str(), R_OK) == 0)
            return dir;
    }
    throw std::runtime_error("no build tree above " + std::string(exe, size_t(n)));
}

inline std::string source_tree(const std::string& build) {
    std::ifstream cache(build + "/CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
        if (line.compare(0, key.size(), key) == 0)
            return line.substr(key.size());
    throw std::runtime_error("no source folder named in " + build + "/CMakeCache.txt");
}

} // namespace tree_detail

// The absolute path of "b:<relative>" (build tree) or "s:<relative>" (source tree); the text
// returned stays valid for the life of the process.
inline const char* tree_path(const char* tagged) {
    static std::mutex lock;
    static std::map<std::string, std::string> known;
    std::lock_guard<std::mutex> hold(lock);
    auto found = known.find(tagged);
    if (found != known.end())
        return found->second.c_str();
    static const std::string build = tree_detail::build_tree();
    std::string text(tagged);
    if (text.size() < 2 || text[1] != ':' || (text[0] != 'b' && text[0] != 's'))
        throw std::invalid_argument("not a tree path: " + text);
    std::string root = text[0] == 'b' ? build : tree_detail::source_tree(build);
    std::string rest = text.substr(2);
    std::string full = rest.empty() ? root : root + "/" + rest;
    return known.emplace(text, std::move(full)).first->second.c_str();
}

} // namespace testsupport
