// Local, global and heap blocks over malloc, and pointer probes that never fault.
//
// Every block carries a 16-byte header with its requested size and the heap it belongs to;
// the heap keeps the set of its live blocks, so that a bad pointer is refused instead of
// being freed, and HeapDestroy can free what is left.
#include "platform/win32.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <new>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace {

// Serves the Windows local, global and private heap calls from malloc, and answers the pointer
// checks by asking the kernel. The Local and Global functions work on one process heap; the Heap
// functions first turn a handle into a heap through a locked registry. Both groups then meet in
// the same four helpers, which hold the heap's mutex while they check ownership, touch the header
// and update the byte count. Those helpers report a foreign pointer in one way, and the exported
// functions translate it into the result and last error each API family expects. The pointer
// checks share no state with the heaps.
constexpr size_t kHeader = 16; // keeps the 16-byte alignment of malloc

struct Header {
    size_t size;
    void* heap;
};
static_assert(sizeof(Header) <= kHeader);

// `mu` guards `blocks` and `used`. `used` sums the requested sizes without headers, and it must
// change together with `blocks`, or the limit check drifts.
struct Heap {
    std::mutex mu;
    std::unordered_set<void*> blocks; // user pointers
    size_t max_size = 0;              // 0: growable
    size_t used = 0;
    bool serialize = true;
};

// The process heap serves LocalAlloc, GlobalAlloc and GetProcessHeap. It is never freed, so
// that blocks released during process exit stay valid.
Heap& process_heap() {
    static Heap* h = new Heap;
    return *h;
}

std::mutex& heaps_mu() {
    static std::mutex* m = new std::mutex;
    return *m;
}
// Keyed by the heap's own address, which is also the handle given to callers.
std::unordered_map<void*, std::shared_ptr<Heap>>& heaps() {
    static auto* m = new std::unordered_map<void*, std::shared_ptr<Heap>>;
    return *m;
}

// The heap behind a handle; the shared_ptr keeps a private heap alive during the call.
std::shared_ptr<Heap> find_heap(HANDLE h) {
    // The process heap is not in the registry. The aliasing constructor with an empty owner gives
    // a pointer that owns nothing, so dropping it never deletes the static heap.
    if (h == reinterpret_cast<HANDLE>(&process_heap()))
        return std::shared_ptr<Heap>(std::shared_ptr<Heap>{}, &process_heap());
    std::lock_guard<std::mutex> lock(heaps_mu());
    auto it = heaps().find(h);
    return it == heaps().end() ? nullptr : it->second;
}

Header* header_of(void* user) {
    return reinterpret_cast<Header*>(static_cast<char*>(user) - kHeader);
}

