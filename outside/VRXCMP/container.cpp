/*
 * Reads a zip archive held in a virtual file and, on saving, writes a complete new one in its
 * place. Opening lists the members as entries; an entry points either to a member of the opened
 * archive or to a file given as its source. A save hands the entries to libzip, which pulls their
 * data only while the new archive is being closed, so the old archive and the sources must stay
 * readable until then. Disk files are replaced by a rename, other files are rewritten from a
 * finished copy.
 */
#include "container.h"

#include "file_source.h"
#include "kernel/paths.h"
#include "quarantine/test_pause.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vrxcmp {

namespace {

// A libzip source that writes an archive straight into a virtual file (a memory file takes
// the bytes once, with no buffer fragments copied afterwards).
class FileSink {
public:
    explicit FileSink(vrx::VirtualFile& out) : out_(out) { zip_error_init(&error_); }
    ~FileSink() { zip_error_fini(&error_); }

    static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
        return static_cast<FileSink*>(self)->handle(data, length, cmd);
    }

private:
    zip_int64_t fail(int code) {
        zip_error_set(&error_, code, 0);
        return -1;
    }
    zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
        switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        case ZIP_SOURCE_OPEN:
            // Reading and writing keep separate positions here, because the virtual file has only
            // one; each transfer therefore seeks first.
            read_ = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            if (out_.seek(int64_t(read_), 0) != int64_t(read_))
                return fail(ZIP_ER_SEEK);
            int64_t n = out_.read(data, length);
            if (n < 0)
                return fail(ZIP_ER_READ);
            read_ += zip_uint64_t(n);
            return n;
        }
        // Nothing is left to do: written bytes are already in the file, and the sink lives on the
        // stack of build_into, so a free must not delete it.
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
        case ZIP_SOURCE_COMMIT_WRITE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
            if (!st)
                return -1;
            zip_stat_init(st);
            st->size = zip_uint64_t(std::max<int64_t>(out_.length(), 0));
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error_, data, length);
        case ZIP_SOURCE_SEEK:
        case ZIP_SOURCE_SEEK_WRITE: {
            zip_uint64_t& at = cmd == ZIP_SOURCE_SEEK ? read_ : write_;
            zip_uint64_t size = zip_uint64_t(std::max<int64_t>(out_.length(), 0));
            zip_int64_t to = zip_source_seek_compute_offset(at, size, data, length, &error_);
            if (to < 0)
                return -1;
            at = zip_uint64_t(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return zip_int64_t(read_);
        case ZIP_SOURCE_TELL_WRITE:
            return zip_int64_t(write_);
        // Each of these empties the file, so a rollback cannot bring back what the file held
        // before the build.
        case ZIP_SOURCE_BEGIN_WRITE:
        case ZIP_SOURCE_ROLLBACK_WRITE:
        case ZIP_SOURCE_REMOVE:
            write_ = 0;
            return out_.truncate(0) ? 0 : fail(ZIP_ER_WRITE);
        case ZIP_SOURCE_WRITE:
            // A short write counts as a failure; otherwise the archive would have a gap that
            // libzip knows nothing of.
            if (out_.seek(int64_t(write_), 0) != int64_t(write_) ||
                out_.write(data, length) != int64_t(length))
                return fail(ZIP_ER_WRITE);
            write_ += length;
            return zip_int64_t(length);
        default:
            return fail(ZIP_ER_OPNOTSUPP);
        }
    }

    vrx::VirtualFile& out_;
    zip_error_t error_;
    zip_uint64_t read_ = 0, write_ = 0;
};

// The end record of an archive without members (libzip writes no file for one).
const std::string kEmptyArchive("PK\x05\x06" + std::string(18, '\0'));

