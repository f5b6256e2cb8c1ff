// Fuzz target of the object namespace as another process of the root writes it. Each input
// starts from a fresh namespace of a temporary root holding one object of every kind (named),
// a file mapping and the entries of a dead process that held some of them. The harness then
// plays the other process: under the namespace lock it writes the input's bytes over slot
// fields, the process and holder tables and the kind and name indexes. Afterwards it creates,
// opens, waits on, maps and closes objects through the API; none of that may crash, and no
// view may reach past the end of its backing.
//
// Input: a sequence of operations [region][index][offset lo][offset hi][length][bytes...]:
//   region % 6 = 0 bytes into the slot of object `index`, 1 into the process table, 2 into
//   the holder table, 3 the kind and name hash of object `index`'s slot, 4 the header's
//   counters and hints, 5 one chosen value (`offset` picks it) into one field (`length` picks
//   it) of object `index`'s slot or holder entry.
#include "core/objects_layout.h"
#include "core/root.h"

#include "platform/win32.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace winlayer;

namespace {

constexpr DWORD kViewBytes = 8192;

struct Root {
    std::string path;
    std::string file; // Windows path of the file behind the file mapping
    int32_t dead_pid = 0;
};

void remove_root();

Root& root() {
    static Root* r = [] {
        auto* r = new Root;
        char tmpl[] = "/tmp/wl-nsfuzz-XXXXXX";
        if (!mkdtemp(tmpl))
            std::abort();
        r->path = tmpl;
        setenv("WINLAYER_ROOT", tmpl, 1);
        if (!create_machine_root(r->path))
            std::abort();
        r->file = "C:\\fuzz-backing.bin";
        pid_t p = fork(); // a pid that is surely dead afterwards (until reused)
        if (p == 0)
            _exit(0);
        waitpid(p, nullptr, 0);
        r->dead_pid = int32_t(p);
        std::atexit(remove_root);
        return r;
    }();
    return *r;
}

void remove_root() {
    remove_namespace(root().path);
    std::error_code ec;
    std::filesystem::remove_all(root().path, ec);
}

struct Segment {
    uint8_t* base = nullptr;
    NamespaceHeader& hdr() { return *reinterpret_cast<NamespaceHeader*>(base); }
    SlotRecord& slot(int32_t i) {
        return reinterpret_cast<SlotRecord*>(base + kNamespaceHeaderBytes)[i];
    }
    pthread_mutex_t* lock() { return reinterpret_cast<pthread_mutex_t*>(hdr().lock); }
    ~Segment() {
        if (base)
            munmap(base, kNamespaceSegmentBytes);
    }
};

bool map_segment(Segment& seg) {
    int fd = shm_open(namespace_segment_name(root().path).c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    void* p = mmap(nullptr, kNamespaceSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return false;
    seg.base = static_cast<uint8_t*>(p);
    return true;
}

int32_t slot_of(Segment& seg, const char* api_name) {
    std::string stored;
    if (!object_name_a(api_name, stored))
        return -1;
    for (uint32_t i = 0; i < kMaxObjects; ++i)
        if (seg.hdr().kinds[i] != 0 &&
            strnlen(seg.slot(int32_t(i)).name, kSlotNameBytes) == stored.size() &&
            std::memcmp(seg.slot(int32_t(i)).name, stored.data(), stored.size()) == 0)
            return int32_t(i);
    return -1;
}

// Length of the mapping that starts at `p` in /proc/self/maps (0 when none starts there).
size_t mapped_length(const void* p) {
    FILE* f = std::fopen("/proc/self/maps", "re");
    if (!f)
        return 0;
    char line[512];
    size_t len = 0;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(line, "%lx-%lx", &lo, &hi) == 2 && lo == uintptr_t(p)) {
            len = hi - lo;
            break;
        }
    }
    std::fclose(f);
    return len;
}

// Maps the whole of a mapping and reads every page of the view.
void touch_view(HANDLE m, DWORD access) {
    if (!m)
        return;
    auto* v = static_cast<const volatile uint8_t*>(MapViewOfFile(m, access, 0, 0, 0));
    if (!v)
        return;
    size_t len = mapped_length(const_cast<const uint8_t*>(v));
    if (len > kViewBytes) // both backings hold kViewBytes: a longer view faults past its end
        std::abort();
    unsigned sum = 0;
    for (size_t i = 0; i < len; i += 4096)
        sum += v[i];
    (void)sum;
    UnmapViewOfFile(const_cast<const uint8_t*>(v));
}

const char* const kNames[] = {"fz-mutex", "fz-event", "fz-sem", "fz-timer", "fz-map", "fz-fmap"};
constexpr int kObjects = 6;

const uint64_t kValues[] = {0,
                            1,
                            2,
                            0xffffffffull,
                            0x7fffffffull,
                            0x80000000ull,
                            kMaxObjects,
                            kMaxObjects + 1,
                            kMaxSecurityBytes,
                            kMaxSecurityBytes + 1,
                            kSlotNameBytes,
                            uint64_t(1) << 30,
                            0xffffffffffffffffull,
                            0x8000000000000000ull,
                            4096,
                            4097};

struct Field {
    size_t offset, width;
};
const Field kFields[] = {
    {offsetof(SlotRecord, kind), 4},        {offsetof(SlotRecord, flags), 4},
    {offsetof(SlotRecord, refs), 4},        {offsetof(SlotRecord, sd_len), 4},
    {offsetof(SlotRecord, name_len), 4},    {offsetof(SlotRecord, size), 8},
    {offsetof(SlotRecord, owner_pid), 4},   {offsetof(SlotRecord, owner_tid), 4},
    {offsetof(SlotRecord, owner_start), 8}, {offsetof(SlotRecord, recursion), 4},
    {offsetof(SlotRecord, count), 4},       {offsetof(SlotRecord, max_count), 4},
    {offsetof(SlotRecord, due_time), 8},    {offsetof(SlotRecord, period_ms), 4},
    {offsetof(SlotRecord, pid), 4},         {offsetof(SlotRecord, tid), 4},
    {offsetof(SlotRecord, start_time), 8},  {offsetof(SlotRecord, pulse_tickets), 4},
    {offsetof(SlotRecord, kind_data), 4},   {offsetof(SlotRecord, kind_data) + 4, 4},
    {offsetof(SlotRecord, sd) + 4, 4},      {offsetof(SlotRecord, sd) + 16, 4},
};
constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];

