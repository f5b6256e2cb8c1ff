// File mappings: Mapping slots of the namespace whose kind data names the backing (a POSIX
// shm object for paging-file mappings, a host file otherwise); views are mmap'ed and each
// holds a reference on the slot, so the mapping lives while any handle or view does.
#include "sync_internal.h"

#include "fileobj.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winlayer {
namespace {

// Implements the Win32 file mapping calls with mmap, and shares a mapping between processes
// through a namespace slot that records its backing. create_mapping checks the request and fills a
// new slot; when the name already exists, it reads the recorded backing and reopens it, as
// open_mapping does. map_view maps the handle's descriptor and enters the view in a process-wide
// table, where UnmapViewOfFile and FlushViewOfFile find it by any address inside it. Slot contents
// are checked each time before use, and a backing is reopened or unlinked only if its device and
// inode match the record.
constexpr uint32_t kBackingShm = 1;
constexpr uint32_t kBackingFile = 2;
constexpr size_t kBackingPathBytes = 1000;

// Layout of SlotRecord::kind_data for a mapping.
struct MappingData {
    uint32_t backing;             // kBacking*
    uint32_t protect;             // PAGE_* of the creation
    char path[kBackingPathBytes]; // shm name or host path, zero-terminated
    uint64_t dev;                 // identity of the backing as its creator opened it
    uint64_t ino;
};
// The slot is filled by a memcpy of the whole struct, which would run past kind_data if this
// failed.
static_assert(sizeof(MappingData) <= kSlotKindDataBytes);
static_assert(offsetof(MappingData, path) == 8);

// Takes exactly one protection value; a combination of two is refused. It serves both the caller's
// request and the value found in a slot.
bool valid_protect(DWORD protect) {
    return protect == PAGE_READONLY || protect == PAGE_READWRITE || protect == PAGE_WRITECOPY ||
           protect == PAGE_EXECUTE_READ || protect == PAGE_EXECUTE_READWRITE ||
           protect == PAGE_EXECUTE_WRITECOPY;
}

// The shm name of the backing of the mapping slot with `serial`: the creator's pid and a
// counter of its own make it unique.
std::string shm_backing_name(int32_t pid, uint64_t serial, uint64_t counter) {
    // Pid 1234, serial 7 and counter 1 give "/winlayer-map-1234-7-1". The longest numbers make 67
    // characters, so 96 bytes hold any name.
    char buf[96];
    std::snprintf(buf, sizeof buf, "/winlayer-map-%d-%llu-%llu", pid, (unsigned long long)serial,
                  (unsigned long long)counter);
    return buf;
}

// True when `path` is exactly a name shm_backing_name gives for `serial`.
bool own_shm_name(const char* path, uint64_t serial) {
    // sscanf accepts more than the exact form, such as leading zeros or text after the last
    // number. Building the name again from the numbers and comparing rules those out: "-012-"
    // scans as 12 but is rebuilt as "-12-".
    int pid = 0, used = 0;
    unsigned long long ser = 0, counter = 0;
    if (std::sscanf(path, "/winlayer-map-%d-%llu-%llu%n", &pid, &ser, &counter, &used) != 3 ||
        pid <= 0 || ser != serial)
        return false;
    return shm_backing_name(pid, ser, counter) == path;
}

// An absolute host path in the form the creator stores (the kernel's name of its open file):
// no empty, "." or ".." components, no trailing separator.
bool plain_host_path(const char* path) {
    if (path[0] != '/' || path[1] == 0)
        return false;
    // On each pass p stands on a slash and the component runs up to the next one. "/a/" fails on
    // the empty component after its last slash, "/a/../b" on its second component.
    for (const char* p = path; *p;) {
        const char* end = std::strchr(p + 1, '/');
        size_t n = end ? size_t(end - p - 1) : std::strlen(p + 1);
        if (n == 0 || (n == 1 && p[1] == '.') || (n == 2 && p[1] == '.' && p[2] == '.'))
            return false;
        if (!end)
            break;
        p = end;
    }
    return true;
}

// The backing description of a slot, when it is one this layer writes; false otherwise (the
// slot then counts as corrupt and nothing in it is opened or removed).
bool read_mapping_data(const SlotRecord& s, MappingData& d) {
    // Works on a copy, so the bytes checked are the bytes used later, whatever happens to the slot
    // meanwhile. The zero must be found first, because the path tests read it as a C string. A
    // size of 0 is refused since create_mapping never stores one.
    std::memcpy(&d, s.kind_data, sizeof d);
    if (!std::memchr(d.path, 0, sizeof d.path) || !valid_protect(d.protect) || s.size == 0)
        return false;
    if (d.backing == kBackingShm)
        return own_shm_name(d.path, s.serial);
    return d.backing == kBackingFile && plain_host_path(d.path);
}

bool mapping_slot_sound(const SlotRecord& s) {
    MappingData d;
    return read_mapping_data(s, d);
}

// Also leaves st filled for the caller; open_backing takes the size from it. The regular-file test
// suits shm objects too, since Linux keeps them as files on tmpfs.
bool same_file(int fd, const MappingData& d, struct stat& st) {
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_dev) == d.dev &&
           uint64_t(st.st_ino) == d.ino;
}

