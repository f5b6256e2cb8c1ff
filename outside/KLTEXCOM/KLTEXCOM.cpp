// Mail API helper stand-in over the messaging library: every message is a message object of
// MAPI32.dll, read and changed through its properties, attachments and folders.
#include "KLTEXCOM.h"
#include "file_bytes.h"
#include "parts_in_memory.h"

#include "mapi32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Largest value read through a property stream.
constexpr size_t kMaxValue = 64u << 20;

// A part's name made fit for a file name.
std::string PartFileName(const std::string& name) {
    // Characters that Windows forbids in file names, and control characters below 0x20, each
    // become an underscore, so "a/b:c.txt" turns into "a_b_c.txt". With the separators gone, the
    // name cannot lead out of the folder it is later joined to.
    std::string base = name;
    for (char& c : base)
        if (c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
            c == '>' || c == '|' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    // An empty name could not be created as a file, and the two dot names mean a folder to
    // Windows, so these fall back to a fixed name.
    if (base.empty() || base == "." || base == "..")
        base = "part.bin";
    // The tail is kept rather than the head so that the extension survives: a name of 130
    // characters loses its first 30.
    if (base.size() > 100)
        base = base.substr(base.size() - 100);
    return base;
}

// Builds a path for a new file but does not create the file itself; WriteWhole does that. An empty
// string means failure. RemoveTemp undoes both the file and the folder made here.
std::string TempFile(const std::string& name) {
    char folder[MAX_PATH] = {}, file[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    // With 0 as the unique number Windows picks a free name and creates an empty file to claim it.
    // The folder takes that name plus ".d", so a claimed kex1A2B.tmp leads to
    // kex1A2B.tmp.d\report.doc, and the claiming file is then deleted.
    if (!GetTempFileNameA(folder, "kex", 0, file))
        return {};
    // The part keeps its own name (the engine shows it): a folder of its own per part.
    std::string dir = std::string(file) + ".d";
    DeleteFileA(file);
    if (!CreateDirectoryA(dir.c_str(), nullptr))
        return {};
    return dir + "\\" + PartFileName(name);
}

// Meant for paths made by TempFile only, because the parent folder is removed along with the file.
// An empty path does nothing, so callers may pass on the result of a failed TempFile.
void RemoveTemp(const std::string& path) {
    if (path.empty())
        return;
    // The file has to go first: RemoveDirectoryA removes only an empty folder, so a folder in
    // which something else was left stays behind.
    DeleteFileA(path.c_str());
    size_t slash = path.rfind('\\');
    if (slash != std::string::npos)
        RemoveDirectoryA(path.substr(0, slash).c_str());
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD put = 0;
    // Empty content skips the write and still leaves a file of zero length, which counts as
    // success. A write that stores fewer bytes than asked counts as failure.
    bool ok = bytes.empty() || (WriteFile(h, bytes.data(), DWORD(bytes.size()), &put, nullptr) &&
                                put == bytes.size());
    CloseHandle(h);
    return ok;
}

// The array size is deduced from the field, so text is cut to fit and always ends with a zero: a
// char[260] field keeps at most 259 characters. A null text gives an empty field.
template <size_t N> void Put(char (&field)[N], const char* text) {
    std::snprintf(field, N, "%s", text ? text : "");
}

// A property read as a stream (a value that may be large).
HRESULT ReadStream(IMAPIProp* object, ULONG tag, std::string& out) {
    // The result is emptied first, but a read that fails part way leaves the bytes gathered so far
    // in it. Callers must look at the answer before using the text.
    out.clear();
    IUnknown* unknown = nullptr;
    HRESULT r = object->OpenProperty(tag, &IID_IStream, 0, 0, &unknown);
    if (r != S_OK || !unknown)
        return r != S_OK ? r : MAPI_E_CALL_FAILED;
    // The cast relies on the interface asked for above: OpenProperty was given IID_IStream, so the
    // object returned is a stream.
    auto* stream = static_cast<IStream*>(unknown);
    char buffer[65536];
    ULONG got = 0;
    // A read that succeeds with zero bytes ends the loop and leaves S_OK as the answer. With full
    // reads, a value of 200000 bytes takes three of 65536, one of 3392 and a last empty one.
    while ((r = stream->Read(buffer, sizeof buffer, &got)) == S_OK && got) {
        // The limit is checked before appending, so a value of exactly 67108864 bytes is accepted
        // and one byte more is refused.
        if (out.size() + got > kMaxValue) {
            r = MAPI_E_NOT_ENOUGH_MEMORY;
            break;
        }
        out.append(buffer, got);
    }
    stream->Release();
    return r;
}

// A text or binary property, through a stream when it is too large for a value.
HRESULT ReadProp(IMAPIProp* object, ULONG tag, std::string& out) {
    out.clear();
    LPSPropValue value = nullptr;
    HRESULT r = HrGetOneProp(object, tag, &value);
    if (r == S_OK) {
        // Everything that is not binary is taken as an 8-bit string, so only tags of these two
        // types may be passed. Binary values keep their zero bytes, while text ends at its first
        // zero; a null text gives an empty result with success.
        if (PROP_TYPE(tag) == PT_BINARY)
            out.assign(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb);
        else if (value->Value.lpszA)
            out = value->Value.lpszA;
        MAPIFreeBuffer(value);
        return S_OK;
    }
    // Only this answer means that the value exists but is too large to be returned directly. Other
    // errors, such as a property that is not there, go back to the caller unchanged.
    if (r != MAPI_E_NOT_ENOUGH_MEMORY)
        return r;
    return ReadStream(object, tag, out);
}

// Changes the property on the open object only. It reaches the store when SaveChanges is called on
// that object, which is left to the caller.
HRESULT SetText(IMAPIProp* object, ULONG tag, const std::string& text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszA = const_cast<char*>(text.c_str());
    return HrSetOneProp(object, &value);
}

// The type check matters because a property that could not be read comes back in its slot with the
// type PT_ERROR, where the value holds an error code and no pointer. Such a slot gives an empty
// string, here and in TextOf.
std::string BinaryOf(const SPropValue& v) {
    return PROP_TYPE(v.ulPropTag) == PT_BINARY && v.Value.bin.lpb
               ? std::string(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb)
               : std::string();
}

std::string TextOf(const SPropValue& v) {
    return PROP_TYPE(v.ulPropTag) == PT_STRING8 && v.Value.lpszA ? std::string(v.Value.lpszA)
                                                                 : std::string();
}

// One attachment handed out: its object, the record given to the caller, and for a message of
// the scanning library's walk the file attachment's content in memory (its record's path is
// then the part's reference).
struct Handed {
    // Held by pointer so that the address given to the caller stays the same while the list of
    // handed attachments grows. Ex_GuardarFicheroAttach2 finds the entry again by that address.
    std::unique_ptr<KltexAttachment> record;
    // A reference owned by this entry. It becomes null once the attachment is deleted from the
    // message, and a further write-back of the same record is then refused.
    IAttach* attach = nullptr;
    // The attachment's number in its message, kept because DeleteAttach takes the number and not
    // the object.
    ULONG number = 0;
    std::shared_ptr<exparts::Part> part;
};

// The content to write back: the part's, or the temporary file's; false when it is gone.
bool ContentOf(const Handed& h, std::string& bytes) {
    // For a part in memory the `gone` flag plays the role that a missing temporary file plays
    // otherwise: both make the callers delete the attachment.
    if (h.part) {
        if (h.part->gone)
            return false;
        bytes = h.part->bytes;
        return true;
    }
    return standin::read_file_bytes(h.record->path, bytes, kMaxValue);
}

struct MessageState {
    bool inMemory = false; // a message of the scanning library's walk
    // Owns the characters that KltexMessage::transportHeaders points to, so it must not be changed
    // while the structure is in use.
    std::string headers;
    std::vector<std::pair<ULONG, LONG>> attachments; // number, method
    size_t next = 0;
    // Entries stay here until Ex_LiberarMensageStr, even when the attachment walk is closed or
    // started again, so records handed out earlier remain valid.
    std::vector<Handed> handed;
};

// A folder walk: the folder, its messages' entry identifiers listed once, the current message.
struct WalkState {
    IMAPIFolder* folder = nullptr;
    // Sorted by bytes and not by number, so "10.eml" comes before "2.eml" in the same folder.
    std::vector<std::string> ids;
    size_t next = 0;
    IMessage* current = nullptr;
    bool walked = false; // a folder a session of the scanning library described
    void Drop() {
        if (!current)
            return;
        // The mark is taken off before the release, because afterwards the pointer may no longer
        // belong to a live object and a new message could get the same address.
        if (walked)
            kltex::ForgetWalkedMessage(current);
        current->Release();
        current = nullptr;
    }
    ~WalkState() {
        // The current message is let go before the folder it was opened from.
        Drop();
        if (folder)
            folder->Release();
    }
};

// Gives null both for a null structure and for one without internal state, so a single test at the
// start of an export covers both.
MessageState* StateOf(KltexMessage* m) {
    return m ? static_cast<MessageState*>(m->internal) : nullptr;
}

// A named boolean mark's tag (0 when the store cannot name it).
ULONG MarkTag(IMessage* message, const char* name) {
    // Each byte of the name becomes one 16-bit character, since named properties are looked up by
    // wide names. The string has to outlive the GetIDsFromNames call, which reads it through a
    // pointer.
    std::u16string wide;
    for (const char* p = name; *p; ++p)
        wide += char16_t(static_cast<unsigned char>(*p));
    MAPINAMEID id{};
    id.lpguid = const_cast<GUID*>(&PS_PUBLIC_STRINGS);
    id.ulKind = MNID_STRING;
    id.Kind.lpwstrName = reinterpret_cast<LPWSTR>(wide.data());
    MAPINAMEID* ids[1] = {&id};
    LPSPropTagArray tags = nullptr;
    // MAPI_CREATE registers a name the store has not seen yet, so even asking about a mark can add
    // its name.
    if (message->GetIDsFromNames(1, ids, MAPI_CREATE, &tags) != S_OK || !tags)
        return 0;
    // Only the identifier is taken from the answer; the type is set to boolean here, because the
    // lookup gives identifiers for names and does not settle the value's type.
    ULONG tag = tags->cValues == 1 && PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR
                    ? PROP_TAG(PT_BOOLEAN, PROP_ID(tags->aulPropTag[0]))
                    : 0;
    MAPIFreeBuffer(tags);
    return tag;
}

// The IPM subtree of the store holding a folder.
IMAPIFolder* RootOf(IMAPIFolder* folder, IMessage* message) {
    // Goes in two steps: the message names its store, and the store names its subtree folder. The
    // folder passed in serves only to open both identifiers. The caller owns the folder returned,
    // and null stands for failure at either step.
    LPSPropValue storeId = nullptr;
    if (HrGetOneProp(message, PR_STORE_ENTRYID, &storeId) != S_OK)
        return nullptr;
    IUnknown* unknown = nullptr;
    ULONG type = 0;
    // The identifier buffer can be freed only after this call, which reads the bytes straight from
    // it.
    HRESULT r = folder->OpenEntry(storeId->Value.bin.cb,
                                  reinterpret_cast<LPENTRYID>(storeId->Value.bin.lpb), nullptr,
                                  MAPI_BEST_ACCESS, &type, &unknown);
    MAPIFreeBuffer(storeId);
    if (r != S_OK || type != MAPI_STORE)
        return nullptr;
    auto* store = static_cast<IMsgStore*>(unknown);
    LPSPropValue root = nullptr;
    IUnknown* out = nullptr;
    if (HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, &root) == S_OK) {
        folder->OpenEntry(root->Value.bin.cb, reinterpret_cast<LPENTRYID>(root->Value.bin.lpb),
                          nullptr, MAPI_BEST_ACCESS, &type, &out);
        MAPIFreeBuffer(root);
    }
    store->Release();
    // `type` now describes the second object opened, so it is tested again before the cast.
    return out && type == MAPI_FOLDER ? static_cast<IMAPIFolder*>(out) : nullptr;
}

// The message of `folder` whose entry identifier ends with `leaf` (null when none).
IMessage* FindByLeaf(IMAPIFolder* folder, const std::string& leaf) {
    // The folder is searched through its contents table with the identifier as the only column.
    // The message found carries a reference that the caller must release.
    IMAPITable* table = nullptr;
    if (folder->GetContentsTable(0, &table) != S_OK || !table)
        return nullptr;
    SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    IMessage* found = nullptr;
    if (HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0,
                       &rows) == S_OK &&
        rows) {
        for (ULONG i = 0; i < rows->cRows && !found; ++i) {
            std::string id = rows->aRow[i].cValues ? BinaryOf(rows->aRow[i].lpProps[0]) : "";
            // An identifier must be longer than the leaf and end with it. With the leaf "\5.eml",
            // an identifier ending in "\Inbox\5.eml" fits and one ending in "\15.eml" does not,
            // thanks to the backslash kept in the leaf.
            if (id.size() <= leaf.size() || id.compare(id.size() - leaf.size(), leaf.size(), leaf))
                continue;
            IUnknown* unknown = nullptr;
            ULONG type = 0;
            if (folder->OpenEntry(ULONG(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr,
                                  MAPI_BEST_ACCESS, &type, &unknown) == S_OK &&
                type == MAPI_MESSAGE)
                found = static_cast<IMessage*>(unknown);
            else if (unknown)
                unknown->Release();
        }
        FreeProws(rows);
    }
    table->Release();
    return found;
}

} // namespace

