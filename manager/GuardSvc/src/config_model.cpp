// Readers of the configuration model.
#include "config_model.h"

#include "service_mgmt.h"
#include "signature_defaults.h"

#include "common/cfgstore_mod.h"
#include "common/dll_loaders.h"
#include "common/os_info.h"
#include "common/registry_helpers.h"
#include "common/version_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace guardsvc {

// The order follows the indexes of ConfigModel::categories, which the readers below fill by
// number: 6 from anti-spam, 9 from network viruses, 20 from instant messaging, and 19 and 22
// together from the firewall. Moving a name would label another category's state.
const char* const kCategoryNames[23] = {"VIRUS",
                                        "SPYWARE",
                                        "HACKING_TOOLS",
                                        "SECURITY_RISK",
                                        "DIALERS",
                                        "HOAX",
                                        "SPAM",
                                        "PHISHING",
                                        "JOKES",
                                        "NETVIRUS",
                                        "SCRIPTS",
                                        "HIJACKING",
                                        "PROCESSES_SHIELD",
                                        "FILES_SHIELD",
                                        "REGISTRY_SHIELD",
                                        "SELFPROTECTION",
                                        "SECURITY",
                                        "MORVIK",
                                        "BUFFER_OVERFLOW",
                                        "FIREWALL",
                                        "INSTANT_MESSAGING",
                                        "HEURISTIC",
                                        "FIREWALL_INSTALLATION"};

