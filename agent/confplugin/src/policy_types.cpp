// Policy type table.
#include "policy_types.h"

#include "common/os_info.h"

namespace agentconf {

namespace {

// Holds one constant row per known policy type and finds it by a linear search on the number.
// FindPolicyType answers for the whole table, and AcceptedPolicyType narrows that to the rows the
// running OS takes. Callers get pointers into the table, never copies.
constexpr PolicyType kTypes[] = {
    {102, true, false, 0x4000, 0x60417, false, "QuarantineExclussions", "JOB_QTINE_EXCLUSIONS"},
    {111, true, false, 0x20000, 0x4000000, false, "WhiteLabel", "JOB_WHITELABEL"},
    {201, true, false, 2, 0x1, false, "FileProtection", "JOB_OASFILES"},
    {202, true, true, 4, 0x1981906, false, "MailAndIMsgProtection", "JOB_OASEMN"},
    {203, true, true, 16, 0x20000, false, "HttpProtection", "JOB_HTTP"},
    {204, true, false, 0x8000, 0x80, false, "FirewallProtection", "JOB_Firewall"},
    {205, false, false, 0, 0, false, nullptr, "JOB_PMTE_CS"},
    {207, true, false, 0x2000, 0x2000000, false, "QuarantineConfig", "JOB_QTINE_CONFIG"},
    {209, true, false, 0x10000, 0, true, "JobCommon", "JOB_COMMON"},
};

} // namespace

const PolicyType* FindPolicyType(uint32_t type) {
    for (const PolicyType& t : kTypes)
        if (t.type == type)
            return &t;
    return nullptr;
}

const PolicyType* AcceptedPolicyType(uint32_t type) {
    const PolicyType* t = FindPolicyType(type);
    if (!t || !t->accepted)
        return nullptr;
    // 202 and 203 give their row on a workstation and null on a server.
    if (t->workstationOnly && IsServerOS())
        return nullptr;
    return t;
}

} // namespace agentconf
