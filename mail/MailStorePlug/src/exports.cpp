// The exports of MailStorePlug.DLL: the progress window of the mail extension's on-demand scans
// over DemandScanUI, the splash program, and the older library's entry points left empty. The
// window and its flags are process-wide and change only under the named window mutex.
#include "plug_state.h"
#include "window.h"

#include "common/file_trust.h"
#include "common/registry_helpers.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace mailplug {

namespace {

constexpr char kWindowMutex[] = "Exch.QM.GUI.mtx";
constexpr DWORD kStartWaitMs = 5000, kProgressWaitMs = 1000, kEndWaitMs = 2000, kCloseWaitMs = 5000,
                kActionWaitMs = 5000, kSendWaitMs = 1000;

// The window mutex, opened for one step and held while the wait succeeded. The mutex is
// recursive for its owner, so a step may send while it holds it.
class WindowLock {
public:
    explicit WindowLock(DWORD waitMs) : handle_(CreateMutexA(nullptr, FALSE, kWindowMutex)) {
        if (handle_) {
            DWORD w = WaitForSingleObject(handle_, waitMs);
            held_ = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
        }
    }
    ~WindowLock() {
        if (held_)
            ReleaseMutex(handle_);
        if (handle_)
            CloseHandle(handle_);
    }
    WindowLock(const WindowLock&) = delete;
    WindowLock& operator=(const WindowLock&) = delete;
    bool held() const { return held_; }

private:
    HANDLE handle_;
    bool held_ = false;
};

std::string ProductFolder() {
    char folder[MAX_PATH + 2] = "";
    if (!GetProductDir(folder, MAX_PATH) || !folder[0])
        return {};
    return folder;
}

// One message to the window, under the mutex (taken again by its owner).
void Send(uint32_t code, const void* payload) {
    WindowLock lock(kSendWaitMs);
    PlugState& s = State();
    if (lock.held() && s.window)
        s.window->ProcesarMsg(code, payload);
}

void SendByte(uint32_t code, uint8_t value) {
    Send(code, &value);
}

void SendStartEnd(uint32_t end) {
    uint8_t record[kWindowRecordSize];
    StartEndRecord(record, end);
    Send(kMsgRecord, record);
}

void SendProgress(const uint8_t* record) {
    uint32_t percent = 0;
    std::memcpy(&percent, record + kPercentAt, 4);
    Send(kMsgPercent, &percent);
    DEMANDSCAN_CONTADORES counters = WindowCounters(record);
    Send(kMsgCounters, &counters);
    std::string object;
    try {
        object = ObjectText(record);
        Send(kMsgObject, object.c_str());
    } catch (...) {
        Send(kMsgObject, nullptr); // no room for the text
    }
    if (record[kInfectedAt]) {
        uint8_t detection[kWindowRecordSize];
        DetectionRecord(detection, record, object);
        Send(kMsgRecord, detection);
    }
}

// Tears the window down: callback off, the window finished, the binding freed.
void TearDown() {
    PlugState& s = State();
    if (s.window) {
        s.window->EstablecerCallback(nullptr);
        s.window->Finalizar();
        delete s.window;
        s.window = nullptr;
    }
    s.windowGone = true;
}

// The end of a scan, with the final progress and the end record or (without them) as a stop.
void EndStep(intptr_t id, const uint8_t* record, bool final) {
    PlugState& s = State();
    WindowLock lock(kEndWaitMs);
    if (lock.held()) {
        if (s.window && !s.windowGone) {
            if (final) {
                if (record)
                    SendProgress(record);
                SendStartEnd(1);
                SendByte(kMsgEnd, 1);
            } else {
                s.window->EstablecerCallback(nullptr);
                SendByte(kMsgEnd, 0);
            }
            if (id != 0)
                TearDown();
        }
    } else if (s.window) {
        // The only road that touches the window without the mutex.
        s.window->EstablecerCallback(nullptr);
        uint8_t stopped = 0;
        s.window->ProcesarMsg(kMsgEnd, &stopped);
    }
}

void WINAPI UserAction(int action) {
    try {
        WindowLock lock(kActionWaitMs);
        PlugState& s = State();
        if (!lock.held() || !s.window)
            return;
        switch (action) {
        case 0: // cancel
            SendStartEnd(1);
            SendByte(kMsgEnd, 1);
            break;
        case 1: // pause
            SendByte(kMsgPause, 1);
            break;
        case 2: // resume
            SendByte(kMsgPause, 0);
            break;
        case 3: // closed by the user
            if (!s.windowGone)
                SendByte(kMsgEnd, 0);
            break;
        default:
            break;
        }
    } catch (...) {
    }
}

} // namespace

} // namespace mailplug

