/*
 * Gathers the facts that job queries compare. Sources reads the product bits, settings bits,
 * memory size and characteristics once in its constructor, while the free functions look up the
 * install folder, processes, services and files when called. Product bits come from registry
 * values gated by version and OS kind; settings bits come from the configuration store, opened and
 * closed under a lock. Failed registry, store or characteristics reads end as zero, false or
 * empty, not as an error.
 */
#include "diag_sources.h"

#include "common/cfgstore_mod.h"
#include "common/os_info.h"
#include "common/product_characteristics.h"
#include "common/registry_helpers.h"
#include "common/session_launch.h"
#include "common/version_info.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace diag {
namespace {

std::string ProductValueText(const char* name, size_t limit) {
    HKEY key = nullptr;
    std::string out;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return out;
    char buffer[64] = {};
    // Capped below the buffer size so that a zero byte remains at the end. Data longer than limit
    // makes the query fail and gives an empty string; "2.00.00.0000" with its terminator takes 13
    // of the 20 bytes allowed.
    DWORD size = static_cast<DWORD>(limit < sizeof buffer ? limit : sizeof buffer - 1), type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ)
        out.assign(buffer, strnlen(buffer, size));
    RegCloseKey(key);
    return out;
}

// On a wrong type the call may already have written to value, so use it only after true.
bool ProductValueDword(const char* name, DWORD* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD size = sizeof *value, type = 0;
    const bool ok = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value),
                                     &size) == ERROR_SUCCESS &&
                    type == REG_DWORD;
    RegCloseKey(key);
    return ok;
}

std::string SystemFolder() {
    char folder[MAX_PATH] = {};
    GetSystemDirectoryA(folder, MAX_PATH);
    return folder;
}

std::string WithoutTrailingSlash(std::string s) {
    while (!s.empty() && s.back() == '\\')
        s.pop_back();
    return s;
}

// The installed version of product 6 when its key has none; empty when it cannot be told.
std::string DerivedServerVersion() {
    const std::string system = SystemFolder();
    // Both derived versions lie below the 7.00.00.0000 reference, so the caller goes on with Units
    // 1 without reading it.
    if (GetFileAttributesA((system + "\\VIZU").c_str()) != INVALID_FILE_ATTRIBUTES)
        return "6.99.99.9999";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\KltSrv", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return std::string();
    char image[MAX_PATH] = {};
    DWORD size = sizeof image - 1, type = 0;
    const bool read = RegQueryValueExA(key, "ImagePath", nullptr, &type,
                                       reinterpret_cast<BYTE*>(image), &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    if (!read)
        return std::string();
    const std::string path(image, strnlen(image, size));
    const size_t slash = path.find_last_of('\\');
    bool there;
    // A bare file name must exist in the system folder. With a folder in the path only that folder
    // is compared, ignoring case and trailing backslashes; the file itself is not looked up.
    if (slash == std::string::npos)
        there = GetFileAttributesA((system + "\\" + path).c_str()) != INVALID_FILE_ATTRIBUTES;
    else
        there = lstrcmpiA(WithoutTrailingSlash(path.substr(0, slash)).c_str(),
                          WithoutTrailingSlash(system).c_str()) == 0;
    return there ? "5.99.99.9999" : std::string();
}

// Settings-module bits from the store; 0 when it cannot be read.
uint32_t SettingsModuleBits() {
    static std::mutex lock; // the store client is process-wide
    std::lock_guard<std::mutex> hold(lock);
    HMODULE self = nullptr;
    // Finds the module that holds this function. Its reference count is unchanged, so there is no
    // handle to free.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&SettingsModuleBits), &self);
    if (CFGSTORE_MOD_Inicializar(self, nullptr, 0, "DiagCore.dll") != 0)
        return 0;
    uint32_t bits = 0;
    const int read = CFGSTORE_MOD_ReadConfigFile(nullptr, nullptr, nullptr);
    // Other results leave bits at 0 but still reach Finalizar, which pairs with the successful
    // Inicializar.
    if (read == 0 || read == 8) {
        auto on = [](DWORD section, DWORD item) {
            return CFGSTORE_MOD_GetDWORD(nullptr, section, item) != 0;
        };
        const struct {
            uint32_t bit;
            DWORD section, item;
        } rows[] = {
            {kBitAntivirus, 0x2001, 0x50001}, {kBitMailClient, 0x2002, 0x60001},
            {kBitFirewall, 0x2006, 0xA0001},  {kBitNetwork, 0x2004, 0x80001},
            {kBitIrc, 0x2002, 0x6000B},       {kBitIm, 0x200B, 0xF0001},
            {kBitWeb, 0x200C, 0x100001},      {kBitNetworkExtra, 0x2006, 0xA0005},
        };
        for (const auto& r : rows)
            if (on(r.section, r.item))
                bits |= r.bit;
        // SMTP needs the mail item on and 0x60009 off, so this bit never comes without
        // kBitMailClient. With both items on, job 4 looks at the mail client alone.
        if (on(0x2002, 0x60001) && !on(0x2002, 0x60009))
            bits |= kBitSmtp;
    }
    CFGSTORE_MOD_Finalizar();
    return bits;
}

} // namespace

