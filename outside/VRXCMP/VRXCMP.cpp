// Exports of VRXCMP.dll: handle and argument checks, then the container and pack code.
#include "VRXCMP.h"

#include "container.h"
#include "family.h"
#include "pack.h"

#include <cstring>

namespace {

using namespace vrxcmp;

// Checks handles and arguments for archive containers held in g_containers, then leaves reading,
// saving and packing to the vrxcmp functions. CMP_Create and CMP_Open both go through make, which
// returns a table handle; the entry calls look it up and edit a list in memory, and the file is
// written only by CMP_Close with save set. Most exports ask vrx::gate first, which can supply the
// result before any argument is looked at. Work that may throw runs inside guarded, so those
// exceptions do not cross the C interface.
standin::Controls g_controls;
vrx::Handles<vrxcmp::Container> g_containers;

// Gives null for a pointer that is not a virtual file and for one no longer valid, so callers need
// a single test.
vrx::VirtualFile* file_of(void* p) {
    vrx::VirtualFile* f = vrx::as_virtual_file(p);
    return f && f->valid() ? f : nullptr;
}

template <class R, class F> R guarded(R failure, F f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        // Only int results can tell lack of memory apart; for handles it is the same null as any
        // other failure.
        if constexpr (std::is_same_v<R, int>)
            return kNoMemory;
        return failure;
    } catch (...) {
        return failure;
    }
}

// The file is borrowed: the container keeps the bare pointer, so the file must stay alive until
// the container is closed.
void* make(void* file, bool open, const char* name) {
    vrx::VirtualFile* f = file_of(file);
    if (!f)
        return nullptr;
    auto c = std::make_unique<vrxcmp::Container>();
    c->file = f;
    // A new container counts as changed from the start, so closing it with save writes it even
    // without entries; an opened one is written only after an edit.
    c->changed = !open;
    // On failure the unique_ptr frees the container before it ever gets a handle.
    if (open && vrxcmp::open_container(*c) != 0)
        return nullptr;
    g_controls.record(name, f->kind() + std::string(" ") + std::to_string(c->entries.size()));
    return g_containers.add(std::move(c));
}

} // namespace

