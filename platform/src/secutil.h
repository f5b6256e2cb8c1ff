// Helpers shared by the security family's sources: SID text and bytes, bounds-checked views of
// ACLs and descriptors, and the one catch-all for exported functions.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace winlayer {

using Bytes = std::vector<uint8_t>;

// Length of a SID (8 + 4 per sub-authority) when `p` points at a valid one of at most `limit`
// bytes; 0 otherwise.
size_t sid_size(const void* p, size_t limit = SECURITY_MAX_SID_SIZE);
// "S-1-5-18" for a valid SID, empty otherwise.
std::string sid_text(const void* p);
// Bytes of a SID from its text ("S-1-5-32-544") or an SDDL alias ("BA"); nullopt when neither.
std::optional<Bytes> sid_parse(const std::string& text);
// Text form of an alias ("BA" -> "S-1-5-32-544"), or of a SID text (normalised); empty when
// neither.
std::string sid_normalise(const std::string& text);
// The SDDL alias of a SID text, empty when it has none.
std::string sid_alias(const std::string& sid);

// A descriptor's parts, copied out of an absolute or self-relative descriptor.
struct SdParts {
    WORD control = 0;   // without SE_SELF_RELATIVE
    Bytes owner, group; // empty when absent
    bool dacl_present = false, sacl_present = false;
    bool dacl_null = false, sacl_null = false; // present with a null ACL
    Bytes dacl, sacl;
};

// Reads any descriptor form; `limit` bounds a self-relative one (SIZE_MAX: trust its offsets).
// False when it is not a valid descriptor.
bool sd_read(const void* sd, size_t limit, SdParts& out);
// Self-relative bytes of the parts.
Bytes sd_write(const SdParts& p);
// Self-relative descriptor from SDDL text; nullopt (last error 1336/1337/87) when it does not
// parse.
std::optional<Bytes> sddl_parse(const std::string& text);
std::string sddl_format(const SdParts& p, SECURITY_INFORMATION info);
// Length of a valid ACL (its AclSize) of at most `limit` bytes, 0 otherwise.
size_t acl_size(const void* acl, size_t limit = 0xFFFF);

struct TokenData;
struct AccessMapping;
// Rights of token `t` under descriptor parts `p`: true when `desired` (already mapped) is
// granted; with `maximum`, everything granted goes to `granted` and true when that is not 0.
bool evaluate_access(const TokenData& t, const SdParts& p, ACCESS_MASK desired, bool maximum,
                     const AccessMapping& map, ACCESS_MASK& granted);

// Copy of `data` in a LocalAlloc'ed block (null with last error 8 when out of memory).
void* local_copy(const void* data, size_t n);
char* local_string(const std::string& s);

// Runs `f` for an exported function: any exception becomes `fail` with last error 8
// (out of memory) or 1 (anything else).
template <class R, class F> R guarded(R fail, F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_INVALID_FUNCTION);
    }
    return fail;
}

} // namespace winlayer
