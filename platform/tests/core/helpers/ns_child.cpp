// Child program of the namespace hardening tests: plays a crashed or buggy process of the root
// that writes into the shared object namespace behind the layer's back. Usage:
//   ns_child holders <name>            opens mutexes <name>-a and <name>-b, points its own holder
//                                      entries of them at slot indexes outside the table, exits
//   ns_child sd <name>                 gives slot <name> a descriptor length of ~4 GiB whose
//                                      offsets point far outside the slot, exits
//   ns_child sdabs <name>              gives slot <name> a 20-byte descriptor in the absolute
//                                      form (its owner, group and DACL words are pointers), exits
//   ns_child name <name>               creates event <name> in the last slot, fills its name,
//                                      descriptor and kind data with 'A' (no terminating zero)
//                                      and holds it until stdin closes
//   ns_child mapsize <name>            makes the size of mapping <name> 1 GiB, exits
//   ns_child mappath <name> <host>     points mapping <name> at a host file, exits
//   ns_child mapshm <name> <shm>       points mapping <name> at another shm object, exits
//   ns_child creation                  prints its creation time (GetProcessTimes), holds
// Prints "ready" when done (or "error <text>"); the holding commands wait for stdin to close.
#include "core/objects_layout.h"
#include "core/root.h"

#include "platform/win32.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace winlayer;

