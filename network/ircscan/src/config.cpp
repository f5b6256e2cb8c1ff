/*
 * Finds the proxy's folder and reads single settings from the configuration file in it.
 * ReadConfigInt and ReadConfigText each open a ConfigFile, set the names, read one value and let
 * the destructor close it. Open takes the mutex and settles the storage form; Read follows that
 * choice to ReadScrambled or ReadPlain, which end in StoreText or StoreNumber. Names must be set
 * after Open, because it starts with Close, which clears them. The mutex belongs to the opening
 * thread, so the same thread has to close.
 */
#include "config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace ircscan {
namespace {

constexpr char kMutexName[] = "Global\\kltwp_MUTEX_SINCRONIZACION_FICHERO_INI";
constexpr DWORD kDefaultMutexWaitMs = 5000;
constexpr size_t kMaxKeyLine = 5120;

// Folds only ASCII letters and keeps the length, so a position found in the lowered text also fits
// the original; ProxyFolder relies on that.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool StartsNoCase(const std::string& text, const std::string& head) {
    return text.size() >= head.size() && Lower(text.substr(0, head.size())) == Lower(head);
}

bool ReadWhole(const std::string& path, std::string& out) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    out.clear();
    char buffer[8192];
    DWORD n = 0;
    while (ReadFile(f, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        out.append(buffer, n);
        if (out.size() > (16u << 20)) { // no proxy configuration is that large
            CloseHandle(f);
            return false;
        }
    }
    CloseHandle(f);
    return true;
}

// Splits into lines that keep their LF (as a line reader of at most `max` bytes gives them).
std::vector<std::string> RawLines(const std::string& text, size_t max) {
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < text.size()) {
        size_t lf = text.find('\n', p);
        size_t end = lf == std::string::npos ? text.size() : lf + 1;
        // A longer line is cut and its rest becomes the next entry: with max 256, a 300-byte line
        // gives 255 and 45 bytes. A max of 1 would never advance, so callers must pass at least 2.
        if (end - p > max - 1)
            end = p + max - 1;
        lines.push_back(text.substr(p, end - p));
        p = end;
    }
    return lines;
}

// The default stands unless the value is a REG_DWORD. A value of 0 makes Open try the mutex once
// without waiting.
DWORD MutexWaitMs() {
    DWORD value = kDefaultMutexWaitMs;
    DWORD size = sizeof value;
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Qimra Software\\HttpRelay", 0, KEY_READ, &k) ==
        ERROR_SUCCESS) {
        DWORD type = 0;
        DWORD v = 0;
        if (RegQueryValueExA(k, "ConfigMutexWaitMs", nullptr, &type, reinterpret_cast<BYTE*>(&v),
                             &size) == ERROR_SUCCESS &&
            type == REG_DWORD)
            value = v;
        RegCloseKey(k);
    }
    return value;
}

// The proxy's accounts only: LocalSystem, Administrators and the account running this process.
HANDLE CreateConfigMutex() {
    std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        BYTE buffer[256];
        DWORD n = 0;
        if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &n)) {
            char* text = nullptr;
            if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
                sddl += std::string("(A;;GA;;;") + text + ")";
                LocalFree(text);
            }
        }
        CloseHandle(token);
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                             nullptr))
        sa.lpSecurityDescriptor = sd;
    // The descriptor counts only when this call creates the mutex; otherwise a handle to the
    // existing object comes back. FALSE leaves it unowned, since Open does the waiting.
    HANDLE m = CreateMutexA(&sa, FALSE, kMutexName);
    if (sd)
        LocalFree(sd);
    return m;
}

} // namespace

// Each byte is XORed with the still encoded byte before it, so the walk must start at the end. The
// hex bytes 41 03 01 become 41 42 02: 01^03 is 02, 03^41 is 42, and the first stays. Empty and
// one-byte input is left as it is.
void Unscramble(std::string& bytes) {
    for (size_t n = bytes.size(); n-- > 1;)
        bytes[n] = static_cast<char>(bytes[n] ^ bytes[n - 1]);
}

