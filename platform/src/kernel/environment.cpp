// Environment variables of the process over the host environment (getenv/setenv), with
// names compared ignoring case as on Windows.
#include "core/guard.h"
#include "core/textconv.h"

#include "platform/win32.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

// Gives the Windows environment calls a view of the host's own environment block, with no second
// copy kept, so getenv in the same process sees what is set here. The A and W functions convert
// names and values between the caller's encoding and UTF-8, and share the helpers that search,
// change and expand. One mutex guards the block: set_value takes it itself, while find_value,
// expand and all_entries expect their caller to hold it. Results are copied into local strings
// under the lock, because a later change may move or free the host's storage.
extern char** environ;

namespace {
using winlayer::guarded;

// Serialises the layer's own reads and writes of environ (setenv may move it).
std::mutex& env_lock() {
    // Created on first use and never deleted, so it still works for code that runs during static
    // destruction at exit. It is not recursive: a helper that locks it again while its caller
    // holds it would deadlock.
    static std::mutex* m = new std::mutex;
    return *m;
}

// Longest value GetEnvironmentVariable answers (the system's limit).
constexpr size_t kMaxValueChars = 32767;

bool valid_name(const std::string& name) {
    // The search starts at 1, so a leading '=' passes, as in "=C:", but a later one, as in "A=B",
    // would be taken for the end of the name.
    return !name.empty() && name.find('=', 1) == std::string::npos;
}

// The host entry whose name equals `name` ignoring case (an exact match first).
bool find_value(const std::string& name, std::string& value, std::string* host_name = nullptr) {
    const char* exact = std::getenv(name.c_str());
    if (exact) {
        value = exact;
        if (host_name)
            *host_name = name;
        return true;
    }
    for (char** e = environ; e && *e; ++e) {
        // An entry that starts with '=' is split at its second one: "=C:=C:\dir" has the name
        // "=C:" and the value "C:\dir".
        const char* eq = std::strchr(*e + (**e == '=' ? 1 : 0), '=');
        if (!eq)
            continue;
        size_t len = static_cast<size_t>(eq - *e);
        // The lengths must agree before the text is compared, or PATH would also match PATHEXT.
        if (len == name.size() && strncasecmp(*e, name.c_str(), len) == 0) {
            value = eq + 1;
            if (host_name)
                host_name->assign(*e, len);
            return true;
        }
    }
    return false;
}

// Copies `text` (with its terminator) when it fits; else the needed size with terminator.
template <class Ch> DWORD copy_out(const std::basic_string<Ch>& text, Ch* buf, DWORD size) {
    // Sizes count characters, not bytes. For "abc" a size of 4 copies and returns 3, while a size
    // of 3 or a null buffer returns 4 and writes nothing, so a result below the size passed means
    // success.
    if (!buf || size <= text.size())
        return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buf, text.c_str(), (text.size() + 1) * sizeof(Ch));
    return static_cast<DWORD>(text.size());
}

bool set_value(const std::string& name, const char* value) {
    if (!valid_name(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard<std::mutex> g(env_lock());
    std::string current, host_name;
    // The lookup and the change stay under one lock, so no other call here can alter the entry
    // between them.
    bool exists = find_value(name, current, &host_name);
    // Null deletes the variable, and deleting one that doesn't exist is an error. An empty string
    // is a value and is stored.
    if (!value) {
        if (!exists) {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return false;
        }
        unsetenv(host_name.c_str());
        return true;
    }
    // With "Path" present, setting "PATH" removes "Path" first; otherwise both would remain and a
    // lookup would depend on the spelling asked for.
    if (exists && host_name != name)
        unsetenv(host_name.c_str()); // one entry per name: the new spelling replaces the old
    return setenv(name.c_str(), value, 1) == 0;
}

std::string expand(const std::string& src) {
    std::string out;
    size_t i = 0;
    while (i < src.size()) {
        if (src[i] != '%') {
            out += src[i++];
            continue;
        }
        size_t end = src.find('%', i + 1);
        // A '%' with no partner is plain text, and so is all that follows it.
        if (end == std::string::npos) {
            out.append(src, i, std::string::npos);
            break;
        }
        std::string name = src.substr(i + 1, end - i - 1), value;
        // The inserted value is not scanned again, so a '%' inside it stays as text.
        if (!name.empty() && find_value(name, value)) {
            out += value;
            i = end + 1;
        } else {
            // Unknown: the text stays, and the closing '%' may open the next reference.
            out.append(src, i, end - i);
            // With FOO unset and PATH=/bin, "%FOO%PATH%" first copies "%FOO", then reads "%PATH%"
            // from the second '%' and gives "%FOO/bin". An empty name takes this path too, so "%%"
            // stays "%%".
            i = end;
        }
    }
    return out;
}

std::vector<std::string> all_entries() {
    std::vector<std::string> v;
    for (char** e = environ; e && *e; ++e)
        v.emplace_back(*e);
    return v;
}

} // namespace

WL_API DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buf, DWORD size) { // getenv
    return guarded<DWORD>(0, [&]() -> DWORD {
        if (!name) {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return 0;
        }
        std::string value;
        {
            // The lock covers the search alone; value is a copy, so conversion and output can run
            // after it is released.
            std::lock_guard<std::mutex> g(env_lock());
            if (!find_value(winlayer::acp_to_utf8(name), value)) {
                SetLastError(ERROR_ENVVAR_NOT_FOUND);
                return 0;
            }
        }
        std::string text = winlayer::utf8_to_acp(value);
        // Cut after conversion, because the limit applies to the text the caller receives and not
        // to its UTF-8 form.
        if (text.size() > kMaxValueChars)
            text.resize(kMaxValueChars);
        return copy_out(text, buf, size);
    });
}

