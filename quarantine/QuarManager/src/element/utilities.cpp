/*
 * Wraps Windows services: a cross-session mutex, OS classification, registry probes, MD5, code
 * page conversion, and folder expansion and creation. OS details are detected once under g_os_lock
 * and then copied out of g_os. CreateFolderPath sends its path through ExpandFolderPlaceholder,
 * which asks placeholder_value, which tries the environment and then the registry, with a last
 * place only for the NT family. Failures come back as codes, booleans or the thread's last error,
 * depending on the function, so callers must check the matching one.
 */
#include "utilities.h"

#include "codes.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace qelement {

// ---- named mutex ----

namespace {

// LocalSystem and Administrators full; everyone else may wait and release.
constexpr const char* kMutexSddl = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;WD)";

} // namespace

NamedMutex::NamedMutex(const std::string& name) {
    // The prefix test is case-sensitive and avoids doubling: "Store" becomes "Global\Store", while
    // "Global\Store" stays as it is.
    std::string full = name.rfind("Global\\", 0) == 0 ? name : "Global\\" + name;
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof(sa);
    sa.bInheritHandle = FALSE;
    // If the conversion fails, the mutex is still created, but with the default descriptor.
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA(kMutexSddl, SDDL_REVISION_1, &sd,
                                                             nullptr))
        sa.lpSecurityDescriptor = sd;
    // Created unowned, so ownership comes only through Wait. For an existing mutex this call asks
    // for full access, which the descriptor above denies to ordinary users; hence the narrower
    // request that follows.
    handle_ = CreateMutexA(sa.lpSecurityDescriptor ? &sa : nullptr, FALSE, full.c_str());
    if (!handle_) // another user's mutex of the same name: join it with the rights it grants
        handle_ = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, full.c_str());
    // Saved before LocalFree, which may replace the last error; Wait hands it out later.
    if (!handle_)
        create_error_ = GetLastError();
    if (sd)
        LocalFree(sd);
}

NamedMutex::~NamedMutex() {
    Close();
}

int NamedMutex::Wait(DWORD ms) {
    // After Close there is no handle and usually no creation error either, so kUnexpected keeps
    // the answer from being 0, which would mean ownership.
    if (!handle_)
        return create_error_ ? static_cast<int>(create_error_) : kUnexpected;
    DWORD r = WaitForSingleObject(handle_, ms);
    // Abandoned means that the previous owner's thread ended without releasing. The caller owns
    // the mutex now, but the data it guards may be half changed.
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED)
        return 0;
    if (r == WAIT_TIMEOUT)
        return kTimeout;
    return static_cast<int>(GetLastError());
}

// Windows lets only the owning thread release a mutex, so this has to run on the thread whose Wait
// returned 0.
int NamedMutex::Release() {
    if (handle_)
        ReleaseMutex(handle_);
    return 0;
}

void NamedMutex::Close() {
    if (handle_) {
        CloseHandle(handle_);
        // Clearing the handle lets the destructor run after an explicit Close without closing it
        // twice.
        handle_ = nullptr;
    }
}

// ---- OS information ----

namespace {

// Guards g_os and g_os_done.
std::mutex g_os_lock;
ManagerOSInfo g_os;
bool g_os_done = false;

// Appends as much as fits and keeps the terminator: after "Microsoft Windows XP" (20 characters)
// room is 100 - 1 - 20 = 79. The name must already be terminated, or room would wrap round.
void append_name(ManagerOSInfo& out, const char* text) {
    size_t have = strnlen(out.name, sizeof(out.name));
    size_t room = sizeof(out.name) - 1 - have;
    size_t n = std::min(room, strlen(text));
    memcpy(out.name + have, text, n);
    out.name[have + n] = 0;
}

} // namespace

