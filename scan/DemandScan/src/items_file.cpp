/*
 * Passes a scan request between processes as a file: GenerarFicheroItems encodes and writes it,
 * CargarFicheroItems loads and decodes it. The stream carries no tags or version, so
 * EncodeItemsFile and DecodeItemsFile must name the same fields in the same order, and a change to
 * one needs the same change in the other. Both ends get their folder from ItemsFolder, which is
 * how the reader can refuse a path that lies elsewhere.
 */
#include "items_file.h"

#include "common/byte_reader.h"
#include "common/registry_helpers.h"
#include "platform/win32.h"
#include "security.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace demandscan {
namespace {

void PutU32(std::string& out, uint32_t v) {
    uint8_t b[4];
    common::store_u32le(b, v);
    out.append(reinterpret_cast<const char*>(b), 4);
}

void PutString(std::string& out, const char* text, size_t limit) {
    // The bounded length keeps the read inside a fixed array even when it has no terminator. A
    // null text is written as length 0, the same bytes as an empty one.
    size_t n = text ? strnlen(text, limit) : 0;
    PutU32(out, uint32_t(n));
    out.append(text ? text : "", n);
}

// A counted string into a field of `width` bytes (terminator included); null `out` reads it
// to the heap copy in `heap`.
bool GetString(common::ByteReader& r, char* out, size_t width, std::string* heap) {
    uint32_t n;
    const uint8_t* p;
    if (!r.u32le(&n) || !r.has(n, 1))
        return false;
    // One byte is kept for the terminator: a field of 8 bytes takes at most 7 characters. The
    // writer limits its fixed fields to sizeof - 1 for the same reason.
    if (out && n >= width)
        return false;
    if (!r.bytes(n, &p))
        return false;
    if (out) {
        std::memcpy(out, p, n);
        out[n] = '\0';
    } else {
        heap->assign(reinterpret_cast<const char*>(p), n);
    }
    return true;
}

bool FullPath(const char* path, std::string* out) {
    char buffer[MAX_PATH + 1];
    DWORD n = GetFullPathNameA(path, sizeof buffer, buffer, nullptr);
    // On success the call returns the length without the terminator; when the buffer is too small
    // it returns the size needed. A result of sizeof buffer or more therefore means the path was
    // not stored.
    if (n == 0 || n >= sizeof buffer)
        return false;
    out->assign(buffer, n);
    return true;
}

} // namespace

std::string EncodeItemsFile(const DEMANDSCAN_DATOS_ANALISIS& request, uint32_t tasks,
                            const ItemList* items) {
    std::string out;
    PutString(out, request.configFile, sizeof request.configFile - 1);
    PutU32(out, request.hidden ? 1 : 0);
    PutU32(out, request.agentTask ? 1 : 0);
    PutString(out, request.scanId, sizeof request.scanId - 1);
    PutU32(out, request.origin);
    PutU32(out, request.instance);
    PutU32(out, request.windowOption);
    PutU32(out, request.scanType);
    PutU32(out, request.reserved);
    PutU32(out, request.showWindow ? 1 : 0);
    PutU32(out, tasks);
    // The count must equal the number of records that follow, because the reader relies on it
    // alone to know where the items end.
    PutU32(out, items ? uint32_t(items->size()) : 0);
    if (items)
        for (const auto& item : *items) {
            PutU32(out, item.type);
            PutString(out, item.path, item.path ? std::strlen(item.path) : 0);
            PutU32(out, item.mailKind);
            PutU32(out, item.mailDetail);
        }
    return out;
}

