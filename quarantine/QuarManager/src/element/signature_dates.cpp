/*
 * Finds the date of a signature file and turns it into text or element entries.
 * GetSignatureFileDate checks the kind, then sends kinds 1 to 3 through the AnalysisSystem and
 * DefinitionFiles bindings and kind 4 through ShieldExcl.dll; both paths fill the same 16-byte
 * block, which it copies into a SYSTEMTIME. CollectSignatureDates calls it for three kinds and
 * skips those that fail. The loaded exclusion libraries are shared state behind a mutex.
 */
#include "signature_dates.h"

#include "bindings.h"
#include "codes.h"
#include "text.h"
#include "utilities.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace qelement {

namespace {

#pragma pack(push, 1)
// The caller must set `size` to 16 before passing this block, since both readers refuse another
// value with kInvalidData.
struct SignatureFileInfo16 {
    uint32_t size; // 16
    uint32_t version;
    uint8_t day;
    uint8_t month;
    uint16_t year;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t spare;
};
#pragma pack(pop)
static_assert(sizeof(SignatureFileInfo16) == 16);

const char* file_of(uint32_t kind) {
    switch (kind) {
    case 1:
        return "Klt.sig";
    case 2:
        return "KltExp.sig";
    case 3:
        return "KltT.sig";
    case 4:
        return "Nivex.sig";
    default:
        return nullptr;
    }
}

// A null or empty folder means the manager module's own folder. The result ends in a backslash, so
// a file name can be appended directly.
std::string folder_or_module(const char* folder) {
    std::string f = folder && *folder ? folder : Utf8ToAnsi(GetManagerModuleFolder());
    return WithBackslash(f.substr(0, 1040));
}

// Opens two layers, the analysis system and then the definition files on its context, and frees
// them in the opposite order. Unless all queries and the time conversion succeed, the result stays
// kNoSignatureInfo.
int read_signature_file_info(uint32_t kind, const char* folder, SignatureFileInfo16* out) {
    if (!out)
        return kInvalidParameter;
    if (out->size != sizeof(SignatureFileInfo16))
        return kInvalidData;
    std::string dir = folder_or_module(folder);
    std::string path = dir + file_of(kind);
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return kNotFound;
    int result = kNoSignatureInfo;
    try {
        bind::AnalysisSystem as(dir.c_str());
        void* ctx = as.AS_InitializeAnalysisSystem(nullptr, dir.c_str(), 1);
        if (!ctx)
            return result;
        bind::DefinitionFiles mdfs(dir.c_str());
        if (mdfs.MDFS_InitializeMalwareDefinitionFileSubsystem(ctx, W(path.c_str()), 1) == 0) {
            int has = 0, version = 0, seconds = 0;
            // The short-circuit order matters: item 3 tells whether there is information at all,
            // and items 1 and 2 are read only after that.
            if (mdfs.MDFS_GetInfoInt(ctx, 3, W(&has)) == 0 && has != 0 &&
                mdfs.MDFS_GetInfoInt(ctx, 1, W(&version)) == 0 &&
                mdfs.MDFS_GetInfoInt(ctx, 2, W(&seconds)) == 0) {
                // Seconds since 1970 to local time.
                uint64_t t =
                    (static_cast<uint64_t>(static_cast<uint32_t>(seconds)) + 11644473600ull) *
                    10000000ull;
                FILETIME utc{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)}, local{};
                SYSTEMTIME st{};
                if (FileTimeToLocalFileTime(&utc, &local) && FileTimeToSystemTime(&local, &st)) {
                    out->version = static_cast<uint32_t>(version);
                    out->year = st.wYear;
                    out->month = static_cast<uint8_t>(st.wMonth);
                    out->day = static_cast<uint8_t>(st.wDay);
                    out->hour = static_cast<uint8_t>(st.wHour);
                    out->minute = static_cast<uint8_t>(st.wMinute);
                    out->second = static_cast<uint8_t>(st.wSecond);
                    result = 0;
                }
            }
            mdfs.MDFS_FreeMalwareDefinitionFileSubsystem(ctx);
        }
        as.AS_FreeAnalysisSystem(ctx);
        return result;
    } catch (const DllException& e) {
        return static_cast<int>(e.GetErrorCode());
    } catch (...) {
        return kUnexpected;
    }
}

// ShieldExcl.dll per folder, loaded by its full path and kept for the process's lifetime; the
// current directory is left alone.
struct ExclusionLibraries {
    std::mutex lock;
    std::map<std::string, HMODULE> byFolder;
};

