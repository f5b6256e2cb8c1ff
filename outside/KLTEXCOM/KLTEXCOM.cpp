// Mail API helper stand-in: messages of a folder-backed store, parsed and written with GMime.
#include "KLTEXCOM.h"

#include "platform/win32.h"

#include "mailstore.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct KltexMessageRef {
    std::string path;                       // Windows path of the .eml (of the outermost message)
    GMimeMessage* message = nullptr;        // owned reference
    std::shared_ptr<KltexMessageRef> outer; // set for an embedded message
    mailstore::SideValues side;             // the side file (marks and the store's own entries)
    bool loaded = false;
};

namespace {

std::mutex gMu;
std::map<KltexMessageRef*, std::shared_ptr<KltexMessageRef>> gRefs;

using mailstore::ReadFileBytes;
using mailstore::WriteFileAtomic;

std::string TempFile(const std::string& name) {
    char folder[MAX_PATH] = {}, file[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    if (!GetTempFileNameA(folder, "kex", 0, file))
        return {};
    // The part keeps its own name (the engine shows it): a folder of its own per part.
    std::string dir = std::string(file) + ".d";
    DeleteFileA(file);
    if (!CreateDirectoryA(dir.c_str(), nullptr))
        return {};
    std::string base = name;
    for (char& c : base)
        if (c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
            c == '>' || c == '|')
            c = '_';
    if (base.empty() || base == "." || base == "..")
        base = "part.bin";
    if (base.size() > 100)
        base = base.substr(base.size() - 100);
    return dir + "\\" + base;
}

void RemoveTemp(const std::string& path) {
    if (path.empty())
        return;
    DeleteFileA(path.c_str());
    size_t slash = path.rfind('\\');
    if (slash != std::string::npos)
        RemoveDirectoryA(path.substr(0, slash).c_str());
}

KltexMessageRef* Adopt(std::shared_ptr<KltexMessageRef> ref) {
    std::lock_guard<std::mutex> lock(gMu);
    KltexMessageRef* raw = ref.get();
    gRefs[raw] = std::move(ref);
    return raw;
}

std::shared_ptr<KltexMessageRef> Find(KltexMessageRef* raw) {
    std::lock_guard<std::mutex> lock(gMu);
    auto it = gRefs.find(raw);
    return it == gRefs.end() ? nullptr : it->second;
}

bool Load(KltexMessageRef& ref) {
    if (ref.loaded)
        return ref.message != nullptr;
    ref.loaded = true;
    std::string bytes;
    if (!ReadFileBytes(ref.path, bytes))
        return false;
    ref.message = mailstore::Parse(bytes);
    ref.side = mailstore::ReadSide(ref.path);
    return ref.message != nullptr;
}

// Named marks are the side file's "NAME=1" entries (the store's own begin with "@").
bool HasMark(const KltexMessageRef& ref, const std::string& name) {
    auto it = ref.side.find(name);
    return it != ref.side.end() && it->second == "1";
}

KltexMessageRef& Outermost(KltexMessageRef& ref) {
    return ref.outer ? Outermost(*ref.outer) : ref;
}

using mailstore::AttachmentSlot;

struct MessageState {
    std::shared_ptr<KltexMessageRef> ref;
    std::string headers;
    std::vector<AttachmentSlot> attachments;
    size_t next = 0;
    std::vector<std::unique_ptr<KltexAttachment>> handed;
};

template <size_t N> void Put(char (&field)[N], const char* text) {
    std::snprintf(field, N, "%s", text ? text : "");
}

} // namespace

extern "C" {

int Ex_ObtenerMensajesEnCarpeta(const char* folder, int which, KltexWalk* walk,
                                KltexMessageRef** out) {
    try {
        mailstore::InitMime();
        if (!walk || (which != 3 && !out))
            return 1;
        auto* names = static_cast<std::vector<std::string>*>(walk->state);
        if (which == 3) {
            delete names;
            walk->state = nullptr;
            return 0;
        }
        if (which == 1) {
            delete names;
            walk->state = nullptr;
            if (!folder)
                return 1;
            names = new std::vector<std::string>();
            WIN32_FIND_DATAA found{};
            std::string pattern = std::string(folder) + "\\*.eml";
            HANDLE find = FindFirstFileA(pattern.c_str(), &found);
            if (find != INVALID_HANDLE_VALUE) {
                do {
                    names->push_back(std::string(folder) + "\\" + found.cFileName);
                } while (FindNextFileA(find, &found));
                FindClose(find);
            }
            std::sort(names->begin(), names->end(), std::greater<>());
            walk->state = names;
        }
        if (!names || names->empty())
            return 2;
        auto ref = std::make_shared<KltexMessageRef>();
        ref->path = names->back();
        names->pop_back();
        *out = Adopt(std::move(ref));
        return 0;
    } catch (...) {
        return 1;
    }
}

int Ex_GenerarMensageStr(KltexMessageRef* raw, KltexMessage** out) {
    try {
        mailstore::InitMime();
        auto ref = Find(raw);
        if (!ref || !out || !Load(*ref))
            return 1;
        auto message = std::make_unique<KltexMessage>();
        std::memset(message.get(), 0, sizeof(KltexMessage));
        message->message = raw;
        Put(message->subject, g_mime_message_get_subject(ref->message));
        InternetAddressList* from = g_mime_message_get_from(ref->message);
        if (from && internet_address_list_length(from) > 0) {
            InternetAddress* a = internet_address_list_get_address(from, 0);
            Put(message->senderName, internet_address_get_name(a));
            if (INTERNET_ADDRESS_IS_MAILBOX(a))
                Put(message->senderAddress,
                    internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
        }
        InternetAddressList* to = g_mime_message_get_to(ref->message);
        if (to) {
            char* text = internet_address_list_to_string(to, nullptr, FALSE);
            Put(message->displayTo, text);
            g_free(text);
        }
        std::string file = Outermost(*ref).path;
        file = file.substr(file.rfind('\\') + 1);
        if (ref->outer)
            file += "#" + std::to_string(reinterpret_cast<uintptr_t>(raw));
        Put(message->entryId, file.c_str());
        message->entryIdSize = uint32_t(std::strlen(message->entryId));
        auto state = std::make_unique<MessageState>();
        state->ref = ref;
        mailstore::CollectAttachments(ref->message, state->attachments);
        GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(ref->message));
        if (list && g_mime_header_list_contains(list, "Received")) {
            char* text = g_mime_header_list_to_string(list, nullptr);
            state->headers = text ? std::string(text) + "\r\n" : std::string();
            g_free(text);
        }
        message->hasAttachments = state->attachments.empty() ? 0 : 1;
        message->transportHeaders = state->headers.empty() ? nullptr : state->headers.c_str();
        message->internal = state.release();
        *out = message.release();
        return 0;
    } catch (...) {
        return 1;
    }
}

int Ex_LiberarMensageStr(KltexMessage* message) {
    if (!message)
        return 1;
    auto* state = static_cast<MessageState*>(message->internal);
    if (state) {
        for (auto& a : state->handed)
            RemoveTemp(a->path);
        KltexMessageRef* raw = state->ref.get();
        delete state;
        std::lock_guard<std::mutex> lock(gMu);
        auto it = gRefs.find(raw);
        if (it != gRefs.end()) {
            if (it->second->message)
                g_object_unref(it->second->message);
            gRefs.erase(it);
        }
    }
    delete message;
    return 0;
}

int Ex_ObtenerFicheroMensaje2(KltexMessage* message, KltexBodyFile* body) {
    try {
        if (!message || !body || !message->internal)
            return 1;
        auto* state = static_cast<MessageState*>(message->internal);
        GMimeObject* top = g_mime_message_get_mime_part(state->ref->message);
        GMimePart* part =
            top ? mailstore::BodyPart(top, body->kind == 3 ? "html" : "plain") : nullptr;
        if (!part)
            return 1;
        std::string path = TempFile(body->kind == 3 ? "MSG_HTML.TXT" : "MSG_BODY.TXT");
        std::string content = mailstore::PartContent(part);
        if (path.empty() || !WriteFileAtomic(path, content))
            return 1;
        Put(body->path, path.c_str());
        return 0;
    } catch (...) {
        return 1;
    }
}

int Ex_LiberarFicheroMensaje(KltexBodyFile* body) {
    if (!body)
        return 1;
    RemoveTemp(body->path);
    body->path[0] = '\0';
    return 0;
}

int Ex_ObtenerAttach(KltexMessage* message, int which, KltexAttachment** out) {
    try {
        if (!message || !message->internal)
            return 1;
        auto* state = static_cast<MessageState*>(message->internal);
        if (which == 3) {
            state->next = state->attachments.size();
            return 0;
        }
        if (!out)
            return 1;
        if (which == 1)
            state->next = 0;
        if (state->next >= state->attachments.size())
            return 2;
        AttachmentSlot slot = state->attachments[state->next++];
        auto a = std::make_unique<KltexAttachment>();
        std::memset(a.get(), 0, sizeof(KltexAttachment));
        a->internal = slot.part;
        if (GMIME_IS_MESSAGE_PART(slot.part)) {
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(slot.part));
            if (!inner)
                return 1;
            auto ref = std::make_shared<KltexMessageRef>();
            ref->path = state->ref->path;
            ref->outer = state->ref;
            ref->message = GMIME_MESSAGE(g_object_ref(inner));
            ref->loaded = true;
            a->embedded = Adopt(ref);
            a->kind = 4;
            Put(a->name, g_mime_message_get_subject(inner));
        } else {
            GMimePart* part = GMIME_PART(slot.part);
            Put(a->name, g_mime_part_get_filename(part));
            char* type =
                g_mime_content_type_get_mime_type(g_mime_object_get_content_type(slot.part));
            Put(a->mimeTag, type);
            g_free(type);
            std::string path = TempFile(a->name);
            if (path.empty() || !WriteFileAtomic(path, mailstore::PartContent(part)))
                return 1;
            Put(a->path, path.c_str());
            a->kind = 0;
        }
        *out = a.get();
        int kind = int(a->kind);
        state->handed.push_back(std::move(a));
        return kind;
    } catch (...) {
        return 1;
    }
}

int Ex_GuardarFicheroAttach2(KltexMessage* message, KltexAttachment* a, int) {
    try {
        if (!message || !a || !message->internal || a->kind != 0)
            return 1;
        auto* state = static_cast<MessageState*>(message->internal);
        auto slot = std::find_if(state->attachments.begin(), state->attachments.end(),
                                 [&](const AttachmentSlot& s) { return s.part == a->internal; });
        if (slot == state->attachments.end())
            return 1;
        std::string bytes;
        if (ReadFileBytes(a->path, bytes)) {
            mailstore::SetPartContent(GMIME_PART(slot->part), bytes);
        } else if (GMIME_IS_MULTIPART(slot->parent)) {
            g_mime_multipart_remove(GMIME_MULTIPART(slot->parent), slot->part);
        } else {
            mailstore::SetPartContent(GMIME_PART(slot->part), std::string());
        }
        ++message->changes;
        return 0;
    } catch (...) {
        return 1;
    }
}

int Ex_InsertarTextoEnMensaje3(KltexMessage* message, const char* text, int html, int) {
    try {
        if (!message || !text || !message->internal)
            return 1;
        auto* state = static_cast<MessageState*>(message->internal);
        GMimeObject* top = g_mime_message_get_mime_part(state->ref->message);
        GMimePart* part = top ? mailstore::BodyPart(top, html ? "html" : "plain") : nullptr;
        if (!part)
            return 8;
        char* old = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
        std::string body = std::string(text) + (old ? old : "");
        g_free(old);
        g_mime_text_part_set_text(GMIME_TEXT_PART(part), body.c_str());
        ++message->changes;
        return 0;
    } catch (...) {
        return 9;
    }
}

int Ex_ModificarAsunto(KltexMessage* message, const char* subject) {
    if (!message || !subject || !message->internal)
        return 8;
    auto* state = static_cast<MessageState*>(message->internal);
    g_mime_message_set_subject(state->ref->message, subject, "utf-8");
    Put(message->subject, subject);
    ++message->changes;
    return 0;
}

int Ex_GenerarNuevaPropiedad(KltexMessage* message, const char* name, int set, uint32_t* present) {
    if (!message || !name || !message->internal)
        return 1;
    auto* state = static_cast<MessageState*>(message->internal);
    KltexMessageRef& top = Outermost(*state->ref);
    if (set)
        top.side[name] = "1";
    if (present)
        *present = HasMark(top, name) ? 1 : 0;
    return 0;
}

int Ex_ObtenerFechaUltimaModificacion(KltexMessage* message, FILETIME* out) {
    if (!message || !out || !message->internal)
        return 1;
    auto* state = static_cast<MessageState*>(message->internal);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(Outermost(*state->ref).path.c_str(), GetFileExInfoStandard, &data))
        return 1;
    *out = data.ftLastWriteTime;
    return 0;
}

