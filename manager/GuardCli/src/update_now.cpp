// The immediate update of the tray client: the agent utilities' request on a thread of its own,
// the icon animation meanwhile, and the end report to the interface manager.
#include "client.h"

#include "texts.h"
#include "update_report.h"

#include "common/file_trust.h"
#include "common/path_utils.h"
#include "common/registry_helpers.h"

namespace guardcli {
namespace {

constexpr char kAgentKey[] = "SOFTWARE\\Qimra Security\\Corvane\\ClientSystem";
constexpr DWORD kFrameMs = 200;

std::string AgentUtilitiesPath() {
    char value[MAX_PATH + 1] = "";
    DWORD n = MAX_PATH;
    if (!RegReadSzHKLM(kAgentKey, "InstallPath", value, &n) || !value[0])
        return {};
    // The read was offered MAX_PATH bytes of a larger array, so this last byte is free to end a
    // value that came back without a terminator.
    value[MAX_PATH] = '\0';
    std::string path = value;
    if (path.back() != '\\')
        path += '\\';
    return path + "Common\\AgentLocalUtils.dll";
}

// VQ_UpdateNowEx, else (1779) VQ_UpdateNow: the result and the two values.
DWORD RequestUpdate(DWORD* first, DWORD* second) {
    *first = *second = 0;
    const std::string path = AgentUtilitiesPath();
    if (path.empty())
        return kUpdateNotAvailable;
    // With a full path this flag makes the library's own dependencies be searched for in its
    // folder first instead of this program's.
    HMODULE lib = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib)
        return kUpdateNotAvailable;
    DWORD result = kUpdateNotAvailable;
    using Ex = DWORD (*)(DWORD*, DWORD*);
    using Plain = DWORD (*)();
    // A missing export leaves 1779 in `result`, just as the call itself may return it; both lead
    // to the plain call below.
    if (auto ex = reinterpret_cast<Ex>(GetProcAddress(lib, "VQ_UpdateNowEx")))
        result = ex(first, second);
    if (result == kUpdateNotAvailable) {
        *first = *second = 0;
        // The plain call yields no values, so those of the extended call were cleared first. An
        // extended 1779 with first 8, then a plain 0, ends as result 0 with values 0 and 0.
        if (auto plain = reinterpret_cast<Plain>(GetProcAddress(lib, "VQ_UpdateNow")))
            result = plain() == 0 ? 0 : kUpdateNotAvailable;
    }
    FreeLibrary(lib);
    return result;
}

} // namespace

void CDeskWardCliente::GestionarUpdateNow(bool finished) {
    if (!finished) {
        if (state_ == kStateUpdating || updateThread_.Running())
            return;
        // Updating from now on, so that the end finds state 5 however fast the request is.
        state_ = kStateUpdating;
        PrepararTextoIconoTaskbar();
        // If the thread cannot start, nothing will announce an end, so WMU_COGER_ESTADO is posted
        // here instead.
        if (!updateThread_.Start([this](StopToken) { HiloUpdateNow(); }) && window_)
            PostMessageA(window_, WMU_COGER_ESTADO, 0, 0);
        return;
    }
    if (state_ == kStateUpdating) {
        // Both waits are bounded, so a slow request cannot hold the caller for good. The animation
        // looks at its flag about every 200 ms, well within its second.
        updateThread_.Join(5000);
        animationThread_.Join(1000);
        // The exchange reads and clears the flag in one step, so a repeated end does not send the
        // same result twice.
        if (resultPending_.exchange(false))
            EnviarFinUpdateNow();
    }
    if (window_)
        PostMessageA(window_, WMU_COGER_ESTADO, 0, 0);
}

void CDeskWardCliente::HiloUpdateNow() {
    if (!animationThread_.Running()) {
        animate_ = true;
        animationThread_.Start([this](StopToken) { HiloAnimacionUpdate(); });
    }
    DWORD first = 0, second = 0;
    DWORD result = RequestUpdate(&first, &second);
    updateResult_ = result;
    updateFirst_ = first;
    updateSecond_ = second;
    // Set only after the three result fields, so whoever finds the flag true finds their values
    // complete.
    resultPending_ = true;
    // Cleared before the message is posted, so the animation is already ending when
    // GestionarUpdateNow(true) joins it.
    animate_ = false;
    if (window_)
        PostMessageA(window_, WMU_FINALIZAR_UPDATE_NOW, 0, 0);
}

void CDeskWardCliente::HiloAnimacionUpdate() {
    while (animate_) {
        CambiarIconoTaskbar(kStateUpdating, NIM_MODIFY, false);
        Sleep(kFrameMs);
    }
}

void CDeskWardCliente::EnviarFinUpdateNow() {
    FILETIME now{}, local{};
    GetSystemTimeAsFileTime(&now);
    FileTimeToLocalFileTime(&now, &local);
    DWORD session = GetCurrentSessionId();
    std::vector<uint8_t> packet = BuildUpdatePacket(
        session, local, MapUpdateResult(updateResult_, updateFirst_, updateSecond_));
    DispatchToInterfaceManager(installFolder_, packet);
}

} // namespace guardcli
