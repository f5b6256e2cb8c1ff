// SIDs: binary form (revision, count, 6-byte authority, 32-bit sub-authorities), text form and
// the SDDL aliases of the well-known ones.
#include "secutil.h"

#include <cstdio>
#include <cstdlib>

namespace winlayer {
namespace {

// One row of the table, read in both directions: sid_parse goes from alias to SID, sid_alias back.
// Aliases must be two upper-case letters and SIDs must be spelled exactly as sid_text prints them,
// or the comparisons miss.
struct Alias {
    const char* alias;
    const char* sid;
};
constexpr Alias kAliases[] = {
    {"SY", "S-1-5-18"},     {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},     {"BA", "S-1-5-32-544"},
    {"BU", "S-1-5-32-545"}, {"BG", "S-1-5-32-546"}, {"PU", "S-1-5-32-547"}, {"AO", "S-1-5-32-548"},
    {"SO", "S-1-5-32-549"}, {"PO", "S-1-5-32-550"}, {"BO", "S-1-5-32-551"}, {"RE", "S-1-5-32-552"},
    {"RD", "S-1-5-32-555"}, {"WD", "S-1-1-0"},      {"CO", "S-1-3-0"},      {"CG", "S-1-3-1"},
    {"AU", "S-1-5-11"},     {"IU", "S-1-5-4"},      {"NU", "S-1-5-2"},      {"SU", "S-1-5-6"},
    {"AN", "S-1-5-7"},      {"PS", "S-1-5-10"},     {"RC", "S-1-5-12"},     {"LW", "S-1-16-4096"},
    {"ME", "S-1-16-8192"},  {"HI", "S-1-16-12288"}, {"SI", "S-1-16-16384"},
};

// Reads one number at p and moves p past it; on failure p and v stay as they were. Base 0 lets
// strtoull take 0x numbers as well as decimal ones.
bool parse_u64(const char*& p, uint64_t& v) {
    char* end = nullptr;
    // strtoull itself would accept leading spaces and a sign, so "-5" has to be stopped here by
    // demanding a digit.
    if (!(*p >= '0' && *p <= '9'))
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // mistaken for a new one.
    errno = 0;
    unsigned long long x = std::strtoull(p, &end, 0);
    if (end == p || errno == ERANGE)
        return false;
    v = x;
    p = end;
    return true;
}

} // namespace

// The validity test the other functions build on: returns the length in bytes, or 0 for a null,
// malformed or cut-off SID. `limit` is the number of readable bytes at p; the eight header bytes
// are checked against it before any is read.
size_t sid_size(const void* p, size_t limit) {
    if (!p || limit < 8)
        return 0;
    const auto* b = static_cast<const uint8_t*>(p);
    if (b[0] != SID_REVISION || b[1] > SID_MAX_SUB_AUTHORITIES)
        return 0;
    // Two sub-authorities give 8 + 4 * 2 = 16 bytes, the maximum of 15 gives 68.
    size_t n = 8 + 4u * b[1];
    return n <= limit ? n : 0;
}

// Returns an empty string for an invalid SID, which callers use as their error test.
std::string sid_text(const void* p, size_t limit) {
    size_t n = sid_size(p, limit);
    if (!n)
        return {};
    const auto* b = static_cast<const uint8_t*>(p);
    // The authority is stored with its highest byte first, unlike the sub-authorities: 00 00 00 00
    // 00 05 folds to 5.
    uint64_t auth = 0;
    for (int i = 0; i < 6; ++i)
        auth = (auth << 8) | b[2 + i];
    char buf[32];
    // Authorities that do not fit 32 bits are written as 0x and twelve hex digits, smaller ones in
    // decimal. The longer form takes 18 characters and a NUL, well within the buffer.
    if (auth >> 32)
        std::snprintf(buf, sizeof buf, "S-1-0x%012llX", static_cast<unsigned long long>(auth));
    else
        std::snprintf(buf, sizeof buf, "S-1-%llu", static_cast<unsigned long long>(auth));
    std::string out = buf;
    for (size_t off = 8; off < n; off += 4)
        out += '-' + std::to_string(load_u32(b + off));
    return out;
}

// Turns an alias or the text form into bytes, and gives nullopt unless the whole string is used
// up. "S-1-5-18" becomes 01 01, then 00 00 00 00 00 05, then 12 00 00 00.
std::optional<Bytes> sid_parse(const std::string& text_in) {
    std::string text = text_in;
    // Clearing bit 0x20 makes letters upper-case, so "ba" matches "BA". Once replaced, the text is
    // longer than two characters and no later row can match it.
    for (const Alias& a : kAliases)
        if (text.size() == 2 && (text[0] & ~0x20) == a.alias[0] && (text[1] & ~0x20) == a.alias[1])
            text = a.sid;
    if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-')
        return std::nullopt;
    const char* p = text.c_str() + 2;
    uint64_t rev = 0, auth = 0;
    // The revision must be 1 and be followed by a dash, which `*p++` consumes. The authority has
    // six bytes in the binary form, so any bit from 48 up is an error.
    if (!parse_u64(p, rev) || rev != SID_REVISION || *p++ != '-' || !parse_u64(p, auth) ||
        auth >> 48)
        return std::nullopt;
    std::vector<DWORD> subs;
    // Each round takes one dash and one number. The count is tested before the value is added, so
    // a sixteenth sub-authority fails, and so does a dash with nothing behind it, as in "S-1-5-".
    while (*p == '-') {
        ++p;
        uint64_t v = 0;
        if (!parse_u64(p, v) || v > 0xFFFFFFFFull || subs.size() == SID_MAX_SUB_AUTHORITIES)
            return std::nullopt;
        subs.push_back(static_cast<DWORD>(v));
    }
    // Anything left over, as in "S-1-5x", makes the whole text invalid.
    if (*p)
        return std::nullopt;
    Bytes out(8 + 4 * subs.size());
    out[0] = SID_REVISION;
    out[1] = static_cast<BYTE>(subs.size());
    // Writes the highest byte first, shifting by 40 for the first byte down to 0 for the sixth;
    // the reverse of the loop in sid_text.
    for (int i = 0; i < 6; ++i)
        out[2 + i] = static_cast<BYTE>(auth >> (8 * (5 - i)));
    // A SID such as "S-1-5" has no sub-authorities; the vector's data pointer may then be null,
    // which memcpy must not be given even for zero bytes.
    if (!subs.empty())
        std::memcpy(out.data() + 8, subs.data(), 4 * subs.size());
    return out;
}

// Parses and prints again, so that different spellings compare equal as strings: "ba" gives
// "S-1-5-32-544" and "s-1-0x5-18" gives "S-1-5-18". Invalid text gives an empty string.
std::string sid_normalise(const std::string& text) {
    auto b = sid_parse(text);
    return b ? sid_text(b->data()) : std::string();
}

// Compares the text exactly, so pass it through sid_normalise first if it did not come from
// sid_text. Empty when the SID has no alias here.
std::string sid_alias(const std::string& sid) {
    for (const Alias& a : kAliases)
        if (sid == a.sid)
            return a.alias;
    return {};
}

} // namespace winlayer

