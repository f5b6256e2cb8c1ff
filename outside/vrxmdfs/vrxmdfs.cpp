// Definition-file library: holds one signature file per handle, checked by its format (header,
// part table, digest). Virtual files come from the virtual-file library.
#include "vrxmdfs.h"

#include "family.h"
#include "sigfile.h"
#include "sigpatch.h"
#include "vfile.h"

#include <cstring>
#include <map>
#include <new>

namespace {

// Keeps one parsed signature file per handle and answers questions about it. Initialisation reads
// a virtual file, checks it and stores the outcome, so a damaged file still gives a handle whose
// validity item is 0. The getters read that state under the handle's own mutex, and the update
// call uses the stored bytes as the base of a patch without changing them. Most entry points first
// ask the shared test controls whether the call has to fail.
standin::Controls g_controls;

// State behind one handle, guarded by its mutex. The parsed file and the raw bytes are filled only
// when the status is ok, while the length is kept for a damaged file too. Integers and texts set
// by the caller live in separate maps, so an item set as one kind is not found as the other.
struct Definition {
    std::mutex mu;
    bool loaded = false; // a file was read (valid or not)
    vrx::SigStatus status = vrx::SigStatus::truncated;
    vrx::SigFile file;
    size_t length = 0;
    std::string bytes; // the file as read, the base of a patch
    int last_error = 0;
    std::map<int, int> ints;
    std::map<int, std::string> texts;
};

vrx::Handles<Definition> g_handles;

// Counts newlines in the parts whose format has an extension and skips the other parts. A last
// line without a newline does not count: "a\nb" gives 1.
size_t database_lines(const vrx::SigFile& f) {
    size_t n = 0;
    for (const vrx::SigPart& p : f.parts)
        if (vrx::sig_format_extension(p.format))
            for (char c : p.data)
                n += c == '\n';
    return n;
}

// Reads and checks a virtual file into `d`; false when it cannot be read at all.
bool load(Definition& d, void* pointer) {
    std::string bytes;
    vrx::VirtualFile* file = vrx::as_virtual_file(pointer);
    if (!file || !vrx::read_all(*file, bytes))
        return false;
    vrx::SigFile parsed;
    d.status = vrx::parse_sigfile(bytes.data(), bytes.size(), parsed);
    d.loaded = true;
    // The length has to be taken before the bytes are moved away below.
    d.length = bytes.size();
    // A file that fails the check leaves an empty one here, so no half-parsed content can be read.
    d.file = d.status == vrx::SigStatus::ok ? std::move(parsed) : vrx::SigFile{};
    d.bytes = d.status == vrx::SigStatus::ok ? std::move(bytes) : std::string();
    return true;
}

bool valid(const Definition& d) {
    return d.loaded && d.status == vrx::SigStatus::ok;
}

// Seconds since 1 January 1970 of midnight UTC of a YYYYMMDD date (days from civil).
int64_t date_seconds(uint32_t date) {
    // 20261216 splits into year 2026, month 12 and day 16.
    int64_t y = date / 10000 % 10000, m = date / 100 % 100, d = date % 100;
    // January and February count as the end of the previous year, which puts the leap day last.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Months are numbered from March, so December is 9: (153 * 9 + 2) / 5 = 275, and 275 + 16 - 1
    // gives day 290.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 16 December 2026 the era is 5 and its year 26, so doe is 9490 + 6 - 0 + 290 = 9786. Then
    // 730485 + 9786 - 719468 = 20803 days, which is 1797379200 seconds.
    return (era * 146097 + doe - 719468) * 86400;
}

} // namespace