int Ex_GuardarFicheroMensaje(KltexMessage* message) {
    try {
        if (!message || !message->internal)
            return 1;
        auto* state = static_cast<MessageState*>(message->internal);
        KltexMessageRef& top = Outermost(*state->ref);
        if (!top.message)
            return 1;
        if (!WriteFileAtomic(top.path, mailstore::Serialize(GMIME_OBJECT(top.message))))
            return 1;
        if (!mailstore::WriteSide(top.path, top.side))
            return 1;
        return 0;
    } catch (...) {
        return 1;
    }
}

int Ex_BorrarMensaje(KltexMessage* message, int) {
    if (!message || !message->internal)
        return 1;
    auto* state = static_cast<MessageState*>(message->internal);
    KltexMessageRef& top = Outermost(*state->ref);
    DeleteFileA(mailstore::SidePath(top.path).c_str());
    return DeleteFileA(top.path.c_str()) ? 0 : 1;
}

int Kltex_MoverACarpeta(KltexMessage* message, const char* name) {
    try {
        if (!message || !name || !message->internal)
            return 1;
        auto* state = static_cast<MessageState*>(message->internal);
        KltexMessageRef& top = Outermost(*state->ref);
        std::string path = top.path;
        size_t slash = path.rfind('\\');
        if (slash == std::string::npos)
            return 1;
        std::string folder = path.substr(0, slash), file = path.substr(slash + 1);
        size_t up = folder.rfind('\\');
        if (up == std::string::npos)
            return 1;
        std::string target = folder.substr(0, up) + "\\" + (*name ? name : "Inbox");
        if (std::string(name).find_first_of("\\/:") != std::string::npos)
            return 1;
        CreateDirectoryA(target.c_str(), nullptr);
        DWORD attributes = GetFileAttributesA(target.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return 1;
        std::string moved = target + "\\" + file;
        if (moved == path)
            return 0;
        if (!MoveFileExA(path.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING))
            return 1;
        MoveFileExA(mailstore::SidePath(path).c_str(), mailstore::SidePath(moved).c_str(),
                    MOVEFILE_REPLACE_EXISTING);
        top.path = moved;
        return 0;
    } catch (...) {
        return 1;
    }
}

int Kltex_CarpetaDeMensaje(KltexMessage* message, char* buffer, unsigned size) {
    if (!message || !buffer || !size || !message->internal)
        return 1;
    auto* state = static_cast<MessageState*>(message->internal);
    std::string path = Outermost(*state->ref).path;
    std::string folder = path.substr(0, path.rfind('\\'));
    if (folder.size() >= size)
        return 1;
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return 0;
}

// Names of the library this stand-in does not serve.
#define KLTEX_NOT_HERE(name, words)                                                                \
    intptr_t name##_stub(MAIL_STUB_PARAMS_##words) {                                               \
        return 1;                                                                                  \
    }
