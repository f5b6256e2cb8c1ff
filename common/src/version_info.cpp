// Version information, the product version record, path fingerprints and memory size.
#include "common/version_info.h"

#include "common/md5.h"
#include "common/registry_helpers.h"
#include "common/variant.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The three functions of Version.dll, bound for one use.
class VersionLibrary {
public:
    using SizeFn = DWORD(WINAPI*)(LPCSTR, LPDWORD);
    using InfoFn = BOOL(WINAPI*)(LPCSTR, DWORD, DWORD, LPVOID);
    using QueryFn = BOOL(WINAPI*)(LPCVOID, LPCSTR, LPVOID*, UINT*);

    // A missing library or export leaves its pointer null. ready() then answers false, so Read
    // gives null and Query false without calling through it.
    VersionLibrary() {
        module_ = LoadLibraryA("Version.dll");
        if (!module_)
            return;
        size_ = reinterpret_cast<SizeFn>(GetProcAddress(module_, "GetFileVersionInfoSizeA"));
        info_ = reinterpret_cast<InfoFn>(GetProcAddress(module_, "GetFileVersionInfoA"));
        query_ = reinterpret_cast<QueryFn>(GetProcAddress(module_, "VerQueryValueA"));
    }
    ~VersionLibrary() {
        if (module_)
            FreeLibrary(module_);
    }
    // A copy would free the same module a second time.
    VersionLibrary(const VersionLibrary&) = delete;
    VersionLibrary& operator=(const VersionLibrary&) = delete;

    bool ready() const { return size_ && info_ && query_; }
    // The version data of a file in a zeroed heap block (free()); null when it has none.
    void* Read(const char* path) const {
        if (!ready())
            return nullptr;
        DWORD handle = 0;
        DWORD size = size_(path, &handle);
        if (size == 0)
            return nullptr;
        void* data = std::calloc(1, size);
        // On failure the block is released here, so the caller gets either filled version data or
        // null.
        if (data && !info_(path, 0, size, data)) {
            std::free(data);
            data = nullptr;
        }
        return data;
    }
    // The value returned points into data, so it must be used or copied before that block is
    // freed.
    bool Query(const void* data, const char* block, void** value, UINT* length) const {
        return ready() && query_(data, block, value, length);
    }

private:
    HMODULE module_ = nullptr;
    SizeFn size_ = nullptr;
    InfoFn info_ = nullptr;
    QueryFn query_ = nullptr;
};

// Mirrors one entry of the translation table, which is copied over it byte for byte: two 16-bit
// values, language first. Order and size must stay.
struct Translation {
    WORD language;
    WORD codePage;
};

// Takes only the first entry of the table. A value shorter than the four bytes of one entry counts
// as none.
bool FirstTranslation(const VersionLibrary& lib, const void* data, Translation* out) {
    void* value = nullptr;
    UINT length = 0;
    if (!lib.Query(data, "\\VarFileInfo\\Translation", &value, &length) || !value ||
        length < sizeof(Translation))
        return false;
    std::memcpy(out, value, sizeof *out);
    return true;
}

// Accepts one to five plain digits up to 65535, with no sign or space: "65535" passes, "65536" and
// "000001" do not. The length limit also keeps the sum from overflowing. On failure out is
// untouched.
bool ParseNumber(const std::string& piece, DWORD* out) {
    if (piece.empty() || piece.size() > 5)
        return false;
    DWORD v = 0;
    for (char c : piece) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<DWORD>(c - '0');
    }
    if (v > 0xFFFF)
        return false;
    *out = v;
    return true;
}

} // namespace