// Maps version numbers to a code, where each system has its own power of two, and builds the name
// in pieces. Version 6.1 gives 256 for a workstation and 1024 for a server. Versions outside the
// table keep code 0 and an empty name. The processor kind and service pack are left alone;
// DetectManagerOSInfo fills them.
void ClassifyOS(const OSVERSIONINFOEXA& v, bool extended, ManagerOSInfo& out) {
    out.os_code = 0;
    out.name[0] = 0;
    out.server = 0;
    out.terminal = 0;
    const char* csd = v.szCSDVersion;
    if (v.dwPlatformId == 1) { // Windows 95, 98, ME
        if (v.dwMajorVersion == 4 && v.dwMinorVersion == 0) {
            out.os_code = 1;
            append_name(out, "Microsoft Windows 95");
            // The letter is looked for at index 1. Testing index 0 first keeps an empty string
            // from matching on what follows its terminator.
            if (csd[0] && (csd[1] == 'B' || csd[1] == 'C'))
                append_name(out, " OSR2");
        } else if (v.dwMajorVersion == 4 && v.dwMinorVersion == 10) {
            out.os_code = 2;
            append_name(out, "Microsoft Windows 98");
            if (csd[0] && csd[1] == 'A')
                append_name(out, " SE");
        } else if (v.dwMajorVersion == 4 && v.dwMinorVersion == 90) {
            out.os_code = 4;
            append_name(out, "Microsoft Windows Millennium Edition");
        }
        return;
    }
    if (v.dwPlatformId != VER_PLATFORM_WIN32_NT)
        return;
    // The short structure carries no product type, so without the extended one the system counts
    // as a workstation.
    bool workstation = !extended || v.wProductType == VER_NT_WORKSTATION;
    DWORD major = v.dwMajorVersion, minor = v.dwMinorVersion;
    if (major <= 4) {
        out.os_code = 8;
        append_name(out, "Microsoft Windows NT");
    } else if (major == 5 && minor == 0) {
        out.os_code = 16;
        append_name(out, "Microsoft Windows 2000");
    } else if (major == 5 && minor == 1) {
        out.os_code = 32;
        append_name(out, "Microsoft Windows XP");
    } else if (major == 5 && minor == 2) {
        out.os_code = 64;
        append_name(out, "Microsoft Windows Server 2003");
    } else if (major == 6 && minor == 0) {
        out.os_code = workstation ? 128 : 512;
        append_name(out, workstation ? "Microsoft Windows Vista" : "Microsoft Windows Server 2008");
    } else if (major == 6 && minor == 1) {
        out.os_code = workstation ? 256 : 1024;
        append_name(out, workstation ? "Microsoft Windows 7" : "Microsoft Windows Server 2008 R2");
    } else {
        return;
    }
    if (!extended)
        return;
    WORD suite = v.wSuiteMask;
    out.server = workstation ? 0 : 1;
    out.terminal = (suite == VER_SUITE_TERMINAL || suite == VER_SUITE_SINGLEUSERTS) ? 1 : 0;
    if (workstation) {
        if (major == 4)
            append_name(out, " Workstation 4.0");
        else if (suite & VER_SUITE_PERSONAL)
            append_name(out, " Home Edition");
        else
            append_name(out, " Professional");
    } else if (major == 5 && minor == 2) {
        // Datacenter is tested before Enterprise, so a mask with both bits gets the Datacenter
        // name.
        if (suite & VER_SUITE_DATACENTER)
            append_name(out, ", Datacenter Edition");
        else if (suite & VER_SUITE_ENTERPRISE)
            append_name(out, ", Enterprise Edition");
        else if (suite == VER_SUITE_BLADE)
            append_name(out, ", Web Edition");
        else
            append_name(out, ", Standard Edition");
    } else if (major == 5 && minor == 0) {
        if (suite & VER_SUITE_DATACENTER)
            append_name(out, " Datacenter Server");
        else if (suite & VER_SUITE_ENTERPRISE)
            append_name(out, " Advanced Server");
        else
            append_name(out, " Server");
    } else if (major == 4) {
        append_name(out, (suite & VER_SUITE_ENTERPRISE) ? " Server 4.0, Enterprise Edition"
                                                        : " Server 4.0");
    }
}

// The lock is held for the whole detection, so threads arriving together detect only once. A
// failure is not remembered, and the next call tries again.
bool DetectManagerOSInfo() {
    std::lock_guard<std::mutex> lock(g_os_lock);
    if (g_os_done)
        return true;
    OSVERSIONINFOEXA v{};
    v.dwOSVersionInfoSize = sizeof(v);
    bool extended = GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&v)) != FALSE;
    // Systems that do not know the extended structure reject its size, so the call is repeated
    // with the basic size on a cleared structure.
    if (!extended) {
        v = {};
        v.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
        if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&v)))
            return false;
    }
    ManagerOSInfo info;
    ClassifyOS(v, extended, info);
    if (v.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        info.processor_kind = 5;
        using NativeInfo = void(WINAPI*)(SYSTEM_INFO*);
        // Looked up at run time so that the module still loads where the function is not exported;
        // the kind then stays 5. The native call reports the real processor even to a 32-bit
        // process on 64-bit Windows.
        HMODULE k32 = GetModuleHandleA("Kernel32.dll");
        auto fn = k32 ? reinterpret_cast<NativeInfo>(GetProcAddress(k32, "GetNativeSystemInfo"))
                      : nullptr;
        if (fn) {
            SYSTEM_INFO si{};
            fn(&si);
            if (si.wProcessorArchitecture == 6 || si.wProcessorArchitecture == 9)
                info.processor_kind = 6;
        }
        if (extended)
            info.service_pack = v.wServicePackMajor;
    }
    g_os = info;
    g_os_done = true;
    return true;
}