int ConfigFile::Open() {
    Close();
    // Kind 1 means unreadable and stands until a form is recognised, so Read refuses after a
    // failed open.
    kind_ = 1;
    if (!mutex_)
        mutex_ = CreateConfigMutex();
    if (!mutex_)
        return 1;
    const DWORD w = WaitForSingleObject(mutex_, MutexWaitMs());
    // An abandoned mutex is owned by the waiter just like a signalled one. After a timeout held_
    // stays false, so Close drops the handle without releasing it.
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED)
        return 1;
    held_ = true;
    std::string bytes;
    if (!ReadWhole(path_, bytes)) {
        error_ = kConfigNotOpenable;
        Close();
        return 1;
    }
    // The INI module decides the form by the first byte (plain or its own scrambling); the
    // file exists, so it creates nothing.
    ini_ = std::make_unique<CIniFile>();
    ini_->Open(path_.c_str(), 0, 0);
    if (ini_->ErrorCode() == 0 &&
        (ini_->FindSection("Plugins Protocolo") >= 0 || ini_->FindSection("DateTime") >= 0)) {
        kind_ = 3;
        return 0;
    }
    ini_.reset();
    Unscramble(bytes);
    // Short pieces are enough to test the first line; once it fits, the text is cut again with the
    // larger limit so that long values stay whole.
    std::vector<std::string> lines = RawLines(bytes, 256);
    if (!lines.empty() &&
        (StartsNoCase(lines[0], "[Plugins Protocolo]") || StartsNoCase(lines[0], "[DateTime]"))) {
        kind_ = 2;
        lines_ = RawLines(bytes, kMaxKeyLine);
        return 0;
    }
    Close();
    return 1;
}

// Drops the cached line too, or the next Read would answer for the previous key.
void ConfigFile::SetNames(const std::string& section, const std::string& key) {
    section_ = section;
    key_ = key;
    has_cached_ = false;
    cached_.clear();
}

int ConfigFile::Read(void* buffer, size_t size) {
    if (!buffer || kind_ == 1)
        return 1;
    // String operations can throw, for instance when a plain key line is shorter than the key plus
    // one; the caller then gets 1.
    try {
        return kind_ == 2 ? ReadScrambled(buffer, size) : ReadPlain(buffer, size);
    } catch (...) {
        return 1;
    }
}

int ConfigFile::ReadScrambled(void* buffer, size_t size) {
    if (!has_cached_) {
        bool in_section = false;
        for (const std::string& line : lines_) {
            if (!line.empty() && line[0] == '[') {
                if (in_section)
                    break;
                // Drops the bracket and the last character, then cuts at the closing bracket:
                // "[DateTime]\r\n" gives "DateTime]\r", then "DateTime". The comparison is exact,
                // unlike the header test in Open, which ignores case.
                std::string name = line.size() >= 2 ? line.substr(1, line.size() - 2) : "";
                name = name.substr(0, name.find(']'));
                in_section = name == section_;
                continue;
            }
            if (in_section && line.find(key_) != std::string::npos) {
                cached_ = line;
                has_cached_ = true;
                break;
            }
        }
        if (!has_cached_) {
            error_ = kConfigKeyMissing;
            return 1;
        }
    }
    const size_t eq = cached_.find('=');
    if (eq == std::string::npos) {
        error_ = kConfigKeyMissing;
        return 1;
    }
    const std::string value = cached_.substr(eq + 1);
    if (!value.empty() && value[0] == ' ') {
        error_ = kConfigBlankValue;
        return 1;
    }
    if (!value.empty() && value[0] == '"') {
        // For "abc" in quotes the closing quote is at 4, so three characters from 1 are taken.
        // Without a closing quote the text runs to the line end.
        size_t end = value.find('"', 1);
        if (end == std::string::npos)
            end = value.find_first_of("\r\n", 1);
        return StoreText(value.substr(1, end == std::string::npos ? end : end - 1), buffer, size);
    }
    return StoreNumber(value, buffer, size);
}

int ConfigFile::ReadPlain(void* buffer, size_t size) {
    const int at = ini_ ? ini_->FindKey(section_.c_str(), key_.c_str()) : -1;
    std::string line;
    if (at < 0 || ini_->Lines()->GetString(at, line) < 0) {
        error_ = kConfigKeyMissing;
        return 1;
    }
    std::string value = line.substr(key_.size() + 1); // the key line begins with "<key>="
    if (!value.empty() && value[0] == '"') {
        // Drops every quote, whereas in the scrambled form the text ends at the second one.
        value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
        return StoreText(value, buffer, size);
    }
    return StoreNumber(value, buffer, size);
}

