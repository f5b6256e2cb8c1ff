// Registration of the tray client.
#include "registration.h"

#include <string>

namespace guardcli {
namespace {

// {6C1B0E2A-5D47-4F08-9B3E-2A61D0F4C7B9}, the library of res/GuardCli.idl.
const GUID kLibId = {0x6C1B0E2A, 0x5D47, 0x4F08, {0x9B, 0x3E, 0x2A, 0x61, 0xD0, 0xF4, 0xC7, 0xB9}};

std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::string ProgramPath() {
    char path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A length equal to the buffer size means the path was cut, so it counts as a failure just
    // like 0.
    return n && n < sizeof path ? std::string(path, n) : std::string();
}

HRESULT AppId(bool reg) {
    IRegistrar* r = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_Registrar, nullptr, CLSCTX_INPROC_SERVER, IID_IRegistrar,
                                  reinterpret_cast<void**>(&r));
    if (FAILED(hr))
        return hr;
    const std::u16string module = Wide(ProgramPath());
    // The replacements stand in for %APPID% and %MODULE% in the registry script, so they must be
    // added before the script runs.
    r->AddReplacement(u"APPID", Wide(kGuardCliAppId).c_str());
    r->AddReplacement(u"MODULE", module.c_str());
    hr = reg ? r->ResourceRegister(module.c_str(), 200, u"REGISTRY")
             : r->ResourceUnregister(module.c_str(), 200, u"REGISTRY");
    r->Release();
    return hr;
}

HRESULT TypeLibrary(bool reg) {
    // Removal goes by GUID, version 1.0, neutral language and 64-bit, which must match the library
    // as it was registered.
    if (!reg)
        return UnRegisterTypeLib(kLibId, 1, 0, 0, SYS_WIN64);
    ITypeLib* lib = nullptr;
    // REGKIND_REGISTER makes the load itself write the registry entries; the interface it returns
    // is only released.
    HRESULT hr = LoadTypeLibEx(Wide(ProgramPath()).c_str(), REGKIND_REGISTER, &lib);
    if (lib)
        lib->Release();
    return hr;
}

} // namespace

HRESULT RegisterServer(bool reg) {
    if (reg) {
        HRESULT hr = AppId(true);
        return FAILED(hr) ? hr : TypeLibrary(true);
    }
    // Both removals run even when the first fails; a type library error is returned in preference
    // to an AppID error.
    HRESULT hr = TypeLibrary(false);
    HRESULT hr2 = AppId(false);
    return FAILED(hr) ? hr : hr2;
}

} // namespace guardcli