void unlink_backing(const SlotRecord& s) {
    MappingData d;
    // Only shm objects are removed; a host file outlives its mapping. The identity test comes
    // before the unlink, so another object that now has the name is left in place. Processes that
    // still have the object open or mapped keep their data.
    if (!read_mapping_data(s, d) || d.backing != kBackingShm)
        return;
    int fd = shm_open(d.path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return;
    struct stat st;
    bool ours = same_file(fd, d, st);
    close(fd);
    if (ours)
        shm_unlink(d.path);
}

// Runs during static initialization to register both hooks for mapping slots; the constant itself
// is only a means to get the lambda run.
[[maybe_unused]] const bool g_hook = [] {
    set_slot_cleanup(SlotKind::Mapping, unlink_backing);
    set_slot_check(SlotKind::Mapping, mapping_slot_sound);
    return true;
}();

// One object stands behind each handle. It owns the descriptor and a slot reference, and closes
// the descriptor when destroyed. Existing views are unaffected, as a mapping made by mmap doesn't
// need its descriptor any longer.
class MappingObject : public SlotObject {
public:
    MappingObject(SlotRef ref, ACCESS_MASK granted, int fd, uint64_t size, DWORD protect)
        : SlotObject(ObjKind::Mapping, std::move(ref), granted), fd(fd), size(size),
          protect(protect) {}
    ~MappingObject() override {
        if (fd >= 0)
            close(fd);
    }
    int32_t wait_slot() const override { return -1; } // not waitable
    int fd;
    // The most a view may reach, as known when the handle was made; map_view checks the backing's
    // current size as well.
    uint64_t size;
    // The creator's protection, taken from the slot when the name already existed, not from the
    // later caller's request.
    DWORD protect;
};

// The length is kept as requested, not rounded to pages; an address past it counts as outside the
// view. The reference keeps the slot alive after the mapping handle is closed.
struct View {
    size_t length;
    SlotRef ref;
};

struct ViewTable {
    std::mutex lock;
    std::map<uintptr_t, View> views; // by base address
};
ViewTable& views() {
    // Allocated once and never deleted, so calls made while the process exits still find a valid
    // table.
    static ViewTable* t = new ViewTable; // process-wide
    return *t;
}

// Copy-on-write protections don't count as writable: their changes stay in private pages, so
// reading the backing is enough.
bool writable(DWORD protect) {
    return protect == PAGE_READWRITE || protect == PAGE_EXECUTE_READWRITE;
}
bool copy_on_write(DWORD protect) {
    return protect == PAGE_WRITECOPY || protect == PAGE_EXECUTE_WRITECOPY;
}

// Opens the backing of an existing mapping slot (another process, or an existing name) and
// tells its size. Only the very file or shm object the creator recorded is taken.
int open_backing(const MappingData& d, DWORD protect, uint64_t& bytes) {
    int fd = -1;
    if (d.backing == kBackingShm) {
        fd = shm_open(d.path, O_RDWR | O_CLOEXEC, 0600);
    } else if (d.backing == kBackingFile) {
        int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK; // never waits on a device or pipe
        // When a writable open fails, a read-only one is tried, so the mapping can still serve
        // read and private views. mmap refuses a shared write view on such a descriptor.
        fd = open(d.path, (writable(protect) ? O_RDWR : O_RDONLY) | flags);
        if (fd < 0 && writable(protect))
            fd = open(d.path, O_RDONLY | flags);
    }
    struct stat st;
    // The test looks at the opened descriptor rather than the path, so replacing the file after
    // the open changes nothing.
    if (fd >= 0 && !same_file(fd, d, st)) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return -1;
    }
    bytes = uint64_t(st.st_size);
    return fd;
}