int ConfigFile::StoreText(const std::string& text, void* buffer, size_t size) {
    if (text.size() + 1 > size) {
        error_ = kConfigTooLong;
        return 1;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

// Parsing stops at the first character that is no digit: "12abc" gives 12, "abc" gives 0. Exactly
// four bytes are written, however large the buffer is.
int ConfigFile::StoreNumber(const std::string& value, void* buffer, size_t size) {
    if (size < sizeof(int32_t)) {
        error_ = kConfigTooLong;
        return 1;
    }
    const int32_t v = static_cast<int32_t>(std::atoi(value.c_str()));
    std::memcpy(buffer, &v, sizeof v);
    return 0;
}

// May run repeatedly. The release needs the handle, so it comes before closing it; kind_ and
// error_ are kept.
void ConfigFile::Close() {
    section_.clear();
    key_.clear();
    cached_.clear();
    has_cached_ = false;
    lines_.clear();
    ini_.reset();
    if (held_) {
        ReleaseMutex(mutex_);
        held_ = false;
    }
    if (mutex_) {
        CloseHandle(mutex_);
        mutex_ = nullptr;
    }
}

int ReadConfigInt(const char* section, const char* key, int fallback) {
    ConfigFile file(ConfigPath());
    if (file.Open() != 0)
        return fallback;
    file.SetNames(section, key);
    int32_t v = 0;
    return file.Read(&v, sizeof v) == 0 ? v : fallback;
}

bool ReadConfigText(const char* section, const char* key, char* buffer, size_t size) {
    ConfigFile file(ConfigPath());
    if (file.Open() != 0)
        return false;
    file.SetNames(section, key);
    char value[260] = {};
    // The smaller of both buffers is the limit, so an accepted text fits the caller's as well,
    // which is written only on success.
    if (file.Read(value, size < sizeof value ? size : sizeof value) != 0)
        return false;
    std::memcpy(buffer, value, std::strlen(value) + 1);
    return true;
}

// Tries loaded modules first, then the registry. Only a folder taken from a module is cached; a
// registry result is looked up again on the next call.
std::string ProxyFolder() {
    static std::mutex mu;
    static std::string cached;
    std::lock_guard<std::mutex> lock(mu);
    if (!cached.empty())
        return cached;
    static const char* const kModules[] = {"kltlsp.dll",  "httprelay.exe", "layersetup.dll",
                                           "nwl_cfg.dll", "nwl_mtr.dll",   "nwl_trf.dll"};
    for (const char* name : kModules) {
        HMODULE m = GetModuleHandleA(name);
        if (!m)
            continue;
        char path[MAX_PATH] = {};
        const DWORD n = GetModuleFileNameA(m, path, sizeof path);
        if (n == 0 || n >= sizeof path)
            break;
        // Windows file names: the module's name is looked for without regard to case.
        const std::string full(path, n);
        // "C:\Px\HttpRelay.exe" gives position 6 and the folder "C:\Px\", backslash included. The
        // last match is taken, so a parent folder of the same name is not mistaken for the file.
        const size_t at = Lower(full).rfind(name);
        if (at != std::string::npos) {
            cached = full.substr(0, at);
            return cached;
        }
        break;
    }
    static const char* const kPathKeys[] = {
        "Software\\Qimra Software\\Qimra Shield Classic",
        "Software\\Qimra Software\\Qimra Antivirus Aurum",
        "Software\\Qimra Software\\LiveProbe",
    };
    auto read = [](const char* key, const char* value, std::string& out) {
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
            return false;
        char buffer[256] = {};
        // One byte is held back because a registry string may be stored without its terminator;
        // the zeroed buffer then supplies it.
        DWORD size = sizeof(buffer) - 1;
        DWORD type = 0;
        const LSTATUS s =
            RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
        RegCloseKey(k);
        out = buffer;
        return s == ERROR_SUCCESS && type == REG_SZ && !out.empty();
    };
    std::string folder;
    bool found = false;
    for (const char* key : kPathKeys) {
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
            continue;
        RegCloseKey(k);
        found = read(key, "Path", folder);
        // The first key that exists decides, even when its Path cannot be read; the other keys are
        // skipped and the fallbacks below follow.
        break;
    }
    found = found || read("Software\\Qimra Software\\Qimra Shield Basic", "Dir", folder) ||
            read("Software\\Qimra Software\\KltProt", "PathKltProt", folder);
    if (!found)
        return {};
    if (folder.back() != '\\')
        folder += '\\';
    return folder;
}

std::string ConfigPath() {
    return ProxyFolder() + "HttpRelay.ini";
}

} // namespace ircscan
