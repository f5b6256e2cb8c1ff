/*
 * Turns a client's encoded launch request into a process running as LocalSystem, in three steps
 * meant to run in order: DecodeRequest recovers the two texts, RequestAllowed compares them with
 * what this caller may ask for, and LaunchAsSystem verifies the program file and starts it. No
 * step calls another, so LaunchAsSystem relies on its caller having got true from RequestAllowed
 * for the same program, arguments and session. Nothing is kept here between requests.
 */
#include "common/scan_id.h"
#include "launch.h"

#include "service_mgmt.h"

#include "common/cipherkit_mod.h"
#include "common/file_trust.h"
#include "common/request_key.h"

#include <cctype>
#include <cstring>
#include <strings.h>
#include <vector>

namespace guardsvc {
namespace {

// The text of a deciphered buffer, ending at its first zero or at the buffer's end.
std::string TextOf(const std::vector<BYTE>& b) {
    size_t n = 0;
    while (n < b.size() && b[n])
        ++n;
    return std::string(reinterpret_cast<const char*>(b.data()), n);
}

// A quote only toggles the quoted state and is dropped, so blanks inside quotes stay in the piece:
// /F:"C:\a b\x" /IDScan:7 gives two pieces, /F:C:\a b\x and /IDScan:7. Runs of blanks and an empty
// pair of quotes add no piece.
std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char ch : s) {
        if (ch == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && (ch == ' ' || ch == '\t')) {
            if (!cur.empty())
                out.push_back(cur), cur.clear();
            continue;
        }
        cur += ch;
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    return strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

// The file's owner is the caller.
bool OwnedBy(const std::string& path, const std::string& sid) {
    DWORD needed = 0;
    // Called without a buffer only to learn the size; a size still at 0 means the descriptor could
    // not be read, for instance because the file is missing.
    GetFileSecurityA(path.c_str(), OWNER_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (!needed)
        return false;
    std::vector<BYTE> buf(needed);
    if (!GetFileSecurityA(path.c_str(), OWNER_SECURITY_INFORMATION, buf.data(), needed, &needed))
        return false;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(buf.data(), &owner, &defaulted) || !owner)
        return false;
    char* text = nullptr;
    if (!ConvertSidToStringSidA(owner, &text))
        return false;
    bool same = sid == text;
    LocalFree(text);
    return same;
}

} // namespace

bool DecodeRequest(BSTR command, BSTR parameters, bool cipher, std::string& program,
                   std::string& arguments) {
    // The real byte lengths: an odd-length request keeps its last byte.
    UINT commandBytes = command ? SysStringByteLen(command) : 0;
    UINT parameterBytes = parameters ? SysStringByteLen(parameters) : 0;
    if (commandBytes == 0)
        return false;
    if (cipher) {
        // One binding of the library covers both texts; the matching CIPHERKIT_MOD_Finalizar comes
        // only after the second decode.
        if (!CIPHERKIT_MOD_Inicializar(InstallFolder().c_str()))
            return false;
    }
    auto decode = [&](BSTR text, UINT bytes) {
        // One spare zero byte terminates the text inside its own buffer.
        std::vector<BYTE> b(bytes + 1, 0);
        if (bytes)
            std::memcpy(b.data(), text, bytes);
        b.resize(bytes + 1);
        if (cipher) {
            BYTE key[kRequestKeySize];
            ReadRequestKey(key);
            // A failed decipher leaves one zero byte, so the text comes out empty: for the command
            // this makes the whole request fail, for the parameters it yields empty arguments.
            if (bytes && !CIPHERKIT_MOD_CifrarDescifrarMemoria(b.data(), bytes, key, sizeof key, 0))
                b.assign(1, 0);
            volatile BYTE* wipe = key;
            for (DWORD i = 0; i < sizeof key; ++i)
                wipe[i] = 0;
        } else {
            BYTE x = ReadRequestScramble();
            for (UINT i = 0; i < bytes; ++i)
                b[i] ^= x;
        }
        return TextOf(b);
    };
    program = decode(command, commandBytes);
    arguments = decode(parameters, parameterBytes);
    if (cipher)
        CIPHERKIT_MOD_Finalizar();
    return !program.empty();
}

bool RequestAllowed(const Caller& caller, const std::string& program, const std::string& arguments,
                    DWORD session) {
    if (!caller.known)
        return false;
    // Session 0 passes for any known caller; another session has to be the caller's own unless the
    // caller is the system: from session 2, a request for 3 is refused.
    if (session != 0 && !caller.system && session != caller.session)
        return false;
    std::string expected = InstallFolder() + "ScanTasks.exe";
    if (strcasecmp(program.c_str(), expected.c_str()) != 0)
        return false;
    std::vector<std::string> args = Split(arguments);
    if (args.size() == 1 && strcasecmp(args[0].c_str(), "/Reiniciar") == 0)
        return caller.admin || caller.system;
    std::string items, id;
    for (const std::string& a : args) {
        // Once a value is set, a second /F: or /IDScan: falls through to the refusal, as does an
        // unknown argument. 3 and 8 are the prefix lengths.
        if (StartsWithNoCase(a, "/F:") && items.empty())
            items = a.substr(3);
        else if (StartsWithNoCase(a, "/IDScan:") && id.empty())
            id = a.substr(8);
        else
            return false;
    }
    if (items.empty() || !IsValidScanId(id.c_str()))
        return false;
    // The scan library passes the short form of the path: compare the long one.
    char longPath[MAX_PATH] = {};
    DWORD n = GetLongPathNameA(items.c_str(), longPath, sizeof longPath);
    if (n > 0 && n < sizeof longPath)
        items = longPath;
    std::string folder = InstallFolder() + "Temp\\";
    if (strncasecmp(items.c_str(), folder.c_str(), folder.size()) != 0 ||
        items.find("..") != std::string::npos ||
        items.find('\\', folder.size()) != std::string::npos)
        return false;
    if (GetFileAttributesA(items.c_str()) == INVALID_FILE_ATTRIBUTES)
        return false;
    return caller.system || OwnedBy(items, caller.sid);
}

bool LaunchAsSystem(const std::string& program, const std::string& arguments, DWORD session) {
    std::string folder = InstallFolder();
    if (!VerifyFileTrustFromDir(folder.c_str(), program.c_str()))
        return false;
    // With no application name given to the start calls, the quotes keep a program path with
    // blanks together as the first token.
    std::string line = "\"" + program + "\"" + (arguments.empty() ? "" : " " + arguments);
    std::vector<char> cmd(line.begin(), line.end());
    cmd.push_back('\0');
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL started = FALSE;
    if (session == 0) {
        started = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE,
                                 NORMAL_PRIORITY_CLASS, nullptr, folder.c_str(), &si, &pi);
    } else {
        HANDLE own = nullptr, primary = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) {
            // The session is set on a primary copy of the service's token, so the service keeps
            // its own session while the new process runs under the same account in the requested
            // one.
            if (DuplicateTokenEx(own, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary,
                                 &primary) &&
                SetTokenInformation(primary, TokenSessionId, &session, sizeof session))
                started =
                    CreateProcessAsUserA(primary, nullptr, cmd.data(), nullptr, nullptr, FALSE,
                                         NORMAL_PRIORITY_CLASS, nullptr, folder.c_str(), &si, &pi);
            if (primary)
                CloseHandle(primary);
            CloseHandle(own);
        }
    }
    if (started) {
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    return started != FALSE;
}

} // namespace guardsvc
