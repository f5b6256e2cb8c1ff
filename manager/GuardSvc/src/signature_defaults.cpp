// Signature-file date and extension defaults.
#include "signature_defaults.h"

#include "service_mgmt.h"

#include "common/binding_tables.h"
#include "common/cfgstore_mod.h"
#include "common/dll_loaders.h"
#include "common/registry_helpers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace guardsvc {
namespace {

constexpr uint32_t kDefaultsPart = 0x45585400;
// The part is a list of extension texts; a larger one is not what the store expects.
constexpr int kMaxPartBytes = 1 << 20;

intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

void ReadDate(SYSTEMTIME* date) {
    SYSTEMTIME d{};
    d.wYear = 1900;
    d.wMonth = 1;
    d.wDay = 1;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, KEY_QUERY_VALUE, &key) ==
        ERROR_SUCCESS) {
        SYSTEMTIME stored{};
        DWORD size = sizeof stored, type = 0;
        if (RegQueryValueExA(key, "SigFileDate", nullptr, &type, reinterpret_cast<BYTE*>(&stored),
                             &size) == ERROR_SUCCESS &&
            type == REG_BINARY && size == sizeof stored)
            d = stored;
        RegCloseKey(key);
    }
    *date = d;
}

void LoadDefaults() {
    const std::string folder = InstallFolder();
    if (folder.empty())
        return;
    try {
        CLoaderASDll as(folder.c_str());
        void* context = as.AS_InitializeAnalysisSystem(nullptr, nullptr, 1);
        if (!context)
            return;
        // The engine access layer takes UTF-8 paths; the path as it is when it does not convert.
        std::string path = folder + "Klt.Sig";
        char utf8[MAX_PATH * 3] = {};
        DWORD size = sizeof utf8;
        if (ConvertAnsiUtf8(path.c_str(), utf8, &size, false))
            path = utf8;
        void* file = as.AS_VFOpen(context, W("DIS"), W(path.c_str()), W("rb"));
        void* part = nullptr;
        if (file) {
            const uint32_t tag = kDefaultsPart;
            part = as.AS_VFOpen(context, W("SIG"), W(file), W(&tag));
        }
        if (part) {
            const int length = as.AS_VFFilelength(context, W(part));
            if (length > 0 && length <= kMaxPartBytes) {
                std::vector<unsigned char> bytes(size_t(length) + 8, 0); // zeros close the list
                if (as.AS_VFRead(context, W(bytes.data()), length, 1, W(part)) == 1)
                    CFGSTORE_MOD_SetData(nullptr, 2, 0x2C001, bytes.data());
            }
            as.AS_VFClose(context, W(part));
        }
        if (file)
            as.AS_VFClose(context, W(file));
        as.AS_FreeAnalysisSystem(context);
    } catch (...) {
        // No engine access layer: the string-list data stays out of reach.
    }
}

} // namespace

void LeerFechaFicheroFirmas(bool loadDefaults, bool readDate, SYSTEMTIME* date) {
    if (readDate && date)
        ReadDate(date);
    if (loadDefaults)
        LoadDefaults();
}

} // namespace guardsvc