// Reads the backing of mapping slot `index` under the lock: false (last error 2) when the slot
// no longer describes one.
bool slot_backing(Namespace& ns, int32_t index, MappingData& d, uint64_t& size) {
    // The lock covers just the copying of the record; callers open the backing after it is
    // released.
    NamespaceLock l(ns);
    const SlotRecord& s = l.slot(index);
    if (s.kind != uint32_t(SlotKind::Mapping) || !read_mapping_data(s, d)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    size = s.size;
    return true;
}

// Counts for the whole process and is atomic, so two threads creating mappings at once get
// different names.
std::atomic<uint64_t> g_backing_counter{0};

HANDLE create_mapping(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD flProtect, DWORD high, DWORD low,
                      const std::string& name) {
    // The low byte holds the page protection and the SEC_* flags lie above it: PAGE_READWRITE |
    // SEC_COMMIT is 0x8000004 and leaves 4.
    DWORD protect = flProtect & 0xFFu;
    if (!valid_protect(protect)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uint64_t size = (uint64_t(high) << 32) | low;
    int own_fd = -1; // the creator's descriptor of the backing
    MappingData d{};
    d.protect = protect;
    // Without a file there is nothing to take a size from, so 0 is refused. The shm object itself
    // is made later, in the slot callback, because its name contains the slot's serial.
    if (file == INVALID_HANDLE_VALUE) {
        if (size == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        d.backing = kBackingShm;
    } else {
        auto fo = handle_get<FileObject>(file, ObjKind::File);
        if (!fo)
            return nullptr;
        bool need_write = writable(protect);
        // Reading is required for every protection, writing only when views may change the file
        // itself.
        if (!(fo->access & 1u) || (need_write && !(fo->access & 2u))) { // FILE_READ/WRITE_DATA
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        struct stat st;
        if (fstat(fo->fd, &st) != 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        // A size of 0 means the file's current length; if that is 0 as well, there is nothing to
        // map.
        if (size == 0)
            size = uint64_t(st.st_size);
        if (size == 0) {
            SetLastError(ERROR_FILE_INVALID);
            return nullptr;
        }
        d.backing = kBackingFile;
        // The kernel's name of the open file is preferred because it is absolute and has the form
        // plain_host_path demands when the slot is read back. readlink adds no closing zero, hence
        // the explicit length.
        std::string path = fo->host;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fo->fd);
        char buf[4096];
        ssize_t n = readlink(link, buf, sizeof buf - 1);
        if (n > 0 && buf[0] == '/')
            path.assign(buf, size_t(n));
        if (path.size() >= kBackingPathBytes) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return nullptr;
        }
        std::memcpy(d.path, path.c_str(), path.size() + 1);
        d.dev = uint64_t(st.st_dev);
        d.ino = uint64_t(st.st_ino);
        // A descriptor of its own lets the mapping go on after the caller closes the file handle.
        own_fd = fcntl(fo->fd, F_DUPFD_CLOEXEC, 0);
        if (own_fd < 0) {
            SetLastError(ERROR_TOO_MANY_OPEN_FILES);
            return nullptr;
        }
        // A mapping larger than the file grows the file, which needs a writable protection: a
        // 4096-byte file mapped with size 65536 becomes 65536 bytes long. A read-only request of
        // that size is refused.
        if (uint64_t(st.st_size) < size) {
            if (!need_write) {
                close(own_fd);
                SetLastError(ERROR_ACCESS_DENIED);
                return nullptr;
            }
            if (ftruncate(own_fd, off_t(size)) != 0) {
                close(own_fd);
                SetLastError(ERROR_DISK_FULL);
                return nullptr;
            }
        }
    }

    auto ns = current_namespace();
    std::vector<uint8_t> sd;
    if (!ns || !security_descriptor_blob(sa, !name.empty(), sd)) {
        if (own_fd >= 0)
            close(own_fd);
        return nullptr;
    }
    SlotCreate r = create_slot(
        *ns, SlotKind::Mapping, name, sd, SECTION_ALL_ACCESS, kSectionMapping, [&](SlotRecord& s) {
            if (d.backing == kBackingShm) {
                // O_EXCL makes the open fail rather than take over an existing object of that
                // name. A new object is empty, so ftruncate gives it its size before the identity
                // is recorded.
                std::string shm = shm_backing_name(current_pid(), s.serial, ++g_backing_counter);
                std::memcpy(d.path, shm.c_str(), shm.size() + 1);
                own_fd = shm_open(d.path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                struct stat st;
                if (own_fd < 0 || ftruncate(own_fd, off_t(size)) != 0 || fstat(own_fd, &st) != 0) {
                    // The half-made object is unlinked at once, since no slot describes it yet.
                    // Resetting own_fd keeps the failure path after create_slot from closing the
                    // same descriptor twice.
                    if (own_fd >= 0) {
                        close(own_fd);
                        shm_unlink(d.path);
                        own_fd = -1;
                    }
                    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                    return false;
                }
                d.dev = uint64_t(st.st_dev);
                d.ino = uint64_t(st.st_ino);
            }
            s.size = size;
            std::memcpy(s.kind_data, &d, sizeof d);
            return true;
        });
    if (r.index < 0) {
        if (own_fd >= 0)
            close(own_fd);
        return nullptr;
    }
    SlotRef ref(ns, r.index);
    if (r.existed) {
        // The existing mapping answers with its own backing and size.
        if (own_fd >= 0)
            close(own_fd);
        MappingData ed;
        uint64_t backing_size = 0;
        // The size and protection asked for are dropped here in favour of the recorded ones; size
        // is overwritten by the call itself.
        if (!slot_backing(*ns, r.index, ed, size))
            return nullptr;
        protect = ed.protect;
        own_fd = open_backing(ed, protect, backing_size);
        if (own_fd < 0)
            return nullptr;
        size = std::min(size, backing_size); // views never reach past the backing's end
    }
    HANDLE h = handle_insert(
        std::make_shared<MappingObject>(std::move(ref), SECTION_ALL_ACCESS, own_fd, size, protect));
    // Set after the handle exists, so the calls before it can't overwrite the code. The caller
    // gets a usable handle in both cases and tells them apart by the last error.
    SetLastError(r.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE open_mapping(DWORD access, const std::string& name) {
    // A mapping without a name can't be looked up, so an empty one is refused before the namespace
    // is touched.
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto ns = current_namespace();
    if (!ns)
        return nullptr;
    int32_t i = open_slot(*ns, SlotKind::Mapping, name, access, kSectionMapping);
    if (i < 0)
        return nullptr;
    SlotRef ref(ns, i);
    MappingData d;
    uint64_t size = 0, backing_size = 0;
    if (!slot_backing(*ns, i, d, size))
        return nullptr;
    // The descriptor follows the creator's protection and not the access asked for; the access is
    // kept in the handle and tested by map_view.
    int fd = open_backing(d, d.protect, backing_size);
    if (fd < 0)
        return nullptr;
    size = std::min(size, backing_size); // views never reach past the backing's end
    return handle_insert(
        std::make_shared<MappingObject>(std::move(ref), access, fd, size, d.protect));
}

LPVOID map_view(HANDLE h, DWORD access, DWORD high, DWORD low, SIZE_T bytes, LPVOID base) {
    auto m = handle_get<MappingObject>(h, ObjKind::Mapping);
    if (!m)
        return nullptr;
    uint64_t offset = (uint64_t(high) << 32) | low;
    if (offset % WINLAYER_ALLOCATION_GRANULARITY != 0) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    // The backing may have shrunk since the mapping was opened: pages past its end would
    // fault on first touch.
    uint64_t limit = m->size;
    struct stat st;
    if (fstat(m->fd, &st) == 0 && uint64_t(st.st_size) < limit)
        limit = uint64_t(st.st_size);
    // Testing the offset first keeps limit - offset from wrapping, and comparing against the rest
    // avoids a sum that could overflow. With limit 0x20000 and offset 0x10000, up to 0x10000 bytes
    // pass.
    if (offset >= limit || (bytes != 0 && bytes > limit - offset)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    size_t length = bytes ? bytes : size_t(limit - offset);
    bool want_write = (access & FILE_MAP_WRITE) != 0;
    // Write access wins over copy, because FILE_MAP_ALL_ACCESS contains both bits and means a
    // shared view.
    bool want_copy = (access & FILE_MAP_COPY) != 0 && !want_write;
    // Writing needs a protection that allows it, shared or copy-on-write, and a handle granted
    // write access. A read or copy view is content with a handle granted either read or write.
    if ((want_write && !writable(m->protect) && !copy_on_write(m->protect)) ||
        (want_write && !(m->granted() & SECTION_MAP_WRITE)) ||
        (!want_write && !(m->granted() & (SECTION_MAP_READ | SECTION_MAP_WRITE)))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // In a private mapping, writes go to the process's own pages and never reach the backing, so
    // PROT_WRITE works even on a read-only descriptor.
    bool priv = want_copy || copy_on_write(m->protect);
    int prot = PROT_READ | ((want_write || want_copy) ? PROT_WRITE : 0) |
               ((access & FILE_MAP_EXECUTE) ? PROT_EXEC : 0);
    // MAP_FIXED would silently replace whatever is mapped at base; this flag fails instead. Older
    // kernels take it as a hint and may choose another address, so the result is compared with
    // base and unmapped if it differs.
    int flags = (priv ? MAP_PRIVATE : MAP_SHARED) | (base ? MAP_FIXED_NOREPLACE : 0);
    void* p = mmap(base, length, prot, flags, m->fd, off_t(offset));
    if (p == MAP_FAILED || (base && p != base)) {
        if (p != MAP_FAILED)
            munmap(p, length);
        SetLastError(base ? ERROR_INVALID_ADDRESS : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Entering the view can fail for lack of memory. It is unmapped then, because without a table
    // entry UnmapViewOfFile could not find it.
    try {
        std::lock_guard<std::mutex> g(views().lock);
        views().views.emplace(uintptr_t(p), View{length, SlotRef(m->ref())});
    } catch (...) {
        munmap(p, length);
        throw;
    }
    return p;
}

} // namespace
} // namespace winlayer

using namespace winlayer;

// The A and W forms differ just in how they convert the name; a name that can't be converted gives
// a null handle.
WL_API HANDLE WINAPI CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES sa, DWORD flProtect,
                                        DWORD high, DWORD low, LPCSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        return object_name_a(lpName, name) ? create_mapping(hFile, sa, flProtect, high, low, name)
                                           : nullptr;
    });
}

WL_API HANDLE WINAPI CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES sa, DWORD flProtect,
                                        DWORD high, DWORD low, LPCWSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        return object_name_w(lpName, name) ? create_mapping(hFile, sa, flProtect, high, low, name)
                                           : nullptr;
    });
}

WL_API HANDLE WINAPI OpenFileMappingA(DWORD dwDesiredAccess, BOOL, LPCSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        return object_name_a(lpName, name) ? open_mapping(dwDesiredAccess, name) : nullptr;
    });
}

