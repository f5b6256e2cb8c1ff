// Access checks: the DACL of a descriptor evaluated against a token, in ACE order.
#include "access.h"

#include "secutil.h"
#include "token.h"

namespace winlayer {
namespace {

constexpr DWORD kPrivSecurity = 8;      // SeSecurityPrivilege
constexpr DWORD kPrivTakeOwnership = 9; // SeTakeOwnershipPrivilege

// Adds the specific rights of each generic bit, then strips the generic bits. With a read mapping
// of 0x120089, GENERIC_READ (0x80000000) becomes 0x120089; specific bits already in the mask stay.
ACCESS_MASK map_generic(ACCESS_MASK m, const AccessMapping& map) {
    if (m & GENERIC_READ)
        m |= map.read;
    if (m & GENERIC_WRITE)
        m |= map.write;
    if (m & GENERIC_EXECUTE)
        m |= map.execute;
    if (m & GENERIC_ALL)
        m |= map.all;
    return m & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// A privilege that the token holds but has not enabled does not count.
bool has_privilege(const TokenData& t, DWORD luid) {
    for (const auto& p : t.privileges)
        if (p.luid == luid && (p.attributes & SE_PRIVILEGE_ENABLED))
            return true;
    return false;
}

// How a SID of the token may match ACEs: 0 not at all, 1 deny ACEs only, 2 both kinds.
int sid_match(const TokenData& t, const std::string& sid) {
    // The user's own SID matches both kinds of ACE without a look at the groups.
    if (sid == t.user_sid)
        return 2;
    int best = 0;
    // Goes through the whole list, as a SID may occur twice: an enabled entry gives 2 whether it
    // comes before or after a deny-only one. A group that is neither enabled nor deny-only leaves
    // 0.
    for (const auto& g : t.groups) {
        if (g.sid != sid)
            continue;
        // Tested before the enabled flag, so a group carrying both can match deny ACEs only.
        if (g.attributes & SE_GROUP_USE_FOR_DENY_ONLY)
            best = std::max(best, 1);
        else if (g.attributes & SE_GROUP_ENABLED)
            best = 2;
    }
    return best;
}

} // namespace

// The core of every check: rights of `t` under the parts of a descriptor. `desired` of 0 with
// `maximum` computes everything the DACL grants.
bool evaluate_access(const TokenData& t, const SdParts& p, ACCESS_MASK desired, bool maximum,
                     const AccessMapping& map, ACCESS_MASK& granted) {
    // Covers the specific and standard rights and ACCESS_SYSTEM_SECURITY, so a maximum walk also
    // enters both privilege tests below.
    constexpr ACCESS_MASK kEverything = 0x01FFFFFF & ~MAXIMUM_ALLOWED;
    ACCESS_MASK want = maximum ? kEverything : desired;
    // No bit is ever in both masks: each one takes only bits missing from the other. The first ACE
    // to mention a right therefore settles it, and rights put in `got` before the walk cannot be
    // denied.
    ACCESS_MASK got = 0, denied = 0;
    // Privileges grant what they grant regardless of the DACL.
    if (want & ACCESS_SYSTEM_SECURITY) {
        // Without the privilege a plain request ends here, even when the descriptor has no DACL; a
        // maximum request goes on without this right.
        if (!has_privilege(t, kPrivSecurity)) {
            if (!maximum) {
                granted = 0;
                return false;
            }
        } else {
            got |= ACCESS_SYSTEM_SECURITY;
        }
    }
    if ((want & WRITE_OWNER) && has_privilege(t, kPrivTakeOwnership))
        got |= WRITE_OWNER;
    // An absent or null DACL grants everything. A DACL that is present but empty does not stop
    // here: it goes through the walk, which adds nothing to the privilege and owner rights.
    if (!p.dacl_present || p.dacl_null) {
        granted = maximum ? (map.all | STANDARD_RIGHTS_ALL | got) : desired;
        return true;
    }
    // The owner may always read and change the DACL.
    if (!p.owner.empty() && sid_match(t, sid_text(p.owner.data(), p.owner.size())) == 2)
        got |= READ_CONTROL | WRITE_DAC;
    // The ACEs in order; the first deny of a wanted right ends a plain check. An ACL that is
    // not valid stops the walk at the fault, granting nothing more.
    bool decided = false, result = false;
    acl_for_each(p.dacl.data(), p.dacl.size(), [&](const AceView& ace) {
        // Once `decided` is set, the remaining ACEs are passed over. Inherit-only ACEs are meant
        // for children and say nothing about this object.
        if (decided || !ace.known || (ace.flags & INHERIT_ONLY_ACE))
            return;
        if (ace.type != ACCESS_ALLOWED_ACE_TYPE && ace.type != ACCESS_DENIED_ACE_TYPE)
            return;
        int m = sid_match(t, sid_text(ace.sid, ace.sid_len));
        if (!m)
            return;
        // ACEs may hold generic bits, while `want` is in specific rights, so they are mapped
        // before the two are compared.
        ACCESS_MASK rights = map_generic(ace.mask, map);
        if (ace.type == ACCESS_ALLOWED_ACE_TYPE) {
            if (m == 2)
                got |= rights & ~denied;
        } else {
            // Takes only rights not yet granted. If an ACE allows 1 and the next denies 3, a
            // request for 3 has got = 1 and denied = 2, and is refused; a request for 1 was
            // already decided by the first ACE.
            denied |= rights & ~got;
            if (!maximum && (denied & want)) {
                decided = true;
                result = false;
                return;
            }
        }
        if (!maximum && (got & want) == want) {
            decided = true;
            result = true;
        }
    });
    // On a refusal `granted` may still hold part of the wanted rights, so callers must go by the
    // result.
    if (decided) {
        granted = got & want;
        return result;
    }
    // The list ended without a decision: a wanted right that nothing granted is refused. A maximum
    // request succeeds when it collected any right at all.
    granted = maximum ? got : (got & want);
    return maximum ? got != 0 : (got & want) == want;
}

// Failures refuse access: an unreadable descriptor gives ERROR_INVALID_SECURITY_DESCR and an
// exception ERROR_NOT_ENOUGH_MEMORY, so false does not always come with error 5.
bool check_access(const void* sd, size_t sd_len, ACCESS_MASK desired, const AccessMapping& map) {
    if (!sd)
        return true;
    try {
        SdParts p;
        if (!sd_read_stored(sd, sd_len, p)) {
            SetLastError(ERROR_INVALID_SECURITY_DESCR);
            return false;
        }
        bool maximum = desired & MAXIMUM_ALLOWED;
        // MAXIMUM_ALLOWED is a request flag that no mapping translates; left in, it would be
        // demanded as a right.
        ACCESS_MASK want = map_generic(desired & ~MAXIMUM_ALLOWED, map);
        ACCESS_MASK granted = 0;
        TokenData t = effective_token()->snapshot();
        if (maximum) {
            evaluate_access(t, p, 0, true, map, granted);
            // Rights named beside MAXIMUM_ALLOWED must all be among those granted. With none
            // named, at least one right must have been granted.
            if ((granted & want) == want && (granted || want)) {
                return true;
            }
        } else if (evaluate_access(t, p, want, false, map, granted)) {
            return true;
        }
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

// Computes the full set of rights instead of testing a request. A null descriptor is treated as
// one without a DACL and yields everything; an unreadable one or an exception yields 0.
ACCESS_MASK granted_access(const void* sd, size_t sd_len, const AccessMapping& map) {
    try {
        SdParts p;
        if (sd && !sd_read_stored(sd, sd_len, p))
            return 0;
        if (!sd)
            p.dacl_present = false;
        ACCESS_MASK granted = 0;
        evaluate_access(effective_token()->snapshot(), p, 0, true, map, granted);
        return granted;
    } catch (...) {
        return 0;
    }
}

// Full access for the user, LocalSystem and Administrators. GA suits any kind of object, because
// the check maps it with that object's own mapping. The result is empty if the text does not
// parse.
std::vector<uint8_t> default_object_sd() {
    TokenData t = effective_token()->snapshot();
    std::string owner = t.owner_sid.empty() ? t.user_sid : t.owner_sid;
    std::string group = t.primary_group_sid.empty() ? t.user_sid : t.primary_group_sid;
    std::string text = "O:" + owner + "G:" + group + "D:(A;;GA;;;" + t.user_sid + ")";
    // S-1-5-18 is the SID that SY stands for, so the user's ACE already covers it.
    if (t.user_sid != "S-1-5-18")
        text += "(A;;GA;;;SY)";
    text += "(A;;GA;;;BA)";
    auto b = sddl_parse(text);
    return b ? *b : std::vector<uint8_t>();
}

} // namespace winlayer

using namespace winlayer;

// Replaces each generic bit by the mapping's specific rights.
WL_API void WINAPI MapGenericMask(PDWORD mask, PGENERIC_MAPPING mapping) {
    if (!mask || !mapping)
        return;
    AccessMapping m{mapping->GenericRead, mapping->GenericWrite, mapping->GenericExecute,
                    mapping->GenericAll};
    *mask = map_generic(*mask, m);
}

// evaluate_access of an impersonation token (1309 for a primary one, as Windows answers).
WL_API BOOL WINAPI AccessCheck(PSECURITY_DESCRIPTOR sd, HANDLE token, DWORD desired,
                               PGENERIC_MAPPING mapping, PPRIVILEGE_SET privileges,
                               LPDWORD privileges_len, LPDWORD granted, LPBOOL status) {
    // The return value says whether the check could run, and *status holds its answer: a denial
    // returns TRUE with *status FALSE, *granted 0 and last error 5.
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!sd || !mapping || !granted || !status || !privileges_len) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        auto t = token_from_handle(token);
        if (!t)
            return FALSE;
        TokenData d = t->snapshot();
        if (d.type != TokenImpersonation) {
            SetLastError(ERROR_NO_IMPERSONATION_TOKEN);
            return FALSE;
        }
        // The caller must run MapGenericMask on `desired` first; `mapping` is used here for the
        // generic bits in ACEs.
        if (desired & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL)) {
            SetLastError(ERROR_GENERIC_NOT_MAPPED);
            return FALSE;
        }
        SdParts p;
        if (!sd_read_caller(sd, p) || p.owner.empty() || p.group.empty()) {
            SetLastError(ERROR_INVALID_SECURITY_DESCR);
            return FALSE;
        }
        // The least accepted is the header without any privilege entry, 20 - 12 = 8 bytes, which
        // is all that gets written below.
        if (*privileges_len < sizeof(PRIVILEGE_SET) - sizeof(LUID_AND_ATTRIBUTES)) {
            *privileges_len = sizeof(PRIVILEGE_SET);
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        if (privileges) {
            privileges->PrivilegeCount = 0;
            privileges->Control = 0;
        }
        AccessMapping m{mapping->GenericRead, mapping->GenericWrite, mapping->GenericExecute,
                        mapping->GenericAll};
        bool maximum = desired & MAXIMUM_ALLOWED;
        ACCESS_MASK want = desired & ~MAXIMUM_ALLOWED;
        ACCESS_MASK got = 0;
        bool ok;
        if (maximum) {
            evaluate_access(d, p, 0, true, m, got);
            ok = got != 0 && (got & want) == want;
        } else {
            ok = evaluate_access(d, p, want, false, m, got);
        }
        *granted = ok ? got : 0;
        *status = ok;
        if (!ok)
            SetLastError(ERROR_ACCESS_DENIED);
        return TRUE;
    });
}
