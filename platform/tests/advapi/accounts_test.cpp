// Accounts, account lookups, user names, sessions and the user environment block.
#include "platform/win32.h"

#include "advapi/accounts.h"
#include "support/machine_root.h"
#include "core/textconv.h"
#include "advapi/token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace winlayer;

namespace {

// Tests accounts, SID and name lookups, user names, sessions, environment blocks and password
// logon against a temporary machine root. Each test builds its own accounts and, where the caller
// matters, switches identity by replacing the process token, which the fixture resets before and
// after. The marker value is planted as the last error before a call: if it survives, a successful
// call left the last error alone, and if it is replaced, the failing call set its own code.
constexpr DWORD kMarker = 0xdeadbeef;

class AccountsTest : public ::testing::Test {
protected:
    void SetUp() override { reset_process_token(); }
    // Impersonation is dropped before the process token is reset, so neither identity leaks into
    // the next test. The root is a member, so it still exists while this runs and is destroyed
    // afterwards.
    void TearDown() override {
        RevertToSelf();
        reset_process_token();
    }
    testsupport::TempRoot root_;
};

// Returns the binary SID as a vector, so callers can compare it by value and need not free
// anything. Text that does not convert records a test failure and gives an empty vector.
std::vector<BYTE> sid_bytes(const std::string& text) {
    PSID sid = nullptr;
    EXPECT_TRUE(ConvertStringSidToSidA(text.c_str(), &sid)) << text;
    if (!sid)
        return {};
    std::vector<BYTE> out(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
    LocalFree(sid);
    return out;
}

// A missing key and a missing value give different placeholder texts, so a failed comparison shows
// which of the two was absent.
std::string reg_string(const std::string& key, const char* value) {
    char buf[512] = "";
    DWORD size = sizeof buf, type = 0;
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return "<no key>";
    LONG r = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    return r == ERROR_SUCCESS ? std::string(buf) : "<no value>";
}

} // namespace

TEST_F(AccountsTest, AccountsAndSessionsAreKeptInTheRegistry) {
    std::string alice = add_account("alice", false);
    std::string bob = add_account("bob", true);
    ASSERT_EQ(alice.rfind("S-1-5-21-", 0), 0u);
    EXPECT_NE(alice, bob);
    EXPECT_EQ(add_account("alice", false), alice); // a second add keeps the SID
    // Cutting at the last dash removes the account's own number: S-1-5-21-1-2-3-1001 would leave
    // S-1-5-21-1-2-3, which must be the machine's SID.
    EXPECT_EQ(alice.substr(0, alice.rfind('-')), machine_sid());
    EXPECT_EQ(reg_string("SYSTEM\\WinLayer\\Accounts\\alice", "Sid"), alice);
    std::string g = add_group("Scanners");
    ASSERT_TRUE(add_account_to_group("alice", g));
    EXPECT_FALSE(add_account_to_group("nobody", g));
    // The account was added in lower case, so this also shows that the lookup ignores case.
    auto a = account_by_name("ALICE");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->sid, alice);
    EXPECT_EQ(a->groups, std::vector<std::string>{g});
    EXPECT_TRUE(account_by_sid(bob)->admin);
    TokenData t = make_logon_token(alice, 1);
    bool in_group = false;
    // Being listed is not enough; the group must also carry the enabled attribute in the token.
    for (auto& e : t.groups)
        in_group |= e.sid == g && (e.attributes & SE_GROUP_ENABLED);
    EXPECT_TRUE(in_group);

    ASSERT_TRUE(add_session(1, "alice"));
    // The third argument makes this session disconnected. No station name is given, so the
    // expected one is built from the session id.
    ASSERT_TRUE(add_session(2, "bob", false));
    EXPECT_EQ(reg_string("SYSTEM\\WinLayer\\Sessions\\1", "WinStation"), "Console");
    EXPECT_EQ(reg_string("SYSTEM\\WinLayer\\Sessions\\2", "WinStation"), "RDP-Tcp#2");
    EXPECT_EQ(reg_string("SYSTEM\\WinLayer\\Sessions\\2", "State"), "disconnected");
    EXPECT_EQ(console_session_id(), 1u);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
    // After the console moves to session 2, the shell's token must follow it to bob, although that
    // session was added as disconnected.
    set_console_session(2);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 2u);
    TokenData shell;
    ASSERT_TRUE(parse_token(shell_token_environment(), shell));
    EXPECT_EQ(shell.user_sid, bob);
    EXPECT_EQ(shell.session_id, 2u);
}

