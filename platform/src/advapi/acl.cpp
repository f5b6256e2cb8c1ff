// ACLs: an 8-byte header followed by AceCount ACEs, each ACE_HEADER + mask + SID, in place.
#include "secutil.h"

namespace winlayer {
namespace {

// Bytes of the ACE list in use, or 0 when the ACL is not valid.
size_t aces_used(const ACL* a) {
    size_t end = 0;
    return acl_walk(a, 0xFFFF, nullptr, nullptr, &end) ? end : 0;
}

// Appends an allowed or denied ACE for `sid` at the end of the list.
BOOL add_ace(PACL acl, DWORD revision, BYTE type, DWORD flags, DWORD mask, PSID sid) {
    if (!acl || acl_size(acl) == 0)
        return fail(ERROR_INVALID_ACL);
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS)
        return fail(ERROR_REVISION_MISMATCH);
    size_t n = sid_size(sid);
    if (!n)
        return fail(ERROR_INVALID_SID);
    if (flags & ~(VALID_INHERIT_FLAGS | SUCCESSFUL_ACCESS_ACE_FLAG | FAILED_ACCESS_ACE_FLAG))
        return fail(ERROR_INVALID_FLAGS);
    size_t end = aces_used(acl);
    size_t ace = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + n;
    if (end + ace > acl->AclSize || acl->AceCount == 0xFFFF)
        return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    BYTE* p = reinterpret_cast<BYTE*>(acl) + end;
    auto* h = reinterpret_cast<ACCESS_ALLOWED_ACE*>(p);
    h->Header.AceType = type;
    h->Header.AceFlags = static_cast<BYTE>(flags);
    h->Header.AceSize = static_cast<WORD>(ace);
    h->Mask = mask;
    std::memcpy(&h->SidStart, sid, n);
    acl->AceCount++;
    if (revision > acl->AclRevision)
        acl->AclRevision = static_cast<BYTE>(revision);
    return TRUE;
}

} // namespace

bool acl_walk(const void* p, size_t limit, void (*f)(const AceView&, void*), void* ctx,
              size_t* end) {
    if (!p || limit < sizeof(ACL))
        return false;
    const auto* base = static_cast<const uint8_t*>(p);
    size_t size = load_u16(base + 2), count = load_u16(base + 4);
    if (base[0] < MIN_ACL_REVISION || base[0] > MAX_ACL_REVISION || size < sizeof(ACL) ||
        size > limit || (size & 3))
        return false;
    size_t off = sizeof(ACL);
    for (size_t i = 0; i < count; ++i) {
        if (size - off < sizeof(ACE_HEADER))
            return false;
        const uint8_t* ace = base + off;
        AceView v;
        v.type = ace[0];
        v.flags = ace[1];
        v.size = load_u16(ace + 2);
        if (v.size < sizeof(ACE_HEADER) || v.size > size - off)
            return false;
        if (v.type <= SYSTEM_ALARM_ACE_TYPE) { // header, mask, SID: the SID must fit the ACE
            v.known = true;
            if (v.size < 8)
                return false;
            v.mask = load_u32(ace + 4);
            v.sid_len = sid_size(ace + 8, v.size - 8u);
            if (!v.sid_len)
                return false;
            v.sid = ace + 8;
        }
        if (f)
            f(v, ctx);
        off += v.size;
    }
    if (end)
        *end = off;
    return true;
}

size_t acl_size(const void* p, size_t limit) {
    return acl_walk(p, limit, nullptr, nullptr) ? load_u16(static_cast<const uint8_t*>(p) + 2) : 0;
}

} // namespace winlayer

using namespace winlayer;

// Writes the header of an empty ACL of `length` bytes (a multiple of 4, 8..65532).
WL_API BOOL WINAPI InitializeAcl(PACL acl, DWORD length, DWORD revision) {
    if (!acl)
        return fail(ERROR_INVALID_PARAMETER);
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS)
        return fail(ERROR_INVALID_PARAMETER);
    if (length < sizeof(ACL))
        return fail(ERROR_INSUFFICIENT_BUFFER);
    if (length > 0xFFFF || (length & 3))
        return fail(ERROR_INVALID_PARAMETER);
    acl->AclRevision = static_cast<BYTE>(revision);
    acl->Sbz1 = 0;
    acl->AclSize = static_cast<WORD>(length);
    acl->AceCount = 0;
    acl->Sbz2 = 0;
    return TRUE;
}

// Header sane and every ACE inside AclSize.
WL_API BOOL WINAPI IsValidAcl(PACL acl) {
    return acl_size(acl) != 0;
}

