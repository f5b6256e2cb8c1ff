// One message through the analysis: bodies, attachments, nested messages, then the notice, the
// marks, the analysed-message cache and the counters.
#include "mailstorescan/client.h"

#include "KLTEXCOM.h"
#include "common/file_trust.h"
#include "mailconfig/config_block.h"
#include "mailstorescan/bindings.h"
#include "mailstorescan/exchext.h"
#include "mailstorescan/file_cache.h"
#include "mailstorescan/message_notice.h"
#include "mailstorescan/product_values.h"
#include "mailstorescan/statistics.h"
#include "mailstorescan/translation.h"

#include <cstring>
#include <mutex>
#include <vector>
#include <strings.h>

namespace mailscan {

namespace {

intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

// Profile offsets of the configuration block by client kind.
struct Profile {
    // The heuristics member is the first of three u32 in a row: on or off, level and action. For
    // real time they lie at 40996, 41000 and 41004.
    size_t action, second, office, heuristics, nested, allExtensions, allOle, extensions, filtering;
};
constexpr Profile kRealTimeProfile{42576, 42580, 42587, 40996, 42586, 42588, 42589, 42590, 42585};
constexpr Profile kOnDemandProfile{44644, 44648, 44655, 54020, 44654, 44656, 44657, 44658, 44653};

constexpr size_t kPhishingAction = 1708;
constexpr size_t kWhiteListPath = 788;
constexpr size_t kBlackListPath = 1049;

constexpr unsigned char kOleSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// The text after the last dot of the last path component: "a.tar.gz" gives "gz", while
// "dir.v2/readme" gives an empty text because its dot belongs to the folder.
std::string Extension(const std::string& name) {
    size_t dot = name.rfind('.');
    size_t slash = name.find_last_of("\\/");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return name.substr(dot + 1);
}

std::string TextAt(const uint8_t* block, size_t at, size_t room) {
    const char* p = reinterpret_cast<const char*>(block + at);
    return std::string(p, strnlen(p, room));
}

// Copies at most N - 1 bytes of a text and a terminator.
template <size_t N> void PutText(char (&field)[N], const char* text) {
    // The rest of the field is zeroed, so a short name leaves nothing of a longer one written
    // before it. In a field of 8 bytes, "message.txt" becomes "message".
    size_t n = text ? strnlen(text, N - 1) : 0;
    if (n)
        std::memcpy(field, text, n);
    std::memset(field + n, 0, N - n);
}

// The analysis system's engine options follow the configuration: they are set again only when
// the block differs from the one last applied to that system.
std::mutex gAppliedLock;
void* gAppliedSystem = nullptr;
std::vector<uint8_t> gApplied;

// Compares and records in one step under the lock, so of several clients with the same new block
// only the first is told to apply it. The system pointer is compared too, since the options belong
// to one system.
bool ConfigurationChanged(void* system, const uint8_t* block) {
    std::lock_guard<std::mutex> hold(gAppliedLock);
    void*& lastSystem = gAppliedSystem;
    std::vector<uint8_t>& last = gApplied;
    if (system == lastSystem && last.size() == mailcfg::kBlockSize &&
        std::memcmp(last.data(), block, mailcfg::kBlockSize) == 0)
        return false;
    lastSystem = system;
    last.assign(block, block + mailcfg::kBlockSize);
    return true;
}

// The quarantine plug-in of product kind 3: only the install folder's copy, and only once the
// file-trust library vouches for it (the configuration's own folder text is not followed).
bool BindQuarantinePlugin() {
    char folder[MAX_PATH + 2] = {};
    if (!LeerDirectorioProducto(folder) || !folder[0])
        return false;
    std::string path = std::string(folder) + "PLGCLIN.DLL";
    if (!VerifyFileTrustFromDir(folder, path.c_str()))
        return false;
    return CargarPlgClin(nullptr, folder, 0) == 0;
}

constexpr size_t kPluginQuarantine = 1444;

// The heuristic exceptions of the block: a u32 count at 3772, then that many texts of 41 bytes
// each (the count is bounded by the room before the next field, 24280).
constexpr size_t kExceptionsAt = 3772, kExceptionsEnd = 24280, kExceptionBytes = 41;
std::vector<std::string> HeuristicExceptions(const uint8_t* block) {
    uint32_t count = 0;
    std::memcpy(&count, block + kExceptionsAt, 4);
    // (24280 - 3772 - 4) / 41 gives 500 whole texts, so a count of 600 is read as 500. Entry i
    // starts at 3776 + 41 * i.
    const size_t room = (kExceptionsEnd - kExceptionsAt - 4) / kExceptionBytes;
    std::vector<std::string> out;
    for (size_t i = 0; i < count && i < room; ++i) {
        const char* text =
            reinterpret_cast<const char*>(block + kExceptionsAt + 4 + i * kExceptionBytes);
        size_t n = strnlen(text, kExceptionBytes);
        if (n)
            out.emplace_back(text, n);
    }
    return out;
}

// A text property of the message ("" when it has none or it cannot be read).
std::string TextProperty(const MapiCalls& mapi, IMessage* message, ULONG tag) {
    std::string out;
    LPSPropValue value = nullptr;
    if (mapi.getOneProp && message && mapi.getOneProp(message, tag, &value) == S_OK && value) {
        if (value->Value.lpszA)
            out.assign(value->Value.lpszA, strnlen(value->Value.lpszA, 511));
        mapi.freeBuffer(value);
    }
    return out;
}

// The message's code page: the internet code page, else the message code page; 0 without one.
uint32_t MessageCodePage(const MapiCalls& mapi, IMessage* message) {
    for (ULONG tag : {ULONG(PR_INTERNET_CPID), ULONG(PR_MESSAGE_CODEPAGE)}) {
        LPSPropValue value = nullptr;
        if (!mapi.getOneProp || !message || mapi.getOneProp(message, tag, &value) != S_OK || !value)
            continue;
        // A property returned as an error carries an error code in its value, so it counts as 0
        // and the next tag is tried.
        uint32_t cp = PROP_TYPE(value->ulPropTag) == PT_ERROR ? 0 : uint32_t(value->Value.l);
        mapi.freeBuffer(value);
        if (cp)
            return cp;
    }
    return 0;
}

// Ends the message's filtering message on every way out of its analysis.
struct FilterMessageEnd {
    CAnalizador* analyzer;
    ~FilterMessageEnd() { analyzer->CerrarMensajeFiltrado(); }
};

} // namespace

// Copies the block into a zeroed buffer of its own, so a null config reads as zero at every
// offset. The settings are drawn from the profile of the kind, the analyzer is built and
// configured from them, and only then are the message gate and the counters worked out from the
// same copy.
CCliente::CCliente(void* system, int kind, int mode, const uint8_t* config, int productKind)
    : system_(system), kind_(kind), mode_(mode), productKind_(productKind),
      config_(new uint8_t[mailcfg::kBlockSize]()) {
    if (config)
        std::memcpy(config_.get(), config, mailcfg::kBlockSize);
    const Profile* p = kind == kRealTime   ? &kRealTimeProfile
                       : kind == kOnDemand ? &kOnDemandProfile
                                           : nullptr;
    AnalysisSettings s;
    if (p) {
        s.primary = int(U32(p->action));
        s.secondary = int(U32(p->second));
        s.officeCompressed = Byte(p->office) != 0;
        s.heuristics = U32(p->heuristics) != 0;
        s.heuristicLevel = int(U32(p->heuristics + 4));
        s.heuristicAction = int(U32(p->heuristics + 8));
        s.filtering = Byte(p->filtering) != 0;
        nested_ = p->nested;
        allExtensions_ = p->allExtensions;
        allOle_ = p->allOle;
        extensions_ = p->extensions;
        if (kind == kRealTime) {
            s.detect.virus = Byte(33680) != 0;
            s.detect.antiSpam = Byte(33681) != 0;
            s.detect.hoax = Byte(33682) != 0;
            s.detect.dialers = Byte(33683) != 0;
            s.detect.jokes = Byte(33684) != 0;
            s.detect.hacking = Byte(33685) != 0;
            s.detect.spyware = Byte(33686) != 0;
            s.detect.risks = Byte(33687) != 0;
            s.detect.phishing = Byte(33688) != 0;
        } else {
            s.detect = DetectionSwitches{};
            s.detect.virus = Byte(54009) != 0;
            s.detect.dialers = Byte(54011) != 0;
            s.detect.jokes = Byte(54012) != 0;
            s.detect.hacking = Byte(54013) != 0;
            s.detect.spyware = Byte(54014) != 0;
            s.detect.risks = Byte(54015) != 0;
        }
    } else {
        s.primary = s.secondary = 5;
        s.detect = DetectionSwitches{false, false, false, false, false, false, false, false, false};
    }
    s.phishing = int(U32(kPhishingAction));
    s.pluginQuarantine = Byte(kPluginQuarantine) != 0;
    if (productKind == 3 && s.pluginQuarantine && BindQuarantinePlugin())
        EstablecerPluginCuarentena(true);
    std::string product = TextAt(config_.get(), mailcfg::field::kProductName, 128);
    analyzer_ = std::make_unique<CAnalizador>(system, product.c_str(),
                                              TextAt(config_.get(), kWhiteListPath, 260).c_str(),
                                              TextAt(config_.get(), kBlackListPath, 260).c_str());
    analyzer_->SetProductKind(productKind);
    analyzer_->EstablecerModo(mode);
    analyzer_->ConfigurarAnalisis(s);
    if (kind == kRealTime) {
        uint32_t sensitivity = U32(1716);
        analyzer_->ConfigurarSpam(int(sensitivity));
    }
    // An on-demand client applies its setup every time, and the short-circuit leaves the recorded
    // block alone. A real-time client applies it only when ConfigurationChanged reports a
    // difference.
    if (system && (kind == kOnDemand || ConfigurationChanged(system, config_.get())))
        analyzer_->ConfigureASSystem(Setup());
    analyzer_->ConfigurarNotificaciones(mode, 0);
    analyzer_->InicializarNotificacion();
    // Decided once from the copied block; AnalizarIncomingDoc returns at its start when this is
    // false. The counters on the next line are updated either way.
    mustAnalyse_ = HayQueAnalizarMensaje(config_.get(), productKind, kind, mode);
    IncrementarContadoresMsg();
    record_.size = sizeof record_;
}

CCliente::~CCliente() = default;

// With the record emptied, the size test in ConfigurationChanged fails, so the next real-time
// client with a system applies its setup even for an unchanged block.
void CCliente::OlvidarConfiguracion() {
    std::lock_guard<std::mutex> hold(gAppliedLock);
    gAppliedSystem = nullptr;
    gApplied.clear();
}

EngineSetup CCliente::Setup() const {
    // Reads a list of zero-terminated texts up to two zeros in a row or the end of the room,
    // keeping the zeros between them. The bytes of "exe", zero, "com", zero, zero give eight
    // bytes: the first seven and one closing zero. An empty list gives a single zero.
    auto list = [&](size_t at, size_t room) {
        const char* p = reinterpret_cast<const char*>(config_.get() + at);
        size_t end = 0;
        while (end + 1 < room && (p[end] || p[end + 1]))
            ++end;
        return std::string(p, end + (end + 1 < room && p[end] ? 1 : 0)) + '\0';
    };
    EngineSetup e;
    e.excludedMalware = TextAt(config_.get(), 2745, 1024);
    e.codePage = int(GetACP());
    e.confidentialPatterns = confidential_;
    e.mailshellRules = TextAt(config_.get(), 527, 260);
    e.extensionBlackList = Byte(41533) != 0;
    e.blackList = list(41535, 2048);
    e.doubleExtensionWhiteList = Byte(41532) != 0;
    e.whiteList = list(43614, 2048);
    e.mimeInconsistencies = Byte(41534) != 0;
    e.heuristicExceptions = HeuristicExceptions(config_.get());
    e.registeredExtensions = ExtensionesRegistradas();
    return e;
}

void CCliente::SetConfidentialData(const std::vector<std::string>& patterns) {
    std::vector<ConfidentialPattern> numbered;
    for (const std::string& text : patterns) {
        ConfidentialPattern p;
        p.id = uint16_t(numbered.size() + 1);
        p.text = text;
        numbered.push_back(p);
    }
    SetConfidentialData(numbered);
}

// The engine options are set as a whole, so the full setup is applied again with the new patterns
// in it. Without an analysis system the patterns are only kept.
void CCliente::SetConfidentialData(const std::vector<ConfidentialPattern>& patterns) {
    confidential_ = patterns;
    if (analyzer_ && system_)
        analyzer_->ConfigureASSystem(Setup());
}

// Asks the engine for anomalies of one attachment, takes the first reported one whose switch is on
// and carries out its configured action. A result other than 4 raises counters_[7], by which
// AnalizarMensaje learns that the attachment must be saved again.
void CCliente::FiltrarAttachADS(KltexAttachment* a) {
    void* file = reinterpret_cast<void*>(AS_VFOpen(W(system_), W("EX_"), W(a->path), W(a->name)));
    if (!file)
        return;
    uint8_t block[136] = {};
    block[0] = 136;
    int reason = 0;
    uint32_t action = 0;
    if (ADS_DetectAnomaly(W(system_), W(file), W(block), 0) == 0) {
        uint32_t count = 0;
        std::memcpy(&count, block + 12, 4);
        // The codes start at offset 16 and 16 + 30 * 4 = 136, the size of the block, so capping
        // the count at 30 keeps the reads inside it.
        count = count < 30 ? count : 30;
        std::string ext = Extension(a->name);
        for (uint32_t i = 0; i < count && !reason; ++i) {
            uint32_t code = 0;
            std::memcpy(&code, block + 16 + 4 * i, 4);
            // The three switches tested here are the bytes that Setup passes on as
            // doubleExtensionWhiteList, extensionBlackList and mimeInconsistencies. For code 24 on
            // "report.pdf.sig" the extension "sig" is exempt, so the loop goes on to the next
            // code.
            if (code == 24 && Byte(41532) && strcasecmp(ext.c_str(), "asc") != 0 &&
                strcasecmp(ext.c_str(), "pgp") != 0 && strcasecmp(ext.c_str(), "sig") != 0) {
                reason = 1000;
                action = U32(42568);
            } else if (code == 18 && Byte(41533)) {
                reason = 1001;
                action = U32(42564);
            } else if (code == 15 && Byte(41534)) {
                reason = 1002;
                action = U32(42572);
            }
        }
    }
    if (reason) {
        KLTCOUNT_IncrCounter(23, 20);
        PutText(record_.object, a->name);
        analyzer_->SetLocation(record_);
        int64_t length = AS_VFFilelength(W(system_), W(file));
        analyzer_->Notification().SetSizeFile(uint32_t(length > 0 ? length : 0), 0);
        int done = analyzer_->AccionFiltro(file, int(action));
        if (done != 4) {
            const char* text =
                done == 6   ? "El archivo %s era potencialmente peligroso y ha sido renombrado."
                : done == 3 ? "El archivo %s era potencialmente peligroso y ha sido movido al área "
                              "de cuarentena"
                : done == 2 ? "El archivo %s era potencialmente peligroso y ha sido borrado"
                            : nullptr;
            if (text) {
                // Each translation has to keep its %s, the place where the attachment name goes
                // in.
                std::string format = TraducirAnsi(text);
                std::string entry =
                    std::string(76, '#') + "\r\n" +
                    std::string(TextAt(config_.get(), mailcfg::field::kProductName, 128)) +
                    ":\r\n" + format.replace(format.find("%s"), 2, a->name) + "\r\n";
                notice_ += entry;
            }
            ++counters_[7];
            LocationBlock l{record_.store, record_.folder, record_.subject, a->name};
            analyzer_->Notification().EnviarNotificacionFiltro(l, done, int(action), true, reason);
        }
    }
    AS_VFClose(W(system_), W(file));
}

// Returns true only when the message was deleted, which ends AnalizarMensaje at once. Otherwise a
// phishing or hoax verdict marks the subject and sets fraudNoticed_, after which no further
// verdict is asked for, so an outer message and its nested ones get one mark between them.
bool CCliente::MensajeMalicioso(KltexMessage* m) {
    int verdict = fraudNoticed_ ? 0 : analyzer_->DetectarMensajeMalicioso();
    if (verdict == 2) {
        analyzer_->RealizarTratamientoPhishing(&record_);
        if (analyzer_->PhishingAction() == 2) {
            deleted_ = true;
            _Ex_BorrarMensaje(W(m), 0);
            return true;
        }
        fraudNoticed_ = true;
        _Ex_ModificarAsunto(W(m), W(CAnalizador::AsuntoMarcado(m->subject, 2).c_str()));
    } else if (verdict == 1) {
        analyzer_->RealizarTratamientoHoax(&record_);
        fraudNoticed_ = true;
        _Ex_ModificarAsunto(W(m), W(CAnalizador::AsuntoMarcado(m->subject, 1).c_str()));
    }
    return false;
}

uint32_t CCliente::U32(size_t at) const {
    uint32_t v = 0;
    std::memcpy(&v, config_.get() + at, 4);
    return v;
}

// Only real-time clients can be turned away, by switches that differ with the product kind. With
// byte 33681 alone set, product kind 2 analyses the message and kind 4 does not; a product kind
// outside 1 to 4 analyses every message.
bool CCliente::HayQueAnalizarMensaje(const uint8_t* c, int productKind, int kind, int mode) {
    if (kind != kRealTime)
        return true;
    auto any = [&](std::initializer_list<size_t> at) {
        for (size_t a : at)
            if (c[a])
                return true;
        return false;
    };
    switch (productKind) {
    case 1:
        if ((mode == kDelivered && !c[33679]) || (mode == kSending && !c[33678]))
            return false;
        return any({33676, 40996, 33681, 41532, 41533, 41534}) || c[33688];
    case 2:
        return any({33676, 33680, 41532, 41533, 41534}) || c[33681];
    case 3:
        return c[33676] != 0;
    case 4:
        return any({33676, 33680, 41532, 41533}) || c[41534];
    default:
        return true;
    }
}

void CCliente::IncrementarContadoresMsg() {
    const uint8_t* c = config_.get();
    if (c[33681] == 1 && mode_ == kDelivered)
        KLTCOUNT_IncrCounter(12, 0);
    if (kind_ == kRealTime) {
        bool filterOn = c[41532] == 1 || c[41533] == 1 || c[41534] == 1;
        bool event = ((productKind_ == 2 || productKind_ == 4) && mode_ == kDelivered) ||
                     (productKind_ == 1 && (mode_ == kSending || mode_ == kDelivered));
        if (event && filterOn)
            KLTCOUNT_IncrCounter(23, 0);
    }
    if (productKind_ == 1) {
        if (c[40996])
            KLTCOUNT_IncrCounter(8, 0);
        if (c[33676] || c[33688])
            KLTCOUNT_IncrCounter(2, 0);
    } else if (productKind_ == 2 || productKind_ == 4) {
        if (c[33676] && c[33680]) {
            KLTCOUNT_IncrCounter(2, 0);
            if (c[40996] == 1)
                KLTCOUNT_IncrCounter(8, 0);
        }
    }
}

// Packs month, day, hour, minute and second as decimal digits: 5 March 14:30:07 gives 305143007.
// The year is left out, and the largest value, 1231235959, fits in 32 bits. A time that cannot be
// converted gives 0.
uint32_t CCliente::Sello(const FILETIME& modified) {
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&modified, &st))
        return 0;
    return ((((uint32_t(st.wMonth) * 100 + st.wDay) * 100 + st.wHour) * 100 + st.wMinute) * 100 +
            st.wSecond);
}