TEST_F(AccountsTest, NoConsoleUserMeansLocalSystemForTheShell) {
    // No session has been added to this root, so the console id is 0 and the shell gets the token
    // of S-1-5-18, the SYSTEM account.
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0u);
    TokenData shell;
    ASSERT_TRUE(parse_token(shell_token_environment(), shell));
    EXPECT_EQ(shell.user_sid, "S-1-5-18");
    EXPECT_EQ(shell.session_id, 0u);
}

TEST_F(AccountsTest, LookupAccountSidAndNameCoverBuiltInAndLocalAccounts) {
    std::string alice = add_account("alice", false);
    std::string pc = computer_name();
    struct Case {
        std::string sid, name, domain;
        SID_NAME_USE use;
    };
    // Everyone has an empty domain, so its plain and qualified names are the same, and a size
    // query for its domain asks for 1, the terminator alone.
    const Case cases[] = {
        {"S-1-5-18", "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
        {"S-1-5-19", "LOCAL SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
        {"S-1-5-20", "NETWORK SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
        {"S-1-5-32-544", "Administrators", "BUILTIN", SidTypeAlias},
        {"S-1-5-32-545", "Users", "BUILTIN", SidTypeAlias},
        {"S-1-1-0", "Everyone", "", SidTypeWellKnownGroup},
        {"S-1-5-11", "Authenticated Users", "NT AUTHORITY", SidTypeWellKnownGroup},
        {"S-1-5-4", "INTERACTIVE", "NT AUTHORITY", SidTypeWellKnownGroup},
        {alice, "alice", pc, SidTypeUser},
    };
    for (const Case& c : cases) {
        auto sid = sid_bytes(c.sid);
        char name[64], domain[64];
        DWORD nlen = sizeof name, dlen = sizeof domain;
        SID_NAME_USE use = SidTypeUnknown;
        SetLastError(kMarker);
        ASSERT_TRUE(LookupAccountSidA(nullptr, sid.data(), name, &nlen, domain, &dlen, &use))
            << c.sid;
        EXPECT_EQ(GetLastError(), kMarker);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(domain, c.domain);
        // On success the lengths leave out the terminator, so SYSTEM gives 6; when a buffer is too
        // small they include it, giving 7.
        EXPECT_EQ(nlen, c.name.size());
        EXPECT_EQ(dlen, c.domain.size());
        EXPECT_EQ(use, c.use) << c.sid;

        // Name back to SID, plain and qualified; a size query first.
        for (std::string n : {c.name, c.domain.empty() ? c.name : c.domain + "\\" + c.name}) {
            // Null buffers with zero lengths form the size query. It must fail, yet report the
            // SID's byte count and the domain length with its terminator.
            DWORD slen = 0;
            dlen = 0;
            SetLastError(kMarker);
            EXPECT_FALSE(
                LookupAccountNameA(nullptr, n.c_str(), nullptr, &slen, nullptr, &dlen, &use));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER) << n;
            EXPECT_EQ(slen, sid.size()) << n;
            EXPECT_EQ(dlen, c.domain.size() + 1) << n;
            std::vector<BYTE> back(slen);
            // Both lengths still hold what the size query returned, so this call also proves that
            // exactly those sizes are enough.
            ASSERT_TRUE(
                LookupAccountNameA(nullptr, n.c_str(), back.data(), &slen, domain, &dlen, &use))
                << n;
            EXPECT_EQ(back, sid) << n;
            EXPECT_EQ(dlen, c.domain.size());
        }
    }
    char name[4], domain[64];
    DWORD nlen = sizeof name, dlen = sizeof domain;
    SID_NAME_USE use;
    auto system = sid_bytes("SY");
    // Four bytes cannot hold SYSTEM, so the call fails and reports 6 + 1 = 7 for the name. The
    // domain length also comes back with its terminator, 12 + 1 = 13, although that buffer was
    // large enough.
    EXPECT_FALSE(LookupAccountSidA(nullptr, system.data(), name, &nlen, domain, &dlen, &use));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(nlen, 7u);
    EXPECT_EQ(dlen, 13u);
    auto unknown = sid_bytes("S-1-5-21-1-2-3-4242");
    // The failed call raised nlen to 7, more than the four bytes of name, so it must be set back.
    // The 13 left in dlen still fits the 64-byte domain buffer.
    nlen = sizeof name;
    EXPECT_FALSE(LookupAccountSidA(nullptr, unknown.data(), name, &nlen, domain, &dlen, &use));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NONE_MAPPED);
    DWORD slen = 0;
    EXPECT_FALSE(LookupAccountNameA(nullptr, "nobody", nullptr, &slen, nullptr, &dlen, &use));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NONE_MAPPED);
    // alice exists on this machine, so only the foreign domain part can make this lookup fail.
    EXPECT_FALSE(
        LookupAccountNameA(nullptr, "OTHERPC\\alice", nullptr, &slen, nullptr, &dlen, &use));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NONE_MAPPED);
}

