// Unzip library stand-in over libzip: the archive is read straight from the caller's buffer
// with a consistency check of the whole archive; it must hold exactly one entry, not
// enciphered; the unpacked bytes are counted while reading against kMaxUnpacked (the header's
// size is never trusted) and the entry's CRC is checked as it is read to its end. Entry names
// are never used as paths.
#include "standin_control.h"

#include "platform/win32.h"

#include <zip.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

standin::Controls g_controls;

constexpr size_t kMaxUnpacked = 16u << 20;
constexpr int kPart = 2; // the only part the callers ask for: the unpacked content

enum Error {
    kOk = 0,
    kNotZip = 1,
    kEntryCount = 2,
    kEncrypted = 3,
    kTooLarge = 4,
    kBadData = 5,
    kBadCall = 6
};

struct Unzip {
    unsigned magic = 0x555A4950;
    std::vector<unsigned char> archive;
    std::vector<unsigned char> content;
    bool unpacked = false;
    int error = kOk;
};

Unzip* From(void* h) {
    auto* u = static_cast<Unzip*>(h);
    return u && u->magic == Unzip{}.magic ? u : nullptr;
}

int Unpack(Unzip& u) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(u.archive.data(), u.archive.size(), 0, &error);
    zip_t* zip = src ? zip_open_from_source(src, ZIP_CHECKCONS | ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (!zip) {
        if (src)
            zip_source_free(src);
        return kNotZip;
    }
    int result = kOk;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_get_num_entries(zip, 0) != 1)
        result = kEntryCount;
    else if (zip_stat_index(zip, 0, 0, &st) != 0)
        result = kBadData;
    else if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        result = kEncrypted;
    if (result == kOk) {
        zip_file_t* f = zip_fopen_index(zip, 0, 0);
        if (!f)
            result = kBadData;
        else {
            u.content.clear();
            unsigned char buf[16384];
            zip_int64_t n = 0;
            while ((n = zip_fread(f, buf, sizeof buf)) > 0) {
                if (u.content.size() + size_t(n) > kMaxUnpacked) {
                    result = kTooLarge;
                    break;
                }
                u.content.insert(u.content.end(), buf, buf + n);
            }
            if (result == kOk && n < 0)
                result = kBadData; // includes a CRC that does not match
            zip_fclose(f);
        }
    }
    zip_close(zip);
    if (result != kOk)
        u.content.clear();
    return result;
}

} // namespace

extern "C" {

void* UZIPInitialize(int, const void* buffer, DWORD size) {
    standin::Decision d = g_controls.enter("UZIPInitialize");
    if (d.fail || !buffer || size == 0)
        return nullptr;
    auto* u = new (std::nothrow) Unzip;
    if (!u)
        return nullptr;
    try {
        u->archive.assign(static_cast<const unsigned char*>(buffer),
                          static_cast<const unsigned char*>(buffer) + size);
    } catch (...) {
        delete u;
        return nullptr;
    }
    return u;
}

int UZIPDoAction(void* handle) {
    standin::Decision d = g_controls.enter("UZIPDoAction");
    Unzip* u = From(handle);
    if (!u)
        return kBadCall;
    if (d.fail)
        return u->error = kBadData;
    try {
        u->error = Unpack(*u);
    } catch (...) {
        u->error = kBadData;
    }
    u->unpacked = u->error == kOk;
    return u->error;
}

int UZIPGetSizeBuffer(void* handle, int part, DWORD* size) {
    g_controls.enter("UZIPGetSizeBuffer");
    Unzip* u = From(handle);
    if (!u || part != kPart || !size || !u->unpacked)
        return kBadCall;
    *size = DWORD(u->content.size());
    return kOk;
}

int UZIPGetBuffer(void* handle, int part, void* buffer, DWORD size) {
    g_controls.enter("UZIPGetBuffer");
    Unzip* u = From(handle);
    if (!u || part != kPart || !u->unpacked || (size && !buffer) || size < u->content.size())
        return kBadCall;
    if (!u->content.empty())
        std::memcpy(buffer, u->content.data(), u->content.size());
    return kOk;
}

int UZIPFinalize(void* handle) {
    g_controls.enter("UZIPFinalize");
    Unzip* u = From(handle);
    if (!u)
        return kBadCall;
    u->magic = 0;
    delete u;
    return kOk;
}

int UZIPGetLastError(void* handle) {
    Unzip* u = From(handle);
    return u ? u->error : kBadCall;
}

int unpackkit_TestControl(int command, const char* name, long long value, char* buffer,
                          unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
