// The text form of a SID, written into the caller's buffer.
#pragma once

#include "platform/win32.h"

namespace scancore {

// Bytes a buffer needs for the text of a SID with this many sub-authorities.
inline constexpr DWORD SidTextSize(DWORD subAuthorities) {
    return 28 + 12 * subAuthorities;
}

// The SID functions of the security library, resolved by name.
struct SidFunctions {
    PSID_IDENTIFIER_AUTHORITY(WINAPI* authority)(PSID) = nullptr;
    PUCHAR(WINAPI* count)(PSID) = nullptr;
    PDWORD(WINAPI* subAuthority)(PSID, DWORD) = nullptr;
};

// "S-1-<authority>-<sub>..." into buffer. A buffer smaller than SidTextSize is refused with
// ERROR_INSUFFICIENT_BUFFER and size set to the bytes needed; else size is the text length.
bool TextualSid(const SidFunctions& sid, PSID value, char* buffer, DWORD& size);

} // namespace scancore