void write_bytes(uint8_t* dst, size_t room, size_t off, const uint8_t* src, size_t n) {
    if (room == 0)
        return;
    off %= room;
    std::memcpy(dst + off, src, std::min(n, room - off));
}

// The other process's writes.
void corrupt(Segment& seg, const int32_t* slots, uint32_t first_holder, const uint8_t* data,
             size_t size) {
    NamespaceHeader& h = seg.hdr();
    size_t pos = 0;
    while (pos + 5 <= size) {
        uint8_t region = data[pos] % 6;
        int32_t slot = slots[data[pos + 1] % kObjects];
        size_t off = data[pos + 2] | size_t(data[pos + 3]) << 8;
        size_t len = data[pos + 4];
        pos += 5;
        const uint8_t* bytes = data + pos;
        size_t n = std::min(len, size - pos);
        if (region != 5)
            pos += n;
        if (slot < 0)
            continue;
        switch (region) {
        case 0:
            write_bytes(reinterpret_cast<uint8_t*>(&seg.slot(slot)), sizeof(SlotRecord), off, bytes,
                        n);
            break;
        case 1:
            write_bytes(reinterpret_cast<uint8_t*>(h.procs), sizeof h.procs, off, bytes, n);
            break;
        case 2:
            // This process's entries (from 0) and the dead process's (first_holder on).
            write_bytes(reinterpret_cast<uint8_t*>(h.holders), 64 * 1024, off, bytes, n);
            break;
        case 3:
            if (n >= 1)
                h.kinds[slot] = bytes[0];
            if (n >= 5)
                std::memcpy(&h.name_hash[slot], bytes + 1, 4);
            break;
        case 4: // next_serial, waiters, seq, holder_hint, slot_hint
            write_bytes(reinterpret_cast<uint8_t*>(&h) + 16, 24, off, bytes, n);
            break;
        default: {
            uint64_t v = kValues[off % (sizeof kValues / sizeof kValues[0])];
            if (len % (kFieldCount + 1) == kFieldCount) { // the dead process's holder entry
                int32_t s = int32_t(v);
                std::memcpy(&h.holders[first_holder].slot_plus1, &s, 4);
                break;
            }
            const Field& f = kFields[len % (kFieldCount + 1)];
            std::memcpy(reinterpret_cast<uint8_t*>(&seg.slot(slot)) + f.offset, &v, f.width);
            break;
        }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Root& r = root();
    remove_namespace(r.path); // a fresh namespace for every input

    HANDLE file = CreateFileA(r.file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE h[kObjects] = {
        CreateMutexA(nullptr, FALSE, kNames[0]),
        CreateEventA(nullptr, FALSE, TRUE, kNames[1]),
        CreateSemaphoreA(nullptr, 1, 4, kNames[2]),
        CreateWaitableTimerA(nullptr, TRUE, kNames[3]),
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kViewBytes, kNames[4]),
        file == INVALID_HANDLE_VALUE
            ? nullptr
            : CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, kViewBytes, kNames[5]),
    };
    LARGE_INTEGER due;
    due.QuadPart = -10000000LL * 3600; // an hour from now
    SetWaitableTimer(h[3], &due, 1000, nullptr, nullptr, FALSE);

    Segment seg;
    if (!map_segment(seg))
        std::abort();
    int32_t slots[kObjects];
    std::string backing; // the shm backing, removed at the end whatever happens to its slot
    uint32_t first_holder = 0;
    {
        if (pthread_mutex_lock(seg.lock()) == EOWNERDEAD)
            pthread_mutex_consistent(seg.lock());
        NamespaceHeader& hd = seg.hdr();
        for (int i = 0; i < kObjects; ++i)
            slots[i] = slot_of(seg, kNames[i]);
        if (slots[4] >= 0)
            backing.assign(
                reinterpret_cast<const char*>(seg.slot(slots[4]).kind_data) + 8,
                strnlen(reinterpret_cast<const char*>(seg.slot(slots[4]).kind_data) + 8, 1000));
        // A process that died holding the mutex, the event and the mapping.
        uint32_t proc = kMaxNamespaceProcesses - 1;
        hd.procs[proc] = ProcEntry{r.dead_pid, 0, 1};
        first_holder = 64;
        uint32_t e = first_holder;
        for (int i : {0, 1, 4})
            if (slots[i] >= 0) {
                hd.holders[e++] = HolderEntry{slots[i] + 1, int32_t(proc)};
                ++hd.procs[proc].holders;
                ++seg.slot(slots[i]).refs;
            }
        corrupt(seg, slots, first_holder, data, size);
        pthread_mutex_unlock(seg.lock());
    }

    // This process goes on using the namespace.
    HANDLE again[] = {
        CreateMutexA(nullptr, FALSE, kNames[0]),
        OpenEventA(EVENT_ALL_ACCESS, FALSE, kNames[1]),
        OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, kNames[2]),
        OpenWaitableTimerA(TIMER_ALL_ACCESS, FALSE, kNames[3]),
        OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kNames[4]),
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kViewBytes, kNames[5]),
        CreateEventA(nullptr, TRUE, FALSE, nullptr),
        OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId()),
    };
    std::vector<HANDLE> waitable;
    for (HANDLE x :
         {h[0], h[1], h[2], h[3], again[0], again[1], again[2], again[3], again[6], again[7]})
        if (x)
            waitable.push_back(x);
    for (HANDLE x : waitable)
        WaitForSingleObject(x, 0);
    if (!waitable.empty()) {
        WaitForMultipleObjects(DWORD(waitable.size()), waitable.data(), FALSE, 0);
        WaitForMultipleObjects(DWORD(waitable.size()), waitable.data(), TRUE, 0);
    }
    ReleaseMutex(h[0]);
    ReleaseMutex(again[0]);
    SetEvent(again[1]);
    PulseEvent(h[1]);
    ReleaseSemaphore(again[2], 1, nullptr);
    CancelWaitableTimer(again[3]);
    for (HANDLE m : {h[4], h[5], again[4], again[5]}) {
        touch_view(m, FILE_MAP_READ);
        touch_view(m, FILE_MAP_WRITE);
    }
    for (HANDLE x : again)
        if (x)
            CloseHandle(x);
    for (HANDLE x : h)
        if (x)
            CloseHandle(x);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    // A fresh create after everything closed.
    HANDLE last = CreateMutexA(nullptr, TRUE, kNames[0]);
    if (last) {
        ReleaseMutex(last);
        CloseHandle(last);
    }
    if (!backing.empty())
        shm_unlink(backing.c_str());
    return 0;
}