TEST_F(AccountsTest, UserNamesOfTheCaller) {
    std::string alice = add_account("alice", false);
    set_process_token(make_logon_token(alice, 1));
    char buf[64];
    // The fill lets the check below see that a call with too small a buffer leaves the first byte
    // alone.
    std::memset(buf, 'x', sizeof buf);
    // Five bytes hold the letters of alice but not the terminator, so the call fails and asks for
    // 6. The next call passes that 6 back as an exact fit.
    DWORD size = 5;
    SetLastError(kMarker);
    EXPECT_FALSE(GetUserNameA(buf, &size));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(buf[0], 'x');
    ASSERT_TRUE(GetUserNameA(buf, &size));
    EXPECT_STREQ(buf, "alice");
    EXPECT_EQ(size, 6u);

    std::string sam = computer_name() + "\\alice";
    ULONG len = 3;
    // GetUserNameExA follows other rules than GetUserNameA: a short buffer gives ERROR_MORE_DATA,
    // and the length after success leaves out the terminator.
    EXPECT_FALSE(GetUserNameExA(NameSamCompatible, buf, &len));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(len, sam.size() + 1);
    ASSERT_TRUE(GetUserNameExA(NameSamCompatible, buf, &len));
    EXPECT_EQ(buf, sam);
    EXPECT_EQ(len, sam.size());
    len = sizeof buf;
    // These accounts have no principal name, so even a large enough buffer ends in
    // ERROR_NONE_MAPPED.
    EXPECT_FALSE(GetUserNameExA(NameUserPrincipal, buf, &len));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NONE_MAPPED);

    // For the system account the part before the backslash is NT AUTHORITY, not the computer name.
    set_process_token(make_logon_token("S-1-5-18", 0));
    len = sizeof buf;
    ASSERT_TRUE(GetUserNameExA(NameSamCompatible, buf, &len));
    EXPECT_STREQ(buf, "NT AUTHORITY\\SYSTEM");
}

TEST_F(AccountsTest, SessionsEnumerateAndGiveTheirUsersTokens) {
    std::string alice = add_account("alice", false);
    add_session(1, "alice");
    // This session exists but has no user, which the token cases below need to tell apart from a
    // session that does not exist.
    add_session(3, "", false, "RDP-Tcp#0");
    PWTS_SESSION_INFOA list = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count));
    // Session 0 is listed although the test never added it, so two added sessions give three
    // entries, in order of id.
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(list[0].SessionId, 0u);
    EXPECT_STREQ(list[0].pWinStationName, "Services");
    EXPECT_EQ(list[0].State, WTSDisconnected);
    EXPECT_EQ(list[1].SessionId, 1u);
    EXPECT_STREQ(list[1].pWinStationName, "Console");
    EXPECT_EQ(list[1].State, WTSActive);
    EXPECT_EQ(list[2].SessionId, 3u);
    WTSFreeMemory(list);
    // The version argument must be 1; 2 is refused.
    EXPECT_FALSE(WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 2, &list, &count));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    LPSTR text = nullptr;
    DWORD bytes = 0;
    ASSERT_TRUE(
        WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, 1, WTSUserName, &text, &bytes));
    EXPECT_STREQ(text, "alice");
    // The byte count includes the terminator: five letters plus one.
    EXPECT_EQ(bytes, 6u);
    WTSFreeMemory(text);
    ASSERT_TRUE(
        WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, 1, WTSDomainName, &text, &bytes));
    EXPECT_EQ(std::string(text), computer_name());
    WTSFreeMemory(text);

    struct Case {
        const char* who;
        std::string caller;
        ULONG session;
        DWORD error; // 0: a token of alice in session 1
    };
    // Session 3 has no user and session 9 does not exist, so each gives its own error. The last
    // row asks for a session that would succeed for the system account, so only the caller's
    // missing privilege can explain the refusal.
    const Case cases[] = {
        {"system, user session", "S-1-5-18", 1, 0},
        {"system, no user", "S-1-5-18", 3, ERROR_NO_TOKEN},
        {"system, no session", "S-1-5-18", 9, ERROR_FILE_NOT_FOUND},
        {"a user lacks TCB", alice, 1, ERROR_PRIVILEGE_NOT_HELD},
    };
    for (const Case& c : cases) {
        set_process_token(make_logon_token(c.caller, c.caller == alice ? 1 : 0));
        // A recognisable fake handle shows whether a failing call wrote to the output, which it
        // must not do.
        HANDLE tok = reinterpret_cast<HANDLE>(0x1234);
        SetLastError(kMarker);
        BOOL ok = WTSQueryUserToken(c.session, &tok);
        if (c.error) {
            EXPECT_FALSE(ok) << c.who;
            EXPECT_EQ(GetLastError(), c.error) << c.who;
            EXPECT_EQ(tok, reinterpret_cast<HANDLE>(0x1234)) << c.who;
            continue;
        }
        ASSERT_TRUE(ok) << c.who;
        EXPECT_EQ(token_user_sid(tok), alice);
        EXPECT_EQ(token_session_id(tok), 1u);
        CloseHandle(tok);
    }
}