// On failure the request and the list may already hold part of the stream, so a caller must
// discard both when this returns false.
bool DecodeItemsFile(const uint8_t* data, size_t size, uint32_t* tasks,
                     DEMANDSCAN_DATOS_ANALISIS* request, ItemList* items) {
    if (!tasks || !request || !items)
        return false;
    common::ByteReader r(data, size);
    uint32_t flag;
    if (!GetString(r, request->configFile, sizeof request->configFile, nullptr))
        return false;
    if (!r.u32le(&flag))
        return false;
    request->hidden = flag == 1;
    if (!r.u32le(&flag))
        return false;
    request->agentTask = flag == 1;
    if (!GetString(r, request->scanId, sizeof request->scanId, nullptr))
        return false;
    if (!r.u32le(&request->origin) || !r.u32le(&request->instance) ||
        !r.u32le(&request->windowOption) || !r.u32le(&request->scanType) ||
        !r.u32le(&request->reserved) || !r.u32le(&flag))
        return false;
    request->showWindow = flag == 1;
    uint32_t count;
    if (!r.u32le(tasks) || !r.u32le(&count))
        return false;
    // Checked before the loop so that a false count is refused at once. The smallest record is 16
    // bytes: type, path length, mail kind and mail detail at 4 bytes each, with an empty path. A
    // count of 3 thus needs at least 48 bytes left.
    if (count > kMaxItemsInFile || !r.has(count, 16))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        DEMANDSCAN_ITEM item{};
        std::string path;
        if (!r.u32le(&item.type) || !GetString(r, nullptr, 0, &path) || !r.u32le(&item.mailKind) ||
            !r.u32le(&item.mailDetail))
            return false;
        // An empty stored path is written for a null one.
        item.path = path.empty() ? nullptr : path.data();
        // The item merely borrows the local string's buffer, which dies at the end of this pass;
        // Add stores its own copy. Its cloning also resets the mail fields of items that are not
        // of a mail type, whatever the file held.
        if (!items->Add(item))
            return false;
    }
    return true;
}

bool ItemsFolder(std::string* folder) {
    char dir[MAX_PATH + 1] = "";
    if (!GetProductDir(dir, MAX_PATH) || !dir[0])
        return false;
    std::string out = dir;
    if (out.back() != '\\')
        out += '\\';
    out += "Temp\\";
    if (out.size() >= MAX_PATH - 14)
        return false;
    DWORD attributes = GetFileAttributesA(out.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        OwnedDescriptor sd;
        if (!sd.FromText(kItemsFolderSddl))
            return false;
        SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
        if (!CreateDirectoryA(out.c_str(), &sa)) {
            // Another process may have created the folder after the attribute check; that counts
            // as success.
            if (GetLastError() != ERROR_ALREADY_EXISTS)
                return false;
        } else if (!SetFileSecurityA(out.c_str(), DACL_SECURITY_INFORMATION, sd.get())) {
            // A folder that could not be protected is not used.
            RemoveDirectoryA(out.c_str());
            return false;
        }
    } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return false;
    }
    *folder = out;
    return true;
}

bool PathInFolder(const char* path, const std::string& folder) {
    std::string full, base;
    // Making both paths full first resolves parts such as "..", so the prefix comparison below
    // works on the real location rather than on the spelling.
    if (!path || !FullPath(path, &full) || !FullPath(folder.c_str(), &base))
        return false;
    // Without the closing backslash, a base of C:\P\Temp would also match C:\P\TempX\a.tmp.
    if (base.empty() || base.back() != '\\')
        base += '\\';
    if (full.size() <= base.size() || _strnicmp(full.c_str(), base.c_str(), base.size()) != 0)
        return false;
    return full.find('\\', base.size()) == std::string::npos;
}

