// ctest-label: process
// Tokens: information classes, privileges, duplication, impersonation, membership, and the
// hand-over of a token to child processes (CreateProcessA / CreateProcessAsUserA).
#include "platform/win32.h"

#include "advapi/accounts.h"
#include "advapi/identity.h"
#include "kernel/paths.h"
#include "support/machine_root.h"
#include "advapi/token.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace winlayer;

namespace {

// Drives the token layer through the public Win32 calls and through the helpers beneath them, so a
// result seen by one route can be checked by the other. Tests choose who the process is, by
// environment variables or set_process_token, then open handles and query, adjust, duplicate or
// impersonate with them. The process token is shared state, which the fixture resets around each
// test. The last two tests start a child program and judge it by its exit code or the file it
// writes. kMarker is planted before calls to show whether last error or an output was really
// written.
constexpr DWORD kMarker = 0xdeadbeef;

// Copies the text before LocalFree, because the conversion allocates the string and the caller
// owns it. A SID that cannot be converted gives "<error>", which matches no expected SID, so the
// comparison fails with a readable value.
std::string sid_string(PSID sid) {
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text))
        return "<error>";
    std::string s = text;
    LocalFree(text);
    return s;
}

// root_ is a member, so it is built before SetUp and destroyed after TearDown; both token resets
// therefore run while the temporary root exists.
class TokenTest : public ::testing::Test {
protected:
    void SetUp() override { reset_process_token(); }
    // A failed ASSERT leaves a test early, perhaps while it impersonates. RevertToSelf drops that
    // thread token here, since later tests run on the same thread and would otherwise start under
    // the wrong identity.
    void TearDown() override {
        RevertToSelf();
        reset_process_token();
    }
    // Opens the process token through the pseudo-handle -1. The caller closes the result; a failed
    // open is recorded as a test failure but does not stop the test.
    HANDLE own_token(DWORD access = TOKEN_ALL_ACCESS) {
        HANDLE h = nullptr;
        EXPECT_TRUE(OpenProcessToken((HANDLE)(LONG_PTR)-1, access, &h));
        return h;
    }
    testsupport::TempRoot root_;
};

// Runs tests-bin/sec_child with `args`, as `token` (null: the caller's own), and returns its
// exit code.
DWORD run_child(HANDLE token, const std::string& args) {
    // The child is started through the Windows API, so its host path is first turned into a
    // Windows path. That path is passed as the program and also repeated, in quotes, at the head
    // of the command line.
    std::string program = windows_path(testsupport::tests_bin_dir() + "/sec_child");
    std::string cmd = "\"" + program + "\" " + args;
    // CreateProcess takes the command line as a writable buffer, so the string is copied into a
    // vector and terminated by hand.
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL ok = token ? CreateProcessAsUserA(token, program.c_str(), line.data(), nullptr, nullptr,
                                           FALSE, 0, nullptr, nullptr, &si, &pi)
                    : CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                                     nullptr, nullptr, &si, &pi);
    EXPECT_TRUE(ok) << "start failed: " << GetLastError();
    // Without a process the handles in pi are still null, so the function returns before waiting
    // on or closing them. The value differs from the exit codes the tests expect, which are 0 and
    // 5.
    if (!ok)
        return 0xFFFFFFFF;
    // The wait has to end before the exit code is read or the output file opened. Its limit of 30
    // seconds keeps a hung child from blocking the whole run.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
}

// A file that cannot be opened gives an empty string, so a child that wrote nothing shows up as a
// mismatch in the caller's comparison.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

// With none of the three variables set, the identity falls back to S-1-5-18 in session 0. The
// helpers, the token handle and GetUserNameA must all agree on it.
TEST_F(TokenTest, DefaultIdentityIsLocalSystemInSessionZero) {
    unsetenv(kTokenEnvVar);
    unsetenv("WINLAYER_USER_SID");
    unsetenv("WINLAYER_SESSION_ID");
    EXPECT_EQ(current_user_sid(), "S-1-5-18");
    EXPECT_EQ(current_session_id(), 0u);
    HANDLE tok = own_token(TOKEN_QUERY);
    BYTE buf[256];
    DWORD needed = 0;
    ASSERT_TRUE(GetTokenInformation(tok, TokenUser, buf, sizeof buf, &needed));
    EXPECT_EQ(sid_string(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid), "S-1-5-18");
    char name[64];
    DWORD n = sizeof name;
    ASSERT_TRUE(GetUserNameA(name, &n));
    EXPECT_STREQ(name, "SYSTEM");
    // The returned length counts the terminator: six letters of "SYSTEM" plus one.
    EXPECT_EQ(n, 7u);
    CloseHandle(tok);
}