using namespace winlayer;

// calloc of a SID of `count` sub-authorities, filled in.
WL_API BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count,
                                            DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3,
                                            DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7,
                                            PSID* sid) {
    // The limit is 8 and not the 15 a SID may hold, because the function has just eight
    // sub-authority parameters.
    if (!authority || !sid || count > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The SID structure declares one sub-authority, so room for one is kept even when count is 0
    // and the block is never smaller than the type.
    auto* s = static_cast<SID*>(std::calloc(1, 8 + 4 * (count ? count : 1)));
    if (!s) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    s->Revision = SID_REVISION;
    s->SubAuthorityCount = count;
    s->IdentifierAuthority = *authority;
    const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
    // Copies the first `count` values to offset 8, right behind the header; the remaining
    // arguments are ignored.
    std::memcpy(reinterpret_cast<BYTE*>(s) + 8, subs, 4u * count);
    *sid = s;
    return TRUE;
}

// free() of a SID from AllocateAndInitializeSid.
WL_API PVOID WINAPI FreeSid(PSID sid) {
    std::free(sid);
    return nullptr;
}

// Writes the header of a SID; the sub-authorities are left for the caller.
WL_API BOOL WINAPI InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, BYTE count) {
    // The size of the buffer cannot be checked from here: the caller must provide
    // GetSidLengthRequired(count) bytes.
    if (!sid || !authority || count > SID_MAX_SUB_AUTHORITIES) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* s = static_cast<SID*>(sid);
    s->Revision = SID_REVISION;
    s->SubAuthorityCount = count;
    s->IdentifierAuthority = *authority;
    return TRUE;
}

