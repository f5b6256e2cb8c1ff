// The exports of nnotes.dll for mail: lists of names, memos, bodies, attachments and the
// transfer into the router mailbox.
#include "state.h"

#include "file_bytes.h"

#include <cstring>

using namespace nnotes;

namespace {

// The entries of a text list in a memory handle: [type word] count, lengths, texts.
bool ListEntries(const std::string& bytes, bool prefix, std::vector<std::string>& out) {
    // All sizes are 16-bit words in the byte order of the machine. "Ann" and "Bo" with a type word
    // take 2 + 2 + 2 * 2 bytes before the text, so the text starts at 8 and the block is 13 bytes
    // long. Each bound is checked before the read that relies on it.
    size_t at = prefix ? 2 : 0;
    if (bytes.size() < at + 2)
        return false;
    WORD count = 0;
    std::memcpy(&count, bytes.data() + at, 2);
    at += 2;
    if (bytes.size() < at + size_t(count) * 2)
        return false;
    size_t text = at + size_t(count) * 2;
    for (WORD i = 0; i < count; ++i) {
        WORD len = 0;
        std::memcpy(&len, bytes.data() + at + i * 2, 2);
        if (text + len > bytes.size())
            return false;
        out.emplace_back(bytes.data() + text, len);
        text += len;
    }
    return true;
}

// An empty result marks an item number that has no header name here; the callers turn it into
// ERR_BAD_PARAMETER.
std::string HeaderName(WORD item) {
    switch (item) {
    case MAIL_SENDTO_ITEM_NUM:
        return "SendTo";
    case MAIL_COPYTO_ITEM_NUM:
        return "CopyTo";
    case MAIL_FROM_ITEM_NUM:
        return "From";
    case MAIL_SUBJECT_ITEM_NUM:
        return "Subject";
    case MAIL_COMPOSEDDATE_ITEM_NUM:
        return "ComposedDate";
    case MAIL_POSTEDDATE_ITEM_NUM:
        return "PostedDate";
    case MAIL_BODY_ITEM_NUM:
        return "Body";
    case MAIL_FORM_ITEM_NUM:
        return "Form";
    case MAIL_RECIPIENTS_ITEM_NUM:
        return "Recipients";
    case MAIL_DELIVERYPRIORITY_ITEM_NUM:
        return "DeliveryPriority";
    case MAIL_DELIVERYREPORT_ITEM_NUM:
        return "DeliveryReport";
    default:
        return "";
    }
}

} // namespace