using namespace mailplug;

#define PLUG_EXPORT extern "C" __attribute__((visibility("default")))

PLUG_EXPORT intptr_t KLTEX_IniciarAnalisis(intptr_t) {
    try {
        WindowLock lock(kStartWaitMs);
        if (!lock.held())
            return 0;
        PlugState& s = State();
        if (!s.window) {
            try {
                s.window = new ScanWindowBinding(ProductFolder());
            } catch (...) {
                s.window = nullptr;
            }
        }
        if (!s.window || !s.window->Inicializar() || !s.window->EstablecerCallback(&UserAction) ||
            !s.window->EstablecerElementos())
            return 0;
        Send(kMsgStart, nullptr);
        SendStartEnd(0);
        s.windowGone = false;
        s.endReported = false;
        return intptr_t(GetCurrentProcessId());
    } catch (...) {
        return 0;
    }
}

PLUG_EXPORT intptr_t KLTEX_MostrarProgresoAnalisis(intptr_t id, intptr_t record) {
    try {
        if (!id || !record)
            return 0;
        WindowLock lock(kProgressWaitMs);
        if (lock.held() && State().window)
            SendProgress(reinterpret_cast<const uint8_t*>(record));
    } catch (...) {
    }
    return 0;
}

PLUG_EXPORT intptr_t KLTEX_FinalizarAnalisis(intptr_t id, intptr_t record) {
    try {
        PlugState& s = State();
        if (s.closedEarly)
            return 0;
        s.endReported = true;
        EndStep(id, reinterpret_cast<const uint8_t*>(record), true);
    } catch (...) {
    }
    return 0;
}

PLUG_EXPORT intptr_t KLTEX_CerrarVentanaAnalisis(intptr_t id) {
    PlugState& s = State();
    s.closing = true;
    intptr_t result = 0;
    try {
        if (s.endReported) {
            EndStep(id, nullptr, false);
        } else {
            s.closedEarly = true;
            WindowLock lock(kCloseWaitMs);
            // Without a window there is nothing to tear down, and the answer is 0.
            if (lock.held() && s.window) {
                TearDown();
                result = 1;
            }
        }
    } catch (...) {
    }
    if (s.unloadEvent)
        SetEvent(s.unloadEvent);
    s.closing = false;
    return result;
}

PLUG_EXPORT intptr_t KLTEX_MostrarSplash(intptr_t seconds) {
    try {
        std::string folder = ProductFolder();
        if (folder.empty())
            return 0;
        if (folder.back() != '\\')
            folder += '\\';
        std::string program = folder + "KLTW.EXE";
        if (!VerifyFileTrustFromDir(folder.c_str(), program.c_str()))
            return 0;
        char line[MAX_PATH + 64];
        std::snprintf(line, sizeof line, "\"%sKLTW.EXE\" /TIEMPO:%d", folder.c_str(), int(seconds));
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            return 0;
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        return 1;
    } catch (...) {
        return 0;
    }
}

// The older library's entry points this product leaves empty.
PLUG_EXPORT intptr_t KLTEX_MostrarConfiguracion(intptr_t) {
    return 0;
}
PLUG_EXPORT intptr_t KLTEX_MostrarAcercaDe(intptr_t)
    __attribute__((alias("KLTEX_MostrarConfiguracion")));
PLUG_EXPORT intptr_t KLTEX_CargarConfiguracion(intptr_t) {
    return 0;
}
PLUG_EXPORT intptr_t KLTEX_PreguntarUsuario(intptr_t)
    __attribute__((alias("KLTEX_CargarConfiguracion")));
PLUG_EXPORT intptr_t KLTEX_AddToWhiteList(intptr_t, intptr_t) {
    return 1;
}
PLUG_EXPORT intptr_t KLTEX_ActivarResidente(intptr_t, intptr_t)
    __attribute__((alias("KLTEX_AddToWhiteList")));
PLUG_EXPORT intptr_t KLTEX_LaunchIFace(intptr_t, intptr_t)
    __attribute__((alias("KLTEX_AddToWhiteList")));
PLUG_EXPORT intptr_t KLTEX_MostrarAlerta(intptr_t) {
    return 1;
}