TEST_F(AccountsTest, EnvironmentBlockOfAUser) {
    std::string alice = add_account("alice", false);
    HANDLE tok = new_token_handle(make_logon_token(alice, 1), TOKEN_ALL_ACCESS);
    LPVOID env = nullptr;
    ASSERT_TRUE(CreateEnvironmentBlock(&env, tok, FALSE));
    std::map<std::string, std::string> vars;
    // The block is a run of zero-terminated UTF-16 strings closed by an empty one. The inner loop
    // stops on an entry's terminator and the increment after it steps to the next entry, so the
    // outer loop ends when that entry is empty.
    for (auto* p = static_cast<const char16_t*>(env); *p;) {
        std::string entry = utf16_to_utf8(reinterpret_cast<const WCHAR*>(p));
        size_t eq = entry.find('=');
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        while (*p)
            ++p;
        ++p;
    }
    ASSERT_TRUE(DestroyEnvironmentBlock(env));
    std::string profile = profiles_root() + "\\alice";
    EXPECT_EQ(vars["USERNAME"], "alice");
    EXPECT_EQ(vars["USERPROFILE"], profile);
    EXPECT_EQ(vars["USERDOMAIN"], computer_name());
    EXPECT_EQ(vars["HOMEDRIVE"], "C:");
    EXPECT_EQ(vars["SystemRoot"], "C:\\Windows");
    EXPECT_FALSE(vars["APPDATA"].empty());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // APPDATA must lie under the user's profile.
    EXPECT_EQ(vars["APPDATA"].rfind(profile, 0), 0u);
    // Inheritance was passed as FALSE. count is used because indexing the map would insert an
    // empty PATH.
    EXPECT_EQ(vars.count("PATH"), 0u); // not inherited
    CloseHandle(tok);
    // The handle has just been closed, so the same call must now fail with ERROR_INVALID_HANDLE.
    SetLastError(kMarker);
    EXPECT_FALSE(CreateEnvironmentBlock(&env, tok, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST_F(AccountsTest, LogonUserChecksThePassword) {
    std::string carol = add_account("carol", false, "s3cret");
    HANDLE tok = nullptr;
    SetLastError(kMarker);
    // The wrong password is tried with the domain given as a dot, which stands for the local
    // machine; the successful logon passes no domain at all.
    EXPECT_FALSE(LogonUserA("carol", ".", "wrong", LOGON32_LOGON_INTERACTIVE,
                            LOGON32_PROVIDER_DEFAULT, &tok));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_LOGON_FAILURE);
    ASSERT_TRUE(LogonUserA("carol", nullptr, "s3cret", LOGON32_LOGON_INTERACTIVE,
                           LOGON32_PROVIDER_DEFAULT, &tok));
    EXPECT_EQ(token_user_sid(tok), carol);
    CloseHandle(tok);
}