WL_API HANDLE WINAPI OpenFileMappingW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
    return kguard<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string name;
        return object_name_w(lpName, name) ? open_mapping(dwDesiredAccess, name) : nullptr;
    });
}

WL_API LPVOID WINAPI MapViewOfFile(HANDLE h, DWORD access, DWORD high, DWORD low, SIZE_T bytes) {
    // A null base leaves the choice of address to the kernel.
    return kguard<LPVOID>(nullptr, [&] { return map_view(h, access, high, low, bytes, nullptr); });
}

WL_API LPVOID WINAPI MapViewOfFileEx(HANDLE h, DWORD access, DWORD high, DWORD low, SIZE_T bytes,
                                     LPVOID base) {
    return kguard<LPVOID>(nullptr, [&] { return map_view(h, access, high, low, bytes, base); });
}

WL_API BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress) {
    return kguard<BOOL>(FALSE, [&]() -> BOOL {
        std::unique_ptr<View> gone; // released outside the table lock
        {
            std::lock_guard<std::mutex> g(views().lock);
            auto& t = views().views;
            // upper_bound finds the first view that starts above the address, so the one before it
            // is the only candidate. With views at 0x10000 (length 0x1000) and 0x30000, address
            // 0x10800 belongs to the first, while 0x20000 lies past its end and fails.
            auto it = t.upper_bound(uintptr_t(lpBaseAddress));
            if (it == t.begin() ||
                uintptr_t(lpBaseAddress) >= std::prev(it)->first + std::prev(it)->second.length) {
                SetLastError(ERROR_INVALID_ADDRESS);
                return FALSE;
            }
            --it;
            // The munmap and the erase share one lock hold. Otherwise another thread could be
            // given the freed address and try to enter its view while the old entry still occupied
            // that key.
            munmap(reinterpret_cast<void*>(it->first), it->second.length);
            gone = std::make_unique<View>(std::move(it->second));
            t.erase(it);
        }
        return TRUE;
    });
}