int GetManagerOSInfo(ManagerOSInfo* out) {
    if (!out)
        return kInvalidParameter;
    // Detection takes g_os_lock itself and std::mutex is not recursive, so it has to finish before
    // the lock is taken here.
    if (!DetectManagerOSInfo())
        return kNotInitialised;
    std::lock_guard<std::mutex> lock(g_os_lock);
    *out = g_os;
    return 0;
}

bool IsWindows9x() {
    ManagerOSInfo i;
    return GetManagerOSInfo(&i) == 0 && (i.os_code == 1 || i.os_code == 2 || i.os_code == 4);
}

bool IsWindowsNtFamily() {
    ManagerOSInfo i;
    // The NT codes run from 8 (NT) to 1024 (Server 2008 R2), above the 9x codes 1, 2 and 4, so a
    // range test is enough. Code 0 fails it.
    return GetManagerOSInfo(&i) == 0 && i.os_code >= 8 && i.os_code <= 1024;
}

// ---- registry ----

HKEY RootKeyByName(const std::string& name) {
    std::string n = name;
    for (char& c : n)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    static const struct {
        const char* name;
        HKEY key;
    } roots[] = {
        {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKLM", HKEY_LOCAL_MACHINE},
        {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKCU", HKEY_CURRENT_USER},
        {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {"HKCR", HKEY_CLASSES_ROOT},
        {"HKEY_USERS", HKEY_USERS},
        {"HKU", HKEY_USERS},
        {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
        {"HKCC", HKEY_CURRENT_CONFIG},
    };
    // The whole name has to match. The predefined keys returned here are not opened, so callers do
    // not close them.
    for (const auto& r : roots)
        if (n == r.name)
            return r.key;
    return nullptr;
}

namespace {

HKEY open_path(const std::string& path) {
    // "HKLM\Software\X" splits into the root "HKLM" and the subkey "Software\X". Without a
    // backslash the whole text is the root name and the subkey is empty. The caller closes the key
    // it gets.
    size_t slash = path.find('\\');
    HKEY root = RootKeyByName(path.substr(0, slash));
    if (!root)
        return nullptr;
    std::string sub = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

} // namespace

// A key that exists but cannot be opened for reading also answers false.
bool RegistryKeyExists(const std::string& path) {
    HKEY k = open_path(path);
    if (!k)
        return false;
    RegCloseKey(k);
    return true;
}

bool RegistryValueExists(const std::string& path, const std::string& value) {
    HKEY k = open_path(path);
    if (!k)
        return false;
    // With no output buffers the query tests only for presence, whatever the type or size. An
    // empty value name asks for the key's default value.
    bool ok =
        RegQueryValueExA(k, value.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
}

// ---- MD5 ----

int ComputeMD5(const void* data, size_t length, uint8_t out[16]) {
    // Null data is refused even with length 0; a non-null pointer with length 0 yields the digest
    // of empty input.
    if (!data || !out)
        return kInvalidParameter;
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    // A verify context uses no stored key container, so it also works for accounts that have none.
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return static_cast<int>(GetLastError());
    int result = 0;
    if (!CryptCreateHash(prov, CALG_MD5, 0, 0, &hash)) {
        result = static_cast<int>(GetLastError());
    } else {
        const BYTE* p = static_cast<const BYTE*>(data);
        size_t left = length;
        while (result == 0 && left > 0) {
            // CryptHashData takes a DWORD length, so large input goes in pieces of at most 1 GiB:
            // 2.5 GiB becomes 1, 1 and 0.5.
            DWORD n = static_cast<DWORD>(std::min<size_t>(left, 1u << 30));
            if (!CryptHashData(hash, p, n, 0))
                result = static_cast<int>(GetLastError());
            p += n;
            left -= n;
        }
        DWORD size = 16;
        if (result == 0 && !CryptGetHashParam(hash, HP_HASHVAL, out, &size, 0))
            result = static_cast<int>(GetLastError());
        CryptDestroyHash(hash);
    }
    CryptReleaseContext(prov, 0);
    return result;
}

// ---- text conversions ----

namespace {

std::u16string to_wide(const std::string& text, UINT cp, bool& ok) {
    ok = true;
    // The API fails on a zero length, so empty text is answered first, with ok still true. Below,
    // n has no terminator in it because the length is passed explicitly.
    if (text.empty())
        return {};
    int n = MultiByteToWideChar(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) {
        ok = false;
        return {};
    }
    std::u16string w(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(cp, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
    return w;
}

std::string from_wide(const std::u16string& w, UINT cp, bool& ok) {
    ok = true;
    if (w.empty())
        return {};
    // Without flags, a character the code page lacks is replaced by a default one and ok stays
    // true, so converting to an ANSI code page can lose text.
    int n = WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                                nullptr);
    if (n <= 0) {
        ok = false;
        return {};
    }
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// Goes through UTF-16. If either step fails the input comes back unchanged, so callers cannot tell
// a failure from text that needed no change.
std::string convert(const std::string& text, UINT from, UINT to) {
    bool ok1 = false, ok2 = false;
    std::u16string w = to_wide(text, from, ok1);
    if (!ok1)
        return text;
    std::string out = from_wide(w, to, ok2);
    return ok2 ? out : text;
}

} // namespace

std::string AnsiToUtf8(const std::string& text, UINT codepage) {
    return convert(text, codepage, CP_UTF8);
}

std::string Utf8ToAnsi(const std::string& text, UINT codepage) {
    return convert(text, CP_UTF8, codepage);
}

std::string WideToUtf8(const std::u16string& text) {
    bool ok = false;
    std::string s = from_wide(text, CP_UTF8, ok);
    // There is no byte text to fall back on here, so a failure gives an empty string, unlike
    // convert.
    return ok ? s : std::string();
}

// ---- folders ----

std::string GetManagerModuleFolder() {
    // Runs once, on the first call; an empty result is kept as well. The function's own address
    // finds the module, so code inside a DLL gets the DLL's folder and not that of the host
    // program. The reference count is unchanged, so nothing has to be freed.
    static const std::string folder = [] {
        HMODULE self = nullptr;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(&GetManagerModuleFolder), &self);
        WCHAR wide[MAX_PATH] = {};
        DWORD n = GetModuleFileNameW(self, wide, MAX_PATH);
        std::string name;
        // A truncated path is reported as n == MAX_PATH, so only smaller values are complete.
        if (n > 0 && n < MAX_PATH) {
            name = WideToUtf8(std::u16string(wide, n));
        } else {
            char narrow[MAX_PATH] = {};
            DWORD m = GetModuleFileNameA(self, narrow, MAX_PATH);
            if (m > 0 && m < MAX_PATH)
                name = AnsiToUtf8(std::string(narrow, m));
        }
        size_t slash = name.rfind('\\');
        return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    }();
    // Set on every call, since the cached folder carries no error with it.
    SetLastError(folder.empty() ? static_cast<DWORD>(kUnexpected) : 0);
    return folder;
}

namespace {

// 0 with the value; 2 when the key or value does not exist (the next place is tried).
int read_text_value(HKEY root, const char* sub, const std::string& name, std::string& out) {
    HKEY key = nullptr;
    LONG r = RegOpenKeyExA(root, sub, 0, KEY_READ, &key);
    if (r != ERROR_SUCCESS)
        return r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND ? 2 : static_cast<int>(r);
    DWORD type = 0, size = 0;
    r = RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (r == ERROR_SUCCESS) {
        // Registry strings may be stored without a terminator, so one extra zero byte ends the
        // text.
        std::vector<char> buf(size + 1, '\0');
        r = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                             &size);
        if (r == ERROR_SUCCESS)
            out.assign(buf.data(), strnlen(buf.data(), buf.size()));
    }
    RegCloseKey(key);
    if (r == ERROR_FILE_NOT_FOUND)
        return 2;
    return static_cast<int>(r);
}

bool equal_nocase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return tolower(static_cast<unsigned char>(x)) ==
                      tolower(static_cast<unsigned char>(y));
           });
}

// The value of a placeholder name, or 2 when no place knows it.
int placeholder_value(const std::string& name, std::string& out) {
    char env[32768];
    DWORD n = GetEnvironmentVariableA(name.c_str(), env, sizeof(env));
    // When the buffer is too small, n is the size needed, which the upper bound rejects. A
    // variable whose value is just its own name counts as unset, and the registry is tried.
    if (n > 0 && n < sizeof(env) && !equal_nocase(std::string(env, n), name)) {
        out.assign(env, n);
        return 0;
    }
    const char* cv = "Software\\Microsoft\\Windows\\CurrentVersion";
    const char* sf = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
    int r = read_text_value(HKEY_LOCAL_MACHINE, cv, name, out);
    // Only 2 moves the search on; any other error, such as denied access, ends it. The added "Dir"
    // lets "ProgramFiles" find the value "ProgramFilesDir".
    if (r == 2)
        r = read_text_value(HKEY_LOCAL_MACHINE, cv, name + "Dir", out);
    if (r == 2)
        r = read_text_value(HKEY_CURRENT_USER, sf, name, out);
    if (r == 2)
        r = read_text_value(HKEY_LOCAL_MACHINE, sf, name, out);
    if (r == 2 && IsWindowsNtFamily())
        r = read_text_value(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT", name, out);
    return r;
}

} // namespace

bool ExpandFolderPlaceholder(const char* path, char* buffer, DWORD* size) {
    if (!path || !size) {
        SetLastError(kInvalidParameter);
        return false;
    }
    std::string p = path;
    size_t a = p.find('%');
    // Without a first percent sign b takes npos too, because a + 1 would wrap to 0 and search from
    // the start.
    size_t b = a == std::string::npos ? a : p.find('%', a + 1);
    std::string result;
    DWORD answer = 0;
    if (b == std::string::npos) {
        result = p;
        // Rounds the length plus 2 up to a multiple of 4: 5 characters give 10 / 4 * 4 = 8. This
        // is the size reported; the check below needs only the length plus 1.
        answer = static_cast<DWORD>((p.size() + 2 + 3) / 4 * 4);
    } else {
        std::string value;
        int r = placeholder_value(p.substr(a + 1, b - a - 1), value);
        if (r != 0) {
            SetLastError(static_cast<DWORD>(r));
            return false;
        }
        // Only the first pair is replaced, and the result is not scanned again. For "%TEMP%\x", a
        // is 0 and b is 5, so the name is the 4 characters from index 1 and "\x" is appended to
        // the value.
        result = p.substr(0, a) + value + p.substr(b + 1);
        answer = static_cast<DWORD>(result.size() + 1);
    }
    // The capacity is read before *size is overwritten with the size needed. A null buffer
    // therefore works as a size query, ending in kInsufficientBuffer.
    DWORD room = *size;
    *size = answer;
    if (!buffer || room < result.size() + 1) {
        SetLastError(kInsufficientBuffer);
        return false;
    }
    memcpy(buffer, result.c_str(), result.size() + 1);
    SetLastError(0);
    return true;
}

std::string ExpandFolder(const std::string& path) {
    std::vector<char> buf(4096);
    DWORD size = static_cast<DWORD>(buf.size());
    // An expansion that does not fit 4096 bytes with its terminator also gives back the input.
    if (!ExpandFolderPlaceholder(path.c_str(), buf.data(), &size))
        return path;
    return buf.data();
}

int CreateFolderPath(const char* path, SECURITY_ATTRIBUTES* attributes) {
    if (!path)
        return kInvalidParameter;
    // Room for 260 characters and a terminator; a longer expanded path fails with
    // kInsufficientBuffer.
    char expanded[261];
    DWORD size = sizeof(expanded);
    if (!ExpandFolderPlaceholder(path, expanded, &size))
        return static_cast<int>(GetLastError());
    std::string p = expanded;
    // A file of the same name does not count as a folder.
    auto exists = [](const std::string& f) {
        DWORD a = GetFileAttributesA(f.c_str());
        return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
    };
    // Creates the parents from the top down: for "C:\A\B" the level "C:" is skipped and "C:\A" is
    // created, leaving the full path for after the loop.
    for (size_t i = p.find('\\'); i != std::string::npos; i = p.find('\\', i + 1)) {
        std::string level = p.substr(0, i);
        if (level.empty() || level.back() == ':' || exists(level))
            continue;
        DWORD err = CreateDirectoryA(level.c_str(), attributes) ? 0 : GetLastError();
        // The folder's presence decides, not the create call, because another process may have
        // made it in the meantime.
        if (!exists(level))
            return err ? static_cast<int>(err) : kNotFound;
    }
    // A path ending in a backslash is already complete here, its last level having been made in
    // the loop.
    if (exists(p))
        return 0;
    if (!CreateDirectoryA(p.c_str(), attributes) && !exists(p))
        return static_cast<int>(GetLastError());
    return 0;
}

void CopyText(char* out, size_t size, const std::string& text) {
    if (!out || size == 0)
        return;
    // Cuts by bytes: size 4 turns "abcdef" into "abc", and a multibyte character can be split at
    // the end.
    size_t n = std::min(size - 1, text.size());
    memcpy(out, text.data(), n);
    out[n] = 0;
}

std::string FieldText(const char* field, size_t width) {
    // The bound matters for a field filled to its full width, which has no terminator.
    return std::string(field, strnlen(field, width));
}

} // namespace qelement