// Adds the entries in list order, from their source file or, without one, from the opened archive.
// A deleted entry is simply no longer in the list. After false, the caller has to discard `z`.
bool add_members(zip_t* z, Container& c) {
    for (const Container::Entry& e : c.entries) {
        zip_source_t* s = e.source ? read_source(z, *e.source)
                                   : zip_source_zip(z, c.archive, zip_uint64_t(e.index), 0, 0, -1);
        if (!s)
            return false;
        zip_int64_t i = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
        if (i < 0) {
            // libzip takes over the source only when the add succeeds.
            zip_source_free(s);
            return false;
        }
        // Members are stored as they come; the default method would deflate them.
        if (zip_set_file_compression(z, zip_uint64_t(i), ZIP_CM_STORE, 0) != 0)
            return false;
    }
    return true;
}

bool sync_path(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    // The descriptor is closed even when the flush failed, and an error from either one counts.
    return ::close(fd) == 0 && ok;
}

// The new archive as "<file>.<pid>.tmp" (libzip's own commit makes it whole), flushed,
// renamed over the file, the folder flushed.
int save_disk(Container& c, const std::string& host) {
    // The temporary file is in the same folder, so the rename stays within one file system: with
    // process 42, "/a/c.zip" is written as "/a/c.zip.42.tmp".
    std::string tmp = host + "." + std::to_string(::getpid()) + ".tmp";
    bool ok = true;
    if (c.entries.empty()) {
        FILE* f = std::fopen(tmp.c_str(), "wb");
        ok = f &&
             std::fwrite(kEmptyArchive.data(), 1, kEmptyArchive.size(), f) == kEmptyArchive.size();
        // Buffered bytes may reach the disk only in fclose, so its result counts too, and it runs
        // even after a short write.
        ok = (f && std::fclose(f) == 0) && ok;
    } else {
        int error = 0;
        zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        ok = z && add_members(z, c) && zip_close(z) == 0;
        // A failed zip_close leaves the archive open; a successful one has already freed it.
        if (z && !ok)
            zip_discard(z);
    }
    // The content is flushed before the rename, or a crash could leave the file's name on an
    // incomplete archive.
    ok = ok && sync_path(tmp, O_RDONLY);
    if (ok) {
        quarantine::test_pause("container-flushed");
        ok = ::rename(tmp.c_str(), host.c_str()) == 0;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return kWriteFailed;
    }
    size_t slash = host.rfind('/');
    // "/a/c.zip" gives "/a", "/c.zip" gives "/", and a name without a slash gives ".".
    std::string folder = slash == std::string::npos ? "." : host.substr(0, slash ? slash : 1);
    bool durable = sync_path(folder, O_RDONLY | O_DIRECTORY);
    // The file now reads the new archive; the old one is gone.
    bool reopened = c.file->reopen();
    return durable && reopened ? 0 : kWriteFailed;
}

// Builds the new archive in a second memory file, because kept members are still being read from
// the container's own file meanwhile.
int save_memory(Container& c) {
    std::string bytes;
    auto fresh = vrx::open_memory(nullptr, 0);
    if (c.entries.empty())
        bytes = kEmptyArchive;
    else if (!build_archive(*fresh, [&](zip_t* z) { return add_members(z, c); }) ||
             !fresh->take(bytes))
        return kWriteFailed;
    // The old archive is read no more once the new one is complete.
    if (c.archive) {
        // This archive reads its data in place from the file that is overwritten next.
        zip_discard(c.archive);
        c.archive = nullptr;
    }
    if (c.file->seek(0, 0) != 0 || !c.file->truncate(0) ||
        c.file->write(bytes.data(), bytes.size()) != int64_t(bytes.size()))
        return kWriteFailed;
    c.file->seek(0, 0);
    return 0;
}

} // namespace

// Discards and never writes, so changes are lost unless save_container ran before. The file and
// the entries' sources are not closed here.
Container::~Container() {
    if (archive)
        zip_discard(archive);
}

Container::Entry* Container::find(const std::string& name) {
    for (Entry& e : entries)
        if (strcasecmp(e.name.c_str(), name.c_str()) == 0)
            return &e;
    return nullptr;
}