extern "C" {

// Step 1 builds a fresh listing and then falls through to the code for the next step, so it
// already hands out the first message or answers 2 for an empty folder. Values other than 1 and 3
// act as next.
int Ex_ObtenerMensajesEnCarpeta(const char* folder, int which, KltexWalk* walk,
                                KltexMessageRef** out) {
    try {
        if (!walk || (which != 3 && !out))
            return 1;
        auto* state = static_cast<WalkState*>(walk->state);
        if (which == 3 || which == 1) {
            // Starting again and closing both end the former walk first, which also releases the
            // message it handed out last. The state is set to null at once, so if opening the
            // folder fails, a later next answers 2.
            delete state;
            walk->state = state = nullptr;
            if (which == 3)
                return 0;
            if (!folder)
                return 1;
            // Held by a smart pointer until the listing is complete, so each early return below
            // also releases the folder.
            auto fresh = std::make_unique<WalkState>();
            fresh->walked = kltex::IsWalkedFolder(folder);
            if (HrOpenFolderByPath(folder, &fresh->folder) != S_OK)
                return 1;
            IMAPITable* table = nullptr;
            if (fresh->folder->GetContentsTable(0, &table) != S_OK || !table)
                return 1;
            SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
            LPSRowSet rows = nullptr;
            HRESULT r = HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                                       nullptr, 0, &rows);
            table->Release();
            if (r != S_OK || !rows)
                return 1;
            for (ULONG i = 0; i < rows->cRows; ++i)
                if (rows->aRow[i].cValues)
                    fresh->ids.push_back(BinaryOf(rows->aRow[i].lpProps[0]));
            FreeProws(rows);
            // Entry identifiers end with the message's path: their order is the names' order.
            std::sort(fresh->ids.begin(), fresh->ids.end());
            walk->state = state = fresh.release();
        }
        if (!state)
            return 2;
        // The message from the step before is released here, so its pointer is no longer the
        // caller's to use unless the caller added a reference or built a KltexMessage from it.
        state->Drop();
        // A message gone since the listing (deleted or moved by an event) is passed over.
        while (state->next < state->ids.size()) {
            // The position moves on before the message is opened, so one that cannot be opened is
            // not tried again.
            std::string& id = state->ids[state->next++];
            IUnknown* unknown = nullptr;
            ULONG type = 0;
            if (state->folder->OpenEntry(ULONG(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                         nullptr, MAPI_BEST_ACCESS, &type, &unknown) == S_OK &&
                type == MAPI_MESSAGE) {
                state->current = static_cast<IMessage*>(unknown);
                if (state->walked)
                    kltex::NoteWalkedMessage(state->current);
                *out = state->current;
                return 0;
            }
            if (unknown)
                unknown->Release();
        }
        return 2;
    } catch (...) {
        return 1;
    }
}

int Ex_GenerarMensageStr(KltexMessageRef* message, KltexMessage** out) {
    try {
        if (!message || !out)
            return 1;
        *out = nullptr;
        // The transport headers in the same question; headers too large for a value are
        // read as a stream.
        SizedSPropTagArray(7, tags) = {7,
                                       {PR_SUBJECT, PR_SENDER_NAME, PR_SENDER_EMAIL_ADDRESS,
                                        PR_DISPLAY_TO, PR_ENTRYID, PR_HASATTACH,
                                        PR_TRANSPORT_MESSAGE_HEADERS}};
        ULONG count = 0;
        LPSPropValue values = nullptr;
        HRESULT r = message->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
        // MAPI_W_ERRORS_RETURNED is accepted because a message often lacks some of these
        // properties. The answer still has one slot for each tag, in the order asked, which is
        // what makes the fixed indexes 0 to 6 below valid.
        if ((r != S_OK && r != MAPI_W_ERRORS_RETURNED) || !values || count != 7) {
            MAPIFreeBuffer(values);
            return 1;
        }
        auto m = std::make_unique<KltexMessage>();
        std::memset(m.get(), 0, sizeof(KltexMessage));
        Put(m->subject, TextOf(values[0]).c_str());
        Put(m->senderName, TextOf(values[1]).c_str());
        Put(m->senderAddress, TextOf(values[2]).c_str());
        Put(m->displayTo, TextOf(values[3]).c_str());
        std::string id = BinaryOf(values[4]);
        if (id.empty()) {
            // An embedded message has no identifier of its own.
            char text[40];
            // The object's address serves as the identifier, so it tells embedded messages apart
            // only while they are open and cannot be used to open one.
            std::snprintf(text, sizeof text, "embedded#%p", static_cast<void*>(message));
            id = text;
        }
        // The identifier is raw bytes with no closing zero, so entryIdSize has to be used with it.
        // One of 300 bytes is stored as its first 260, with a size of 260.
        m->entryIdSize = uint32_t(std::min(id.size(), sizeof m->entryId));
        std::memcpy(m->entryId, id.data(), m->entryIdSize);
        bool attached = PROP_TYPE(values[5].ulPropTag) != PT_ERROR && values[5].Value.l != 0;
        std::string headers = TextOf(values[6]);
        // This must be read before the values are freed. It separates headers that exist but are
        // too large from headers that are absent: only the former are worth a second read.
        bool large = PROP_TYPE(values[6].ulPropTag) == PT_ERROR &&
                     values[6].Value.err == MAPI_E_NOT_ENOUGH_MEMORY;
        MAPIFreeBuffer(values);
        auto state = std::make_unique<MessageState>();
        // The mark is looked up once and remembered. The folder walk takes its mark off the
        // message at the next step, so the structure has to be built while the message is still
        // the current one for its attachments to be held in memory.
        state->inMemory = kltex::IsWalkedMessage(message);
        // A failed stream read may leave part of the headers behind, and the clearing keeps a cut
        // block from being handed out.
        if (large && ReadStream(message, PR_TRANSPORT_MESSAGE_HEADERS, headers) != S_OK)
            headers.clear();
        state->headers = headers;
        m->hasAttachments = attached ? 1 : 0;
        // Points into the state object on the heap, which keeps its address when ownership passes
        // to the structure below. The pointer is valid until Ex_LiberarMensageStr.
        m->transportHeaders = state->headers.empty() ? nullptr : state->headers.c_str();
        // This reference lets the structure outlive the walk's step; Ex_LiberarMensageStr gives it
        // back.
        message->AddRef();
        m->message = message;
        m->internal = state.release();
        *out = m.release();
        return 0;
    } catch (...) {
        return 1;
    }
}

// Ends the life of all that was handed out through the structure: attachment records, their
// temporary files or parts in memory, embedded messages and the header text. Changes that were not
// saved before are not saved here.
int Ex_LiberarMensageStr(KltexMessage* message) {
    if (!message)
        return 1;
    if (MessageState* state = StateOf(message)) {
        for (auto& h : state->handed) {
            if (h.part)
                kltex::ForgetPart(h.record->path);
            else
                RemoveTemp(h.record->path);
            // A structure built on the embedded message has a reference of its own, so this
            // release gives up only the one held by the attachment record.
            if (h.record->embedded) {
                if (state->inMemory)
                    kltex::ForgetWalkedMessage(h.record->embedded);
                h.record->embedded->Release();
            }
            if (h.attach)
                h.attach->Release();
        }
        delete state;
    }
    // The message goes last, after the attachments and embedded messages that were opened from it.
    if (message->message)
        message->message->Release();
    delete message;
    return 0;
}

int Ex_ObtenerFicheroMensaje2(KltexMessage* message, KltexBodyFile* body) {
    try {
        // Every kind other than 3 is served as the text body. The path in the record is filled in
        // only on success, and the caller then gives the file back with Ex_LiberarFicheroMensaje.
        if (!StateOf(message) || !body)
            return 1;
        std::string content;
        if (ReadProp(message->message, body->kind == 3 ? PR_BODY_HTML : PR_BODY, content) != S_OK)
            return 1;
        std::string path = TempFile(body->kind == 3 ? "MSG_HTML.TXT" : "MSG_BODY.TXT");
        if (path.empty() || !WriteWhole(path, content)) {
            RemoveTemp(path);
            return 1;
        }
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
    // Clearing the path makes a second call harmless, as RemoveTemp ignores an empty one.
    body->path[0] = '\0';
    return 0;
}

// The answer is the kind of the attachment, 0 or 4, and so shares its range with the codes 1 for
// failure and 2 for the end. Step 1 lists the attachments and goes straight on to the first one.
int Ex_ObtenerAttach(KltexMessage* message, int which, KltexAttachment** out) {
    try {
        MessageState* state = StateOf(message);
        if (!state)
            return 1;
        if (which == 3) {
            // Moving the position to the end makes a following next answer 2. Nothing is freed
            // here: the records stay usable until the structure is released.
            state->next = state->attachments.size();
            return 0;
        }
        if (!out)
            return 1;
        if (which == 1) {
            state->attachments.clear();
            state->next = 0;
            IMAPITable* table = nullptr;
            if (message->message->GetAttachmentTable(0, &table) != S_OK || !table)
                return 1;
            SizedSPropTagArray(2, columns) = {2, {PR_ATTACH_NUM, PR_ATTACH_METHOD}};
            LPSRowSet rows = nullptr;
            HRESULT r = HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                                       nullptr, 0, &rows);
            table->Release();
            if (r != S_OK || !rows)
                return 1;
            for (ULONG i = 0; i < rows->cRows; ++i) {
                const SRow& row = rows->aRow[i];
                // A row without a proper number is left out because it could not be opened. A row
                // whose method is missing is treated as an ordinary file.
                if (row.cValues == 2 && PROP_TYPE(row.lpProps[0].ulPropTag) == PT_LONG)
                    state->attachments.emplace_back(ULONG(row.lpProps[0].Value.l),
                                                    PROP_TYPE(row.lpProps[1].ulPropTag) == PT_LONG
                                                        ? row.lpProps[1].Value.l
                                                        : LONG(ATTACH_BY_VALUE));
            }
            FreeProws(rows);
        }
        if (state->next >= state->attachments.size())
            return 2;
        // The position advances before the attachment is opened, so after a failure the caller can
        // go on with the next one.
        auto [number, method] = state->attachments[state->next++];
        Handed h;
        h.number = number;
        h.record = std::make_unique<KltexAttachment>();
        std::memset(h.record.get(), 0, sizeof(KltexAttachment));
        // Opened for changes from the start, since the write-back later sets the content on this
        // same object.
        if (message->message->OpenAttach(number, nullptr, MAPI_MODIFY, &h.attach) != S_OK ||
            !h.attach)
            return 1;
        KltexAttachment& a = *h.record;
        std::string text;
        if (method == LONG(ATTACH_EMBEDDED_MSG)) {
            IUnknown* unknown = nullptr;
            if (h.attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_MODIFY,
                                       &unknown) != S_OK ||
                !unknown) {
                h.attach->Release();
                return 1;
            }
            a.embedded = static_cast<IMessage*>(unknown);
            a.kind = 4;
            // Passing the mark on makes a structure built from the embedded message hold its
            // attachments in memory too, at each level of nesting.
            if (state->inMemory)
                kltex::NoteWalkedMessage(a.embedded);
            if (ReadProp(h.attach, PR_DISPLAY_NAME, text) == S_OK)
                Put(a.name, text.c_str());
        } else {
            if (ReadProp(h.attach, PR_ATTACH_LONG_FILENAME, text) == S_OK)
                Put(a.name, text.c_str());
            if (ReadProp(h.attach, PR_ATTACH_MIME_TAG, text) == S_OK)
                Put(a.mimeTag, text.c_str());
            std::string content;
            // The content is read as a stream straight away: it is rarely small.
            HRESULT r = ReadStream(h.attach, PR_ATTACH_DATA_BIN, content);
            // If the stream cannot be opened or read, the content is tried as a plain value. An
            // attachment without any content is no failure: it is handed out as an empty file.
            if (r != S_OK && r != MAPI_E_NOT_FOUND)
                r = ReadProp(h.attach, PR_ATTACH_DATA_BIN, content);
            if (r != S_OK && r != MAPI_E_NOT_FOUND) {
                h.attach->Release();
                return 1;
            }
            if (state->inMemory) {
                // Served to the "EX_" provider by reference: no temporary file.
                h.part = std::make_shared<exparts::Part>();
                h.part->bytes = std::move(content);
                // The name is made fit for a file name here as well, so a part is named just as
                // its temporary file would be.
                h.part->name = PartFileName(a.name);
                Put(a.path, kltex::HoldPart(h.part).c_str());
            } else {
                std::string path = TempFile(a.name);
                if (path.empty() || !WriteWhole(path, content)) {
                    RemoveTemp(path);
                    h.attach->Release();
                    return 1;
                }
                Put(a.path, path.c_str());
            }
            a.kind = 0;
        }
        a.internal = h.attach;
        *out = &a;
        // The record itself stays where it is when the entry moves into the list, so the address
        // already given to the caller remains good.
        int kind = int(a.kind);
        state->handed.push_back(std::move(h));
        return kind;
    } catch (...) {
        return 1;
    }
}

