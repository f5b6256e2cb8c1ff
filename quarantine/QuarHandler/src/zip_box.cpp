#include "zip_box.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace quarhandler {

namespace {

struct ArchiveClose {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using Archive = std::unique_ptr<zip_t, ArchiveClose>;

Archive open_read(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!src) {
        zip_error_fini(&error);
        return nullptr;
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!z)
        zip_source_free(src);
    zip_error_fini(&error);
    return Archive(z);
}

bool read_member(zip_t* z, zip_uint64_t index, std::string& name, std::string& out) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        !(st.valid & ZIP_STAT_NAME) || st.size > kMaxMemberSize)
        return false;
    name = st.name;
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen_index(z, index, 0), zip_fclose);
    if (!f)
        return false;
    out.assign(size_t(st.size), '\0');
    zip_uint64_t done = 0;
    while (done < st.size) {
        zip_int64_t n = zip_fread(f.get(), out.data() + done, st.size - done);
        if (n <= 0)
            return false;
        done += zip_uint64_t(n);
    }
    // Reading past the end makes libzip compare the CRC and notice extra data.
    char extra;
    return zip_fread(f.get(), &extra, 1) == 0;
}

// A libzip source that writes an archive straight into a string: the archive's bytes exist
// once, in `out`, instead of in the library's buffer fragments and then in a copy of them.
class StringSink {
public:
    StringSink(std::string& out, size_t expected) : out_(out) {
        zip_error_init(&error_);
        out_.clear();
        out_.reserve(expected);
    }
    ~StringSink() { zip_error_fini(&error_); }

    static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
        return static_cast<StringSink*>(self)->handle(data, length, cmd);
    }

private:
    zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
        switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        case ZIP_SOURCE_OPEN:
            read_ = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            size_t n = read_ < out_.size() ? std::min<size_t>(length, out_.size() - read_) : 0;
            std::memcpy(data, out_.data() + read_, n);
            read_ += n;
            return zip_int64_t(n);
        }
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
        case ZIP_SOURCE_COMMIT_WRITE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
            if (!st)
                return -1;
            zip_stat_init(st);
            st->size = out_.size();
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error_, data, length);
        case ZIP_SOURCE_SEEK:
        case ZIP_SOURCE_SEEK_WRITE: {
            zip_uint64_t& at = cmd == ZIP_SOURCE_SEEK ? read_ : write_;
            zip_int64_t to = zip_source_seek_compute_offset(at, out_.size(), data, length, &error_);
            if (to < 0)
                return -1;
            at = zip_uint64_t(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return zip_int64_t(read_);
        case ZIP_SOURCE_TELL_WRITE:
            return zip_int64_t(write_);
        case ZIP_SOURCE_BEGIN_WRITE:
        case ZIP_SOURCE_ROLLBACK_WRITE:
        case ZIP_SOURCE_REMOVE:
            out_.clear();
            write_ = 0;
            return 0;
        case ZIP_SOURCE_WRITE: {
            if (write_ > out_.size())
                out_.resize(size_t(write_), '\0');
            size_t overlap = std::min<size_t>(length, out_.size() - size_t(write_));
            out_.replace(size_t(write_), overlap, static_cast<const char*>(data), size_t(length));
            write_ += length;
            return zip_int64_t(length);
        }
        default:
            zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    std::string& out_;
    zip_error_t error_;
    zip_uint64_t read_ = 0, write_ = 0;
};

// Writes an archive into `out`: `fill` adds the members, whose bytes stay alive until close.
// `expected` is the size to reserve (the members' bytes and their framing).
template <class Fill> bool build(std::string& out, size_t expected, Fill fill) {
    StringSink sink(out, expected);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_function_create(&StringSink::callback, &sink, &error);
    if (!src) {
        zip_error_fini(&error);
        return false;
    }
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &error);
    zip_error_fini(&error);
    if (!z) {
        zip_source_free(src);
        return false;
    }
    if (!fill(z) || zip_close(z) != 0) {
        zip_discard(z); // frees the source
        out.clear();
        return false;
    }
    return true;
}

// Room for one member's framing (headers, name, central directory, end record) and the
// entry padding that follows the archive.
constexpr size_t kFraming = 512;