namespace {

constexpr const char kProductKey[] = "SOFTWARE\\Qimra Software\\Qimra Shield Basic";
constexpr const char kSetupKey[] = "SOFTWARE\\Qimra Software\\Setup";

// True from a successful CFGSTORE_MOD_Inicializar until LiberarAlmacen; the section readers and
// reloads do nothing without it.
bool g_storeBound = false;

// Reduces a stored number to 0 or 1, so a stored 4 reads as 1. Use Value where the number itself
// matters.
uint8_t Flag(DWORD section, DWORD item) {
    return CFGSTORE_MOD_GetDWORD(nullptr, section, item) != 0 ? 1 : 0;
}
DWORD Value(DWORD section, DWORD item) {
    return CFGSTORE_MOD_GetDWORD(nullptr, section, item);
}
// A stored text that fits n - 1 characters, else empty.
void Text(DWORD section, DWORD item, char* out, size_t n) {
    out[0] = '\0';
    char* s = CFGSTORE_MOD_GetString(nullptr, section, item);
    if (s && *s && std::strlen(s) < n)
        std::memcpy(out, s, std::strlen(s) + 1);
    // The string came from the store, so it goes back through the store's own release call, even
    // when it was empty or too long to copy.
    if (s)
        CFGSTORE_MOD_FreeString(&s);
}
// Gives null for an absent or empty text, else a strdup copy that the model owns and FreeText must
// free. The store's string is released here in both cases.
char* OwnText(DWORD section, DWORD item) {
    char* s = CFGSTORE_MOD_GetString(nullptr, section, item);
    char* copy = nullptr;
    if (s && *s)
        copy = strdup(s);
    if (s)
        CFGSTORE_MOD_FreeString(&s);
    return copy;
}
// Takes the pointer by reference and clears it, so freeing the same field twice does nothing the
// second time.
void FreeText(char*& t) {
    std::free(t);
    t = nullptr;
}

// Takes the entries of a store array (freed here): "*", and "VIR" when asked, only mark it.
void TakeExtensions(ExtensionList& list, char** a, bool virMark) {
    // With virMark, {"EXE", "*", "vir"} gives a list holding only EXE, with allMark set. Without
    // it, "vir" would be an ordinary entry. A null array gives an empty list.
    list.Clear();
    for (char** p = a; p && *p; ++p) {
        if (std::strcmp(*p, "*") == 0 || (virMark && strcasecmp(*p, "VIR") == 0)) {
            list.allMark = true;
            continue;
        }
        list.Add(*p);
    }
    if (a)
        CFGSTORE_MOD_FreeArray(&a);
    list.Seal();
}
void ReadExtensions(ExtensionList& list, DWORD section, DWORD item, bool virMark) {
    TakeExtensions(list, CFGSTORE_MOD_GetArray(nullptr, section, item), virMark);
}
// An extension list kept as string-list data (its defaults and changes): the effective list of
// entry kind `list`, with the compressed-file extensions when asked. Without the signature file's
// defaults the store keeps no string-list data; the same list is then read as its plain array.
void ReadExtensionData(ExtensionList& list, DWORD section, DWORD item, DWORD kind,
                       bool withCompressed, DWORD array) {
    void* data = CFGSTORE_MOD_GetData(nullptr, section, item);
    if (!data) {
        ReadExtensions(list, section, array, false);
        return;
    }
    char** a = CFGSTORE_MOD_GetArrayData(data, kind, withCompressed ? 1 : 0);
    // The data is released before its array is walked, so the array must not depend on it.
    // TakeExtensions then frees the array.
    CFGSTORE_MOD_FreeData(&data);
    TakeExtensions(list, a, false);
}
void ReadPaths(PathList& list, DWORD section, DWORD item, bool keep = false) {
    // With `keep` the stored entries are added to those already listed, which is how
    // ReadExclusionUnions joins two arrays. Entries already present are skipped in either mode.
    if (!keep)
        list.Clear();
    char** a = CFGSTORE_MOD_GetArray(nullptr, section, item);
    for (char** p = a; p && *p; ++p)
        if (!list.Contains(*p))
            list.Add(*p);
    if (a)
        CFGSTORE_MOD_FreeArray(&a);
    list.Seal();
}
// Names of the general record array 1/0x4E001 whose kind is `kind` (272-byte records).
void AddRecordNames(PathList& list, DWORD kind) {
    void* elements = nullptr;
    DWORD count = 0;
    // The store answers 1 with a copy of the records (none: a null copy), 0 on failure.
    if (!CFGSTORE_MOD_GetStructArray(nullptr, 1, 0x4E001, &elements, &count) || !elements)
        return;
    auto* bytes = static_cast<const char*>(elements);
    for (DWORD i = 0; i < count; ++i) {
        // In a record the 32-bit kind is at offset 8 and the name fills the last 260 bytes, 12 +
        // 260 = 272. The kind is copied out with memcpy, so its alignment doesn't matter, and the
        // 261-byte zeroed buffer ends even a name that fills its field.
        const char* r = bytes + i * 272;
        uint32_t k;
        std::memcpy(&k, r + 8, 4);
        char name[261] = {};
        std::memcpy(name, r + 12, 260);
        if (k == kind && name[0] && !list.Contains(name))
            list.Add(name);
    }
    CFGSTORE_MOD_FreeStructArray(1, 0x4E001, &elements);
    list.Seal();
}
// A server keeps the mail server's folders out of the file protection: its program folder with
// "KltNotes" and its data folder, each unless already listed (without case).
void AddNotesFolders(PathList& list) {
    char path[kMailClientPathSize] = {}, data[kMailClientPathSize] = {};
    GetMailClientDataDir(path, data);
    for (const char* folder : {path, data}) {
        if (!folder[0])
            continue;
        // Compared by hand because Contains distinguishes case, and a folder listed in other
        // capitals would be added twice.
        bool listed = false;
        for (const PathEntry& e : list.entries)
            listed = listed || strcasecmp(e.text, folder) == 0;
        if (!listed)
            list.Add(folder);
    }
}

// The name list joins the plain array with, for managed products, a second array and the records
// of kind 2. The heuristic list joins its array with the records of kind 1 for every product. The
// first ReadPaths of each list must be the one that clears it.
void ReadExclusionUnions(const ConfigModel& m, ScanModule& s) {
    ReadPaths(s.excludedNames, 1, 0x4B001);
    if (m.ManagedProduct()) {
        ReadPaths(s.excludedNames, 1, 0x4B003, true);
        AddRecordNames(s.excludedNames, 2);
    }
    ReadPaths(s.heuristicExclusions, 1, 0x4B002);
    AddRecordNames(s.heuristicExclusions, 1);
}

// Rebuilds one section's alert block from nothing. The two heap texts are freed before the
// assignment, which would otherwise overwrite their pointers and leak them. For the same reason
// the block passed in must already be a valid one, with null or owned texts.
void ReadAlerts(const ConfigModel& m, AlertOptions& a, DWORD section) {
    FreeText(a.local.text);
    FreeText(a.report.text);
    a = AlertOptions();
    a.local.active = Flag(section, 0x30001);
    a.local.option = Value(section, 0x30003);
    a.local.text = OwnText(section, 0x38001);
    a.local.eventMask = 0xFFFFF;
    a.local.level = m.ServerStyle() ? 4 : 2;
    // For this section the mask loses only bit 0x20000 when the item is off: 0xFFFFF becomes
    // 0xDFFFF.
    if (section == 0x2001)
        a.local.eventMask = Flag(0x2001, 0x30008) ? 0xFFFFF : 0xDFFFF;
    // Outside managed products these sections build the mask from separate switches, and `active`
    // follows the mask, not item 0x30001 alone. With 0x30001 off and 0x30009 on, the mask is 0x100
    // and the alert is active. In section 0x2002, 0x30001 on with both other switches off gives
    // 0xFFAFF.
    if ((section == 0x2002 || section == 0x200B || section == 0x200C) && !m.ManagedProduct()) {
        DWORD mask = Flag(section, 0x30001) ? 0xFFFFF : 0;
        mask = Flag(section, 0x30009) ? (mask | 0x100) : (mask & ~0x100u);
        if (section == 0x2002)
            mask = Flag(0x2002, 0x60005) ? (mask | 0x400) : (mask & ~0x400u);
        a.local.eventMask = mask;
        a.local.active = mask != 0;
    }
    // Replaces the server level of 4 with 2 when the firewall's mode item is 1.
    if (section == 0x2006 && m.ServerStyle())
        a.local.level = Value(0x2006, 0xA0006) == 1 ? 2 : 4;
    a.mail.active = Value(section, 0x30002);
    Text(section, 0x38002, a.mail.server, sizeof a.mail.server);
    Text(section, 0x38003, a.mail.to, sizeof a.mail.to);
    Text(section, 0x38004, a.mail.from, sizeof a.mail.from);
    Text(section, 0x3800B, a.mail.subject, sizeof a.mail.subject);
    Text(section, 0x38009, a.mail.user, sizeof a.mail.user);
    Text(section, 0x3800A, a.mail.password, sizeof a.mail.password);
    a.mail.port = Value(section, 0x30004);
    a.mail.auth = Value(section, 0x30005);
    a.network.active = Value(section, 0x30006);
    Text(section, 0x38005, a.network.to, sizeof a.network.to);
    Text(section, 0x38006, a.network.from, sizeof a.network.from);
    a.network.option = Value(section, 0x30007);
    Text(section, 0x38007, a.network.text1, sizeof a.network.text1);
    Text(section, 0x38008, a.network.text2, sizeof a.network.text2);
    a.report.value = Value(section, 5);
    a.report.text = OwnText(section, 0x8002);
    a.report.product = m.ManagedProduct() ? 1 : 0;
}
// Only these two texts are on the heap; the others that ReadAlerts fills are arrays inside the
// block.
void FreeAlerts(AlertOptions& a) {
    FreeText(a.local.text);
    FreeText(a.report.text);
}

// A missing registry value counts as not set.
bool IgnoreSet() {
    DWORD v = 0;
    return RegReadDwordHKLM(kProductKey, "Ignore", &v) && v != 0;
}

// The actions and types every scanning section shares.
void ReadScanCommon(const ConfigModel& m, ScanModule& s, DWORD section, bool parameterByProduct) {
    s.compressed = Flag(section, 2);
    s.allExtensions = Flag(section, 1);
    // The registry switch overrides the stored action in every section read through here, forcing
    // action 1 until the value is removed or zero.
    s.primaryAction = IgnoreSet() ? 1 : Value(section, 3);
    s.primaryParameter = parameterByProduct && m.ManagedProduct() ? 3 : 0;
    Text(section, 0x8001, s.actionFolder, sizeof s.actionFolder);
    s.secondaryAction = Value(section, 4);
    s.secondaryParameter = 3;
    s.suspiciousAction = Value(section, 13);
    s.heuristicLevel = Value(section, 24);
    s.heuristics = Flag(section, 6);
    // The two tables pair by position: item 21 sets type 1, item 14 type 7, item 15 type 6, and so
    // on to item 19 for type 8. Add to both together, and raise the loop's 7. Types outside the
    // table are left for the section's own reader.
    const int types[] = {1, 7, 6, 5, 2, 4, 8};
    const DWORD items[] = {21, 14, 15, 16, 17, 18, 19};
    for (int i = 0; i < 7; ++i)
        s.types[types[i]] = Flag(section, items[i]);
}

// Reports through mustReopen, when given, that services were wanted on but GestionarServicios
// answered false. Switching off gives false whatever the answer.
void SwitchServices(bool on, DWORD bits, bool* mustReopen) {
    bool ran = GestionarServicios(on, bits);
    if (mustReopen)
        *mustReopen = on && !ran;
}

void ReadGeneral(ConfigModel& m) {
    // The signature date is wanted for managed products or when module 63 is installed. The
    // defaults are asked for when one of modules 53 to 55 is installed, except on product 2.
    const bool readDate = m.ManagedProduct() || m.Installed(63);
    const bool loadDefaults =
        m.productCode != 2 && (m.Installed(53) || m.Installed(54) || m.Installed(55));
    LeerFechaFicheroFirmas(loadDefaults, readDate, &m.sigFileDate);
    m.general40007 = Flag(1, 0x40007);
    m.general40008 = Flag(1, 0x40008);
    m.general4000B = Flag(1, 0x4000B);
    m.nac = Flag(1, 0x40010);
    // Index 11 depends only on the kind of product, and 12 to 15 are set without consulting the
    // store or the installed modules.
    m.categories[11] = m.ManagedProduct() ? 0 : 1;
    for (int i = 12; i <= 15; ++i)
        m.categories[i] = 1;
    DWORD id = 0;
    m.setupProductId = RegReadDwordHKLM(kSetupKey, "PRODUCTID", &id) ? id : 0;
    DWORD lang = 0;
    // Falls back to language 1 when the registry has none, as CargarConfiguracion does; keep the
    // two alike.
    m.language = RegReadDwordHKLM(kProductKey, "Language", &lang) ? lang : 1;
}

// Fills the file protection and the categories that depend on module 53, then switches its
// services. The extension list and the common settings come first, because later fields are
// derived from them.
void ReadFiles(ConfigModel& m, bool* mustReopen) {
    ScanModule& f = m.files;
    FreeAlerts(f.alerts);
    f.enabled = Flag(0x2001, 0x50001);
    f.allOle = Flag(0x2001, 23);
    f.msNetworks = Flag(0x2001, 0x50002);
    f.novell = Flag(0x2001, 0x50003);
    ReadExtensions(f.extensions, 0x2001, 0x10001, true);
    ReadScanCommon(m, f, 0x2001, true);
    // Type 11 needs item 28 and also item 18, the item that sets type 4; with 28 on and 18 off it
    // stays 0.
    f.types[11] = Flag(0x2001, 28) && Flag(0x2001, 18);
    f.malwareSwitch = m.ManagedProduct() ? Flag(0x2001, 22) : 0;
    // On managed products this is 1 when all extensions are scanned, else it follows the list's
    // "*" or "VIR" mark; on others it is 0. It therefore has to come after both ReadExtensions and
    // ReadScanCommon.
    f.filesWithoutExtension =
        m.ManagedProduct() ? (f.allExtensions ? 1u : f.extensions.allMark) : 0;
    f.listStar = f.extensions.allMark;
    ReadPaths(f.excludedFolders, 0x2001, 0x10004);
    // Must follow ReadPaths, which clears the list and would drop the added folders.
    if (m.ServerStyle())
        AddNotesFolders(f.excludedFolders);
    ReadPaths(f.excludedFiles, 0x2001, 0x10003);
    ReadExtensions(f.excludedExtensions, 0x2001, 0x10002, false);
    ReadAlerts(m, f.alerts, 0x2001);
    ReadExclusionUnions(m, f);
    m.productIdSwitch = Flag(1, 0x40014);
    m.periodic = Flag(1, 0x40015);
    // A category is on only if module 53 is installed, even when the stored flag says 1.
    bool on53 = m.Installed(53);
    m.categories[0] = on53 && Flag(0x2001, 21);
    m.categories[1] = on53 && Flag(0x2001, 18);
    m.categories[2] = on53 && Flag(0x2001, 14);
    m.categories[3] = on53 && Flag(0x2001, 19);
    m.categories[21] = on53 && Flag(0x2001, 6);
    SwitchServices(f.enabled, 0x1, mustReopen);
}

// The mail-scan work folder: the install folder of the product key (a backslash when it has
// none) and "MSHConf\".
void MailWorkFolder(char* out, size_t n) {
    // The name is appended directly, so the install folder must end in a backslash: "C:\App\"
    // gives "C:\App\MSHConf\", and an empty folder gives "\MSHConf\". A path too long for the
    // buffer is cut.
    std::string folder = InstallFolder();
    if (folder.empty())
        folder = "\\";
    std::snprintf(out, n, "%sMSHConf\\", folder.c_str());
}

void ReadMail(ConfigModel& m, bool* mustReopen) {
    ScanModule& s = m.mail;
    auto& x = m.mailx;
    const bool managed = m.ManagedProduct();
    FreeAlerts(s.alerts);
    s.enabled = Flag(0x2002, 0x60001);
    s.allOle = Flag(0x2002, 23);
    s.inputs = Flag(0x2002, 0x60002);
    s.outputs = Flag(0x2002, 0x60003);
    // Has to precede the extension list, because the managed branch below passes s.compressed to
    // decide whether compressed-file extensions join it.
    ReadScanCommon(m, s, 0x2002, true);
    if (managed)
        ReadExtensionData(s.extensions, 0x2002, 0x6C001, 0x10001, s.compressed != 0, 0x69001);
    else
        ReadExtensions(s.extensions, 0x2002, 0x69001, false);
    s.listStar = s.extensions.allMark;
    const uint8_t kinds[7] = {0, 1, 0, 0, 0, 1, static_cast<uint8_t>(managed ? 1 : 0)};
    std::memcpy(x.mimeKinds, kinds, sizeof kinds);
    // Settings whose module is not installed read as 0 whatever the store holds: module 60 for
    // anti-spam, 71 for the three attachment checks.
    m.antiSpam = m.Installed(60) ? Flag(0x2002, 20) : 0;
    m.mailSwitchedOff = Flag(0x2002, 0x60009);
    m.doubleExtensions = m.Installed(71) ? Flag(0x2002, 0x60008) : 0;
    m.dangerousAttachments = m.Installed(71) ? Flag(0x2002, 0x60005) : 0;
    m.incorrectMime = m.Installed(71) ? Flag(0x2002, 0x6000A) : 0;
    x.mimeOption = Value(0x2002, 0x6000F);
    // The resident copies are 0 on managed products while the stored options are kept beside them,
    // so the two may differ.
    x.mimeOptionResident = managed ? 0 : x.mimeOption;
    x.doubleExtOption = Value(0x2002, 0x6000E);
    x.doubleExtOptionResident = managed ? 0 : x.doubleExtOption;
    // Managed products keep this choice in another item and have no second option, which then
    // reads as 0.
    x.attachmentOption1 = Value(0x2002, managed ? 0x6000D : 0x60006);
    x.attachmentOption2 = managed ? 0 : Value(0x2002, 0x60007);
    if (managed)
        ReadExtensionData(x.dangerousExtensions, 0x2002, 0x6C002, 0x10002, false, 0x69002);
    else
        ReadExtensions(x.dangerousExtensions, 0x2002, 0x69002, false);
    x.list2Star = x.dangerousExtensions.allMark;
    ReadPaths(x.excludedDoubleExtensions, 0x2002, 0x69003);
    x.enabledNotOff = s.enabled && !m.mailSwitchedOff;
    s.types[9] = Flag(0x2002, 25);
    x.type9Action = Value(0x2002, 26);
    x.antiSpamAction = Value(0x2002, 29);
    x.item30 = Value(0x2002, 30);
    x.item31 = Flag(0x2002, 31);
    MailWorkFolder(x.workFolder, sizeof x.workFolder);
    Text(0x2002, 0x8007, x.text8007, sizeof x.text8007);
    Text(0x2002, 0x65001, x.text65001, sizeof x.text65001);
    Text(0x2002, 0x65002, x.text65002, sizeof x.text65002);
    x.quarantineCopy = Flag(0x2002, 33);
    Text(0x2002, 0x8003, x.quarantineFolder, sizeof x.quarantineFolder);
    ReadAlerts(m, s.alerts, 0x2002);
    ReadExclusionUnions(m, s);
    bool on54 = m.Installed(54);
    m.categories[5] = on54 && Flag(0x2002, 17);
    m.categories[6] = on54 && m.antiSpam;
    // Needs modules 54 and 60 together, since antiSpam is already 0 without 60.
    m.categories[7] = on54 && Flag(0x2002, 25);
    m.categories[8] = on54 && Flag(0x2002, 16);
    // The services follow the anti-spam flag, not s.enabled: mail scanning on with anti-spam off
    // still asks for these services to be switched off.
    SwitchServices(m.antiSpam, 0x800100, mustReopen);
}

void ReadBehavioural(ConfigModel& m, DWORD mask, bool* mustReopen) {
    ScanModule& s = m.behavioural;
    s.enabled = Flag(0x2003, 0x70001);
    ReadExtensions(s.extensions, 0x2003, 0x6C001, false);
    ReadScanCommon(m, s, 0x2003, true);
    s.listStar = s.extensions.allMark;
    // Product 5 does not read this list; on a reload with bit 0x10 it stays empty, because
    // LiberarListasConfiguracion has cleared it.
    if (m.productCode != 5)
        ReadPaths(m.excludedProcesses, 0x2003, 0x79002);
    m.protectedProcesses.Clear();
    // The store keeps these identifiers as decimal text: "1234" becomes 1234, and a text without
    // leading digits becomes 0. Unlike the path lists, duplicates are kept.
    char** ids = CFGSTORE_MOD_GetArray(nullptr, 0x2003, 0x79003);
    for (char** p = ids; p && *p; ++p)
        m.protectedProcesses.entries.push_back(
            static_cast<uint32_t>(std::strtoul(*p, nullptr, 10)));
    if (ids)
        CFGSTORE_MOD_FreeArray(&ids);
    m.protectedProcesses.Seal();
    // On managed products the alerts are read only when the mask also has 0x8000; other products
    // always read them with the section.
    if (!m.ManagedProduct() || (mask & 0x8000)) {
        FreeAlerts(s.alerts);
        ReadAlerts(m, s.alerts, 0x2003);
    }
    ReadExclusionUnions(m, s);
    m.categories[17] = m.Installed(63) && s.enabled;
    SwitchServices(s.enabled, 0x10, mustReopen);
}

// Reads the one small section chosen by `bit`. The full `mask` only decides, for cases 0x40 and
// 0x20, whether a managed product's alerts are read too. The comma after FreeAlerts keeps both
// calls under that condition, so splitting them needs braces.
void ReadSimple(ConfigModel& m, DWORD mask, DWORD bit, bool* mustReopen) {
    bool alerts = !m.ManagedProduct() || (mask & 0x8000);
    switch (bit) {
    case 0x40: // CRL
        m.crl = Flag(0x2007, 0xB0001);
        Text(0x2007, 0xB8002, m.crlText1, sizeof m.crlText1);
        Text(0x2007, 0xB8003, m.crlText2, sizeof m.crlText2);
        if (alerts)
            FreeAlerts(m.crlAlerts), ReadAlerts(m, m.crlAlerts, 0x2007);
        m.categories[16] = m.Installed(68) && m.crl;
        SwitchServices(m.crl, 0x40, mustReopen);
        break;
    case 0x20: // buffer overflow
        m.bufferOverflow = Flag(0x2005, 0x90001);
        Text(0x2005, 0x98002, m.boText, sizeof m.boText);
        if (alerts)
            FreeAlerts(m.boAlerts), ReadAlerts(m, m.boAlerts, 0x2005);
        m.categories[18] = m.Installed(66) && m.bufferOverflow;
        SwitchServices(m.bufferOverflow, 0x20, mustReopen);
        break;
    // This case and the two after it read their alerts unconditionally and switch no services,
    // which is why their callers pass a null mustReopen.
    case 0x2000:
        m.dialers = Flag(0x2008, 0xC0001);
        FreeAlerts(m.dialerAlerts), ReadAlerts(m, m.dialerAlerts, 0x2008);
        m.categories[4] = m.Installed(57) && m.dialers;
        break;
    case 0x4000:
        m.scripts = Flag(0x2009, 0xD0001);
        FreeAlerts(m.scriptAlerts), ReadAlerts(m, m.scriptAlerts, 0x2009);
        m.categories[10] = m.Installed(67) && m.scripts;
        break;
    case 0x1000:
        m.im = Flag(0x200B, 0xF0001);
        FreeAlerts(m.imAlerts), ReadAlerts(m, m.imAlerts, 0x200B);
        m.categories[20] = m.Installed(70) && m.im;
        break;
    }
}

void ReadFirewall(ConfigModel& m, DWORD mask, bool* mustReopen) {
    auto& f = m.firewall;
    f.enabled = Flag(0x2006, 0xA0001);
    Text(0x2006, 0xA8003, f.rulesFile, sizeof f.rulesFile);
    // The && makes this 0 while the firewall is off and otherwise 0 or 1, so a stored 5 becomes 1.
    // a5 is treated the same way; a3, a4, a7 and mode keep their stored values even when it is
    // off.
    f.a2 = f.enabled && Value(0x2006, 0xA0002);
    f.a4 = Value(0x2006, 0xA0004);
    f.a5 = f.enabled && Value(0x2006, 0xA0005);
    f.a3 = Value(0x2006, 0xA0003);
    f.mode = Value(0x2006, 0xA0006);
    f.a7 = Value(0x2006, 0xA0007);
    bool alerts = !m.ManagedProduct() || (mask & 0x8000);
    if (alerts)
        FreeAlerts(m.firewallAlerts), ReadAlerts(m, m.firewallAlerts, 0x2006);
    m.categories[19] = m.categories[22] = m.Installed(56) && f.enabled;
    SwitchServices(f.enabled, 0x80, mustReopen);
    // Network viruses follow in the same pass.
    m.netVirus = Flag(0x2004, 0x80001) && f.enabled;
    if (alerts)
        FreeAlerts(m.netVirusAlerts), ReadAlerts(m, m.netVirusAlerts, 0x2004);
    // Network-virus detection hangs on the firewall: with module 64 installed and its flag at 1
    // but the firewall off, netVirus and this category are both 0.
    m.categories[9] = m.Installed(64) && m.netVirus;
}

// A record array of the store copied out: `size` bytes a record.
std::vector<unsigned char> ReadRecords(DWORD section, DWORD item, size_t size) {
    // The store reports only a number of records, so `size` must be the exact length of one record
    // in that array; 3 records of 8 bytes give 24 bytes. Failure and an empty array both return an
    // empty vector, and the store's copy is released here.
    void* elements = nullptr;
    DWORD count = 0;
    std::vector<unsigned char> out;
    if (!CFGSTORE_MOD_GetStructArray(nullptr, section, item, &elements, &count) || !elements)
        return out;
    const auto* bytes = static_cast<const unsigned char*>(elements);
    out.assign(bytes, bytes + size * count);
    CFGSTORE_MOD_FreeStructArray(section, item, &elements);
    return out;
}

void ReadCPoint(ConfigModel& m, bool* mustReopen) {
    auto& c = m.cpoint;
    c.enabled = Flag(0x200A, 0xE0001);
    c.e0002 = Flag(0x200A, 0xE0002);
    c.e001C = Flag(0x200A, 0xE001C);
    c.names1 = ReadRecords(0x200A, 0xE0019, kCPointNameRecord);
    c.names0 = ReadRecords(0x200A, 0xE001A, kCPointNameRecord);
    c.pairs = ReadRecords(0x200A, 0xE8001, 8);
    c.ruleA = Flag(0x200A, 0xE0003);
    for (int i = 0; i < 3; ++i)
        c.a[i] = Value(0x200A, 0xE0004 + i);
    c.ruleB = Flag(0x200A, 0xE0007);
    c.b[0] = Value(0x200A, 0xE0008);
    c.b[1] = Value(0x200A, 0xE0009);
    // Five groups of three consecutive items, a flag and two values: i = 0 uses 0xE000A to
    // 0xE000C, and i = 4 uses 0xE0016 to 0xE0018, just below the name records at 0xE0019.
    for (int i = 0; i < 5; ++i) {
        c.pairOn[i] = Flag(0x200A, 0xE000A + 3 * i);
        c.pair[i][0] = Value(0x200A, 0xE000B + 3 * i);
        c.pair[i][1] = Value(0x200A, 0xE000C + 3 * i);
    }
    c.e001B = Flag(0x200A, 0xE001B);
    ReadPaths(c.excludedFolders, 0x200A, 0x10004);
    ReadPaths(c.excludedFiles, 0x200A, 0x10003);
    ReadExtensions(c.excludedExtensions, 0x200A, 0x10002, false);
    // Takes only the general name array, without the additions that ReadExclusionUnions makes for
    // the scanning modules.
    ReadPaths(c.excludedNames, 1, 0x4B001);
    FreeAlerts(m.cpointAlerts);
    ReadAlerts(m, m.cpointAlerts, 0x200A);
    SwitchServices(c.enabled, 0x400, mustReopen);
}

void ReadHttp(ConfigModel& m) {
    ScanModule& s = m.http;
    FreeAlerts(s.alerts);
    DWORD memory = GetTotalPhysicalMemoryMB();
    // Web scanning also needs enough memory, whatever the stored flag says: with 200 MB it can be
    // on for product 8, whose limit is 126, but stays off for the others at 254.
    DWORD least = GetProductId() == 8 ? 126 : 254;
    s.enabled = Flag(0x200C, 0x100001) && memory >= least;
    s.extensions.Clear();
    // The list is fixed here and does not come from the store, so changing it means changing this
    // code.
    for (const char* e :
         {"EXE", "CPL", "SCR", "DLL", "PIF", "CMD", "SHS", "BAT", "CLASS", "COM", "LNK", "MSG",
          "MTX", "REG", "SHB", "SYS", "VBE", "VBS", "VSD", "VSS", "VST",   "VXD", "WSH"})
        s.extensions.Add(e);
    s.extensions.Seal();
    ReadScanCommon(m, s, 0x200C, false);
    // Comes after ReadScanCommon, which sets type 2 from item 17; placed earlier, the 0 would be
    // overwritten.
    s.types[2] = 0;
    m.httpType10 = Flag(0x200C, 25);
    m.http100002 = Flag(0x200C, 0x100002);
    ReadAlerts(m, s.alerts, 0x200C);
    ReadExclusionUnions(m, s);
}

void ReadQuarantine(ConfigModel& m) {
    m.quarantine.v1 = Value(0x200D, 0x110001);
    m.quarantine.v2 = Value(0x200D, 0x110002);
    m.quarantine.v4 = Value(0x200D, 0x110004);
    // The quarantine manager takes UTF-8 texts; one that does not convert within its field
    // is left empty.
    for (auto [item, text] :
         {std::pair{0x118001u, m.quarantine.text1}, std::pair{0x118002u, m.quarantine.text2}}) {
        char ansi[sizeof m.quarantine.text1];
        Text(0x200D, item, ansi, sizeof ansi);
        // `text` is a plain pointer in the pair, so the size has to come from the member. text1's
        // size is used for both, so the two fields must have the same length.
        DWORD size = sizeof m.quarantine.text1;
        if (!ConvertAnsiUtf8(ansi, text, &size, false))
            text[0] = '\0';
    }
}

} // namespace

