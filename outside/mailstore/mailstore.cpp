// The shared store helpers: files, side files and GMime conversions.
#include "mailstore.h"
#include "test_pause.h"

#include "platform/win32.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace mailstore {

void InitMime() {
    static std::once_flag once;
    std::call_once(once, [] {
        // GMime registers its types in GLib's registry, which stays loaded for the process: a
        // stand-in unloaded and loaded again must find GMime loaded too, so GMime stays for the
        // process (its own start counts how often it ran).
        dlopen("libgmime-3.0.so.0", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        g_mime_init();
    });
}

namespace {

// Reads the whole file into `room` bytes handed out by `grow` (called with the size wanted).
template <class Grow> bool ReadWhole(const std::string& path, Grow&& grow) {
    // The callback grow must make room for the size asked, keep the bytes already there and return
    // the start of the buffer. It may move the buffer, so the pointer is taken again after each
    // growth.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size{};
    // The limit is checked before the first growth, so an oversized file costs no memory; it also
    // keeps the sizes below within a DWORD.
    bool ok =
        GetFileSizeEx(h, &size) && size.QuadPart >= 0 && uint64_t(size.QuadPart) <= kMaxMessage;
    // One read of the size the file has; a file that grew meanwhile is read on in steps.
    size_t have = 0, want = ok ? size_t(size.QuadPart) : 0;
    char* at = ok ? grow(want) : nullptr;
    while (ok) {
        DWORD got = 0;
        if (have < want) {
            ok = ReadFile(h, at + have, DWORD(want - have), &got, nullptr) != FALSE;
            // An early end is no error: the file shrank after its size was taken, and the last
            // call of grow cuts the buffer to what was read.
            if (!ok || got == 0)
                break;
            have += got;
            continue;
        }
        // Once the expected size is in, a small stack buffer tests for the end, so a file that did
        // not grow needs no larger allocation.
        char probe[4096];
        ok = ReadFile(h, probe, sizeof probe, &got, nullptr) != FALSE;
        if (!ok || got == 0)
            break;
        if (have + got > kMaxMessage) {
            ok = false;
            break;
        }
        // Leaves 64 KiB of room beyond the probe, within the limit: 1000 bytes held and 200 probed
        // give a new size of 66736.
        want = std::min<size_t>(kMaxMessage, have + got + 65536);
        at = grow(want);
        std::memcpy(at + have, probe, got);
        have += got;
    }
    CloseHandle(h);
    if (ok)
        grow(have); // the final size
    return ok;
}

} // namespace

// On failure out may hold part of the file, so callers must go by the result.
bool ReadFileBytes(const std::string& path, std::string& out) {
    out.clear();
    return ReadWhole(path, [&](size_t n) {
        out.resize(n);
        return out.data();
    });
}

// Uses the byte array as the buffer of ReadWhole, which avoids a second copy of the message. The
// array is released here if the read fails; otherwise the stream owns it.
GMimeMessage* ParseFile(const std::string& path) {
    GByteArray* array = g_byte_array_new();
    bool ok = ReadWhole(path, [&](size_t n) {
        g_byte_array_set_size(array, guint(n));
        return reinterpret_cast<char*>(array->data);
    });
    if (!ok) {
        g_byte_array_unref(array);
        return nullptr;
    }
    // The stream takes the array: the message's parts read the file's bytes where they lie.
    GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(array);
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    return m;
}

uint32_t ReplaceFileContent(const std::string& path, const std::string& bytes,
                            const std::string& tempSuffix, bool writeThrough) {
    // Makes sure a failure is reported as nonzero even when the system left no error code, as
    // after a short write.
    auto lastErrorOr = [](uint32_t fallback) {
        DWORD e = GetLastError();
        return e ? uint32_t(e) : fallback;
    };
    std::string temp = path + tempSuffix;
    // CREATE_ALWAYS empties a leftover of the same name, and no sharing keeps a second writer from
    // opening the temporary file during the write.
    HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return lastErrorOr(ERROR_CANNOT_MAKE);
    TestPause("temp-opened", path.c_str());
    // Written in two halves so that the pause between them shows a partly written temporary file:
    // 5 bytes go out as 2 and 3.
    size_t half = bytes.size() / 2;
    DWORD put1 = 0, put2 = 0;
    bool ok = WriteFile(h, bytes.data(), DWORD(half), &put1, nullptr) && put1 == half;
    TestPause("temp-half", path.c_str());
    ok = ok && WriteFile(h, bytes.data() + half, DWORD(bytes.size() - half), &put2, nullptr) &&
         put2 == bytes.size() - half && FlushFileBuffers(h);
    // The error is taken before CloseHandle, which could change the last error.
    uint32_t error = ok ? 0 : lastErrorOr(ERROR_WRITE_FAULT);
    CloseHandle(h);
    TestPause("temp-flushed", path.c_str());
    DWORD flags = MOVEFILE_REPLACE_EXISTING | (writeThrough ? MOVEFILE_WRITE_THROUGH : 0);
    // The rename comes after the flush and the close; done earlier, it could put a name on content
    // that is not yet complete on disk.
    if (!error && !MoveFileExA(temp.c_str(), path.c_str(), flags))
        error = lastErrorOr(ERROR_WRITE_FAULT);
    // A failed write or rename leaves path as it was and removes the temporary file.
    if (error) {
        DeleteFileA(temp.c_str());
        return error;
    }
    TestPause("renamed", path.c_str());
    return 0;
}

bool WriteFileAtomic(const std::string& path, const std::string& bytes) {
    return ReplaceFileContent(path, bytes, ".tmp", false) == 0;
}

std::string SidePath(const std::string& messagePath) {
    return messagePath + ".props";
}

// A side file that is missing or cannot be read gives no values. Lines without '=' or with an
// empty key are skipped, and a later line replaces an earlier one with the same key.
SideValues ReadSide(const std::string& messagePath) {
    SideValues values;
    std::string side;
    if (!ReadFileBytes(SidePath(messagePath), side))
        return values;
    size_t pos = 0;
    while (pos < side.size()) {
        size_t end = side.find('\n', pos);
        std::string line =
            side.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? side.size() : end + 1;
        // Trailing blanks go with the line end, so a value does not keep spaces at its end.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        // Splits at the first '=', so "K=a=b" gives key "K" and value "a=b".
        size_t eq = line.find('=');
        if (eq != std::string::npos && eq > 0)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// A key must not contain '=' and neither part may contain a line break, or ReadSide would split
// the text differently.
bool WriteSide(const std::string& messagePath, const SideValues& values) {
    if (values.empty()) {
        DeleteFileA(SidePath(messagePath).c_str());
        return true;
    }
    std::string side;
    for (const auto& [key, value] : values)
        side += key + "=" + value + "\r\n";
    return WriteFileAtomic(SidePath(messagePath), side);
}

GMimeMessage* Parse(const std::string& bytes) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    return m;
}

// The array belongs to the stream, so the bytes are copied out before the stream is released.
std::string Serialize(GMimeObject* object) {
    GMimeStream* stream = g_mime_stream_mem_new();
    g_mime_object_write_to_stream(object, nullptr, stream);
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    std::string out(reinterpret_cast<const char*>(array->data), array->len);
    g_object_unref(stream);
    return out;
}

std::string PartContent(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content)
        return {};
    GMimeStream* stream = g_mime_stream_mem_new();
    // Writing through the data wrapper undoes the transfer encoding, so a base64 part yields its
    // plain bytes. A part without content yields an empty text.
    g_mime_data_wrapper_write_to_stream(content, stream);
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    std::string out(reinterpret_cast<const char*>(array->data), array->len);
    g_object_unref(stream);
    return out;
}

void SetPartContent(GMimePart* part, const std::string& bytes) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    // DEFAULT marks the given bytes as not encoded; the base64 set on the part below applies when
    // the message is written. Marking the wrapper as base64 would make plain bytes be decoded.
    GMimeDataWrapper* wrapper =
        g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(part, wrapper);
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    // The part and the wrapper hold references of their own, so the local ones are dropped.
    g_object_unref(wrapper);
    g_object_unref(stream);
}

