/*
 * Impersonates the client of the current COM call, reads SYSTEM, administrator, interactive,
 * session and account facts from the thread token, then reverts. A failure at impersonation or at
 * opening the token returns a Caller with known false, which callers must treat as no identity.
 */
#include "caller.h"

#include "common/path_utils.h"

#include <vector>

namespace guardsvc {

Caller CurrentCaller() {
    Caller c;
    if (FAILED(CoImpersonateClient()))
        return c;
    HANDLE token = nullptr;
    // TRUE makes the access check use the process's own identity, since the impersonated client
    // may lack the right to open this token.
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        BYTE buf[512];
        DWORD size = 0;
        BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE],
            interactive[SECURITY_MAX_SID_SIZE];
        DWORD s1 = sizeof system, s2 = sizeof admins, s3 = sizeof interactive;
        CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &s1);
        CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &s2);
        CreateWellKnownSid(WinInteractiveSid, nullptr, interactive, &s3);
        if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &size)) {
            PSID user = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
            c.system = EqualSid(user, system) != FALSE;
            char* text = nullptr;
            if (ConvertSidToStringSidA(user, &text)) {
                c.sid = text;
                LocalFree(text);
            }
            c.known = true;
        }
        BOOL member = FALSE;
        // Counts enabled groups only: an administrator's filtered token, where the group is
        // deny-only, gives false.
        c.admin = CheckTokenMembership(token, admins, &member) && member;
        member = FALSE;
        bool inter = CheckTokenMembership(token, interactive, &member) && member;
        c.interactive = inter || c.system || c.admin;
        DWORD session = 0;
        if (GetTokenInformation(token, TokenSessionId, &session, sizeof session, &size))
            c.session = session;
        c.user = GetTokenAccountName(token);
        CloseHandle(token);
    }
    CoRevertToSelf();
    return c;
}

} // namespace guardsvc