void FormatFileVersion(const char* fileVersion, char* buffer) {
    if (!buffer)
        return;
    unsigned numbers[4] = {0, 0, 0, 0};
    int taken = 0;
    const char* p = fileVersion ? fileVersion : "";
    while (*p && taken < 4) {
        // A run of separators is skipped as one, so "6, 0, 1" yields three parts and no empty
        // ones.
        size_t skip = std::strspn(p, " .,");
        p += skip;
        size_t n = std::strcspn(p, " .,");
        // Only separators were left, as in "1.2. ", so there is no further part.
        if (n == 0)
            break;
        // The third byte stays zero and ends the text for atoi.
        char piece[3] = {0, 0, 0};
        std::memcpy(piece, p, n < 2 ? n : 2);
        int v = std::atoi(piece); // two characters: -9 to 99
        numbers[taken++] = v < 0 ? 0u : static_cast<unsigned>(v);
        p += n;
    }
    // Four two-digit numbers and three dots make 11 characters, which with the terminator fill the
    // 12 bytes exactly.
    std::snprintf(buffer, 12, "%02u.%02u.%02u.%02u", numbers[0] % 100, numbers[1] % 100,
                  numbers[2] % 100, numbers[3] % 100);
}

// Writes the buffer, 12 bytes as for FormatFileVersion, only when it returns true; on false the
// caller must supply its own text.
bool GetFileVersionText(const char* path, char* buffer) {
    if (!path || !buffer)
        return false;
    VersionLibrary lib;
    void* data = lib.Read(path);
    if (!data)
        return false;
    bool ok = false;
    Translation t{};
    if (FirstTranslation(lib, data, &t)) {
        char block[64];
        // The string table is named by language and code page as eight hex digits: 0x0409 and
        // 0x04b0 give "\StringFileInfo\040904b0\FileVersion".
        std::snprintf(block, sizeof block, "\\StringFileInfo\\%04x%04x\\%s", t.language, t.codePage,
                      "FileVersion");
        void* value = nullptr;
        UINT length = 0;
        if (lib.Query(data, block, &value, &length) && value && length) {
            // Bounded by the reported length, so the value is not read past its end if it lacks a
            // terminator.
            std::string text(static_cast<const char*>(value),
                             strnlen(static_cast<const char*>(value), length));
            FormatFileVersion(text.c_str(), buffer);
            ok = true;
        }
    }
    std::free(data);
    return ok;
}

// Trailing backslash and letter case do not count: "C:\DATA\" and "c:\data" give the same 32
// characters when their short paths agree. A null path gives an empty string.
void HashShortPath(const char* path, char output[33]) {
    if (!output)
        return;
    output[0] = '\0';
    if (!path)
        return;
    char text[MAX_PATH + 1];
    DWORD n = GetShortPathNameA(path, text, MAX_PATH);
    // Zero means the short name could not be had, for example because the path does not exist, and
    // a large value means it did not fit. The path is then hashed as given, cut at MAX_PATH
    // characters.
    if (n == 0 || n >= MAX_PATH) {
        std::strncpy(text, path, MAX_PATH);
        text[MAX_PATH] = '\0';
    }
    size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] == '\\')
        text[--length] = '\0';
    CharUpperBuffA(text, static_cast<DWORD>(length));
    unsigned char digest[16] = {};
    Md5Context* md5 = nullptr;
    if (MD5Init(&md5)) {
        MD5Update(md5, text, length);
        MD5Final(md5, digest);
    }
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // The low half of each byte comes first, so 0x1F is written "f1", not the usual "1f".
        // Stored fingerprints compare equal only while this order stays.
        output[2 * i] = kDigits[digest[i] & 0xF];
        output[2 * i + 1] = kDigits[digest[i] >> 4];
    }
    output[32] = '\0';
}

