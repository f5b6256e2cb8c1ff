// Messages and attachments over internet text: properties from the headers and parts, the
// store's own values in the side file, changes written back on SaveChanges.
#include "objects.h"
#include "hex_text.h"
#include "sending.h"
#include "table.h"

#include <cstring>
#include <map>
#include <mutex>

namespace mapi32 {

namespace {

// Side-file keys of the store's own values.
constexpr char kRtf[] = "@RtfCompressed";
// Keys that begin with "@" belong to the store; any other key is the name of a named property.
// MessageProps tells them apart by that first character. This one holds "1" or "0".
constexpr char kRtfInSync[] = "@RtfInSync";
// This value and the code page are bare decimal numbers without a type prefix, so they are not
// read through Decode.
constexpr char kEditorFormat[] = "@EditorFormat";
constexpr char kCodePage[] = "@CodePage";
// Present with "1" when the message is read; marking it unread erases the key, so a missing key
// and a missing side file mean the same.
constexpr char kRead[] = "@Read";
// Header of a part that keeps its rendering position.
constexpr char kRenderingHeader[] = "X-Rendering-Position";

// A value in the side file: booleans as "1" or "0" (the marks), others "<type>:<payload>".
std::string Encode(const Prop& p) {
    // The type is written as four hex digits, so Decode can find the colon at a fixed place: a
    // PT_LONG of 42 becomes "0003:42". Text and binary values are written in hex, which keeps line
    // breaks and zero bytes out of the side file. Decode has to be changed along with this.
    ULONG type = PROP_TYPE(p.tag);
    if (type == PT_BOOLEAN)
        return p.number ? "1" : "0";
    char head[8];
    std::snprintf(head, sizeof head, "%04X:", unsigned(type));
    if (IsText(type) || type == PT_BINARY)
        return head + standin::hex_text(p.bytes);
    if (type == PT_SYSTIME)
        return head + std::to_string(p.time.dwHighDateTime) + "." +
               std::to_string(p.time.dwLowDateTime);
    return head + std::to_string(p.number);
}

// Reverses Encode. A lone "1" or "0" can't be mistaken for a typed value, because those have at
// least five characters; "0102:" is the shortest, an empty binary. On failure `out` may be half
// filled, so callers use it only after true.
bool Decode(ULONG id, const std::string& value, Prop& out) {
    out = Prop{};
    if (value == "1" || value == "0") {
        out.tag = PROP_TAG(PT_BOOLEAN, id);
        out.number = value == "1";
        return true;
    }
    if (value.size() < 5 || value[4] != ':')
        return false;
    ULONG type = ULONG(std::strtoul(value.substr(0, 4).c_str(), nullptr, 16));
    std::string payload = value.substr(5);
    out.tag = PROP_TAG(type, id);
    if (IsText(type) || type == PT_BINARY)
        return standin::bytes_of_hex(payload, out.bytes);
    if (type == PT_SYSTIME) {
        // The two halves of the FILETIME are stored in decimal, high part first, with a dot
        // between them: "0040:7.9" gives high 7 and low 9.
        size_t dot = payload.find('.');
        if (dot == std::string::npos)
            return false;
        out.time.dwHighDateTime = DWORD(std::strtoul(payload.substr(0, dot).c_str(), nullptr, 10));
        out.time.dwLowDateTime = DWORD(std::strtoul(payload.substr(dot + 1).c_str(), nullptr, 10));
        return true;
    }
    if (type == PT_LONG || type == PT_I8 || type == PT_I2) {
        out.number = std::strtoll(payload.c_str(), nullptr, 10);
        return true;
    }
    return false;
}

// GMime returns null for a header or name that is absent, and a std::string must not be built from
// null.
std::string Text(const char* text) {
    return text ? text : "";
}

// Display names of an address list, separated by "; ".
std::string DisplayList(InternetAddressList* list) {
    std::string out;
    // A null list gives an empty text. A mailbox without a name is shown by its address; a group
    // is shown by its name alone, without its members.
    for (int i = 0; list && i < internet_address_list_length(list); ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        std::string name = Text(internet_address_get_name(a));
        if (name.empty() && INTERNET_ADDRESS_IS_MAILBOX(a))
            name = Text(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
        if (!out.empty())
            out += "; ";
        out += name;
    }
    return out;
}

std::string BodyText(GMimeMessage* mime, const char* subtype) {
    // An empty result means either no such part or an empty one; HasBody tells the two apart.
    GMimePart* part = mailstore::BodyPart(g_mime_message_get_mime_part(mime), subtype);
    if (!part)
        return {};
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    std::string raw = Text(text);
    // The library hands over a newly allocated text, which is the caller's to free.
    g_free(text);
    // Message bodies end their lines with CR LF whatever the text was written with.
    std::string out;
    out.reserve(raw.size() + raw.size() / 32);
    for (size_t i = 0; i < raw.size(); ++i) {
        // Only a bare LF gets a CR, so existing CR LF pairs aren't doubled: "a\nb\r\nc" becomes
        // "a\r\nb\r\nc". The test for i == 0 keeps the look back inside the text.
        if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r'))
            out += '\r';
        out += raw[i];
    }
    return out;
}

bool HasBody(GMimeMessage* mime, const char* subtype) {
    return mailstore::BodyPart(g_mime_message_get_mime_part(mime), subtype) != nullptr;
}

// Sets the text of a body, adding the part when the message has none: next to the other body
// in a multipart/alternative.
void SetBodyText(GMimeMessage* mime, const char* subtype, const std::string& text) {
    // An existing body is changed in place, which leaves the structure alone. Otherwise a new part
    // is placed according to what is on top: nothing, a single part, an alternative, a multipart
    // that starts with an alternative or with a text, or some other multipart.
    GMimeObject* top = g_mime_message_get_mime_part(mime);
    if (GMimePart* part = mailstore::BodyPart(top, subtype)) {
        g_mime_text_part_set_text(GMIME_TEXT_PART(part), text.c_str());
        return;
    }
    GMimeTextPart* added = g_mime_text_part_new_with_subtype(subtype);
    g_mime_text_part_set_text(added, text.c_str());
    bool plain = std::strcmp(subtype, "plain") == 0;
    // In multipart/alternative the later part is the preferred one, so plain text goes first and
    // HTML last, whichever of the two is being added. The multipart takes its own references to
    // both parts.
    auto alternativeWith = [&](GMimeObject* other) {
        GMimeMultipart* alt = g_mime_multipart_new_with_subtype("alternative");
        g_mime_multipart_add(alt, plain ? GMIME_OBJECT(added) : other);
        g_mime_multipart_add(alt, plain ? other : GMIME_OBJECT(added));
        return alt;
    };
    if (!top) {
        g_mime_message_set_mime_part(mime, GMIME_OBJECT(added));
    } else if (!GMIME_IS_MULTIPART(top)) {
        // The old top must be inside the alternative before the message is given its new top,
        // because the message then drops its reference to the old one.
        GMimeMultipart* alt = alternativeWith(top);
        g_mime_message_set_mime_part(mime, GMIME_OBJECT(alt));
        g_object_unref(alt);
    } else {
        GMimeMultipart* mp = GMIME_MULTIPART(top);
        GMimeObject* first =
            g_mime_multipart_get_count(mp) ? g_mime_multipart_get_part(mp, 0) : nullptr;
        GMimeContentType* type = g_mime_object_get_content_type(top);
        // The top is already an alternative, so the new body joins it: plain text in front, the
        // richer form at the end.
        if (g_mime_content_type_is_type(type, "multipart", "alternative")) {
            if (plain)
                g_mime_multipart_insert(mp, 0, GMIME_OBJECT(added));
            else
                g_mime_multipart_add(mp, GMIME_OBJECT(added));
        } else if (first && GMIME_IS_MULTIPART(first) &&
                   g_mime_content_type_is_type(g_mime_object_get_content_type(first), "multipart",
                                               "alternative")) {
            // The bodies sit in an alternative at the start of, say, a multipart/mixed; the new
            // one goes in there and not beside the attachments.
            GMimeMultipart* alt = GMIME_MULTIPART(first);
            if (plain)
                g_mime_multipart_insert(alt, 0, GMIME_OBJECT(added));
            else
                g_mime_multipart_add(alt, GMIME_OBJECT(added));
        } else if (first && GMIME_IS_TEXT_PART(first) &&
                   !g_mime_part_is_attachment(GMIME_PART(first))) {
            g_object_ref(first);
            g_mime_multipart_remove_at(mp, 0);
            GMimeMultipart* alt = alternativeWith(first);
            // The alternative takes the place the text had, so the parts after it keep their
            // order: text, file becomes alternative(text, new body), file. A first part marked as
            // an attachment isn't treated as a body and doesn't get here.
            g_mime_multipart_insert(mp, 0, GMIME_OBJECT(alt));
            g_object_unref(alt);
            g_object_unref(first);
        } else {
            // Without a text body at the start the new part goes in front of everything, before
            // the attachments.
            g_mime_multipart_insert(mp, 0, GMIME_OBJECT(added));
        }
    }
    // The message or multipart holds its own reference by now, so the one from creation is given
    // back, on every path that made a part.
    g_object_unref(added);
}

// Code pages of the charsets mail is commonly written in.
ULONG CodePageOf(const char* charset) {
    // Charset names are compared without regard to case. Zero stands for a missing or unlisted
    // charset, and MessageProps then leaves the code page out.
    static const struct {
        const char* name;
        ULONG cp;
    } rows[] = {{"utf-8", 65001},       {"us-ascii", 20127},    {"iso-8859-1", 28591},
                {"iso-8859-2", 28592},  {"iso-8859-15", 28605}, {"windows-1250", 1250},
                {"windows-1251", 1251}, {"windows-1252", 1252}, {"koi8-r", 20866},
                {"shift_jis", 932},     {"gb2312", 936},        {"big5", 950},
                {"euc-kr", 51949},      {"iso-2022-jp", 50220}, {"utf-16", 1200}};
    if (!charset)
        return 0;
    for (const auto& r : rows)
        if (_stricmp(r.name, charset) == 0)
            return r.cp;
    return 0;
}

std::string TransportHeaders(GMimeMessage* mime) {
    GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(mime));
    // A message without a Received header has not been through a mail server, so it reports no
    // transport headers; a draft is the usual case.
    if (!list || !g_mime_header_list_contains(list, "Received"))
        return {};
    char* text = g_mime_header_list_to_string(list, nullptr);
    std::string out = text ? std::string(text) + "\r\n" : std::string();
    g_free(text);
    return out;
}

// Leaves the output values untouched when the file can't be queried.
bool FileTimes(const std::string& path, FILETIME& time, DWORD& size) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
        return false;
    time = data.ftLastWriteTime;
    size = data.nFileSizeLow;
    return true;
}

// The costly values of a message, made only when asked for.
struct Costly {
    // All flags start as false, so a default Costly asks for the cheap values only.
    bool bodies = false, rtf = false, headers = false;
    bool file = false; // the message file's write time and size
    // The values go to the fields in the order they are declared; a new flag needs an entry here,
    // or it stays false.
    static Costly All() { return {true, true, true, true}; }
};

// The values of a message, with the costly ones `costly` names.
std::vector<Prop> MessageProps(MessageData& d, Costly costly) {
    // Builds the list from two sources: the MIME tree for what mail itself can express, then the
    // side file for the rest. It reads the message as it is in memory, unsaved changes included;
    // only the write time and size come from disk.
    Store& store = *d.store;
    std::vector<Prop> out;
    GMimeMessage* m = d.mime;
    out.push_back(LongProp(PR_OBJECT_TYPE, MAPI_MESSAGE));
    out.push_back(TextProp(PR_MESSAGE_CLASS, "IPM.Note"));
    out.push_back(BinaryProp(PR_STORE_ENTRYID, store.EntryId(kStoreEntry, "")));
    // An embedded message has no file of its own, so it gets neither a parent nor an entry
    // identifier. A new message has a parent folder but no identifier until it is saved.
    if (!d.outer) {
        out.push_back(BinaryProp(PR_PARENT_ENTRYID, store.EntryId(kFolderEntry, d.folder)));
        if (!d.relative.empty())
            out.push_back(BinaryProp(PR_ENTRYID, store.EntryId(kMessageEntry, d.relative)));
    }
    out.push_back(TextProp(PR_SUBJECT, Text(g_mime_message_get_subject(m))));
    InternetAddressList* from = g_mime_message_get_from(m);
    // Only the first From address becomes the sender. Without a display name the address is used
    // for both properties.
    if (from && internet_address_list_length(from) > 0) {
        InternetAddress* a = internet_address_list_get_address(from, 0);
        std::string address;
        if (INTERNET_ADDRESS_IS_MAILBOX(a))
            address = Text(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
        std::string name = Text(internet_address_get_name(a));
        out.push_back(TextProp(PR_SENDER_NAME, name.empty() ? address : name));
        out.push_back(TextProp(PR_SENDER_EMAIL_ADDRESS, address));
        out.push_back(TextProp(PR_SENDER_ADDRTYPE, "SMTP"));
    }
    out.push_back(TextProp(PR_DISPLAY_TO, DisplayList(g_mime_message_get_to(m))));
    out.push_back(TextProp(PR_DISPLAY_CC, DisplayList(g_mime_message_get_cc(m))));
    // GMime gives the identifier without its angle brackets, so they are put back.
    if (const char* id = g_mime_message_get_message_id(m))
        out.push_back(TextProp(PR_INTERNET_MESSAGE_ID, std::string("<") + id + ">"));
    // Slots of deleted attachments stay in the list with a null part and must not count.
    bool attached = false;
    for (const auto& slot : d.attachments)
        attached = attached || slot.part;
    out.push_back(LongProp(PR_HASATTACH, attached ? 1 : 0));
    ULONG flags = (attached ? MSGFLAG_HASATTACH : 0) | (d.isNew ? MSGFLAG_UNSENT : 0);
    auto read = d.side.find(kRead);
    if (read != d.side.end() && read->second == "1")
        flags |= MSGFLAG_READ;
    out.push_back(LongProp(PR_MESSAGE_FLAGS, flags));
    // The code page is that of the plain text, or of the HTML if there is no plain text.
    GMimePart* body = mailstore::BodyPart(g_mime_message_get_mime_part(m), "plain");
    if (!body)
        body = mailstore::BodyPart(g_mime_message_get_mime_part(m), "html");
    if (ULONG cp = body ? CodePageOf(g_mime_object_get_content_type_parameter(GMIME_OBJECT(body),
                                                                              "charset"))
                        : 0)
        out.push_back(LongProp(PR_INTERNET_CPID, cp));
    FILETIME time{};
    DWORD size = 0;
    if (costly.file && !d.relative.empty() && !d.outer &&
        FileTimes(store.PathOf(d.relative), time, size)) {
        out.push_back(TimeProp(PR_LAST_MODIFICATION_TIME, time));
        out.push_back(LongProp(PR_MESSAGE_SIZE, size));
    }
    // The store's own values and named properties from the side file.
    for (const auto& [key, value] : d.side) {
        Prop p;
        if (key == kRtf) {
            std::string bytes;
            if (costly.rtf && standin::bytes_of_hex(value, bytes))
                out.push_back(BinaryProp(PR_RTF_COMPRESSED, bytes));
        } else if (key == kRtfInSync) {
            out.push_back(LongProp(PR_RTF_IN_SYNC, value == "1"));
        } else if (key == kEditorFormat) {
            out.push_back(LongProp(PR_MSG_EDITOR_FORMAT, std::strtol(value.c_str(), nullptr, 10)));
        } else if (key == kCodePage) {
            out.push_back(LongProp(PR_MESSAGE_CODEPAGE, std::strtol(value.c_str(), nullptr, 10)));
        } else if (key.size() == 6 && key[0] == '@' && key[1] == 't') {
            ULONG id = ULONG(std::strtoul(key.c_str() + 2, nullptr, 16));
            if (Decode(id, value, p))
                out.push_back(p);
        } else if (key[0] != '@') {
            // Named properties are stored by name, and their id is looked up when needed; a name
            // without an id is left out.
            ULONG id = store.IdOfName(key, false);
            if (id && Decode(id, value, p))
                out.push_back(p);
        }
    }
    if (costly.headers) {
        std::string headers = TransportHeaders(m);
        if (!headers.empty())
            out.push_back(TextProp(PR_TRANSPORT_MESSAGE_HEADERS, headers));
    }
    if (costly.bodies) {
        // Asks for the part, not for its text, so an empty body is still reported as a property
        // with an empty value.
        if (HasBody(m, "plain"))
            out.push_back(TextProp(PR_BODY, BodyText(m, "plain")));
        if (HasBody(m, "html"))
            out.push_back(TextProp(PR_BODY_HTML, BodyText(m, "html")));
    }
    return out;
}

// A null argument keeps the present value, so name and address can be set one after the other in
// either order: setting the name keeps the old address, and setting the address then keeps the new
// name. Any further From addresses are dropped.
void SetSender(GMimeMessage* m, const std::string* name, const std::string* address) {
    InternetAddressList* from = g_mime_message_get_from(m);
    std::string oldName, oldAddress;
    if (from && internet_address_list_length(from) > 0) {
        InternetAddress* a = internet_address_list_get_address(from, 0);
        oldName = Text(internet_address_get_name(a));
        if (INTERNET_ADDRESS_IS_MAILBOX(a))
            oldAddress = Text(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
    }
    // The old values were copied into strings above, because clearing the list frees the address
    // they came from.
    InternetAddress* mailbox = internet_address_mailbox_new(
        name ? name->c_str() : oldName.c_str(), address ? address->c_str() : oldAddress.c_str());
    internet_address_list_clear(from);
    internet_address_list_add(from, mailbox);
    g_object_unref(mailbox);
}

// A COM face on shared MessageData. The attachments and embedded messages opened from it hold the
// same data, so they see each other's changes at once, and the data outlives this object while one
// of them is in use. Property changes stay in memory until Save; SetReadFlag and SubmitMessage can
// bring a save about themselves.
class MessageObject final : public PropObject<IMessage> {
public:
    explicit MessageObject(std::shared_ptr<MessageData> data)
        : PropObject<IMessage>(data->store), d_(std::move(data)) {}

    STDMETHOD(GetAttachmentTable)(ULONG flags, IMAPITable** table) override {
        if (!table)
            return MAPI_E_INVALID_PARAMETER;
        try {
            std::vector<Row> rows;
            for (ULONG n = 0; n < d_->attachments.size(); ++n) {
                // Deleted attachments are skipped but keep their slot, so the numbers in
                // PR_ATTACH_NUM may have gaps.
                if (!d_->attachments[n].part)
                    continue;
                IAttach* a = NewAttach(d_, n);
                ULONG count = 0;
                LPSPropValue values = nullptr;
                SizedSPropTagArray(8, columns) = {
                    8,
                    {PR_ATTACH_NUM, PR_ATTACH_METHOD, PR_ATTACH_LONG_FILENAME, PR_ATTACH_FILENAME,
                     PR_ATTACH_MIME_TAG, PR_RENDERING_POSITION, PR_ATTACH_SIZE, PR_DISPLAY_NAME}};
                // The rows are filled here and not on demand. PR_ATTACH_SIZE is among the columns,
                // so the content of each file attachment is decoded once to measure it.
                a->GetProps(reinterpret_cast<LPSPropTagArray>(&columns), 0, &count, &values);
                Row row;
                for (ULONG i = 0; i < count; ++i) {
                    Prop p;
                    // A property the attachment doesn't have comes back with the type PT_ERROR and
                    // is left out of the row; an embedded message, for example, has no file name.
                    // The values are taken over before the buffer is freed.
                    if (PROP_TYPE(values[i].ulPropTag) != PT_ERROR && Absorb(values[i], p))
                        row.push_back(p);
                }
                FreeBuffer(values);
                a->Release();
                rows.push_back(std::move(row));
            }
            *table = new Table(std::move(rows),
                               {PR_ATTACH_NUM, PR_ATTACH_METHOD, PR_ATTACH_LONG_FILENAME,
                                PR_ATTACH_MIME_TAG, PR_RENDERING_POSITION},
                               (flags & MAPI_UNICODE) != 0);
            return S_OK;
        } catch (...) {
            return MAPI_E_CALL_FAILED;
        }
    }
    STDMETHOD(OpenAttach)(ULONG number, LPCIID, ULONG, IAttach** attach) override {
        if (!attach)
            return MAPI_E_INVALID_PARAMETER;
        *attach = nullptr;
        // A number is an index into the slots. It stays valid for the life of the message data, as
        // slots are never removed, only emptied.
        if (number >= d_->attachments.size() || !d_->attachments[number].part)
            return MAPI_E_NOT_FOUND;
        *attach = NewAttach(d_, number);
        return S_OK;
    }
    // A new file attachment at the end of the message (a multipart/mixed is made around the
    // message's content when it has none).
    STDMETHOD(CreateAttach)(LPCIID, ULONG, ULONG* number, IAttach** attach) override {
        if (!number || !attach)
            return MAPI_E_INVALID_PARAMETER;
        try {
            // An existing multipart/mixed on top is used as it is; anything else is wrapped in a
            // new one.
            GMimeObject* top = g_mime_message_get_mime_part(d_->mime);
            GMimeMultipart* mixed = nullptr;
            if (top && GMIME_IS_MULTIPART(top) &&
                g_mime_content_type_is_type(g_mime_object_get_content_type(top), "multipart",
                                            "mixed")) {
                mixed = GMIME_MULTIPART(top);
            } else {
                mixed = g_mime_multipart_new_with_subtype("mixed");
                if (top)
                    g_mime_multipart_add(mixed, top);
                // The old content was added to the multipart just above, before the message lets
                // go of it here. After this the message keeps the multipart alive, so `mixed`
                // stays usable once our own reference is dropped.
                g_mime_message_set_mime_part(d_->mime, GMIME_OBJECT(mixed));
                g_object_unref(mixed);
            }
            // Starts as an empty binary part; type, name and content arrive later through Put on
            // the attachment.
            GMimePart* part = g_mime_part_new_with_type("application", "octet-stream");
            g_mime_object_set_disposition(GMIME_OBJECT(part), "attachment");
            mailstore::SetPartContent(part, std::string());
            g_mime_multipart_add(mixed, GMIME_OBJECT(part));
            g_object_unref(part);
            // The slot holds plain pointers into the MIME tree, not references. They stay good
            // because the tree belongs to the same MessageData.
            d_->attachments.push_back({GMIME_OBJECT(mixed), GMIME_OBJECT(part)});
            *number = ULONG(d_->attachments.size() - 1);
            *attach = NewAttach(d_, *number);
            return S_OK;
        } catch (...) {
            return MAPI_E_CALL_FAILED;
        }
    }
    STDMETHOD(DeleteAttach)(ULONG number, ULONG, IMAPIProgress*, ULONG) override {
        if (number >= d_->attachments.size() || !d_->attachments[number].part)
            return MAPI_E_NOT_FOUND;
        auto& slot = d_->attachments[number];
        // A part inside a multipart is taken out of it. If the parent isn't a multipart there is
        // nothing to take it out of, so a file part is emptied instead.
        if (GMIME_IS_MULTIPART(slot.parent))
            g_mime_multipart_remove(GMIME_MULTIPART(slot.parent), slot.part);
        else if (GMIME_IS_PART(slot.part))
            mailstore::SetPartContent(GMIME_PART(slot.part), std::string());
        // The slot is kept so that later attachments don't change their numbers. An attachment
        // object still open on it now gets null from Part and reports itself as deleted.
        slot.part = nullptr;
        return S_OK;
    }
    STDMETHOD(GetRecipientTable)(ULONG, IMAPITable**) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(ModifyRecipients)(ULONG flags, void* list) override {
        return mapi32::ModifyRecipients(*d_, flags, static_cast<const ADRLIST*>(list));
    }
    STDMETHOD(SubmitMessage)(ULONG) override {
        // The saving step is passed in as a callback.
        return mapi32::SubmitMessage(this, *d_, [this] { return Save(KEEP_OPEN_READWRITE); });
    }
    STDMETHOD(SetReadFlag)(ULONG flags) override {
        if (flags & CLEAR_READ_FLAG)
            d_->side.erase(kRead);
        else
            d_->side[kRead] = "1";
        // A stored message is written at once, and with it any other changes still pending on it.
        // For an embedded or never saved message only the mark in memory changes.
        return d_->outer || d_->relative.empty() ? S_OK : Save(KEEP_OPEN_READWRITE);
    }
    const std::shared_ptr<MessageData>& data() const { return d_; }

protected:
    bool Own(REFIID riid) const override { return riid == IID_IMessage; }
    std::vector<Prop> Properties() override { return MessageProps(*d_, Costly::All()); }
    // The bodies, the RTF and the transport headers only when asked for.
    std::vector<Prop> PropertiesFor(const std::vector<ULONG>& wanted) override {
        // Each flag is raised by any one property of its group, so asking for the HTML body makes
        // the plain one too.
        Costly costly;
        costly.bodies = Wants(wanted, {PR_BODY, PR_BODY_HTML});
        costly.rtf = Wants(wanted, {PR_RTF_COMPRESSED});
        costly.headers = Wants(wanted, {PR_TRANSPORT_MESSAGE_HEADERS});
        costly.file = Wants(wanted, {PR_LAST_MODIFICATION_TIME, PR_MESSAGE_SIZE});
        return MessageProps(*d_, costly);
    }

    HRESULT Put(const Prop& p) override {
        // Sends each property to its place: the MIME tree if mail has a field for it, a fixed key,
        // the property's name for named ones, or a key made from its id. Types are checked with
        // the ids, so a known property with an unexpected type falls through to the last branches.
        ULONG id = PROP_ID(p.tag), type = PROP_TYPE(p.tag);
        bool text = IsText(type);
        if (id == PROP_ID(PR_SUBJECT) && text) {
            g_mime_message_set_subject(d_->mime, p.bytes.c_str(), "utf-8");
        } else if (id == PROP_ID(PR_BODY) && text) {
            SetBodyText(d_->mime, "plain", p.bytes);
        } else if (id == PROP_ID(PR_BODY_HTML) && (text || type == PT_BINARY)) {
            SetBodyText(d_->mime, "html", p.bytes);
        } else if (id == PROP_ID(PR_RTF_COMPRESSED) && type == PT_BINARY) {
            d_->side[kRtf] = standin::hex_text(p.bytes);
        } else if (id == PROP_ID(PR_RTF_IN_SYNC) && type == PT_BOOLEAN) {
            d_->side[kRtfInSync] = p.number ? "1" : "0";
        } else if (id == PROP_ID(PR_MSG_EDITOR_FORMAT) && type == PT_LONG) {
            d_->side[kEditorFormat] = std::to_string(p.number);
        } else if (id == PROP_ID(PR_MESSAGE_CODEPAGE) && type == PT_LONG) {
            d_->side[kCodePage] = std::to_string(p.number);
        } else if (id == PROP_ID(PR_MESSAGE_FLAGS) && type == PT_LONG) {
            // Only the read bit is taken over. The attachment and unsent bits are worked out anew
            // in MessageProps, so setting them here has no effect.
            if (p.number & MSGFLAG_READ)
                d_->side[kRead] = "1";
            else
                d_->side.erase(kRead);
        } else if (id == PROP_ID(PR_SENDER_NAME) && text) {
            SetSender(d_->mime, &p.bytes, nullptr);
        } else if (id == PROP_ID(PR_SENDER_EMAIL_ADDRESS) && text) {
            SetSender(d_->mime, nullptr, &p.bytes);
        } else if (id >= 0x8000) {
            // From 0x8000 on, ids are handed out for names, so the value is stored under the name,
            // which means the same in another session.
            std::string name = store().NameOfId(id);
            if (name.empty())
                return MAPI_E_NOT_FOUND;
            d_->side[name] = Encode(p);
        } else if (id == PROP_ID(PR_ENTRYID) || id == PROP_ID(PR_OBJECT_TYPE) ||
                   id == PROP_ID(PR_STORE_ENTRYID) || id == PROP_ID(PR_PARENT_ENTRYID)) {
            // These describe what the object is and where it lies; they are computed on each
            // request and can't be set.
            return MAPI_E_NO_ACCESS;
        } else {
            char key[8];
            // "@t" and four hex digits, "@t1234" for id 0x1234, make six characters, the length
            // MessageProps looks for.
            std::snprintf(key, sizeof key, "@t%04X", unsigned(id));
            d_->side[key] = Encode(p);
        }
        return S_OK;
    }

    HRESULT Remove(ULONG tag) override {
        ULONG id = PROP_ID(tag);
        char key[8];
        std::snprintf(key, sizeof key, "@t%04X", unsigned(id));
        // Removes only what the side file holds. For an ordinary property without a stored value,
        // such as the subject, which lives in the MIME headers, the last erase finds nothing and
        // the answer is MAPI_E_NO_ACCESS. Removing a named property succeeds even if it wasn't
        // set.
        std::string name = id >= 0x8000 ? store().NameOfId(id) : std::string();
        if (id == PROP_ID(PR_RTF_COMPRESSED))
            d_->side.erase(kRtf);
        else if (id == PROP_ID(PR_MSG_EDITOR_FORMAT))
            d_->side.erase(kEditorFormat);
        else if (!name.empty())
            d_->side.erase(name);
        else if (!d_->side.erase(key))
            return MAPI_E_NO_ACCESS;
        return S_OK;
    }

    // Writes the outermost message (an embedded message's changes are in its text).
    HRESULT Save(ULONG) override {
        // An embedded message shares its MIME object with the outer tree, so saving it has nothing
        // to write; its changes reach the disk when the outermost message is saved.
        MessageData& top = d_->Outermost();
        if (&top != d_.get())
            return S_OK;
        Store& s = store();
        if (top.relative.empty()) {
            static std::atomic<unsigned> counter{0};
            for (int tries = 0; tries < 1000 && top.relative.empty(); ++tries) {
                char name[64];
                // Tick count, low half of the process id and a counter shared by all messages of
                // the process: tick 123456, process 1234 and the first save give
                // "msg-0001e240-04d2-1.eml". The counter keeps two saves in the same tick apart,
                // and the disk check below covers names left from earlier runs.
                std::snprintf(name, sizeof name, "msg-%08lx-%04x-%u.eml",
                              (unsigned long)GetTickCount(),
                              unsigned(GetCurrentProcessId() & 0xFFFF), ++counter);
                std::string relative = top.folder.empty() ? name : top.folder + "\\" + name;
                if (GetFileAttributesA(s.PathOf(relative).c_str()) == INVALID_FILE_ATTRIBUTES)
                    top.relative = relative;
            }
            if (top.relative.empty())
                return MAPI_E_COLLISION;
        }
        std::string path = s.PathOf(top.relative);
        if (!top.sideRead) {
            // Values a writer put in the side file since the folder was listed stay; this
            // message's own changes win.
            for (auto& [key, value] : mailstore::ReadSide(path))
                top.side.try_emplace(key, value);
            // Merging happens once; later saves write the side values held in memory.
            top.sideRead = true;
        }
        // Dropped before the write and again after it, because another thread listing the folder
        // may store a summary in between.
        ForgetSummary(path);
        bool written =
            mailstore::WriteFileAtomic(path, mailstore::Serialize(GMIME_OBJECT(top.mime))) &&
            mailstore::WriteSide(path, top.side);
        ForgetSummary(path);
        if (!written)
            return MAPI_E_CALL_FAILED;
        // Only now does the message lose its unsent flag, once both files are written.
        top.isNew = false;
        return S_OK;
    }

private:
    std::shared_ptr<MessageData> d_;
};

// Refers to an attachment by message data and slot number instead of by pointer, and looks the
// part up anew on each call. That way it notices when the attachment has been deleted through the
// message. Its changes go into the shared MIME tree and are saved with the message.
class AttachObject final : public PropObject<IAttach> {
public:
    // The base class is built before the members, so `data->store` is read before `data` is moved
    // away.
    AttachObject(std::shared_ptr<MessageData> data, ULONG number)
        : PropObject<IAttach>(data->store), d_(std::move(data)), number_(number) {}

protected:
    bool Own(REFIID riid) const override { return riid == IID_IAttachment; }

    GMimeObject* Part() const {
        return number_ < d_->attachments.size() ? d_->attachments[number_].part : nullptr;
    }

    std::vector<Prop> Properties() override { return Props(true); }
    // The content is decoded only when it or its size is asked for.
    std::vector<Prop> PropertiesFor(const std::vector<ULONG>& wanted) override {
        return Props(Wants(wanted, {PR_ATTACH_DATA_BIN, PR_ATTACH_SIZE}));
    }

    std::vector<Prop> Props(bool content) {
        std::vector<Prop> out;
        GMimeObject* part = Part();
        // A deleted attachment has no properties at all.
        if (!part)
            return out;
        out.push_back(LongProp(PR_OBJECT_TYPE, MAPI_ATTACH));
        out.push_back(LongProp(PR_ATTACH_NUM, number_));
        // The position is kept in a header of the part itself, so it survives in the message file;
        // -1 stands for none given.
        const char* position = g_mime_object_get_header(part, kRenderingHeader);
        out.push_back(LongProp(PR_RENDERING_POSITION,
                               position ? LONG(std::strtol(position, nullptr, 10)) : LONG(-1)));
        char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(part));
        out.push_back(TextProp(PR_ATTACH_MIME_TAG, Text(type)));
        g_free(type);
        // An embedded message shows its subject as its display name. It returns early, without
        // size, file name or data, because its content is reached through Open.
        if (GMIME_IS_MESSAGE_PART(part)) {
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
            out.push_back(LongProp(PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG));
            out.push_back(
                TextProp(PR_DISPLAY_NAME, Text(inner ? g_mime_message_get_subject(inner) : "")));
            return out;
        }
        std::string name = Text(g_mime_part_get_filename(GMIME_PART(part)));
        out.push_back(LongProp(PR_ATTACH_METHOD, ATTACH_BY_VALUE));
        out.push_back(TextProp(PR_ATTACH_LONG_FILENAME, name));
        out.push_back(TextProp(PR_ATTACH_FILENAME, name));
        out.push_back(TextProp(PR_DISPLAY_NAME, name));
        if (content) {
            std::string bytes = mailstore::PartContent(GMIME_PART(part));
            // The size is that of the decoded bytes, not of the encoded text in the file, and is
            // taken before the bytes are moved into the next property.
            out.push_back(LongProp(PR_ATTACH_SIZE, LONG(bytes.size())));
            out.push_back(BinaryProp(PR_ATTACH_DATA_BIN, std::move(bytes)));
        }
        return out;
    }

    HRESULT Put(const Prop& p) override {
        GMimeObject* part = Part();
        if (!part)
            return MAPI_E_OBJECT_DELETED;
        ULONG id = PROP_ID(p.tag), type = PROP_TYPE(p.tag);
        if (id == PROP_ID(PR_RENDERING_POSITION) && type == PT_LONG) {
            g_mime_object_set_header(part, kRenderingHeader, std::to_string(LONG(p.number)).c_str(),
                                     nullptr);
            return S_OK;
        }
        // The method follows from the kind of part and can't be changed. Setting the value it
        // already has succeeds, so clients that set it as a matter of routine aren't refused.
        if (id == PROP_ID(PR_ATTACH_METHOD) && type == PT_LONG)
            return p.number == (GMIME_IS_MESSAGE_PART(part) ? ATTACH_EMBEDDED_MSG : ATTACH_BY_VALUE)
                       ? S_OK
                       : MAPI_E_NO_SUPPORT;
        // From here on a file part is needed; an embedded message accepts only the two properties
        // above.
        if (!GMIME_IS_PART(part))
            return MAPI_E_NO_ACCESS;
        if ((id == PROP_ID(PR_ATTACH_LONG_FILENAME) || id == PROP_ID(PR_ATTACH_FILENAME) ||
             id == PROP_ID(PR_DISPLAY_NAME)) &&
            IsText(type)) {
            // One file name stands behind all three name properties, so whichever is set last wins
            // and the others follow.
            g_mime_part_set_filename(GMIME_PART(part), p.bytes.c_str());
        } else if (id == PROP_ID(PR_ATTACH_MIME_TAG) && IsText(type)) {
            GMimeContentType* ct = g_mime_content_type_parse(nullptr, p.bytes.c_str());
            if (!ct)
                return MAPI_E_INVALID_PARAMETER;
            g_mime_object_set_content_type(part, ct);
            // The part took its own reference to the content type.
            g_object_unref(ct);
        } else if (id == PROP_ID(PR_ATTACH_DATA_BIN) && type == PT_BINARY) {
            mailstore::SetPartContent(GMIME_PART(part), p.bytes);
        } else {
            return MAPI_E_NO_ACCESS;
        }
        return S_OK;
    }

    // The embedded message of a message attachment, saved with the outermost message.
    HRESULT Open(ULONG tag, REFIID iid, ULONG, ULONG, IUnknown** out) override {
        // Only the embedded message can be opened, and only as IMessage; file content is read
        // through PR_ATTACH_DATA_BIN.
        if (PROP_ID(tag) != PROP_ID(PR_ATTACH_DATA_OBJ) || iid != IID_IMessage)
            return MAPI_E_NO_SUPPORT;
        GMimeObject* part = Part();
        if (!part || !GMIME_IS_MESSAGE_PART(part))
            return MAPI_E_NOT_FOUND;
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        if (!inner)
            return MAPI_E_CORRUPT_DATA;
        auto data = std::make_shared<MessageData>();
        data->store = d_->store;
        data->folder = d_->folder;
        // Keeps the outer message's data alive while the inner one is open, and marks the inner
        // one as embedded, which Save and MessageProps check. `relative` stays empty, since there
        // is no file of its own.
        data->outer = d_;
        // The extra reference is needed because the destructor of MessageData releases one, while
        // the outer tree keeps its own.
        data->mime = GMIME_MESSAGE(g_object_ref(inner));
        mailstore::CollectAttachments(inner, data->attachments);
        *out = NewMessage(std::move(data));
        return S_OK;
    }

private:
    std::shared_ptr<MessageData> d_;
    ULONG number_;
};

} // namespace

// Owns one reference to the MIME object. The attachment slots point into that tree and are not
// released separately.
MessageData::~MessageData() {
    if (mime)
        g_object_unref(mime);
}

// Opens a stored message from its file and side file; null when the file can't be parsed. `sides`
// may be null and counts only if it is a listing of this very folder. It holds folded leaf names,
// so the side file's name is cut and folded the same way before the lookup.
std::shared_ptr<MessageData> LoadMessage(const std::shared_ptr<Store>& store,
                                         const std::string& relative, const SideListing* sides) {
    mailstore::InitMime();
    std::string path = store->PathOf(relative);
    auto data = std::make_shared<MessageData>();
    data->store = store;
    data->relative = relative;
    data->folder = ParentOf(relative);
    data->mime = mailstore::ParseFile(path);
    if (!data->mime)
        return nullptr;
    // A folder listing that found no side file spares asking for it (a name that is not
    // there costs a look through the whole folder).
    if (sides && sides->folder == data->folder &&
        !sides->names.count(FoldedName(LeafOf(mailstore::SidePath(relative)))))
        data->sideRead = false;
    else
        data->side = mailstore::ReadSide(path);
    // Has to follow the parsing: the slots point into the tree just read, and their order sets the
    // attachment numbers.
    mailstore::CollectAttachments(data->mime, data->attachments);
    return data;
}

IMessage* NewMessage(std::shared_ptr<MessageData> data) {
    return new MessageObject(std::move(data));
}

// Null for a null pointer or for a message object of some other class, which callers such as
// HrOpenMessageFolder turn into an error.
std::shared_ptr<MessageData> DataOfMessage(IMessage* message) {
    auto* object = dynamic_cast<MessageObject*>(message);
    return object ? object->data() : nullptr;
}

IAttach* NewAttach(std::shared_ptr<MessageData> data, ULONG number) {
    return new AttachObject(std::move(data), number);
}

namespace {

// The summary columns of the messages listed in this process, by message file, kept while the
// message file and its side file are unchanged (size and write time) and dropped when this
// process saves the message. Bounded: emptied when full.
struct FileStamp {
    // A file that isn't there has all fields at zero, so two stamps of a missing side file are
    // equal. That lets the summary of a message without one stay valid, and a side file that
    // appears later ends it.
    bool exists = false;
    uint64_t size = 0, written = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA a{};
    FileStamp s;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a))
        return s;
    s.exists = true;
    // The cast comes before the shift, since a DWORD has no room for it: high 1 and low 5 give
    // 4294967301.
    s.size = (uint64_t(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
    s.written =
        (uint64_t(a.ftLastWriteTime.dwHighDateTime) << 32) | a.ftLastWriteTime.dwLowDateTime;
    return s;
}
struct Summary {
    std::string storeFolder; // entry identifiers name their store
    FileStamp message, side;
    std::vector<Prop> props;
};
// At this size the whole map is emptied rather than its oldest entries, which needs no record of
// use; the summaries are made again as they are asked for.
constexpr size_t kMaxSummaries = 4096;
// Guards the map. It is held for the lookup and the store but not while a message is parsed, so
// one slow file doesn't hold up other threads.
std::mutex gSummariesMu;
std::map<std::string, Summary>& Summaries() {
    static std::map<std::string, Summary> m; // goes with the library
    return m;
}

} // namespace

// The key is the path exactly as PathOf gives it, without case folding, so callers must build it
// in that way. Forgetting a path that isn't there does nothing.
void ForgetSummary(const std::string& path) {
    std::lock_guard<std::mutex> lock(gSummariesMu);
    Summaries().erase(path);
}

std::vector<Prop> MessageSummary(const std::shared_ptr<Store>& store, const std::string& relative) {
    const std::string path = store->PathOf(relative);
    // The message first, its side file second: a writer renames the message before the side
    // file, so a stamp pair read in this order never pairs a new message with an old side.
    FileStamp message = StampOf(path), side = StampOf(mailstore::SidePath(path));
    {
        std::lock_guard<std::mutex> lock(gSummariesMu);
        auto it = Summaries().find(path);
        // All four have to agree. A missing message file is never answered from the cache, and a
        // summary made through another store folder is not used, as its entry identifiers name
        // that store. The list is copied while the lock is held.
        if (it != Summaries().end() && message.exists && it->second.message == message &&
            it->second.side == side && it->second.storeFolder == store->PathOf(""))
            return it->second.props;
    }
    // Two threads may get here for the same message and both parse it; the later one simply
    // replaces the entry.
    auto data = LoadMessage(store, relative);
    // An unreadable message still gets a row with its entry identifier, and nothing is cached, so
    // the next request tries again.
    if (!data)
        return {BinaryProp(PR_ENTRYID, store->EntryId(kMessageEntry, relative))};
    Costly summary;
    summary.file = true; // the listed columns hold the write time
    // Bodies, RTF and transport headers stay out, which keeps the cached lists small.
    std::vector<Prop> props = MessageProps(*data, summary);
    // Only a summary whose files did not change while it was made is kept.
    if (message.exists && StampOf(path) == message && StampOf(mailstore::SidePath(path)) == side) {
        std::lock_guard<std::mutex> lock(gSummariesMu);
        // With 4096 entries present the map is cleared and the new one becomes the only entry.
        if (Summaries().size() >= kMaxSummaries)
            Summaries().clear();
        Summaries()[path] = Summary{store->PathOf(""), message, side, props};
    }
    return props;
}

} // namespace mapi32
