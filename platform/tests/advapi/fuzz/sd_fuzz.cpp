// Fuzz target of stored security descriptors: any bytes go through the stored-descriptor reader
// (and, as text, through the SDDL parser) without reading out of bounds. A descriptor that reads
// writes back to the same parts; its SDDL parses back to a descriptor of the same SDDL; the
// access check walks it with a fixed token.
#include "advapi/access.h"
#include "advapi/secutil.h"
#include "advapi/token.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace winlayer;

constexpr SECURITY_INFORMATION kAll = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                      DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;

bool same(const SdParts& a, const SdParts& b) {
    return a.control == b.control && a.owner == b.owner && a.group == b.group &&
           a.dacl_present == b.dacl_present && a.sacl_present == b.sacl_present &&
           a.dacl_null == b.dacl_null && a.sacl_null == b.sacl_null && a.dacl == b.dacl &&
           a.sacl == b.sacl;
}

const TokenData& token() {
    static const TokenData t = [] {
        TokenData d;
        d.user_sid = "S-1-5-21-1-2-3-1001";
        d.groups = {{"S-1-1-0", SE_GROUP_ENABLED},
                    {"S-1-5-32-545", SE_GROUP_ENABLED},
                    {"S-1-5-32-544", SE_GROUP_USE_FOR_DENY_ONLY}};
        d.privileges = {{9, SE_PRIVILEGE_ENABLED}};
        return d;
    }();
    return t;
}

// Parts read from stored bytes: the binary and the SDDL round trips hold, and the access check
// runs to an answer.
void check_parts(const SdParts& p) {
    Bytes written = sd_write(p);
    SdParts again;
    if (!sd_read_stored(written.data(), written.size(), again) || !same(p, again))
        std::abort();
    std::string text = sddl_format(p, kAll);
    auto parsed = sddl_parse(text);
    if (!parsed)
        std::abort();
    SdParts from_text;
    if (!sd_read_stored(parsed->data(), parsed->size(), from_text) ||
        sddl_format(from_text, kAll) != text)
        std::abort();
    ACCESS_MASK granted = 0;
    evaluate_access(token(), p, 0, true, kFileMapping, granted);
    evaluate_access(token(), p, FILE_GENERIC_READ | WRITE_OWNER, false, kFileMapping, granted);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bytes as a stored descriptor, in a buffer of exactly their size.
    Bytes stored(data, data + size);
    SdParts p;
    if (sd_read_stored(stored.data(), stored.size(), p))
        check_parts(p);
    // The same bytes as the SDDL text a caller hands in (up to its first NUL).
    const char* text = reinterpret_cast<const char*>(data);
    auto parsed = sddl_parse(std::string(text, size ? strnlen(text, size) : 0));
    if (parsed) {
        SdParts q;
        if (!sd_read_stored(parsed->data(), parsed->size(), q))
            std::abort();
        check_parts(q);
    }
    return 0;
}
