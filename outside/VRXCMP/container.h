// Containers of VRXCMP.dll: the entries of a zip archive over a virtual file, and the complete
// new archive written at close.
#pragma once

#include "vfile.h"

#include <zip.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vrxcmp {

// Result codes of VRXCMP.h.
inline constexpr int kDamaged = 1;
inline constexpr int kBad = 3;
inline constexpr int kWriteFailed = 4;
inline constexpr int kNoEntry = 5;
inline constexpr int kNoMemory = 9;

// Most entries an archive may have, and the largest member read back.
inline constexpr uint64_t kMaxEntries = 65536;
inline constexpr uint64_t kMaxMemberSize = uint64_t(4) << 30;

struct Container {
    struct Entry {
        std::string name;
        zip_int64_t index = -1;             // member of the opened archive
        vrx::VirtualFile* source = nullptr; // or the file added under this name
    };
    vrx::VirtualFile* file = nullptr;
    zip_t* archive = nullptr; // the archive the file held when opened
    std::vector<Entry> entries;
    bool changed = false;

    ~Container();
    Entry* find(const std::string& name);
};

// The archive a file holds, read in place (checked for consistency); null for an empty file or
// one libzip refuses.
zip_t* open_archive(vrx::VirtualFile& file);
// 0 or a result code of VRXCMP.h.
int open_container(Container& c);
int read_entry(Container& c, const Container::Entry& e, vrx::VirtualFile& out);
int save_container(Container& c);

// Streams member 0 of `z` into `out` (sized first, CRC checked at the end).
int read_member(zip_t* z, zip_uint64_t index, vrx::VirtualFile& out);

// Builds an archive into a writable file (replacing its content): `fill` adds the members,
// whose sources live until it returns.
bool build_into(vrx::VirtualFile& out, bool (*fill)(zip_t*, void*), void* context);
template <class Fill> bool build_archive(vrx::VirtualFile& out, Fill fill) {
    return build_into(
        out, [](zip_t* z, void* f) { return (*static_cast<Fill*>(f))(z); }, &fill);
}

} // namespace vrxcmp
