// Terminal sessions of the machine root's registry and the user environment block.
#include "accounts.h"
#include "kernel/machine.h"
#include "secutil.h"
#include "core/textconv.h"
#include "token.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <strings.h>

// Declared at global scope on purpose: inside namespace winlayer it would name a different
// variable from the C library's.
extern char** environ;

namespace winlayer {

bool shell_folder_path(int csidl, HANDLE token, std::string& out); // shellfolders.cpp

namespace {

// Turns WTS_CURRENT_SESSION into the session id in the process token. Other ids pass through
// unchecked, so callers still have to look the session up.
DWORD resolve_session(DWORD id) {
    return id == WTS_CURRENT_SESSION ? process_token()->snapshot().session_id : id;
}

// Windows treats variable names without regard to case, so "Path" and "PATH" must be one key.
// Assigning to an existing key changes its value and keeps the first spelling. The same order
// sorts the finished block.
struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

} // namespace
} // namespace winlayer

using namespace winlayer;

// The Console value of the sessions key (see accounts.h).
WL_API DWORD WINAPI WTSGetActiveConsoleSessionId(void) {
    return guarded<DWORD>(0xFFFFFFFFu, [] { return console_session_id(); });
}

// One malloc block: the array, then the station names it points at.
WL_API BOOL WINAPI WTSEnumerateSessionsA(HANDLE server, DWORD reserved, DWORD version,
                                         PWTS_SESSION_INFOA* sessions, DWORD* count) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (server != WTS_CURRENT_SERVER_HANDLE)
            return fail(ERROR_INVALID_HANDLE);
        if (reserved != 0 || version != 1 || !sessions || !count)
            return fail(ERROR_INVALID_PARAMETER);
        std::vector<SessionInfo> list = list_sessions();
        // Sizes the whole block first: sessions named "Console" and "RDP-Tcp#1" need two
        // structures plus 8 + 10 bytes of text.
        size_t size = list.size() * sizeof(WTS_SESSION_INFOA);
        for (const SessionInfo& s : list)
            size += s.winstation.size() + 1;
        // At least one byte is requested, because calloc may answer a zero size with null, which
        // would look like a lack of memory when the list is just empty.
        auto* block = static_cast<BYTE*>(std::calloc(1, size ? size : 1));
        if (!block)
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        auto* info = reinterpret_cast<WTS_SESSION_INFOA*>(block);
        // The names start right behind the array; characters need no alignment, so no padding is
        // required.
        char* text = reinterpret_cast<char*>(block + list.size() * sizeof(WTS_SESSION_INFOA));
        for (size_t i = 0; i < list.size(); ++i) {
            info[i].SessionId = list[i].id;
            info[i].State = static_cast<WTS_CONNECTSTATE_CLASS>(list[i].state);
            info[i].pWinStationName = text;
            std::memcpy(text, list[i].winstation.c_str(), list[i].winstation.size() + 1);
            text += list[i].winstation.size() + 1;
        }
        *sessions = info;
        *count = static_cast<DWORD>(list.size());
        // The outputs are set last, so a failed call leaves the caller's variables alone.
        return TRUE;
    });
}

// Releases the blocks of WTSEnumerateSessionsA and WTSQuerySessionInformationA. Station names lie
// inside the block, so one call frees everything and they must not be freed singly. Null is
// allowed.
WL_API void WINAPI WTSFreeMemory(PVOID memory) {
    std::free(memory);
} // free()

// A primary token of the session's user in that session; the caller needs SeTcbPrivilege
// (1314), the session must exist (2) and have a user (1008).
WL_API BOOL WINAPI WTSQueryUserToken(ULONG session, PHANDLE token) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!token)
            return fail(ERROR_INVALID_PARAMETER);
        // The privilege is tested before the session is looked up, so a caller without it cannot
        // tell from the error which sessions exist.
        if (!caller_has_tcb())
            return fail(ERROR_PRIVILEGE_NOT_HELD);
        auto s = find_session(resolve_session(session));
        if (!s)
            return fail(ERROR_FILE_NOT_FOUND);
        if (s->user_sid.empty())
            return fail(ERROR_NO_TOKEN);
        *token = new_token_handle(make_logon_token(s->user_sid, s->id), TOKEN_ALL_ACCESS);
        return TRUE;
    });
}