// Both texts are allocated here and belong to the caller, who releases them with
// FreeProductVersionInfo. Old pointers in info are overwritten without being freed, so release a
// filled record before using it again.
void GetProductVersionInfo(const char* text, ProductVersionInfo* info) {
    if (!info)
        return;
    info->size = 12;
    info->pathHash = static_cast<char*>(std::calloc(1, kVersionTextSize));
    info->versionText = static_cast<char*>(std::calloc(1, kVersionTextSize));
    // Keeps both texts or neither: the release call frees whichever was allocated and leaves both
    // pointers null.
    if (!info->pathHash || !info->versionText) {
        FreeProductVersionInfo(info);
        return;
    }
    // The two extra bytes leave room for the backslash added below and the terminator.
    char folder[MAX_PATH + 2] = "";
    if (!GetSetupPath(folder, MAX_PATH))
        folder[0] = '\0';
    size_t length = std::strlen(folder);
    if (length == 0 || folder[length - 1] != '\\')
        std::strcat(folder, "\\");
    HashShortPath(folder, info->pathHash);

    char program[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, program, sizeof program);
    const char* name = std::strrchr(program, '\\');
    name = name ? name + 1 : program;
    // Joins the setup folder with the running program's file name, so the version comes from the
    // file in the setup folder, wherever the program itself was started from.
    std::string file = std::string(folder) + name;
    char fileVersion[12];
    if (!GetFileVersionText(file.c_str(), fileVersion))
        std::strcpy(fileVersion, "00.00.00.00");

    char normal[16] = "";
    // One byte less than the array, so the terminator set after the read stays outside the space
    // handed over.
    DWORD normalSize = sizeof normal - 1;
    short numbers[4] = {0, 0, 0, 0};
    if (RegReadSzHKLM(kSetupKeyPath, "Normal", normal, &normalSize)) {
        normal[sizeof normal - 1] = '\0';
        // Numbers missing from the text keep their 0: "5.2" gives 5, 2, 0, 0.
        std::sscanf(normal, "%hd.%hd.%hd.%hd", &numbers[0], &numbers[1], &numbers[2], &numbers[3]);
    }
    DWORD productCode = 0;
    if (!RegReadDwordHKLM(kSetupKeyPath, "PRODUCTID", &productCode))
        productCode = 0;
    // Bounded: large numbers or a long text are cut at 32 characters.
    std::string version = std::to_string(productCode);
    char numbersText[48];
    std::snprintf(numbersText, sizeof numbersText, "%02d%02d%02d%04d", numbers[0], numbers[1],
                  numbers[2], numbers[3]);
    version = std::string(version.size() < 4 ? 4 - version.size() : 0, '0') + version +
              numbersText + (text ? text : "") + fileVersion;
    // Cutting to one less than the allocated size leaves room for the terminator, which the copy
    // below includes.
    version.resize(std::min(version.size(), kVersionTextSize - 1));
    std::memcpy(info->versionText, version.c_str(), version.size() + 1);
}

// The pointers are nulled after the release, so a second call on the same record does nothing
// more.
void FreeProductVersionInfo(ProductVersionInfo* info) {
    if (!info)
        return;
    std::free(info->pathHash);
    std::free(info->versionText);
    info->pathHash = nullptr;
    info->versionText = nullptr;
}

// Both outputs are cleared before the arguments are checked. On return *versionData may be set
// even when the answer is false, so the caller must free() it in either case.
bool GetModuleFixedVersion(const char* moduleName, FixedVersionBlock* output, void** versionData) {
    if (output)
        std::memset(output, 0, sizeof *output);
    if (versionData)
        *versionData = nullptr;
    if (!moduleName || !output || !versionData)
        return false;
    // This lookup adds no reference, so only a module loaded below is freed at the end.
    HMODULE module = GetModuleHandleA(moduleName);
    HMODULE loaded = nullptr;
    if (!module) {
        // Keeps Windows from showing an error box when the load fails; the previous mode is put
        // back straight after.
        UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS);
        loaded = module = LoadLibraryA(moduleName);
        SetErrorMode(mode);
    }
    bool ok = false;
    char path[MAX_PATH];
    if (module && GetModuleFileNameA(module, path, sizeof path)) {
        VersionLibrary lib;
        void* data = lib.Read(path);
        if (data) {
            *versionData = data;
            void* value = nullptr;
            UINT length = 0;
            // The root block "\" is the fixed version structure; its length is checked before the
            // copy so that nothing past it is read.
            if (lib.Query(data, "\\", &value, &length) && value && length >= sizeof *output) {
                std::memcpy(output, value, sizeof *output);
                // With a wrong signature the answer is false, although output already holds the
                // copied bytes.
                ok = output->signature == kFixedVersionSignature;
            }
        }
    }
    if (loaded)
        FreeLibrary(loaded);
    return ok;
}

