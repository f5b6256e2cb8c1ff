// The process registration with the older resident product: one per process, shared by every
// run that asks for it. On NT family systems a thread keeps the connection of the resident's
// communication library open for as long as the registration lives (or until the thread that
// created it ends); on older systems the resident's driver gets a begin and an end command.
#include "runenv/runenv.h"

#include "core/errors.h"
#include "core/thread.h"
#include "session/bindings.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace scancore {
namespace {

constexpr char kComLibrary[] = "Kltcomdl.dll";
constexpr char kComFallback[] = "kltsrvdl.dll";
constexpr char kProductKey[] = "SOFTWARE\\Qimra Software\\Qimra Shield Basic";
constexpr char kProductDir[] = "Dir";
constexpr DWORD kProductDirLimit = 1040; // bytes of "Dir" read
constexpr DWORD kDefaultMode = 10000;    // option 3843 before any run set it

// The connection block of the communication library (272 bytes, no pointers).
struct ComRecord {
    uint32_t connection;
    uint32_t reserved;
    uint32_t processId;
    uint32_t threadId;
    char computerName[128];
    char userName[128];
};
static_assert(sizeof(ComRecord) == 272);
static_assert(offsetof(ComRecord, processId) == 8);
static_assert(offsetof(ComRecord, computerName) == 16);
static_assert(offsetof(ComRecord, userName) == 144);

// The resident's driver on systems outside the NT family.
constexpr char kDriverDevice[] = "\\\\.\\HKVXD";
constexpr char kDriverFile[] = "HKVXD.VXD";
constexpr DWORD kDriverControl = 264;
constexpr DWORD kDriverInput = 512;
constexpr DWORD kDriverOutput = 516;
constexpr DWORD kDriverBusy = 5;
constexpr int kDriverTries = 5;

// Begin (true) or end command to the driver; nothing when it cannot be opened.
void DriverCommand(bool begin) {
    HANDLE device = CreateFileA(kDriverDevice, 0, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        Text folder;
        HMODULE self = nullptr;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(&DriverCommand), &self);
        if (!ModuleFolder(self, folder))
            return;
        char shortPath[MAX_PATH] = {};
        const Text file = folder + kDriverFile; // the module's folder is in the ANSI page
        if (GetShortPathNameA(file.c_str(), shortPath, MAX_PATH) == 0)
            return;
        const Text named = "\\\\.\\" + FromUtf8(ToUtf8(shortPath), CP_OEMCP);
        device = CreateFileA(named.c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE,
                             nullptr);
        if (device == INVALID_HANDLE_VALUE)
            return;
    }
    // The control call is looked up by name: a system without it gets no command.
    typedef BOOL(WINAPI * Control)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPVOID);
    HMODULE kernel = LoadLibraryA("Kernel32.dll");
    auto control =
        kernel ? reinterpret_cast<Control>(GetProcAddress(kernel, "DeviceIoControl")) : nullptr;
    if (control) {
        BYTE input[kDriverInput] = {};
        input[0] = begin ? 1 : 0;
        for (int i = 0; i < kDriverTries; ++i) {
            BYTE output[kDriverOutput] = {};
            DWORD returned = 0;
            if (control(device, kDriverControl, input, kDriverInput, output, kDriverOutput,
                        &returned, nullptr))
                break;
            DWORD status = 0;
            std::memcpy(&status, output + kDriverInput, sizeof(status));
            if (status != kDriverBusy)
                break;
        }
    }
    if (kernel)
        FreeLibrary(kernel);
    CloseHandle(device);
}

struct HandleCloser {
    void operator()(void* h) const {
        if (h)
            CloseHandle(h);
    }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

class ProcessRegistration : public Thread {
public:
    explicit ProcessRegistration(int32_t mode);
    ~ProcessRegistration() override;

protected:
    DWORD Run() override;

private:
    bool LoadLibraryOfResident();

