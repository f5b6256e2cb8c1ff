// Converters of the scanning jobs and residents.
#include "converters.h"

#include "value_tables.h"

#include <algorithm>
#include <strings.h>

namespace policyconf {

namespace {

// Translates the scan, resident and content filter parts of a policy document into numbered store
// items. Each converter first requires its root element, then reads paths through the Conversion
// and writes to the section it was given. The on-demand, file, mail and web converters share
// ConvertScanOptions, which yields the scanAll flag that later decides whether excluded extensions
// matter. Some values go to the general section instead, whichever converter runs. A false return
// or a set writeFailed makes RunConverter report failure.
constexpr DWORD kGeneral = 1;

// Removes one dot at most, so ".exe" becomes "exe", while "exe" and empty strings stay as they
// are.
void StripLeadingDot(std::vector<std::string>& list) {
    for (std::string& s : list)
        if (!s.empty() && s[0] == '.')
            s.erase(0, 1);
}

void ConvertActions(Conversion& c, DWORD s) {
    c.ActionToStore(s, 3, "/Actions/FirstAction/Action");
    c.ActionToStore(s, 4, "/Actions/SecondAction/Action");
}

void ConvertHeuristics(Conversion& c, DWORD s) {
    c.BoolToStore(s, 6, "/Advanced/Heuristic/Active");
    c.ActionToStore(s, 13, "/Advanced/Heuristic/HeuristicAction");
    // Without a level in the policy, item 24 is not written and keeps its stored value.
    if (auto level = c.ReadString("/Advanced/Heuristic/SensitivityLevel"))
        c.SetDWORD(s, 24, SensitivityCode(*level));
    c.StringToStore(s, 0x8003, "/Advanced/Heuristic/PathToMoveTo");
}

void ConvertMalwareKinds(Conversion& c, DWORD s) {
    bool spy = false;
    c.BoolToStore(s, 18, "/Malware/DetectSpySoftware", &spy);
    if (spy) {
        c.BoolToStore(s, 22, "/Malware/DeleteSpySoftware");
        c.SetDWORD(s, 28, 1);
    } else {
        // Items 22 and 28 depend on spyware detection; writing zeros keeps values from earlier
        // settings from outliving the switch.
        c.SetDWORD(s, 22, 0);
        c.SetDWORD(s, 28, 0);
    }
    c.BoolToStore(s, 15, "/Malware/DetectDialers");
    c.BoolToStore(s, 16, "/Malware/DetectJokes");
    c.BoolToStore(s, 14, "/Malware/DetectHackingTools");
    c.BoolToStore(s, 25, "/Malware/Phishing/DetectPhishing");
    c.ActionToStore(s, 26, "/Malware/Phishing/PhishingAction");
    c.BoolToStore(s, 17, "/Malware/DetectHoax");
    c.BoolToStore(s, 19, "/Malware/DetectSecurityRisks");
}

void ConvertAlerts(Conversion& c, DWORD s) {
    // Section 0x200B gets its local alert switched on whatever the policy says.
    if (s == 0x200B)
        c.SetDWORD(s, 0x30001, 1);
    else
        c.BoolToStore(s, 0x30001, "/Alerts/LocalAlert/Active");
    c.BoolToStore(s, 0x30003, "/Alerts/LocalAlert/MessageAlert/Active");
    c.StringToStore(s, 0x38001, "/Alerts/LocalAlert/MessageAlert/Text");
    c.BoolToStore(s, 0x30008, "/Alerts/LocalAlert/IgnoreTrackingCookies", nullptr, true);
    bool toSender = false, toTarget = false;
    // For 0x2001 both flags stay false, so alerts to sender or target cannot switch on 0x30002
    // below.
    if (s != 0x2001) {
        c.BoolToStore(s, 0x30004, "/Alerts/MailAlert/Activations/AlertToSender", &toSender);
        c.BoolToStore(s, 0x30005, "/Alerts/MailAlert/Activations/AlertToTarget", &toTarget);
    }
    const bool toAdmin = c.ReadBool("/Alerts/MailAlert/Activations/AlertToAdmin", false);
    // Recipients are joined with semicolons only when the administrator is to be alerted;
    // otherwise a null string replaces any earlier list.
    if (toAdmin)
        c.JoinedListToStore(s, 0x38002,
                            "/Alerts/MailAlert/ServerList/Server[Protocol=\"SMTP\"]/Mail/"
                            "Target[Type=\"NORMAL\"]/Name",
                            ';');
    else
        c.SetString(s, 0x38002, nullptr);
    c.StringToStore(s, 0x38003, "/Alerts/MailAlert/ServerList/Server/Mail/Text");
    if (c.ReadBool("/Alerts/MailAlert/ServerList/Server/ActiveAuthentication", false)) {
        c.StringToStore(s, 0x38009, "/Alerts/MailAlert/ServerList/Server/User");
        c.StringToStore(s, 0x3800A, "/Alerts/MailAlert/ServerList/Server/Password", true);
    } else {
        // Without authentication, user and password are overwritten with empty strings, so earlier
        // credentials do not remain in these items.
        c.SetString(s, 0x38009, "");
        c.SetString(s, 0x3800A, "");
    }
    c.StringToStore(s, 0x38004, "/Alerts/MailAlert/ServerList/Server/Name");
    const bool mailActive = c.ReadBool("/Alerts/MailAlert/Active", false);
    // An alert to sender or target turns on 0x30002 even if /Alerts/MailAlert/Active is false.
    if (toSender || toTarget || (mailActive && toAdmin))
        c.SetDWORD(s, 0x30002, 1);
    else
        c.BoolToStore(s, 0x30002, "/Alerts/MailAlert/Active");
    if (auto subject = c.ReadString("/Alerts/MailAlert/ServerList/Server/Mail/Subject"))
        c.SetString(s, 0x3800B, subject->c_str());
    c.BoolToStore(s, 0x30006, "/Alerts/NetWorkAlert/Active");
    c.JoinedListToStore(s, 0x38005, "/Alerts/NetWorkAlert/AlertList/Alert/Target/Name", ';');
}

// Writes the excluded extensions, files and folders of a section, then the malware exclusions.
// With scanAll set, the list under /Extensions/Exclusions is ignored, but the one under
// /Exclusions still applies when active. Section 0x200C gets only the malware part.
void ConvertExclusions(Conversion& c, DWORD s, bool scanAll) {
    if (s != 0x200C) {
        std::vector<std::string> first;
        if (!scanAll)
            first = c.ReadStringList("/Extensions/Exclusions/Extension")
                        .value_or(std::vector<std::string>{});
        if (c.ReadBool("/Exclusions/Active", false)) {
            std::vector<std::string> list = first;
            // Merges without regard to case: with "TMP" already in the list, "tmp" is not added
            // again.
            for (const std::string& e : c.ReadStringList("/Exclusions/Extensions/Extension")
                                            .value_or(std::vector<std::string>{}))
                if (std::none_of(list.begin(), list.end(), [&](const std::string& x) {
                        return strcasecmp(x.c_str(), e.c_str()) == 0;
                    }))
                    list.push_back(e);
            StripLeadingDot(list);
            c.SetArray(s, 0x10002, list);
            c.StringListToStore(s, 0x10003, "/Exclusions/Files/Archive");
            if (auto dirs = c.ReadStringList("/Exclusions/Directories/Directory")) {
                // Stored folders end in a backslash: "C:\Temp" becomes "C:\Temp\", and "C:\Temp\"
                // is left alone.
                for (std::string& d : *dirs)
                    if (d.empty() || d.back() != '\\')
                        d += '\\';
                c.SetArray(s, 0x10004, *dirs);
            } else {
                c.SetArray(s, 0x10004, {});
            }
        } else {
            // Extensions from /Extensions/Exclusions survive even when the general exclusions are
            // off; files and folders are cleared.
            StripLeadingDot(first);
            c.SetArray(s, 0x10002, first);
            c.SetArray(s, 0x10003, {});
            c.SetArray(s, 0x10004, {});
        }
    }
    // Goes to the general section whatever s is, so the second call made for 0x200A repeats the
    // same write.
    if (c.ReadBool("/Exclusions/Malware/Active", false))
        c.StringListToStore(kGeneral, 0x4B001, "/Exclusions/Malware/Exclusions/Name");
    else
        c.SetArray(kGeneral, 0x4B001, {});
}

// Writes the extensions to scan as a plain array. The "*" and "VIR" entries are appended after the
// policy's own list, so they are present even when that list is missing.
void ConvertExtensionArray(Conversion& c, DWORD s, const std::string& listPath) {
    std::vector<std::string> list = c.ReadStringList(listPath).value_or(std::vector<std::string>{});
    StripLeadingDot(list);
    if (c.ReadBool("/Extensions/ScanNoExtFiles", false))
        list.push_back("*");
    if (c.ReadBool("/Extensions/ScanVIRFiles", false))
        list.push_back("VIR");
    c.SetArray(s, 0x10001, list);
}

// An /Extensions/Inclusions element takes precedence over /Extensions/ExtList, even when it holds
// no extensions.
void ConvertExtensionArray(Conversion& c, DWORD s) {
    ConvertExtensionArray(c, s,
                          c.Exists("/Extensions/Inclusions") ? "/Extensions/Inclusions/Extension"
                                                             : "/Extensions/ExtList/Extension");
}

// Edits the store's flagged extension list instead of writing a plain array: fetch, change, give
// back, free. When the store has no such list there is nothing to edit, and that counts as
// success.
bool ConvertExtensionData(Conversion& c, DWORD s, bool scanAll) {
    void* list = c.store.GetData(s, 0x6C001);
    if (!list)
        return true;
    bool ok = c.store.DeleteSomeStringsData(list, 2);
    // The store call stands left of && here and below, so it runs even after an earlier step
    // failed while the failure is still remembered.
    if (c.ReadBool("/Extensions/ScanNoExtFiles", false))
        ok = c.store.AddStringData(list, 1, "*") && ok;
    if (c.ReadBool("/Extensions/ScanVIRFiles", false))
        ok = c.store.AddStringData(list, 1, "VIR") && ok;
    c.ListToStringData(list, "/Extensions/Inclusions/Extension", true);
    if (!scanAll)
        c.ListToStringData(list, "/Extensions/Exclusions/Extension", false);
    // The list goes back before FreeData releases it; the edits above are made on the fetched
    // list.
    ok = c.store.SetData(s, 0x6C001, list) && ok;
    c.store.FreeData(&list);
    if (!ok)
        c.writeFailed = true;
    return ok;
}

bool RootExists(Conversion& c) {
    return c.doc.Exists(c.root.c_str());
}

} // namespace

// Converts the options the scan converters have in common. The result reflects the write of item 2
// alone, or false when an exception stops the work partway; items written before that stay in the
// open store. scanAll is handed back for the caller's extension handling.
bool ConvertScanOptions(Conversion& c, DWORD s, bool& scanAll) {
    try {
        const bool compressed =
            c.ReadBool("/ScanCompressedFiles", false) || c.ReadBool("/ScanCompressed", false);
        const bool result = c.SetDWORD(s, 2, compressed ? 1 : 0);
        // Section 0x200C does not read the flag, so its callers get false.
        scanAll = false;
        if (s != 0x200C) {
            c.BoolToStore(s, 1, "/Extensions/ScanAll", &scanAll);
            ConvertActions(c, s);
        }
        c.BoolToStore(s, 5, "/Reports/Active");
        ConvertHeuristics(c, s);
        c.StringToStore(s, 0x8001, "/Actions/Move/PathToMoveTo");
        ConvertAlerts(c, s);
        ConvertMalwareKinds(c, s);
        ConvertExclusions(c, s, scanAll);
        // The exclusions read for 0x2001 are written to 0x200A as well.
        if (s == 0x2001)
            ConvertExclusions(c, 0x200A, scanAll);
        if (s == 0x1001)
            c.BoolToStore(s, 0x20, "/UsePermanentExclusions");
        c.BoolToStore(kGeneral, 0x40010, "/ActiveNACCompatibility");
        c.BoolToStore(kGeneral, 0x40014, "//General//Cloud");
        c.BoolToStore(kGeneral, 0x40015, "//General//BkgScan");
        return result;
    } catch (...) {
        return false;
    }
}

// Converts an on-demand job. The remaining items are still written when ConvertScanOptions fails,
// and its result is returned at the end.
bool ConvertOnDemandJob(Conversion& c) {
    if (!RootExists(c))
        return false;
    const DWORD s = c.section;
    bool scanAll = false;
    const bool result = ConvertScanOptions(c, s, scanAll);
    c.BoolToStore(s, 8, "/Advanced/CPUChargeControl/Active");
    ConvertExtensionArray(c, s);
    c.BoolToStore(kGeneral, 0x40007, "/General/ScanOnClose");
    bool interactive = false;
    // Item 0x40006 mirrors the interactive flag, but only when BoolToStore reports success for
    // 0x40008.
    if (c.BoolToStore(kGeneral, 0x40008, "/General/InteractiveMode", &interactive))
        c.SetDWORD(kGeneral, 0x40006, interactive ? 1 : 0);
    return result;
}

bool ConvertFileResident(Conversion& c) {
    if (!RootExists(c))
        return false;
    const DWORD s = c.section;
    bool scanAll = false;
    const bool result = ConvertScanOptions(c, s, scanAll);
    ConvertExtensionArray(c, s);
    c.BoolToStore(s, 23, "/Extensions/ScanOfficeFiles");
    c.BoolToStore(s, 0x50001, "/Active");
    bool ms = false, nw = false;
    c.BoolToStore(s, 0x50002, "/ScanMicrosoftNetwork", &ms);
    c.BoolToStore(s, 0x50003, "/ScanNetwareNetwork", &nw);
    // Either network flag is enough to set 0x50004.
    if (ms || nw)
        c.SetDWORD(s, 0x50004, 1);
    return result;
}

// Serves both mail type passes: 0x2002 uses the mail switches and 0x200B the instant messaging
// switch. When the switch is off, the scan options are not read and the detection items are
// cleared instead.
bool ConvertMailResident(Conversion& c) {
    if (!RootExists(c))
        return false;
    const DWORD s = c.section;
    bool active = false;
    if (s == 0x2002) {
        c.BoolToStore(s, 0x60001, "/Active", &active);
        c.BoolToStore(s, 0x60009, "/ActiveOExchangeOnly");
    } else {
        c.BoolToStore(s, 0xF0001, "/ActiveInstantMessagery", &active);
    }
    if (active) {
        if (s == 0x2002) {
            c.BoolToStore(s, 0x60002, "/ActiveReadServer");
            c.BoolToStore(s, 0x60003, "/ActiveWriteServer");
            c.BoolToStore(s, 0x60004, "/ScanAnidated");
        }
        bool scanAll = false;
        bool ok = ConvertScanOptions(c, s, scanAll);
        // A policy with /Extensions/Inclusions edits the flagged list at 0x6C001; one without it
        // writes the plain array at 0x10001.
        if (c.Exists("/Extensions/Inclusions"))
            ok = ConvertExtensionData(c, s, scanAll) && ok;
        else
            ConvertExtensionArray(c, s, "/Extensions/ExtList/Extension");
        c.BoolToStore(s, 23, "/Extensions/ScanOfficeFiles");
        c.SetDWORD(s, 21, 1);
        return ok;
    }
    if (s == 0x2002) {
        c.SetDWORD(s, 2, 0);
        c.SetDWORD(s, 0x60004, 0);
    }
    // Clears the malware and heuristic switches that ConvertScanOptions writes when active, and
    // item 21, which is 1 in the active case.
    for (DWORD item : {17u, 25u, 18u, 15u, 14u, 16u, 19u, 6u, 21u})
        c.SetDWORD(s, item, 0);
    return true;
}

// Follows the pattern of the mail resident with one switch and without extension lists: active
// runs the shared options and sets item 21, inactive clears the detection items.
bool ConvertWebResident(Conversion& c) {
    if (!RootExists(c))
        return false;
    const DWORD s = c.section;
    bool active = false;
    c.BoolToStore(s, 0x100001, "/Active", &active);
    if (active) {
        bool scanAll = false;
        const bool ok = ConvertScanOptions(c, s, scanAll);
        c.SetDWORD(s, 21, 1);
        return ok;
    }
    for (DWORD item : {2u, 18u, 15u, 14u, 16u, 6u, 21u})
        c.SetDWORD(s, item, 0);
    return true;
}

bool ConvertContentFilter(Conversion& c) {
    if (!RootExists(c))
        return false;
    const DWORD s = c.section;
    // Each value read is the fallback for the next, more specific path. With /GlobalActive false,
    // /Active missing and /FilesFilter/Active true, the filter is on; with none of them present,
    // the stored 0x6000B decides.
    bool active = c.ReadBool("/GlobalActive", c.store.GetDWORD(s, 0x6000B) != 0);
    active = c.ReadBool("/Active", active);
    active = c.ReadBool("/FilesFilter/Active", active);
    if (!active) {
        // The three filters are switched off first, each attempted even if another fails; 0x6000B
        // is cleared only when all three writes succeeded.
        bool ok = c.SetDWORD(s, 0x60008, 0);
        ok = c.SetDWORD(s, 0x6000A, 0) && ok;
        ok = c.SetDWORD(s, 0x60005, 0) && ok;
        return ok && c.SetDWORD(s, 0x6000B, 0);
    }
    c.BoolToStore(s, 0x60008, "/FilesFilter/ScanDoubleExtensions/Active");
    c.ActionToStore(s, 0x6000E, "/FilesFilter/ScanDoubleExtensions/Action");
    c.DotlessListToStore(s, 0x69003, "/FilesFilter/ScanDoubleExtensions/WhiteList/ElementName");
    c.BoolToStore(s, 0x6000A, "/FilesFilter/MIMEControl/Active");
    c.ActionToStore(s, 0x6000F, "/FilesFilter/MIMEControl/Action");
    c.BoolToStore(s, 0x60005, "/FilesFilter/DangerousExtensions/Active");
    c.ActionToStore(s, 0x6000D, "/FilesFilter/DangerousExtensions/Action");
    void* list = c.store.GetData(s, 0x6C002);
    bool stored = false;
    if (list) {
        c.store.DeleteSomeStringsData(list, 2);
        // UserInclusions selects the pair of user inclusions and exclusions; without it only the
        // Inclusions list is applied.
        if (c.Exists("/FilesFilter/DangerousExtensions/UserInclusions")) {
            c.ListToStringData(list, "/FilesFilter/DangerousExtensions/UserInclusions/ElementName",
                               true);
            c.ListToStringData(list, "/FilesFilter/DangerousExtensions/Exclusions/ElementName",
                               false);
        } else {
            c.ListToStringData(list, "/FilesFilter/DangerousExtensions/Inclusions/ElementName",
                               true);
        }
        stored = c.store.SetData(s, 0x6C002, list);
        c.store.FreeData(&list);
    }
    // The overall switch is set last, and only if the store took the list. With no list from
    // GetData the conversion fails and the switch is not written.
    return stored && c.SetDWORD(s, 0x6000B, 1);
}

} // namespace policyconf
