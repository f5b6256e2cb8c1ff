// The message part analyser: judges one part of a mail message at a time (a body, an
// attachment, a member of an archive or HTML body) through the engine access layer, applies the
// configured action, keeps the per-scan counters and the notice text, and notifies. Used by one
// thread at a time; it takes no lock of its own.
#pragma once

#include "mailstorescan/confidential.h"

#include "mailstorescan/notification.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mailscan {

// The analyser error: a part that cannot be opened, a null file given to an action.
struct AnalyzerError {
    int value = 1;
};

#pragma pack(push, 1)
// The 1933-byte scan progress record the caller owns (the progress window reads it).
struct ProgressRecord {
    uint32_t size;
    uint8_t pad4[4];
    uint8_t infected;       // 8
    uint32_t actionDone;    // 9
    uint32_t locationSize;  // 13
    char store[512];        // 17
    char folder[512];       // 529
    char subject[512];      // 1041
    char object[256];       // 1553
    uint32_t detectionSize; // 1809
    uint32_t detectionCode; // 1813
    uint32_t malwareType;   // 1817
    char malwareName[64];   // 1821
    uint8_t pad1885[20];
    uint32_t phishingDeleted; // 1905
    uint32_t analysed;        // 1909
    uint32_t detections;      // 1913
    uint32_t disinfected;     // 1917
    uint32_t quarantined;     // 1921
    uint32_t deleted;         // 1925
    uint32_t renamed;         // 1929
};
// One entry of the engine's detection record.
struct DetectionEntry {
    uint32_t category; // 0
    uint32_t flags;    // 4
    uint32_t engine;   // 8
    char name[64];     // 12
    uint32_t code;     // 76
    uint32_t outcome;  // 80: 2 means disinfection deletes the object
    uint32_t value;    // 84
};
#pragma pack(pop)
static_assert(sizeof(ProgressRecord) == 1933);
static_assert(offsetof(ProgressRecord, actionDone) == 9 && offsetof(ProgressRecord, store) == 17);
static_assert(offsetof(ProgressRecord, object) == 1553);
static_assert(offsetof(ProgressRecord, detectionCode) == 1813);
static_assert(offsetof(ProgressRecord, malwareName) == 1821);
static_assert(offsetof(ProgressRecord, phishingDeleted) == 1905);
static_assert(offsetof(ProgressRecord, renamed) == 1929);
static_assert(sizeof(DetectionEntry) == 88);

inline constexpr uint32_t kDetectionCapacity = 10;
// The record handed to the antiviral family (natural layout: it holds a pointer).
struct DetectionRecord {
    uint32_t one = 1;
    uint32_t reserved = 0;
    uint32_t capacity = kDetectionCapacity;
    uint32_t found = 0;
    DetectionEntry* entries = nullptr;
};

// Malware types of a mail detection.
enum MalwareType : uint32_t {
    kVirus = 0,
    kDialer = 1,
    kSpyware = 2,
    kJoke = 3,
    kSecurityRisk = 4,
    kHackingTool = 5,
    kHoax = 6,
    kPhishing = 7,
    kAdware = 8,
    kSuspicious = 9,
    kTracking = 10,
};

// Detection switches in the order the caller gives them.
struct DetectionSwitches {
    bool virus = true, dialers = false, jokes = false, hacking = false, spyware = false,
         risks = false, antiSpam = false, hoax = false, phishing = false;
};

struct AnalysisSettings {
    int primary = 2, secondary = 2, phishing = 4, heuristicAction = 4;
    DetectionSwitches detect;
    bool pluginQuarantine = false;
    bool officeCompressed = false;
    bool heuristics = false;
    int heuristicLevel = 1;
    bool filtering = false;
};

