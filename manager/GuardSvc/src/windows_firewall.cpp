// The Windows Firewall through the layer's firewall classes, and the conflict question.
#include "windows_firewall.h"

#include "imanager.h"
#include "service_mgmt.h"

#include "common/imbridge_mod.h"
#include "common/os_info.h"
#include "common/request_packet.h"

#include "platform/win32/netfw.h"

namespace guardsvc::winfw {
namespace {

// Reads and switches the Windows Firewall through COM, and puts the firewall conflict question to
// the interface manager. Reading and switching both choose between INetFwPolicy2 and the older
// INetFwMgr chain by OS code. The question has three layers: FirewallConflictPacket builds the
// packet, NotificarConflictoFirewall sends it once, and PreguntarConflicto repeats the function it
// is given while the answer is pending. Nothing is kept between calls.
constexpr int16_t kConflictPacketType = 7839;
constexpr uint16_t kConflictPacketSize = 420;
constexpr DWORD kOldestPolicy2Os = 129; // later than Windows Server 2003

// COM for the duration of one call.
struct ComScope {
    // S_FALSE, given when the thread already has COM in this mode, is a success too and needs its
    // CoUninitialize. RPC_E_CHANGED_MODE is a failure and must not be balanced.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ~ComScope() {
        if (SUCCEEDED(hr))
            CoUninitialize();
    }
};

// Declare it after ComScope: locals are destroyed in reverse order, so each Release comes before
// CoUninitialize.
template <class T> struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p)
            p->Release();
    }
};

bool Later() {
    return GetOSCode() >= kOldestPolicy2Os;
}

} // namespace

bool EstaFirewallWindowsActivado() {
    ComScope com;
    if (Later()) {
        Ref<INetFwPolicy2> policy;
        if (FAILED(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_INetFwPolicy2, reinterpret_cast<void**>(&policy.p))))
            return false;
        long types = 0;
        if (FAILED(policy.p->get_CurrentProfileTypes(&types)))
            return false;
        bool on = false;
        for (NET_FW_PROFILE_TYPE2 t :
             {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_PUBLIC}) {
            VARIANT_BOOL enabled = VARIANT_FALSE;
            // types is a bit mask, as several profiles can be current at once: domain (1) and
            // public (4) give 5, and private (2) is skipped. A profile whose state cannot be read
            // counts as off.
            if ((types & t) && SUCCEEDED(policy.p->get_FirewallEnabled(t, &enabled)))
                on = on || enabled != VARIANT_FALSE;
        }
        return on;
    }
    Ref<INetFwMgr> manager;
    Ref<INetFwPolicy> policy;
    Ref<INetFwProfile> profile;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    // Each call needs the pointer filled by the one before, so the chain stops at the first
    // failure.
    return SUCCEEDED(CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr,
                                      reinterpret_cast<void**>(&manager.p))) &&
           SUCCEEDED(manager.p->get_LocalPolicy(&policy.p)) &&
           SUCCEEDED(policy.p->get_CurrentProfile(&profile.p)) &&
           SUCCEEDED(profile.p->get_FirewallEnabled(&enabled)) && enabled != VARIANT_FALSE;
}

bool CambiarFirewallWindows(bool on) {
    ComScope com;
    const VARIANT_BOOL value = on ? VARIANT_TRUE : VARIANT_FALSE;
    if (Later()) {
        Ref<INetFwPolicy2> policy;
        if (FAILED(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_INetFwPolicy2, reinterpret_cast<void**>(&policy.p))))
            return false;
        bool all = true;
        // The put call stands left of && so that it still runs after an earlier profile has
        // failed.
        for (NET_FW_PROFILE_TYPE2 t :
             {NET_FW_PROFILE2_PUBLIC, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_DOMAIN})
            all = SUCCEEDED(policy.p->put_FirewallEnabled(t, value)) && all;
        return all;
    }
    Ref<INetFwMgr> manager;
    Ref<INetFwPolicy> policy;
    Ref<INetFwProfile> profile;
    return SUCCEEDED(CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr,
                                      reinterpret_cast<void**>(&manager.p))) &&
           SUCCEEDED(manager.p->get_LocalPolicy(&policy.p)) &&
           SUCCEEDED(policy.p->get_CurrentProfile(&profile.p)) &&
           SUCCEEDED(profile.p->put_FirewallEnabled(value));
}

std::vector<uint8_t> FirewallConflictPacket(const FILETIME& localTime) {
    common::request_packet::RequestPacketWriter w(kConflictPacketType, 0, kConflictPacketSize);
    w.put32(36, 1);
    w.put32(40, 3);
    w.put32(44, 1);
    w.put32(76, localTime.dwLowDateTime);
    w.put32(80, localTime.dwHighDateTime);
    w.put32(116, 9);
    w.put32(120, 11);
    return w.take();
}

int NotificarConflictoFirewall() {
    FILETIME now{}, local{};
    GetSystemTimeAsFileTime(&now);
    FileTimeToLocalFileTime(&now, &local);
    const std::vector<uint8_t> packet = FirewallConflictPacket(local);
    // Set only when the lambda runs, so an answer counts only if a dispatch was made, whatever
    // WithInterfaceManager returns otherwise.
    bool opened = false;
    int answer = WithInterfaceManager(InstallFolder(), [&](HANDLE im) {
        opened = true;
        return IMBRIDGE_MOD_ImDispatchRequest(im, packet.data());
    });
    return opened ? answer : kNoInterfaceManager;
}

int PreguntarConflicto(const std::function<int()>& ask, const std::atomic<bool>& stop,
                       DWORD pauseMs) {
    int answer = kAnswerPending;
    // No pause precedes the first try: 46 pending answers at 1000 ms cost 45 pauses. stop is
    // tested before the pause, so a pause under way is finished and followed by one more question.
    // With stop set on entry nothing is asked and the result is kAnswerPending.
    for (int i = 0; i < kConflictTries && answer == kAnswerPending && !stop; ++i) {
        if (i > 0)
            Sleep(pauseMs);
        answer = ask();
    }
    return answer;
}

} // namespace guardsvc::winfw
