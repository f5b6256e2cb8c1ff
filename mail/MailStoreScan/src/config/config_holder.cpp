/*
 * Keeps the process's copy of the mail configuration block and refreshes it when a named event is
 * signalled. The copy comes first from the user's file. Later blocks arrive from the configuration
 * source or a caller and pass through Update, which stores them under the mutex, writes the file
 * and sets the load event. A worker thread waits for the change event and fetches the current
 * block until the close event ends it. Holder and thread share one State through a shared pointer,
 * so it outlives whichever goes first.
 */
#include "mailstorescan/config_holder.h"

#include "DetectSend.h"
#include "mailconfig/block_file.h"
#include "mailstorescan/bindings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

using mailcfg::MailClientConfig;
namespace field = mailcfg::field;

namespace {

// Guards writes to the product name, which can come from a file load or from a reader that finds
// it empty.
std::mutex gNameLock;
char gNombreProducto[128] = "";

// The load event, process-wide: created by the first holder, forgotten by IxNu_mollo.
std::atomic<HANDLE> gLoadEvent{nullptr};

// Delay before retry n (1, 2, 4, 8, 16 s); the environment variable WINLAYER_MAIL_RETRY_MS
// shortens the first step for tests (never lengthens it).
DWORD RetryDelay(int attempt) {
    // The delay doubles by shifting: attempt 3 gives 1000 << 3 = 8000 ms. With the variable at 10,
    // the steps are 10, 20, 40, 80 and 160 ms.
    DWORD base = 1000;
    if (const char* text = std::getenv("WINLAYER_MAIL_RETRY_MS")) {
        const long value = std::strtol(text, nullptr, 10);
        if (value >= 0 && value < 1000)
            base = static_cast<DWORD>(value);
    }
    return base << attempt;
}

// True when the protection program exists and is held open without sharing.
bool ProgramInUse(const std::string& path) {
    if (path.empty() || GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return false;
    // Share mode 0 together with write access makes the open fail while another process has the
    // file open or is running it. A failed open gives true, and the caller then waits and retries.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return true;
    CloseHandle(file);
    return false;
}

} // namespace

struct CConfig::State {
    int productCode = 0;
    std::string installFolder;
    std::string filePath;
    MailClientConfig block{};
    mailcfg::SharedMutex mutex{"config.lck"};
    HANDLE closeEvent = nullptr;
    // Starts at 1 so that the first reader is told the configuration is new.
    std::atomic<uint8_t> changed{1};
    std::atomic<uint8_t> loaded{0};
    bool firstUpdate = true;
    bool sourceInitialised = false;
    std::mutex confidentialLock;
    std::vector<mailscan::ConfidentialPattern> confidential;

    // The confidential-data list of product code 1 when the block asks for it.
    void LoadConfidentialIfAsked(const MailClientConfig& b) {
        if (productCode == 1 && mailcfg::Byte(b, field::kConfidentialData) == 1)
            ReadConfidential(b);
    }

    // The elements of the detector's destination named by the block, numbered from 1; the
    // last detector result.
    int ReadConfidential(const MailClientConfig& b) {
        auto W = [](const void* p) { return reinterpret_cast<intptr_t>(p); };
        std::vector<mailscan::ConfidentialPattern> list;
        int result = -1;
        if (CargarDetector(nullptr, installFolder.c_str(), 0, nullptr) == 0) {
            intptr_t detector = ::DETECTOR_CreateDetector();
            std::string file = mailcfg::Text(b, kDestinationFile, kDestinationRoom);
            std::string name = mailcfg::Text(b, kDestinationName, kDestinationRoom);
            uint32_t count = 0;
            result = int(::DETECTOR_SetDestinationSettings(detector, W(file.c_str()),
                                                           W(name.c_str()), W(&count)));
            if (detector && result == 0) {
                int n = int(::DETECTOR_GetElementCount(detector));
                for (int i = 0; i < n && i < int(kDetectorMaxElements); ++i) {
                    DetectorElement e{};
                    result = int(::DETECTOR_GetElementFromFile(detector, W(&e)));
                    if (result != 0)
                        continue;
                    mailscan::ConfidentialPattern p;
                    // Numbered by what was kept, not by position: if element 2 of 3 fails,
                    // elements 1 and 3 get the numbers 1 and 2.
                    p.id = uint16_t(list.size() + 1);
                    // The length is bounded because a pattern may fill its field with no
                    // terminator.
                    p.text.assign(e.pattern, strnlen(e.pattern, sizeof e.pattern));
                    p.word = e.word;
                    std::memcpy(p.block, e.block, sizeof p.block);
                    list.push_back(std::move(p));
                }
            }
            // The detector object must go before the library that made it is unloaded.
            if (detector)
                ::DETECTOR_DestroyDetector(detector);
            DescargarDetector();
        }
        // Held only for the swap, so readers do not wait while the detector works.
        std::lock_guard<std::mutex> hold(confidentialLock);
        confidential = std::move(list);
        return result;
    }
    static constexpr size_t kDestinationFile = 41009, kDestinationName = 41270,
                            kDestinationRoom = 261;

