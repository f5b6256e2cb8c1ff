// The extension defaults of "Klt.sig" given to the store.
#include "signature_block.h"

#include "common/binding_tables.h"

#include <cstdint>
#include <vector>

namespace policyconf {

namespace {

constexpr uint32_t kSettingsDefaultsPart = 0x45585400;
// The part is a list of extension texts; a larger one is not what the store expects.
constexpr int kMaxPartBytes = 1 << 20;

intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

// The install folder in UTF-8, as the engine access layer takes paths; the text as given when
// it does not convert.
std::string Utf8Folder(const std::string& ansi) {
    int n = MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, nullptr, 0);
    if (n <= 0)
        return ansi;
    std::vector<WCHAR> wide(n);
    MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, wide.data(), n);
    int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), -1, nullptr, 0, nullptr, nullptr);
    if (m <= 0)
        return ansi;
    std::string out(m, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), -1, out.data(), m, nullptr, nullptr);
    out.resize(m - 1);
    return out;
}

} // namespace

void LoadSignatureDataBlock(const std::string& installDir, PolicyStore& store) {
    try {
        const std::string folder = Utf8Folder(installDir);
        CLoaderASDll as(installDir.c_str());
        void* context = as.AS_InitializeAnalysisSystem(nullptr, folder.c_str(), 1);
        if (!context)
            return;
        const std::string path = folder + "Klt.sig";
        void* file = as.AS_VFOpen(context, W("DIS"), W(path.c_str()), W("rb"));
        void* part = nullptr;
        if (file) {
            const uint32_t tag = kSettingsDefaultsPart;
            part = as.AS_VFOpen(context, W("SIG"), W(file), W(&tag));
        }
        if (part) {
            const int length = as.AS_VFFilelength(context, W(part));
            if (length > 0 && length <= kMaxPartBytes) {
                std::vector<unsigned char> bytes(size_t(length) + 8, 0); // zeros close the list
                if (as.AS_VFRead(context, W(bytes.data()), length, 1, W(part)) == 1)
                    store.SetExtensionDefaults(bytes.data());
            }
            as.AS_VFClose(context, W(part));
        }
        if (file)
            as.AS_VFClose(context, W(file));
        as.AS_FreeAnalysisSystem(context);
    } catch (...) {
        // No engine access layer: the flagged extension lists stay out of reach.
    }
}

} // namespace policyconf
