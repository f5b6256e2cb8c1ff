// The message-filtering context: each part of a message is handed to the filtering family with
// the message's headers set on its virtual file; the first part opens the filtering message,
// the later ones add to it, and the message-level verdicts read it.
#include "mailstorescan/analyzer.h"

#include "mailstorescan/bindings.h"

#include <cstring>

namespace mailscan {

namespace {

intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

// Information items of a virtual file the filtering family reads.
constexpr int kInfoContentType = 5, kInfoSender = 6, kInfoTo = 7, kInfoSubject = 8, kInfoCc = 9,
              kInfoDisposition = 10, kInfoFileName = 11, kInfoMimeType = 12, kInfoCharset = 19;

// A text with its terminating NUL counted.
void SetText(void* context, void* file, int item, const std::string& text) {
    AS_VFSetInfoString(W(context), W(file), item, W(text.c_str()), intptr_t(text.size() + 1));
}

void SetBytes(void* context, void* file, int item, const char* bytes, size_t length) {
    AS_VFSetInfoString(W(context), W(file), item, W(bytes), intptr_t(length));
}

} // namespace

void CAnalizador::EstablecerCabeceras(const FilterHeaders& headers) {
    headers_ = headers;
}

void CAnalizador::EstablecerAdjunto(const char* name, const char* mimeTag) {
    attachmentName_ = name ? std::string(name, strnlen(name, 259)) : std::string();
    attachmentMime_ = mimeTag ? std::string(mimeTag, strnlen(mimeTag, 259)) : std::string();
}

void CAnalizador::EstablecerJuegoCaracteres(uint32_t codePage) {
    std::string name;
    if (codePage && JuegoCaracteres(codePage, name))
        charset_ = name.substr(0, 49);
}

void CAnalizador::IniciarMensajeFiltrado() {
    CerrarMensajeFiltrado();
    firstPart_ = true;
}

void CAnalizador::CerrarMensajeFiltrado() {
    if (filterMessage_)
        MFS_FilterMsgContentClose(W(context_), filterMessage_);
    filterMessage_ = 0;
    firstPart_ = false;
}

CAnalizador::FilterState CAnalizador::SuspenderFiltrado() {
    FilterState s{filterMessage_, firstPart_, headers_, charset_};
    filterMessage_ = 0;
    firstPart_ = false;
    charset_.clear();
    return s;
}

void CAnalizador::ReanudarFiltrado(const FilterState& state) {
    CerrarMensajeFiltrado();
    filterMessage_ = state.message;
    firstPart_ = state.first;
    headers_ = state.headers;
    charset_ = state.charset;
}

bool CAnalizador::FiltradoActivo() const {
    return settings_.detect.hoax || settings_.detect.phishing || settings_.filtering;
}

// The attachment's MIME tag as its declared content type; the empty text (length 1) without one.
bool CAnalizador::EstablecerTipoContenidoAdjunto(void* file) {
    if (!attachmentMime_.empty()) {
        SetText(context_, file, kInfoContentType, attachmentMime_);
        SetText(context_, file, kInfoMimeType, attachmentMime_);
        return true;
    }
    SetBytes(context_, file, kInfoContentType, "", 1);
    SetBytes(context_, file, kInfoMimeType, "", 1);
    return false;
}

int CAnalizador::EstablecerContextoFiltrado(void* part, void* member) {
    if (!FiltradoActivo())
        return 0;
    void* file = member ? member : part;
    SetText(context_, file, kInfoSender, headers_.sender);
    SetText(context_, file, kInfoTo, headers_.to);
    SetText(context_, file, kInfoCc, headers_.cc);
    SetText(context_, file, kInfoSubject, headers_.subject);
    if (!charset_.empty())
        SetText(context_, file, kInfoCharset, charset_);
    if (partKind_ >= 1 && partKind_ <= 3) {
        SetText(context_, file, kInfoContentType, headers_.contentType);
        SetText(context_, file, kInfoMimeType, headers_.contentType);
        SetBytes(context_, file, kInfoDisposition, "", 0);
    } else {
        SetBytes(context_, file, kInfoDisposition, "attachment", 10);
        SetText(context_, file, kInfoFileName, attachmentName_);
        EstablecerTipoContenidoAdjunto(file);
    }
    intptr_t r = 0;
    if (firstPart_ || !filterMessage_) {
        r = MFS_FilterMsgContentFirst(W(context_), W(file), W(&filterMessage_));
        firstPart_ = false;
    } else {
        r = MFS_FilterMsgContentNext(W(context_), W(file), filterMessage_);
    }
    return r == 1 ? int(MFS_GetLastError(W(context_))) : 0;
}

void CAnalizador::EstablecerCabecerasAdjunto(void* file, const char* name, bool* found) {
    if (!charset_.empty())
        SetText(context_, file, kInfoCharset, charset_);
    SetBytes(context_, file, kInfoDisposition, "attachment", 10);
    SetText(context_, file, kInfoFileName, name ? name : "");
    bool typed = EstablecerTipoContenidoAdjunto(file);
    if (found)
        *found = typed;
}

// A message none of whose parts reached the filtering family: an empty part (a memory file;
// the analysis system has no network-stream driver) opens it, so that the message-level checks
// still see its headers.
void CAnalizador::IniciarMensajeFiltradoVacio() {
    static const char kNothing[1] = {};
    uint32_t length = 0;
    void* file = reinterpret_cast<void*>(AS_VFOpen(W(context_), W("MEM"), W(kNothing), W(&length)));
    if (!file)
        return;
    SetText(context_, file, kInfoSender, headers_.sender);
    SetText(context_, file, kInfoTo, headers_.to);
    SetText(context_, file, kInfoSubject, headers_.subject);
    SetBytes(context_, file, kInfoDisposition, "", 0);
    SetBytes(context_, file, kInfoContentType, "", 1);
    SetBytes(context_, file, kInfoMimeType, "", 1);
    if (!charset_.empty())
        SetText(context_, file, kInfoCharset, charset_);
    if (MFS_FilterMsgContentFirst(W(context_), W(file), W(&filterMessage_)) == 1)
        MFS_GetLastError(W(context_));
    firstPart_ = false;
    AS_VFClose(W(context_), W(file));
}

} // namespace mailscan