bool add(zip_t* z, const std::string& name, std::string_view bytes, zip_int32_t method,
         zip_uint32_t level) {
    zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (!s)
        return false;
    zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
        zip_source_free(s);
        return false;
    }
    return zip_set_file_compression(z, zip_uint64_t(i), method, level) == 0;
}

} // namespace

static bool read_entries(zip_t* z, Entries& out) {
    zip_int64_t count = zip_get_num_entries(z, 0);
    if (count < 0 || uint64_t(count) > kMaxEntries)
        return false;
    Entries entries;
    for (zip_int64_t i = 0; i < count; ++i) {
        std::string name, content;
        if (!read_member(z, zip_uint64_t(i), name, content))
            return false;
        entries.emplace_back(std::move(name), std::move(content));
    }
    out = std::move(entries);
    return true;
}

bool read_container(std::string_view bytes, Entries& out) {
    Archive z = open_read(bytes);
    return z && read_entries(z.get(), out);
}

bool read_container_file(const std::string& host_path, Entries& out) {
    struct stat st;
    if (::stat(host_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return false;
    int error = 0;
    Archive z(zip_open(host_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    return z && read_entries(z.get(), out);
}

bool write_container(const Entries& entries, std::string& out) {
    size_t expected = kFraming;
    for (const auto& entry : entries)
        expected += entry.first.size() + entry.second.size() + kFraming;
    return build(out, expected, [&](zip_t* z) {
        for (const auto& [name, bytes] : entries)
            if (!add(z, name, bytes, ZIP_CM_STORE, 0))
                return false;
        return true;
    });
}

bool write_container_file(const Entries& entries, const std::string& host_path) {
    int error = 0;
    zip_t* z = zip_open(host_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z)
        return false;
    for (const auto& [name, bytes] : entries)
        if (!add(z, name, bytes, ZIP_CM_STORE, 0)) {
            zip_discard(z);
            return false;
        }
    if (zip_close(z) != 0) {
        zip_discard(z);
        return false;
    }
    return true;
}

bool pack(std::string_view content, std::string& out) {
    // Content whose first MiB does not shrink is stored without deflating all of it.
    constexpr size_t kProbe = size_t(1) << 20;
    if (content.size() > 4 * kProbe) {
        std::string probe;
        if (!build(probe, kProbe + kFraming, [&](zip_t* z) {
                return add(z, "0", content.substr(0, kProbe), ZIP_CM_DEFLATE, 1);
            }))
            return false;
        if (probe.size() >= kProbe)
            return build(out, content.size() + kFraming,
                         [&](zip_t* z) { return add(z, "0", content, ZIP_CM_STORE, 0); });
    }
    std::string deflated;
    bool ok = build(deflated, content.size() / 2 + kFraming,
                    [&](zip_t* z) { return add(z, "0", content, ZIP_CM_DEFLATE, 1); });
    if (!ok)
        return false;
    // Stored when deflating does not pay (the archive framing of one member is far below
    // this margin).
    if (deflated.size() < content.size() + 256) {
        out = std::move(deflated);
        return true;
    }
    return build(out, content.size() + kFraming,
                 [&](zip_t* z) { return add(z, "0", content, ZIP_CM_STORE, 0); });
}

bool unpack(std::string_view packed, std::string& out) {
    Archive z = open_read(packed);
    if (!z || zip_get_num_entries(z.get(), 0) < 1)
        return false;
    std::string name;
    return read_member(z.get(), 0, name, out);
}

bool unpack_to(std::string_view packed, const std::function<bool(uint64_t)>& sized,
               const std::function<bool(const char*, size_t)>& sink) {
    Archive z = open_read(packed);
    if (!z || zip_get_num_entries(z.get(), 0) < 1)
        return false;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), 0, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        st.size > kMaxMemberSize)
        return false;
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen_index(z.get(), 0, 0), zip_fclose);
    if (!f || !sized(st.size))
        return false;
    std::string piece(size_t(1) << 20, '\0');
    zip_uint64_t done = 0;
    while (done < st.size) {
        zip_int64_t n =
            zip_fread(f.get(), piece.data(), std::min<zip_uint64_t>(piece.size(), st.size - done));
        if (n <= 0 || !sink(piece.data(), size_t(n)))
            return false;
        done += zip_uint64_t(n);
    }
    // Reading past the end makes libzip compare the CRC and notice extra data.
    return zip_fread(f.get(), piece.data(), 1) == 0;
}

} // namespace quarhandler