// What ConfigureASSystem hands the engine.
struct EngineSetup {
    std::string excludedMalware;
    int codePage = 1252;
    std::vector<ConfidentialPattern> confidentialPatterns;
    std::string mailshellRules;
    std::vector<std::string> heuristicExceptions;
    bool extensionBlackList = false;
    std::string blackList; // NUL-separated, empty item ends
    bool doubleExtensionWhiteList = false;
    std::string whiteList;
    std::string registeredExtensions; // flat list, may be empty
    bool mimeInconsistencies = false;
};

// The message texts the filtering family gets with every part (the header record).
struct FilterHeaders {
    std::string sender, to, cc, subject;
    std::string contentType; // of the body part being analysed
};

// Whether the quarantine plug-in library is bound in this process (product kind 3).
void EstablecerPluginCuarentena(bool available);

class CAnalizador {
public:
    CAnalizador(void* context, const char* productName, const char* whiteList,
                const char* blackList);
    ~CAnalizador();
    CAnalizador(const CAnalizador&) = delete;
    CAnalizador& operator=(const CAnalizador&) = delete;

    void SetProductKind(int kind);
    void ConfigurarAnalisis(const AnalysisSettings& settings);
    void ConfigurarSpam(int sensitivity) { sensitivity_ = sensitivity; }
    // 0 when every engine call of the Mailshell start succeeded or anti-spam was off.
    void ConfigureASSystem(const EngineSetup& setup);
    void ConfigurarNotificaciones(int mode, int value);
    void InicializarNotificacion() { notification_.InicializarEstructuraImanager(); }
    void OmitirNoProcesables(bool on);
    void EstablecerModo(int mode) { mode_ = mode; }
    void CancelarAnalisis() { cancelled_ = true; }
    void DesactivarPhishingHoax();
    void SetPartKind(int kind) { partKind_ = kind; }
    void SetHtmlBody(bool on) { htmlBody_ = on; }
    void EstablecerDatosMensaje(const MessageInfo& info);
    void LimpiarDatosMensaje() { info_ = MessageInfo{}; }

    // The filtering message of one message: its headers, the attachment being analysed (name
    // and MIME tag) and the charset of the message's code page (unchanged when the table has
    // none). IniciarMensajeFiltrado marks the next part as the first of a new message;
    // CerrarMensajeFiltrado closes the filtering message once the last part was seen.
    void EstablecerCabeceras(const FilterHeaders& headers);
    void EstablecerAdjunto(const char* name, const char* mimeTag);
    void EstablecerJuegoCaracteres(uint32_t codePage);
    void IniciarMensajeFiltrado();
    void CerrarMensajeFiltrado();
    // A nested message has a filtering message of its own: the outer one is set aside while
    // the nested one is analysed and taken back afterwards.
    struct FilterState {
        intptr_t message;
        bool first;
        FilterHeaders headers;
        std::string charset;
    };
    FilterState SuspenderFiltrado();
    void ReanudarFiltrado(const FilterState& state);
    // The attachment headers on a virtual file; found tells whether it has a MIME tag.
    void EstablecerCabecerasAdjunto(void* file, const char* name, bool* found);
    intptr_t MensajeFiltrado() const { return filterMessage_; }

    // One part: 0 nothing found or done, 1 an action was applied, -3 a heuristic detection
    // was handled, -10 no configured action could be applied or the part was handled as a
    // container. Throws AnalyzerError when the part cannot be opened.
    int AnalizarFichero(const char* path, int progressHandle, ProgressRecord* record, int mode,
                        bool* cancelled);

    // Message-level verdict of the filtering family: 0 nothing, 1 hoax, 2 phishing.
    int DetectarMensajeMalicioso();
    // Treats a phishing or hoax message: record types, counters, notification. The caller marks
    // the subject (AsuntoMarcado) and, for phishing action 2, deletes the message.
    void RealizarTratamientoPhishing(ProgressRecord* caller);
    void RealizarTratamientoHoax(ProgressRecord* caller);
    // 1 when confidential data was found and the user chose to delete the message, 0 otherwise,
    // -1 when memory ran out.
    int DetectarDatosConfidenciales();
    // A content-filter action on an open part (no verdict): the action code of the table.
    int AccionFiltro(void* file, int action) {
        return RealizarAccionConfigurada(file, nullptr, action, true, false);
    }
    int PhishingAction() const { return settings_.phishing; }
    void SetLocation(const ProgressRecord& record) { record_ = record; }