// Each change to the environment is followed by reset_process_token, so that the next lookup
// builds the identity from the new values and not from a token already held.
TEST_F(TokenTest, EnvironmentNamesTheIdentity) {
    std::string alice = add_account("alice", true);
    setenv("WINLAYER_USER_SID", alice.c_str(), 1);
    setenv("WINLAYER_SESSION_ID", "3", 1);
    reset_process_token();
    EXPECT_EQ(current_user_sid(), alice);
    EXPECT_EQ(current_session_id(), 3u);
    BOOL member = FALSE;
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
    ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
    EXPECT_TRUE(member); // groups come from the accounts store

    // A serialised token wins over the two variables.
    TokenData t = make_logon_token("S-1-5-19", 0);
    setenv(kTokenEnvVar, serialize_token(t).c_str(), 1);
    reset_process_token();
    EXPECT_EQ(current_user_sid(), "S-1-5-19");
    EXPECT_EQ(current_session_id(), 0u);
    // The fixture resets the token but not the environment, so the variables are removed here;
    // TearDown's reset then runs without them.
    unsetenv(kTokenEnvVar);
    unsetenv("WINLAYER_USER_SID");
    unsetenv("WINLAYER_SESSION_ID");
}

// The serialised form carries a token to another process, so user, session, elevation type and
// each group's attributes must survive the trip, with the groups in their original order.
TEST_F(TokenTest, SerialisedTokensRoundTrip) {
    std::string bob = add_account("bob", true);
    TokenData t = make_logon_token(bob, 2, true);
    TokenData back;
    ASSERT_TRUE(parse_token(serialize_token(t), back));
    EXPECT_EQ(back.user_sid, t.user_sid);
    EXPECT_EQ(back.session_id, 2u);
    EXPECT_EQ(back.elevation_type, (DWORD)TokenElevationTypeLimited);
    ASSERT_EQ(back.groups.size(), t.groups.size());
    for (size_t i = 0; i < t.groups.size(); ++i) {
        EXPECT_EQ(back.groups[i].sid, t.groups[i].sid);
        EXPECT_EQ(back.groups[i].attributes, t.groups[i].attributes);
    }
    EXPECT_EQ(back.privileges.size(), t.privileges.size());
    // Malformed input must be refused as a whole: among the cases are another version number, a
    // version with no user, a user that is not a SID and a group entry that does not parse.
    for (const char* bad : {"", "v=2;u=S-1-5-18", "v=1", "v=1;u=junk", "v=1;u=S-1-5-18;g=S-1:x"})
        EXPECT_FALSE(parse_token(bad, back)) << bad;
    HANDLE h = new_token_handle(t, TOKEN_QUERY);
    EXPECT_EQ(token_environment(h), serialize_token(t));
    EXPECT_EQ(token_session_id(h), 2u);
    EXPECT_EQ(token_user_sid(h), bob);
    CloseHandle(h);
    // A closed handle yields an empty string and 0xFFFFFFFF, not stale data, so callers of these
    // helpers must check for those values.
    EXPECT_EQ(token_environment(h), "");
    EXPECT_EQ(token_session_id(h), 0xFFFFFFFFu);
}

