// The spam side of the analysis client: the verdict of a delivered message and its action, the
// two classification commands with the spam filter's training, the SPAM folder and the
// start-up pass.
#include "mailstorescan/client.h"

#include "KLTEXCOM.h"
#include "mailstorescan/bindings.h"
#include "mailstorescan/mime_text.h"
#include "mailstorescan/rtf_text.h"
#include "mailstorescan/translation.h"

#include <cstring>
#include <fstream>

namespace mailscan {

namespace {

intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

constexpr char kSpamTag[] = "[SPAM]: ";
constexpr char kHoaxTag[] = "[HOAX]: ";
constexpr char kShieldKey[] = "Software\\Qimra Software\\Qimra Mail Shield";
// Byte offsets into the configuration block, read through Byte, U32 or directly. They must match
// the layout of the block.
constexpr size_t kSpamSwitch = 33681, kStartupSpamSwitch = 33656, kSpamAction = 1712,
                 kSpamSensitivity = 1716, kCustomTagOn = 1720, kCustomTag = 1721,
                 kWhiteListMode = 40992, kRulesPath = 527;

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Returns an empty string when the file cannot be opened. Reading stops at 32 MB, so a larger file
// is cut and not refused.
std::string ReadWhole(const char* path) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    std::string out;
    char buffer[65536];
    DWORD got = 0;
    while (out.size() < (32u << 20) && ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got)
        out.append(buffer, got);
    CloseHandle(h);
    return out;
}

// The message as the conversion reads it.
MensajeFuente Fuente(KltexMessage* m) {
    MensajeFuente f;
    if (m->transportHeaders)
        f.transportHeaders = m->transportHeaders;
    if (m->subject[0])
        f.subject = m->subject;
    if (m->senderName[0])
        f.senderName = m->senderName;
    if (m->displayTo[0])
        f.displayTo = m->displayTo;
    f.ansiCodePage = int(GetACP()); // the message's texts come in the ANSI code page
    // Form 1 fills the plain body and form 3 the HTML body. A form the message cannot supply
    // leaves its field empty.
    for (uint32_t form : {1u, 3u}) {
        KltexBodyFile body{};
        body.kind = form;
        if (_Ex_ObtenerFicheroMensaje2(W(m), W(&body)) != 0)
            continue;
        (form == 1 ? f.bodyA : f.htmlA) = ReadWhole(body.path);
        _Ex_LiberarFicheroMensaje(W(&body));
    }
    return f;
}

using MoveFn = int (*)(KltexMessage*, const char*);

// The subject with a tag in front, cut at 511 characters.
std::string Prefixed(const std::string& tag, const char* subject) {
    std::string s = tag + subject;
    // The tag takes its share of the limit: the 8 characters of the spam tag leave 503 for the
    // subject.
    return s.size() > 511 ? s.substr(0, 511) : s;
}

} // namespace

// Packs the time into bit fields from the year at the top down to the minute, so that a plain
// integer comparison orders stamps by time. Day 5, hour 14, minute 30 give 5 * 2048 + 14 * 64 + 30
// = 11166 in the low 16 bits. Seconds are dropped, and a time that cannot be converted gives 0.
uint32_t CCliente::SelloModificacion(const FILETIME& modified) {
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&modified, &st))
        return 0;
    return uint32_t(st.wYear) << 20 | uint32_t(st.wMonth & 15) << 16 |
           uint32_t(st.wDay & 31) << 11 | uint32_t(st.wHour & 31) << 6 | uint32_t(st.wMinute & 63);
}

void CCliente::SaveTimestamp(uint32_t value, const char* name) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kShieldKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(key);
}

// Returns 0 when the value is missing, has another type or does not fit in 4 bytes. With 0 every
// message that has a stamp counts as new.
uint32_t CCliente::LoadTimestamp(const char* name) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kShieldKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                        &key, &disposition) != ERROR_SUCCESS)
        return 0;
    uint32_t value = 0;
    // A key that was just created holds no value yet, so the starting 0 is written into it.
    if (disposition == REG_CREATED_NEW_KEY) {
        RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    } else {
        DWORD type = 0, size = 4;
        if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
                ERROR_SUCCESS ||
            type != REG_DWORD)
            value = 0;
    }
    RegCloseKey(key);
    return value;
}

// The move function is looked up by name at each call. A missing export and a failed move both
// return false.
bool CCliente::Mover(KltexMessage* m, const char* folder) {
    auto move = reinterpret_cast<MoveFn>(
        GetProcAddress(reinterpret_cast<HMODULE>(KltExComState()), "Kltex_MoverACarpeta"));
    return move && move(m, folder) == 0;
}