void* heap_alloc(Heap& heap, size_t bytes, bool zero) {
    // Keeps kHeader + bytes from wrapping round to a small allocation.
    if (bytes > (SIZE_MAX >> 1)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(heap.mu);
    // With max_size 4096 and used 4000, a request of 96 fits and one of 100 is refused.
    if (heap.max_size && heap.used + bytes > heap.max_size) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* raw = zero ? std::calloc(1, kHeader + bytes) : std::malloc(kHeader + bytes);
    if (!raw) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* h = static_cast<Header*>(raw);
    h->size = bytes;
    h->heap = &heap;
    void* user = static_cast<char*>(raw) + kHeader;
    try {
        // Inserting may throw. An unregistered block would be refused by heap_free for good, so it
        // is released here.
        heap.blocks.insert(user);
    } catch (...) {
        std::free(raw);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    heap.used += bytes;
    return user;
}

// The caller must hold heap.mu. Only the pointer's value is looked up, so null, stale or interior
// pointers are refused before a header is read from them.
bool heap_owns(Heap& heap, const void* user) {
    return user && heap.blocks.count(const_cast<void*>(user)) != 0;
}

bool heap_free(Heap& heap, void* user) {
    std::lock_guard<std::mutex> lock(heap.mu);
    if (!heap_owns(heap, user))
        return false;
    heap.blocks.erase(user);
    // The size has to be read before the block that holds it is freed.
    heap.used -= header_of(user)->size;
    std::free(header_of(user));
    return true;
}

// realloc of a block; in_place_only refuses to move it. Null (last error 8) on failure,
// the block untouched.
void* heap_realloc(Heap& heap, void* user, size_t bytes, bool zero, bool in_place_only) {
    if (bytes > (SIZE_MAX >> 1)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(heap.mu);
    if (!heap_owns(heap, user)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    Header* h = header_of(user);
    size_t old = h->size;
    // Only growth is checked, which also keeps bytes - old from going below zero. With max_size
    // 1000, used 900 and a block growing from 100 to 250, 900 + 150 exceeds the limit and the call
    // fails.
    if (heap.max_size && bytes > old && heap.used + (bytes - old) > heap.max_size) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* result = user;
    if (in_place_only) {
        // The usable size is counted from the start of the malloc block, so the header must be
        // included. Growth succeeds only within the slack malloc left behind the block.
        if (kHeader + bytes > malloc_usable_size(h)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        h->size = bytes;
    } else {
        try {
            // Bucket growth is done before realloc, while a failure can still leave the block as
            // it was.
            heap.blocks.reserve(heap.blocks.size() + 1);
        } catch (...) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        // The header keeps the size above zero, so a request for 0 bytes shrinks the block instead
        // of freeing it.
        void* raw = std::realloc(h, kHeader + bytes);
        if (!raw) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        h = static_cast<Header*>(raw);
        h->size = bytes;
        result = static_cast<char*>(raw) + kHeader;
        // Erase must come before insert: when realloc did not move the block both keys are equal,
        // and the other order would drop a live block from the set.
        heap.blocks.erase(user);
        heap.blocks.insert(result);
    }
    heap.used = heap.used - old + bytes;
    // Only the added tail is cleared: growing from 100 to 250 zeroes bytes 100 to 249.
    if (zero && bytes > old)
        std::memset(static_cast<char*>(result) + old, 0, bytes - old);
    return result;
}

// Returns -1 for a foreign pointer, because 0 is a valid size.
SIZE_T heap_size(Heap& heap, const void* user) {
    std::lock_guard<std::mutex> lock(heap.mu);
    if (!heap_owns(heap, user))
        return static_cast<SIZE_T>(-1);
    return header_of(const_cast<void*>(user))->size;
}

// Probes: one readable byte per page, and the whole range readable.
long page_size() {
    static long ps = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    return ps;
}

// Compares the last byte with the start: 0xFFFFFFFFFFFFFFF0 with size 0x20 ends at 0xF, below p,
// so it wraps.
bool range_wraps(uintptr_t p, uintptr_t size) {
    return size != 0 && p + (size - 1) < p;
}

// True when `len` bytes at p can be read, without touching them through this thread.
bool readable(const void* p, size_t len) {
    char buf[4096];
    uintptr_t cur = reinterpret_cast<uintptr_t>(p);
    uintptr_t end = cur + len;
    // Kept by the layer and taken again in a forked child: a pid kept here would have the
    // child read its parent's memory.
    const pid_t self = static_cast<pid_t>(GetCurrentProcessId());
    bool vm_ok = true;
    while (cur < end) {
        size_t chunk = std::min<uintptr_t>(sizeof buf, end - cur);
        if (vm_ok) {
            iovec local{buf, chunk};
            iovec remote{reinterpret_cast<void*>(cur), chunk};
            // The kernel does the copying, so an unmapped page comes back as an error instead of
            // raising a signal here.
            ssize_t n = process_vm_readv(self, &local, 1, &remote, 1, 0);
            if (n == static_cast<ssize_t>(chunk)) {
                cur += chunk;
                continue;
            }
            // A short count or EFAULT means the memory is unreadable. Other errors mean the call
            // itself was refused, and the pipe serves for this and the remaining chunks.
            if (n >= 0 || errno == EFAULT)
                return false;
            vm_ok = false; // not permitted here (seccomp, ...): use a pipe instead
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        // write makes the kernel read the source, with EFAULT for a bad page. Each chunk gets a
        // new, empty pipe, so at most 4096 bytes fit without a reader.
        ssize_t n = write(fds[1], reinterpret_cast<void*>(cur), chunk);
        close(fds[0]);
        close(fds[1]);
        if (n != static_cast<ssize_t>(chunk))
            return false;
        cur += chunk;
    }
    return true;
}

// True when every page of [p, p+len) lies in a writable mapping of /proc/self/maps.
bool writable(void* p, size_t len) {
    // A trial write would change the memory, so the mappings are consulted instead.
    FILE* f = std::fopen("/proc/self/maps", "re");
    if (!f)
        return false;
    uintptr_t cur = reinterpret_cast<uintptr_t>(p);
    uintptr_t end = cur + len;
    char line[512];
    bool ok = false;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long lo = 0, hi = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3)
            continue;
        if (hi <= cur)
            continue;
        if (lo > cur || perms[1] != 'w')
            break; // a hole or a read-only mapping inside the range
        // Mappings are listed in ascending order, so `cur` walks across adjacent ones. For 0x1800
        // to 0x2800 over writable 0x1000-0x2000 and 0x2000-0x3000, it moves to 0x2000, then
        // 0x3000, and the range is covered.
        cur = hi;
        if (cur >= end) {
            ok = true;
            break;
        }
    }
    std::fclose(f);
    return ok;
}

} // namespace

// Only the zeroing flag matters: moveable blocks also get a direct pointer, which is why LocalLock
// can return the handle itself.
WL_API HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
    return heap_alloc(process_heap(), bytes, (flags & LMEM_ZEROINIT) != 0);
}

WL_API HLOCAL WINAPI LocalFree(HLOCAL mem) {
    if (!mem)
        return nullptr;
    if (!heap_free(process_heap(), mem)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return mem;
    }
    return nullptr;
}

WL_API HLOCAL WINAPI LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags) {
    // Without LMEM_MOVEABLE the block must keep its address, so growth beyond its slack fails.
    return heap_realloc(process_heap(), mem, bytes, (flags & LMEM_ZEROINIT) != 0,
                        (flags & LMEM_MOVEABLE) == 0);
}

WL_API SIZE_T WINAPI LocalSize(HLOCAL mem) {
    SIZE_T n = heap_size(process_heap(), mem);
    if (n == static_cast<SIZE_T>(-1)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return n;
}

WL_API LPVOID WINAPI LocalLock(HLOCAL mem) {
    if (heap_size(process_heap(), mem) == static_cast<SIZE_T>(-1)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return mem;
}

WL_API BOOL WINAPI LocalUnlock(HLOCAL mem) {
    if (heap_size(process_heap(), mem) == static_cast<SIZE_T>(-1)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // FALSE is also the failure result; NO_ERROR is what tells the caller that the unlock worked.
    SetLastError(NO_ERROR);
    return FALSE; // the lock count is zero: the block is unlocked
}

WL_API HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes) {
    // Both families share one heap, so a block from either can be released by the other.
    return LocalAlloc(flags, bytes);
}
WL_API HGLOBAL WINAPI GlobalFree(HGLOBAL mem) {
    return LocalFree(mem);
}
WL_API HGLOBAL WINAPI GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags) {
    return LocalReAlloc(mem, bytes, flags);
}
WL_API SIZE_T WINAPI GlobalSize(HGLOBAL mem) {
    return LocalSize(mem);
}
WL_API LPVOID WINAPI GlobalLock(HGLOBAL mem) {
    return LocalLock(mem);
}
WL_API BOOL WINAPI GlobalUnlock(HGLOBAL mem) {
    return LocalUnlock(mem);
}

WL_API HANDLE WINAPI GetProcessHeap(void) {
    return reinterpret_cast<HANDLE>(&process_heap());
}

WL_API HANDLE WINAPI HeapCreate(DWORD options, SIZE_T, SIZE_T maximumSize) {
    try {
        auto heap = std::make_shared<Heap>();
        heap->max_size = maximumSize;
        heap->serialize = (options & HEAP_NO_SERIALIZE) == 0;
        std::lock_guard<std::mutex> lock(heaps_mu());
        heaps().emplace(heap.get(), heap);
        return reinterpret_cast<HANDLE>(heap.get());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

WL_API BOOL WINAPI HeapDestroy(HANDLE heap) {
    std::shared_ptr<Heap> h;
    {
        std::lock_guard<std::mutex> lock(heaps_mu());
        // The process heap is not registered, so its handle is refused here.
        auto it = heaps().find(heap);
        if (it == heaps().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        h = it->second;
        heaps().erase(it);
    }
    // Waits for a call still working in this heap. The guard is declared after `h`, so the mutex
    // is unlocked before the heap can be destroyed.
    std::lock_guard<std::mutex> lock(h->mu);
    for (void* user : h->blocks)
        std::free(header_of(user));
    // A call that found the heap before it left the registry now sees no blocks, so its free is
    // refused instead of freeing twice.
    h->blocks.clear();
    return TRUE;
}

WL_API LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    auto h = find_heap(heap);
    if (!h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return heap_alloc(*h, bytes, (flags & HEAP_ZERO_MEMORY) != 0);
}

WL_API BOOL WINAPI HeapFree(HANDLE heap, DWORD, LPVOID mem) {
    // Null succeeds before the heap handle is even looked at.
    if (!mem)
        return TRUE;
    auto h = find_heap(heap);
    if (!h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!heap_free(*h, mem)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

WL_API LPVOID WINAPI HeapReAlloc(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T bytes) {
    auto h = find_heap(heap);
    if (!h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* r = heap_realloc(*h, mem, bytes, (flags & HEAP_ZERO_MEMORY) != 0,
                           (flags & HEAP_REALLOC_IN_PLACE_ONLY) != 0);
    // A bad heap handle has already returned above, so this code can only mean a block the heap
    // does not own.
    if (!r && GetLastError() == ERROR_INVALID_HANDLE)
        SetLastError(ERROR_INVALID_PARAMETER);
    return r;
}

WL_API SIZE_T WINAPI HeapSize(HANDLE heap, DWORD, LPCVOID mem) {
    auto h = find_heap(heap);
    if (!h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<SIZE_T>(-1);
    }
    SIZE_T n = heap_size(*h, mem);
    if (n == static_cast<SIZE_T>(-1))
        SetLastError(ERROR_INVALID_PARAMETER);
    return n;
}

WL_API BOOL WINAPI IsBadReadPtr(LPCVOID p, UINT_PTR size) {
    if (size == 0)
        return FALSE;
    if (!p || range_wraps(reinterpret_cast<uintptr_t>(p), size))
        return TRUE;
    return readable(p, size) ? FALSE : TRUE;
}

WL_API BOOL WINAPI IsBadWritePtr(LPVOID p, UINT_PTR size) {
    if (size == 0)
        return FALSE;
    if (!p || range_wraps(reinterpret_cast<uintptr_t>(p), size))
        return TRUE;
    return writable(p, size) ? FALSE : TRUE;
}

WL_API BOOL WINAPI IsBadStringPtrA(LPCSTR s, UINT_PTR maxChars) {
    if (maxChars == 0)
        return FALSE;
    if (!s)
        return TRUE;
    // Read page by page up to the terminator: only the pages the string spans are probed.
    uintptr_t cur = reinterpret_cast<uintptr_t>(s);
    UINT_PTR left = maxChars;
    while (left) {
        // Setting the low bits gives the page's last byte: with 4096-byte pages, 0x1234 becomes
        // 0x1FFF, plus one 0x2000, so the first chunk is 0xDCC bytes.
        uintptr_t page_end = (cur | (page_size() - 1)) + 1;
        size_t chunk = std::min<uintptr_t>(left, page_end - cur);
        if (!readable(reinterpret_cast<const void*>(cur), chunk))
            return TRUE;
        // memchr touches the memory directly, so it may run only after the probe of the same
        // chunk.
        if (std::memchr(reinterpret_cast<const void*>(cur), 0, chunk))
            return FALSE;
        cur += chunk;
        left -= chunk;
    }
    // maxChars readable bytes without a terminator still count as a good pointer.
    return FALSE;
}

WL_API BOOL WINAPI IsBadCodePtr(FARPROC p) {
    return IsBadReadPtr(reinterpret_cast<const void*>(p), 1);
}