extern "C" {

void* MDFSInitializeMalwareDefinitionFileSystem(void* file, int type) {
    // A value from the gate is returned at once, before the arguments are recorded or the file is
    // read.
    if (auto r = vrx::gate<void*>(g_controls, "MDFSInitializeMalwareDefinitionFileSystem", nullptr))
        return *r;
    g_controls.record("MDFSInitializeMalwareDefinitionFileSystem",
                      vrx::word(file) + " " + std::to_string(type));
    try {
        auto d = std::make_unique<Definition>();
        // Type 5 never touches the file pointer. For other types only an unreadable file ends
        // without a handle; a damaged one goes on.
        if (type != 5 && !load(*d, file))
            return nullptr;
        return g_handles.add(std::move(d));
    } catch (const std::exception&) {
        return nullptr;
    }
}

void MDFSFreeMalwareDefinitionFileSystem(void* handle) {
    g_controls.enter("MDFSFreeMalwareDefinitionFileSystem");
    g_handles.remove(handle);
}

int MDFSGetInfoInt(void* handle, int item, int* value) {
    if (auto r = vrx::gate<int>(g_controls, "MDFSGetInfoInt", 3))
        return *r;
    auto d = g_handles.find(handle);
    if (!d || !value)
        return 3;
    std::lock_guard<std::mutex> lock(d->mu);
    // Answered ahead of the validity check, since this item must also work for a damaged or absent
    // file.
    if (item == 3) {
        *value = valid(*d) ? 1 : 0;
        return 0;
    }
    // This also holds back the integers set by the caller: without a valid file they answer 6,
    // although they can be stored.
    if (!valid(*d)) {
        d->last_error = 6;
        return 6;
    }
    switch (item) {
    case 1: // the file's version: its number
        *value = int(d->file.number);
        return 0;
    case 2: // the file's date as a C time value (midnight UTC of that day)
        *value = int(date_seconds(d->file.date));
        return 0;
    case 4:
        *value = int(d->file.parts.size());
        return 0;
    case 5:
        *value = int(database_lines(d->file));
        return 0;
    case 6:
        *value = int(d->length);
        return 0;
    }
    auto it = d->ints.find(item);
    if (it == d->ints.end()) {
        d->last_error = 3;
        return 3;
    }
    *value = it->second;
    return 0;
}

int MDFSGetInfoString(void* handle, int item, char* buffer, int size) {
    if (auto r = vrx::gate<int>(g_controls, "MDFSGetInfoString", 3))
        return *r;
    auto d = g_handles.find(handle);
    if (!d || !buffer || size < 1)
        return 3;
    std::lock_guard<std::mutex> lock(d->mu);
    std::string text;
    // The status starts out as truncated, so a handle without a file is told apart by the loaded
    // flag.
    if (item == 7) {
        text = d->loaded ? vrx::sig_status_text(d->status) : "no file";
    } else if (!valid(*d) && (item == 1 || item == 2 || item == 3)) {
        d->last_error = 6;
        return 6;
    } else if (item == 1) {
        char b[16];
        unsigned date = d->file.date;
        std::snprintf(b, sizeof b, "%04u-%02u-%02u", date / 10000 % 10000, date / 100 % 100,
                      date % 100);
        text = b;
    } else if (item == 2) {
        text = std::to_string(d->file.number);
    } else if (item == 3) {
        char b[32];
        unsigned date = d->file.date;
        std::snprintf(b, sizeof b, "%04u-%02u-%02u 00:00:00", date / 10000 % 10000,
                      date / 100 % 100, date % 100);
        text = b;
    } else {
        auto it = d->texts.find(item);
        if (it == d->texts.end()) {
            d->last_error = 3;
            return 3;
        }
        text = it->second;
    }
    // The NUL needs its own byte: "31" fits into 3 and not into 2. A short buffer receives an
    // empty string instead of a cut text.
    if (text.size() + 1 > size_t(size)) {
        buffer[0] = 0;
        d->last_error = 1;
        return 1;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

int MDFSSetInfoInt(void* handle, int item, int value) {
    if (auto r = vrx::gate<int>(g_controls, "MDFSSetInfoInt", 3))
        return *r;
    auto d = g_handles.find(handle);
    // Items 1 to 7 are reserved for the file's own answers, in this setter and the text one. A
    // refusal here leaves the last error as it was.
    if (!d || (item >= 1 && item <= 7))
        return 3;
    g_controls.record("MDFSSetInfoInt", std::to_string(item) + " " + std::to_string(value));
    std::lock_guard<std::mutex> lock(d->mu);
    d->ints[item] = value;
    return 0;
}

int MDFSSetInfoString(void* handle, int item, const char* text, int length) {
    if (auto r = vrx::gate<int>(g_controls, "MDFSSetInfoString", 3))
        return *r;
    auto d = g_handles.find(handle);
    if (!d || !text || length <= 0 || (item >= 1 && item <= 7))
        return 3;
    // The length is an upper limit; the text ends earlier at its first NUL.
    std::string t(text, strnlen(text, size_t(length)));
    g_controls.record("MDFSSetInfoString", std::to_string(item) + " " + t);
    std::lock_guard<std::mutex> lock(d->mu);
    d->texts[item] = t;
    return 0;
}

int MDFSSetConfigInt(void* handle, int item, int value) {
    if (auto r = vrx::gate<int>(g_controls, "MDFSSetConfigInt", 3))
        return *r;
    // Configuration values are recorded for the test control and not stored in the handle, so no
    // getter returns them.
    if (!g_handles.find(handle))
        return 3;
    g_controls.record("MDFSSetConfigInt", std::to_string(item) + " " + std::to_string(value));
    return 0;
}

int MDFSSetConfigString(void* handle, int item, const char* text, int length) {
    if (auto r = vrx::gate<int>(g_controls, "MDFSSetConfigString", 3))
        return *r;
    if (!g_handles.find(handle) || !text || length <= 0)
        return 3;
    g_controls.record("MDFSSetConfigString", std::to_string(item) + " " +
                                                 std::string(text, strnlen(text, size_t(length))));
    return 0;
}

int MDFSGetLastError(void* handle) {
    g_controls.enter("MDFSGetLastError");
    auto d = g_handles.find(handle);
    if (!d)
        return 3;
    std::lock_guard<std::mutex> lock(d->mu);
    // Successful calls do not reset this value, so it tells of an earlier failure until another
    // one replaces it.
    return d->last_error;
}

int MDFSUpdateSignatureFile(void* handle, int mode, const char* patch, const char* output) {
    if (auto r = vrx::gate<int>(g_controls, "MDFSUpdateSignatureFile", 3))
        return *r;
    auto d = g_handles.find(handle);
    if (!d || !output || !patch || mode != 3)
        return 3;
    g_controls.record("MDFSUpdateSignatureFile", std::string(patch) + " " + output);
    try {
        std::string base;
        {
            // The base is copied under the lock, which is then released, so reading and patching
            // do not hold up other calls on the handle.
            std::lock_guard<std::mutex> lock(d->mu);
            if (!valid(*d))
                return 3;
            base = d->bytes;
        }
        int error = 0;
        auto in = vrx::open_disk(patch, "rb", &error);
        std::string patchBytes, result;
        if (!in || !vrx::read_all(*in, patchBytes)) {
            std::lock_guard<std::mutex> lock(d->mu);
            d->last_error = 5;
            return 5;
        }
        // The whole result is made in memory before the output is opened for writing, so a refused
        // patch leaves an existing output file untouched.
        if (vrx::apply_patch(base, patchBytes, result) != vrx::PatchStatus::ok) {
            std::lock_guard<std::mutex> lock(d->mu);
            d->last_error = 22;
            return 22;
        }
        auto out = vrx::open_disk(output, "wb", &error);
        // A write that takes fewer bytes than the result has counts as a failure, just like an
        // output that cannot be opened.
        if (!out || out->write(result.data(), result.size()) != int64_t(result.size())) {
            std::lock_guard<std::mutex> lock(d->mu);
            d->last_error = 9;
            return 9;
        }
        // The handle still holds the old file; using the successor takes a new handle over the
        // output.
        return 0;
    } catch (const std::exception&) {
        // An exception gives the same result as a failed write but does not set the last error.
        return 9;
    }
}

int vrxmdfs_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
