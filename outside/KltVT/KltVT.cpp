// Stand-in for the file-trust library: the trust store is a text file of SHA-256 hashes and
// names; a session holds the parsed store; a verify hashes the file (OpenSSL) and looks it up.
// Files are reached through the Windows layer, so paths are Windows paths of the machine root.
#include "KltVT.h"

#include "module_folder.h"
#include "standin_control.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// Decides whether a file is trusted by hashing it and looking up hash and name in a store parsed
// from a text file. Apart from the test control, the exported calls first pass gate, where a test
// can replace the result, then check their arguments and hand over to the helpers. Opening or
// reloading parses the store into a local list and only then puts it into the single g_session
// under g_mu. Verify, reload and trace need an open session, and ending it clears everything. The
// older calls and the Ex calls share that session, so they can be mixed.
standin::Controls g_controls;

// Both fields are folded once while parsing, so verify can compare them with plain equality.
struct Entry {
    std::string hash; // lower-case hex
    std::string name; // folded to lower case
};

// The entries are a snapshot: a change to the store file has no effect until the store is opened
// or reloaded. The path is kept so that a reload without a path can read the same file again.
struct Session {
    bool open = false;
    std::string store; // Windows path of the store file
    std::vector<Entry> entries;
};

// Guards g_session. It is not recursive and is held only to copy or replace the session, not while
// stores are read, files hashed or the describe callback runs.
std::mutex g_mu;
Session g_session;

// An empty result means that the caller carries on with its real work. A forced failure takes
// precedence over a preset answer.
std::optional<int> gate(const char* name, int failure) {
    standin::Decision d = g_controls.enter(name);
    if (d.fail)
        return failure;
    if (d.answer)
        return static_cast<int>(*d.answer);
    return std::nullopt;
}

std::string fold(std::string s) {
    // The cast matters because tolower is undefined for negative values, which a plain char above
    // 127 can have.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Windows path of the installed store: the folder of this library plus KLTVT_STORE_FILE.
std::string installed_store() {
    // The file name is appended without a separator, so the folder has to end in one. An empty
    // result means that the folder is unknown, and callers check for it.
    std::string folder = standin::own_folder();
    return folder.empty() ? std::string() : folder + KLTVT_STORE_FILE;
}

// Reads a whole file through the layer, feeding each chunk to `sink`.
template <class Sink> bool read_file(const std::string& path, Sink&& sink) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    char chunk[65536];
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        // A read can fail after the sink has already received some chunks, so callers must discard
        // what they gathered when the result is false.
        if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
            ok = false;
            break;
        }
        // A successful read of zero bytes is the end of the file.
        if (got == 0)
            break;
        sink(chunk, got);
    }
    CloseHandle(file);
    return ok;
}

bool is_hex64(const std::string& s) {
    if (s.size() != 64)
        return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Parses a store file; false when it cannot be read. Malformed lines are skipped, except in a
// strict parse, which refuses them and any NUL byte. A "# date: YYYY-MM-DD hh:mm:ss" line
// gives the store's date.
bool parse_store(const std::string& path, std::vector<Entry>& out, bool strict = false,
                 std::optional<SYSTEMTIME>* date = nullptr) {
    std::string text;
    if (!read_file(path, [&](const char* data, DWORD n) { text.append(data, n); }))
        return false;
    if (strict && text.find('\0') != std::string::npos)
        return false;
    // Cleared only after the file was read, so a failed read leaves the caller's list as it was.
    out.clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack a newline. For the text "ab", end becomes 2 and start 3, which
        // ends the loop.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Removes the CR of CRLF files and trailing spaces. Leading spaces stay, so an indented
        // entry yields an empty hash and counts as malformed.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty())
            continue;
        if (line[0] == '#') {
            SYSTEMTIME st{};
            unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
            FILETIME ft{};
            // All six numbers must be present; any other comment is skipped, even in a strict
            // parse.
            if (date && std::sscanf(line.c_str(), "# date: %4u-%2u-%2u %2u:%2u:%2u", &y, &mo, &d,
                                    &h, &mi, &sec) == 6) {
                st.wYear = WORD(y), st.wMonth = WORD(mo), st.wDay = WORD(d);
                st.wHour = WORD(h), st.wMinute = WORD(mi), st.wSecond = WORD(sec);
                // The conversion serves as a range check here. A month of 13 fails it, which
                // refuses the store in a strict parse and otherwise leaves the date unset by this
                // line. With several valid date lines the last one wins.
                if (!SystemTimeToFileTime(&st, &ft)) {
                    if (strict)
                        return false;
                } else {
                    *date = st;
                }
            }
            continue;
        }
        size_t space = line.find(' ');
        std::string hash = space == std::string::npos ? line : line.substr(0, space);
        // The name runs from the first character after the separating spaces to the end of the
        // line, so it may contain spaces itself, as in "C:\Program Files\Test\b.exe".
        size_t nameStart =
            space == std::string::npos ? std::string::npos : line.find_first_not_of(' ', space);
        if (!is_hex64(hash) || nameStart == std::string::npos) {
            if (strict)
                return false;
            continue;
        }
        out.push_back({fold(hash), fold(line.substr(nameStart))});
    }
    return true;
}

