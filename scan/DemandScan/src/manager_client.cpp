/*
 * Carries the scan's requests to three outside parties, each reached in its own way. The manager
 * service is called through COM inside an Apartment that lives as long as the call. The old
 * resident and the management agent are reached through libraries that LoadTrusted admits, whose
 * exports are looked up by name and which are freed before returning. The manager calls turn
 * exceptions into false, and a missing agent is not treated as an error.
 */
#include "manager_client.h"

#include "common/cipherkit_mod.h"
#include "common/registry_helpers.h"
#include "companions.h"
#include "common/comunicacion.h"
#include "launch.h"
#include "common/request_key.h"

#include <cstring>
#include <string>
#include <vector>

namespace demandscan {
namespace {

constexpr char kOldResident[] = "KltSrv";

// One multithreaded apartment for the call, balanced on every way out.
class Apartment {
public:
    Apartment() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~Apartment() {
        if (SUCCEEDED(hr_))
            CoUninitialize();
    }
    // RPC_E_CHANGED_MODE means the thread already belongs to another kind of apartment: COM can be
    // used, but this initialisation did not count, so the destructor must not balance it. S_FALSE
    // is a success and is balanced.
    bool ok() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

private:
    HRESULT hr_;
};

// The local-server context asks for an object in another process. The caller owns the returned
// reference and must release it while its Apartment still exists.
IComunicacion* CreateManager() {
    IComunicacion* object = nullptr;
    if (FAILED(CoCreateInstance(CLSID_Comunicacion, nullptr, CLSCTX_LOCAL_SERVER, IID_IComunicacion,
                                reinterpret_cast<void**>(&object))))
        return nullptr;
    return object;
}

std::string InstallFolder() {
    char dir[MAX_PATH + 1] = "";
    if (!GetProductDir(dir, MAX_PATH) || !dir[0])
        return {};
    std::string folder = dir;
    if (folder.back() != '\\')
        folder += '\\';
    return folder;
}

// A byte string of the buffer, carried unchanged.
BSTR ByteString(const std::vector<BYTE>& bytes) {
    return SysAllocStringByteLen(reinterpret_cast<const char*>(bytes.data()), UINT(bytes.size()));
}

bool Enciphered(const char* text, const BYTE* key, std::vector<BYTE>* out) {
    DWORD length = DWORD(std::strlen(text) + 1);
    // The cipher library says how large the buffer must be for the text with its terminator. The
    // surplus is filled with zeros and the text is enciphered in place.
    DWORD size = CIPHERKIT_MOD_TamagnoNecesarioBuffer(length);
    if (size < length)
        return false;
    out->assign(size, 0);
    std::memcpy(out->data(), text, length);
    return CIPHERKIT_MOD_CifrarDescifrarMemoria(out->data(), size, key, kRequestKeySize, 1);
}

void Scrambled(const char* text, BYTE x, std::vector<BYTE>* out) {
    // The terminator is scrambled too: with x = 0x20, "A" (0x41, 0) becomes 0x61, 0x20. The result
    // may hold zeros anywhere, so it has to travel with its byte length, as ByteString does.
    out->assign(text, text + std::strlen(text) + 1);
    for (BYTE& b : *out)
        b ^= x;
}

// A library of an outside party, loaded by full path only when the trust check passes.
HMODULE LoadTrusted(const std::string& path) {
    if (path.empty() || !ProgramTrusted(path.c_str()))
        return nullptr;
    return LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// This layout is shared with the KltComDl library: four words and two names of 128 bytes, 16 + 256
// = 272. The assertion below stops a change of size from going unnoticed.
struct RegistrationRecord {
    uint32_t zero0;
    uint32_t zero1;
    uint32_t processId;
    uint32_t zero2;
    char computerName[128];
    char userName[128];
};
static_assert(sizeof(RegistrationRecord) == 272);

bool FillRecord(RegistrationRecord* record) {
    *record = RegistrationRecord{};
    record->processId = GetCurrentProcessId();
    DWORD n = sizeof record->computerName;
    if (!GetComputerNameA(record->computerName, &n))
        return false;
    // GetComputerNameA has replaced n with the length of the name, so it must be set to the buffer
    // size again.
    n = sizeof record->userName;
    return GetUserNameA(record->userName, &n) != FALSE;
}

using KltComCall = int (*)(RegistrationRecord*);
using KltComProcess = int (*)(RegistrationRecord*, DWORD);
using KltComConnect = int (*)(RegistrationRecord*, const char*, int);

} // namespace

bool ComunicacionRecargarConfiguracion(uint32_t modules, bool reloadLanguage) {
    try {
        Apartment apartment;
        if (!apartment.ok())
            return false;
        IComunicacion* manager = CreateManager();
        if (!manager)
            return false;
        bool ok = true;
        // The language goes first, and its failure skips the configuration. With no modules and no
        // language nothing is reloaded, and true just means that the manager object could be
        // created.
        if (reloadLanguage)
            ok = SUCCEEDED(manager->RecargarIdioma());
        if (ok && modules != 0)
            ok = SUCCEEDED(manager->RecargarConfiguracion(modules));
        manager->Release();
        return ok;
    } catch (...) {
        return false;
    }
}

bool ComunicacionLanzarTareaComoLocalSystem(const char* commandLine, const char* parameters,
                                            uint32_t sessionId) {
    if (!commandLine || !parameters)
        return false;
    try {
        Apartment apartment;
        if (!apartment.ok())
            return false;
        IComunicacion* manager = CreateManager();
        if (!manager)
            return false;
        std::string folder = InstallFolder();
        bool cipher = !folder.empty() && CIPHERKIT_MOD_Inicializar(folder.c_str());
        std::vector<BYTE> command, arguments;
        bool ready = true;
        if (cipher) {
            BYTE key[kRequestKeySize];
            ReadRequestKey(key);
            // A failure here leaves `ready` false and the request is not sent; it does not fall
            // back to the scrambled form, which is used only when the library could not be
            // initialised.
            ready =
                Enciphered(commandLine, key, &command) && Enciphered(parameters, key, &arguments);
            // Writing through a volatile pointer keeps the compiler from dropping the clearing of
            // a key that is not read again.
            volatile BYTE* wipe = key;
            for (DWORD i = 0; i < kRequestKeySize; ++i)
                wipe[i] = 0;
        } else {
            BYTE x = ReadRequestScramble();
            Scrambled(commandLine, x, &command);
            Scrambled(parameters, x, &arguments);
        }
        BYTE launched = 0;
        HRESULT hr = E_FAIL;
        if (ready) {
            BSTR a = ByteString(command), b = ByteString(arguments);
            // The choice of method tells the service how the strings are encoded, so it must
            // follow `cipher` exactly. If either string could not be allocated, hr stays E_FAIL;
            // SysFreeString accepts a null.
            if (a && b)
                hr = cipher ? manager->LanzarTareaComoLocalSystem(a, b, sessionId, &launched)
                            : manager->LanzarTareaComoLocalSystem2(a, b, sessionId, &launched);
            SysFreeString(a);
            SysFreeString(b);
        }
        manager->Release();
        if (cipher)
            CIPHERKIT_MOD_Finalizar();
        // Both answers are needed: hr says that the call got through, `launched` that the service
        // reports the task as started.
        return SUCCEEDED(hr) && launched != 0;
    } catch (...) {
        return false;
    }
}

bool IsKltSrvRunning() {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm)
        return false;
    bool running = false;
    if (SC_HANDLE service = OpenServiceA(scm, kOldResident, SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS status{};
        // A service that is still starting counts as running, so a process launched early is
        // registered as well.
        running = QueryServiceStatus(service, &status) &&
                  (status.dwCurrentState == SERVICE_RUNNING ||
                   status.dwCurrentState == SERVICE_START_PENDING);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(scm);
    return running;
}

bool KltComRegistrarProceso(uint32_t processId) {
    if (!IsKltSrvRunning())
        return true;
    HMODULE module = LoadTrusted(InstallFolder() + "KltComDl.dll");
    if (!module)
        return false;
    bool result = false;
    auto registerProcess =
        reinterpret_cast<KltComProcess>(GetProcAddress(module, "KLTCOM_RegisterProcess"));
    auto connect =
        reinterpret_cast<KltComConnect>(GetProcAddress(module, "KLTCOM_IniciarConexion"));
    RegistrationRecord record;
    if (registerProcess && connect && FillRecord(&record)) {
        // The record names this computer, and the same name is passed as the one to connect to.
        if (connect(&record, record.computerName, 0) != 0)
            result = true; // no connection: nothing to register with
        else
            result = registerProcess(&record, processId) == 0;
    }
    FreeLibrary(module);
    return result;
}

bool KltComDesregistrarProceso(uint32_t processId) {
    HMODULE module = LoadTrusted(InstallFolder() + "KltComDl.dll");
    if (!module)
        return false;
    bool result = false;
    auto unregister =
        reinterpret_cast<KltComProcess>(GetProcAddress(module, "KLTCOM_UnRegisterProcess"));
    auto close = reinterpret_cast<KltComCall>(GetProcAddress(module, "KLTCOM_TerminarConexion"));
    RegistrationRecord record;
    if (unregister && close && FillRecord(&record)) {
        if (unregister(&record, processId) == 0)
            close(&record);
        // True means that both exports were found and the record was filled. The result of the
        // unregistration only decides whether the connection is closed.
        result = true;
    }
    FreeLibrary(module);
    return result;
}

bool ReportarEstadoAnalisisAgente(const char* scanId, uint32_t state) {
    std::string folder = GetAgentInstallPath();
    if (!folder.empty())
        if (HMODULE module = LoadTrusted(folder + "Common\\AgentLocalUtils.dll")) {
            using Report = int (*)(const char*, const char*, uint32_t);
            if (auto report = reinterpret_cast<Report>(GetProcAddress(module, "VQ_ScanStateEvent")))
                report("VQC", scanId ? scanId : "", state);
            FreeLibrary(module);
        }
    // Reporting is optional for the scan, so the answer is true even when no agent, library or
    // export was found.
    return true;
}

void EnviarInformesAgente() {
    std::string folder = GetAgentInstallPath();
    if (folder.empty())
        return;
    if (HMODULE module = LoadTrusted(folder + "Common\\AgentLocalUtils.dll")) {
        using Send = int (*)();
        if (auto send = reinterpret_cast<Send>(GetProcAddress(module, "VQ_SendReport")))
            send();
        FreeLibrary(module);
    }
}

} // namespace demandscan