// The scanning library's write-back operations (KLTEXCOM.h): 4 new content, 5 renamed, 6
// removed, 7 unchanged; each change is saved into the message at once.
static int ScanWriteBack(KltexMessage* message, Handed& h, int operation) {
    KltexAttachment& a = *h.record;
    // An embedded message has no content of its own to take back, so operations other than 7 are
    // refused for it. The attachment is saved before the message, because its changes become part
    // of the message only through its own save.
    if (a.kind == 4) {
        // The embedded message's own changes are in its parent: saving the parent keeps them.
        if (operation != 7 || h.attach->SaveChanges(KEEP_OPEN_READWRITE) != S_OK ||
            message->message->SaveChanges(KEEP_OPEN_READWRITE) != S_OK)
            return 1;
        ++message->changes;
        return 0;
    }
    // An unchanged file needs no save and does not raise the count of changes.
    if (operation == 7)
        return 0;
    std::string bytes;
    // Operation 6 deletes without looking at the content. Operations 4 and 5 are handled alike:
    // content that is there is stored, and content that is gone deletes the attachment.
    bool present = operation != 6 && ContentOf(h, bytes);
    if (present) {
        SPropValue value{};
        value.ulPropTag = PR_ATTACH_DATA_BIN;
        value.Value.bin.cb = ULONG(bytes.size());
        value.Value.bin.lpb = reinterpret_cast<LPBYTE>(bytes.data());
        if (HrSetOneProp(h.attach, &value) != S_OK ||
            h.attach->SaveChanges(KEEP_OPEN_READWRITE) != S_OK)
            return 1;
    } else {
        // The open object is let go before its number is deleted, and the null pointer keeps
        // Ex_LiberarMensageStr from releasing it a second time.
        h.attach->Release();
        h.attach = nullptr;
        if (message->message->DeleteAttach(h.number, 0, nullptr, 0) != S_OK)
            return 1;
    }
    if (message->message->SaveChanges(KEEP_OPEN_READWRITE) != S_OK)
        return 1;
    ++message->changes;
    return 0;
}

