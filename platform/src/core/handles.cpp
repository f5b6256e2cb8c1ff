// Per-process handle table.
#include "handles.h"

#include <mutex>
#include <unordered_map>

namespace winlayer {
namespace {

struct Table {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<KObject>> objects;
    uintptr_t next = 0x100;
};

Table& table() {
    static Table* t = new Table; // process-wide, never destroyed: handles may be closed during exit
    return *t;
}

} // namespace

HANDLE handle_insert(std::shared_ptr<KObject> obj) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    while (t.objects.count(t.next) || t.next == 0)
        t.next += 4;
    uintptr_t value = t.next;
    t.next += 4;
    t.objects.emplace(value, std::move(obj));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KObject> handle_lookup(HANDLE h) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

bool handle_remove(HANDLE h) {
    std::shared_ptr<KObject> victim; // destroyed outside the lock
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end())
        return false;
    victim = std::move(it->second);
    t.objects.erase(it);
    return true;
}

size_t handle_count() {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    return t.objects.size();
}

} // namespace winlayer

// Pseudo-handles of the current process (-1) and thread (-2) close successfully and stay valid.
WL_API BOOL WINAPI CloseHandle(HANDLE h) { // drops the table entry; the object closes its fds
    if (h == (HANDLE)(LONG_PTR)-1 || h == (HANDLE)(LONG_PTR)-2)
        return TRUE;
    if (!winlayer::handle_remove(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