extern "C" {

// Creates a list whose entries are all empty, to be filled by ListAddEntry. Two entries with a
// type word take 2 + 2 + 4 = 8 bytes. The text size is not needed, because the block is rebuilt as
// entries are set. The locked pointer is good only until the list is next changed or freed.
STATUS WINAPI ListAllocate(WORD entries, WORD text_size, BOOL prefix_type, DHANDLE* list,
                           void** locked, WORD* list_size) {
    ENTER_STATUS("ListAllocate");
    if (!list)
        return ERR_BAD_PARAMETER;
    try {
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        (void)text_size;
        std::string bytes(size_t(prefix_type ? 2 : 0) + 2, '\0');
        if (prefix_type) {
            const WORD t = TYPE_TEXT_LIST;
            std::memcpy(bytes.data(), &t, 2);
        }
        std::memcpy(bytes.data() + (prefix_type ? 2 : 0), &entries, 2);
        bytes.append(size_t(entries) * 2, '\0');
        *list = NewMemory(s, std::move(bytes));
        if (locked)
            *locked = s.memory[*list].data();
        if (list_size)
            *list_size = WORD(s.memory[*list].size());
        return NOERROR;
    } catch (...) {
        return ERR_IO;
    }
}

// Sets entry `entry` of the list (entries past the allocated count are added).
STATUS WINAPI ListAddEntry(DHANDLE list, BOOL prefix_type, WORD* list_size, WORD entry,
                           const char* text, WORD length) {
    ENTER_STATUS("ListAddEntry");
    try {
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.memory.find(list);
        if (it == s.memory.end() || !text)
            return ERR_BAD_PARAMETER;
        // The lengths stand in front of the texts, so setting one entry shifts what follows. The
        // list is therefore taken apart, changed and put together again.
        std::vector<std::string> values;
        if (!ListEntries(it->second, prefix_type != 0, values))
            return ERR_BAD_PARAMETER;
        if (entry >= 1000)
            return ERR_LIST_FULL;
        // Entries are numbered from 0. Setting entry 3 of a list of one makes four entries, with 1
        // and 2 left empty.
        if (entry >= values.size())
            values.resize(size_t(entry) + 1);
        values[entry] = std::string(text, strnlen(text, length));
        std::string bytes(size_t(prefix_type ? 2 : 0), '\0');
        // The type word is carried over from the old block rather than written anew.
        if (prefix_type)
            bytes.assign(it->second, 0, 2);
        const WORD count = WORD(values.size());
        bytes.append(reinterpret_cast<const char*>(&count), 2);
        for (const std::string& v : values) {
            const WORD len = WORD(v.size());
            bytes.append(reinterpret_cast<const char*>(&len), 2);
        }
        for (const std::string& v : values)
            bytes += v;
        // The list size is reported in a WORD, so 65535 bytes is the limit. The check comes before
        // the block is replaced, which leaves the old list intact when the new one is too large.
        if (bytes.size() > 0xFFFF)
            return ERR_LIST_FULL;
        it->second = std::move(bytes);
        if (list_size)
            *list_size = WORD(it->second.size());
        return NOERROR;
    } catch (...) {
        return ERR_IO;
    }
}

// Both this name and NSFDbOpen are entered, so a failure forced on either one stops the call. The
// state lock must not be held here, because NSFDbOpen takes it and the mutex is not recursive.
STATUS WINAPI MailOpenMessageFile(const char* path, DBHANDLE* db) {
    ENTER_STATUS("MailOpenMessageFile");
    return NSFDbOpen(path, db);
}

STATUS WINAPI MailCloseMessageFile(DBHANDLE db) {
    ENTER_STATUS("MailCloseMessageFile");
    return NSFDbClose(db);
}

STATUS WINAPI MailCreateMessage(DBHANDLE db, NOTEHANDLE* message) {
    ENTER_STATUS("MailCreateMessage");
    return NSFNoteCreate(db, message);
}

STATUS WINAPI MailCloseMessage(NOTEHANDLE message) {
    ENTER_STATUS("MailCloseMessage");
    return NSFNoteClose(message);
}

// Text headers and the two date headers share this entry; the item number decides how the value is
// read. The lock is left to the NSFItemSet functions called at the end, which also check the
// message handle.
STATUS WINAPI MailAddHeaderItem(NOTEHANDLE message, WORD item, const char* value, WORD length) {
    ENTER_STATUS("MailAddHeaderItem");
    const std::string name = HeaderName(item);
    if (name.empty() || !value)
        return ERR_BAD_PARAMETER;
    if (item == MAIL_COMPOSEDDATE_ITEM_NUM || item == MAIL_POSTEDDATE_ITEM_NUM) {
        // A date arrives as the raw bytes of a TIMEDATE, so any other length is refused. The bytes
        // are copied because a char pointer need not be aligned for the structure.
        if (length != sizeof(TIMEDATE))
            return ERR_BAD_PARAMETER;
        TIMEDATE t;
        std::memcpy(&t, value, sizeof t);
        return NSFItemSetTime(message, name.c_str(), &t);
    }
    return NSFItemSetText(message, name.c_str(), value, length);
}

// The list in `value` becomes a text list item; the handle belongs to the message now.
STATUS WINAPI MailAddHeaderItemByHandle(NOTEHANDLE message, WORD item, DHANDLE value, WORD, WORD) {
    ENTER_STATUS("MailAddHeaderItemByHandle");
    try {
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        Note* n = FindNote(s, message);
        auto it = s.memory.find(value);
        const std::string name = HeaderName(item);
        if (!n || it == s.memory.end() || name.empty())
            return ERR_BAD_PARAMETER;
        std::vector<std::string> values;
        if (!ListEntries(it->second, true, values) && !ListEntries(it->second, false, values))
            return ERR_BAD_PARAMETER;
        // The item receives its own copy of the entries, so changing the list afterwards does not
        // alter the message.
        SetItem(*n, name, nnotes::Kind::TextList, std::move(values));
        n->owned[value] = true;
        return NOERROR;
    } catch (...) {
        return ERR_IO;
    }
}

// Fills the "Recipients" item, by the same route as any other list header.
STATUS WINAPI MailAddRecipientsItem(NOTEHANDLE message, DHANDLE list, WORD length) {
    ENTER_STATUS("MailAddRecipientsItem");
    return MailAddHeaderItemByHandle(message, MAIL_RECIPIENTS_ITEM_NUM, list, length, 0);
}

// The body starts as an empty block that belongs to no message. MailAppendBodyItemLine fills it,
// and MailAddBodyItem then hands it to a message; a body never added has to be freed with
// OSMemFree.
STATUS WINAPI MailCreateBodyItem(DHANDLE* body, DWORD* length) {
    ENTER_STATUS("MailCreateBodyItem");
    if (!body || !length)
        return ERR_BAD_PARAMETER;
    State& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    *body = NewMemory(s, std::string());
    *length = 0;
    return NOERROR;
}

// Adds one or more lines separated by zero bytes: "one", zero, "two", zero with length 8 adds
// "one\ntwo". The length is taken as given, so that many bytes must be readable.
STATUS WINAPI MailAppendBodyItemLine(DHANDLE body, DWORD* body_length, const char* text,
                                     WORD length) {
    ENTER_STATUS("MailAppendBodyItemLine");
    try {
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.memory.find(body);
        if (it == s.memory.end() || !text || !body_length)
            return ERR_BAD_PARAMETER;
        std::string lines(text, length);
        // Terminators at the end go first, otherwise each would turn into a blank line below.
        while (!lines.empty() && lines.back() == '\0')
            lines.pop_back();
        for (char& c : lines)
            if (c == '\0')
                c = '\n';
        // The line feed goes between appended pieces and not after them, so the finished body has
        // none at its end and NSFItemAppend makes no extra empty paragraph.
        if (!it->second.empty())
            it->second += '\n';
        it->second += lines;
        *body_length = DWORD(it->second.size());
        return NOERROR;
    } catch (...) {
        return ERR_IO;
    }
}

// The body becomes the rich-text item "Body"; the handle belongs to the message now.
STATUS WINAPI MailAddBodyItem(NOTEHANDLE message, DHANDLE body, DWORD length, char*) {
    ENTER_STATUS("MailAddBodyItem");
    std::string bytes;
    {
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.memory.find(body);
        Note* n = FindNote(s, message);
        if (it == s.memory.end() || !n || length > it->second.size())
            return ERR_BAD_PARAMETER;
        // Only the first length bytes are used, so the caller passes the total reported by the
        // last append. A length beyond the block is refused above.
        bytes = it->second.substr(0, length);
        n->owned[body] = true;
    }
    return NSFItemAppend(message, 0, "Body", 4, TYPE_COMPOSITE, bytes.data(), DWORD(bytes.size()));
}

STATUS WINAPI MailAddMessageAttachment(NOTEHANDLE message, const char* file,
                                       const char* original_name) {
    ENTER_STATUS("MailAddMessageAttachment");
    try {
        if (!file || !original_name)
            return ERR_BAD_PARAMETER;
        std::string content;
        // The file is read before the lock is taken, so loading up to 64 MiB does not hold up
        // other threads.
        if (!standin::read_file_bytes(file, content, kMaxFile))
            return ERR_NOEXIST;
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        Note* n = FindNote(s, message);
        if (!n)
            return ERR_INVALID_HANDLE;
        // Added directly and not through SetItem, which would remove the attachments already
        // present under the same item name. The original name is stored, not the path the content
        // was read from.
        n->doc.items.push_back({"$FILE", nnotes::Kind::File, {original_name, std::move(content)}});
        return NOERROR;
    } catch (...) {
        return ERR_IO;
    }
}

STATUS WINAPI MailTransferMessageLocal(NOTEHANDLE message) {
    ENTER_STATUS("MailTransferMessageLocal");
    try {
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        Note* n = FindNote(s, message);
        // The message goes into the folder of the database it currently names: the one given to
        // MailCreateMessage, unless NSFNoteSetInfo has changed it. The message stays open and
        // still needs MailCloseMessage.
        return n ? WriteNote(s, *n) : ERR_INVALID_HANDLE;
    } catch (...) {
        return ERR_IO;
    }
}

} // extern "C"
