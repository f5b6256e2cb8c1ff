// ShellExecute over the root's associations, path helpers and file information.
#include "core/textconv.h"
#include "kernel/paths.h"
#include "core/root.h"
#include "shell_internal.h"

#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace winlayer {
namespace {

// Starts documents, addresses and programs through the class associations in the registry, and
// answers path and file type questions. A launch runs in two steps: resolve turns a file and verb
// into a command line, using address_scheme, locate, class_command and substitute, and start
// creates the process. FindExecutableA stops after the first step and reports the program. The
// helpers throw Fail with a ShellExecute number, which the exported functions catch and turn into
// their return value, so no exception leaves them. The registry is the shared state;
// register_default_associations fills in its missing entries.
struct Fail {
    DWORD code; // the ShellExecute number (2, 3, 31, ...)
};

std::string text(LPCSTR s) {
    return s ? std::string(s) : std::string();
}

// Reads a text value; a null `name` means the key's default value. `out` is left alone when the
// key, the value or a text type is missing, and a value too long for the buffer also counts as a
// failure.
bool read_sz(HKEY root, const std::string& key, const char* name, std::string& out) {
    HKEY k;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    char buf[2048] = {};
    // One byte is held back from the zeroed buffer, so a value stored without its terminator still
    // ends in a null.
    DWORD size = sizeof buf - 1, type = 0;
    LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    out.assign(buf, strnlen(buf, sizeof buf));
    if (type == REG_EXPAND_SZ) {
        char expanded[4096];
        DWORD n = ExpandEnvironmentStringsA(out.c_str(), expanded, sizeof expanded);
        // The returned length includes the terminator; a larger one than the buffer means the
        // result did not fit, and the unexpanded text is kept.
        if (n > 0 && n <= sizeof expanded)
            out = expanded;
    }
    return true;
}

bool key_exists(const std::string& key) {
    HKEY k;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

// The command of a class (ProgID or scheme) for a verb: the verb asked, else the class's
// default verb, else "open", else its first verb.
bool class_command(const std::string& cls, const std::string& verb, std::string& command) {
    // A verb given by name gets no fallback: if the class lacks it, the call fails. The search
    // below is for an empty verb.
    if (!verb.empty())
        return read_sz(HKEY_CLASSES_ROOT, cls + "\\shell\\" + verb + "\\command", nullptr, command);
    std::string def;
    if (read_sz(HKEY_CLASSES_ROOT, cls + "\\shell", nullptr, def) && !def.empty() &&
        read_sz(HKEY_CLASSES_ROOT, cls + "\\shell\\" + def + "\\command", nullptr, command))
        return true;
    if (read_sz(HKEY_CLASSES_ROOT, cls + "\\shell\\open\\command", nullptr, command))
        return true;
    HKEY k;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, (cls + "\\shell").c_str(), 0, KEY_READ, &k) !=
        ERROR_SUCCESS)
        return false;
    char name[256];
    DWORD size = sizeof name;
    const bool any =
        RegEnumKeyExA(k, 0, name, &size, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(k);
    // On success `size` holds the name's length without its terminator, so it bounds the string
    // exactly.
    return any &&
           read_sz(HKEY_CLASSES_ROOT, cls + "\\shell\\" + std::string(name, size) + "\\command",
                   nullptr, command);
}

// "scheme:..." with a scheme of two or more letters (one letter is a drive).
bool address_scheme(const std::string& file, std::string& scheme) {
    // In "C:\a.txt" the colon is at 1, so it is a path; in "mailto:x" it is at 6 and the scheme is
    // "mailto". Digits, '+', '-' and '.' are accepted after the first character only.
    const size_t colon = file.find(':');
    if (colon == std::string::npos || colon < 2)
        return false;
    for (size_t i = 0; i < colon; ++i) {
        const char c = file[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i && c >= '0' && c <= '9') ||
              (i && (c == '+' || c == '-' || c == '.'))))
            return false;
    }
    scheme = file.substr(0, colon);
    return true;
}