WL_API BOOL WINAPI FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T dwNumberOfBytesToFlush) {
    return kguard<BOOL>(FALSE, [&]() -> BOOL {
        uintptr_t addr = uintptr_t(lpBaseAddress);
        uintptr_t start, end;
        {
            std::lock_guard<std::mutex> g(views().lock);
            auto& t = views().views;
            auto it = t.upper_bound(addr);
            if (it == t.begin() || addr >= std::prev(it)->first + std::prev(it)->second.length) {
                SetLastError(ERROR_INVALID_ADDRESS);
                return FALSE;
            }
            --it;
            uintptr_t view_end = it->first + it->second.length;
            // A count of 0 means up to the view's end, and a count reaching further is cut there.
            end = dwNumberOfBytesToFlush ? std::min(view_end, addr + dwNumberOfBytesToFlush)
                                         : view_end;
            uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
            // msync requires a start on a page boundary: with 4096-byte pages, 0x12345 becomes
            // 0x12000. Views start on a page themselves, so this never reaches before the view.
            start = addr / page * page;
        }
        // Runs after the table lock is released, so waiting for the disk doesn't hold up other
        // threads that map or unmap. MS_SYNC returns once the pages are written.
        if (msync(reinterpret_cast<void*>(start), end - start, MS_SYNC) != 0) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        return TRUE;
    });
}
