/*
 * Obtains the logged-on user's token and its SID as text. The holder's constructor gets the token
 * from the process memory access library, passes it to FormatTokenSid and then ends the
 * impersonation. FormatTokenSid resolves the security functions by name, reads the token's user
 * and has TextualSid write the text in two passes, one for the size and one for the characters.
 * The holder owns the token and closes it in its destructor.
 */
#include "runenv/runenv.h"

#include "core/errors.h"
#include "runenv/sid_text.h"
#include "session/session.h"

#include <cstdio>
#include <new>
#include <vector>

namespace scancore {
namespace {

// The impersonation record of the process memory access library (size first).
struct SpaImpersonation {
    uint32_t size = sizeof(SpaImpersonation);
    uint32_t what = 1; // the token of a user
    uint32_t reserved[3] = {};
    HANDLE token = nullptr;
};

constexpr int kLoggedOnUser = 1;

} // namespace

bool TextualSid(const SidFunctions& sid, PSID value, char* buffer, DWORD& size) {
    const DWORD count = *sid.count(value);
    // Five sub-authorities need 28 + 12 * 5 = 88 bytes. Each takes at most 11 characters, a dash
    // and ten digits, so the bound leaves room for the terminator.
    const DWORD needed = SidTextSize(count);
    if (!buffer || size < needed) {
        size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    const SID_IDENTIFIER_AUTHORITY& a = *sid.authority(value);
    int n = std::snprintf(buffer, size, "S-%lu-", 1ul);
    // An authority that fits in the low four bytes is written in decimal, a larger one as twelve
    // hex digits. Bytes 0,0,0,0,0,5 give "5", while 0,1,0,0,0,5 give "0x000100000005".
    if (a.Value[0] != 0 || a.Value[1] != 0) {
        n += std::snprintf(
            buffer + n, size - n, "0x%02hx%02hx%02hx%02hx%02hx%02hx",
            static_cast<unsigned short>(a.Value[0]), static_cast<unsigned short>(a.Value[1]),
            static_cast<unsigned short>(a.Value[2]), static_cast<unsigned short>(a.Value[3]),
            static_cast<unsigned short>(a.Value[4]), static_cast<unsigned short>(a.Value[5]));
    } else {
        const unsigned long low = static_cast<unsigned long>(a.Value[5]) |
                                  static_cast<unsigned long>(a.Value[4]) << 8 |
                                  static_cast<unsigned long>(a.Value[3]) << 16 |
                                  static_cast<unsigned long>(a.Value[2]) << 24;
        n += std::snprintf(buffer + n, size - n, "%lu", low);
    }
    for (DWORD i = 0; i < count; ++i)
        n += std::snprintf(buffer + n, size - n, "-%lu",
                           static_cast<unsigned long>(*sid.subAuthority(value, i)));
    // On success size changes meaning from buffer capacity to text length without the terminator,
    // which is what the caller's assign relies on.
    size = static_cast<DWORD>(n);
    return true;
}

bool FormatTokenSid(HANDLE token, Text& out) {
    HMODULE advapi = LoadLibraryA("Advapi32.dll");
    if (!advapi)
        return false;
    typedef BOOL(WINAPI * TokenInformation)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
    auto information =
        reinterpret_cast<TokenInformation>(GetProcAddress(advapi, "GetTokenInformation"));
    SidFunctions sid;
    sid.authority = reinterpret_cast<decltype(sid.authority)>(
        GetProcAddress(advapi, "GetSidIdentifierAuthority"));
    sid.count =
        reinterpret_cast<decltype(sid.count)>(GetProcAddress(advapi, "GetSidSubAuthorityCount"));
    sid.subAuthority =
        reinterpret_cast<decltype(sid.subAuthority)>(GetProcAddress(advapi, "GetSidSubAuthority"));
    bool done = false;
    if (information && sid.authority && sid.count && sid.subAuthority) {
        DWORD needed = 0;
        // This call has no buffer and serves only to learn the size; its result is ignored because
        // needed tells whether it worked.
        information(token, TokenUser, nullptr, 0, &needed);
        if (needed > 0) {
            std::vector<BYTE> user(needed);
            if (information(token, TokenUser, user.data(), needed, &needed)) {
                // The SID pointer refers to memory inside the user vector, so that vector must
                // outlive both TextualSid calls.
                PSID value = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
                DWORD size = 0;
                // The null buffer makes this call return false by design, with size set to the
                // bytes to allocate.
                TextualSid(sid, value, nullptr, size);
                std::vector<char> text(size);
                if (TextualSid(sid, value, text.data(), size)) {
                    out.assign(text.data(), size);
                    done = true;
                }
            }
        }
    }
    FreeLibrary(advapi);
    return done;
}

UserTokenHolder::UserTokenHolder(AnalysisSystem& session) : session_(session) {
    if (!IsNtPlatform())
        return;
    try {
        SpaBinding& spa = session_.Spa();
        SpaImpersonation record;
        if (spa.QMSPA_ImpersonateProcessInMemory(kLoggedOnUser, &record) != 0 || !record.token)
            return;
        token_ = record.token;
        // A SID that cannot be read does not discard the token: the holder then has a token and an
        // empty text.
        if (!FormatTokenSid(token_, sid_))
            sid_.clear();
        spa.QMSPA_RevertToSelf();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        // The library or its export is missing, or it refused: no user token.
    }
}

UserTokenHolder::~UserTokenHolder() {
    // The default is INVALID_HANDLE_VALUE, so a holder that got no token closes nothing.
    if (token_ && token_ != INVALID_HANDLE_VALUE)
        CloseHandle(token_);
}

} // namespace scancore
