/*
 * Decides whether the current process runs as LocalSystem, turns SIDs into text and advances a
 * CRC-32. The account test reads the user SID from the process token and compares it in binary
 * form with a newly built LocalSystem SID; it also runs the text conversion, whose failure makes
 * the answer false. The checksum is independent of the rest and uses a table built at compile
 * time.
 */
#include "account.h"

#include "codes.h"

#include <array>
#include <cstdio>
#include <vector>

namespace qelement {

bool SidToText(PSID sid, char** text) {
    // On every false return `*text` is left untouched, so callers must not free it then.
    if (!text || !sid || !IsValidSid(sid))
        return false;
    DWORD count = *GetSidSubAuthorityCount(sid);
    // A sub-authority needs at most 11 characters ("-4294967295"), and the 28 extra bytes cover
    // "S-1-", a 14-character hex authority and the terminator. S-1-5-18 has one sub-authority and
    // gets 40 bytes.
    size_t size = 12u * count + 28u;
    char* out = static_cast<char*>(LocalAlloc(LMEM_FIXED, size));
    if (!out) {
        SetLastError(kInsufficientBuffer);
        return false;
    }
    const SID_IDENTIFIER_AUTHORITY* a = GetSidIdentifierAuthority(sid);
    int n = snprintf(out, size, "S-%lu-", 1ul);
    const BYTE* v = a->Value;
    // The authority has 48 bits. When its top two bytes are zero the rest fits a 32-bit decimal,
    // so 00 00 00 00 00 05 prints as 5; otherwise all six bytes are printed in hex.
    if (v[0] != 0 || v[1] != 0)
        n += snprintf(out + n, size - n, "0x%02hx%02hx%02hx%02hx%02hx%02hx",
                      static_cast<unsigned short>(v[0]), static_cast<unsigned short>(v[1]),
                      static_cast<unsigned short>(v[2]), static_cast<unsigned short>(v[3]),
                      static_cast<unsigned short>(v[4]), static_cast<unsigned short>(v[5]));
    else
        n += snprintf(out + n, size - n, "%lu",
                      static_cast<unsigned long>(uint32_t(v[2]) << 24 | uint32_t(v[3]) << 16 |
                                                 uint32_t(v[4]) << 8 | uint32_t(v[5])));
    for (DWORD i = 0; i < count; ++i)
        n += snprintf(out + n, size - n, "-%lu",
                      static_cast<unsigned long>(*GetSidSubAuthority(sid, i)));
    *text = out;
    return true;
}

bool IsLocalSystem() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD size = 0;
    // This first call is expected to fail and only reports the size needed; a size still at zero
    // makes the function return false.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size ? size : 1);
    bool ok = size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    CloseHandle(token);
    if (!ok)
        return false;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system))
        return false;
    bool result = false;
    char* text = nullptr;
    if (SidToText(system, &text)) {
        LocalFree(text);
        // The token's SID points into `buf`, so the buffer must live until this comparison is
        // done.
        result = EqualSid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, system) != FALSE;
    }
    FreeSid(system);
    return result;
}

namespace {

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kTable = make_table();
static_assert(kTable[1] == 0x77073096u);

} // namespace

// Passing one result as the next `start` continues the checksum over split data, and a zero length
// returns `start` unchanged. With start 0, the single byte 1 gives 0x77073096.
uint32_t Crc32Update(const void* data, uint32_t start, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t v = start;
    for (size_t i = 0; i < length; ++i)
        v = (v >> 8) ^ kTable[(v ^ p[i]) & 0xFF];
    return v;
}

} // namespace qelement