// Searches multiparts recursively in their order. An embedded message is neither a multipart nor a
// text part, so its body is not taken for the outer one. The result is borrowed from the message:
// the caller must not release it.
GMimePart* BodyPart(GMimeObject* object, const char* subtype) {
    if (!object)
        return nullptr;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* mp = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(mp); ++i)
            if (GMimePart* p = BodyPart(g_mime_multipart_get_part(mp, i), subtype))
                return p;
        return nullptr;
    }
    if (!GMIME_IS_TEXT_PART(object) || g_mime_part_is_attachment(GMIME_PART(object)))
        return nullptr;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    return g_mime_content_type_is_type(type, "text", subtype) ? GMIME_PART(object) : nullptr;
}

namespace {
// Embedded messages count even when not marked as attachments. The slots take no references, so
// they are valid as long as the message keeps these parts.
void Collect(GMimeObject* parent, GMimeObject* part, gpointer data) {
    auto* out = static_cast<std::vector<AttachmentSlot>*>(data);
    if (GMIME_IS_MESSAGE_PART(part) ||
        (GMIME_IS_PART(part) && g_mime_part_is_attachment(GMIME_PART(part))))
        out->push_back({parent, part});
}
} // namespace

// Clears the list first, so a null message gives an empty list rather than the previous one.
void CollectAttachments(GMimeMessage* message, std::vector<AttachmentSlot>& out) {
    out.clear();
    if (message)
        g_mime_message_foreach(message, &Collect, &out);
}

} // namespace mailstore
