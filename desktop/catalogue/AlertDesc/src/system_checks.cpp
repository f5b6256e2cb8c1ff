/*
 * Answers two questions about the machine and its user: whether Windows is a server edition, and
 * whether the caller is an administrator. The edition comes from GetVersionEx, with the
 * ProductOptions registry key consulted only when an NT system reports a product type outside the
 * three known ones. A definite edition is kept in an atomic and reused, while the administrator
 * check runs anew on each call.
 */
#include "system_checks.h"

#include "platform/win32.h"

#include <atomic>
#include <cstring>
#include <strings.h>

namespace alertdesc {
namespace {

// The product type text of ProductOptions; false when it cannot be read.
bool ServerByProductOptions() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    char text[80] = {};
    DWORD size = sizeof text, type = 0;
    LONG rc =
        RegQueryValueExA(key, "ProductType", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || size > sizeof text)
        return false;
    // Registry strings may be stored without a terminator, so the last byte is forced to zero
    // before the comparison.
    text[sizeof text - 1] = 0;
    return strcasecmp(text, "LANMANNT") == 0 || strcasecmp(text, "SERVERNT") == 0;
}

// -1 when Windows could not say, else 0 or 1.
int AskServerEdition() {
    OSVERSIONINFOEXA ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    if (GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&ex))) {
        if (ex.dwPlatformId == VER_PLATFORM_WIN32s || ex.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS)
            return 0;
        if (ex.dwPlatformId != VER_PLATFORM_WIN32_NT)
            return -1;
        if (ex.wProductType == VER_NT_WORKSTATION)
            return 0;
        if (ex.wProductType == VER_NT_DOMAIN_CONTROLLER || ex.wProductType == VER_NT_SERVER)
            return 1;
        return ServerByProductOptions() ? 1 : 0;
    }
    // The larger structure was refused, so the basic one is tried. It carries no product type, and
    // a known platform then counts as not a server.
    OSVERSIONINFOA basic{};
    basic.dwOSVersionInfoSize = sizeof basic;
    if (!GetVersionExA(&basic))
        return -1;
    if (basic.dwPlatformId == VER_PLATFORM_WIN32s ||
        basic.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS ||
        basic.dwPlatformId == VER_PLATFORM_WIN32_NT)
        return 0;
    return -1;
}

} // namespace

bool IsServerEdition() {
    static std::atomic<int> known{-1};
    int k = known.load();
    if (k >= 0)
        return k == 1;
    k = AskServerEdition();
    // An unknown edition is reported as not a server but is not stored, so the next call asks
    // Windows again.
    if (k < 0)
        return false;
    known = k;
    return k == 1;
}

bool IsUserAdministrator() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                  0, 0, 0, 0, 0, &admins))
        return false;
    BOOL member = FALSE;
    // A null token asks about the calling thread's (or process's) token; deny-only groups of a
    // filtered token do not count.
    BOOL ok = CheckTokenMembership(nullptr, admins, &member);
    FreeSid(admins);
    return ok && member;
}

} // namespace alertdesc