bool GenerarFicheroItems(const DEMANDSCAN_DATOS_ANALISIS* request, uint32_t tasks,
                         const ItemList* items, char* path, size_t size, const char* readerSid) {
    if (!request || !path || size == 0)
        return false;
    try {
        std::string folder;
        if (!ItemsFolder(&folder))
            return false;
        std::string sddl;
        if (!ItemsFileSddl(readerSid, &sddl))
            return false;
        OwnedDescriptor sd;
        if (!sd.FromText(sddl.c_str()))
            return false;
        std::string bytes = EncodeItemsFile(*request, tasks, items);
        // Mixing the tick count with the process id makes it likely that writers running at the
        // same time start from different names.
        DWORD seed = (GetTickCount() ^ (GetCurrentProcessId() * 40503u)) & 0xFFFF;
        for (DWORD attempt = 0; attempt < 0x10000; ++attempt) {
            // The mask wraps the search round: a seed of FFFE tries FFFE, FFFF, skips 0 and goes
            // on with 1, so 65535 names can be tried before giving up.
            DWORD unique = (seed + attempt) & 0xFFFF;
            if (unique == 0)
                continue;
            char name[32];
            std::snprintf(name, sizeof name, "DAT%X.tmp", unsigned(unique));
            std::string final = folder + name;
            // Tested for each name because the hex part has one to four digits; the added 1 is the
            // terminator copied to the caller.
            if (final.size() + 1 > size)
                return false;
            if (GetFileAttributesA(final.c_str()) != INVALID_FILE_ATTRIBUTES)
                continue;
            std::string part = final + ".part";
            SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
            // CREATE_NEW makes the claim on the name atomic: if two writers pick the same one, the
            // second gets an "exists" error and moves on. Any other error would likely repeat for
            // each name, so it ends the search.
            HANDLE f = CreateFileA(part.c_str(), GENERIC_WRITE | DELETE, 0, &sa, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            if (f == INVALID_HANDLE_VALUE) {
                if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)
                    continue;
                return false;
            }
            DWORD put = 0;
            // The DACL is applied before the first byte is written, and a short write counts as
            // failure. Flushing comes before the rename so that the final name does not appear
            // ahead of its contents.
            bool ok = SetFileSecurityA(part.c_str(), DACL_SECURITY_INFORMATION, sd.get()) &&
                      WriteFile(f, bytes.data(), DWORD(bytes.size()), &put, nullptr) &&
                      put == bytes.size() && FlushFileBuffers(f);
            // The file was opened without sharing, so the handle must be closed before the rename
            // can open it.
            CloseHandle(f);
            // Without the replace flag the move fails if the final name exists, so another
            // writer's file is never overwritten.
            if (ok && MoveFileExA(part.c_str(), final.c_str(), MOVEFILE_WRITE_THROUGH)) {
                std::memcpy(path, final.c_str(), final.size() + 1);
                return true;
            }
            DeleteFileA(part.c_str());
            // After a failed rename, an existing final name means a collision and the search goes
            // on; otherwise the failure has another cause and is final.
            if (!ok || GetFileAttributesA(final.c_str()) == INVALID_FILE_ATTRIBUTES)
                return false;
            // The name was taken between the check and the rename: try the next one.
        }
        return false;
    } catch (...) {
        return false;
    }
}

bool CargarFicheroItems(const char* path, uint32_t* tasks, DEMANDSCAN_DATOS_ANALISIS* request,
                        ItemList* items) {
    if (!path || !tasks || !request || !items)
        return false;
    try {
        std::string folder;
        // The location is checked before the file is opened, so a path outside the folder is never
        // read.
        if (!ItemsFolder(&folder) || !PathInFolder(path, folder))
            return false;
        HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE)
            return false;
        std::vector<uint8_t> bytes;
        uint8_t chunk[65536];
        bool ok = true;
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(f, chunk, sizeof chunk, &got, nullptr)) {
                ok = false;
                break;
            }
            // A successful read of zero bytes marks the end of the file.
            if (got == 0)
                break;
            // Tested before the chunk is appended, so the buffer never exceeds the limit. Exactly
            // 64 MiB, or 1024 full chunks, is accepted; one byte more fails.
            if (bytes.size() + got > kMaxItemsFileBytes) {
                ok = false;
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        CloseHandle(f);
        return ok && DecodeItemsFile(bytes.data(), bytes.size(), tasks, request, items);
    } catch (...) {
        return false;
    }
}

} // namespace demandscan