    // Spam verdict of a message's MIME text (scan mode 5, or anti-spam on with the rules
    // started); the engine's ratio against the sensitivity.
    bool IsSpam(const std::string& mimeText);
    // Teaches the spam filter a message as spam (valid false) or as valid; the engine's result.
    int EntrenarSpam(const std::string& mimeText, bool valid);

    // Sender lists: 1 when the address is listed in list 1 (white) or 2 (black).
    int ComprobarListaAntiSpam(const char* address, int list) const;
    // Spam verdict of a ratio against a sensitivity.
    static bool EsSpamPorRatio(uint32_t ratio, int sensitivity);
    // The subject with the mark of kind 1 (hoax) or 2 (phishing), at most 511 characters.
    static std::string AsuntoMarcado(const std::string& subject, int kind);
    // Charset name of a code page; false (name unchanged) when the table has none.
    static bool JuegoCaracteres(uint32_t codePage, std::string& name);

    // Appends the notice block of the last part analysed (or of its container).
    void AddToNotificacion(bool container, int result);
    const std::string& Notice() const { return notice_; }
    void ClearNotice() { notice_.clear(); }
    CNotificacion& Notification() { return notification_; }
    bool DetectedAny() const { return detectedAny_; }
    int ActionForNotice() const { return actionForNotice_; }
    // True when the engine could not judge an object of the last part.
    bool EngineFailed() const { return engineFailed_; }

    // Malware type of an engine entry and its usage counter (group, id).
    static uint32_t ClasificarDeteccion(const DetectionEntry& e, int* group, int* counter);

private:
    int AnalizarObjeto(void* file, bool member);
    bool FiltradoActivo() const;
    // 0, or the family's last error when the part could not be added.
    int EstablecerContextoFiltrado(void* part, void* member);
    bool EstablecerTipoContenidoAdjunto(void* file);
    void IniciarMensajeFiltradoVacio();
    int RealizarAccionConfigurada(void* file, DetectionRecord* verdict, int action, bool filter,
                                  bool member);
    int BorrarFichero(void* file);
    int EnviarACuarentena(void* file, bool filter, bool member);
    int CuarentenaCorporativa(void* file, bool filter, bool member);
    int CuarentenaLocal(void* file, bool filter);
    int CuarentenaPlugin(void* file);
    void IncrementarContadores(int action);
    void Notify(int actionDone, int configured, int where, bool member);
    DetectionBlock Detection() const;
    LocationBlock Location() const;
    int Where() const;

    void* context_;
    std::string productName_, whiteList_, blackList_;
    int productKind_ = 0;
    AnalysisSettings settings_;
    int sensitivity_ = 1;
    int codePage_ = 1252;
    int mode_ = 0;
    int partKind_ = 4;
    bool htmlBody_ = false;
    int progress_ = 0;
    bool cancelled_ = false;
    bool insideHtml_ = false;
    bool suppress_ = false;
    bool detectedAny_ = false;
    bool engineFailed_ = false;
    int actionForNotice_ = 0;
    uint32_t heuristicKind_ = 0;
    intptr_t filterMessage_ = 0; // the message open in the filtering family, 0 when none
    bool firstPart_ = false;
    FilterHeaders headers_;
    std::string attachmentName_, attachmentMime_;
    std::string charset_;
    size_t confidentialCount_ = 0;
    DetectionEntry savedEntries_[kDetectionCapacity] = {};
    DetectionRecord saved_;
    MessageInfo info_;
    ProgressRecord record_{};
    std::string notice_;
    CNotificacion notification_;
};

} // namespace mailscan
