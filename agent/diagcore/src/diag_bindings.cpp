// The outside libraries a job query binds: DiagProbe.dll and KltIM.dll counted per process,
// Kltsrvdl.dll and MailStoreCfg.dll for one call.
#include "diag_sources.h"

#include <cstring>
#include <mutex>

namespace diag {
namespace {

// A library of the install folder bound with every name of its list, shared by the threads of
// the process: the first acquirer loads it, the last releaser frees it.
class CountedLibrary {
public:
    // Keeps the pointers without copying the text, so file and names must outlive the object. The
    // count may be at most 16, the size of functions_.
    CountedLibrary(const char* file, const char* const* names, size_t count)
        : file_(file), names_(names), count_(count) {}

    // False when the library or a name is missing or its start call refuses.
    bool Acquire(const std::string& folder, bool (*start)(CountedLibrary&)) {
        // Held through loading and the start call, so a second thread waits and then finds the
        // library ready or tries the load itself.
        std::lock_guard<std::mutex> hold(mu_);
        if (users_ > 0) {
            // Later users share the loaded module; the start call is not repeated.
            ++users_;
            return true;
        }
        // The names are simply joined, so the folder must end in a backslash.
        HMODULE m =
            LoadLibraryExA((folder + file_).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!m)
            return false;
        for (size_t i = 0; i < count_; ++i) {
            functions_[i] = GetProcAddress(m, names_[i]);
            // One missing name refuses the whole library, even a name that no function here calls.
            if (!functions_[i]) {
                FreeLibrary(m);
                return false;
            }
        }
        module_ = m;
        // The start call reaches its function through functions_, so the table must be filled
        // first. After a refusal the stop call is not made.
        if (start && !start(*this)) {
            FreeLibrary(m);
            module_ = nullptr;
            return false;
        }
        users_ = 1;
        return true;
    }
    void Release(void (*stop)(CountedLibrary&)) {
        std::lock_guard<std::mutex> hold(mu_);
        // A release without a user is ignored, and any but the last only lowers the count.
        if (users_ == 0 || --users_ > 0)
            return;
        // Must come before FreeLibrary, since the stop function lives in the module.
        if (stop)
            stop(*this);
        FreeLibrary(module_);
        module_ = nullptr;
    }
    // Valid only between a successful Acquire and its Release. The index is not checked, and F
    // must match the real signature of the function.
    template <class F> F Function(size_t index) const {
        return reinterpret_cast<F>(functions_[index]);
    }

private:
    std::mutex mu_;
    const char* file_;
    const char* const* names_;
    size_t count_;
    HMODULE module_ = nullptr;
    int users_ = 0;
    FARPROC functions_[16] = {};
};

// The order is fixed by ProbeIndex, which holds positions in this list: a name inserted in the
// middle shifts every index after it.
const char* const kProbeNames[] = {
    "DiagProbe_InitApi",
    "DiagProbe_ReleaseApi",
    "DiagProbe_EstaModuloInstalado",
    "DiagProbe_IsModuleRunning",
    "DiagProbe_IsModuleActive",
    "DiagProbe_IsKltSigFileOK",
    "DiagProbe_IsKltSigActualized",
    "DiagProbe_IsEngineOK",
    "DiagProbe_DoDiagnostic",
    "DiagProbe_ObtenerEstadoFiltros_NXW",
    "DiagProbe_ChequeoCorporativo",
    "DiagProbe_IsSHAREWATCH_OK",
    "DiagProbe_ObtenerEstadoFiltrosCF",
};
enum ProbeIndex {
    kInitApi = 0,
    kReleaseApi = 1,
    kRunning = 3,
    kActive = 4,
    kFilters = 9,
    kShareWatch = 11
};

const char* const kImNames[] = {"KltIm_RegisterExecutable", "KltIm_UnregisterExecutable",
                                "KltIm_Configure", "KltIm_IsConfigured", "KltIm_Uninstall"};

// A function-local static gives the process one shared count, built on first use.
CountedLibrary& ProbeLibrary() {
    static CountedLibrary library("DiagProbe.dll", kProbeNames, std::size(kProbeNames));
    return library;
}
CountedLibrary& ImLibrary() {
    static CountedLibrary library("KltIM.dll", kImNames, std::size(kImNames));
    return library;
}

bool StartProbe(CountedLibrary& l) {
    // Non-zero means started here, unlike the KLTCOM_ calls below, where zero is success.
    return l.Function<int (*)()>(kInitApi)() != 0;
}
void StopProbe(CountedLibrary& l) {
    l.Function<int (*)()>(kReleaseApi)();
}

// The connection block of Kltsrvdl.dll.
struct Connection {
    uint32_t connection;
    uint32_t reserved;
    uint32_t processId;
    uint32_t threadId;
    char computerName[128];
    char userName[128];
};
// Four 4-byte fields and two 128-byte names: 16 + 256 = 272.
static_assert(sizeof(Connection) == 272);

} // namespace

// Gives back the one use this object took; after a failed load or none there is nothing to
// release.
Probe::~Probe() {
    if (state_ == 1)
        ProbeLibrary().Release(StopProbe);
}

// Loads on first need and remembers the outcome: 0 is untried, 1 held, -1 failed. A failed object
// does not try again, so its later queries answer false or zero at once.
bool Probe::Loaded() {
    if (state_ == 0)
        state_ = ProbeLibrary().Acquire(folder_, StartProbe) ? 1 : -1;
    return state_ == 1;
}

bool Probe::ModuleActive(int module) {
    return Loaded() && ProbeLibrary().Function<int (*)(int, const char*)>(kActive)(
                           module, folder_.c_str()) != 0;
}

bool Probe::ModuleRunning(int module) {
    return Loaded() && ProbeLibrary().Function<int (*)(int, const char*)>(kRunning)(
                           module, folder_.c_str()) != 0;
}

uint8_t Probe::FilterFlags() {
    uint8_t flags = 0;
    // Without the library the flags stay zero.
    if (Loaded())
        ProbeLibrary().Function<int (*)(const char*, uint8_t*)>(kFilters)(folder_.c_str(), &flags);
    return flags;
}

void Probe::ShareWatch(uint8_t state[3]) {
    // Cleared first, so the caller has defined values even when the library is not there.
    state[0] = state[1] = state[2] = 0;
    if (Loaded())
        ProbeLibrary().Function<int (*)(const char*, uint8_t*)>(kShareWatch)(folder_.c_str(),
                                                                             state);
}

bool ImConfigured(const std::string& folder) {
    if (!ImLibrary().Acquire(folder, nullptr))
        return false;
    bool configured = false;
    // Position 3 in kImNames, KltIm_IsConfigured.
    auto isConfigured = ImLibrary().Function<int (*)(int)>(3);
    // Asks for the numbers 0 to 8 and stops at the first one that is configured.
    for (int n = 0; n <= 8 && !configured; ++n)
        configured = isConfigured(n) != 0;
    ImLibrary().Release(nullptr);
    return configured;
}

bool CommunicationCheck(const std::string& folder) {
    HMODULE m =
        LoadLibraryExA((folder + "Kltsrvdl.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m)
        return false;
    using Start = int (*)(Connection*, const char*, int);
    using Health = int (*)(Connection*, uint32_t*, uint32_t*);
    using Config = int (*)(Connection*, const uint32_t*, uint32_t*);
    using End = int (*)(Connection*);
    auto start = reinterpret_cast<Start>(GetProcAddress(m, "KLTCOM_IniciarConexion"));
    auto health = reinterpret_cast<Health>(GetProcAddress(m, "KLTCOM_GetHealthStatus"));
    auto config = reinterpret_cast<Config>(GetProcAddress(m, "KLTCOM_ReadStandardConfig"));
    auto end = reinterpret_cast<End>(GetProcAddress(m, "KLTCOM_TerminarConexion"));
    bool answer = false;
    // All four functions are needed, the closing one included, before a connection is opened.
    if (start && health && config && end) {
        Connection block{};
        block.processId = GetCurrentProcessId();
        block.threadId = GetCurrentThreadId();
        // The size is both input and output, so it is set again before the second call. The zeroed
        // block leaves an empty name if a call fails.
        DWORD size = sizeof block.computerName;
        GetComputerNameA(block.computerName, &size);
        size = sizeof block.userName;
        GetUserNameA(block.userName, &size);
        if (start(&block, block.computerName, 10000) == 0) {
            uint32_t reserved = 0, state = 0;
            const int h = health(&block, &reserved, &state);
            // State 1 passes whatever the call returned, state 0 only with a zero return. As state
            // starts at 0, a failed call that leaves it alone is refused.
            if ((h == 0 && state == 0) || state == 1) {
                // The first word of each block is its size in bytes: 5 words are 20, and the
                // reply's 21 words are 84.
                const uint32_t request[5] = {20, 0x4C19B6EA, 2, 0, 0};
                uint32_t reply[21] = {84, 0x871AB2C2};
                answer = config(&block, request, reply) == 0 && reply[2] != 0 && reply[8] == 0;
            }
            // Reached whenever the start succeeded, whatever the checks in between said.
            end(&block);
        }
    }
    FreeLibrary(m);
    return answer;
}

// Answers 0 for a missing library, a missing function or a failed query alike, so callers cannot
// tell these apart.
int MailClientVersion(const std::string& folder) {
    HMODULE m = LoadLibraryExA((folder + "MailStoreCfg.dll").c_str(), nullptr,
                               LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m)
        return 0;
    int version = 0;
    auto get = reinterpret_cast<int (*)(int*)>(GetProcAddress(m, "MailStoreCfg_GetOutlookVersion"));
    // Drops whatever a failing call may have written.
    if (get && get(&version) != 0)
        version = 0;
    FreeLibrary(m);
    return version;
}

} // namespace diag
