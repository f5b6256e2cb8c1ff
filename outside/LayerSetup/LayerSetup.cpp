// Stand-in installer of the own layered provider (see LayerSetup.h).
#include "LayerSetup.h"

#include "file_control.h"
#include "module_folder.h"
#include "standin_control.h"

#include "platform/win32/winsock.h"
#include "platform/win32/wscatalog.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Adds and removes the catalog entries of a layered Winsock provider and reports whether they are
// there. The install and remove exports go through Run, which records the call and lets a forced
// result win before the catalog is touched; LSPDiag records itself and asks only g_file_control
// for such a result. Each of the three otherwise relies on Installed, which searches a fresh
// catalog listing for the own provider GUID. Install must create the dummy entry first, because
// the layered entries name its catalog id in their chains.
standin::Controls g_controls;
// Answers set by tests of other processes (LayerSetup64.exe loads the library per operation).
standin::FileControl g_file_control;

bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

std::vector<WSAPROTOCOL_INFOW> Catalog() {
    DWORD length = 0;
    int error = 0;
    // The call without a buffer is meant to fail with WSAENOBUFS and leave the needed size in
    // bytes in length; any other outcome gives an empty list.
    if (WSCEnumProtocols(nullptr, nullptr, &length, &error) != SOCKET_ERROR || error != WSAENOBUFS)
        return {};
    // One element more than needed leaves room for an entry added between the two calls.
    std::vector<WSAPROTOCOL_INFOW> all(length / sizeof(WSAPROTOCOL_INFOW) + 1);
    length = static_cast<DWORD>(all.size() * sizeof(WSAPROTOCOL_INFOW));
    int n = WSCEnumProtocols(nullptr, all.data(), &length, &error);
    // A failed second call returns a negative count, which becomes an empty list, and Installed
    // then answers false.
    all.resize(n > 0 ? n : 0);
    return all;
}

bool Installed() {
    for (const auto& e : Catalog())
        if (SameGuid(e.ProviderId, layersetup::kOwnProviderGuid))
            return true;
    return false;
}

void SetName(WSAPROTOCOL_INFOW& e, const char* name) {
    size_t i = 0;
    // szProtocol holds WSAPROTOCOL_LEN characters plus a terminator, so the final zero still fits
    // after a name cut at the limit.
    for (; name[i] && i < WSAPROTOCOL_LEN; ++i)
        e.szProtocol[i] = static_cast<WCHAR>(name[i]);
    e.szProtocol[i] = 0;
}

std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

int Install() {
    if (Installed())
        return 13;
    GUID own = layersetup::kOwnProviderGuid;
    GUID layered = layersetup::kOwnLayeredGuid;
    const std::u16string path = Wide(standin::own_folder() + "kltlsp.dll");
    int error = 0;
    WSAPROTOCOL_INFOW dummy{};
    dummy.ProtocolChain.ChainLen = LAYERED_PROTOCOL;
    dummy.iAddressFamily = AF_INET;
    SetName(dummy, "KLT LSP");
    if (WSCInstallProvider(&own, path.c_str(), &dummy, 1, &error) != 0)
        return -1;
    DWORD dummy_id = 0;
    std::vector<WSAPROTOCOL_INFOW> over;
    // The catalog is listed again because the dummy's entry id exists only once it has been
    // installed.
    for (const auto& e : Catalog()) {
        if (SameGuid(e.ProviderId, own))
            dummy_id = e.dwCatalogEntryId;
        else if (e.ProtocolChain.ChainLen == BASE_PROTOCOL && e.iAddressFamily == AF_INET &&
                 (e.iProtocol == IPPROTO_TCP || e.iProtocol == IPPROTO_UDP))
            over.push_back(e);
    }
    for (auto& e : over) {
        const DWORD base = e.dwCatalogEntryId;
        // The chain runs from the dummy down to the base entry: with dummy id 1020 and base id
        // 1001 it becomes {1020, 1001}. The base id was saved above from the copied entry.
        e.ProtocolChain.ChainLen = 2;
        e.ProtocolChain.ChainEntries[0] = dummy_id;
        e.ProtocolChain.ChainEntries[1] = base;
        SetName(e, e.iProtocol == IPPROTO_TCP ? "KLT LSP over TCP" : "KLT LSP over UDP");
    }
    // Without base entries the dummy alone counts as a success. If the layered step fails, the
    // dummy is taken out again, or the next Install would answer 13.
    if (!over.empty() &&
        WSCInstallProvider(&layered, path.c_str(), over.data(), DWORD(over.size()), &error) != 0) {
        WSCDeinstallProvider(&own, &error);
        return -1;
    }
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, layersetup::kOwnKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                        &k, nullptr) == ERROR_SUCCESS)
        RegCloseKey(k);
    return 0;
}

int Uninstall() {
    if (!Installed())
        return 3;
    GUID own = layersetup::kOwnProviderGuid;
    GUID layered = layersetup::kOwnLayeredGuid;
    int error = 0;
    // The layered entries go first because their chains refer to the dummy. The result is ignored,
    // since Install may have found no base entries to layer over.
    WSCDeinstallProvider(&layered, &error);
    if (WSCDeinstallProvider(&own, &error) != 0)
        return -1;
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, layersetup::kOwnKey);
    return 0;
}

// Precedence is a forced failure, then a forced answer, then the settings file, then the real
// body. Exceptions end here as -1 and do not leave the exported C functions.
template <class F> int Run(const char* name, F&& body) {
    try {
        standin::Decision d = g_controls.enter(name);
        g_file_control.record(name, "");
        if (d.fail)
            return -1;
        if (d.answer)
            return static_cast<int>(*d.answer);
        if (auto answer = g_file_control.setting(std::string("answer.") + name))
            return static_cast<int>(*answer);
        return body();
    } catch (...) {
        return -1;
    }
}

} // namespace

extern "C" {

int InstalarLsp(void) {
    return Run("InstalarLsp", Install);
}

int DesInstalarLsp(void) {
    return Run("DesInstalarLsp", Uninstall);
}

DWORD LSPDiag(void) {
    try {
        g_file_control.record("LSPDiag", "");
        if (auto answer = g_file_control.setting("answer.LSPDiag"))
            return static_cast<DWORD>(*answer);
        return Installed() ? 0x00010000u : 0;
    } catch (...) {
        return 0;
    }
}

int LayerSetup_TestControl(int command, const char* name, long long value, char* buffer,
                           unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}
}