    void LoadFromFile() {
        // A file that does not load leaves loaded as it was, and ObtenerConfiguracionInicial uses
        // that to choose the defaults.
        if (mailcfg::LoadBlockFile(filePath, block) != mailcfg::FileRead::Loaded)
            return;
        loaded = 1;
        {
            std::lock_guard<std::mutex> hold(gNameLock);
            std::snprintf(
                gNombreProducto, sizeof gNombreProducto, "%s",
                mailcfg::Text(block, field::kProductName, field::kProductNameSize).c_str());
        }
        LoadConfidentialIfAsked(block);
    }

    // Takes a new block in for the defaults, for the fetched configuration and for callers. The
    // result tells whether the block was stored, which needs the mutex.
    bool Update(const MailClientConfig& fresh) {
        changed = 1;
        loaded = 1;
        bool stored = false;
        if (mutex.lock()) {
            std::memcpy(block.bytes, fresh.bytes, mailcfg::kBlockSize);
            stored = true;
            LoadConfidentialIfAsked(fresh);
            mutex.unlock();
        }
        if (stored)
            mailcfg::SaveBlockFile(filePath, block);
        // The event is created with manual reset, so it stays signalled for its waiters as long as
        // real-time protection is on.
        if (HANDLE load = gLoadEvent.load()) {
            if (mailcfg::Byte(fresh, field::kRealTimeOn))
                SetEvent(load);
            else
                ResetEvent(load);
        }
        firstUpdate = false;
        return stored;
    }

    void Defaults() {
        // One buffer per thread, kept off the stack, so two threads do not share a half-filled
        // block.
        static thread_local MailClientConfig fresh;
        mailcfg::FillDefaults(fresh, installFolder, productCode);
        Update(fresh);
    }