template <class Entry> bool List<Entry>::Contains(const char* text) const {
    // Distinguishes case and looks no further than the entry's own field, so it doesn't depend on
    // a terminator there.
    for (const Entry& e : entries)
        if (std::strncmp(e.text, text, sizeof e.text) == 0)
            return true;
    return false;
}
template <class Entry> void List<Entry>::Add(const char* text) {
    Entry e{};
    std::snprintf(e.text, sizeof e.text, "%s", text);
    // Only path entries have a flag. The kind is told by size, so the two entry types must keep
    // different sizes; if they became equal, this would be compiled for extension entries as well.
    if constexpr (sizeof(Entry) == sizeof(PathEntry))
        e.flag = 1;
    entries.push_back(e);
    Seal();
}
// The member bodies are in this source file, so other sources link against these two
// instantiations; a new entry type needs its own line here.
template struct List<ExtensionEntry>;
template struct List<PathEntry>;

// Spreads the two module arrays over `installed`, indexed by module number. The first is
// consecutive, position 0 being 53 and position 11 being 64. The second goes through the table,
// whose order is not ascending: position 1 is 68 and position 2 is 67.
void ConfigModel::SyncInstalled() {
    for (int n = 53; n <= 64; ++n)
        installed[n] = chp.residentModules1[n - 53];
    const int second[] = {66, 68, 67, 69, 70, 71, 73};
    for (int i = 0; i < 7; ++i)
        installed[second[i]] = chp.residentModules2[i];
}

