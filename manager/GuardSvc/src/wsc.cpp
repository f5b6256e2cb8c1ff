// Registration with the security centre.
#include "wsc.h"

#include "test_times.h"

#include "common/klt2wsc_mod.h"

#include <cstring>
#include <vector>

namespace guardsvc::wsc {
namespace {

// Registers up to three protections with the security centre through the bridge and keeps their
// states current. IniciarWSC fills the kept records, queries how they stand and then registers or
// updates them. RefrescarWSC later changes only the states and sends an update, once ready_ is
// set. Both work through AccionWSC, which copies the kept records into the bridge's raw layout and
// retries until the answer equals the kinds sent.
constexpr DWORD kAntivirus = 1, kFirewall = 2, kAntiSpyware = 4;
constexpr DWORD kQuery = 1, kRegister = 2, kUpdate = 4, kQueryForeign = 9;
constexpr size_t kText = 260;

// {208F4477-D1F0-411A-8D21-0367EC0D3D43} and {3503ACDE-020C-4FD4-BD8E-D011C03E7677}
const GUID kAntivirusGuid = {
    0x208F4477, 0xD1F0, 0x411A, {0x8D, 0x21, 0x03, 0x67, 0xEC, 0x0D, 0x3D, 0x43}};
const GUID kAntivirusGuid8 = {
    0x3503ACDE, 0x020C, 0x4FD4, {0xBD, 0x8E, 0xD0, 0x11, 0xC0, 0x3E, 0x76, 0x77}};
// {FE6602D3-1E71-4EBB-B4E3-D1C9CBDAF0A1}
const GUID kAntiSpywareGuid = {
    0xFE6602D3, 0x1E71, 0x4EBB, {0xB4, 0xE3, 0xD1, 0xC9, 0xCB, 0xDA, 0xF0, 0xA1}};
// {7B090DC0-8905-4BAF-8040-FD98A41C8FB8}
const GUID kFirewallGuid = {
    0x7B090DC0, 0x8905, 0x4BAF, {0x80, 0x40, 0xFD, 0x98, 0xA4, 0x1C, 0x8F, 0xB8}};

const BYTE* Bytes(const GUID& g) {
    return reinterpret_cast<const BYTE*>(&g);
}

// The bridge's record with buffers of its own.
struct Copy {
    // The bridge gets this struct by raw address, so the order and types of the fields must stay
    // as they are.
    DWORD action;
    SHORT code;
    const BYTE* guid;
    char* company;
    char* version;
    char* product;
    int upToDate;
    int enabled;
    char* texts[4];
};
// Seven texts for each record: company, version and product, then the four of Copy::texts.
struct Buffers {
    char text[7][kText] = {};
};

SHORT Code(DWORD kind, DWORD action) {
    const bool fw = kind == kFirewall;
    switch (action) {
    case kQuery:
    case kQueryForeign:
        return 14;
    case kRegister:
        return fw ? 1071 : 1087;
    default:
        return fw ? 1056 : 1072;
    }
}

// Text beyond 259 characters is cut; strncpy writes no terminator in that case, hence the explicit
// one.
void Fill(char* dst, const std::string& s) {
    std::strncpy(dst, s.c_str(), kText - 1);
    dst[kText - 1] = '\0';
}

// Bridge use for one operation.
struct Bridge {
    // Only a successful KLT2WSC_Inicializar is paired with KLT2WSC_Finalizar, which keeps the
    // counted loads balanced.
    explicit Bridge(const std::string& folder) : ok(KLT2WSC_Inicializar(folder.c_str())) {}
    ~Bridge() {
        if (ok)
            KLT2WSC_Finalizar();
    }
    bool ok;
};

} // namespace

bool UpToDate(uint64_t signatureSeconds, uint64_t nowSeconds) {
    // Signed, because a signature dated after now would wrap in unsigned arithmetic. Such a date
    // passes too within the same limit: 259199 s either way is up to date, 259200 s is not.
    const int64_t diff = static_cast<int64_t>(nowSeconds) - static_cast<int64_t>(signatureSeconds);
    return diff < 259200 && diff > -259200;
}

bool SecurityCentre::Listed(const Kept& k) const {
    return k.used && (supported_ & static_cast<int>(k.kind));
}

void SecurityCentre::IniciarWSC(const Product& p) {
    product_ = p;
    sleepMs_ = TestTime("wsc_retry", 1000);
    // Held for the whole sequence, since Unregister opens no bridge of its own; AccionWSC nests
    // another. If a first start fails here, ready_ stays false and RefrescarWSC does nothing.
    Bridge bridge(folder_);
    if (!bridge.ok)
        return;
    supported_ = KLT2WSC_EstaSoportadoWSC();
    const GUID& av = p.productCode == 8 ? kAntivirusGuid8 : kAntivirusGuid;
    for (Kept& k : kept_)
        k = Kept{};
    if (p.antivirusInstalled) {
        if (supported_ & kAntivirus)
            kept_[0] = Kept{true, kAntivirus, Bytes(av), p.company, p.version, p.application, 0, 0};
        if (supported_ & kAntiSpyware)
            kept_[1] = Kept{
                true, kAntiSpyware, Bytes(kAntiSpywareGuid), p.company, p.version, p.application, 0,
                0};
    }
    if ((supported_ & kFirewall) && p.firewallInstalled)
        kept_[2] =
            Kept{true, kFirewall, Bytes(kFirewallGuid), p.company, p.version, p.firewallApplication,
                 0,    0};
    const bool vistaSp = p.osCode == 256 && p.servicePack != 0;
    // Here all three entries are first removed through KLT2WSC_DesregistrarWMI, whether or not the
    // matching product is installed.
    if (vistaSp) {
        Unregister(kAntivirus, Bytes(kAntivirusGuid), true);
        Unregister(kAntiSpyware, Bytes(kAntiSpywareGuid), true);
        Unregister(kFirewall, Bytes(kFirewallGuid), true);
    }
    int state = AccionWSC(kQuery, 3);
    // Even a matching registration gets an update on these systems: the states are set to 1 and
    // the state is changed so that the update branch below runs. With a lower osCode,
    // eWSCRegistrado sends nothing here.
    if (state == eWSCRegistrado && (p.osCode > 256 || vistaSp)) {
        for (int i = 0; i < 2; ++i)
            kept_[i].upToDate = kept_[i].enabled = 1;
        kept_[2].enabled = 1;
        state = eWSCMalRegistrado;
    }
    // This state means that the extra query in AccionWSC found a firewall under the antivirus
    // GUID. That entry is removed, and the update branch, which must therefore come after, sends
    // the current records.
    if (state == eWSCAntiguoFirewallRegistrado) {
        if (kept_[2].used)
            Unregister(kFirewall, Bytes(kAntivirusGuid), false);
        state = eWSCMalRegistrado;
    }
    if (state == eWSCMalRegistrado) {
        AccionWSC(kUpdate, 3);
    } else if (state == eWSCError || state == eWSCNoRegistrado) {
        // A failed query is handled like an empty one. The states of 1 hold until RefrescarWSC
        // brings the live ones.
        for (Kept& k : kept_)
            k.upToDate = k.enabled = 1;
        AccionWSC(kRegister, 3);
    }
    ready_ = true;
}

void SecurityCentre::Unregister(DWORD kind, const BYTE* guid, bool olderStore) {
    // The entry points straight at the GUID here, while those of AccionWSC point at Copy records.
    Klt2WscEntry e{kind, const_cast<BYTE*>(guid)};
    Klt2WscList list{1, &e};
    if (olderStore)
        KLT2WSC_DesregistrarWMI(&list);
    else
        KLT2WSC_Desregistrar(&list);
}

int SecurityCentre::AccionWSC(DWORD action, int tries) {
    Bridge bridge(folder_);
    if (!bridge.ok)
        return eWSCError;
    std::vector<Copy> copies;
    std::vector<Buffers> buffers;
    std::vector<int> which;
    // Room for the most there can be, three kept records and one extra query. Copies hold pointers
    // into the elements of buffers, so a reallocation there could leave them dangling.
    copies.reserve(4);
    buffers.reserve(4);
    int expected = 0;
    auto add = [&](const Kept& k, DWORD act, const BYTE* guid) {
        buffers.emplace_back();
        Buffers& b = buffers.back();
        if (act != kQueryForeign) { // a foreign entry's texts are what the bridge finds
            Fill(b.text[0], k.company);
            Fill(b.text[1], k.version);
            Fill(b.text[2], k.product);
        }
        copies.push_back(Copy{act,
                              Code(k.kind, act),
                              guid,
                              b.text[0],
                              b.text[1],
                              b.text[2],
                              k.upToDate,
                              k.enabled,
                              {b.text[3], b.text[4], b.text[5], b.text[6]}});
    };
    for (int i = 0; i < 3; ++i) {
        if (!Listed(kept_[i]))
            continue;
        add(kept_[i], action, kept_[i].guid);
        which.push_back(i);
        // The answer must equal the OR of the kinds sent: antivirus (1) and firewall (2) expect 3,
        // so an answer of 1 is tried again.
        expected |= static_cast<int>(kept_[i].kind);
    }
    bool foreign = false;
    // Asks in addition whether a firewall is listed under the antivirus GUID. It must be added
    // last: the code below finds it as copies.back() and by its index beyond which.
    if (action == kQuery && product_.productCode != 8 && Listed(kept_[2])) {
        add(kept_[2], kQueryForeign, Bytes(kAntivirusGuid));
        foreign = true;
    }
    if (copies.empty())
        return eWSCError;
    std::vector<Klt2WscEntry> entries;
    // Built only once copies is complete, so that the addresses taken here stay valid.
    for (size_t i = 0; i < copies.size(); ++i)
        entries.push_back(
            Klt2WscEntry{i < which.size() ? kept_[which[i]].kind : kFirewall, &copies[i]});
    Klt2WscList list{static_cast<DWORD>(entries.size()), entries.data()};
    // Stays so when stop is set or no answer matches, which IniciarWSC takes as a reason to
    // register.
    int state = eWSCNoRegistrado;
    for (int t = 0; t < tries; ++t) {
        if (stop_ && *stop_)
            break;
        const int answer = KLT2WSC_Gestionar(&list);
        if (answer == expected) {
            state = eWSCRegistrado;
            if (action == kQuery) {
                for (size_t i = 0; i < which.size(); ++i) {
                    const Kept& k = kept_[which[i]];
                    const Copy& c = copies[i];
                    bool same =
                        k.company == c.company && k.version == c.version && k.product == c.product;
                    for (char* t4 : c.texts)
                        same = same && t4[0] == '\0'; // the kept records' are empty
                    if (!same)
                        state = eWSCMalRegistrado;
                }
                // Tested after the comparison so that it outranks eWSCMalRegistrado. The product
                // buffer of this query started empty, so any text in it came from the bridge.
                if (foreign && std::strstr(copies.back().product, "Firewall"))
                    state = eWSCAntiguoFirewallRegistrado;
            }
            break;
        }
        // No wait after the last try: three tries cost two pauses.
        if (t + 1 < tries)
            Sleep(sleepMs_);
    }
    return state;
}

void SecurityCentre::RefrescarWSC(const States& s) {
    if (!ready_ || !supported_ || (!product_.antivirusInstalled && !product_.firewallInstalled))
        return;
    kept_[0].upToDate = s.upToDate;
    kept_[0].enabled = s.antivirusEnabled;
    kept_[1].upToDate = s.upToDate;
    kept_[1].enabled = s.antiSpywareEnabled;
    // The firewall's upToDate is not touched and keeps the value IniciarWSC left.
    kept_[2].enabled = s.firewallEnabled;
    AccionWSC(kUpdate, 3);
}

} // namespace guardsvc::wsc