// SHA-256 of a file as lower-case hex; empty when it cannot be read.
std::string hash_file(const std::string& path) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx)
        return {};
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    // The file is read only if the digest was set up; each later step likewise depends on ok, so
    // the context is freed in one place for success and failure.
    ok = ok && read_file(path, [&](const char* data, DWORD n) { EVP_DigestUpdate(ctx, data, n); });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return {};
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    // Each byte gives two digits: 0xAF gives 10 and 15, hence "af". The 32 bytes of SHA-256 become
    // 64 lower-case digits, the form in which entries store their hash.
    for (unsigned i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

int open_session(const std::string& store) {
    if (store.empty())
        return KLTVT_BAD_REQUEST;
    // Parsed into a local list first, so a store that cannot be read leaves the previous session
    // open and unchanged.
    std::vector<Entry> entries;
    if (!parse_store(store, entries))
        return KLTVT_NO_STORE;
    std::lock_guard<std::mutex> lock(g_mu);
    g_session.open = true;
    g_session.store = store;
    g_session.entries = std::move(entries);
    return 0;
}

// Copies a store over the installed one after a strict check, through a temporary file and
// a rename; a store that is already the installed one is only checked.
int install(const char* source) {
    if (!source || !*source)
        return KLTVT_BAD_REQUEST;
    std::string target = installed_store();
    if (target.empty())
        return ERROR_PATH_NOT_FOUND;
    // Only the check matters here; the parsed entries are dropped, and a caller that wants a
    // session opens the installed store afterwards.
    std::vector<Entry> entries;
    if (!parse_store(source, entries, true))
        return KLTVT_NO_STORE;
    if (fold(source) == fold(target))
        return 0;
    // The copy is made beside the target and then renamed over it, so a copy that fails midway
    // does not damage the installed store.
    std::string temp = target + ".new";
    if (!CopyFileA(source, temp.c_str(), FALSE))
        return static_cast<int>(GetLastError());
    if (!MoveFileExA(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        // Saved before the clean-up, because DeleteFileA can change the last error.
        int error = static_cast<int>(GetLastError());
        DeleteFileA(temp.c_str());
        return error;
    }
    return 0;
}

// The describe form of a load or open: a strict parse, the session opened, the callback told.
int describe(const KltVTDescribeRequest* request, const std::string& store) {
    if (!request->callback || store.empty())
        return KLTVT_BAD_REQUEST;
    std::vector<Entry> entries;
    std::optional<SYSTEMTIME> date;
    if (!parse_store(store, entries, true, &date))
        return KLTVT_NO_STORE;
    // The count is taken here, before the entries are moved into the session below.
    KltVTStoreDescription description{sizeof description, {}, DWORD(entries.size())};
    // A successful conversion also fills in description.date; otherwise the last write time of the
    // file is used.
    if (!date || !SystemTimeToFileTime(&*date, &description.date)) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExA(store.c_str(), GetFileExInfoStandard, &data))
            return KLTVT_NO_STORE;
        description.date = data.ftLastWriteTime;
    }
    {
        // The lock ends with this block, before the callback runs, so the callback can call the
        // library again without a deadlock and already finds the new session.
        std::lock_guard<std::mutex> lock(g_mu);
        g_session.open = true;
        g_session.store = store;
        g_session.entries = std::move(entries);
    }
    // With length -1 the returned size includes the terminating NUL. If the conversion fails, the
    // buffer is one NUL and the callback receives an empty path.
    int wide = MultiByteToWideChar(CP_ACP, 0, store.c_str(), -1, nullptr, 0);
    std::u16string path(size_t(wide > 0 ? wide : 1), u'\0');
    if (wide > 0)
        MultiByteToWideChar(CP_ACP, 0, store.c_str(), -1, path.data(), wide);
    // The callback's HRESULT is ignored; the session stays open whatever it returns.
    request->callback(&description, request->context, path.c_str());
    return 0;
}

