// The notice in the plain body, over the messaging library's message interface.
#include "mailstorescan/message_notice.h"

#include <cstring>
#include <string>

namespace mailscan {

namespace {

// A template because each function pointer has its own type. The decorated name is tried first,
// then the plain one, and f stays null when the library exports neither, so callers must test it.
template <class F> void BindOne(HMODULE library, F& f, const char* decorated, const char* plain) {
    FARPROC p = decorated ? GetProcAddress(library, decorated) : nullptr;
    if (!p)
        p = GetProcAddress(library, plain);
    f = reinterpret_cast<F>(p);
}

// Largest body read; a larger one is not changed.
constexpr size_t kBodyCap = 64u << 20;

// The plain body (empty when the message has none); false when it cannot be read.
bool ReadBody(const MapiCalls& mapi, IMessage* message, std::string& body) {
    // Cleared first because a message without a body returns true with body untouched, and the
    // notice then becomes the whole body.
    body.clear();
    LPSPropValue value = nullptr;
    HRESULT r = mapi.getOneProp(message, PR_BODY, &value);
    if (r == S_OK) {
        body = value->Value.lpszA ? value->Value.lpszA : "";
        mapi.freeBuffer(value);
        return true;
    }
    if (r == MAPI_E_NOT_FOUND)
        return true;
    // HrGetOneProp reports this code for a property too large to return as a value. Any other
    // error ends the read.
    if (r != MAPI_E_NOT_ENOUGH_MEMORY)
        return false;
    // Too large for a value: read it as a stream.
    IUnknown* unknown = nullptr;
    if (message->OpenProperty(PR_BODY, &IID_IStream, 0, 0, &unknown) != S_OK || !unknown)
        return false;
    auto* stream = static_cast<IStream*>(unknown);
    char buffer[65536];
    ULONG got = 0;
    bool ok = true;
    // The end of the stream is S_OK with zero bytes read, so r is still S_OK after a full read.
    // The cap of 67,108,864 bytes is tested before appending, and passing it returns false, so a
    // cut body is not written back.
    while ((r = stream->Read(buffer, sizeof buffer, &got)) == S_OK && got) {
        if (body.size() + got > kBodyCap) {
            ok = false;
            break;
        }
        body.append(buffer, got);
    }
    stream->Release();
    return ok && r == S_OK;
}

// Moves the rendering position of each attachment that has one by `shift` characters.
void MoveRenderingPositions(const MapiCalls& mapi, IMessage* message, LONG shift) {
    IMAPITable* table = nullptr;
    if (message->GetAttachmentTable(0, &table) != S_OK || !table)
        return;
    SizedSPropTagArray(2, columns) = {2, {PR_ATTACH_NUM, PR_RENDERING_POSITION}};
    LPSRowSet rows = nullptr;
    if (mapi.queryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0,
                          &rows) == S_OK &&
        rows) {
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SPropValue* props = rows->aRow[i].lpProps;
            // A column that the attachment lacks comes back with an error type instead of PT_LONG,
            // so both types are tested before the values are used.
            if (rows->aRow[i].cValues < 2 || PROP_TYPE(props[0].ulPropTag) != PT_LONG ||
                PROP_TYPE(props[1].ulPropTag) != PT_LONG || props[1].Value.l == -1)
                continue; // -1: the attachment is not rendered in the body
            IAttach* attach = nullptr;
            if (message->OpenAttach(ULONG(props[0].Value.l), nullptr, MAPI_MODIFY, &attach) !=
                    S_OK ||
                !attach)
                continue;
            SPropValue moved{};
            moved.ulPropTag = PR_RENDERING_POSITION;
            // With a notice of 20 characters in front, an attachment drawn at position 5 moves to
            // 25 and stays beside the same text.
            moved.Value.l = props[1].Value.l + shift;
            // The attachment is saved by itself here, but MAPI keeps that change only once the
            // message is saved too, which the caller does last.
            if (mapi.setOneProp(attach, &moved) == S_OK)
                attach->SaveChanges(KEEP_OPEN_READWRITE);
            attach->Release();
        }
        mapi.freeRows(rows);
    }
    table->Release();
}

} // namespace

// The decorated names are those of 32-bit stdcall exports, where the number is the size of the
// arguments in bytes: three arguments of 4 bytes give @12. A null library returns the table
// without binding a function.
MapiCalls BindMapiCalls(HMODULE library) {
    MapiCalls m;
    if (!library)
        return m;
    BindOne(library, m.getOneProp, "HrGetOneProp@12", "HrGetOneProp");
    BindOne(library, m.setOneProp, "HrSetOneProp@8", "HrSetOneProp");
    BindOne(library, m.queryAllRows, "HrQueryAllRows@24", "HrQueryAllRows");
    BindOne(library, m.freeRows, "FreeProws@4", "FreeProws");
    BindOne(library, m.freeBuffer, nullptr, "MAPIFreeBuffer");
    BindOne(library, m.rtfSync, "RTFSync@12", "RTFSync");
    BindOne(library, m.openFolderByPath, "HrOpenFolderByPath@8", "HrOpenFolderByPath");
    return m;
}

// Chooses which body RTFSync takes as changed. The upper word of a server version above 0x3FFFF
// decides: 0x50000 gives 5 and the plain body only, 0x60000 gives 6 and both flags. An unknown or
// lower version leaves the choice to the client version, where 5 and up gives both flags.
ULONG RtfSyncFlags(bool known, unsigned long long serverVersion, int clientVersionCode) {
    if (known && serverVersion > 0x3FFFF)
        return (serverVersion >> 16 & 0xFFFF) < 6 ? RTF_SYNC_BODY_CHANGED
                                                  : RTF_SYNC_BODY_CHANGED | RTF_SYNC_RTF_CHANGED;
    return clientVersionCode > 4 ? RTF_SYNC_BODY_CHANGED | RTF_SYNC_RTF_CHANGED
                                 : RTF_SYNC_BODY_CHANGED;
}

// Returns 0 when the new body was set, 8 when an argument is missing or the body cannot be read or
// written, and 9 on an exception, which must not leave this function.
int Ex_InsertarNotificacionEnMensaje(const MapiCalls& mapi, IMessage* message, const char* text,
                                     int position, int clientVersionCode) {
    try {
        if (!mapi.bound() || !message || !text)
            return 8;
        std::string body;
        if (!ReadBody(mapi, message, body))
            return 8;
        bool known = false;
        unsigned long long server = 0;
        LPSPropValue version = nullptr;
        if (mapi.getOneProp(message, kPrServerVersion, &version) == S_OK) {
            known = true;
            server = static_cast<unsigned long long>(version->Value.li.QuadPart);
            mapi.freeBuffer(version);
        }
        const bool atEnd = position == kNoticeAtEnd;
        std::string changed = atEnd ? body + text : std::string(text) + body;
        SPropValue value{};
        value.ulPropTag = PR_BODY;
        // The property only points into changed, so the string has to live until setOneProp
        // returns.
        value.Value.lpszA = changed.data();
        if (mapi.setOneProp(message, &value) != S_OK)
            return 8;
        // Text added at the end shifts nothing, so only a notice in front moves the attachments.
        if (!atEnd)
            MoveRenderingPositions(mapi, message, LONG(std::strlen(text)));
        BOOL updated = FALSE;
        // The RTF copy is brought in line after the plain body is set and before the message is
        // saved, so that both go out in the same save.
        mapi.rtfSync(message, RtfSyncFlags(known, server, clientVersionCode), &updated);
        message->SaveChanges(KEEP_OPEN_READWRITE);
        return 0;
    } catch (...) {
        return 9;
    }
}

} // namespace mailscan