#define MAIL_STUB_PARAMS_1 intptr_t
#define MAIL_STUB_PARAMS_2 intptr_t, intptr_t
#define MAIL_STUB_PARAMS_3 intptr_t, intptr_t, intptr_t
#define MAIL_STUB_PARAMS_4 intptr_t, intptr_t, intptr_t, intptr_t
#define MAIL_STUB_PARAMS_5 intptr_t, intptr_t, intptr_t, intptr_t, intptr_t
#define MAIL_STUB_PARAMS_6 intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t
KLTEX_NOT_HERE(Ex_AbrirSesion, 5)
KLTEX_NOT_HERE(Ex_ObtenerCarpetasPrincipales, 4)
KLTEX_NOT_HERE(Ex_ObtenerSubCarpetas, 3)
KLTEX_NOT_HERE(Ex_ObtenerNombreCarpeta, 2)
KLTEX_NOT_HERE(Ex_LiberarCarpeta, 1)
KLTEX_NOT_HERE(Ex_LiberarMensaje, 1)
KLTEX_NOT_HERE(Ex_InsertarStringMsgRTF, 2)
KLTEX_NOT_HERE(Ex_GuardarStringMsgRTF, 1)
KLTEX_NOT_HERE(Ex_GuardarCambiosMsgRTF, 1)
KLTEX_NOT_HERE(Ex_GenerarMensageStrCP, 2)
KLTEX_NOT_HERE(Ex_ObtenerAttachCP, 3)
KLTEX_NOT_HERE(Ex_BorrarAttch, 2)
KLTEX_NOT_HERE(Ex_ObtenerListaAttachMensaje, 3)
KLTEX_NOT_HERE(Ex_EnviarMensaje, 6)
KLTEX_NOT_HERE(Ex_ObtenerDireccionDlg, 4)
KLTEX_NOT_HERE(Ex_ObtenerPathMensaje2, 3)
KLTEX_NOT_HERE(Ex_RecortarPathMensaje, 2)
KLTEX_NOT_HERE(Ex_Alloc, 1)
KLTEX_NOT_HERE(Ex_ReAlloc, 2)
KLTEX_NOT_HERE(Ex_Free, 1)
KLTEX_NOT_HERE(Ex_MAPIFreeBuffer, 1)
KLTEX_NOT_HERE(Ex_ObtenerTipoDireccionDe, 2)
KLTEX_NOT_HERE(Ex_ObtenerDestinatarios2, 4)
KLTEX_NOT_HERE(Ex_ObtenerEntryIDDeMensaje, 2)
KLTEX_NOT_HERE(Ex_InsertarTextoEnMensaje, 3)
KLTEX_NOT_HERE(Ex_InsertarTextoEnMensaje2, 3)
KLTEX_NOT_HERE(Ex_InsertarTextoEnMensajeHTML, 3)
KLTEX_NOT_HERE(Ex_BorrarPropiedadCuerpo, 2)

} // extern "C"