int verify(const char* path, DWORD subKind) {
    if (!path || !*path || subKind != KLTVT_SUBKIND_FILE)
        return KLTVT_BAD_REQUEST;
    // Recorded before the session is looked at, so calls refused with KLTVT_NO_SESSION also appear
    // in the record.
    g_controls.record("verify", path);
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (!g_session.open)
            return KLTVT_NO_SESSION;
        // Copied so that the file is hashed without the lock; a reload meanwhile does not affect
        // this answer.
        entries = g_session.entries;
    }
    std::string hash = hash_file(path);
    if (hash.empty())
        return KLTVT_UNREADABLE;
    std::string full = fold(path);
    // Without a backslash, find_last_of gives npos and adding 1 wraps to 0, so the whole path is
    // the base name. "c:\test\a.exe" gives "a.exe".
    std::string base = full.substr(full.find_last_of('\\') + 1);
    for (const Entry& e : entries) {
        bool named = e.name.find('\\') != std::string::npos ? e.name == full : e.name == base;
        // The search goes on after a name with another hash, so a store may list several versions
        // of one file.
        if (named && e.hash == hash)
            return KLTVT_TRUSTED;
    }
    return KLTVT_NOT_TRUSTED;
}

int reload(const char* storePath) {
    std::string store;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (!g_session.open)
            return KLTVT_NO_SESSION;
        // A null or empty path means the store of the current session. The lock must be released
        // before open_session, which takes it again.
        store = storePath && *storePath ? std::string(storePath) : g_session.store;
    }
    return open_session(store);
}

int end_session() {
    std::lock_guard<std::mutex> lock(g_mu);
    bool was = g_session.open;
    g_session = Session{};
    return was ? 0 : KLTVT_NO_SESSION;
}

} // namespace