// Three ways to qualify, from cheap to costly: the switch for all extensions, the extension list,
// and the first bytes of the file itself. A setting whose offset is 0 is skipped.
bool CCliente::HayQueAnalizarAdjunto(const std::string& name, const std::string& path) const {
    if (allExtensions_ && Byte(allExtensions_))
        return true;
    if (extensions_) {
        std::string ext = Extension(name);
        const char* list = reinterpret_cast<const char*>(config_.get() + extensions_);
        size_t i = 0;
        // The list holds zero-terminated texts one after another, ended by an empty one or by 512
        // bytes. The item "*" stands for names without an extension, not for every name; other
        // items are compared without regard to case.
        while (i < 512 && list[i]) {
            std::string item(list + i, strnlen(list + i, 512 - i));
            if (item == "*" ? ext.empty() : strcasecmp(item.c_str(), ext.c_str()) == 0)
                return true;
            i += item.size() + 1;
        }
    }
    if (allOle_ && Byte(allOle_)) {
        // Opened only when the name did not qualify, so a document under an unlisted extension is
        // still caught by its first eight bytes. A file that is shorter or cannot be opened does
        // not qualify.
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            unsigned char head[8] = {};
            DWORD got = 0;
            bool ole = ReadFile(h, head, 8, &got, nullptr) && got == 8 &&
                       std::memcmp(head, kOleSignature, 8) == 0;
            CloseHandle(h);
            if (ole)
                return true;
        }
    }
    return false;
}