// Takes the language from the version resource of user32.dll, and falls back to the user's default
// language when that cannot be read.
LANGID GetSystemUILanguage() {
    VersionLibrary lib;
    char path[MAX_PATH];
    HMODULE user32 = LoadLibraryA("user32.dll");
    bool named = user32 && GetModuleFileNameA(user32, path, sizeof path);
    if (user32)
        FreeLibrary(user32);
    // Without a full path the bare file name is used, which leaves the search to the system.
    if (!named)
        std::strcpy(path, "user32.dll");
    void* data = lib.Read(path);
    Translation t{};
    bool found = data && FirstTranslation(lib, data, &t);
    std::free(data);
    return found ? t.language : GetUserDefaultLangID();
}

// Packs three or four numbers into two halves: "1.2.3" gives high 0x00010002 and low 0x00030000,
// "10.0.19041.1" gives 0x000A0000 and 0x4A610001. Only a null argument sets the last error;
// malformed text just returns false. On failure both outputs are untouched.
bool ParseVersionString(const char* text, DWORD* high, DWORD* low) {
    if (!text || !high || !low) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::vector<DWORD> numbers;
    std::string s = text;
    size_t start = 0;
    while (true) {
        size_t dot = s.find('.', start);
        DWORD v = 0;
        // An empty piece fails here, so "1..2" and a trailing dot are refused.
        if (!ParseNumber(
                s.substr(start, dot == std::string::npos ? std::string::npos : dot - start), &v))
            return false;
        numbers.push_back(v);
        // Stops once a fifth number is read, which is enough for the count check below to refuse
        // the text.
        if (dot == std::string::npos || numbers.size() > 4)
            break;
        start = dot + 1;
    }
    if (numbers.size() < 3 || numbers.size() > 4)
        return false;
    if (numbers.size() == 3)
        numbers.push_back(0);
    *high = numbers[0] << 16 | numbers[1];
    *low = numbers[2] << 16 | numbers[3];
    return true;
}

int CompareVersionStrings(const char* first, const char* second) {
    DWORD h1, l1, h2, l2;
    if (!ParseVersionString(first, &h1, &l1) || !ParseVersionString(second, &h2, &l2))
        return 0;
    if (h1 != h2)
        return h2 > h1 ? 1 : -1;
    if (l1 != l2)
        return l2 > l1 ? 1 : -1;
    return 0;
}

DWORD GetTotalPhysicalMemoryMB() {
    unsigned long long total = 0;
    MEMORYSTATUSEX ex{};
    ex.dwLength = sizeof ex;
    if constexpr (common::kTaskBuild) {
        if (GlobalMemoryStatusEx(&ex))
            total = ex.ullTotalPhys;
    } else {
        // Here the function is looked up at run time, and GlobalMemoryStatus answers when it is
        // absent or fails.
        HMODULE kernel = GetModuleHandleA("Kernel32.dll");
        auto fn = kernel ? reinterpret_cast<BOOL(WINAPI*)(LPMEMORYSTATUSEX)>(
                               GetProcAddress(kernel, "GlobalMemoryStatusEx"))
                         : nullptr;
        if (fn && fn(&ex)) {
            total = ex.ullTotalPhys;
        } else {
            MEMORYSTATUS status{};
            status.dwLength = sizeof status;
            GlobalMemoryStatus(&status);
            total = status.dwTotalPhys;
        }
    }
    // Rounds up to whole megabytes: 1048576 bytes give 1, 1048577 give 2, and an unknown total of
    // 0 stays 0.
    return static_cast<DWORD>((total + 1048575ull) / 1048576ull);
}
