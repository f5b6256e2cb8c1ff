/*
 * Reads the cloud exclusion records from the settings store, drops the expired ones, may append
 * one and writes the whole array back. EstablecerNuevaExclusionNube drives this: it binds the
 * store if needed, loads the settings, passes the copy made by Read through MergeCloudExclusions
 * and saves. The purge takes the same path without a new record. CloudExclusionNames only reads,
 * so its result can include expired records.
 */
#include "cloud_exclusions.h"

#include "common/registry_helpers.h"

#include "platform/win32.h"

#include <cstring>

namespace demandscan {
namespace {

constexpr DWORD kGeneral = 1, kItem = 0x4E001;

// Copies the records and hands the array back to the store's own free function; a missing read
// function or a failed read gives an empty list.
std::vector<CloudExclusion> Read(CFGSTORE_HANDLE store) {
    std::vector<CloudExclusion> out;
    auto get = CFGSTORE_MOD_Funciones().GetStructArray;
    auto free = CFGSTORE_MOD_Funciones().FreeStructArray;
    if (!get)
        return out;
    void* elements = nullptr;
    DWORD count = 0;
    if (get(store, kGeneral, kItem, &elements, &count) && elements) {
        out.resize(count);
        std::memcpy(out.data(), elements, size_t(count) * sizeof(CloudExclusion));
        // Forces a terminator, since the names are later read as C strings.
        for (auto& r : out)
            r.name[sizeof r.name - 1] = '\0';
    }
    if (elements && free)
        free(kGeneral, kItem, &elements);
    return out;
}

uint64_t Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // The high half is widened before the shift; high 1 and low 5 give 4294967301.
    return uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

} // namespace

std::vector<std::string> CloudExclusionNames(CFGSTORE_HANDLE store, uint32_t kind) {
    std::vector<std::string> names;
    for (auto& r : Read(store))
        if (r.kind == kind && r.name[0])
            names.emplace_back(r.name);
    return names;
}

std::vector<CloudExclusion> MergeCloudExclusions(const std::vector<CloudExclusion>& records,
                                                 const CloudExclusion* added, uint64_t now) {
    std::vector<CloudExclusion> kept;
    // The clamp to 0 keeps the unsigned subtraction from wrapping. A record exactly 30 days old is
    // still kept.
    const uint64_t oldest = now > kCloudExclusionLifetime ? now - kCloudExclusionLifetime : 0;
    for (auto& r : records)
        if (r.time >= oldest)
            kept.push_back(r);
    if (added) {
        // Only the records kept count: an expired one with the same name does not block it.
        bool present = false;
        for (auto& r : kept)
            present = present || std::strncmp(r.name, added->name, sizeof r.name) == 0;
        if (!present)
            kept.push_back(*added);
    }
    return kept;
}

bool EstablecerNuevaExclusionNube(const CloudExclusion* added, bool purge) {
    char dir[MAX_PATH + 1] = "";
    if (!GetProductDir(dir, MAX_PATH) || !dir[0])
        return false;
    std::string folder = dir;
    if (folder.back() != '\\')
        folder += '\\';
    // A binding that already existed is left in place at the end.
    const bool wasBound = CFGSTORE_MOD_DefaultHandle() != nullptr;
    if (!wasBound && CFGSTORE_MOD_Inicializar(nullptr, folder.c_str(), 0, "DemandScan") != 0)
        return false;
    bool written = false;
    CFGSTORE_HANDLE store = CFGSTORE_MOD_DefaultHandle();
    auto set = CFGSTORE_MOD_Funciones().SetStructArray;
    if (set && CFGSTORE_MOD_ReadConfigFile(store, "", nullptr) == 0) {
        auto merged = MergeCloudExclusions(Read(store), purge ? nullptr : added, Now());
        // An empty result goes out as a null array and counts as written whatever `set` answers,
        // so the save still follows.
        written = set(store, kGeneral, kItem, merged.empty() ? nullptr : merged.data(),
                      DWORD(merged.size()), sizeof(CloudExclusion)) != 0 ||
                  merged.empty();
        if (written)
            CFGSTORE_MOD_SaveConfigFile(store, "");
    }
    if (!wasBound)
        CFGSTORE_MOD_Finalizar();
    return written;
}

bool PurgaElementosQTineNube() {
    return EstablecerNuevaExclusionNube(nullptr, true);
}

} // namespace demandscan