WL_API DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buf, DWORD size) { // getenv
    return guarded<DWORD>(0, [&]() -> DWORD {
        if (!name) {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return 0;
        }
        std::string value;
        {
            std::lock_guard<std::mutex> g(env_lock());
            if (!find_value(winlayer::utf16_to_utf8(name), value)) {
                SetLastError(ERROR_ENVVAR_NOT_FOUND);
                return 0;
            }
        }
        std::u16string text = winlayer::utf8_to_utf16(value);
        // The limit counts UTF-16 units here, so it is applied to the converted text.
        if (text.size() > kMaxValueChars)
            text.resize(kMaxValueChars);
        return copy_out(text, buf, size);
    });
}

WL_API BOOL WINAPI SetEnvironmentVariableA(LPCSTR name, LPCSTR value) { // setenv / unsetenv
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!name) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // v must outlive the call because set_value gets a pointer into it. Null is passed on as
        // null, since it means delete and an empty string does not.
        std::string v = value ? winlayer::acp_to_utf8(value) : std::string();
        return set_value(winlayer::acp_to_utf8(name), value ? v.c_str() : nullptr);
    });
}

WL_API BOOL WINAPI SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) { // setenv / unsetenv
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!name) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // As in the A function, null and empty stay distinct, and v keeps the converted text alive
        // for the call.
        std::string v = value ? winlayer::utf16_to_utf8(value) : std::string();
        return set_value(winlayer::utf16_to_utf8(name), value ? v.c_str() : nullptr);
    });
}

WL_API LPSTR WINAPI GetEnvironmentStringsA(void) { // a copy of environ, malloc'ed
    return guarded<LPSTR>(nullptr, [&]() -> LPSTR {
        std::vector<std::string> entries;
        {
            std::lock_guard<std::mutex> g(env_lock());
            entries = all_entries();
        }
        std::string block;
        for (const auto& e : entries) {
            block += winlayer::utf8_to_acp(e);
            block += '\0';
        }
        // The block ends with an empty string: "A=1" and "B=2" take 4 + 4 + 1 = 9 bytes. With no
        // entries a second null is added, so even an empty block ends in two.
        block += '\0';
        if (entries.empty())
            block += '\0';
        auto* out = static_cast<char*>(std::malloc(block.size()));
        if (!out) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        // The copy goes by the block's size, since the nulls between entries would stop a string
        // copy. The caller owns the result and releases it with FreeEnvironmentStringsA.
        std::memcpy(out, block.data(), block.size());
        return out;
    });
}

WL_API LPWSTR WINAPI GetEnvironmentStringsW(void) { // a copy of environ, malloc'ed
    return guarded<LPWSTR>(nullptr, [&]() -> LPWSTR {
        std::vector<std::string> entries;
        {
            std::lock_guard<std::mutex> g(env_lock());
            entries = all_entries();
        }
        std::u16string block;
        for (const auto& e : entries) {
            block += winlayer::utf8_to_utf16(e);
            block += u'\0';
        }
        block += u'\0';
        if (entries.empty())
            block += u'\0';
        // malloc takes bytes, so the count of units is multiplied by the unit size: 9 units take
        // 18 bytes.
        auto* out = static_cast<WCHAR*>(std::malloc(block.size() * sizeof(WCHAR)));
        if (!out) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        std::memcpy(out, block.data(), block.size() * sizeof(WCHAR));
        return out;
    });
}

WL_API BOOL WINAPI FreeEnvironmentStringsA(LPSTR block) { // free
    // Matches the malloc in GetEnvironmentStringsA; null is accepted and does nothing.
    std::free(block);
    return TRUE;
}

WL_API BOOL WINAPI FreeEnvironmentStringsW(LPWSTR block) { // free
    std::free(block);
    return TRUE;
}

WL_API DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR src, LPSTR dst, DWORD size) { // getenv
    return guarded<DWORD>(0, [&]() -> DWORD {
        if (!src) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        std::string out;
        {
            std::lock_guard<std::mutex> g(env_lock());
            // expand looks names up without locking, so the lock is held for the whole expansion
            // and all references see the same environment.
            out = winlayer::utf8_to_acp(expand(winlayer::acp_to_utf8(src)));
        }
        // The terminator is counted in the result whether or not the text was copied, unlike
        // GetEnvironmentVariableA, which leaves it out on success. With HOME=/root, "%HOME%"
        // returns 6; a shorter buffer is left untouched.
        DWORD needed = static_cast<DWORD>(out.size() + 1);
        if (dst && size >= needed)
            std::memcpy(dst, out.c_str(), needed);
        return needed;
    });
}

WL_API DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR src, LPWSTR dst, DWORD size) { // getenv
    return guarded<DWORD>(0, [&]() -> DWORD {
        if (!src) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        std::u16string out;
        {
            std::lock_guard<std::mutex> g(env_lock());
            out = winlayer::utf8_to_utf16(expand(winlayer::utf16_to_utf8(src)));
        }
        // Counts UTF-16 units with the terminator, so the copy below scales it to bytes.
        DWORD needed = static_cast<DWORD>(out.size() + 1);
        if (dst && size >= needed)
            std::memcpy(dst, out.c_str(), needed * sizeof(WCHAR));
        return needed;
    });
}