WL_API BOOL WINAPI GetAclInformation(PACL acl, LPVOID info, DWORD length,
                                     ACL_INFORMATION_CLASS cls) { // header fields and the walk
    if (!acl_size(acl))
        return fail(ERROR_INVALID_ACL);
    if (!info)
        return fail(ERROR_INVALID_PARAMETER);
    if (cls == AclRevisionInformation) {
        if (length < sizeof(ACL_REVISION_INFORMATION))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        static_cast<ACL_REVISION_INFORMATION*>(info)->AclRevision = acl->AclRevision;
        return TRUE;
    }
    if (cls == AclSizeInformation) {
        if (length < sizeof(ACL_SIZE_INFORMATION))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        size_t used = aces_used(acl);
        auto* s = static_cast<ACL_SIZE_INFORMATION*>(info);
        s->AceCount = acl->AceCount;
        s->AclBytesInUse = static_cast<DWORD>(used);
        s->AclBytesFree = static_cast<DWORD>(acl->AclSize - used);
        return TRUE;
    }
    return fail(ERROR_INVALID_PARAMETER);
}

// Pointer to the index-th ACE inside the ACL.
WL_API BOOL WINAPI GetAce(PACL acl, DWORD index, LPVOID* ace) {
    if (!acl_size(acl))
        return fail(ERROR_INVALID_ACL);
    if (!ace || index >= acl->AceCount)
        return fail(ERROR_INVALID_PARAMETER);
    BYTE* p = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
    for (DWORD i = 0; i < index; ++i)
        p += reinterpret_cast<ACE_HEADER*>(p)->AceSize;
    *ace = p;
    return TRUE;
}

// Pointer just past the last ACE (null when the ACL is full).
WL_API BOOL WINAPI FindFirstFreeAce(PACL acl, LPVOID* ace) {
    if (!acl_size(acl) || !ace)
        return fail(ERROR_INVALID_ACL);
    size_t used = aces_used(acl);
    *ace = used < acl->AclSize ? reinterpret_cast<BYTE*>(acl) + used : nullptr;
    return TRUE;
}

// memmove of the later ACEs to make room, then a copy of the list given.
WL_API BOOL WINAPI AddAce(PACL acl, DWORD revision, DWORD start, LPVOID aces, DWORD length) {
    if (!acl_size(acl))
        return fail(ERROR_INVALID_ACL);
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS)
        return fail(ERROR_REVISION_MISMATCH);
    if (!aces && length)
        return fail(ERROR_INVALID_PARAMETER);
    // Count and check the ACEs of the list.
    DWORD count = 0;
    for (DWORD off = 0; off < length; ++count) {
        if (length - off < sizeof(ACE_HEADER))
            return fail(ERROR_INVALID_PARAMETER);
        const BYTE* ace = static_cast<const BYTE*>(aces) + off;
        WORD size = load_u16(ace + 2);
        if (size < sizeof(ACE_HEADER) || size > length - off)
            return fail(ERROR_INVALID_PARAMETER);
        // A known ACE carries a SID that fits it, or the ACL would no longer be valid.
        if (ace[0] <= SYSTEM_ALARM_ACE_TYPE && (size < 8 || !sid_size(ace + 8, size - 8u)))
            return fail(ERROR_INVALID_PARAMETER);
        off += size;
    }
    size_t used = aces_used(acl);
    if (used + length > acl->AclSize || acl->AceCount + count > 0xFFFF)
        return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    if (start > acl->AceCount) // MAXDWORD and anything past the end append
        start = acl->AceCount;
    BYTE* at = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
    for (DWORD i = 0; i < start; ++i)
        at += reinterpret_cast<ACE_HEADER*>(at)->AceSize;
    BYTE* end = reinterpret_cast<BYTE*>(acl) + used;
    std::memmove(at + length, at, static_cast<size_t>(end - at));
    std::memcpy(at, aces, length);
    acl->AceCount = static_cast<WORD>(acl->AceCount + count);
    if (revision > acl->AclRevision)
        acl->AclRevision = static_cast<BYTE>(revision);
    return TRUE;
}

// memmove of the later ACEs over the deleted one.
WL_API BOOL WINAPI DeleteAce(PACL acl, DWORD index) {
    if (!acl_size(acl))
        return fail(ERROR_INVALID_ACL);
    if (index >= acl->AceCount)
        return fail(ERROR_INVALID_PARAMETER);
    size_t used = aces_used(acl);
    BYTE* at = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
    for (DWORD i = 0; i < index; ++i)
        at += reinterpret_cast<ACE_HEADER*>(at)->AceSize;
    WORD n = reinterpret_cast<ACE_HEADER*>(at)->AceSize;
    BYTE* end = reinterpret_cast<BYTE*>(acl) + used;
    std::memmove(at, at + n, static_cast<size_t>(end - at - n));
    std::memset(end - n, 0, n);
    acl->AceCount--;
    return TRUE;
}

WL_API BOOL WINAPI AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) { // append
    return add_ace(acl, revision, ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid);
}
WL_API BOOL WINAPI AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask,
                                         PSID sid) { // append with inheritance flags
    return add_ace(acl, revision, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}
WL_API BOOL WINAPI AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) { // append
    return add_ace(acl, revision, ACCESS_DENIED_ACE_TYPE, 0, mask, sid);
}
WL_API BOOL WINAPI AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask,
                                        PSID sid) { // append with inheritance flags
    return add_ace(acl, revision, ACCESS_DENIED_ACE_TYPE, flags, mask, sid);
}
