// UUIDs: random version 4 values and the text forms of RPC and COM.
#include "platform/win32.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/random.h>

namespace {

// Creates, formats, parses and compares GUIDs. UuidCreate fills 16 bytes from random_bytes and
// sets the version and variant bits, and CoCreateGuid wraps it. Both text outputs share format,
// while the narrow and wide readers share parse through a small character accessor. Bytes are
// taken in text order, so the first byte becomes the top byte of Data1. Parsers work on a local
// GUID and store it only on success, leaving the caller's value alone when the text is bad.
constexpr size_t kUuidChars = 36; // xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx
constexpr int kGuid2Chars = 39;   // braces and the NUL

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until the buffer is full. Any other error gives false.
bool random_bytes(void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n) {
        ssize_t r = getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The text has 36 characters, so the 40-byte buffer holds it with its NUL. Data4 is split into 2
// bytes and 6 bytes around the last hyphen.
std::string format(const GUID& g, bool upper) {
    char buf[40];
    std::snprintf(buf, sizeof buf,
                  upper ? "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
                        : "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// Value of a hex digit in either case, or -1, which parse uses to reject the text.
int hex(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Parses exactly the 36-character form; `at(i)` gives character i (or 0 past the end).
template <class At> bool parse(At at, GUID& g) {
    unsigned char b[16];
    size_t k = 0;
    for (size_t i = 0; i < kUuidChars;) {
        // Hyphens are required at these four places. The groups between them have 8, 4, 4, 4 and
        // 12 digits, all even, so a digit pair never straddles a hyphen.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (at(i) != '-')
                return false;
            ++i;
            continue;
        }
        int hi = hex(at(i)), lo = hex(at(i + 1));
        if (hi < 0 || lo < 0)
            return false;
        // The digits '7' and 'f' give 7 << 4 | 15 = 0x7F. The 32 digits fill b exactly.
        b[k++] = static_cast<unsigned char>(hi << 4 | lo);
        i += 2;
    }
    g.Data1 = (DWORD(b[0]) << 24) | (DWORD(b[1]) << 16) | (DWORD(b[2]) << 8) | b[3];
    g.Data2 = static_cast<WORD>(b[4] << 8 | b[5]);
    g.Data3 = static_cast<WORD>(b[6] << 8 | b[7]);
    std::memcpy(g.Data4, b + 8, 8);
    return true;
}

bool braced_from_wide(LPCOLESTR text, GUID& g) {
    size_t n = 0;
    // Counting stops at 39, one past the valid length of 38, so longer text is recognised without
    // being read to its end.
    while (n <= kUuidChars + 2 && text[n])
        ++n;
    if (n != kUuidChars + 2 || text[0] != u'{' || text[kUuidChars + 1] != u'}')
        return false;
    return parse(
        [&](size_t i) -> int {
            // Skips the opening brace. A character outside ASCII becomes 0, which parse accepts
            // neither as a digit nor as a hyphen.
            char16_t c = text[i + 1];
            return c < 128 ? static_cast<int>(c) : 0;
        },
        g);
}

} // namespace

WL_API RPC_STATUS WINAPI UuidCreate(UUID* uuid) { // getrandom(), version 4, variant 10
    if (!uuid)
        return RPC_S_INVALID_ARG;
    unsigned char b[16];
    if (!random_bytes(b, sizeof b))
        return RPC_S_UUID_LOCAL_ONLY;
    // Byte 6 is the high byte of Data3, so the third group of the text starts with 4: 0xE7 becomes
    // 0x47.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // Byte 8 lands in Data4[0] and ends up between 0x80 and 0xBF, so the fourth group starts with
    // 8, 9, a or b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    uuid->Data1 = (DWORD(b[0]) << 24) | (DWORD(b[1]) << 16) | (DWORD(b[2]) << 8) | b[3];
    uuid->Data2 = static_cast<WORD>(b[4] << 8 | b[5]);
    uuid->Data3 = static_cast<WORD>(b[6] << 8 | b[7]);
    std::memcpy(uuid->Data4, b + 8, 8);
    return RPC_S_OK;
}

WL_API RPC_STATUS WINAPI UuidCreateNil(UUID* uuid) {
    if (!uuid)
        return RPC_S_INVALID_ARG;
    std::memset(uuid, 0, sizeof *uuid);
    return RPC_S_OK;
}

WL_API HRESULT WINAPI CoCreateGuid(GUID* guid) { // UuidCreate
    if (!guid)
        return E_INVALIDARG;
    return UuidCreate(guid) == RPC_S_OK ? S_OK : E_FAIL;
}

WL_API RPC_STATUS WINAPI UuidToStringA(const UUID* uuid, RPC_CSTR* out) { // malloc'ed text
    if (!out)
        return RPC_S_INVALID_ARG;
    GUID nil{};
    // A null uuid is written as the nil UUID. The text is lower case without braces, and
    // RpcStringFreeA releases it.
    std::string s = format(uuid ? *uuid : nil, false);
    auto* mem = static_cast<unsigned char*>(std::malloc(s.size() + 1));
    if (!mem) {
        *out = nullptr;
        return RPC_S_OUT_OF_MEMORY;
    }
    std::memcpy(mem, s.c_str(), s.size() + 1);
    *out = mem;
    return RPC_S_OK;
}

WL_API RPC_STATUS WINAPI UuidFromStringA(RPC_CSTR text, UUID* uuid) {
    if (!uuid)
        return RPC_S_INVALID_ARG;
    // Null text is no error here: it stands for the nil UUID.
    if (!text) {
        std::memset(uuid, 0, sizeof *uuid);
        return RPC_S_OK;
    }
    auto* s = reinterpret_cast<const char*>(text);
    // The length is checked first because parse looks at 36 characters and would not notice extra
    // ones.
    if (strnlen(s, kUuidChars + 1) != kUuidChars)
        return RPC_S_INVALID_STRING_UUID;
    GUID g;
    if (!parse([&](size_t i) -> int { return static_cast<unsigned char>(s[i]); }, g))
        return RPC_S_INVALID_STRING_UUID;
    *uuid = g;
    return RPC_S_OK;
}

WL_API RPC_STATUS WINAPI RpcStringFreeA(RPC_CSTR* text) { // free
    if (!text)
        return RPC_S_INVALID_ARG;
    // free accepts null, and the pointer is cleared below, so a second call on the same variable
    // does nothing.
    std::free(*text);
    *text = nullptr;
    return RPC_S_OK;
}

WL_API int WINAPI UuidIsNil(const UUID* uuid, RPC_STATUS* status) {
    if (status)
        *status = RPC_S_OK;
    // A null pointer counts as nil, as it also does in UuidEqual, where two nulls are equal.
    if (!uuid)
        return TRUE;
    GUID nil{};
    return IsEqualGUID(*uuid, nil);
}

WL_API int WINAPI UuidEqual(const UUID* a, const UUID* b, RPC_STATUS* status) {
    if (status)
        *status = RPC_S_OK;
    GUID nil{};
    return IsEqualGUID(a ? *a : nil, b ? *b : nil);
}

WL_API int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR out, int size) {
    // The size counts characters including the NUL. With fewer than 39 nothing is written and 0 is
    // returned.
    if (!out || size < kGuid2Chars)
        return 0;
    std::string s = "{" + format(guid, true) + "}";
    for (size_t i = 0; i < s.size(); ++i)
        out[i] = static_cast<WCHAR>(s[i]);
    out[s.size()] = 0;
    return kGuid2Chars;
}

// Accepts the braced form alone. It differs from IIDFromString just in the error for bad text:
// CO_E_CLASSSTRING here, E_INVALIDARG there.
WL_API HRESULT WINAPI CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
    if (!clsid)
        return E_INVALIDARG;
    if (!text) {
        std::memset(clsid, 0, sizeof *clsid);
        return S_OK;
    }
    GUID g;
    if (!braced_from_wide(text, g))
        return CO_E_CLASSSTRING;
    *clsid = g;
    return S_OK;
}

WL_API HRESULT WINAPI IIDFromString(LPCOLESTR text, LPIID iid) {
    if (!iid)
        return E_INVALIDARG;
    if (!text) {
        std::memset(iid, 0, sizeof *iid);
        return S_OK;
    }
    GUID g;
    if (!braced_from_wide(text, g))
        return E_INVALIDARG;
    *iid = g;
    return S_OK;
}