int Ex_GuardarFicheroAttach2(KltexMessage* message, KltexAttachment* a, int flags) {
    try {
        MessageState* state = StateOf(message);
        if (!state || !a)
            return 1;
        // The record is looked for by address in this message's own list, so a record of another
        // message, or one whose attachment was already deleted, is answered with 1.
        auto h = std::find_if(state->handed.begin(), state->handed.end(),
                              [&](const Handed& x) { return x.record.get() == a; });
        if (h == state->handed.end() || !h->attach)
            return 1;
        // These four operations save the message themselves. With other flags the code below
        // changes only the open message, and the caller must follow with Ex_GuardarFicheroMensaje
        // to keep the result.
        if (flags >= 4 && flags <= 7)
            return ScanWriteBack(message, *h, flags);
        // In this mode only file attachments can be written back; an embedded message needs
        // operation 7.
        if (a->kind != 0)
            return 1;
        std::string bytes;
        if (ContentOf(*h, bytes)) {
            SPropValue value{};
            value.ulPropTag = PR_ATTACH_DATA_BIN;
            value.Value.bin.cb = ULONG(bytes.size());
            value.Value.bin.lpb = reinterpret_cast<LPBYTE>(bytes.data());
            if (HrSetOneProp(h->attach, &value) != S_OK ||
                h->attach->SaveChanges(KEEP_OPEN_READWRITE) != S_OK)
                return 1;
        } else {
            // The part's file is gone: the attachment goes with it.
            h->attach->Release();
            h->attach = nullptr;
            if (message->message->DeleteAttach(h->number, 0, nullptr, 0) != S_OK)
                return 1;
        }
        ++message->changes;
        return 0;
    } catch (...) {
        return 1;
    }
}