// The result keeps its dot. A dot before the last separator belongs to a folder: in "C:\a.b\c" the
// dot is at 4 and the separator at 6, so the result is empty.
std::string extension(const std::string& path) {
    const size_t sep = path.find_last_of("\\/");
    const size_t dot = path.rfind('.');
    return dot == std::string::npos || (sep != std::string::npos && dot < sep) ? ""
                                                                               : path.substr(dot);
}

// The full Windows path of a document or program; 2 or 3 when it is missing.
std::string locate(const std::string& file, const std::string& directory) {
    std::string windows = file;
    // A drive letter or a leading backslash makes the path independent of `directory`; other names
    // are joined to it before being resolved.
    const bool absolute = file.size() > 1 && (file[1] == ':' || file[0] == '\\');
    if (!absolute && !directory.empty())
        windows = directory + (directory.back() == '\\' ? "" : "\\") + file;
    std::string full;
    if (!full_windows_path(windows, full))
        throw Fail{SE_ERR_FNF};
    std::string host;
    if (!host_path(full, host))
        throw Fail{SE_ERR_PNF};
    struct stat st;
    if (stat(host.c_str(), &st) != 0) {
        // The parent folder decides which error is reported: if it is missing too, the path is
        // wrong (3), otherwise just the file is (2).
        const size_t slash = host.rfind('/');
        struct stat parent;
        if (slash != std::string::npos && stat(host.substr(0, slash).c_str(), &parent) != 0)
            throw Fail{SE_ERR_PNF};
        throw Fail{SE_ERR_FNF};
    }
    return full;
}

// Fills %1, %L, %l with the file, %* with the parameters; appends the file when the command
// names it nowhere.
std::string substitute(const std::string& command, const std::string& file,
                       const std::string& parameters) {
    std::string out;
    bool named = false;
    for (size_t i = 0; i < command.size(); ++i) {
        if (command[i] == '%' && i + 1 < command.size()) {
            const char c = command[i + 1];
            if (c == '1' || c == 'L' || c == 'l') {
                out += file;
                named = true;
                ++i;
                continue;
            }
            // Parameters do not count as naming the file: "app %*" with file "f.txt" and
            // parameters "-x" gives: app -x "f.txt".
            if (c == '*') {
                out += parameters;
                ++i;
                continue;
            }
            // Placeholders %2 to %9 have no value here and vanish; a '%' before any other
            // character is copied as it stands.
            if (c >= '2' && c <= '9') {
                ++i;
                continue;
            }
        }
        out += command[i];
    }
    if (!named)
        out += " \"" + file + "\"";
    return out;
}

struct Launch {
    std::string command;   // the command line
    std::string directory; // the program's folder ("" = the caller's)
};

// Tries an address first, then a program that can run by itself, then the association of the
// extension. The order matters: an address has no file on disk, so locate would reject it.
Launch resolve(const std::string& verb, const std::string& file, const std::string& parameters,
               const std::string& directory) {
    if (file.empty())
        throw Fail{SE_ERR_FNF};
    std::string scheme;
    std::string command;
    if (address_scheme(file, scheme)) {
        if (!key_exists(scheme) || !class_command(scheme, verb, command))
            throw Fail{SE_ERR_NOASSOC};
        return {substitute(command, file, parameters), directory};
    }
    const std::string full = locate(file, directory);
    const std::string ext = ascii_lower(extension(full));
    // Another verb on a program, such as "runas", skips this shortcut and needs a registered
    // command like a document.
    if ((ext == ".exe" || ext == ".com") && (verb.empty() || ascii_lower(verb) == "open")) {
        std::string line = "\"" + full + "\"";
        if (!parameters.empty())
            line += " " + parameters;
        return {line, directory};
    }
    std::string cls;
    // The extension's default value names its class (".txt" gives "txtfile"). Without one, the
    // extension itself serves as the class, so a command may sit directly under its key. A file
    // with no extension ends with no association.
    if (ext.empty() || !read_sz(HKEY_CLASSES_ROOT, ext, nullptr, cls) || cls.empty())
        cls = ext;
    if (cls.empty() || !class_command(cls, verb, command))
        throw Fail{SE_ERR_NOASSOC};
    return {substitute(command, full, parameters), directory};
}

