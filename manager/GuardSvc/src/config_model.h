// The configuration model of the protection controller: every setting the service hands to the
// resident protections, read from the settings store section by section under a module mask.
#pragma once

#include "common/product_characteristics.h"
#include "platform/win32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace guardsvc {

// Records handed unchanged to the resident-protection library: natural layout, size = sizeof.
struct ListRecord {
    uint32_t size = sizeof(ListRecord);
    uint32_t count = 0;
    const void* entries = nullptr;
};
struct ExtensionEntry {
    char text[8];
};
struct PathEntry {
    char text[264];
    uint32_t flag;
};

// An extension or path list with the record that points at its entries.
template <class Entry> struct List {
    std::vector<Entry> entries;
    ListRecord record;
    bool allMark = false; // the list held "*" (or "VIR" where asked)
    void Seal() {
        record.count = static_cast<uint32_t>(entries.size());
        record.entries = entries.empty() ? nullptr : entries.data();
    }
    void Clear() { *this = List(); }
    bool Contains(const char* text) const;
    void Add(const char* text);
};
using ExtensionList = List<ExtensionEntry>;
using PathList = List<PathEntry>;

// A list of decimal numbers read as u32 entries.
struct NumberList {
    std::vector<uint32_t> entries;
    ListRecord record;
    void Seal() {
        record.count = static_cast<uint32_t>(entries.size());
        record.entries = entries.empty() ? nullptr : entries.data();
    }
    void Clear() { *this = NumberList(); }
};

struct LocalAlerts {
    uint32_t size = sizeof(LocalAlerts);
    uint32_t active = 0, option = 0;
    char* text = nullptr;
    uint32_t eventMask = 0, level = 0;
};
struct MailAlerts {
    uint32_t size = sizeof(MailAlerts);
    uint32_t active = 0;
    char server[256] = {}, to[512] = {}, from[256] = {}, subject[256] = {}, user[256] = {},
         password[256] = {};
    uint32_t port = 0, auth = 0, reserved = 0;
};
struct NetworkAlerts {
    uint32_t size = sizeof(NetworkAlerts);
    uint32_t active = 0;
    char to[256] = {}, from[256] = {};
    uint32_t option = 0;
    char text1[256] = {}, text2[256] = {};
};
struct ReportOptions {
    uint32_t size = sizeof(ReportOptions);
    uint32_t value = 0, zero1 = 0;
    char* text = nullptr;
    uint32_t zero2 = 0, product = 0;
};
struct AlertOptions {
    LocalAlerts local;
    MailAlerts mail;
    NetworkAlerts network;
    ReportOptions report;
};

// A scanning module's common fields (file, mail, behavioural and HTTP protections).
struct ScanModule {
    uint8_t enabled = 0, compressed = 0, allOle = 0, msNetworks = 0, novell = 0, allExtensions = 0;
    uint8_t heuristics = 0, malwareSwitch = 0, listStar = 0;
    uint8_t inputs = 0, outputs = 0; // mail: scan incoming and outgoing messages
    uint8_t types[12] = {};          // scan types by number
    uint32_t filesWithoutExtension = 0;
    ExtensionList extensions, excludedExtensions;
    PathList excludedFolders, excludedFiles, excludedNames, heuristicExclusions;
    uint32_t primaryAction = 0, primaryParameter = 0, secondaryAction = 0, secondaryParameter = 3;
    char actionFolder[260] = {};
    uint32_t suspiciousAction = 0, heuristicLevel = 0;
    AlertOptions alerts;
};

inline constexpr size_t kCPointNameRecord = 284;