uint32_t ProductModuleBits() {
    const DWORD id = GetProductId();
    const char* reference = id == 1   ? "2.00.00.0000"
                            : id == 6 ? "7.00.00.0000"
                            : id == 8 ? "5.00.00.0000"
                                      : nullptr;
    if (!reference)
        return 0;
    std::string installed = ProductValueText("Version", 20);
    if (installed.empty() && id == 6) {
        installed = DerivedServerVersion();
        if (installed.empty())
            return 0;
    }
    // Below the reference version Units is not read and counts as 1: product 1 at 1.99.00.0000
    // gets no firewall bits even if Units says 7. From the reference on, a missing Units gives no
    // bits at all.
    DWORD units = 1;
    if (CompareVersionStrings(installed.c_str(), reference) != 1 &&
        !ProductValueDword("Units", &units))
        return 0;
    const bool server = IsServerOS();
    uint32_t bits = 0;
    if (units & 1)
        bits |= kBitAntivirus;
    // Units 5 (1 + 4) on a workstation gives the antivirus, mail, messaging, web and IRC bits; on
    // a server it gives antivirus alone.
    if (!server && (units & 1))
        bits |= kBitSmtp | kBitMailClient | kBitIm | kBitWeb;
    if (!server && (units & 4))
        bits |= kBitIrc;
    if (units & 2)
        bits |= kBitFirewall | kBitNetwork;
    return bits;
}

Sources::Sources() {
    product_ = ProductModuleBits();
    settings_ = SettingsModuleBits();
    memoryMB_ = GetTotalPhysicalMemoryMB();
    productId_ = GetProductId();
    auto record = std::make_unique<ProductCharacteristicsRecord>();
    std::memset(record.get(), 0, sizeof *record);
    record->tag = kProductCharacteristicsTag;
    // If this fails the characteristics stay 0, and the jobs that test them find nothing
    // installed.
    if (LeerDatosQimraCHP(record.get())) {
        for (int id = 53; id <= 64; ++id)
            characteristics_[id] = record->residentModules1[id - 53];
        // Ids in record order, which is not ascending: slot 1 holds 68 and slot 2 holds 67. Ids 65
        // and 72 have no slot and stay 0.
        const int second[7] = {66, 68, 67, 69, 70, 71, 73};
        for (int i = 0; i < 7; ++i)
            characteristics_[second[i]] = record->residentModules2[i];
    }
}

int32_t Sources::Characteristic(int id) const {
    return id >= 0 && id < 80 ? characteristics_[id] : 0;
}

std::string InstallFolder() {
    // One byte more than the size passed on leaves room for the added backslash.
    char folder[MAX_PATH + 1] = {};
    if (!GetProductDir(folder, MAX_PATH) || !*folder)
        return std::string();
    PathAddBackslashA(folder);
    return folder;
}

bool ProcessRuns(const char* image) {
    DWORD* ids = nullptr;
    const bool found = FindProcessesByName(image, &ids);
    // The list is freed here on both outcomes; free accepts the null left when none was allocated.
    std::free(ids);
    return found;
}

bool ServiceRunning(const char* name) {
    // Asks only for connect and status rights. A missing service or refused access reads as not
    // running.
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return false;
    bool running = false;
    if (SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS status{};
        if (QueryServiceStatus(service, &status))
            running = status.dwCurrentState == SERVICE_RUNNING ||
                      status.dwCurrentState == SERVICE_START_PENDING;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return running;
}

bool FileInWindowsFolder(const char* name) {
    char folder[MAX_PATH] = {};
    if (!GetWindowsDirectoryA(folder, MAX_PATH))
        return false;
    std::string path = folder;
    // The Windows folder normally comes without a final backslash, but has one when it is a drive
    // root.
    if (path.empty() || path.back() != '\\')
        path += '\\';
    return GetFileAttributesA((path + name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace diag