// Returns the process handle, which the caller must close; the thread handle is closed here.
// Failures other than access denied and path not found are reported as file not found.
HANDLE start(const Launch& l, int show) {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = static_cast<WORD>(show);
    PROCESS_INFORMATION pi{};
    // CreateProcessA takes a writable command line, so it gets a terminated copy. With no
    // application name passed, the program is taken from the start of that line.
    std::vector<char> line(l.command.begin(), l.command.end());
    line.push_back(0);
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        l.directory.empty() ? nullptr : l.directory.c_str(), &si, &pi)) {
        const DWORD e = GetLastError();
        throw Fail{e == ERROR_ACCESS_DENIED    ? static_cast<DWORD>(SE_ERR_ACCESSDENIED)
                   : e == ERROR_PATH_NOT_FOUND ? static_cast<DWORD>(SE_ERR_PNF)
                                               : static_cast<DWORD>(SE_ERR_FNF)};
    }
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// ShellExecute reports its result as an HINSTANCE that is really a number: above 32 is success, so
// 42 is returned for it and the error codes stay below.
HINSTANCE as_instance(DWORD v) {
    return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(v));
}

// "C:\a\b" + "..\c" -> "C:\a\c" without touching the disk.
std::string combine(const std::string& base, std::string more) {
    // Leading backslashes are dropped so that `more` extends the base instead of restarting at the
    // root.
    while (!more.empty() && more[0] == '\\')
        more.erase(0, 1);
    std::string joined = base;
    if (!joined.empty() && joined.back() != '\\' && !more.empty())
        joined += '\\';
    joined += more;
    std::vector<std::string> parts;
    std::string prefix;
    size_t pos = 0;
    if (joined.size() >= 2 && joined[1] == ':') {
        prefix = joined.substr(0, 2);
        pos = 2;
        if (pos < joined.size() && joined[pos] == '\\') {
            prefix += '\\';
            ++pos;
        }
    } else if (!joined.empty() && joined[0] == '\\') {
        prefix = "\\";
        pos = 1;
    }
    const bool trailing = joined.size() > prefix.size() && joined.back() == '\\';
    while (pos <= joined.size()) {
        size_t end = joined.find('\\', pos);
        std::string part = joined.substr(pos, end == std::string::npos ? end : end - pos);
        // Moving past the end after the last part is what stops the loop.
        pos = end == std::string::npos ? joined.size() + 1 : end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // A ".." with nothing left to remove is ignored, so the result cannot climb above the
            // prefix: "C:\a" with "..\..\x" gives "C:\x".
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out = prefix;
    for (size_t i = 0; i < parts.size(); ++i)
        out += (i ? "\\" : "") + parts[i];
    // A final backslash survives only after a part; a bare "C:\" already has it in the prefix.
    if (trailing && !parts.empty())
        out += '\\';
    return out;
}

// Cuts text that does not fit and always terminates it. `room` must be at least 1, because room -
// 1 would wrap at 0.
void copy_text(char* out, size_t room, const std::string& s) {
    const size_t n = std::min(s.size(), room - 1);
    std::memcpy(out, s.data(), n);
    out[n] = 0;
}

} // namespace

void register_default_associations(const std::string& opener) {
    auto set = [](const std::string& key, const std::string& value, const char* name = nullptr) {
        HKEY k;
        if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &k, nullptr) != ERROR_SUCCESS)
            return;
        DWORD type, size = 0;
        // Only a missing value is written, which makes repeated calls harmless to associations
        // already set. A null name addresses the key's default value.
        if (RegQueryValueExA(k, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)); // a root's own stays
        RegCloseKey(k);
    };
    const std::string command = "\"" + opener + "\" open \"%1\" %*";
    for (const char* scheme : {"http", "https", "mailto"}) {
        set(scheme, std::string("URL:") + scheme + " Protocol");
        set(scheme, "", "URL Protocol");
        set(std::string(scheme) + "\\shell\\open\\command", command);
    }
    set(".htm", "htmlfile");
    set("htmlfile", "HTML Document");
    set("htmlfile\\shell\\open\\command", command);
    set(".txt", "txtfile");
    set("txtfile", "Text Document");
    set("txtfile\\shell\\open\\command", command);
}

} // namespace winlayer