// A message that cannot be converted to MIME counts as not spam. analyzer_ is used without a test,
// so it must exist.
bool CCliente::EsSpam(KltexMessage* m) {
    MensajeFuente f = Fuente(m);
    std::string text;
    return MAPIToMIME(&f, &text) == kMimeOk && analyzer_->IsSpam(text);
}

// Returns 0 when the spam switch is off, 1 when the conversion fails and otherwise the analyzer's
// own result. The callers test analyzer_ first.
int CCliente::EntrenarSPAM(KltexMessage* m, bool valid) {
    if (Byte(kSpamSwitch) == 0)
        return 0;
    MensajeFuente f = Fuente(m);
    std::string text;
    if (MAPIToMIME(&f, &text) != kMimeOk)
        return 1;
    return analyzer_->EntrenarSpam(text, valid);
}

// True means that deletion was chosen and attempted; deleted_ tells whether it worked. False lets
// the message go on, with spam_ set if the filter caught it.
bool CCliente::RealizarAnalisisSpam(KltexMessage* m) {
    if (mode_ != kDelivered)
        return false;
    // Both lists are asked with the address, or with the name when there is no address. The black
    // list comes first, so it wins for a sender found on both.
    const char* sender = m->senderAddress[0] ? m->senderAddress : m->senderName;
    if (analyzer_->ComprobarListaAntiSpam(sender, 2) == 1) {
        // A sender on the black list: deleted whatever action is configured.
        AplicarAccionSpam(m, 2);
        return true;
    }
    if (analyzer_->ComprobarListaAntiSpam(sender, 1) == 1)
        return false;
    if (!m->transportHeaders)
        return false; // internal mail
    if (!EsSpam(m))
        return false;
    ++m->changes;
    KLTCOUNT_IncrCounter(12, 6);
    if (U32(kSpamAction) == 2) {
        AplicarAccionSpam(m, 2);
        return true;
    }
    // Actions other than deletion are not carried out here. Only the verdict is kept.
    spam_ = true;
    return false;
}

// Action 2 deletes, 3 tags and moves to the spam folder, 4 puts the configured tag in front of the
// subject. Other values do nothing.
void CCliente::AplicarAccionSpam(KltexMessage* m, int action) {
    bool tagged = StartsWith(m->subject, kSpamTag);
    switch (action) {
    case 2:
        if (_Ex_BorrarMensaje(W(m), 0) == 0) {
            deleted_ = true;
            KLTCOUNT_IncrCounter(12, 25);
        }
        break;
    case 3: {
        // An existing tag is kept as it is, which avoids a subject that starts with the tag twice.
        if (!tagged) {
            _Ex_ModificarAsunto(W(m), W(Prefixed(kSpamTag, m->subject).c_str()));
        }
        // The message moves once it is saved with its tag.
        _Ex_GuardarFicheroMensaje(W(m));
        char name[151] = {};
        // Without a translation the folder name falls back to the literal SPAM.
        const char* folder = TraducirTexto("SPAM", name, sizeof name);
        if (Mover(m, folder ? folder : "SPAM"))
            KLTCOUNT_IncrCounter(12, 26);
        changed_ = true;
        break;
    }
    case 4: {
        // The length is bounded at 100 because the field may be full and have no terminator.
        std::string tag(reinterpret_cast<const char*>(config_.get() + kCustomTag),
                        strnlen(reinterpret_cast<const char*>(config_.get() + kCustomTag), 100));
        if (Byte(kCustomTagOn) && !tag.empty()) {
            _Ex_ModificarAsunto(W(m), W(Prefixed(tag, m->subject).c_str()));
        }
        KLTCOUNT_IncrCounter(12, 27);
        // The new subject is not saved in this branch. changed_ tells the caller to do it, and the
        // start-up pass saves by itself.
        changed_ = true;
        break;
    }
    default:
        break;
    }
}

void CCliente::ClassifyAsSPAM(KltexMessageRef* message) {
    if (Byte(kSpamSwitch) == 0 || !analyzer_)
        return;
    KltexMessage* m = nullptr;
    if (_Ex_GenerarMensageStr(W(message), W(&m)) != 0 || !m)
        return;
    // A message that already has the tag is only moved, so it does not train the filter a second
    // time. Training runs before the tag is added, which keeps the tag out of the training text.
    if (!StartsWith(m->subject, kSpamTag)) {
        EntrenarSPAM(m, false);
        _Ex_ModificarAsunto(W(m), W(Prefixed(kSpamTag, m->subject).c_str()));
        _Ex_GuardarFicheroMensaje(W(m));
    }
    char name[151] = {};
    const char* folder = TraducirTexto("SPAM", name, sizeof name);
    Mover(m, folder ? folder : "SPAM");
    _Ex_LiberarMensageStr(W(m));
}