extern "C" {

int InitEx(const KltVTRequest* request) {
    // Exceptions, such as a failed allocation, must not leave a function with a C interface, so
    // they become a result code.
    try {
        if (auto r = gate("InitEx", KLTVT_NO_STORE))
            return *r;
        if (!request)
            return KLTVT_BAD_REQUEST;
        g_controls.record("InitEx", std::to_string(request->kind));
        switch (request->kind) {
        case KLTVT_OPEN:
            // The cast works because the head is the first member. The sub-kind is the caller's
            // promise that the callback fields follow it in memory.
            if (request->subKind == KLTVT_SUBKIND_DESCRIBE)
                return describe(reinterpret_cast<const KltVTDescribeRequest*>(request),
                                installed_store());
            return open_session(installed_store());
        case KLTVT_LOAD:
            // Checked here because building a std::string from a null pointer is undefined.
            if (!request->path)
                return KLTVT_BAD_REQUEST;
            if (request->subKind == KLTVT_SUBKIND_DESCRIBE)
                return describe(reinterpret_cast<const KltVTDescribeRequest*>(request),
                                request->path);
            return open_session(request->path);
        case KLTVT_INSTALL: {
            // The session is opened only after a successful install; if installing fails, an
            // earlier session stays as it was.
            int result = install(request->path);
            return result ? result : open_session(installed_store());
        }
        default:
            return KLTVT_BAD_REQUEST;
        }
    } catch (...) {
        return KLTVT_BAD_REQUEST;
    }
}

int ReloadStoreEx(const KltVTRequest* request) {
    try {
        if (auto r = gate("ReloadStoreEx", KLTVT_NO_STORE))
            return *r;
        // Unlike a load through InitEx, the path may be null here, since reload then uses the
        // session's own store.
        if (!request || request->kind != KLTVT_LOAD)
            return KLTVT_BAD_REQUEST;
        return reload(request->path);
    } catch (...) {
        return KLTVT_BAD_REQUEST;
    }
}

int VerifyFileTrustEx(const KltVTRequest* request) {
    try {
        if (auto r = gate("VerifyFileTrustEx", KLTVT_NOT_TRUSTED))
            return *r;
        if (!request || request->kind != KLTVT_VERIFY)
            return KLTVT_BAD_REQUEST;
        return verify(request->path, request->subKind);
    } catch (...) {
        return KLTVT_BAD_REQUEST;
    }
}

int EndEx(void) {
    if (auto r = gate("EndEx", KLTVT_NO_SESSION))
        return *r;
    return end_session();
}

int TraceStoreEx(const char* path) {
    try {
        if (auto r = gate("TraceStoreEx", KLTVT_BAD_REQUEST))
            return *r;
        if (!path || !*path)
            return KLTVT_BAD_REQUEST;
        std::string text;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            if (!g_session.open)
                return KLTVT_NO_SESSION;
            // The output is the parsed form: names and hashes in lower case, without comments or
            // skipped lines.
            for (const Entry& e : g_session.entries)
                text += e.hash + " " + e.name + "\r\n";
        }
        HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return static_cast<int>(GetLastError());
        DWORD put = 0;
        bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
        // Read before CloseHandle, which could change the last error.
        DWORD error = ok ? 0 : GetLastError();
        CloseHandle(file);
        return static_cast<int>(error);
    } catch (...) {
        return KLTVT_BAD_REQUEST;
    }
}

int InstallEx(const char* path) {
    if (auto r = gate("InstallEx", KLTVT_BAD_REQUEST))
        return *r;
    return install(path);
}

int UnInstallEx(DWORD flags) {
    if (auto r = gate("UnInstallEx", KLTVT_BAD_REQUEST))
        return *r;
    if (flags != 0)
        return KLTVT_BAD_REQUEST;
    // The result is ignored, since removing the store without an open session is no error.
    end_session();
    std::string store = installed_store();
    // A store that is already missing counts as removed.
    if (!store.empty() && !DeleteFileA(store.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        return static_cast<int>(GetLastError());
    return 0;
}

int Init(const char* storePath, DWORD flags, void* reserved) {
    try {
        if (auto r = gate("Init", KLTVT_NO_STORE))
            return *r;
        if (flags != 0 || reserved)
            return KLTVT_BAD_REQUEST;
        // Only null selects the installed store; an empty string is refused by open_session.
        return open_session(storePath ? std::string(storePath) : installed_store());
    } catch (...) {
        return KLTVT_BAD_REQUEST;
    }
}

int ReloadStore(const char* storePath, DWORD flags, void* reserved) {
    try {
        if (auto r = gate("ReloadStore", KLTVT_NO_STORE))
            return *r;
        if (flags != 0 || reserved)
            return KLTVT_BAD_REQUEST;
        return reload(storePath);
    } catch (...) {
        return KLTVT_BAD_REQUEST;
    }
}

int VerifyFileTrust(const char* path, DWORD subKind) {
    try {
        if (auto r = gate("VerifyFileTrust", KLTVT_NOT_TRUSTED))
            return *r;
        return verify(path, subKind);
    } catch (...) {
        return KLTVT_BAD_REQUEST;
    }
}

int End(void) {
    if (auto r = gate("End", KLTVT_NO_SESSION))
        return *r;
    return end_session();
}

int KltVT_TestControl(int command, const char* name, long long value, char* buffer, unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