// Bodies and attachments all go through here; partKind is 1 for the plain body, 3 for HTML and 4
// for an attachment. engineFailed_ and cancelled_ are raised here and not lowered again, so one
// failed part keeps the whole message out of the cache.
int CCliente::AnalizarParte(const char* path, const char* name, int partKind) {
    analyzer_->SetPartKind(partKind);
    PutText(record_.object, name);
    bool cancelled = false;
    int r = 0;
    try {
        r = analyzer_->AnalizarFichero(path, 0, &record_, mode_, &cancelled);
    } catch (const AnalyzerError&) {
        // A part that cannot be opened is left as it is.
        return 0;
    }
    if (analyzer_->EngineFailed())
        engineFailed_ = true;
    if (cancelled)
        cancelled_ = true;
    return r;
}

void CCliente::AnadirNotificacion(int result) {
    std::string name(record_.object, strnlen(record_.object, sizeof record_.object));
    if (name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".vir") == 0)
        return;
    if (record_.actionDone == 7 && viewMark_)
        return;
    if (result != -10)
        analyzer_->AddToNotificacion(false, result);
    notice_ += analyzer_->Notice();
    analyzer_->ClearNotice();
}

// Analyses one message and, by calling itself, those nested in it. The order is cache lookup,
// bodies, attachments, message-level verdicts, spam, notice and cache store. A message that is
// deleted, or for which the spam analysis returns true, leaves before the notice and the store.
void CCliente::AnalizarMensaje(KltexMessage* m) {
    if (!analyzer_ || !m)
        return;
    uint32_t stamp = 0;
    bool looked = false;
    // On-demand and delivered messages are analysed without asking the cache. A hit adds the
    // stored object count to counters_[6], so the total comes out as if the parts had been
    // analysed again.
    if (kind_ != kOnDemand && mode_ != kDelivered) {
        FILETIME modified{};
        if (_Ex_ObtenerFechaUltimaModificacion(W(m), W(&modified)) == 0) {
            stamp = Sello(modified);
            looked = true;
            if (uint32_t hit =
                    Cache().ComprobarMensajeAnalizado(m->entryId, m->entryIdSize, stamp)) {
                counters_[6] += hit;
                cacheHit_ = true;
                return;
            }
        }
    }
    MessageInfo info;
    PutText(info.subject, m->subject);
    PutText(info.sender, m->senderAddress[0] ? m->senderAddress : m->senderName);
    PutText(info.recipients, m->displayTo);
    analyzer_->EstablecerDatosMensaje(info);
    MapiCalls mapi = BindMapiCalls(GetModuleHandleA("MAPI32.dll"));
    FilterHeaders headers{
        info.sender, m->displayTo, TextProperty(mapi, m->message, PR_DISPLAY_CC), m->subject, {}};
    analyzer_->EstablecerJuegoCaracteres(MessageCodePage(mapi, m->message));
    analyzer_->IniciarMensajeFiltrado();
    FilterMessageEnd filterEnd{analyzer_.get()};
    notice_.clear();
    ++counters_[1];
    // The rise of counters_[6] from here on is what the cache stores: a judged body and an
    // attachment that raised record_.analysed by 4 give 5. A stored 0 cannot be told from a miss,
    // so such a message is analysed again.
    uint32_t objectsBefore = counters_[6];
    PutText(record_.subject, m->subject);
    uint32_t changesBefore = m->changes;

    // Bodies: plain text, then HTML; the body counts once whatever forms it has.
    bool text = false, html = false, judged = false;
    for (uint32_t form : {1u, 3u}) {
        KltexBodyFile body{};
        body.kind = form;
        if (_Ex_ObtenerFicheroMensaje2(W(m), W(&body)) != 0)
            continue;
        (form == 1 ? text : html) = true;
        // HTML counts as the body only when no plain text was found, which is why form 1 has to
        // come before form 3.
        analyzer_->SetHtmlBody(form == 3 && !text);
        headers.contentType = form == 3 ? "text/html" : "text/plain";
        analyzer_->EstablecerCabeceras(headers);
        int r = AnalizarParte(body.path, form == 3 ? "MSG_HTML.TXT" : "MSG_BODY.TXT",
                              form == 3 ? 3 : 1);
        if (!analyzer_->EngineFailed())
            judged = true;
        if (r != 0)
            AnadirNotificacion(r);
        _Ex_LiberarFicheroMensaje(W(&body));
    }
    htmlOnly_ = html && !text;
    analyzer_->SetHtmlBody(htmlOnly_);
    if (judged)
        ++counters_[6];

    // Attachments and nested messages.
    if (m->hasAttachments) {
        KltexAttachment* a = nullptr;
        // Step 1 fetches the first attachment, 2 the next one, and 3, after the loop, ends the
        // walk even when it was cancelled. The continue further down also moves on to step 2.
        for (int step = 1; !cancelled_; step = 2) {
            intptr_t got = _Ex_ObtenerAttach(W(m), step, W(&a));
            if (got == 0 && a) {
                int r = 0;
                if (HayQueAnalizarAdjunto(a->name, a->path)) {
                    analyzer_->EstablecerAdjunto(a->name, a->mimeTag);
                    uint32_t before = record_.analysed;
                    r = AnalizarParte(a->path, a->name, 4);
                    counters_[6] += record_.analysed - before;
                    if (r != 0)
                        AnadirNotificacion(r);
                }
                // record_ is shared by all parts and may still hold the action of an earlier one,
                // so actionDone is read only when this attachment had a result.
                uint32_t done = r != 0 ? record_.actionDone : 0;
                uint32_t filtered = counters_[7];
                bool filterOn = Byte(41532) || Byte(41533) || Byte(41534);
                // 2, 3 and 6 are the codes that FiltrarAttachADS words as deleted, quarantined and
                // renamed; an attachment with such a result is not filtered as well.
                if (done != 2 && done != 3 && done != 6 && filterOn &&
                    (mode_ == kDelivered || (mode_ == kSending && productKind_ == 1)))
                    FiltrarAttachADS(a);
                if (done == 1 || done == 2 || done == 3 || counters_[7] != filtered)
                    _Ex_GuardarFicheroAttach2(W(m), W(a), 0x701);
            } else if (got == 4 && a) {
                if (!Byte(nested_))
                    continue;
                KltexMessage* inner = nullptr;
                if (_Ex_GenerarMensageStr(W(a->embedded), W(&inner)) == 0 && inner) {
                    uint32_t changes = inner->changes;
                    // The inner call opens and closes a filtering message of its own, so the state
                    // of the outer one is put aside first and restored afterwards.
                    CAnalizador::FilterState outer = analyzer_->SuspenderFiltrado();
                    AnalizarMensaje(inner);
                    analyzer_->ReanudarFiltrado(outer);
                    m->changes += inner->changes - changes;
                    _Ex_LiberarMensageStr(W(inner));
                }
                // The inner analysis replaced the message data in the analyzer; the outer data
                // must be back before the next attachment.
                analyzer_->EstablecerDatosMensaje(info);
            } else {
                break;
            }
        }
        _Ex_ObtenerAttach(W(m), 3, 0);
    }

    // Message-level verdicts: phishing and hoaxes, confidential data in outgoing mail.
    if ((mode_ == kSending || mode_ == kDelivered || mode_ == kOpened) && MensajeMalicioso(m))
        return;
    if (mode_ == kSending && Byte(mailcfg::field::kConfidentialData) == 1 &&
        analyzer_->DetectarDatosConfidenciales() == 1) {
        deleted_ = true;
        _Ex_BorrarMensaje(W(m), 0);
        KLTCOUNT_IncrCounter(23, 22);
        return;
    }

    // Spam, for delivered messages while the spam switch is on.
    if (Byte(33681) == 1 && RealizarAnalisisSpam(m))
        return;

    // The notice.
    if (Byte(mailcfg::field::kNotices) && !notice_.empty()) {
        changed_ = true;
        if (htmlOnly_) {
            _Ex_InsertarTextoEnMensaje3(W(m), W(notice_.c_str()), 1, 0);
        } else {
            // The plain body through the messaging library the mail API library runs on.
            if (Ex_InsertarNotificacionEnMensaje(mapi, m->message, notice_.c_str(), 0,
                                                 clientVersion_) == 0)
                ++m->changes;
        }
    }
    notice_.clear();
    if (spam_) {
        ++m->changes;
        AplicarAccionSpam(m, int(U32(1712)));
    }

    // Only messages that are unchanged, not deleted and not cancelled are stored, with the stamp
    // read at the start or 0 when none was read. On-demand clients neither read nor fill the
    // cache; the test after this block sets changed_ for them.
    if (kind_ != kOnDemand) {
        if (m->changes != changesBefore)
            changed_ = true;
        else if (!cancelled_ && !deleted_ && !engineFailed_)
            // A message that the engine could not fully judge never enters the cache.
            Cache().ComprobarYGuardarEnCache(m->entryId, m->entryIdSize,
                                             counters_[6] - objectsBefore, looked ? stamp : 0);
    }
    if (m->changes != changesBefore)
        changed_ = true;
}