// Product 6 always counts as a server, product 8 only on a server system.
bool ConfigModel::ServerStyle() const {
    return productCode == 6 || (productCode == 8 && IsServerOS());
}

bool CargarConfiguracion(ConfigModel& model, DWORD mask, bool withCharacteristics) {
    // The installed modules and the product code must be in place before any section is read,
    // because the readers force settings to 0 or choose items by them. A caller that passes false
    // relies on characteristics already in the model.
    if (withCharacteristics) {
        model.chp.tag = kProductCharacteristicsTag;
        LeerDatosQimraCHP(&model.chp);
        model.SyncInstalled();
    }
    model.productCode = GetProductId();
    DWORD lang = 0;
    model.language = RegReadDwordHKLM(kProductKey, "Language", &lang) ? lang : 1;
    std::string path = InstallFolder() + kCfgStoreFile;
    // The store is bound once per process; later loads only read the file again.
    if (!g_storeBound) {
        if (CFGSTORE_MOD_Inicializar(nullptr, path.c_str(), 0, nullptr) != 0)
            return false;
        g_storeBound = true;
    }
    int r = CFGSTORE_MOD_ReadConfigFile(nullptr, nullptr, nullptr);
    // Results 0 and 8 are accepted and others end the load before any section is read. The store
    // stays bound, so a later RecargarConfiguracion can try again.
    if (r != 0 && r != 8)
        return false;
    LeerSeccionesConfiguracion(model, mask, nullptr);
    return true;
}

