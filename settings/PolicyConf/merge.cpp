// Merge request, merge answer and the produced-file list.
#include "merge.h"

#include "adapters.h"
#include "policy_store.h"
#include "value_tables.h"

#include "common/cfgstore_mod.h"
#include "common/registry_helpers.h"

#include <cstdio>
#include <cstring>

namespace policyconf {

namespace {

// Ties one bit of the merger's produced mask to the config type and the file name reported for it.
struct MergeBit {
    uint32_t bit;
    int configType;
    const char* file;
};
constexpr MergeBit kMergeBits[] = {{1, 256, "Firewall.XML"}, {2, 64, "KLTProt.XML"},
                                   {4, 0, "Unknown"},        {8, 128, "CRL.XML"},
                                   {16, 2048, "Alerts.XML"}, {32, 4096, "Groups.XML"}};

void VersionBytes(uint8_t out[3]) {
    out[0] = out[1] = out[2] = 0;
    char text[64] = {};
    DWORD size = sizeof text;
    if (!RegReadSzHKLM(kProductKeyPath, "Version", text, &size))
        return;
    text[9] = '\0';
    unsigned a = 0, b = 0, c = 0;
    if (std::sscanf(text, "%u.%u.%u", &a, &b, &c) == 3) {
        out[0] = uint8_t(a);
        out[1] = uint8_t(b);
        out[2] = uint8_t(c);
    }
}

} // namespace

// Loads the merger library, runs one merge and unloads it again, also when no merger object could
// be obtained. The request is wiped before it is filled, so values set by the caller are lost.
bool MergePolicies(const std::string& installDir, DWORD productId, MergeRequest& r) {
    if (!CargarScanListMerger(installDir.c_str()))
        return false;
    bool ok = false;
    void* merger = SLM_GetScanListMerger();
    if (merger) {
        const std::string works = installDir + "Works\\";
        const std::string sig = installDir + "Policies.SIG";
        const std::string global = works + "JOB_OSGlobal";
        const std::string shield = works + "JOB_OSShield";
        const std::string firewall = works + "JOB_Firewall";
        std::memset(&r, 0, sizeof r);
        r.size = sizeof r;
        r.filesToMerge = productId == 8 ? 17 : 63;
        // The product kind selects the inputs: kind 3 (product 8) passes the firewall path alone,
        // the other kinds pass the two JOB_OS paths and no firewall path.
        r.productKind = productId == 6 ? 2 : productId == 8 ? 3 : 1;
        VersionBytes(r.version);
        r.worksFolder = works.c_str();
        r.policiesSig = sig.c_str();
        r.osGlobal = r.productKind == 3 ? nullptr : global.c_str();
        r.osShield = r.productKind == 3 ? nullptr : shield.c_str();
        r.firewall = r.productKind == 3 ? firewall.c_str() : nullptr;
        ok = SLM_Merge(merger, &r) == 0;
        SLM_ReleaseScanListMerger(&merger);
        // These pointers refer to the local strings above. They are cleared because r outlives
        // this function and its callers go on reading the answer fields.
        r.worksFolder = r.policiesSig = r.osGlobal = r.osShield = r.firewall = nullptr;
    }
    DescargarScanListMerger();
    return ok;
}

// A mask of 17 (16 + 1) yields two entries, Firewall.XML and Alerts.XML. Bits without a table row
// are ignored.
std::vector<MergeInfoEntry> BuildMergeInfo(const std::string& installDir, uint32_t mask) {
    std::vector<MergeInfoEntry> out;
    for (const MergeBit& b : kMergeBits) {
        if (!(mask & b.bit))
            continue;
        MergeInfoEntry e{};
        e.configType = b.configType;
        std::snprintf(e.path, sizeof e.path, "%sWorks\\%s", installDir.c_str(), b.file);
        out.push_back(e);
    }
    return out;
}

// The store is opened and read, changed through PolicyStore, then saved and closed. The saving
// step must come after the last write, and the library is finalised even when no handle was
// obtained.
void StoreMergeAnswer(const std::string& installDir, const MergeRequest& r) {
    if (CFGSTORE_MOD_Inicializar(nullptr, installDir.c_str(), kCfgStoreNoDefaultHandle,
                                 "PolicyConf") != 0)
        return;
    CfgStoreFunctions f = CFGSTORE_MOD_Funciones();
    CFGSTORE_HANDLE h = f.Open ? f.Open() : nullptr;
    if (h) {
        f.ReadConfigFile(h, nullptr, nullptr);
        PolicyStore s(f, h);
        s.SetDWORD(1, 0x4000b, r.switch4000b ? 1 : 0);
        s.SetDWORD(1, 0x40010, r.switch40010 ? 1 : 0);
        const DWORD mode = r.localFirewall ? 1 : 2;
        // Read before the new mode is written, since the comparison below needs the previous one.
        // The two switches set there are touched only on a change to local mode, so repeating the
        // same answer leaves them as they are.
        const DWORD old = s.GetDWORD(0x2006, 0xA0006);
        s.SetDWORD(0x2006, 0xA0006, mode);
        if (r.localFirewall) {
            s.SetDWORD(0x2006, 0xA0007, 1);
            if (old != mode) {
                s.SetDWORD(0x2004, 0x80001, 1);
                s.SetDWORD(0x2006, 0xA0005, 1);
            }
        } else {
            s.SetDWORD(0x2006, 0xA0007, DWORD(FirewallModeCode(int(r.firewallMode))));
            const int kind = NetworkKindCode(int(r.networkKind));
            s.SetDWORD(0x2006, 0xA0008, DWORD(kind));
            Environment env;
            env.installDir = installDir;
            ApplyNetworkKindToAdapters(env, kind, 2, NetworkKindCode(int(r.firewallMode)));
        }
        f.SaveConfigFile(h, nullptr);
        f.Close(h);
    }
    CFGSTORE_MOD_Finalizar();
}

} // namespace policyconf
