// The folder cache of the path translation: a map under a shared lock, cleared when full.
#include "path_cache.h"

#include "paths.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace winlayer {
namespace {

struct FolderCache {
    std::shared_mutex lock;
    std::unordered_map<std::string, std::string> folders; // key -> host folder
    std::atomic<size_t> count{0}; // lets a look-up skip the lock while empty
    uint64_t generation = 0;      // changes of the layer seen so far (under the lock)
};

FolderCache& cache() {
    static FolderCache* c = new FolderCache; // process-wide by nature; kept until exit
    return *c;
}

// True when `host_folder` goes through `parent` + "/" + a name equal to `folded` ignoring case.
bool goes_through(const std::string& host_folder, const std::string& parent,
                  const std::string& folded) {
    if (host_folder.size() <= parent.size() + 1 ||
        host_folder.compare(0, parent.size(), parent) != 0 || host_folder[parent.size()] != '/')
        return false;
    size_t start = parent.size() + 1;
    size_t end = host_folder.find('/', start);
    if (end == std::string::npos)
        end = host_folder.size();
    return name_fold(std::string_view(host_folder).substr(start, end - start)) == folded;
}

} // namespace

bool path_cache_find(const std::string& key, std::string& out_host_folder) {
    FolderCache& c = cache();
    if (c.count.load(std::memory_order_relaxed) == 0)
        return false;
    std::shared_lock<std::shared_mutex> g(c.lock);
    auto it = c.folders.find(key);
    if (it == c.folders.end())
        return false;
    out_host_folder = it->second;
    return true;
}

uint64_t path_cache_generation() {
    FolderCache& c = cache();
    std::shared_lock<std::shared_mutex> g(c.lock);
    return c.generation;
}

void path_cache_store(const std::string& key, const std::string& host_folder, uint64_t generation) {
    FolderCache& c = cache();
    std::unique_lock<std::shared_mutex> g(c.lock);
    if (generation != c.generation)
        return; // the layer changed a name while this one was resolved
    if (c.folders.size() >= kPathCacheEntries && !c.folders.count(key))
        c.folders.clear();
    c.folders[key] = host_folder;
    c.count.store(c.folders.size());
}

void path_cache_drop(const std::string& key) {
    FolderCache& c = cache();
    if (c.count.load(std::memory_order_relaxed) == 0)
        return;
    std::unique_lock<std::shared_mutex> g(c.lock);
    c.folders.erase(key);
    c.count.store(c.folders.size());
}

void path_cache_forget(const std::string& host) {
    try {
        FolderCache& c = cache();
        std::string path = host;
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        size_t slash = path.rfind('/');
        std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
        std::string folded =
            name_fold(slash == std::string::npos ? path : std::string_view(path).substr(slash + 1));
        std::unique_lock<std::shared_mutex> g(c.lock);
        ++c.generation;
        for (auto it = c.folders.begin(); it != c.folders.end();)
            it = goes_through(it->second, parent, folded) ? c.folders.erase(it) : std::next(it);
        c.count.store(c.folders.size());
    } catch (...) {
        // Out of memory while folding: drop everything rather than keep a stale entry.
        FolderCache& c = cache();
        std::unique_lock<std::shared_mutex> g(c.lock);
        ++c.generation;
        c.folders.clear();
        c.count.store(0);
    }
}

size_t path_cache_size() {
    FolderCache& c = cache();
    std::shared_lock<std::shared_mutex> g(c.lock);
    return c.folders.size();
}

} // namespace winlayer