bool RecargarConfiguracion(ConfigModel& model, DWORD mask, bool reread, bool* mustReopen) {
    if (!g_storeBound)
        return false;
    // Without reread, the sections are filled from what the store already holds.
    if (reread) {
        int r = CFGSTORE_MOD_ReadConfigFile(nullptr, nullptr, nullptr);
        if (r != 0 && r != 8)
            return false;
    }
    // Runs only after a successful read, so a failed one leaves the model's old lists in place.
    // The sections are then refilled under the same mask.
    LiberarListasConfiguracion(model, mask);
    LeerSeccionesConfiguracion(model, mask, mustReopen);
    return true;
}

// Runs the section readers chosen by the mask, passing mustReopen to those that switch services.
// The installed modules and product code must already be set, as CargarConfiguracion does.
void LeerSeccionesConfiguracion(ConfigModel& m, DWORD mask, bool* mustReopen) {
    if (mustReopen)
        *mustReopen = false;
    if (!g_storeBound)
        return;
    // Goes first because it may load the signature file's defaults, on which the string-list data
    // read by the mail section depends.
    if (mask & 0x40000)
        ReadGeneral(m);
    if (mask & 0x1)
        ReadFiles(m, mustReopen);
    // Eight bits share one reader, so a change to any single mail setting reads the whole section
    // again. LiberarListasConfiguracion tests the same set; keep them equal.
    if (mask & (0x2 | 0x4 | 0x100 | 0x800 | 0x80000 | 0x100000 | 0x800000 | 0x1000000))
        ReadMail(m, mustReopen);
    if (mask & 0x10)
        ReadBehavioural(m, mask, mustReopen);
    if (mask & (0x40 | 0x10000))
        ReadSimple(m, mask, 0x40, mustReopen);
    if (mask & 0x20)
        ReadSimple(m, mask, 0x20, mustReopen);
    if (mask & 0x80)
        ReadFirewall(m, mask, mustReopen);
    if (mask & 0x400)
        ReadCPoint(m, mustReopen);
    if (mask & 0x2000)
        ReadSimple(m, mask, 0x2000, nullptr);
    if (mask & 0x4000)
        ReadSimple(m, mask, 0x4000, nullptr);
    if (mask & 0x1000)
        ReadSimple(m, mask, 0x1000, nullptr);
    if (mask & 0x20000)
        ReadHttp(m);
    // Refreshes five alert blocks without touching their sections' settings, so a mask of 0x8000
    // alone is enough for an alert change. Blocks already read above are simply rebuilt, their
    // texts being freed first.
    if (mask & 0x8000) {
        FreeAlerts(m.behavioural.alerts), ReadAlerts(m, m.behavioural.alerts, 0x2003);
        FreeAlerts(m.crlAlerts), ReadAlerts(m, m.crlAlerts, 0x2007);
        FreeAlerts(m.netVirusAlerts), ReadAlerts(m, m.netVirusAlerts, 0x2004);
        FreeAlerts(m.firewallAlerts), ReadAlerts(m, m.firewallAlerts, 0x2006);
        FreeAlerts(m.boAlerts), ReadAlerts(m, m.boAlerts, 0x2005);
    }
    if (mask & 0x2000000)
        ReadQuarantine(m);
}