WL_EXPORT_STDCALL(Ex_ObtenerMensajesEnCarpeta, _Ex_ObtenerMensajesEnCarpeta, 16);
WL_EXPORT_STDCALL(Ex_GenerarMensageStr, _Ex_GenerarMensageStr, 8);
WL_EXPORT_STDCALL(Ex_LiberarMensageStr, _Ex_LiberarMensageStr, 4);
WL_EXPORT_STDCALL(Ex_ObtenerFicheroMensaje2, _Ex_ObtenerFicheroMensaje2, 8);
WL_EXPORT_STDCALL(Ex_LiberarFicheroMensaje, _Ex_LiberarFicheroMensaje, 4);
WL_EXPORT_STDCALL(Ex_ObtenerAttach, _Ex_ObtenerAttach, 12);
WL_EXPORT_STDCALL(Ex_GuardarFicheroAttach2, _Ex_GuardarFicheroAttach2, 12);
WL_EXPORT_STDCALL(Ex_InsertarTextoEnMensaje3, _Ex_InsertarTextoEnMensaje3, 16);
WL_EXPORT_STDCALL(Ex_ModificarAsunto, _Ex_ModificarAsunto, 8);
WL_EXPORT_STDCALL(Ex_GenerarNuevaPropiedad, _Ex_GenerarNuevaPropiedad, 16);
WL_EXPORT_STDCALL(Ex_ObtenerFechaUltimaModificacion, _Ex_ObtenerFechaUltimaModificacion, 8);
WL_EXPORT_STDCALL(Ex_GuardarFicheroMensaje, _Ex_GuardarFicheroMensaje, 4);
WL_EXPORT_STDCALL(Ex_BorrarMensaje, _Ex_BorrarMensaje, 8);
#define KLTEX_STUB_EXPORT(name, bytes) WL_EXPORT_STDCALL(name##_stub, _##name, bytes)
KLTEX_STUB_EXPORT(Ex_AbrirSesion, 20);
KLTEX_STUB_EXPORT(Ex_ObtenerCarpetasPrincipales, 16);
KLTEX_STUB_EXPORT(Ex_ObtenerSubCarpetas, 12);
KLTEX_STUB_EXPORT(Ex_ObtenerNombreCarpeta, 8);
KLTEX_STUB_EXPORT(Ex_LiberarCarpeta, 4);
KLTEX_STUB_EXPORT(Ex_LiberarMensaje, 4);
KLTEX_STUB_EXPORT(Ex_InsertarStringMsgRTF, 8);
KLTEX_STUB_EXPORT(Ex_GuardarStringMsgRTF, 4);
KLTEX_STUB_EXPORT(Ex_GuardarCambiosMsgRTF, 4);
KLTEX_STUB_EXPORT(Ex_GenerarMensageStrCP, 8);
KLTEX_STUB_EXPORT(Ex_ObtenerAttachCP, 12);
KLTEX_STUB_EXPORT(Ex_BorrarAttch, 8);
KLTEX_STUB_EXPORT(Ex_ObtenerListaAttachMensaje, 12);
KLTEX_STUB_EXPORT(Ex_EnviarMensaje, 24);
KLTEX_STUB_EXPORT(Ex_ObtenerDireccionDlg, 16);
KLTEX_STUB_EXPORT(Ex_ObtenerPathMensaje2, 12);
KLTEX_STUB_EXPORT(Ex_RecortarPathMensaje, 8);
KLTEX_STUB_EXPORT(Ex_Alloc, 4);
KLTEX_STUB_EXPORT(Ex_ReAlloc, 8);
KLTEX_STUB_EXPORT(Ex_Free, 4);
KLTEX_STUB_EXPORT(Ex_MAPIFreeBuffer, 4);
KLTEX_STUB_EXPORT(Ex_ObtenerTipoDireccionDe, 8);
KLTEX_STUB_EXPORT(Ex_ObtenerDestinatarios2, 16);
KLTEX_STUB_EXPORT(Ex_ObtenerEntryIDDeMensaje, 8);
KLTEX_STUB_EXPORT(Ex_InsertarTextoEnMensaje, 12);
KLTEX_STUB_EXPORT(Ex_InsertarTextoEnMensaje2, 12);
KLTEX_STUB_EXPORT(Ex_InsertarTextoEnMensajeHTML, 12);
KLTEX_STUB_EXPORT(Ex_BorrarPropiedadCuerpo, 8);
