// Tokens of the layer: who a process (or an impersonating thread) is. Every process carries a
// primary token; handles from OpenProcessToken, DuplicateTokenEx, WTSQueryUserToken, ... are
// KObjects of kind ObjKind::Token that share or copy it.
//
// Hand-over to a child process: the parent puts token_environment(token) into the child's
// environment as WINLAYER_TOKEN=<text>; the child's layer reads it on first use. Without it the
// child falls back to $WINLAYER_USER_SID / $WINLAYER_SESSION_ID, else LocalSystem in session 0.
#pragma once

#include "platform/win32.h"
#include "core/handles.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace winlayer {

// Name of the environment variable that carries a serialised token to a child process.
inline constexpr const char* kTokenEnvVar = "WINLAYER_TOKEN";

struct TokenGroupEntry {
    std::string sid;      // text form, "S-1-5-32-544"
    DWORD attributes = 0; // SE_GROUP_*
};

struct TokenPrivilegeEntry {
    DWORD luid = 0;       // low part of the privilege's LUID (high part is 0)
    DWORD attributes = 0; // SE_PRIVILEGE_*
};

// Contents of a token. Copyable: DuplicateTokenEx copies it.
struct TokenData {
    std::string user_sid;
    std::vector<TokenGroupEntry> groups;
    std::vector<TokenPrivilegeEntry> privileges;
    DWORD session_id = 0;
    std::string owner_sid; // default owner of objects the token creates
    std::string primary_group_sid;
    DWORD elevation_type = 1; // TokenElevationTypeDefault / Full / Limited (1, 2, 3)
    bool elevated = false;
    DWORD integrity_rid = 0x2000;  // S-1-16-<rid>: 0x1000 low ... 0x4000 system
    DWORD type = 1;                // TokenPrimary (1) or TokenImpersonation (2)
    DWORD impersonation_level = 2; // SecurityImpersonation for impersonation tokens
};

// A token: the data behind a lock, shared by every handle that refers to it.
class Token {
public:
    explicit Token(TokenData d) : data_(std::move(d)) {}

    TokenData snapshot() const {
        std::lock_guard<std::mutex> g(lock_);
        return data_;
    }
    template <class F> auto update(F&& f) {
        std::lock_guard<std::mutex> g(lock_);
        return f(data_);
    }

private:
    mutable std::mutex lock_;
    TokenData data_;
};

// What a token handle refers to (the handle table's object): the token plus the access the
// handle was opened with.
class TokenHandle : public KObject {
public:
    TokenHandle(std::shared_ptr<Token> t, ACCESS_MASK access)
        : token(std::move(t)), access(access) {}
    ObjKind kind() const override { return ObjKind::Token; }
    std::shared_ptr<Token> token;
    ACCESS_MASK access;
};

// The process's primary token (made on first use from the environment, see above).
std::shared_ptr<Token> process_token();
// The calling thread's impersonation token, or null.
std::shared_ptr<Token> thread_token();
// The token access checks use: the thread's impersonation token, else the process token.
std::shared_ptr<Token> effective_token();

// A new handle (TOKEN_ALL_ACCESS) to the process's primary token; the caller closes it.
HANDLE current_process_token();
// The token object behind a token handle, or null with last error 6.
std::shared_ptr<Token> token_from_handle(HANDLE token);

// Serialised form of a token for WINLAYER_TOKEN (value only, no "NAME="); empty with last
// error 6 when `token` is not a token handle. CreateProcessA passes
// serialize_token(process_token()->snapshot()); CreateProcessAsUserA passes the given token.
std::string token_environment(HANDLE token);
std::string serialize_token(const TokenData& t);
// Parses the serialised form; false when the text is not one.
bool parse_token(const std::string& text, TokenData& out);

// Session and user of a token handle (CreateProcessAsUserA puts the child in that session).
// 0xFFFFFFFF / empty with last error 6 for a handle that is not a token.
DWORD token_session_id(HANDLE token);
std::string token_user_sid(HANDLE token);

// The token a logon of this account gets: its groups from the accounts store, Everyone,
// Users, Authenticated Users, Interactive (when session != 0), Administrators for
// administrators (deny-only with a limited elevation type when `limited`), privileges by kind.
// LocalSystem (S-1-5-18), LocalService and NetworkService get their service tokens.
TokenData make_logon_token(const std::string& user_sid, DWORD session_id, bool limited = false);

// Replaces the process token (tests, and programs that start "as" someone inside one process).
void set_process_token(const TokenData& t);
// Drops the process token so that the next use builds it again from the environment.
void reset_process_token();
// Sets or clears (null) the calling thread's impersonation token.
void set_thread_token(std::shared_ptr<Token> t);

// User and session of the process token without building it when it is not built yet (no
// registry read: the registry itself asks for HKCU). True when they come from a built token.
bool process_identity(std::string& user_sid, DWORD& session);

// LUID of a privilege name ("SeDebugPrivilege", case-insensitive); false when unknown.
bool privilege_value(const char* name, DWORD& luid);
// True when the token holds the privilege enabled.
bool token_has_privilege(const TokenData& t, DWORD luid);
// True when the caller's effective token holds SeTcbPrivilege enabled.
bool caller_has_tcb();
// A new token object with one handle of `access`.
HANDLE new_token_handle(const TokenData& d, ACCESS_MASK access);

} // namespace winlayer
