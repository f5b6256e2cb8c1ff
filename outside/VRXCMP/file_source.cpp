/*
 * Lets libzip read a virtual file by answering its source commands from a small heap-allocated
 * reader. The reader keeps its own position, so several sources can share one file as long as
 * their calls do not overlap in time. Once a source exists, libzip's free command deletes the
 * reader; before that, with_reader does.
 */
#include "file_source.h"

#include <new>

namespace vrxcmp {

namespace {

struct Reader {
    vrx::VirtualFile* file;
    zip_error_t error;
    int64_t at = 0;
};

zip_int64_t read_cb(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* r = static_cast<Reader*>(state);
    switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
        // The list ends with -1. It names no write command, so libzip treats the source as
        // read-only.
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    case ZIP_SOURCE_OPEN:
        r->at = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // Seeks before each read, since other users of the file may have moved its position.
        if (r->file->seek(r->at, 0) != r->at) {
            zip_error_set(&r->error, ZIP_ER_SEEK, 0);
            return -1;
        }
        int64_t n = r->file->read(data, length);
        if (n < 0) {
            zip_error_set(&r->error, ZIP_ER_READ, 0);
            return -1;
        }
        r->at += n;
        return n;
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &r->error);
        int64_t size = r->file->length();
        if (!st || size < 0)
            return -1;
        zip_stat_init(st);
        st->size = zip_uint64_t(size);
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&r->error, data, length);
    case ZIP_SOURCE_SEEK: {
        int64_t size = r->file->length();
        zip_int64_t to = zip_source_seek_compute_offset(zip_uint64_t(r->at), zip_uint64_t(size),
                                                        data, length, &r->error);
        if (to < 0)
            return -1;
        r->at = to;
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return r->at;
    // The last command a source gets; the reader is gone afterwards, but the file stays open.
    case ZIP_SOURCE_FREE:
        zip_error_fini(&r->error);
        delete r;
        return 0;
    default:
        zip_error_set(&r->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// A reader of `file` handed to `make` (which creates the source); freed here when that fails.
template <class Make> zip_source_t* with_reader(vrx::VirtualFile& file, Make make) {
    // The error state starts empty and is initialised just below, before libzip can call back.
    auto* r = new (std::nothrow) Reader{&file, {}, 0};
    if (!r)
        return nullptr;
    zip_error_init(&r->error);
    zip_source_t* s = make(r);
    // Without a source no free command will ever come, so the reader has to be released here.
    if (!s) {
        zip_error_fini(&r->error);
        delete r;
    }
    return s;
}

} // namespace

// This form reports a failure to create the source in `error`, for use when no archive exists yet;
// the other form records it in the archive.
zip_source_t* read_source(vrx::VirtualFile& file, zip_error_t* error) {
    return with_reader(file,
                       [&](Reader* r) { return zip_source_function_create(read_cb, r, error); });
}

zip_source_t* read_source(zip_t* z, vrx::VirtualFile& file) {
    return with_reader(file, [&](Reader* r) { return zip_source_function(z, read_cb, r); });
}

} // namespace vrxcmp
