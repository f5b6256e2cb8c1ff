// The mail-server configuration library of the tests: Outlook counts as installed while the
// environment variable DS_OUTLOOK is set.
#include <cstdint>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int
MailStoreCfg_GetOutlookVersion(uint32_t* version) {
    if (!std::getenv("DS_OUTLOOK"))
        return 1;
    if (version)
        *version = 12;
    return 0;
}
