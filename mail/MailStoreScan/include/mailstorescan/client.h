// The message analysis client: one message event (or one on-demand message) of the mail
// client, taken apart into its bodies and attachments through the mail API library, each part
// judged by the part analyser; then the notice, the marks, the cache and the counters.
#pragma once

#include "mailstorescan/analyzer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct KltexMessage;
struct IMessage;
typedef IMessage KltexMessageRef;
struct KltexAttachment;
struct IMAPIFolder;

namespace mailscan {

// Client kinds and the modes of a message event.
enum ClientKind { kOnDemand = 1, kRealTime = 2, kSpamCommand = 4 };
enum MessageMode { kSending = 0, kDelivered = 1, kOpened = 2, kNoEvent = 4 };

// Names of the marks written into messages.
inline constexpr const char kMarkFraud[] = "PR_CLTEEX_PHS_HX_MARK";
inline constexpr const char kMarkView[] = "PR_CLTEEX_MSG_VIEW_MARK";

class CCliente {
public:
    // config: a copy of the 54,032-byte configuration block; productKind as LeerTipoProducto.
    CCliente(void* system, int kind, int mode, const uint8_t* config, int productKind);
    ~CCliente();

    bool MustAnalyse() const { return mustAnalyse_; }
    // An analysis system ends: the next client configures the engine options again.
    static void OlvidarConfiguracion();
    // The configured confidential-data patterns (the configuration holder's list); the
    // analysis system is configured again with them.
    void SetConfidentialData(const std::vector<std::string>& patterns); // numbered from 1
    void SetConfidentialData(const std::vector<ConfidentialPattern>& patterns);
    // One message of a message event: analysed, its marks set, the statistics merged.
    void AnalizarIncomingDoc(KltexMessageRef* message, const char* store, const char* folder);
    // One message (nested messages call it again).
    void AnalizarMensaje(KltexMessage* message);

    // The on-demand scan of a folder's messages with the progress window: progress after each
    // message, a pause while the window answers 2 (asked again every 75 ms), cancel on 1.
    void AnalizarCarpeta(const char* folder, const char* profileName);
    // The on-demand scan of the selected items, in order: a message (type 5) is opened through
    // the session (the store's root folder) and analysed; a folder (type 3) is walked with its
    // subfolders. A selected message that cannot be opened ends the scan. The percentage counts
    // the selected items, or a folder's messages two levels deep while it is walked.
    struct SelectedItem {
        uint32_t type;
        std::string entryId;
    };
    void AnalizarDocsExchange(const char* session, const char* viewedFolder,
                              const char* profileName, const std::vector<SelectedItem>& items);
    void CancelarAnalisis(bool closeWindow);
    bool Cancelled() const { return cancelled_; }

    // The toolbar commands on one selected message: classify as spam (tag, train, move to the
    // SPAM folder) or as valid (untag, train, white list, back to the inbox).
    void ClassifyAsSPAM(KltexMessageRef* message);
    void ClassifyAsValid(KltexMessageRef* message);
    // The start-up pass over the messages of a receive folder newer than MSLastScan.
    static void AnalizarSpamEnInicio(void* system, const uint8_t* config, int productKind,
                                     const char* receiveFolder);
    // MSLastScan-style stamps under HKCU\Software\Qimra Software\Qimra Mail Shield.
    static void SaveTimestamp(uint32_t value, const char* name);
    static uint32_t LoadTimestamp(const char* name);
    // The modification stamp of the start-up pass.
    static uint32_t SelloModificacion(const FILETIME& modified);

    bool Deleted() const { return deleted_; }
    bool Spam() const { return spam_; }
    bool Changed() const { return changed_; }
    bool CacheHit() const { return cacheHit_; }
    // The mail client's version code (the RTF synchronisation of the plain-body notice).
    void SetClientVersion(int code) { clientVersion_ = code; }
    const uint32_t* Counters() const { return counters_; }
    CAnalizador* Analyzer() { return analyzer_.get(); }

    // Whether an attachment of this name and first bytes is analysed under the profile.
    bool HayQueAnalizarAdjunto(const std::string& name, const std::string& path) const;
    // Whether the product analyses a message of this event at all.
    static bool HayQueAnalizarMensaje(const uint8_t* config, int productKind, int kind, int mode);
    // The cache's check stamp of a modification time.
    static uint32_t Sello(const FILETIME& modified);

private:
    uint8_t Byte(size_t at) const { return config_[at]; }
    uint32_t U32(size_t at) const;
    void IncrementarContadoresMsg();
    // Progress of the on-demand scan: false when the window's answer cancels (2 pauses).
    bool MostrarProgreso(uint32_t done, uint32_t total);
    // One message of an on-demand scan: analysed, saved when changed, its subject shown.
    void AnalizarMensajeSeleccionado(KltexMessageRef* message);
    void AnalizarDocumentosRec(IMAPIFolder* folder, const std::string& name, int depth);
    int AnalizarParte(const char* path, const char* name, int partKind);
    void AnadirNotificacion(int result);
    void FiltrarAttachADS(KltexAttachment* a);
    bool MensajeMalicioso(KltexMessage* m);
    EngineSetup Setup() const;
    bool RealizarAnalisisSpam(KltexMessage* m);
    void AplicarAccionSpam(KltexMessage* m, int action);
    bool EsSpam(KltexMessage* m);
    int EntrenarSPAM(KltexMessage* m, bool valid);
    bool Mover(KltexMessage* m, const char* folder);

    void* system_;
    int kind_, mode_, productKind_;
    std::unique_ptr<uint8_t[]> config_;
    std::unique_ptr<CAnalizador> analyzer_;
    ProgressRecord record_{};
    uint32_t counters_[12] = {};
    std::string notice_;
    bool mustAnalyse_ = true, changed_ = false, deleted_ = false, cacheHit_ = false;
    int clientVersion_ = 0;
    bool htmlOnly_ = false, viewMark_ = false, fraudNoticed_ = false, cancelled_ = false;
    bool engineFailed_ = false;
    std::vector<ConfidentialPattern> confidential_;
    intptr_t window_ = 0;
    uint32_t toScan_ = 0;
    bool spam_ = false;
    // Profile offsets of the client kind.
    size_t nested_ = 0, allExtensions_ = 0, allOle_ = 0, extensions_ = 0;
};

} // namespace mailscan