void CCliente::ClassifyAsValid(KltexMessageRef* message) {
    if (Byte(kSpamSwitch) == 0 || !analyzer_)
        return;
    KltexMessage* m = nullptr;
    if (_Ex_GenerarMensageStr(W(message), W(&m)) != 0 || !m)
        return;
    // The tags are removed in a fixed order, each once: the spam tag followed by the hoax tag
    // leaves the bare subject, while the reverse order loses only the hoax tag.
    std::string subject = m->subject;
    if (subject.compare(0, std::strlen(kSpamTag), kSpamTag) == 0)
        subject.erase(0, std::strlen(kSpamTag));
    if (subject.compare(0, std::strlen(kHoaxTag), kHoaxTag) == 0)
        subject.erase(0, std::strlen(kHoaxTag));
    if (subject != m->subject)
        _Ex_ModificarAsunto(W(m), W(subject.c_str()));
    EntrenarSPAM(m, true);
    uint32_t whiteMode = U32(kWhiteListMode);
    // Mode 4 leaves the white list alone. Otherwise bit 1 of the mode picks the second argument: 2
    // and 3 pass 0, while 0 and 1 pass 1.
    if (whiteMode != 4)
        mailbind::KLTEX_AddToWhiteList(W(m->senderAddress[0] ? m->senderAddress : m->senderName),
                                       (whiteMode & 2) ? 0 : 1);
    _Ex_GuardarFicheroMensaje(W(m));
    Mover(m, "");
    _Ex_LiberarMensageStr(W(m));
}

// Checks the receive folder for messages modified since the last pass. It does nothing unless its
// switch is exactly 1 and the rules path is not empty.
void CCliente::AnalizarSpamEnInicio(void* system, const uint8_t* config, int productKind,
                                    const char* receiveFolder) {
    if (!config || !receiveFolder || config[kStartupSpamSwitch] != 1 || !config[kRulesPath])
        return;
    CCliente pass(system, kSpamCommand, kNoEvent, config, productKind);
    AnalysisSettings s;
    s.detect.antiSpam = true;
    pass.analyzer_->ConfigurarAnalisis(s);
    pass.analyzer_->EstablecerModo(5);
    uint32_t sensitivity = 0;
    std::memcpy(&sensitivity, config + kSpamSensitivity, 4);
    pass.analyzer_->ConfigurarSpam(int(sensitivity));
    uint32_t last = LoadTimestamp("MSLastScan"), newest = last;
    KltexWalk walk;
    KltexMessageRef* ref = nullptr;
    for (int step = 1; _Ex_ObtenerMensajesEnCarpeta(W(receiveFolder), step, W(&walk), W(&ref)) == 0;
         step = 2) {
        KltexMessage* m = nullptr;
        if (_Ex_GenerarMensageStr(W(ref), W(&m)) != 0 || !m)
            continue;
        FILETIME modified{};
        uint32_t stamp = 0;
        if (_Ex_ObtenerFechaUltimaModificacion(W(m), W(&modified)) == 0)
            stamp = SelloModificacion(modified);
        // Compared with last and not with newest, so the order of the walk does not matter. With
        // last at 100, stamps 120 and then 110 are both checked and newest ends at 120.
        if (stamp > last) {
            KLTCOUNT_IncrCounter(12, 0);
            const char* sender = m->senderAddress[0] ? m->senderAddress : m->senderName;
            if (pass.analyzer_->ComprobarListaAntiSpam(sender, 2) == 1) {
                pass.AplicarAccionSpam(m, 2);
            } else if (pass.analyzer_->ComprobarListaAntiSpam(sender, 1) != 1 &&
                       m->transportHeaders && pass.EsSpam(m)) {
                KLTCOUNT_IncrCounter(12, 6);
                pass.AplicarAccionSpam(m, int(pass.U32(kSpamAction)));
                // Action 3 saves the message itself before moving it and action 2 deletes it, so
                // only action 4 still needs a save.
                if (pass.U32(kSpamAction) == 4)
                    _Ex_GuardarFicheroMensaje(W(m));
            }
            newest = stamp > newest ? stamp : newest;
        }
        _Ex_LiberarMensageStr(W(m));
    }
    _Ex_ObtenerMensajesEnCarpeta(0, 3, W(&walk), 0);
    // Written after the whole walk, so a pass that breaks off leaves the old stamp and the next
    // one checks the same messages again.
    SaveTimestamp(newest, "MSLastScan");
}

} // namespace mailscan