namespace {

struct Segment {
    uint8_t* base = nullptr;
    NamespaceHeader& hdr() { return *reinterpret_cast<NamespaceHeader*>(base); }
    SlotRecord& slot(uint32_t i) {
        return reinterpret_cast<SlotRecord*>(base + kNamespaceHeaderBytes)[i];
    }
    pthread_mutex_t* lock() { return reinterpret_cast<pthread_mutex_t*>(hdr().lock); }
};

bool map_segment(Segment& seg) {
    std::string name = namespace_segment_name(machine_root());
    int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    void* p = mmap(nullptr, kNamespaceSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return false;
    seg.base = static_cast<uint8_t*>(p);
    return true;
}

// The namespace lock, as every process of the root takes it.
class Locked {
public:
    explicit Locked(Segment& seg) : seg_(seg) {
        if (pthread_mutex_lock(seg_.lock()) == EOWNERDEAD)
            pthread_mutex_consistent(seg_.lock());
    }
    ~Locked() { pthread_mutex_unlock(seg_.lock()); }

private:
    Segment& seg_;
};

// Index of the named slot (the name as the API takes it), or -1.
int32_t find(Segment& seg, const char* api_name) {
    std::string stored;
    if (!object_name_a(api_name, stored))
        return -1;
    for (uint32_t i = 0; i < kMaxObjects; ++i) {
        const SlotRecord& s = seg.slot(i);
        if (seg.hdr().kinds[i] != 0 && strnlen(s.name, kSlotNameBytes) == stored.size() &&
            std::memcmp(s.name, stored.data(), stored.size()) == 0)
            return int32_t(i);
    }
    return -1;
}

int fail(const char* what) {
    std::printf("error %s\n", what);
    std::fflush(stdout);
    return 1;
}

int ready_and_hold() {
    std::printf("ready\n");
    std::fflush(stdout);
    int c;
    while ((c = std::getchar()) != EOF) {
    }
    return 0;
}

int ready_and_die() {
    std::printf("ready\n");
    std::fflush(stdout);
    _exit(0); // like a crash: nothing is closed
}

int holders(Segment& seg, const std::string& name) {
    if (!CreateMutexA(nullptr, FALSE, (name + "-a").c_str()) ||
        !CreateMutexA(nullptr, FALSE, (name + "-b").c_str()))
        return fail("create");
    Locked l(seg);
    NamespaceHeader& h = seg.hdr();
    int32_t me = -1;
    for (uint32_t p = 0; p < kMaxNamespaceProcesses; ++p)
        if (h.procs[p].pid == getpid())
            me = int32_t(p);
    const int32_t bad[] = {0x7fffffff, -100000};
    int n = 0;
    for (uint32_t e = 0; e < kMaxHolderEntries && n < 2; ++e)
        if (h.holders[e].slot_plus1 != 0 && h.holders[e].proc == me)
            h.holders[e].slot_plus1 = bad[n++];
    return n == 2 ? ready_and_die() : fail("no holder entries");
}

int descriptor(Segment& seg, const char* name, bool absolute) {
    Locked l(seg);
    int32_t i = find(seg, name);
    if (i < 0)
        return fail("no slot");
    SlotRecord& s = seg.slot(uint32_t(i));
    uint8_t sd[20] = {1, 0, 0x04, 0x80}; // revision 1, SE_SELF_RELATIVE | SE_DACL_PRESENT
    if (absolute) {
        sd[3] = 0; // no SE_SELF_RELATIVE: the words after the header read as addresses
        const uint32_t low = 0x54;
        for (int at : {4, 8, 16})
            std::memcpy(sd + at, &low, 4);
        std::memcpy(s.sd, sd, sizeof sd);
        s.sd_len = sizeof sd;
        return ready_and_die();
    }
    const uint32_t far = 0x7ffffff0;
    std::memcpy(sd + 4, &far, 4);  // owner
    std::memcpy(sd + 8, &far, 4);  // group
    std::memcpy(sd + 16, &far, 4); // dacl
    std::memcpy(s.sd, sd, sizeof sd);
    s.sd_len = 0xfffffff0u;
    return ready_and_die();
}

int unterminated(Segment& seg, const char* name) {
    {
        Locked l(seg);
        seg.hdr().slot_hint = kMaxObjects - 1;
    }
    if (!CreateEventA(nullptr, TRUE, FALSE, name))
        return fail("create");
    {
        Locked l(seg);
        int32_t i = find(seg, name);
        if (i < 0)
            return fail("no slot");
        SlotRecord& s = seg.slot(uint32_t(i));
        // Name, descriptor and kind data up to the end of the slot.
        std::memset(s.name, 'A', sizeof(SlotRecord) - offsetof(SlotRecord, name));
    }
    return ready_and_hold();
}

int mapping_size(Segment& seg, const char* name) {
    Locked l(seg);
    int32_t i = find(seg, name);
    if (i < 0)
        return fail("no slot");
    seg.slot(uint32_t(i)).size = uint64_t(1) << 30;
    return ready_and_die();
}

int mapping_backing(Segment& seg, const char* name, uint32_t backing, const char* path) {
    Locked l(seg);
    int32_t i = find(seg, name);
    if (i < 0)
        return fail("no slot");
    uint8_t* kd = seg.slot(uint32_t(i)).kind_data;
    std::memcpy(kd, &backing, 4);
    std::memset(kd + 8, 0, 1000);
    std::memcpy(kd + 8, path, std::min<size_t>(std::strlen(path), 999));
    return ready_and_die();
}

int creation() {
    FILETIME c, e, k, u;
    if (!GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u))
        return fail("times");
    std::printf("%llu\n", (unsigned long long)c.dwHighDateTime << 32 | c.dwLowDateTime);
    std::fflush(stdout);
    int ch;
    while ((ch = std::getchar()) != EOF) {
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    std::string cmd = argv[1];
    if (cmd == "creation")
        return creation();
    if (argc < 3)
        return 2;
    // The layer's own namespace first, so that the segment exists.
    if (!CreateEventA(nullptr, FALSE, FALSE, nullptr))
        return fail("namespace");
    Segment seg;
    if (!map_segment(seg))
        return fail("segment");
    if (cmd == "holders")
        return holders(seg, argv[2]);
    if (cmd == "sd" || cmd == "sdabs")
        return descriptor(seg, argv[2], cmd == "sdabs");
    if (cmd == "name")
        return unterminated(seg, argv[2]);
    if (cmd == "mapsize")
        return mapping_size(seg, argv[2]);
    if (cmd == "mappath" && argc >= 4)
        return mapping_backing(seg, argv[2], 2, argv[3]);
    if (cmd == "mapshm" && argc >= 4)
        return mapping_backing(seg, argv[2], 1, argv[3]);
    return 2;
}