    // Asks the configuration source for the current block. For products 1 and 2 with the program
    // in use it can block for 1 + 2 + 4 + 8 + 16 = 31 seconds, because the source may not have its
    // values yet.
    void FetchCurrent() {
        static thread_local MailClientConfig fresh;
        std::memset(fresh.bytes, 0, mailcfg::kBlockSize);
        // The size goes in before the call, on a block that was zeroed, so an untouched real-time
        // action reads as 0 and means not configured.
        mailcfg::WriteU32(fresh, field::kSize, mailcfg::kBlockSize);
        std::string program;
        if (productCode == 2)
            program = installFolder + "GuardSvc.exe";
        else if (productCode == 1)
            program = installFolder + "Hkvxdwin.exe";
        // Set only on success, so a failed initialisation is tried again at the next fetch.
        if (!sourceInitialised)
            sourceInitialised = mailbind::KLTEXCFG_Initialize(1, 0) == 0; // 0 is success
        auto get = [&] { mailbind::KLTEXCFG_GetCurrentConfig(reinterpret_cast<intptr_t>(&fresh)); };
        auto configured = [&] { return mailcfg::ReadU32(fresh, field::kRealTimeAction) != 0; };
        if (productCode != 3 && productCode != 4 && ProgramInUse(program)) {
            for (int attempt = 0; attempt < 5; ++attempt) {
                get();
                if (configured())
                    break;
                Sleep(RetryDelay(attempt));
            }
        } else {
            get();
        }
        if (!configured() || !mailcfg::IsValid(fresh)) {
            LoadFromFile();
            Defaults();
            return;
        }
        mailcfg::FillEmptyProductName(fresh, productCode);
        Update(fresh);
    }
};

// The file is read here, so a saved configuration is available before the thread starts. The load
// event is shared by the process and created only if there is none. The close event resets itself
// after releasing one waiter.
CConfig::CConfig(int productCode, const std::string& installFolder)
    : state_(std::make_shared<State>()) {
    state_->productCode = productCode;
    state_->installFolder = installFolder;
    state_->filePath = mailcfg::UserCopyPath();
    state_->LoadFromFile();
    if (!gLoadEvent.load())
        gLoadEvent =
            CreateEventA(nullptr, TRUE, FALSE, mailcfg::KernelName(kLoadEventName).c_str());
    state_->closeEvent =
        CreateEventA(nullptr, FALSE, FALSE, mailcfg::KernelName(kCloseEventName).c_str());
}

// Signals the thread, waits for it and only then closes the events it uses. The wait ends after 10
// seconds, while a fetch with retries can take 31, so the thread may still be running.
CConfig::~CConfig() {
    try {
        if (state_->closeEvent)
            SetEvent(state_->closeEvent);
        if (thread_) {
            if (WaitForSingleObject(thread_, 10000) != WAIT_OBJECT_0) {
                // A thread that does not end keeps its state: the reference it holds stays.
                CloseHandle(thread_);
                // The close event and the load event stay open on this path, because the running
                // thread can still use them.
                return;
            }
            CloseHandle(thread_);
        }
        if (state_->closeEvent)
            CloseHandle(state_->closeEvent);
        state_->closeEvent = nullptr;
        // The exchange hands the handle to one caller only, so this destructor and IxNu_mollo
        // cannot both close it.
        if (HANDLE load = gLoadEvent.exchange(nullptr))
            CloseHandle(load);
    } catch (...) {
    }
}

// Returns whether the block had changed since the last acknowledged read, and copies the block
// out. It waits up to 1000 * 30 ms = 30 seconds for a first load, then copies what is there.
uint8_t CConfig::ObtenerConfiguracionAnalisis(MailClientConfig* destination, bool acknowledge) {
    const uint8_t previous = state_->changed;
    for (int i = 0; i < 1000 && !state_->loaded; ++i)
        Sleep(30);
    if (state_->mutex.lock()) {
        std::memcpy(destination->bytes, state_->block.bytes, mailcfg::kBlockSize);
        state_->mutex.unlock();
    } else {
        // A size of 0 tells the caller that no block was copied.
        mailcfg::WriteU32(*destination, field::kSize, 0);
    }
    if (acknowledge)
        state_->changed = 0;
    std::lock_guard<std::mutex> hold(gNameLock);
    if (!gNombreProducto[0]) {
        mailcfg::FillEmptyProductName(*destination, state_->productCode);
        std::snprintf(
            gNombreProducto, sizeof gNombreProducto, "%s",
            mailcfg::Text(*destination, field::kProductName, field::kProductNameSize).c_str());
    }
    return previous;
}

// Returns a copy made under the lock, so the caller can go through it while a new list is swapped
// in.
std::vector<mailscan::ConfidentialPattern> CConfig::DatosConfidenciales() const {
    std::lock_guard<std::mutex> hold(state_->confidentialLock);
    return state_->confidential;
}

int CConfig::ObtenerDatosConfidenciales() {
    static thread_local MailClientConfig copy;
    if (!state_->mutex.lock())
        return -1;
    // Copied so that the mutex is free again before the slow detector work. This path reads the
    // list without looking at the product code or the block's switch.
    std::memcpy(copy.bytes, state_->block.bytes, mailcfg::kBlockSize);
    state_->mutex.unlock();
    return state_->ReadConfidential(copy);
}

bool CConfig::ActualizarConfig(const MailClientConfig& block) {
    return state_->Update(block);
}

// Returns 0 when a configuration is loaded or the file supplies one, and -1 when the defaults had
// to be set. After the defaults loaded is 1, so a second call returns 0.
int CConfig::ObtenerConfiguracionInicial() {
    if (state_->loaded)
        return 0;
    state_->LoadFromFile();
    if (state_->loaded)
        return 0;
    SetConfigPorDefecto();
    return -1;
}

void CConfig::SetConfigPorDefecto() {
    state_->Defaults();
}

void CConfig::ObtenerConfiguracionActual() {
    state_->FetchCurrent();
}

bool CConfig::Cargada() const {
    return state_->loaded != 0;
}

const std::string& CConfig::PathFicheroConfig() const {
    return state_->filePath;
}

namespace {

// Carries a counted reference into the thread, which keeps State alive after the holder is gone.
struct ThreadStart {
    std::shared_ptr<CConfig::State> state;
};

DWORD WINAPI HiloConfiguracion(LPVOID parameter) {
    // The thread owns the start record from here and frees it when it ends.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(parameter));
    CConfig::State& state = *start->state;
    HANDLE change =
        CreateEventA(nullptr, FALSE, FALSE, mailcfg::KernelName(kChangeEventName).c_str());
    // Opened by name and not created: the holder's constructor has made it already. Without both
    // events the thread ends at once.
    HANDLE close = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE,
                              mailcfg::KernelName(kCloseEventName).c_str());
    if (change && close) {
        HANDLE events[2] = {change, close};
        // Index 0 is the change event. The close event or a failed wait returns another value and
        // ends the loop. If both are signalled, the lower index wins, so a pending change is
        // fetched before the thread ends.
        while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
            // An exception leaving the thread function would end the process. Here it only loses
            // this fetch, and the next change tries again.
            try {
                state.FetchCurrent();
            } catch (...) {
            }
        }
    }
    if (change)
        CloseHandle(change);
    if (close)
        CloseHandle(close);
    return 0;
}

} // namespace

// Makes sure a configuration exists before the thread runs. A second call does not start another
// thread.
void CConfig::IniciarHilo() {
    ObtenerConfiguracionInicial();
    if (thread_)
        return;
    auto* start = new ThreadStart{state_};
    thread_ = CreateThread(nullptr, 0, HiloConfiguracion, start, 0, nullptr);
    // The thread did not start, so nothing else will free the record.
    if (!thread_)
        delete start;
}

// Points to static storage that the caller must not free. A later load may replace the text.
const char* NombreProducto() {
    return gNombreProducto;
}

// Closes the process's handle of the load event and forgets it.
extern "C" void IxNu_mollo() {
    try {
        // After this Update finds no event to signal, and the next holder constructed creates a
        // new one.
        if (HANDLE load = gLoadEvent.exchange(nullptr))
            CloseHandle(load);
    } catch (...) {
    }
}