    int32_t mode_;
    bool nt_ = true;
    bool running_ = false;
    ComRecord record_{};
    std::unique_ptr<ComLoaderBinding> com_;
    OwnedHandle ready_;
    OwnedHandle stop_;
    OwnedHandle creator_;
};

ProcessRegistration::ProcessRegistration(int32_t mode) : mode_(mode) {
    nt_ = IsNtPlatform();
    if (!nt_) {
        DriverCommand(true);
        return;
    }
    record_.processId = CurrentProcessId();
    lstrcpynA(record_.computerName, ComputerName().c_str(), sizeof(record_.computerName));
    lstrcpynA(record_.userName, UserName().c_str(), sizeof(record_.userName));
    ready_.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    stop_.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    creator_.reset(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()));
    if (!ready_ || !stop_ || !creator_)
        throw Win32Exception(GetLastError());
    if (!LoadLibraryOfResident()) {
        Terminate();
        return;
    }
    Resume();
    running_ = true;
    WaitForSingleObject(ready_.get(), INFINITE);
}

// Kltcomdl.dll, else kltsrvdl.dll, else either of them in the product's folder; false (give
// up) when none loads.
bool ProcessRegistration::LoadLibraryOfResident() {
    for (const char* name : {kComLibrary, kComFallback}) {
        try {
            com_ = std::make_unique<ComLoaderBinding>(name);
            return true;
        } catch (const Win32Exception& e) {
            if (e.GetErrorCode() != ERROR_MOD_NOT_FOUND)
                return false;
        }
    }
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    char dir[kProductDirLimit + 1] = {};
    DWORD size = kProductDirLimit;
    const LSTATUS read =
        RegQueryValueExA(key, kProductDir, nullptr, nullptr, reinterpret_cast<BYTE*>(dir), &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS)
        return false;
    const Text folder = AppendBackslash(Text(dir, strnlen(dir, kProductDirLimit)));
    Text path = folder + kComFallback;
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        path = folder + kComLibrary;
    try {
        com_ = std::make_unique<ComLoaderBinding>(path.c_str());
        return true;
    } catch (const Win32Exception&) {
        return false;
    }
}

DWORD ProcessRegistration::Run() {
    DWORD result = 0;
    bool connected = false;
    bool registered = false;
    try {
        if (com_->KLTCOM_IniciarConexion(&record_, record_.computerName, mode_) == 0) {
            connected = true;
            registered = com_->KLTCOM_RegisterProcess(&record_, record_.processId) == 0;
        }
    } catch (const Win32Exception&) {
        result = 1;
    }
    SetEvent(ready_.get());
    HANDLE ends[2] = {stop_.get(), creator_.get()};
    WaitForMultipleObjects(2, ends, FALSE, INFINITE);
    try {
        if (registered)
            com_->KLTCOM_UnRegisterProcess(&record_, record_.processId);
        if (connected)
            com_->KLTCOM_TerminarConexion(&record_);
    } catch (const Win32Exception&) {
        result = 2;
    }
    return result;
}

ProcessRegistration::~ProcessRegistration() {
    if (!nt_) {
        DriverCommand(false);
        return;
    }
    if (running_) {
        SetEvent(stop_.get());
        Wait();
        com_.reset();
    }
}

// Process-wide state of the registration.
struct Shared {
    std::mutex lock; // guards creation, the count and the pointer
    int32_t mode = kDefaultMode;
    int32_t references = 0;
    std::unique_ptr<ProcessRegistration> registration;
};

Shared& State() {
    static Shared shared;
    return shared;
}

} // namespace

void PrepareRegistration() {
    State();
}

void SetRegistrationMode(int32_t mode) {
    Shared& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    s.mode = mode;
}

void AcquireRegistration() {
    Shared& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.registration)
        s.registration = std::make_unique<ProcessRegistration>(s.mode);
    ++s.references;
}

void ReleaseRegistration() {
    Shared& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.references <= 0)
        return;
    if (--s.references == 0)
        s.registration.reset();
}

int32_t RegistrationReferences() {
    Shared& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.references;
}

} // namespace scancore