// Wrong arguments answer 1, a body that cannot be read or written 8, and an exception 9. The
// change stays in the open message until it is saved.
int Ex_InsertarTextoEnMensaje3(KltexMessage* message, const char* text, int html, int) {
    try {
        if (!StateOf(message) || !text)
            return 1;
        ULONG tag = html ? PR_BODY_HTML : PR_BODY;
        std::string body;
        // A message without the body form asked for ends here with 8; no body is created for it.
        if (ReadProp(message->message, tag, body) != S_OK)
            return 8;
        if (SetText(message->message, tag, std::string(text) + body) != S_OK)
            return 8;
        ++message->changes;
        return 0;
    } catch (...) {
        return 9;
    }
}

int Ex_ModificarAsunto(KltexMessage* message, const char* subject) {
    try {
        if (!StateOf(message) || !subject)
            return 8;
        if (SetText(message->message, PR_SUBJECT, subject) != S_OK)
            return 8;
        // The copy in the structure is brought in line only after the property was set, and is cut
        // to 511 characters while the property keeps the full subject.
        Put(message->subject, subject);
        ++message->changes;
        return 0;
    } catch (...) {
        return 9;
    }
}

// Sets a mark, asks for it, or both in one call. A mark that was set still needs the message to be
// saved, and it is not counted in `changes`.
int Ex_GenerarNuevaPropiedad(KltexMessage* message, const char* name, int set, uint32_t* present) {
    try {
        if (!StateOf(message) || !name || !*name)
            return 1;
        ULONG tag = MarkTag(message->message, name);
        if (!tag)
            return 1;
        if (set) {
            SPropValue value{};
            value.ulPropTag = tag;
            value.Value.b = 1;
            if (HrSetOneProp(message->message, &value) != S_OK)
                return 1;
        }
        // Runs after the setting, so a call that does both reports the new value. A message that
        // does not carry the mark gives 0 and still counts as success.
        if (present) {
            LPSPropValue value = nullptr;
            *present = 0;
            if (HrGetOneProp(message->message, tag, &value) == S_OK) {
                *present = value->Value.b ? 1 : 0;
                MAPIFreeBuffer(value);
            }
        }
        return 0;
    } catch (...) {
        return 1;
    }
}

