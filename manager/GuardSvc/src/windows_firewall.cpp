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

constexpr uint16_t kConflictPacketType = 7839;
constexpr uint16_t kConflictPacketSize = 420;
constexpr DWORD kOldestPolicy2Os = 129; // later than Windows Server 2003

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// COM for the duration of one call.
struct ComScope {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ~ComScope() {
        if (SUCCEEDED(hr))
            CoUninitialize();
    }
};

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
            if ((types & t) && SUCCEEDED(policy.p->get_FirewallEnabled(t, &enabled)))
                on = on || enabled != VARIANT_FALSE;
        }
        return on;
    }
    Ref<INetFwMgr> manager;
    Ref<INetFwPolicy> policy;
    Ref<INetFwProfile> profile;
    VARIANT_BOOL enabled = VARIANT_FALSE;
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
    namespace rp = common::request_packet;
    std::vector<uint8_t> b(kConflictPacketSize, 0);
    Put32(b, rp::kOffSignature, rp::kSignature);
    Put16(b, rp::kOffType, kConflictPacketType);
    Put16(b, rp::kOffVersion, rp::kVersion);
    Put16(b, rp::kOffSize, kConflictPacketSize);
    Put32(b, 36, 1);
    Put32(b, 40, 3);
    Put32(b, 44, 1);
    Put32(b, 76, localTime.dwLowDateTime);
    Put32(b, 80, localTime.dwHighDateTime);
    Put32(b, 116, 9);
    Put32(b, 120, 11);
    return b;
}

int NotificarConflictoFirewall() {
    FILETIME now{}, local{};
    GetSystemTimeAsFileTime(&now);
    FileTimeToLocalFileTime(&now, &local);
    const std::vector<uint8_t> packet = FirewallConflictPacket(local);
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
    for (int i = 0; i < kConflictTries && answer == kAnswerPending && !stop; ++i) {
        if (i > 0)
            Sleep(pauseMs);
        answer = ask();
    }
    return answer;
}

} // namespace guardsvc::winfw