struct ConfigModel {
    // 1. Identity.
    DWORD productCode = 10;
    DWORD language = 1;
    ProductCharacteristicsRecord chp{};
    // 2. General flags.
    uint8_t general40007 = 0, general40008 = 0, general4000B = 0, nac = 0, productIdSwitch = 0,
            periodic = 0;
    // 3. Texts.
    char displayName[260] = {};
    DWORD setupProductId = 0;
    SYSTEMTIME sigFileDate{};
    // 4. Threat categories: the 23 flags in category order.
    uint8_t categories[23] = {};
    // 5.-12. Modules.
    ScanModule files, mail, behavioural, http;
    uint8_t mailSwitchedOff = 0, antiSpam = 0, doubleExtensions = 0, dangerousAttachments = 0,
            incorrectMime = 0;
    // Mail protection's own fields (its scan fields are `mail`; the Exchange residents share
    // both). An option "for the resident" is the value the mail client resident is given.
    struct {
        uint8_t mimeKinds[7] = {}; // by MIME kind 0 to 6
        uint32_t mimeOption = 0, mimeOptionResident = 0;
        uint32_t doubleExtOption = 0, doubleExtOptionResident = 0;
        uint32_t attachmentOption1 = 0, attachmentOption2 = 0;
        ExtensionList dangerousExtensions; // attachment extensions (list 2)
        uint8_t list2Star = 0;
        PathList excludedDoubleExtensions;
        uint8_t enabledNotOff = 0;
        uint32_t type9Action = 0, antiSpamAction = 0, item30 = 0;
        uint8_t item31 = 0;
        char workFolder[260] = {};
        char text8007[260] = {}, text65001[260] = {}, text65002[260] = {};
        uint8_t quarantineCopy = 0;
        char quarantineFolder[260] = {};
    } mailx;
    PathList excludedProcesses;
    NumberList protectedProcesses; // behavioural protection's protected process ids
    uint8_t netVirus = 0, bufferOverflow = 0, crl = 0, dialers = 0, scripts = 0, im = 0;
    char crlText1[260] = {}, crlText2[260] = {}, boText[260] = {};
    AlertOptions netVirusAlerts, boAlerts, crlAlerts, dialerAlerts, scriptAlerts, imAlerts,
        firewallAlerts, cpointAlerts;
    struct {
        uint8_t enabled = 0, e0002 = 0, ruleA = 0, ruleB = 0, e001B = 0, e001C = 0;
        // Name lists 1 and 0 (records of kCPointNameRecord bytes, the name at byte 4) and the
        // pairs (8 bytes a record), as the store keeps them.
        std::vector<unsigned char> names1, names0, pairs;
        uint32_t a[3] = {}, b[2] = {};
        uint8_t pairOn[5] = {};
        uint32_t pair[5][2] = {};
        PathList excludedFolders, excludedFiles, excludedNames;
        ExtensionList excludedExtensions;
    } cpoint;
    struct {
        uint8_t enabled = 0;
        char rulesFile[260] = {};
        uint32_t a2 = 0, a3 = 0, a4 = 0, a5 = 0, mode = 0, a7 = 0;
    } firewall;
    uint8_t httpType10 = 0, http100002 = 0;
    struct {
        uint32_t v1 = 0, v2 = 0, v4 = 0;
        char text1[260] = {}, text2[260] = {};
    } quarantine;

    // The characteristics' installed flags by number, aligned (the record itself is packed).
    int32_t installed[80] = {};
    void SyncInstalled();
    bool Installed(int n) const { return n > 0 && n < 80 && installed[n] != 0; }
    bool ManagedProduct() const { return productCode == 1 || productCode == 6 || productCode == 8; }
    bool ServerStyle() const;
};

// The names of the 23 threat categories, in record order.
extern const char* const kCategoryNames[23];

// First load: characteristics (when asked), product code and language, the store bound from the
// install folder and its file read, then the readers of `mask`. False when the store cannot be
// bound or its file read (results other than 0 and 8).
bool CargarConfiguracion(ConfigModel& model, DWORD mask, bool withCharacteristics);
// Reload: optionally re-reads the file first, frees what the readers of mask allocated and
// reads again; mustReopen as the service-switching readers decide.
bool RecargarConfiguracion(ConfigModel& model, DWORD mask, bool reread, bool* mustReopen);
void LeerSeccionesConfiguracion(ConfigModel& model, DWORD mask, bool* mustReopen);
void LiberarListasConfiguracion(ConfigModel& model, DWORD mask);
// Releases the store binding of the controller.
void LiberarAlmacen();

} // namespace guardsvc
