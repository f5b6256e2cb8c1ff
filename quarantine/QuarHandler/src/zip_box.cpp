/*
 * Moves entries and packed streams between strings and the container library, whose calls take
 * virtual files for input and output. Input strings become views, string results gather in memory
 * files, and take() hands over the finished bytes. The string forms of reading, writing and
 * unpacking wrap the virtual-file forms, so the checks sit in one place. Each operation depends on
 * the exports from cmp() and fails when they are not bound.
 */
#include "zip_box.h"

#include "outside_libs.h"

#include <memory>
#include <mutex>

namespace quarhandler {

namespace {

// The exports of the container library, bound once it loads.
struct Cmp {
    void* (*create)(void*) = nullptr;
    void* (*open)(void*) = nullptr;
    int (*add)(void*, const char*, void*) = nullptr;
    int (*count)(void*) = nullptr;
    int (*name)(void*, int, char*, int) = nullptr;
    int (*read)(void*, const char*, void*) = nullptr;
    int (*close)(void*, int) = nullptr;
    int (*pack)(void*, void*, int, const char*) = nullptr;
    int (*unpack)(void*, void*) = nullptr;
    bool ready = false;
};

template <class F> void bind(HMODULE m, F& f, const char* name) {
    // Looks up the name without testing the module, so cmp() must return before the first bind
    // when the library did not load.
    f = reinterpret_cast<F>(GetProcAddress(m, name));
}

// Bound on first success: a call before the library's folder is known tries again later.
const Cmp* cmp() {
    static std::mutex mu;
    static Cmp bound;
    std::lock_guard<std::mutex> lock(mu);
    if (!bound.ready)
        bound = [] {
            Cmp c;
            HMODULE m = outside_library("VRXCMP.dll");
            if (!m)
                return c;
            bind(m, c.create, "CMP_Create");
            bind(m, c.open, "CMP_Open");
            bind(m, c.add, "CMP_AddEntry");
            bind(m, c.count, "CMP_EntryCount");
            bind(m, c.name, "CMP_EntryName");
            bind(m, c.read, "CMP_ReadEntry");
            bind(m, c.close, "CMP_Close");
            bind(m, c.pack, "CMP_Pack");
            bind(m, c.unpack, "CMP_Unpack");
            c.ready = c.create && c.open && c.add && c.count && c.name && c.read && c.close &&
                      c.pack && c.unpack;
            return c;
        }();
    return bound.ready ? &bound : nullptr;
}

std::unique_ptr<vrx::VirtualFile> view(std::string_view bytes) {
    return vrx::open_view(bytes.data(), bytes.size());
}

// A container method's pack parameter and method.
constexpr int kPackMethod = 9;
constexpr const char* kPackParameter = "MBLEK";
// Longest entry name taken from a container.
constexpr int kNameRoom = 256;

} // namespace

bool read_container(vrx::VirtualFile& file, Entries& out) {
    const Cmp* c = cmp();
    void* box = c ? c->open(&file) : nullptr;
    if (!box)
        return false;
    Entries entries;
    bool ok = true;
    // A negative count would skip the loop and look like an empty container, so success also needs
    // n >= 0; a count of 0 succeeds with no entries.
    int n = c->count(box);
    for (int i = 0; ok && i < n; ++i) {
        char name[kNameRoom];
        auto content = vrx::open_memory(nullptr, 0);
        std::string bytes;
        ok = c->name(box, i, name, sizeof name) == 0 && c->read(box, name, content.get()) == 0 &&
             content->take(bytes);
        if (ok)
            entries.emplace_back(name, std::move(bytes));
    }
    c->close(box, 0);
    // The caller's list is replaced after the last entry has been read, so a failure at entry 3 of
    // 5 leaves it as it was.
    if (ok && n >= 0)
        out = std::move(entries);
    return ok && n >= 0;
}

bool read_container(std::string_view bytes, Entries& out) {
    auto f = view(bytes);
    return read_container(*f, out);
}

bool write_container(const Entries& entries, vrx::VirtualFile& file) {
    const Cmp* c = cmp();
    void* box = c ? c->create(&file) : nullptr;
    if (!box)
        return false;
    // The entries are lent to the container library until its close has written them.
    std::vector<std::unique_ptr<vrx::VirtualFile>> sources;
    bool ok = true;
    for (const auto& [name, bytes] : entries) {
        sources.push_back(view(bytes));
        ok = ok && c->add(box, name.c_str(), sources.back().get()) == 0;
    }
    // The box is closed on both paths, with 1 when the entries were added and 0 after a refused
    // one. The entries are written during this call, so its result decides as well.
    int rc = c->close(box, ok ? 1 : 0);
    return ok && rc == 0;
}

bool write_container(const Entries& entries, std::string& out) {
    auto f = vrx::open_memory(nullptr, 0);
    return write_container(entries, *f) && f->take(out);
}

bool pack(std::string_view content, std::string& out) {
    const Cmp* c = cmp();
    auto in = view(content);
    auto packed = vrx::open_memory(nullptr, 0);
    return c && c->pack(in.get(), packed.get(), kPackMethod, kPackParameter) == 0 &&
           packed->take(out);
}

bool unpack_into(std::string_view packed, vrx::VirtualFile& out) {
    const Cmp* c = cmp();
    auto in = view(packed);
    if (c && c->unpack(in.get(), &out) == 0)
        return true;
    // Reached also when the library is not loaded, so a failed call leaves no partial member or
    // old content in the caller's file.
    out.truncate(0);
    return false;
}

bool unpack(std::string_view packed, std::string& out) {
    auto f = vrx::open_memory(nullptr, 0);
    return unpack_into(packed, *f) && f->take(out);
}

} // namespace quarhandler