// Each class goes through the usual two-step protocol: ask for the size, then fetch with exactly
// that size. Short buffers, missing rights and closed handles must each give their own error.
TEST_F(TokenTest, InformationClassesAndSizeQueries) {
    std::string alice = add_account("alice", false);
    set_process_token(make_logon_token(alice, 1));
    HANDLE tok = own_token(TOKEN_QUERY);
    struct Case {
        TOKEN_INFORMATION_CLASS cls;
        DWORD fixed; // exact size for fixed-size classes, 0 for variable ones
    };
    for (Case c :
         {Case{TokenUser, 0}, Case{TokenGroups, 0}, Case{TokenPrivileges, 0}, Case{TokenOwner, 0},
          Case{TokenPrimaryGroup, 0}, Case{TokenSessionId, 4}, Case{TokenType, 4},
          Case{TokenElevation, 4}, Case{TokenElevationType, 4}, Case{TokenIntegrityLevel, 0}}) {
        // The marker in needed shows that the failing size query still writes the required size.
        DWORD needed = kMarker;
        SetLastError(kMarker);
        EXPECT_FALSE(GetTokenInformation(tok, c.cls, nullptr, 0, &needed)) << c.cls;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER) << c.cls;
        if (c.fixed) {
            EXPECT_EQ(needed, c.fixed) << c.cls;
        }
        // One guard byte follows the required size. For a 4-byte class the buffer has 5 bytes: a
        // length of 3 is refused, 4 succeeds, and buf[4] must still hold 0xAB, which proves that
        // nothing was written past the stated length.
        std::vector<BYTE> buf(needed + 1, 0xAB);
        EXPECT_FALSE(GetTokenInformation(tok, c.cls, buf.data(), needed - 1, &needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        SetLastError(kMarker);
        ASSERT_TRUE(GetTokenInformation(tok, c.cls, buf.data(), needed, &needed)) << c.cls;
        // Success leaves the last error alone, so the marker is still there.
        EXPECT_EQ(GetLastError(), kMarker);
        EXPECT_EQ(buf[needed], 0xAB) << c.cls;
    }
    std::vector<BYTE> buf(1024);
    DWORD needed = 0;
    ASSERT_TRUE(GetTokenInformation(tok, TokenGroups, buf.data(), 1024, &needed));
    auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buf.data());
    bool everyone = false, interactive = false, admins = false;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        std::string s = sid_string(groups->Groups[i].Sid);
        // S-1-1-0 counts only when its enabled bit is set; the other two groups are looked up by
        // presence alone.
        everyone |= s == "S-1-1-0" && (groups->Groups[i].Attributes & SE_GROUP_ENABLED);
        interactive |= s == "S-1-5-4";
        admins |= s == "S-1-5-32-544";
    }
    EXPECT_TRUE(everyone);
    EXPECT_TRUE(interactive);
    // The account was added with false as its second argument, so the administrators group must be
    // absent altogether, not merely disabled.
    EXPECT_FALSE(admins);
    DWORD session = kMarker, type = kMarker;
    ASSERT_TRUE(GetTokenInformation(tok, TokenSessionId, &session, 4, &needed));
    EXPECT_EQ(session, 1u);
    ASSERT_TRUE(GetTokenInformation(tok, TokenElevationType, &type, 4, &needed));
    EXPECT_EQ(type, (DWORD)TokenElevationTypeDefault);
    SetLastError(kMarker);
    // The buffer is large enough, so the refusal concerns the class itself and not the size.
    EXPECT_FALSE(GetTokenInformation(tok, TokenStatistics, buf.data(), 1024, &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    CloseHandle(tok);

    // Rights are fixed when the handle is opened: this one may adjust privileges but not query.
    // Once closed, the same value gives ERROR_INVALID_HANDLE instead of ERROR_ACCESS_DENIED.
    HANDLE no_query = own_token(TOKEN_ADJUST_PRIVILEGES);
    EXPECT_FALSE(GetTokenInformation(no_query, TokenUser, buf.data(), 1024, &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(no_query);
    EXPECT_FALSE(GetTokenInformation(no_query, TokenUser, buf.data(), 1024, &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

// The same all-access handle is used for both attempts, and only the process token changes between
// them. The outcome thus depends on the caller's privilege, not on the rights of the handle.
TEST_F(TokenTest, SessionIdChangesNeedTcb) {
    std::string alice = add_account("alice", false);
    HANDLE user = new_token_handle(make_logon_token(alice, 1), TOKEN_ALL_ACCESS);
    DWORD s = 4, needed = 0;
    set_process_token(make_logon_token(alice, 1));
    SetLastError(kMarker);
    EXPECT_FALSE(SetTokenInformation(user, TokenSessionId, &s, sizeof s));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PRIVILEGE_NOT_HELD);
    set_process_token(make_logon_token("S-1-5-18", 0));
    ASSERT_TRUE(SetTokenInformation(user, TokenSessionId, &s, sizeof s));
    DWORD got = 0;
    ASSERT_TRUE(GetTokenInformation(user, TokenSessionId, &got, sizeof got, &needed));
    EXPECT_EQ(got, 4u);
    CloseHandle(user);
}

TEST_F(TokenTest, PrivilegesAdjustWithPreviousState) {
    LUID debug{}, tcb{};
    SetLastError(kMarker);
    ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_DEBUG_NAME, &debug));
    EXPECT_EQ(GetLastError(), kMarker);
    EXPECT_EQ(debug.LowPart, 20u);
    // Privilege names are matched without regard to case.
    ASSERT_TRUE(LookupPrivilegeValueA(nullptr, "setcbprivilege", &tcb));
    EXPECT_EQ(tcb.LowPart, 7u);
    const char* names[] = {SE_SHUTDOWN_NAME,       SE_BACKUP_NAME,
                           SE_RESTORE_NAME,        SE_SECURITY_NAME,
                           SE_TAKE_OWNERSHIP_NAME, SE_LOAD_DRIVER_NAME,
                           SE_IMPERSONATE_NAME,    SE_ASSIGNPRIMARYTOKEN_NAME,
                           SE_INCREASE_QUOTA_NAME, SE_CHANGE_NOTIFY_NAME};
    for (const char* n : names) {
        LUID l{};
        ASSERT_TRUE(LookupPrivilegeValueA(nullptr, n, &l)) << n;
        char back[64];
        // Three characters are too few for any of these names. The failing call reports the length
        // with the terminator, the successful one without it: "SeBackupPrivilege" gives 18, then
        // 17. The 18 left in len is just enough for the second call.
        DWORD len = 3;
        EXPECT_FALSE(LookupPrivilegeNameA(nullptr, &l, back, &len));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(len, std::strlen(n) + 1);
        ASSERT_TRUE(LookupPrivilegeNameA(nullptr, &l, back, &len));
        EXPECT_STREQ(back, n);
        EXPECT_EQ(len, std::strlen(n));
    }
    LUID none{};
    EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &none));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_SUCH_PRIVILEGE);

    std::string admin = add_account("root", true);
    set_process_token(make_logon_token(admin, 1));
    HANDLE tok = own_token(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
    TOKEN_PRIVILEGES tp{1, {{debug, SE_PRIVILEGE_ENABLED}}};
    // Short previous-state buffer: 122 with the size, and nothing changes.
    BYTE prev_buf[64];
    DWORD needed = 0;
    EXPECT_FALSE(AdjustTokenPrivileges(tok, FALSE, &tp, 4,
                                       reinterpret_cast<PTOKEN_PRIVILEGES>(prev_buf), &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // Room for one entry: 4 bytes of count, 8 of LUID and 4 of attributes.
    EXPECT_EQ(needed, 16u);
    ASSERT_TRUE(AdjustTokenPrivileges(tok, FALSE, &tp, sizeof prev_buf,
                                      reinterpret_cast<PTOKEN_PRIVILEGES>(prev_buf), &needed));
    // AdjustTokenPrivileges returns TRUE even when it assigns only part of the request, so last
    // error must be set on full success too; callers tell the two apart by it.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    auto* prev = reinterpret_cast<TOKEN_PRIVILEGES*>(prev_buf);
    ASSERT_EQ(prev->PrivilegeCount, 1u);
    EXPECT_EQ(prev->Privileges[0].Luid.LowPart, 20u);
    // The previous state still shows the privilege disabled, which also proves that the
    // short-buffer call before it changed nothing.
    EXPECT_EQ(prev->Privileges[0].Attributes & SE_PRIVILEGE_ENABLED, 0u);
    EXPECT_TRUE(token_has_privilege(process_token()->snapshot(), 20));

    // A privilege the token lacks: TRUE with 1300.
    TOKEN_PRIVILEGES lacking{1, {{tcb, SE_PRIVILEGE_ENABLED}}};
    SetLastError(kMarker);
    EXPECT_TRUE(AdjustTokenPrivileges(tok, FALSE, &lacking, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ALL_ASSIGNED);
    EXPECT_FALSE(token_has_privilege(process_token()->snapshot(), 7));

    // With the disable-all flag TRUE no new state is needed, so null is passed. The debug
    // privilege enabled above must be off afterwards.
    ASSERT_TRUE(AdjustTokenPrivileges(tok, TRUE, nullptr, 0, nullptr, nullptr));
    EXPECT_FALSE(token_has_privilege(process_token()->snapshot(), 20));
    CloseHandle(tok);

    HANDLE ro = own_token(TOKEN_QUERY);
    EXPECT_FALSE(AdjustTokenPrivileges(ro, FALSE, &tp, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(ro);
}

// Impersonation sets a token on one thread only, and the pseudo-handle -2 names the calling
// thread. Before impersonating and after reverting, opening the thread token fails with
// ERROR_NO_TOKEN.
TEST_F(TokenTest, ImpersonationIsPerThread) {
    std::string alice = add_account("alice", false);
    HANDLE thread_tok = nullptr;
    SetLastError(kMarker);
    EXPECT_FALSE(OpenThreadToken((HANDLE)(LONG_PTR)-2, TOKEN_QUERY, TRUE, &thread_tok));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_TOKEN);

    HANDLE user = new_token_handle(make_logon_token(alice, 1), TOKEN_ALL_ACCESS);
    ASSERT_TRUE(ImpersonateLoggedOnUser(user));
    ASSERT_TRUE(OpenThreadToken((HANDLE)(LONG_PTR)-2, TOKEN_QUERY, TRUE, &thread_tok));
    DWORD type = 0, needed = 0;
    ASSERT_TRUE(GetTokenInformation(thread_tok, TokenType, &type, 4, &needed));
    EXPECT_EQ(type, (DWORD)TokenImpersonation);
    char name[64];
    DWORD n = sizeof name;
    ASSERT_TRUE(GetUserNameA(name, &n));
    EXPECT_STREQ(name, "alice");
    // The second thread is joined before RevertToSelf, so it looks while the first is still
    // impersonating alice. It must find no thread token and get the process's name, SYSTEM.
    std::thread([] {
        HANDLE h = nullptr;
        EXPECT_FALSE(OpenThreadToken((HANDLE)(LONG_PTR)-2, TOKEN_QUERY, TRUE, &h));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_TOKEN);
        char other[64];
        DWORD len = sizeof other;
        EXPECT_TRUE(GetUserNameA(other, &len));
        EXPECT_STREQ(other, "SYSTEM");
    }).join();
    ASSERT_TRUE(RevertToSelf());
    HANDLE again = nullptr;
    EXPECT_FALSE(OpenThreadToken((HANDLE)(LONG_PTR)-2, TOKEN_QUERY, TRUE, &again));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_TOKEN);
    CloseHandle(thread_tok);

    // Impersonating oneself also puts a token on the thread, so OpenThreadToken now succeeds
    // although the user is unchanged.
    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    HANDLE self = nullptr;
    ASSERT_TRUE(OpenThreadToken((HANDLE)(LONG_PTR)-2, TOKEN_QUERY, TRUE, &self));
    CloseHandle(self);
    RevertToSelf();
    CloseHandle(user);
}

TEST_F(TokenTest, DuplicationAndMembership) {
    std::string bob = add_account("bob", true);
    set_process_token(make_logon_token(bob, 1, true)); // a limited administrator
    BYTE admins[SECURITY_MAX_SID_SIZE], users[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
    size = sizeof users;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
    // Starts as TRUE so that the FALSE expected below must have been written by the call.
    BOOL member = TRUE;
    ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
    EXPECT_FALSE(member); // deny-only does not count
    ASSERT_TRUE(CheckTokenMembership(nullptr, users, &member));
    EXPECT_TRUE(member);

    HANDLE primary = own_token(TOKEN_QUERY | TOKEN_DUPLICATE);
    SetLastError(kMarker);
    // A null handle means the caller's own token, but a handle passed explicitly must be an
    // impersonation token. The duplicate made next, at identification level, is enough for the
    // check.
    EXPECT_FALSE(CheckTokenMembership(primary, users, &member));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_IMPERSONATION_TOKEN);
    HANDLE imp = nullptr, prim2 = nullptr;
    ASSERT_TRUE(DuplicateTokenEx(primary, TOKEN_ALL_ACCESS, nullptr, SecurityIdentification,
                                 TokenImpersonation, &imp));
    ASSERT_TRUE(CheckTokenMembership(imp, users, &member));
    EXPECT_TRUE(member);
    // An impersonation token cannot be raised above its level.
    EXPECT_FALSE(DuplicateTokenEx(imp, TOKEN_ALL_ACCESS, nullptr, SecurityDelegation,
                                  TokenImpersonation, &prim2));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_IMPERSONATION_LEVEL);
    ASSERT_TRUE(DuplicateTokenEx(primary, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                 TokenPrimary, &prim2));
    // The copy is independent of the process token.
    DWORD s = 7;
    // Changing a session id takes a privilege, so the process becomes SYSTEM first. The primary
    // handle still refers to bob's token and keeps session 1, while the copy moves to 7.
    set_process_token(make_logon_token("S-1-5-18", 0));
    ASSERT_TRUE(SetTokenInformation(prim2, TokenSessionId, &s, 4));
    EXPECT_EQ(token_session_id(prim2), 7u);
    EXPECT_EQ(token_session_id(primary), 1u);
    HANDLE no_dup = own_token(TOKEN_QUERY);
    EXPECT_FALSE(DuplicateToken(no_dup, SecurityImpersonation, &imp));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    for (HANDLE h : {primary, imp, prim2, no_dup})
        CloseHandle(h);
}

TEST_F(TokenTest, ChildrenInheritTheTokenOrGetTheOneGiven) {
    std::string alice = add_account("alice", false);
    // Ties session 2 to alice, so that WTSQueryUserToken has a user to answer for below.
    ASSERT_TRUE(add_session(2, "alice"));
    std::string out = root_.path() + "/whoami.txt";
    set_process_token(make_logon_token("S-1-5-18", 0));
    // Without a token the child starts through CreateProcessA and must pick up the identity set in
    // this process, not a default of its own.
    ASSERT_EQ(run_child(nullptr, "whoami \"" + out + "\""), 0u);
    EXPECT_EQ(read_file(out), "S-1-5-18 0 SYSTEM 1");

    // A child started with alice's session token runs as alice in session 2.
    HANDLE user = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(2, &user));
    ASSERT_EQ(run_child(user, "whoami \"" + out + "\""), 0u);
    EXPECT_EQ(read_file(out), alice + " 2 alice 0");
    CloseHandle(user);
}

// Access is checked inside real child processes under three identities, against an event with a
// default descriptor and a file whose DACL names alice alone.
TEST_F(TokenTest, ChildOfAnotherUserIsDeniedWhatTheDescriptorsDoNotAdmit) {
    std::string alice = add_account("alice", false);
    std::string bob = add_account("bob", false);
    set_process_token(make_logon_token(alice, 1));
    // An event without a descriptor gets the default: alice, SYSTEM and Administrators.
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "Global\\SecChildEvent");
    ASSERT_NE(ev, nullptr);
    std::string path = "C:\\alice-only.txt";
    std::string host;
    // Maps the Windows path to its host file, so the file can be created with a plain stream
    // before its descriptor is set.
    ASSERT_TRUE(host_path(path, host));
    std::ofstream(host) << "x";
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
        ("D:(A;;FA;;;" + alice + ")").c_str(), SDDL_REVISION_1, &sd, nullptr));
    ASSERT_TRUE(SetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, sd));
    LocalFree(sd);

    HANDLE as_alice = new_token_handle(make_logon_token(alice, 1), TOKEN_ALL_ACCESS);
    HANDLE as_bob = new_token_handle(make_logon_token(bob, 1), TOKEN_ALL_ACCESS);
    HANDLE as_system = new_token_handle(make_logon_token("S-1-5-18", 0), TOKEN_ALL_ACCESS);
    // The event and file fields hold the child's expected exit codes: 0 when the open succeeds, 5
    // (ERROR_ACCESS_DENIED) when it is refused.
    struct Case {
        const char* who;
        HANDLE token;
        DWORD event, file;
    };
    // SYSTEM differs between the two objects: the event's default descriptor admits it, while the
    // file's DACL has no entry for it, so the row expects 0 and 5.
    for (const Case& c : {Case{"alice", as_alice, 0, 0}, Case{"bob", as_bob, 5, 5},
                          Case{"system", as_system, 0, 5}}) {
        EXPECT_EQ(run_child(c.token, "open-event Global\\SecChildEvent"), c.event) << c.who;
        EXPECT_EQ(run_child(c.token, "file-read " + path), c.file) << c.who;
    }
    // The event handle is closed only after the last child has run, because a named event lasts
    // only while some handle to it is open.
    for (HANDLE h : {ev, as_alice, as_bob, as_system})
        CloseHandle(h);
}
