// Helpers shared by the security family's sources: SID text and bytes, bounds-checked views of
// ACLs and descriptors, and the one catch-all for exported functions.
#pragma once

#include "core/guard.h"
#include "platform/win32.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace winlayer {

using Bytes = std::vector<uint8_t>;

// Little-endian loads of bytes the caller has checked are there; byte loads, so any alignment.
inline uint16_t load_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t load_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Length of a SID (8 + 4 per sub-authority) when `p` points at a valid one of at most `limit`
// bytes; 0 otherwise. Reads bytes only: the SID may lie at any address.
size_t sid_size(const void* p, size_t limit = SECURITY_MAX_SID_SIZE);
// "S-1-5-18" for a valid SID of at most `limit` bytes, empty otherwise.
std::string sid_text(const void* p, size_t limit = SECURITY_MAX_SID_SIZE);
// Bytes of a SID from its text ("S-1-5-32-544") or an SDDL alias ("BA"); nullopt when neither.
std::optional<Bytes> sid_parse(const std::string& text);
// Text form of an alias ("BA" -> "S-1-5-32-544"), or of a SID text (normalised); empty when
// neither.
std::string sid_normalise(const std::string& text);
// The SDDL alias of a SID text, empty when it has none.
std::string sid_alias(const std::string& sid);

// One ACE of an ACL, read out of its bytes. The allowed, denied, audit and alarm types carry a
// mask and a SID; `sid` then points at sid_len bytes of a valid SID inside the ACE.
struct AceView {
    BYTE type = 0, flags = 0;
    WORD size = 0;
    bool known = false; // one of the four types above
    DWORD mask = 0;
    const uint8_t* sid = nullptr;
    size_t sid_len = 0;
};
// Walks the ACEs of the ACL in the `limit` bytes at `acl`, calling `f(const AceView&)` for each.
// False as soon as the header or an ACE is not valid: AclSize past `limit`, an ACE past AclSize,
// a known ACE whose SID does not fit in it. Reads bytes only (any alignment).
// With `end`, the offset just past the last ACE goes there.
bool acl_walk(const void* acl, size_t limit, void (*f)(const AceView&, void*), void* ctx,
              size_t* end = nullptr);
template <class F> bool acl_for_each(const void* acl, size_t limit, F&& f) {
    using Fn = std::remove_reference_t<F>;
    return acl_walk(
        acl, limit, [](const AceView& a, void* c) { (*static_cast<Fn*>(c))(a); },
        const_cast<void*>(static_cast<const void*>(&f)));
}
// Length of a valid ACL (its AclSize) of at most `limit` bytes, 0 otherwise.
size_t acl_size(const void* acl, size_t limit = 0xFFFF);

// A descriptor's parts, copied out of an absolute or self-relative descriptor.
struct SdParts {
    WORD control = 0;   // without SE_SELF_RELATIVE
    Bytes owner, group; // empty when absent
    bool dacl_present = false, sacl_present = false;
    bool dacl_null = false, sacl_null = false; // present with a null ACL
    Bytes dacl, sacl;
};

// Reads a stored descriptor: the `len` bytes of a file attribute, side-store entry, registry row
// or object slot. Such bytes are self-relative by definition: anything else is refused, and
// every offset and part is bounded by `len`; nothing in them is ever followed as a pointer.
// False when they are not a valid self-relative descriptor.
bool sd_read_stored(const void* data, size_t len, SdParts& out);
// Reads a descriptor an API caller hands in: the absolute form (pointers into the caller's
// memory) or the self-relative one (its offsets trusted, as the caller gives no length).
bool sd_read_caller(const void* sd, SdParts& out);
// Self-relative bytes of the parts.
Bytes sd_write(const SdParts& p);
// Self-relative descriptor from SDDL text; nullopt (last error 1336/1337/87) when it does not
// parse.
std::optional<Bytes> sddl_parse(const std::string& text);
// SDDL text of the parts named by `info`; ACEs of types SDDL does not name here are left out.
std::string sddl_format(const SdParts& p, SECURITY_INFORMATION info);

struct TokenData;
struct AccessMapping;
// Rights of token `t` under descriptor parts `p`: true when `desired` (already mapped) is
// granted; with `maximum`, everything granted goes to `granted` and true when that is not 0.
bool evaluate_access(const TokenData& t, const SdParts& p, ACCESS_MASK desired, bool maximum,
                     const AccessMapping& map, ACCESS_MASK& granted);

// Copy of `data` in a LocalAlloc'ed block (null with last error 8 when out of memory).
void* local_copy(const void* data, size_t n);
char* local_string(const std::string& s);

} // namespace winlayer
