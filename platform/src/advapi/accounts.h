// Accounts, groups and sessions of the machine root, kept in its registry:
//   HKLM\SYSTEM\WinLayer             MachineSid (S-1-5-21-a-b-c), NextRid
//   HKLM\SYSTEM\WinLayer\Accounts\<name>   Sid, Groups (REG_MULTI_SZ of SIDs), Administrator
//                                          (REG_DWORD), Profile (Windows path), Password
//   HKLM\SYSTEM\WinLayer\Groups\<name>     Sid
//   HKLM\SYSTEM\WinLayer\Sessions          Console (REG_DWORD: the console session)
//   HKLM\SYSTEM\WinLayer\Sessions\<id>     User (account name), State ("active" /
//                                          "disconnected"), WinStation ("Console", "RDP-Tcp#1")
// The well-known accounts (LocalSystem, LocalService, NetworkService, the BUILTIN groups,
// Everyone, Authenticated Users, Interactive, ...) are built in and never stored.
#pragma once

#include "platform/win32.h"

#include <optional>
#include <string>
#include <vector>

namespace winlayer {

struct AccountInfo {
    std::string name;   // "alice", "SYSTEM", "Administrators"
    std::string domain; // the computer name for local accounts, "NT AUTHORITY", "BUILTIN", ""
    std::string sid;
    SID_NAME_USE use = SidTypeUser;
    bool admin = false;              // member of Administrators
    std::vector<std::string> groups; // further group SIDs of the account
    std::string profile;             // Windows path of the profile folder (users only)
    std::string password;
};

struct SessionInfo {
    DWORD id = 0;
    std::string user;     // account name, empty for a session without user
    std::string user_sid; // empty likewise
    DWORD state = 0;      // WTS_CONNECTSTATE_CLASS: WTSActive or WTSDisconnected
    std::string winstation;
};

// Creates (or updates) a local user; returns its SID. Its profile folder is made under the
// machine root's C: drive (C:\Users\<name> or C:\Documents and Settings\<name>). Empty when
// the registry cannot be written.
std::string add_account(const std::string& name, bool admin, const std::string& password = "");
// Creates a local group; returns its SID.
std::string add_group(const std::string& name);
// Adds a group SID to an account's groups. False when the account does not exist.
bool add_account_to_group(const std::string& account, const std::string& group_sid);
bool remove_account(const std::string& name);

std::optional<AccountInfo> account_by_sid(const std::string& sid);
// "name", "DOMAIN\name" (the computer name, "NT AUTHORITY", "BUILTIN", "."), case-insensitive.
std::optional<AccountInfo> account_by_name(const std::string& name);

std::string computer_name(); // the registry's ComputerName value
std::string machine_sid();   // S-1-5-21-..., made on first use
// Windows path of the profile folder of a user SID (built-in service accounts included).
std::string profile_folder(const std::string& user_sid);
// "C:\Users" or "C:\Documents and Settings" by the machine's Windows version.
std::string profiles_root();

// Creates or replaces a session. An empty `winstation` is "Console" for the first user session
// (which also becomes the console session when none is named) and "RDP-Tcp#<id>" otherwise.
bool add_session(DWORD id, const std::string& user, bool active = true,
                 const std::string& winstation = "");
bool remove_session(DWORD id);
void set_console_session(DWORD id);
// The registry's Console value, else the session whose station is "Console", else 0.
DWORD console_session_id();
// Every session, session 0 ("Services", no user, disconnected) always among them, by id.
std::vector<SessionInfo> list_sessions();
std::optional<SessionInfo> find_session(DWORD id);

// The WINLAYER_TOKEN value for a program started from a shell: the console session's user in
// that session, or LocalSystem in session 0 when the console session has no user.
std::string shell_token_environment();

} // namespace winlayer
