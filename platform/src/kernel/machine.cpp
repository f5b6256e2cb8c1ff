// Machine identity read from the registry of the machine root (values listed in sysinfo.h).
#include "machine.h"

#include "advapi/regstore.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace winlayer {
namespace {

// Answers what version, service pack, product type and suites the simulated Windows has, from
// values under HKEY_LOCAL_MACHINE. The version reads pass a fallback, so missing values still give
// an answer. machine_version gathers the whole record, with values under the layer's own key
// taking precedence over the service pack and suites derived from the usual Windows values. The
// two short version calls share version_numbers with it, so they agree as long as the registry
// doesn't change in between.
constexpr const char* kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kProductOptions = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
constexpr const char* kLayerKey = "SYSTEM\\WinLayer";

// Pieces of a REG_MULTI_SZ (or REG_SZ) value, folded to upper case.
std::vector<std::string> folded_pieces(const char* subkey, const char* name) {
    // A missing value and one of another type both give an empty list, so the caller needs no
    // error path.
    DWORD type = 0;
    std::string data;
    std::vector<std::string> out;
    if (reg::read_value(HKEY_LOCAL_MACHINE, subkey, name, type, data) != ERROR_SUCCESS ||
        (type != REG_MULTI_SZ && type != REG_SZ))
        return out;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nul = data.find('\0', pos);
        if (nul == std::string::npos)
            nul = data.size();
        // Skipping empty pieces also drops the closing zeros of a REG_MULTI_SZ: "A\0B\0\0" gives
        // "A" and "B". A last piece without a zero ends with the data.
        if (nul > pos)
            out.push_back(reg::fold_name(data.substr(pos, nul - pos)));
        pos = nul + 1;
    }
    return out;
}

// The table's names must be upper case, because they are compared exactly with folded pieces.
// Unknown pieces add no bit; "Enterprise" with "Terminal Server" gives 0x0012.
WORD suite_from_product_suite() {
    static const struct {
        const char* name;
        WORD bit;
    } kSuites[] = {
        {"SMALL BUSINESS", 0x0001},     {"ENTERPRISE", 0x0002},
        {"BACKOFFICE", 0x0004},         {"COMMUNICATIONSERVER", 0x0008},
        {"TERMINAL SERVER", 0x0010},    {"SMALL BUSINESS(RESTRICTED)", 0x0020},
        {"EMBEDDEDNT", 0x0040},         {"DATACENTER", 0x0080},
        {"PERSONAL", 0x0200},           {"BLADE", 0x0400},
        {"SECURITY APPLIANCE", 0x1000}, {"STORAGE SERVER", 0x2000},
        {"COMPUTE SERVER", 0x4000},     {"WH SERVER", 0x8000},
    };
    WORD mask = 0;
    for (const std::string& piece : folded_pieces(kProductOptions, "ProductSuite"))
        for (const auto& s : kSuites)
            if (piece == s.name)
                mask |= s.bit;
    return mask;
}

void version_numbers(DWORD& major, DWORD& minor) {
    std::string cur =
        reg::read_string(HKEY_LOCAL_MACHINE, kCurrentVersion, "CurrentVersion", "5.1");
    char* end = nullptr;
    // strtoul leaves end at the first character it didn't take: "6.3" gives 6, then 3 from behind
    // the dot, and "5" gives minor 0. These results then serve as the defaults of the DWORD reads
    // below, each replaced on its own.
    major = static_cast<DWORD>(std::strtoul(cur.c_str(), &end, 10));
    minor = end && *end == '.' ? static_cast<DWORD>(std::strtoul(end + 1, nullptr, 10)) : 0;
    // Windows 10 and later keep the real numbers in DWORD values beside the frozen "6.3".
    major =
        reg::read_dword(HKEY_LOCAL_MACHINE, kCurrentVersion, "CurrentMajorVersionNumber", major);
    minor =
        reg::read_dword(HKEY_LOCAL_MACHINE, kCurrentVersion, "CurrentMinorVersionNumber", minor);
}

} // namespace

bool machine_is_64bit() { // PROCESSOR_ARCHITECTURE of the registry, cached by the store
    // Any exception from the store counts as a 32-bit machine and does not reach the caller.
    try {
        reg::Session s;
        return s.store().machine_64bit();
    } catch (...) {
        return false;
    }
}

MachineVersion machine_version() {
    MachineVersion v;
    version_numbers(v.major, v.minor);
    std::string build =
        reg::read_string(HKEY_LOCAL_MACHINE, kCurrentVersion, "CurrentBuildNumber", "");
    // The second value is tried when the first is missing or empty; with neither, the build is 0
    // and not the 2600 the struct starts with.
    if (build.empty())
        build = reg::read_string(HKEY_LOCAL_MACHINE, kCurrentVersion, "CurrentBuild", "0");
    v.build = static_cast<DWORD>(std::strtoul(build.c_str(), nullptr, 10));
    v.csd = reg::read_string(HKEY_LOCAL_MACHINE, kCurrentVersion, "CSDVersion", "");

    // Service pack: the layer's values, else the number in CSDVersion ("Service Pack 3").
    DWORD sp = 0;
    // The digits count only behind the exact 12-character prefix: "Service Pack 3" gives 3, while
    // "SP 3" gives 0.
    size_t digit = v.csd.find_first_of("0123456789");
    if (digit != std::string::npos && v.csd.compare(0, 12, "Service Pack") == 0)
        sp = static_cast<DWORD>(std::strtoul(v.csd.c_str() + digit, nullptr, 10));
    v.sp_major =
        static_cast<WORD>(reg::read_dword(HKEY_LOCAL_MACHINE, kLayerKey, "ServicePackMajor", sp));
    v.sp_minor =
        static_cast<WORD>(reg::read_dword(HKEY_LOCAL_MACHINE, kLayerKey, "ServicePackMinor", 0));

    std::string type = reg::fold_name(
        reg::read_string(HKEY_LOCAL_MACHINE, kProductOptions, "ProductType", "WinNT"));
    // Text other than the two server names, including a missing value, makes the machine a
    // workstation.
    v.product_type = type == "LANMANNT" ? 2 : type == "SERVERNT" ? 3 : 1;
    // A SuiteMask under the layer's key replaces the derived mask whole; the two are not combined.
    v.suite_mask = static_cast<WORD>(
        reg::read_dword(HKEY_LOCAL_MACHINE, kLayerKey, "SuiteMask", suite_from_product_suite()));
    return v;
}

DWORD machine_major_version() { // registry values
    DWORD major = 5, minor = 1;
    version_numbers(major, minor);
    return major;
}

DWORD machine_minor_version() { // registry values
    DWORD major = 5, minor = 1;
    version_numbers(major, minor);
    return minor;
}

} // namespace winlayer
