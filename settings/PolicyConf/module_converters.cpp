// Converters of the protection modules, the checkpoint, the quarantine and the product-wide
// settings.
#include "converters.h"

#include "records.h"
#include "restore_folder.h"
#include "value_tables.h"

#include <arpa/inet.h>
#include <cstring>

namespace policyconf {

namespace {

constexpr DWORD kGeneral = 1;

// The converters that use this call it before their first store write, so a document with the
// wrong root leaves the store unchanged.
bool RootExists(Conversion& c) {
    return c.doc.Exists(c.root.c_str());
}

// False both for an absent value and for a text AccessActionCode does not know, which it reports
// with a negative code. Nothing is written in either case.
bool ConvertAccessAction(Conversion& c, DWORD item, const std::string& sub) {
    std::optional<std::string> text = c.ReadString(sub);
    if (!text)
        return false;
    const int code = AccessActionCode(*text);
    return code >= 0 && c.SetDWORD(c.section, item, DWORD(code));
}

// The names decide how many records there are; MAC addresses and platforms are matched to them by
// position. Without names the stored list is emptied, and that counts as success.
bool ConvertComputerList(Conversion& c, DWORD item, const std::string& sub) {
    auto names = c.ReadStringList(sub + "/Name");
    // The comma expression marks the write failure and still yields false as the result.
    if (!names)
        return c.store.SetStructArray(c.section, item, nullptr, 0, sizeof(ComputerRecord)) ||
               (c.writeFailed = true, false);
    auto macs = c.ReadStringList(sub + "/MAC").value_or(std::vector<std::string>{});
    auto platforms = c.ReadStringList(sub + "/Platform").value_or(std::vector<std::string>{});
    std::vector<ComputerRecord> records(names->size());
    for (size_t i = 0; i < names->size(); ++i) {
        ComputerRecord& r = records[i];
        // Zeroing the record first fills the rest of a short name, and a MAC that has no
        // counterpart stays all zero.
        std::memset(&r, 0, sizeof r);
        r.platform = i < platforms.size() ? std::atoi(platforms[i].c_str()) : 0;
        // Copies at most the size of the field. A text that fills it completely has no terminating
        // zero.
        std::memcpy(r.name, (*names)[i].data(), std::min(sizeof r.name, (*names)[i].size()));
        if (i < macs.size())
            std::memcpy(r.mac, macs[i].data(), std::min(sizeof r.mac, macs[i].size()));
    }
    const bool ok = c.store.SetStructArray(c.section, item, records.data(), DWORD(records.size()),
                                           sizeof(ComputerRecord));
    if (!ok)
        c.writeFailed = true;
    return ok;
}

uint32_t HostAddress(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

// When not active, the policy's ranges are not read and an empty list is written, which removes
// those stored earlier. A beginning without a matching end gets 0 as its end.
bool ConvertIpRanges(Conversion& c, DWORD item, const std::string& sub, bool active) {
    std::vector<IpRangeRecord> ranges;
    if (active) {
        auto begins = c.ReadStringList(sub + "/Beginning").value_or(std::vector<std::string>{});
        auto ends = c.ReadStringList(sub + "/End").value_or(std::vector<std::string>{});
        for (size_t i = 0; i < begins.size(); ++i)
            ranges.push_back({HostAddress(begins[i]), i < ends.size() ? HostAddress(ends[i]) : 0});
    }
    const bool ok =
        c.store.SetStructArray(c.section, item, ranges.empty() ? nullptr : ranges.data(),
                               DWORD(ranges.size()), sizeof(IpRangeRecord));
    if (!ok)
        c.writeFailed = true;
    return ok;
}

} // namespace

// Succeeds as soon as the root exists. The results of the two writers are not used here, so an
// absent setting is no failure; a store write that fails is recorded in Conversion::writeFailed.
bool ConvertBehaviourJob(Conversion& c) {
    if (!RootExists(c))
        return false;
    c.BoolToStore(c.section, 0x70001, "/Active");
    c.StringListToStore(c.section, 0x79002, "/Processes/Process/Name");
    return true;
}

// Stores the path of the policy file along with the switch. Only the path write decides the
// result.
bool ConvertCrlJob(Conversion& c) {
    if (!RootExists(c))
        return false;
    c.BoolToStore(c.section, 0xB0001, "/Active");
    return c.SetString(c.section, 0xB8002, c.policyPath.c_str());
}

// Writes to the fixed section 0x2006, not to the section of the conversion, and stores just the
// path of the policy file.
bool ConvertFirewallRulesJob(Conversion& c) {
    if (!RootExists(c))
        return false;
    return c.SetString(0x2006, 0xA8003, c.policyPath.c_str());
}

// Checks the root and writes nothing to the store.
bool ConvertNetVirusJob(Conversion& c) {
    return RootExists(c);
}

// Does not look into the document: the path is stored whether or not the expected root exists.
bool ConvertGroupsJob(Conversion& c) {
    return c.SetString(0x2007, 0xB8003, c.policyPath.c_str());
}

// Shared by the firewall job and the alerts file, with the section as parameter. The four switches
// and the server name count for the result; the address lists and the login data do not.
bool ConvertAlertTargets(Conversion& c, DWORD s) {
    const bool netMs = c.BoolToStore(s, 0x30006, "/AlertsNetMS/Active");
    c.JoinedListToStore(s, 0x38005, "/AlertsNetMS/Addresses/Address", ';');
    bool local = false;
    // The general local switch comes first. If it is on, a switch specific to the section may
    // refine it: in section 0x2003, ActiveMalware set to false stores 0. Section 0x2005 has no
    // such path and gets 1, as does a section whose specific value cannot be stored. Note that
    // netMs tells whether the network switch was found and written, not whether it is on.
    if (c.ReadBool("/AlertsLocal/Active", false)) {
        const char* path = s == 0x2003                  ? "/AlertsLocal/ActiveMalware"
                           : s == 0x2004 || s == 0x2006 ? "/AlertsLocal/ActiveNetVirus"
                           : s == 0x2007                ? "/AlertsLocal/ActiveResources"
                                                        : nullptr;
        local = path && netMs && c.BoolToStore(s, 0x30001, path);
        if (!local)
            local = c.SetDWORD(s, 0x30001, 1);
    } else {
        local = c.SetDWORD(s, 0x30001, 0);
    }
    const bool smtp = c.BoolToStore(s, 0x30002, "/AlertsSMTP/Active");
    c.JoinedListToStore(s, 0x38002, "/AlertsSMTP/Addresses/ElementName", ';');
    const bool server = c.StringToStore(s, 0x38004, "/AlertsSMTP/Server");
    if (c.ReadBool("/AlertsSMTP/Authentication/Active", false)) {
        c.StringToStore(s, 0x38009, "/AlertsSMTP/Authentication/User");
        c.StringToStore(s, 0x3800A, "/AlertsSMTP/Authentication/Password", true);
    } else {
        // Without authentication, empty strings replace a user and password left by an earlier
        // policy.
        c.SetString(s, 0x38009, "");
        c.SetString(s, 0x3800A, "");
    }
    return netMs && local && smtp && server;
}

bool ConvertModuleAlertsFile(Conversion& c) {
    if (!RootExists(c))
        return false;
    // The results are ignored on purpose of the loop's shape: one section that fails does not keep
    // the following ones from being written.
    for (DWORD s : {0x2003u, 0x2004u, 0x2005u, 0x2006u, 0x2007u})
        ConvertAlertTargets(c, s);
    return true;
}

// Switches between local (1) and administrator (2) control in item 0xA0006. While the
// administrator is in control, 0xA0009, 0xA0010 and 0x80003 keep the last local values of 0xA0001,
// 0xA0005 and 0x80001. Example: local values 1, 1, 0 are saved on the change to mode 2 and copied
// back unchanged on the return to mode 1.
bool ConvertFirewallJob(Conversion& c) {
    try {
        if (!RootExists(c))
            return false;
        constexpr DWORD fw = 0x2006, nv = 0x2004;
        const bool local = c.ReadBool("/LocalConfig", false);
        const DWORD mode = local ? 1 : 2;
        // Must be read before the next line overwrites the item, or a change of mode could no
        // longer be noticed.
        const DWORD old = c.store.GetDWORD(fw, 0xA0006);
        bool ok = c.SetDWORD(fw, 0xA0006, mode);
        const bool changed = old != mode;
        if (local) {
            ok = c.SetDWORD(fw, 0xA0007, 1) && ok;
            // Restores only on the change of mode. A repeated local policy leaves alone what was
            // set locally in the meantime.
            if (changed) {
                const DWORD saved = c.store.GetDWORD(fw, 0xA0009);
                ok = c.SetDWORD(fw, 0xA0001, saved) && ok;
                // With the firewall saved as off, the two dependent switches go to 0 without
                // reading their saved values.
                if (saved == 0) {
                    ok = c.SetDWORD(nv, 0x80001, 0) && ok;
                    ok = c.SetDWORD(fw, 0xA0005, 0) && ok;
                } else {
                    ok = c.SetDWORD(nv, 0x80001, c.store.GetDWORD(nv, 0x80003)) && ok;
                    ok = c.SetDWORD(fw, 0xA0005, c.store.GetDWORD(fw, 0xA0010)) && ok;
                }
            }
        } else {
            // Saving has to precede the writes of the policy values below and happen only on the
            // change of mode. On a second administrator policy the live items already hold
            // administrator values, and saving those would destroy the local ones.
            if (changed) {
                const DWORD on = c.store.GetDWORD(fw, 0xA0001);
                ok = c.SetDWORD(fw, 0xA0009, on) && ok;
                if (on == 0) {
                    ok = c.SetDWORD(nv, 0x80003, 0) && ok;
                    ok = c.SetDWORD(fw, 0xA0010, 0) && ok;
                } else {
                    ok = c.SetDWORD(nv, 0x80003, c.store.GetDWORD(nv, 0x80001)) && ok;
                    ok = c.SetDWORD(fw, 0xA0010, c.store.GetDWORD(fw, 0xA0005)) && ok;
                }
            }
            const bool active = c.ReadBool("/Active", false);
            ok = c.SetDWORD(fw, 0xA0001, active) && ok;
            // An inactive firewall forces both dependent switches to 0, whatever the document says
            // about IDS and NetVirus. The NetVirus switch lives in the other section, 0x2004.
            if (active) {
                ok = c.SetDWORD(fw, 0xA0005, c.ReadBool("/IDS/Active", false)) && ok;
                ok = c.SetDWORD(nv, 0x80001, c.ReadBool("/NetVirus/Active", false)) && ok;
            } else {
                ok = c.SetDWORD(nv, 0x80001, 0) && ok;
                ok = c.SetDWORD(fw, 0xA0005, 0) && ok;
            }
            const int m = c.ReadInt("/Mode", 0);
            ok = c.SetDWORD(fw, 0xA0007, DWORD(FirewallModeCode(m))) && ok;
            const int k = NetworkKindCode(c.ReadInt("/NetKind", 0));
            // Neither this write nor the adapter call enters ok, so the result of the job does not
            // depend on them.
            c.SetDWORD(fw, 0xA0008, DWORD(k));
            if (c.env.applyNetworkKind)
                c.env.applyNetworkKind(c.env, k, 2, NetworkKindCode(m));
        }
        // Kept in its own variable so that the alert targets are written in both modes, even if ok
        // is already false.
        const bool alerts = ConvertAlertTargets(c, fw);
        // The double slash is the XPath descendant step: Subject is found at any depth below
        // AlertsSMTP.
        if (auto subject = c.ReadString("/AlertsSMTP//Subject"))
            c.SetString(fw, 0x3800B, subject->c_str());
        // Comes after the store writes above and is sent in administrator mode even when some of
        // them failed.
        if (!local && c.env.notifyFirewallConsole)
            c.env.notifyFirewallConsole();
        return ok && alerts;
    } catch (...) {
        return false;
    }
}

// Writes the main switch, then the checkups, computer lists, address ranges and alerts. Writes
// made before a failure are not undone, so false can leave the section partly updated.
bool ConvertCheckpoint(Conversion& c) {
    try {
        if (!RootExists(c))
            return false;
        const DWORD s = c.section;
        bool found = false;
        // The stored state is the default, so a document without GlobalActive keeps the present
        // setting. found holds the answer of the last read: if the global switch is on, /Active
        // must be present too, otherwise the conversion fails.
        bool active = c.ReadBool("/GlobalActive", c.store.GetDWORD(s, 0xE0001) != 0, &found);
        if (active)
            active = c.ReadBool("/Active", true, &found);
        if (!found)
            return false;
        if (!c.SetDWORD(s, 0xE0001, active))
            return false;
        // A switched-off checkpoint needs nothing more; the remaining items keep their stored
        // values.
        if (!active)
            return true;
        bool failed = false;
        // Protection checkups.
        bool present = false;
        const bool checkups = c.ReadBool("/ProtectionsCheckups/Active", false, &present);
        // An absent switch is an error, while a present one set to false is valid and turns both
        // checkups off in the else branch.
        if (!present)
            failed = true;
        else if (checkups) {
            bool av = false;
            failed =
                !c.BoolToStore(s, 0xE0003, "/ProtectionsCheckups/AntivirusCheckup/Active", &av);
            // The actions are required only for a checkup that is on. The first one that is
            // missing or unknown stops the rest.
            if (av && !failed)
                for (auto [item, path] :
                     {std::pair{0xE0004u,
                                "/ProtectionsCheckups/AntivirusCheckup/NoInstalledAction"},
                      std::pair{0xE0005u,
                                "/ProtectionsCheckups/AntivirusCheckup/NoActivatedAction"},
                      std::pair{0xE0006u, "/ProtectionsCheckups/AntivirusCheckup/NoUpdatedAction"}})
                    if (!failed && !ConvertAccessAction(c, item, path))
                        failed = true;
            bool fw = false;
            if (!c.BoolToStore(s, 0xE0007, "/ProtectionsCheckups/FirewallCheckup/Active", &fw))
                failed = true;
            if (fw && !failed)
                for (auto [item, path] :
                     {std::pair{0xE0008u, "/ProtectionsCheckups/FirewallCheckup/NoInstalledAction"},
                      std::pair{0xE0009u,
                                "/ProtectionsCheckups/FirewallCheckup/NoActivatedAction"}})
                    if (!failed && !ConvertAccessAction(c, item, path))
                        failed = true;
        } else {
            // Clears the two checkup switches but leaves their stored actions in place.
            failed = !c.SetDWORD(s, 0xE0003, 0) || !c.SetDWORD(s, 0xE0007, 0);
        }
        // Malware checkups.
        struct Kind {
            // The item of the switch; the next two items hold the actions for deleted and not
            // deleted malware. HasVirus uses 0xE000A, 0xE000B and 0xE000C, so HasSpyware starts at
            // 0xE000D. A new kind needs three consecutive free items.
            DWORD active;
            const char* name;
        };
        static constexpr Kind kKinds[] = {{0xE000A, "HasVirus"},
                                          {0xE000D, "HasSpyware"},
                                          {0xE0010, "HasDialers"},
                                          {0xE0013, "HasHackingTools"},
                                          {0xE0016, "HasOSExploits"}};
        if (!failed) {
            const bool malware = c.ReadBool("/MalwareCheckups/Active", false, &present);
            if (!present)
                failed = true;
            else if (malware) {
                for (const Kind& k : kKinds) {
                    const std::string base = std::string("/MalwareCheckups/") + k.name;
                    bool on = false;
                    if (!c.BoolToStore(s, k.active, base + "/Active", &on))
                        failed = true;
                    // After a first failure, the switches of the remaining kinds are still written
                    // but their actions are not.
                    if (on && !failed &&
                        (!ConvertAccessAction(c, k.active + 1, base + "/OnDeleteAction") ||
                         !ConvertAccessAction(c, k.active + 2, base + "/OnNoDeleteAction")))
                        failed = true;
                }
            } else {
                for (const Kind& k : kKinds)
                    failed = !c.SetDWORD(s, k.active, 0) || failed;
            }
        }
        // An empty computer list is valid and clears the stored one. The denied list is skipped if
        // the allowed one cannot be written.
        if (!failed)
            failed = !ConvertComputerList(c, 0xE0019, "/AllowedComputers/Computer") ||
                     !ConvertComputerList(c, 0xE001A, "/DeniedComputers/Computer");
        // The result of the next write is not checked, so a missing ESEP switch is no failure in
        // itself. The value in esep then decides whether the address ranges are taken from the
        // document or emptied.
        bool esep = false;
        c.BoolToStore(s, 0xE001C, "/ESEP/Active", &esep);
        if (failed)
            return false;
        if (!ConvertIpRanges(c, 0xE8001, "/ESEP/ESEPRanges/IPRange", esep) ||
            !c.BoolToStore(s, 0xE001B, "/AllowEntryComunications") ||
            !c.BoolToStore(s, 0xE0002, "/AssumeTrueWhenCheckupsNoPossible"))
            return false;
        // Not done through ConvertAlertTargets, because here the network addresses are found under
        // ElementName and one plain switch controls local alerts. As there, the address lists do
        // not affect the result.
        const bool net = c.BoolToStore(s, 0x30006, "/AlertsNetMS/Active");
        c.JoinedListToStore(s, 0x38005, "/AlertsNetMS/Addresses/ElementName", ';');
        const bool local = c.BoolToStore(s, 0x30001, "/AlertsLocal/Active");
        const bool smtp = c.BoolToStore(s, 0x30002, "/AlertsSMTP/Active");
        c.JoinedListToStore(s, 0x38002, "/AlertsSMTP/Addresses/ElementName", ';');
        const bool server = c.StringToStore(s, 0x38004, "/AlertsSMTP/Server");
        return net && local && smtp && server;
    } catch (...) {
        return false;
    }
}

// The lists go to the fixed sections 0x2003 and 1, not to the section of the conversion, and a
// list absent from the document does not fail it.
bool ConvertQuarantineExclusions(Conversion& c) {
    if (!RootExists(c))
        return false;
    c.StringListToStore(0x2003, 0x79003,
                        "/Common/ExclusionsList/MorvikExclusionList/Exclusion/ElementCRC");
    c.StringListToStore(kGeneral, 0x4B002,
                        "/Common/ExclusionsList/ZephynExclusionList/Exclusion/ElementMD5");
    c.StringListToStore(kGeneral, 0x4B003,
                        "/Common/ExclusionsList/AVExclusionList/Exclusion/MalwareName");
    // The flag belongs to the caller. ParseConfigFile passes it on after a successful conversion,
    // and PolicyConf_Finalize then rescans the quarantine, once the new exclusions are in the
    // store.
    if (c.env.rescanPending)
        *c.env.rescanPending = true;
    return true;
}

// Each step is evaluated before "&& ok", so a missing value makes the result false but does not
// keep the later settings from being written.
bool ConvertQuarantineConfig(Conversion& c) {
    try {
        if (!RootExists(c))
            return false;
        const DWORD s = c.section;
        // The XPath predicate picks the Config element whose AVName is VQC, should there be
        // several.
        const std::string cfg = "/Particular/Config[AVName=\"VQC\"]";
        bool ok = c.IntToStore(s, 0x110001, cfg + "/SizeConfig/Size");
        ok = c.IntToStore(s, 0x110002, cfg + "/SizeConfig/PercentSizeWarning") && ok;
        ok = c.IntToStore(s, 0x110004, cfg + "/Expiration") && ok;
        // NewAlternativePath takes precedence; the path under RestoreConfig is read only if the
        // first is absent. With neither, the stored folder stays and the result is false.
        std::optional<std::string> folder = c.ReadString(cfg + "/NewAlternativePath");
        if (!folder)
            folder = c.ReadString(cfg + "/RestoreConfig/AlternativePath");
        std::string restore;
        if (!folder || !ResolveRestoreFolder(*folder, c.env.installDir, restore))
            ok = false; // a folder outside the rules is never written
        else
            ok = c.SetString(s, 0x118001, restore.c_str()) && ok;
        ok = c.StringToStore(s, 0x118002, "/Common/SOSConfig/UserQimra") && ok;
        return ok;
    } catch (...) {
        return false;
    }
}

} // namespace policyconf