using namespace winlayer;

WL_API HINSTANCE WINAPI ShellExecuteA(HWND, LPCSTR verb, LPCSTR file, LPCSTR parameters,
                                      LPCSTR directory, int show) {
    try {
        const Launch l = resolve(text(verb), text(file), text(parameters), text(directory));
        // The caller gets no handle, so it is closed at once; the process runs on without it.
        CloseHandle(start(l, show));
        return as_instance(42);
    } catch (const Fail& f) {
        // The codes 2, 3 and 5 mean the same as Win32 errors and pass unchanged; the missing
        // association has a different number there and is translated.
        SetLastError(f.code == SE_ERR_NOASSOC ? static_cast<DWORD>(ERROR_NO_ASSOCIATION) : f.code);
        return as_instance(f.code);
    } catch (...) {
        return as_instance(SE_ERR_OOM);
    }
}

WL_API BOOL WINAPI ShellExecuteExA(LPSHELLEXECUTEINFOA info) {
    if (!info || info->cbSize != sizeof *info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Cleared before any work, so after a failure the caller finds no stale handle.
    info->hProcess = nullptr;
    try {
        const Launch l = resolve(text(info->lpVerb), text(info->lpFile), text(info->lpParameters),
                                 text(info->lpDirectory));
        HANDLE process = start(l, info->nShow);
        // With this flag the handle passes to the caller, who must close it.
        if (info->fMask & SEE_MASK_NOCLOSEPROCESS)
            info->hProcess = process;
        else
            CloseHandle(process);
        info->hInstApp = as_instance(42);
        return TRUE;
    } catch (const Fail& f) {
        info->hInstApp = as_instance(f.code);
        SetLastError(f.code == SE_ERR_NOASSOC ? static_cast<DWORD>(ERROR_NO_ASSOCIATION) : f.code);
    } catch (...) {
        info->hInstApp = as_instance(SE_ERR_OOM);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return FALSE;
}

// `result` must have room for MAX_PATH characters. It is emptied first, so a failed search leaves
// an empty string.
WL_API HINSTANCE WINAPI FindExecutableA(LPCSTR file, LPCSTR directory, LPSTR result) {
    if (result)
        result[0] = 0;
    try {
        if (!result)
            throw Fail{SE_ERR_FNF};
        const Launch l = resolve("", text(file), "", text(directory));
        // The program is the command's first token.
        std::string program;
        const std::string& c = l.command;
        // A quoted program runs to the closing quote, so spaces in its path survive; an unquoted
        // one ends at the first space.
        if (!c.empty() && c[0] == '"')
            program = c.substr(1, c.find('"', 1) - 1);
        else
            program = c.substr(0, c.find(' '));
        copy_text(result, MAX_PATH, program);
        return as_instance(42);
    } catch (const Fail& f) {
        return as_instance(f.code);
    } catch (...) {
        return as_instance(SE_ERR_OOM);
    }
}

// `path` must be a buffer of MAX_PATH characters. The result is built aside and copied only if it
// fits with its terminator, so on failure `path` is unchanged.
WL_API BOOL WINAPI PathAppendA(LPSTR path, LPCSTR more) {
    if (!path || !more)
        return FALSE;
    try {
        const std::string out = combine(std::string(path, strnlen(path, MAX_PATH)), more);
        if (out.size() >= MAX_PATH)
            return FALSE;
        std::memcpy(path, out.c_str(), out.size() + 1);
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

WL_API BOOL WINAPI PathIsNetworkPathA(LPCSTR path) {
    if (!path)
        return FALSE;
    try {
        // "\\server" is a network path, while "\\." and "\\?" begin device and literal path
        // prefixes. The tests run left to right, so a short string is not read past its
        // terminator.
        if (path[0] == '\\' && path[1] == '\\')
            return path[2] != '.' && path[2] != '?' ? TRUE : FALSE;
        if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
            path[1] == ':') {
            // A mapped drive looks like a local one in the text, so the system is asked about the
            // drive's root.
            const char root[4] = {path[0], ':', '\\', '\0'};
            return GetDriveTypeA(root) == DRIVE_REMOTE ? TRUE : FALSE;
        }
        return FALSE;
    } catch (...) {
        return FALSE;
    }
}

WL_API LPSTR WINAPI PathAddBackslashA(LPSTR path) {
    if (!path)
        return nullptr;
    size_t n = strnlen(path, MAX_PATH);
    if (n >= MAX_PATH)
        return nullptr;
    // Tested before the room check, so a full-length path that already ends in a backslash still
    // succeeds. Success returns a pointer to the terminator.
    if (n > 0 && path[n - 1] == '\\')
        return path + n;
    // Two characters must fit: length 258 uses indexes 258 and 259, while 259 is refused.
    if (n + 1 >= MAX_PATH)
        return nullptr;
    path[n] = '\\';
    path[n + 1] = 0;
    return path + n + 1;
}

WL_API DWORD_PTR WINAPI SHGetFileInfoA(LPCSTR path, DWORD attributes, SHFILEINFOA* info, UINT size,
                                       UINT flags) {
    if (!path || (info && size < sizeof(SHFILEINFOA)))
        return 0;
    try {
        const std::string p = path;
        bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
        // With SHGFI_USEFILEATTRIBUTES the path need not exist: the caller's attributes decide
        // whether it is a folder. Otherwise they are replaced by the real ones, and a missing file
        // gives 0.
        if (!(flags & SHGFI_USEFILEATTRIBUTES)) {
            const DWORD a = GetFileAttributesA(path);
            if (a == INVALID_FILE_ATTRIBUTES)
                return 0;
            folder = a & FILE_ATTRIBUTE_DIRECTORY;
        }
        const std::string ext = folder ? "" : extension(p);
        // Answered from the extension alone, before `info` is touched, so the other requests are
        // not served in the same call.
        if (flags & SHGFI_EXETYPE) {
            const std::string e = ascii_lower(ext);
            return e == ".exe" ? MAKELONG(0x4550, 0x0400) : e == ".com" ? 0x5A4D : 0;
        }
        if (!info)
            return 1;
        std::memset(info, 0, sizeof *info);
        if (flags & SHGFI_DISPLAYNAME) {
            std::string name = p;
            // Trailing backslashes go first, so "C:\dir\" yields "dir"; the limit of 3 keeps "C:\"
            // whole.
            while (name.size() > 3 && name.back() == '\\')
                name.pop_back();
            const size_t sep = name.find_last_of("\\/");
            copy_text(info->szDisplayName, MAX_PATH,
                      sep == std::string::npos || name.size() <= 3 ? name : name.substr(sep + 1));
        }
        if (flags & SHGFI_TYPENAME) {
            std::string type;
            std::string cls;
            if (folder)
                type = "File folder";
            else if (!ext.empty() && read_sz(HKEY_CLASSES_ROOT, ext, nullptr, cls) &&
                     !cls.empty() && read_sz(HKEY_CLASSES_ROOT, cls, nullptr, type) &&
                     !type.empty()) {
            } else if (!ext.empty()) {
                std::string upper = ext.substr(1);
                for (char& c : upper)
                    if (c >= 'a' && c <= 'z')
                        c = static_cast<char>(c - 'a' + 'A');
                type = upper + " File";
            } else {
                type = "File";
            }
            copy_text(info->szTypeName, sizeof info->szTypeName, type);
        }
        if (flags & SHGFI_ATTRIBUTES)
            info->dwAttributes = SFGAO_FILESYSTEM | (folder ? SFGAO_FOLDER : 0) |
                                 (ascii_lower(ext) == ".lnk" ? SFGAO_LINK : 0);
        // The icon image is the same for files and folders; the size follows the flag, and iIcon
        // tells the two apart.
        if (flags & SHGFI_ICON) {
            const int side = (flags & SHGFI_SMALLICON) ? 16 : 32;
            info->hIcon =
                static_cast<HICON>(LoadImageA(nullptr, IDI_APPLICATION, IMAGE_ICON, side, side, 0));
            info->iIcon = folder ? 3 : 0;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}