// User, domain and station names, session id and state of a session, in a malloc block.
WL_API BOOL WINAPI WTSQuerySessionInformationA(HANDLE server, DWORD session, WTS_INFO_CLASS cls,
                                               LPSTR* buffer, DWORD* bytes) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (server != WTS_CURRENT_SERVER_HANDLE)
            return fail(ERROR_INVALID_HANDLE);
        if (!buffer || !bytes)
            return fail(ERROR_INVALID_PARAMETER);
        auto s = find_session(resolve_session(session));
        if (!s)
            return fail(ERROR_FILE_NOT_FOUND);
        // The switch fills either `text` or `number`, and `is_number` decides which one is copied
        // out.
        std::string text;
        DWORD number = 0;
        bool is_number = false;
        switch (cls) {
        case WTSUserName:
            text = s->user;
            break;
        case WTSDomainName:
            // A fallback: the computer name when someone is logged on, empty otherwise. The
            // account's own domain replaces it below if the user's SID can be resolved.
            text = s->user.empty() ? "" : computer_name();
            break;
        case WTSWinStationName:
            text = s->winstation;
            break;
        case WTSSessionId:
            // Returns the id of the session found, so a query for WTS_CURRENT_SESSION gives the
            // real number.
            number = s->id;
            is_number = true;
            break;
        case WTSConnectState:
            number = s->state;
            is_number = true;
            break;
        default:
            return fail(ERROR_INVALID_PARAMETER);
        }
        if (!s->user_sid.empty() && cls == WTSDomainName) {
            auto a = account_by_sid(s->user_sid);
            if (a)
                text = a->domain;
        }
        // Numbers are returned as four raw bytes, not as digits; strings count their NUL.
        size_t n = is_number ? sizeof(DWORD) : text.size() + 1;
        auto* block = static_cast<char*>(std::calloc(1, n));
        if (!block)
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        if (is_number)
            std::memcpy(block, &number, sizeof number);
        else
            std::memcpy(block, utf8_to_acp(text).c_str(),
                        std::min(n, utf8_to_acp(text).size() + 1));
        *buffer = block;
        *bytes = static_cast<DWORD>(n);
        return TRUE;
    });
}

// The variables of the token's user (the profile folders, names, system folders) over the
// caller's own when `inherit`; a sorted UTF-16 block "NAME=value\0...\0\0" from malloc.
WL_API BOOL WINAPI CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!environment)
            return fail(ERROR_INVALID_PARAMETER);
        std::map<std::string, std::string, CaseLess> vars;
        // The caller's variables go in first so that the assignments below override them. Each
        // entry is split at its first '=', so "A=b=c" gives A the value "b=c"; entries with no '='
        // or with an empty name are skipped.
        if (inherit)
            for (char** e = environ; e && *e; ++e) {
                const char* eq = std::strchr(*e, '=');
                if (eq && eq != *e)
                    vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
            }
        bool v6 = machine_major_version() >= 6;
        auto folder = [&](int csidl) {
            std::string p;
            shell_folder_path(csidl, token, p);
            return p;
        };
        // Reject a bad handle before anything uses it; the user part below dereferences the token
        // without another test. A null token is valid and yields the system variables alone.
        if (token && !token_from_handle(token))
            return FALSE;
        vars["SystemDrive"] = "C:";
        vars["SystemRoot"] = vars["windir"] = folder(CSIDL_WINDOWS);
        vars["ProgramFiles"] = folder(CSIDL_PROGRAM_FILES);
        vars["CommonProgramFiles"] = folder(CSIDL_PROGRAM_FILES_COMMON);
        vars["ALLUSERSPROFILE"] = v6 ? "C:\\ProgramData" : "C:\\Documents and Settings\\All Users";
        vars["COMPUTERNAME"] = computer_name();
        vars["OS"] = "Windows_NT";
        // These two variables belong to the folder layout of version 6 and later.
        if (v6) {
            vars["ProgramData"] = "C:\\ProgramData";
            vars["PUBLIC"] = "C:\\Users\\Public";
        }
        // Without a token this part is skipped, so with `inherit` the caller's own USERNAME,
        // APPDATA and TEMP remain in the block.
        if (token) {
            TokenData d = token_from_handle(token)->snapshot();
            auto a = account_by_sid(d.user_sid);
            std::string profile = folder(CSIDL_PROFILE);
            // An account that cannot be resolved gives empty names instead of failing the call,
            // and replaces any inherited ones.
            vars["USERNAME"] = a ? a->name : "";
            vars["USERDOMAIN"] = a ? a->domain : "";
            vars["USERPROFILE"] = profile;
            // Splits the profile path after the drive: "C:\Users\guest" gives "C:" and
            // "\Users\guest". A path with nothing after the drive gets "\" as its home path.
            vars["HOMEDRIVE"] = profile.substr(0, 2);
            vars["HOMEPATH"] = profile.size() > 2 ? profile.substr(2) : "\\";
            vars["APPDATA"] = folder(CSIDL_APPDATA);
            if (v6)
                vars["LOCALAPPDATA"] = folder(CSIDL_LOCAL_APPDATA);
            // Version 6 keeps the temporary folder under local application data, older ones under
            // "Local Settings" in the profile. The folder is named here, not created.
            std::string temp =
                v6 ? folder(CSIDL_LOCAL_APPDATA) + "\\Temp" : profile + "\\Local Settings\\Temp";
            vars["TEMP"] = vars["TMP"] = temp;
        }
        std::u16string block;
        for (const auto& [k, v] : vars) {
            block += utf8_to_utf16(k + "=" + v);
            block += u'\0';
        }
        // The empty string that ends the block. With A=1 and B=2 it comes to 4 + 4 + 1 = 9 units,
        // or 18 bytes.
        block += u'\0';
        if (vars.empty())
            block += u'\0';
        auto* out = static_cast<char16_t*>(std::malloc(block.size() * sizeof(char16_t)));
        if (!out)
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        std::memcpy(out, block.data(), block.size() * sizeof(char16_t));
        *environment = out;
        return TRUE;
    });
}

// Counterpart of CreateEnvironmentBlock, whose variables all lie in one allocation. Null is
// accepted and the result is TRUE in every case.
WL_API BOOL WINAPI DestroyEnvironmentBlock(LPVOID environment) { // free()
    std::free(environment);
    return TRUE;
}