// memcmp of two valid SIDs.
WL_API BOOL WINAPI EqualSid(PSID a, PSID b) {
    size_t na = sid_size(a), nb = sid_size(b);
    if (!na || !nb) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // A FALSE result can mean "different" or "invalid". Clearing the last error lets the caller
    // tell them apart, since invalid SIDs set ERROR_INVALID_SID.
    SetLastError(ERROR_SUCCESS);
    // The lengths are compared first, so memcmp does not read past the shorter SID.
    return na == nb && std::memcmp(a, b, na) == 0;
}

// Same authority and all sub-authorities but the last.
WL_API BOOL WINAPI EqualPrefixSid(PSID a, PSID b) {
    size_t na = sid_size(a), nb = sid_size(b);
    if (!na || !nb) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    if (na != nb)
        return FALSE;
    // Leaves out the last four bytes: S-1-5-21-1-2-3-500 and S-1-5-21-1-2-3-501 are 28 bytes long
    // and match over the first 24. SIDs with no sub-authorities are compared by header alone.
    size_t n = na > 8 ? na - 4 : na;
    return std::memcmp(a, b, n) == 0;
}

// 8 + 4 * SubAuthorityCount; 0 for an invalid SID (undefined on Windows).
WL_API DWORD WINAPI GetLengthSid(PSID sid) {
    return static_cast<DWORD>(sid_size(sid));
}

// Revision 1 and at most 15 sub-authorities.
WL_API BOOL WINAPI IsValidSid(PSID sid) {
    return sid_size(sid) != 0;
}

// memcpy when `length` holds the SID; 122 otherwise.
WL_API BOOL WINAPI CopySid(DWORD length, PSID dest, PSID src) {
    size_t n = sid_size(src);
    if (!n || !dest) {
        // An invalid source is reported first; ERROR_INVALID_PARAMETER means the source was fine
        // and the destination null.
        SetLastError(n ? ERROR_INVALID_PARAMETER : ERROR_INVALID_SID);
        return FALSE;
    }
    if (length < n) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // memmove, so that source and destination may overlap.
    std::memmove(dest, src, n);
    return TRUE;
}

// Address of a sub-authority (pointer arithmetic, no check, as on Windows).
WL_API PDWORD WINAPI GetSidSubAuthority(PSID sid, DWORD index) {
    // The function has no way to return a failure, so it clears the last error for callers that
    // check it afterwards.
    SetLastError(ERROR_SUCCESS);
    // Index 0 lies at offset 8, index 1 at 12. The pointer leads into the SID itself, so this is
    // also how sub-authorities are written after InitializeSid.
    return reinterpret_cast<PDWORD>(static_cast<BYTE*>(sid) + 8 + 4 * index);
}

WL_API PUCHAR WINAPI GetSidSubAuthorityCount(PSID sid) { // address of the count byte
    SetLastError(ERROR_SUCCESS);
    return static_cast<PUCHAR>(sid) + 1;
}

WL_API PSID_IDENTIFIER_AUTHORITY WINAPI GetSidIdentifierAuthority(PSID sid) { // bytes 2..7
    SetLastError(ERROR_SUCCESS);
    return &static_cast<SID*>(sid)->IdentifierAuthority;
}

// Takes any count without checking it against the maximum of 15; InitializeSid makes that check.
WL_API DWORD WINAPI GetSidLengthRequired(UCHAR count) {
    return 8 + 4u * count;
} // arithmetic