extern "C" {

void* CMP_Create(void* file) {
    if (auto r = vrx::gate<void*>(g_controls, "CMP_Create", nullptr))
        return *r;
    return guarded<void*>(nullptr, [&] { return make(file, false, "CMP_Create"); });
}

void* CMP_Open(void* file) {
    if (auto r = vrx::gate<void*>(g_controls, "CMP_Open", nullptr))
        return *r;
    return guarded<void*>(nullptr, [&] { return make(file, true, "CMP_Open"); });
}

int CMP_AddEntry(void* container, const char* name, void* source) {
    if (auto r = vrx::gate<int>(g_controls, "CMP_AddEntry", kBad))
        return *r;
    return guarded(kBad, [&] {
        auto c = g_containers.find(container);
        vrx::VirtualFile* s = file_of(source);
        // The container's own file cannot be a source, as saving would read from the file being
        // written.
        if (!c || !s || !name || !*name || s == c->file)
            return kBad;
        g_controls.record("CMP_AddEntry", name);
        // Adding under an existing name replaces the entry in place, so names stay unique and the
        // order holds. An index of -1 marks content that comes from `source` and not from the
        // archive.
        if (auto* e = c->find(name)) {
            e->source = s;
            e->index = -1;
        } else {
            // Only the pointer is stored and no data is read yet, so the source has to outlive the
            // entry's use, saving included.
            c->entries.push_back({name, -1, s});
        }
        c->changed = true;
        return 0;
    });
}

int CMP_DeleteEntry(void* container, const char* name) {
    if (auto r = vrx::gate<int>(g_controls, "CMP_DeleteEntry", kBad))
        return *r;
    return guarded(kBad, [&] {
        auto c = g_containers.find(container);
        if (!c || !name)
            return kBad;
        auto* e = c->find(name);
        if (!e)
            return kNoEntry;
        g_controls.record("CMP_DeleteEntry", name);
        // find returns a pointer into the vector, so the distance from data() is the position: the
        // third entry gives 2. `e` is dangling after the erase.
        c->entries.erase(c->entries.begin() + (e - c->entries.data()));
        c->changed = true;
        return 0;
    });
}

int CMP_EntryCount(void* container) {
    g_controls.enter("CMP_EntryCount");
    auto c = g_containers.find(container);
    // -1 marks an unknown handle, as 0 is a valid count for an empty container.
    return c ? int(c->entries.size()) : -1;
}

int CMP_EntryName(void* container, int index, char* buffer, int size) {
    if (auto r = vrx::gate<int>(g_controls, "CMP_EntryName", kBad))
        return *r;
    auto c = g_containers.find(container);
    if (!c || !buffer || size <= 0)
        return kBad;
    if (index < 0 || size_t(index) >= c->entries.size())
        return kNoEntry;
    const std::string& n = c->entries[size_t(index)].name;
    // The terminator needs room too: a name of 5 characters fits a size of 6, while 5 gives 1 and
    // leaves the buffer untouched.
    if (n.size() + 1 > size_t(size))
        return 1;
    std::memcpy(buffer, n.c_str(), n.size() + 1);
    return 0;
}

int64_t CMP_EntrySize(void* container, const char* name) {
    g_controls.enter("CMP_EntrySize");
    auto c = g_containers.find(container);
    auto* e = c && name ? c->find(name) : nullptr;
    if (!e)
        return -1;
    // Must come before the archive lookup, because an added entry has index -1 and no place in the
    // archive. Its size is the source's length at the time of the call.
    if (e->source)
        return e->source->length();
    zip_stat_t st;
    zip_stat_init(&st);
    return zip_stat_index(c->archive, zip_uint64_t(e->index), 0, &st) == 0 ? int64_t(st.size) : -1;
}

int CMP_ReadEntry(void* container, const char* name, void* destination) {
    if (auto r = vrx::gate<int>(g_controls, "CMP_ReadEntry", kBad))
        return *r;
    return guarded(kBad, [&] {
        auto c = g_containers.find(container);
        vrx::VirtualFile* out = file_of(destination);
        // Writing an entry over the container's own file would destroy the archive it is read
        // from.
        if (!c || !out || !name || out == c->file)
            return kBad;
        auto* e = c->find(name);
        return e ? vrxcmp::read_entry(*c, *e, *out) : kNoEntry;
    });
}

int CMP_Close(void* container, int save) {
    if (auto r = vrx::gate<int>(g_controls, "CMP_Close", kBad))
        return *r;
    return guarded(kBad, [&] {
        auto c = g_containers.find(container);
        if (!c)
            return kBad;
        int rc = 0;
        // Without save the edits are dropped, and a save with nothing changed writes nothing; both
        // return 0.
        if (save && c->changed) {
            g_controls.record("CMP_Close", "save " + std::to_string(c->entries.size()));
            rc = vrxcmp::save_container(*c);
        }
        // The handle goes away even when saving returned an error code, so that close cannot be
        // repeated with the same handle.
        g_containers.remove(container);
        return rc;
    });
}

int CMP_Pack(void* source, void* destination, int method, const char* parameter) {
    if (auto r = vrx::gate<int>(g_controls, "CMP_Pack", kBad))
        return *r;
    return guarded(kBad, [&] {
        vrx::VirtualFile* in = file_of(source);
        vrx::VirtualFile* out = file_of(destination);
        // One method with one exact parameter text is accepted; any other pair gives kBad before
        // the destination is touched.
        if (!in || !out || in == out || !out->writable() || method != vrxcmp::kPackMethod ||
            !parameter || std::strcmp(parameter, vrxcmp::kPackParameter) != 0)
            return kBad;
        g_controls.record("CMP_Pack", std::to_string(method) + " " + parameter);
        return vrxcmp::pack(*in, *out);
    });
}

int CMP_Unpack(void* packed, void* destination) {
    if (auto r = vrx::gate<int>(g_controls, "CMP_Unpack", kBad))
        return *r;
    return guarded(kBad, [&] {
        vrx::VirtualFile* in = file_of(packed);
        vrx::VirtualFile* out = file_of(destination);
        // Source and destination must differ, as the output would overwrite the input still being
        // read.
        if (!in || !out || in == out)
            return kBad;
        return vrxcmp::unpack(*in, *out);
    });
}

int VRXCMP_TestControl(int command, const char* name, long long value, char* buffer,
                       unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