// The time is given as the store holds it, a FILETIME in UTC. Nothing is written to `out` on
// failure.
int Ex_ObtenerFechaUltimaModificacion(KltexMessage* message, FILETIME* out) {
    if (!StateOf(message) || !out)
        return 1;
    LPSPropValue value = nullptr;
    if (HrGetOneProp(message->message, PR_LAST_MODIFICATION_TIME, &value) != S_OK)
        return 1;
    *out = value->Value.ft;
    MAPIFreeBuffer(value);
    return 0;
}

int Ex_GuardarFicheroMensaje(KltexMessage* message) {
    try {
        if (!StateOf(message))
            return 1;
        // The message stays open for writing, so further changes and saves can follow. The count
        // of changes is left as it is.
        return message->message->SaveChanges(KEEP_OPEN_READWRITE) == S_OK ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

// Only the stored message is deleted. The structure remains and must still be released with
// Ex_LiberarMensageStr. An embedded message has no entry identifier and so answers 1.
int Ex_BorrarMensaje(KltexMessage* message, int) {
    try {
        if (!StateOf(message))
            return 1;
        LPSPropValue id = nullptr;
        if (HrGetOneProp(message->message, PR_ENTRYID, &id) != S_OK)
            return 1;
        IMAPIFolder* folder = nullptr;
        HRESULT r = HrOpenMessageFolder(message->message, &folder);
        if (r == S_OK) {
            // The list points into the property buffer instead of copying the identifier, so the
            // buffer is freed only after the deletion.
            ENTRYLIST list{1, &id->Value.bin};
            r = folder->DeleteMessages(&list, 0, nullptr, 0);
            folder->Release();
        }
        MAPIFreeBuffer(id);
        return r == S_OK ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

int Kltex_MoverACarpeta(KltexMessage* message, const char* name) {
    try {
        // Separators are refused so that the name can stand only for a folder directly below the
        // subtree, not for a path.
        if (!StateOf(message) || !name ||
            std::string(name).find_first_of("\\/:") != std::string::npos)
            return 1;
        LPSPropValue id = nullptr;
        if (HrGetOneProp(message->message, PR_ENTRYID, &id) != S_OK)
            return 1;
        // Copied out before the move, because the property buffer is freed before the message is
        // looked up in its new folder.
        std::string entry = BinaryOf(*id);
        IMAPIFolder *folder = nullptr, *root = nullptr, *target = nullptr;
        HRESULT r = HrOpenMessageFolder(message->message, &folder);
        // Each step runs only if the one before succeeded, so a failure leaves the later pointers
        // null for the clean-up at the end.
        if (r == S_OK && !(root = RootOf(folder, message->message)))
            r = MAPI_E_NOT_FOUND;
        if (r == S_OK)
            r = root->CreateFolder(FOLDER_GENERIC, const_cast<char*>(*name ? name : "Inbox"),
                                   nullptr, nullptr, OPEN_IF_EXISTS, &target);
        if (r == S_OK) {
            ENTRYLIST list{1, &id->Value.bin};
            r = folder->CopyMessages(&list, nullptr, target, 0, nullptr, MESSAGE_MOVE);
        }
        MAPIFreeBuffer(id);
        // The structure follows the message to its new place, so a later save lands there.
        size_t slash = entry.rfind('\\');
        // The leaf keeps its leading backslash, so an identifier ending in "\Inbox\5.eml" gives
        // "\5.eml" and FindByLeaf compares whole file names.
        std::string leaf = slash == std::string::npos ? entry : entry.substr(slash);
        if (r == S_OK && target) {
            // The old reference is given up only once the moved message is open. If it is not
            // found, the structure keeps its former object and the call still answers success.
            if (IMessage* moved = FindByLeaf(target, leaf)) {
                message->message->Release();
                message->message = moved;
            }
        }
        for (IMAPIFolder* f : {folder, root, target})
            if (f)
                f->Release();
        return r == S_OK ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

// Names of the library this stand-in does not serve.
#define KLTEX_NOT_HERE(name, words)                                                                \
    intptr_t name##_stub(MAIL_STUB_PARAMS_##words) {                                               \
        return 1;                                                                                  \
    }
// The number is the count of machine words a function takes. KLTEX_NOT_HERE(Ex_Alloc, 1) becomes a
// function Ex_Alloc_stub with one intptr_t parameter that answers 1.
#define MAIL_STUB_PARAMS_1 intptr_t
#define MAIL_STUB_PARAMS_2 intptr_t, intptr_t
#define MAIL_STUB_PARAMS_3 intptr_t, intptr_t, intptr_t
#define MAIL_STUB_PARAMS_4 intptr_t, intptr_t, intptr_t, intptr_t
#define MAIL_STUB_PARAMS_5 intptr_t, intptr_t, intptr_t, intptr_t, intptr_t
#define MAIL_STUB_PARAMS_6 intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t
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

// The last number is the size of the arguments in bytes, four for each parameter in a 32-bit
// process: four parameters give 16. The called function clears the stack under this convention, so
// the number must follow any change to a parameter list.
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
// Ties a stub to the exported name without its "_stub" ending. The byte count must be four times
// the word count given to KLTEX_NOT_HERE, as with Ex_EnviarMensaje: 6 words, 24 bytes. A new name
// needs a line in both lists.
#define KLTEX_STUB_EXPORT(name, bytes) WL_EXPORT_STDCALL(name##_stub, _##name, bytes)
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