// `fill` only registers the members; zip_close then reads their sources and writes through the
// sink. Both end before the sink goes out of scope. On failure after opening, the output is left
// empty.
bool build_into(vrx::VirtualFile& out, bool (*fill)(zip_t*, void*), void* context) {
    if (!out.writable())
        return false;
    FileSink sink(out);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_function_create(&FileSink::callback, &sink, &error);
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
    if (!fill(z, context) || zip_close(z) != 0) {
        zip_discard(z); // frees the source
        out.truncate(0);
        return false;
    }
    return true;
}

zip_t* open_archive(vrx::VirtualFile& file) {
    if (file.length() <= 0)
        return nullptr;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = read_source(file, &error);
    // The consistency check compares the headers with the central directory but not the content
    // with its CRC; read_member does that.
    zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    if (src && !z)
        zip_source_free(src);
    zip_error_fini(&error);
    return z;
}

int open_container(Container& c) {
    zip_t* z = open_archive(*c.file);
    if (!z)
        return kDamaged;
    // Kept before the checks below, so that the destructor discards it when one of them fails.
    c.archive = z;
    zip_int64_t count = zip_get_num_entries(z, 0);
    if (count < 0 || uint64_t(count) > kMaxEntries)
        return kDamaged;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // Two names that differ only in case, such as "A" and "a", are refused as well, since find
        // could reach only the first.
        if (zip_stat_index(z, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
            !(st.valid & ZIP_STAT_SIZE) || st.size > kMaxMemberSize || c.find(st.name))
            return kDamaged;
        c.entries.push_back({st.name, i, nullptr});
    }
    return 0;
}

int read_member(zip_t* z, zip_uint64_t index, vrx::VirtualFile& out) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        st.size > kMaxMemberSize)
        return kDamaged;
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen_index(z, index, 0), zip_fclose);
    if (!f)
        return kDamaged;
    // The output takes the member's size at once and is then written over in place.
    if (!out.writable() || out.seek(0, 0) != 0 || !out.truncate(int64_t(st.size)) ||
        out.seek(0, 0) != 0)
        return kWriteFailed;
    std::string piece(size_t(1) << 20, '\0');
    zip_uint64_t done = 0;
    while (done < st.size) {
        zip_int64_t n =
            zip_fread(f.get(), piece.data(), std::min<zip_uint64_t>(piece.size(), st.size - done));
        // Zero here means that the data ended before the size the directory states.
        if (n <= 0) {
            out.truncate(0);
            return kDamaged;
        }
        if (out.write(piece.data(), zip_uint64_t(n)) != n) {
            out.truncate(0);
            return kWriteFailed;
        }
        done += zip_uint64_t(n);
    }
    // Reading past the end makes libzip compare the CRC and notice extra data.
    if (zip_fread(f.get(), piece.data(), 1) != 0) {
        // A positive count is extra data and a negative one a failed check; the output is emptied
        // for both.
        out.truncate(0);
        return kDamaged;
    }
    out.seek(0, 0);
    return 0;
}

// An entry added since opening is read from its source, completely before the output is touched;
// other entries come from the opened archive.
int read_entry(Container& c, const Container::Entry& e, vrx::VirtualFile& out) {
    if (e.source) {
        std::string bytes;
        if (!vrx::read_all(*e.source, bytes))
            return kBad;
        return out.seek(0, 0) == 0 && out.truncate(0) &&
                       out.write(bytes.data(), bytes.size()) == int64_t(bytes.size())
                   ? 0
                   : kWriteFailed;
    }
    return c.archive ? read_member(c.archive, zip_uint64_t(e.index), out) : kBad;
}

int save_container(Container& c) {
    std::string host;
    // Only a file with both a descriptor and a path can be replaced by a rename; the others must
    // be writable, as their content is overwritten.
    if (c.file->host_fd() >= 0 && !c.file->path.empty()) {
        if (!winlayer::host_path(c.file->path, host))
            return kBad;
        return save_disk(c, host);
    }
    return c.file->writable() ? save_memory(c) : kBad;
}

} // namespace vrxcmp
