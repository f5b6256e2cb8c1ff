#include "pack.h"

#include "container.h"

#include <string_view>

namespace vrxcmp {

namespace {

// Room for one member's framing (headers, name, central directory, end record).
constexpr size_t kFraming = 512;

bool add(zip_t* z, std::string_view bytes, zip_int32_t method, zip_uint32_t level) {
    zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (!s)
        return false;
    zip_int64_t i = zip_file_add(z, "0", s, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
        zip_source_free(s);
        return false;
    }
    return zip_set_file_compression(z, zip_uint64_t(i), method, level) == 0;
}

bool one_member(vrx::VirtualFile& out, std::string_view content, zip_int32_t method,
                zip_uint32_t level) {
    return build_archive(out, [&](zip_t* z) { return add(z, content, method, level); });
}

} // namespace

int pack(vrx::VirtualFile& source, vrx::VirtualFile& destination) {
    // The content in place where the file lends it, else one copy.
    const unsigned char* data = nullptr;
    uint64_t size = 0;
    std::string copy;
    if (!source.view(&data, &size)) {
        if (!vrx::read_all(source, copy))
            return kBad;
        data = reinterpret_cast<const unsigned char*>(copy.data());
        size = copy.size();
    }
    std::string_view content(reinterpret_cast<const char*>(data), size_t(size));
    // A memory destination takes the room of a stored member at once, so that it does not
    // grow by doubling (and briefly hold the old room beside the new).
    if (destination.host_fd() < 0 &&
        (!destination.truncate(int64_t(content.size() + kFraming)) || !destination.truncate(0)))
        return kWriteFailed;
    // Content whose first MiB does not shrink is stored without deflating all of it.
    constexpr size_t kProbe = size_t(1) << 20;
    if (content.size() > 4 * kProbe) {
        auto probe = vrx::open_memory(nullptr, 0);
        if (!one_member(*probe, content.substr(0, kProbe), ZIP_CM_DEFLATE, 1))
            return kWriteFailed;
        if (uint64_t(probe->length()) >= kProbe)
            return one_member(destination, content, ZIP_CM_STORE, 0) ? 0 : kWriteFailed;
    }
    if (!one_member(destination, content, ZIP_CM_DEFLATE, 1))
        return kWriteFailed;
    // Stored when deflating does not pay (the framing of one member is far below this
    // margin).
    if (uint64_t(destination.length()) < content.size() + 256)
        return 0;
    return one_member(destination, content, ZIP_CM_STORE, 0) ? 0 : kWriteFailed;
}

int unpack(vrx::VirtualFile& packed, vrx::VirtualFile& destination) {
    zip_t* z = open_archive(packed);
    if (!z)
        return kDamaged;
    int rc = zip_get_num_entries(z, 0) < 1 ? kDamaged : read_member(z, 0, destination);
    zip_discard(z);
    return rc;
}

} // namespace vrxcmp
