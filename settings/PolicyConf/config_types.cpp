// The config-type table as data.
#include "config_types.h"

#include "converters.h"

namespace policyconf {

namespace {

// The white label runs without the store (see the conversion); its row carries no converter.
constexpr ConfigTypeEntry kTable[] = {
    {1, "JOB_ODS", 0x1001, "//Scanner", "JOB_ODS", ConvertOnDemandJob},
    {2, "JOB_OASFILES", 0x2001, "//FileResident", "JOB_OASFILES", ConvertFileResident},
    {4, "JOB_OASEMN", 0x2002, "//MailResident", "JOB_OASEMN", ConvertMailResident},
    {8, "JOB_PMTE_ASH", 0x2002, "//AntiSpam", "JOB_PMTE_ASH", nullptr},
    {16, "JOB_HTTP", 0x200C, "//HTTP", "JOB_HTTP", ConvertWebResident},
    {32, "JOB_PMTE_CS", 0x2002, "//ContentShield", "JOB_PMTE_CS", ConvertContentFilter},
    {64, "KLTProt.XML", 0x2003, "//job/Morvik", "KLTProt.XML", ConvertBehaviourJob},
    {128, "CRL.XML", 0x2007, "//job/CRL", "CRL.XML", ConvertCrlJob},
    {256, "Firewall.XML", 0x2006, "//job/Firewall", "Firewall.XML", ConvertFirewallRulesJob},
    {512, "NVProt.XML", 0x2004, "//job/NetVirus", "NVProt.XML", ConvertNetVirusJob},
    {1024, "JOB_CPOINT", 0x200A, "//CPoint", "JOB_CPOINT", ConvertCheckpoint},
    {2048, "Alerts.XML", 0, "//job/Alerts", "Alerts.XML", ConvertModuleAlertsFile},
    {4096, "Groups.XML", 0x2007, "//job/Groups", "Groups.XML", ConvertGroupsJob},
    {8192, "JOB_QTINE_CONFIG", 0x200D, "//QuarantineProductsConfig", "JOB_QTINE_CONFIG",
     ConvertQuarantineConfig},
    {0x4000, "JOB_QTINE_EXCLUSIONS", 1, "//QuarantineProductsConfig", "JOB_QTINE_EXCLUSIONS",
     ConvertQuarantineExclusions},
    {0x8000, "JOB_FIREWALL", 0x2006, "//JOB_FW", "JOB_FIREWALL", ConvertFirewallJob},
    {0x10000, "JOB_COMMON", 1, "//JOB_COMMON", "JOB_COMMON", ConvertCommonJob},
    {0x20000, "JOB_WHITELABEL", 1, "//WhiteLabelConfig", "Unknown", nullptr},
};
// A new policy kind needs its row and this count changed together.
static_assert(std::size(kTable) == 18);

// Stands for an unknown type. Its texts are empty strings, not null, so they can be used without a
// test, and it lives as long as the program, so a reference to it stays valid.
constexpr ConfigTypeEntry kEmpty{0, "", 0, "", "", nullptr};

} // namespace

// Compares the whole value, not single bits: 2 finds JOB_OASFILES, but 3, the bits of types 1 and
// 2 together, matches no row. Sections cannot serve as the key because several rows share one,
// such as 0x2002.
const ConfigTypeEntry& ConfigTypeRow(int configType) {
    for (const ConfigTypeEntry& e : kTable)
        if (e.configType == configType)
            return e;
    // Callers tell this row by configType 0 or by its null converter; asking for type 0 ends here
    // too.
    return kEmpty;
}

} // namespace policyconf