namespace {
// Text form of each well-known SID type that needs no domain; "" where the type is not kept.
const char* well_known_text(WELL_KNOWN_SID_TYPE t) {
    switch (t) {
    case WinNullSid:
        return "S-1-0-0";
    case WinWorldSid:
        return "S-1-1-0";
    case WinLocalSid:
        return "S-1-2-0";
    case WinCreatorOwnerSid:
        return "S-1-3-0";
    case WinCreatorGroupSid:
        return "S-1-3-1";
    case WinCreatorOwnerServerSid:
        return "S-1-3-2";
    case WinCreatorGroupServerSid:
        return "S-1-3-3";
    // An authority without sub-authorities, which sid_parse turns into the bare eight-byte header.
    case WinNtAuthoritySid:
        return "S-1-5";
    case WinDialupSid:
        return "S-1-5-1";
    case WinNetworkSid:
        return "S-1-5-2";
    case WinBatchSid:
        return "S-1-5-3";
    case WinInteractiveSid:
        return "S-1-5-4";
    case WinServiceSid:
        return "S-1-5-6";
    case WinAnonymousSid:
        return "S-1-5-7";
    case WinProxySid:
        return "S-1-5-8";
    case WinEnterpriseControllersSid:
        return "S-1-5-9";
    case WinSelfSid:
        return "S-1-5-10";
    case WinAuthenticatedUserSid:
        return "S-1-5-11";
    case WinRestrictedCodeSid:
        return "S-1-5-12";
    case WinTerminalServerSid:
        return "S-1-5-13";
    case WinRemoteLogonIdSid:
        return "S-1-5-14";
    case WinLocalSystemSid:
        return "S-1-5-18";
    case WinLocalServiceSid:
        return "S-1-5-19";
    case WinNetworkServiceSid:
        return "S-1-5-20";
    case WinBuiltinDomainSid:
        return "S-1-5-32";
    case WinBuiltinAdministratorsSid:
        return "S-1-5-32-544";
    case WinBuiltinUsersSid:
        return "S-1-5-32-545";
    case WinBuiltinGuestsSid:
        return "S-1-5-32-546";
    case WinBuiltinPowerUsersSid:
        return "S-1-5-32-547";
    case WinLowLabelSid:
        return "S-1-16-4096";
    case WinMediumLabelSid:
        return "S-1-16-8192";
    case WinHighLabelSid:
        return "S-1-16-12288";
    case WinSystemLabelSid:
        return "S-1-16-16384";
    default:
        return "";
    }
}
} // namespace

// Builds the SID from the table above; account SIDs (38, 39) take the domain SID given.
WL_API BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domain, PSID sid,
                                      DWORD* size) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!size) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::string text = well_known_text(type);
        // The table has no text for these two, so it is built by adding the account's number to
        // the domain: S-1-5-21-1-2-3 gives S-1-5-21-1-2-3-500. A null or invalid domain prints as
        // an empty string and is refused.
        if (type == WinAccountAdministratorSid || type == WinAccountGuestSid) {
            std::string d = sid_text(domain);
            if (d.empty()) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            text = d + (type == WinAccountAdministratorSid ? "-500" : "-501");
        }
        // An empty text means a type that is not kept. sid_parse can fail as well, when the domain
        // already has 15 sub-authorities and the account number would be one too many.
        auto bytes = text.empty() ? std::nullopt : sid_parse(text);
        if (!bytes) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // A null or short buffer gets the needed size back, so callers can ask for the size first
        // and then call again.
        if (!sid || *size < bytes->size()) {
            *size = static_cast<DWORD>(bytes->size());
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(sid, bytes->data(), bytes->size());
        *size = static_cast<DWORD>(bytes->size());
        return TRUE;
    });
}

// Compares with the SID CreateWellKnownSid would make (no domain).
WL_API BOOL WINAPI IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        std::string t = well_known_text(type);
        // An invalid SID also prints as an empty string, so without the first test it would match
        // every type that has no text. The account types are among those and give FALSE here.
        return !t.empty() && sid_text(sid) == t;
    });
}

// snprintf of the text form into a LocalAlloc'ed string.
WL_API BOOL WINAPI ConvertSidToStringSidA(PSID sid, LPSTR* text) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!text) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::string s = sid_text(sid);
        // An empty text is how sid_text reports a null or malformed SID.
        if (s.empty()) {
            SetLastError(ERROR_INVALID_SID);
            return FALSE;
        }
        *text = local_string(s);
        // FALSE when no string could be allocated; the caller's pointer is then null.
        return *text != nullptr;
    });
}

// Parses "S-R-A-S1-..." (decimal or 0x hex) or an SDDL alias into a LocalAlloc'ed SID.
WL_API BOOL WINAPI ConvertStringSidToSidA(LPCSTR text, PSID* sid) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!text || !sid) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        auto bytes = sid_parse(text);
        if (!bytes) {
            SetLastError(ERROR_INVALID_SID);
            return FALSE;
        }
        *sid = local_copy(bytes->data(), bytes->size());
        // The bytes live in a local, so the caller gets its own copy; a null copy means the
        // allocation failed and the call reports FALSE.
        return *sid != nullptr;
    });
}