// Empties lists and frees alert texts for the chosen sections; plain flags and numbers keep their
// old values until the readers overwrite them.
void LiberarListasConfiguracion(ConfigModel& m, DWORD mask) {
    auto scan = [](ScanModule& s) {
        s.extensions.Clear();
        s.excludedExtensions.Clear();
        s.excludedFolders.Clear();
        s.excludedFiles.Clear();
        s.excludedNames.Clear();
        s.heuristicExclusions.Clear();
        FreeAlerts(s.alerts);
    };
    if (mask & 0x1)
        scan(m.files);
    if (mask & (0x2 | 0x4 | 0x100 | 0x800 | 0x80000 | 0x100000 | 0x800000 | 0x1000000)) {
        scan(m.mail);
        m.mailx.dangerousExtensions.Clear();
        m.mailx.excludedDoubleExtensions.Clear();
    }
    if (mask & 0x10) {
        scan(m.behavioural);
        m.excludedProcesses.Clear();
        m.protectedProcesses.Clear();
    }
    if (mask & 0x20000)
        scan(m.http);
    if (mask & 0x400) {
        m.cpoint.names1.clear();
        m.cpoint.names0.clear();
        m.cpoint.pairs.clear();
        m.cpoint.excludedFolders.Clear();
        m.cpoint.excludedFiles.Clear();
        m.cpoint.excludedNames.Clear();
        m.cpoint.excludedExtensions.Clear();
        FreeAlerts(m.cpointAlerts);
    }
    // The firewall bit covers both blocks because ReadFirewall also reads network viruses.
    if (mask & (0x80 | 0x8000))
        FreeAlerts(m.firewallAlerts), FreeAlerts(m.netVirusAlerts);
    if (mask & (0x40 | 0x10000 | 0x8000))
        FreeAlerts(m.crlAlerts);
    if (mask & (0x20 | 0x8000))
        FreeAlerts(m.boAlerts);
    if (mask & 0x2000)
        FreeAlerts(m.dialerAlerts);
    if (mask & 0x4000)
        FreeAlerts(m.scriptAlerts);
    if (mask & 0x1000)
        FreeAlerts(m.imAlerts);
}

// Afterwards reloads return false until CargarConfiguracion binds the store again. Calling it
// while unbound does nothing, and the model's own lists and texts are not freed here.
void LiberarAlmacen() {
    if (g_storeBound)
        CFGSTORE_MOD_Finalizar();
    g_storeBound = false;
}

} // namespace guardsvc