// Takes one message from generation to release: reads the marks of earlier passes, analyses, then
// marks and saves. deleted_, changed_ and fraudNoticed_ are not set back here, so a client object
// carries them from one call to the next.
void CCliente::AnalizarIncomingDoc(KltexMessageRef* message, const char* store,
                                   const char* folder) {
    if (!mustAnalyse_ || !analyzer_)
        return;
    KltexMessage* m = nullptr;
    if (_Ex_GenerarMensageStr(W(message), W(&m)) != 0 || !m)
        return;
    PutText(record_.store, store);
    PutText(record_.folder, folder);
    bool fraudMark = false;
    if (mode_ == kOpened) {
        uint32_t present = 0;
        // A third argument of 0 asks for the mark and 1 writes it. An opened message already
        // marked as fraud is analysed with the phishing and hoax check turned off, so it is not
        // announced twice.
        if (_Ex_GenerarNuevaPropiedad(W(m), W(kMarkFraud), 0, W(&present)) == 0 && present) {
            fraudMark = true;
            analyzer_->DesactivarPhishingHoax();
        }
        // Cleared so that the answer for kMarkFraud cannot pass for one about kMarkView.
        present = 0;
        if (_Ex_GenerarNuevaPropiedad(W(m), W(kMarkView), 0, W(&present)) == 0 && present)
            viewMark_ = true;
    }
    AnalizarMensaje(m);
    if (!deleted_) {
        // A deleted message is neither marked nor saved. The marks are set before the save, and
        // each only when it was not found at the start.
        if (changed_) {
            ++counters_[2];
            if ((mode_ == kDelivered || mode_ == kOpened) && !viewMark_)
                _Ex_GenerarNuevaPropiedad(W(m), W(kMarkView), 1, 0);
            if ((mode_ == kDelivered || mode_ == kOpened) && !fraudMark && fraudNoticed_)
                _Ex_GenerarNuevaPropiedad(W(m), W(kMarkFraud), 1, 0);
            _Ex_GuardarFicheroMensaje(W(m));
        }
    }
    // Reached for deleted and unchanged messages too, so their counters are stored and the
    // generated message is released.
    CEstadisticas().GuardarContadores(counters_);
    _Ex_LiberarMensageStr(W(m));
}

} // namespace mailscan