ExclusionLibraries& exclusion_libraries() {
    static ExclusionLibraries l;
    return l;
}

// Kind 4 only: asks the folder's own ShieldExcl.dll about Nivex.sig and takes version and time
// from the block it fills.
int read_exclusion_file_info(const char* folder, SignatureFileInfo16* out) {
    if (!out)
        return kInvalidParameter;
    if (out->size != sizeof(SignatureFileInfo16))
        return kInvalidData;
    std::string dir = folder_or_module(folder);
    std::string key = dir;
    // Windows paths ignore case, so "C:\Data\" and "c:\data\" must share one map entry and one
    // loaded library.
    for (char& c : key)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    HMODULE lib = nullptr;
    {
        auto& l = exclusion_libraries();
        // Held across the load, so two threads cannot both load the library for one folder. A
        // failed load is not stored, and the next call tries again.
        std::lock_guard<std::mutex> g(l.lock);
        auto it = l.byFolder.find(key);
        if (it != l.byFolder.end()) {
            lib = it->second;
        } else {
            int r = bind::LoadModuleFromFolder(&lib, dir.c_str(), "ShieldExcl.dll");
            if (r != 0)
                return r;
            l.byFolder[key] = lib;
        }
    }
    using InfoFn = int (*)(const char*, uint8_t*);
    auto fn = reinterpret_cast<InfoFn>(GetProcAddress(lib, "SHIELDEXCL_GetFileInfo"));
    if (!fn)
        return static_cast<int>(GetLastError());
    uint8_t block[44] = {};
    std::string path = dir + "Nivex.sig";
    int r = fn(path.c_str(), block);
    if (r != 0)
        return r;
    SYSTEMTIME st{};
    memcpy(&out->version, block, 4);
    // The version is in bytes 0 to 3 and a 16-byte SYSTEMTIME in bytes 24 to 39, inside the
    // 44-byte block.
    memcpy(&st, block + 24, sizeof(st));
    out->year = st.wYear;
    out->month = static_cast<uint8_t>(st.wMonth);
    out->day = static_cast<uint8_t>(st.wDay);
    out->hour = static_cast<uint8_t>(st.wHour);
    out->minute = static_cast<uint8_t>(st.wMinute);
    out->second = static_cast<uint8_t>(st.wSecond);
    return 0;
}

} // namespace

int GetSignatureFileDate(uint32_t kind, const char* folder, SYSTEMTIME* out) {
    // The kind is checked before the pointer, so a bad kind with a null `out` gives kInvalidData.
    // It also keeps file_of from returning null to the reader.
    if (kind < 1 || kind > 4)
        return kInvalidData;
    if (!out)
        return kInvalidParameter;
    SignatureFileInfo16 info{};
    info.size = sizeof(info);
    int r = kind == 4 ? read_exclusion_file_info(folder, &info)
                      : read_signature_file_info(kind, folder, &info);
    if (r != 0)
        return r;
    *out = SYSTEMTIME{};
    out->wYear = info.year;
    out->wMonth = info.month;
    out->wDay = info.day;
    out->wHour = info.hour;
    out->wMinute = info.minute;
    out->wSecond = info.second;
    return 0;
}

std::string FormatSignatureDate(const SYSTEMTIME* t) {
    if (!t) {
        SetLastError(kInvalidParameter);
        return {};
    }
    // Even with 5 digits in all six fields the text needs 35 characters, so 64 are enough; the cut
    // to 19 fixes the length of the result.
    char buf[64];
    snprintf(buf, sizeof(buf), "%04i-%02i-%02i %02i:%02i:%02i", t->wYear, t->wMonth, t->wDay,
             t->wHour, t->wMinute, t->wSecond);
    // Clears the last error so that a caller can tell success from the null case, which also
    // returns a string.
    SetLastError(0);
    return std::string(buf).substr(0, 19);
}

// Entries are packed without gaps: if kind 2 fails, kind 4 lands in out[1] and the count is 2.
// Entries past the count are left unwritten.
uint32_t CollectSignatureDates(const char* folder, QELEMENT_SIGNATURE_ENTRY out[3]) {
    uint32_t n = 0;
    for (uint32_t kind : {1u, 2u, 4u}) {
        SYSTEMTIME st{};
        if (GetSignatureFileDate(kind, folder, &st) != 0)
            continue;
        out[n] = QELEMENT_SIGNATURE_ENTRY{};
        out[n].kind = kind;
        CopyText(out[n].date, sizeof(out[n].date), FormatSignatureDate(&st));
        ++n;
    }
    return n;
}

} // namespace qelement
