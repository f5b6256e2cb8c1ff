// Adapters of the firewall rule parser and the firewall console's notice.
#include "adapters.h"

#include "records.h"

#include "common/policy_loaders.h"
#include "common/trace.h"

#include <cstring>

namespace policyconf {

namespace {

// WM_USER + 2: the administrator changed the firewall configuration.
constexpr UINT kFirewallConsoleChanged = 0x402;

} // namespace

bool ApplyNetworkKindToAdapters(const Environment& env, int kind, int operatingMode, int modeKind) {
    // The install folder always ends with a backslash here, so the loader appends the file
    // name and never takes the folder for the library.
    if (env.installDir.empty() || !CargarFwRuleParser(env.installDir.c_str()))
        return false;
    bool ok = false;
    int error = 0;
    void* handle = FWRP_IniciarDLL(0, &error);
    if (handle && error == 0) {
        FWRP_EstablecerModoFuncionamiento(handle, operatingMode, modeKind);
        void* adapters = nullptr;
        int count = 0;
        if (FWRP_ObtenerAdaptadores(handle, &adapters, &count, 1) == 0) {
            auto* bytes = static_cast<unsigned char*>(adapters);
            for (int i = 0; bytes && i < count; ++i) {
                unsigned char* a = bytes + size_t(i) * kAdapterRecordSize;
                if (a[kAdapterRecommendedOffset] == 0)
                    FWRP_ModificarDatosRecomendados(handle, a);
                std::memcpy(a + kAdapterNetworkKindOffset, &kind, sizeof kind);
            }
            ok = FWRP_EstablecerAdaptadores(handle, adapters, count, 1) == 0;
            FWRP_LiberarAdaptadores(handle, &adapters, count);
        }
    }
    if (handle)
        FWRP_FinalizarDLL(&handle);
    DescargarFwRuleParser(true);
    return ok;
}

void NotifyFirewallConsole() {
    HWND console = FindWindowA("TFormConfigFW", nullptr);
    if (!console)
        return;
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutA(console, kFirewallConsoleChanged, 0, 0, SMTO_ABORTIFHUNG, 5000,
                             &answer))
        traza(kTraceLevelDetail, "%s: the firewall console did not answer", "ConvertFirewallJob");
}

} // namespace policyconf
