// The Notes memos over the Notes client library's calls.
#include "notes.h"

#include "dispatch.h"
#include "settings.h"
#include "trace.h"

#include "nnotes.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace alertsend {
namespace {

constexpr char kNotesKey[] = "Software\\Qimra Software\\nKLtLns";
constexpr char kClientSender[] = "Qimra Antivirus";

// The bound functions, in the order they are bound.
#define NOTES_FUNCTIONS(X)                                                                         \
    X(NotesInitExtended)                                                                           \
    X(NotesTerm)                                                                                   \
    X(NotesInitThread)                                                                             \
    X(NotesTermThread)                                                                             \
    X(OSGetEnvironmentString)                                                                      \
    X(OSPathNetConstruct)                                                                          \
    X(OSLockObject)                                                                                \
    X(OSUnlockObject)                                                                              \
    X(OSMemFree)                                                                                   \
    X(OSLoadString)                                                                                \
    X(OSCurrentTIMEDATE)                                                                           \
    X(NSFNoteCreate)                                                                               \
    X(NSFNoteUpdate)                                                                               \
    X(NSFNoteClose)                                                                                \
    X(NSFDbClose)                                                                                  \
    X(NSFDbOpen)                                                                                   \
    X(NSFItemInfo)                                                                                 \
    X(NSFItemSetText)                                                                              \
    X(NSFItemSetTime)                                                                              \
    X(NSFItemAppend)                                                                               \
    X(NSFItemDelete)                                                                               \
    X(NSFNoteGetInfo)                                                                              \
    X(NSFNoteSetInfo)                                                                              \
    X(ConvertItemToComposite)                                                                      \
    X(NSFItemCreateTextList)                                                                       \
    X(NSFItemAppendTextList)                                                                       \
    X(MailTransferMessageLocal)                                                                    \
    X(OSGetDataDirectory)                                                                          \
    X(MailOpenMessageFile)                                                                         \
    X(MailCloseMessageFile)                                                                        \
    X(MailCloseMessage)                                                                            \
    X(MailCreateMessage)                                                                           \
    X(MailAddBodyItem)                                                                             \
    X(MailAddHeaderItem)                                                                           \
    X(MailAddHeaderItemByHandle)                                                                   \
    X(MailAddRecipientsItem)                                                                       \
    X(MailAppendBodyItemLine)                                                                      \
    X(MailCreateBodyItem)                                                                          \
    X(ListAllocate)                                                                                \
    X(ListAddEntry)                                                                                \
    X(NSFDbGenerateOID)                                                                            \
    X(MailAddMessageAttachment)

// Each name in the list becomes a member typed from its nnotes.h declaration, so the members and
// the lookups in notes_bind cannot drift apart. A name added to the list is also required:
// notes_bind fails when the library lacks it.
struct Library {
#define NOTES_MEMBER(name) decltype(&::name) name = nullptr;
    NOTES_FUNCTIONS(NOTES_MEMBER)
#undef NOTES_MEMBER
    decltype(&::OSTranslate) OSTranslate = nullptr; // optional
};

// A session holder: 1 while the session is open.
struct Session {
    int open = 0;
};

// The mutex is recursive because notes_open_global, notes_close_global and notes_client_memo hold
// it while open_session and close_session call notes_bind and notes_release, which lock it again.
// Under the lock, module is non-null exactly while binds is above 0.
struct Notes {
    std::recursive_mutex mu;
    HMODULE module = nullptr;
    int binds = 0;
    Library f;
    Session* global = nullptr;
};

// A function-local static is built on first use, and the language makes that construction safe
// between threads.
Notes& n() {
    static Notes notes;
    return notes;
}

// A missing key or value, a type other than REG_SZ and a value too long for the buffer all give
// "", which callers treat as "not configured".
std::string registry_text(const char* name) {
    char value[MAX_PATH] = {};
    // One byte is held back from the call: the registry may return a string stored without its
    // terminator, and the zeroed last byte then still ends it.
    DWORD type = 0, size = sizeof value - 1;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kNotesKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "";
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        value[0] = 0;
    RegCloseKey(key);
    return value;
}

// Starts Notes for `holder` (0), or 1: already open, no library, or a failed start.
int open_session(Session*& holder, const char* settings_file) {
    Notes& s = n();
    // An open holder is refused before binding, so neither the holder nor the binding count
    // changes.
    if (holder && holder->open == 1)
        return 1;
    if (notes_bind() != 0) {
        // The literal is split because "a" is a hexadecimal digit: written together, it would be
        // read as part of the \xED escape.
        trace("No podemos cargar la librer\xED"
              "a del API de Notes");
        return 1;
    }
    const std::string file =
        settings_file && *settings_file ? settings_file : registry_text("PathNotesini");
    // Notes takes its settings file as an argument that begins with "=", for example
    // "=C:\Notes\notes.ini". The first argument only fills the place of the program name. Both
    // strings must outlive the call, since argv points into them.
    std::string program, settings = "=" + file;
    char* argv[2] = {program.data(), settings.data()};
    if (s.f.NotesInitExtended(2, argv) != NOERROR) {
        // A failed start gives back the binding taken above; a successful one keeps it until
        // close_session.
        notes_release();
        return 1;
    }
    holder = new Session;
    holder->open = 1;
    return 0;
}

// Undoes open_session: it ends Notes, deletes the holder and returns the binding. The pointer is
// reset to null, so a second call is refused with 1 instead of deleting twice.
int close_session(Session*& holder) {
    Notes& s = n();
    if (!holder || holder->open != 1) {
        trace("NOTES_CerrarSesion - Parametros invalidos");
        return 1;
    }
    // NotesTerm must come before notes_release, which may unload the library and clear the
    // function pointers.
    if (s.module)
        s.f.NotesTerm();
    delete holder;
    holder = nullptr;
    notes_release();
    return 0;
}

// A text of the caller (ANSI) in the Notes character set, when the library translates it.
std::string translated(const std::string& text) {
    Notes& s = n();
    if (s.f.OSTranslate && !text.empty()) {
        // The output gets three bytes for each input byte and one spare, capped at what a WORD
        // length can express: 10 bytes of text get a buffer of 31.
        std::vector<char> out(std::min<size_t>(text.size() * 3 + 1, 0xFFFF));
        const WORD got = s.f.OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, text.data(),
                                         static_cast<WORD>(std::min<size_t>(text.size(), 0xFFFF)),
                                         out.data(), static_cast<WORD>(out.size()));
        // The result is built from the returned length, not from a terminator. A length of 0 falls
        // through to the untranslated text.
        if (got > 0)
            return std::string(out.data(), got);
    }
    return text;
}

// Null gives an empty string. strnlen looks at no more than limit bytes, so a longer text is cut
// there, by bytes and not by characters.
std::string cut(const char* text, size_t limit) {
    return text ? std::string(text, strnlen(text, limit)) : std::string();
}

// Trims blanks and tabs at both ends and keeps the inner ones. For "  a b " the first kept
// position is 2 and the last is 4, so substr(2, 3) gives "a b"; text of blanks alone gives "".
std::string strip_blanks(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// The Notes calls take 16-bit lengths. Saturating makes 70000 bytes count as 65535, where a bare
// cast would wrap to 4464.
WORD word(const std::string& s) {
    return static_cast<WORD>(std::min<size_t>(s.size(), 0xFFFF));
}

// Steps 3 to 5 of the mailbox memo on an open session: 0, or 2 after the traced failure.
int write_mailbox_memo(const std::string& subject, const std::string& to, const std::string& body,
                       const char* attachment, const std::string& sender) {
    Library& f = n().f;
    char dir[MAXPATH] = {};
    f.OSGetDataDirectory(dir);
    DBHANDLE box = NULLHANDLE;
    // The separator is added only after a known directory; without one the mailbox is opened by
    // its bare name.
    const std::string folder = std::string(dir) + (dir[0] ? "\\" : "");
    // The second name is tried only when the first cannot be opened, and the failure is traced
    // only when both fail.
    if (f.NSFDbOpen((folder + "MAIL.BOX").c_str(), &box) != NOERROR &&
        f.NSFDbOpen((folder + "MAIL1.BOX").c_str(), &box) != NOERROR) {
        trace("no conseguimos abrir el mailbox");
        return 2;
    }
    TIMEDATE now{};
    f.OSCurrentTIMEDATE(&now);
    NOTEHANDLE note = NULLHANDLE;
    // Up to this point each failure returns at once. Once the note exists, failures only clear ok,
    // so that control always reaches the two closes at the end.
    if (f.NSFNoteCreate(box, &note) != NOERROR) {
        trace("no conseguimos crear el nuevo documento");
        f.NSFDbClose(box);
        return 2;
    }
    // Returning false lets a step be written as "call || fail(line)". Since later steps start with
    // "ok &&", only the first failure is traced and nothing after it runs.
    const auto fail = [&](const char* line) {
        trace(line);
        return false;
    };
    const auto text = [&](const char* item, const std::string& value) {
        return f.NSFItemSetText(note, item, value.c_str(), word(value)) == NOERROR;
    };
    // SendTo keeps the whole address text as one value, while Recipients below becomes a list with
    // one entry for each name.
    const std::string send_to = strip_blanks(translated(to));
    bool ok = text("Form", "Memo") || fail("no se consigue poner el Form");
    ok = ok && (text("SendTo", send_to) || fail("no se consigue poner el SendTo"));
    if (ok) {
        // The names between the ";" of the text, in order.
        std::vector<std::string> names;
        // Empty pieces are skipped: "a;;b;" gives "a" and "b". The "<=" lets the scan run once
        // more at the end of the text, where it finds an empty piece and moves start past the
        // size, which ends the loop.
        for (size_t start = 0; start <= send_to.size();) {
            size_t end = send_to.find(';', start);
            if (end == std::string::npos)
                end = send_to.size();
            if (end > start)
                names.push_back(send_to.substr(start, end - start));
            start = end + 1;
        }
        // Reached for an empty address, or one made only of separators such as ";".
        if (names.empty())
            ok = fail("fallo del token");
        for (size_t i = 0; ok && i < names.size(); ++i) {
            // The first name has to create the list item, because the append call extends an
            // existing one. TRUE lets a repeated name be added again.
            if (i == 0) {
                ok = f.NSFItemCreateTextList(note, "Recipients", names[0].c_str(),
                                             word(names[0])) == NOERROR ||
                     fail("no se consigue poner Recipients");
            } else {
                trace("Buscando siguientes destinatarios");
                ok = f.NSFItemAppendTextList(note, "Recipients", names[i].c_str(), word(names[i]),
                                             TRUE) == NOERROR ||
                     fail("no se consigue poner Recipients");
            }
        }
    }
    ok = ok && (text("From", sender) || fail("no se consigue poner el From"));
    ok = ok && (text("Subject", translated(subject)) || fail("no se consigue poner el Subject"));
    // The three options share one trace line, so the trace does not tell which of them failed.
    ok = ok && ((text("DeliveryPriority", "Normal") && text("DeliveryReport", "Basic") &&
                 text("ReturnReceipt", "No")) ||
                fail("no se consigue poner las opciones de entrega"));
    // The same time is used here and for PostedDate, so the two dates of this memo are equal.
    ok = ok && (f.NSFItemSetTime(note, "ComposedDate", &now) == NOERROR ||
                fail("no se consigue poner ComposedDate"));
    if (ok) {
        // The message as a temporary text item made rich text as "Body".
        const std::string message = translated(body);
        BLOCKID item{}, value{};
        WORD type = 0;
        DWORD length = 0, composite_length = 0;
        DHANDLE composite = NULLHANDLE;
        // The text is stored as a plain item first because the conversion reads from an item's
        // value block, which NSFItemInfo locates. 8 is the length of "TempBody", and the font
        // value is 10 * 256 + 1 = 2561. Each "\n" of the message is given as the line delimiter.
        ok = text("TempBody", message) &&
             f.NSFItemInfo(note, "TempBody", 8, &item, &type, &value, &length) == NOERROR &&
             f.ConvertItemToComposite(value, length, /*font face 1 at 10 points*/ (10u << 8) | 1u,
                                      "\n", 1, &composite, &composite_length, 0, 0, 0) == NOERROR;
        if (ok) {
            // A successful conversion hands over a memory handle that this function owns. It is
            // locked only while its bytes are appended and freed whether or not the append worked.
            const void* rich = f.OSLockObject(composite);
            ok = rich && f.NSFItemAppend(note, 0, "Body", 4, TYPE_COMPOSITE, rich,
                                         composite_length) == NOERROR;
            f.OSUnlockObject(composite);
            f.OSMemFree(composite);
        }
        // The temporary item is deleted so that the memo carries the text only as "Body". A
        // failure in any of the body steps ends in this one trace line.
        ok = (ok && f.NSFItemDelete(note, "TempBody", 8) == NOERROR) ||
             fail("no se consigue poner el Body");
    }
    ok = ok && (f.NSFItemSetTime(note, "PostedDate", &now) == NOERROR ||
                fail("no se consigue poner PostedDate"));
    if (ok && attachment && *attachment) {
        // The attachment is shown under the part after the last backslash: "C:\logs\scan.txt"
        // appears as "scan.txt", and a path without a backslash is used whole.
        const char* name = std::strrchr(attachment, '\\');
        name = name ? name + 1 : attachment;
        ok = f.MailAddMessageAttachment(note, attachment, name) == NOERROR ||
             fail("No se pudo insertar attach");
    }
    // The transfer comes last because it hands over the note as it stands: every item must already
    // be set, and a failure in an earlier step means that nothing is handed over.
    ok = ok && (f.MailTransferMessageLocal(note) == NOERROR ||
                fail("no se consiguio Enviar mensaje al buzon de correo local"));
    // The note is closed before the database it was created in. A failed close is traced but does
    // not change the result, as the memo may already have been transferred.
    if (f.NSFNoteClose(note) != NOERROR)
        trace("no se consigue Cerrar note y base de datos");
    if (f.NSFDbClose(box) != NOERROR)
        trace("no se consigue Cerrar mailbox");
    return ok ? 0 : 2;
}

// Steps 3 to 7 of the client memo on an open session.
int write_client_memo(const std::string& subject, const std::string& to, std::string body) {
    Library& f = n().f;
    // The extra byte leaves room for the terminator beyond the MAXENVVALUE characters that the
    // calls below are allowed to write.
    char server[MAXENVVALUE + 1] = {}, file[MAXENVVALUE + 1] = {};
    // MAILSERVER and MAILFILE come from the Notes settings file and name the user's own mail
    // database. If either is absent the memo ends with 2, without a trace line.
    if (!f.OSGetEnvironmentString("MAILSERVER", server, MAXENVVALUE) ||
        !f.OSGetEnvironmentString("MAILFILE", file, MAXENVVALUE))
        return 2;
    char path[MAXPATH] = {};
    DBHANDLE db = NULLHANDLE;
    // The server and file names are first joined into one Notes path, which the second call then
    // opens. If the join fails, no open is tried.
    if (f.OSPathNetConstruct(nullptr, server, file, path) != NOERROR ||
        f.MailOpenMessageFile(path, &db) != NOERROR) {
        trace("No se pudo abrir la base de datos de correo");
        return 2;
    }
    NOTEHANDLE msg = NULLHANDLE;
    if (f.MailCreateMessage(db, &msg) != NOERROR) {
        trace("Error: imposible  crear mensaje ");
        f.MailCloseMessageFile(db);
        return 2;
    }
    const auto fail = [&](const char* line) {
        trace(line);
        return false;
    };
    TIMEDATE now{};
    f.OSCurrentTIMEDATE(&now);
    // A non-null handle here, or in body_item below, means that this function still owns the
    // memory. Each is set to null once the message has taken it over, and the loop near the end
    // frees whatever is left.
    DHANDLE recipients = NULLHANDLE, send_to = NULLHANDLE;
    WORD recipients_size = 0, send_to_size = 0;
    // TRUE asks for lists that start with a data type word, as a list stored in an item does. The
    // ListAddEntry calls must pass the same value, and they keep the sizes up to date.
    bool ok = (f.ListAllocate(0, 0, TRUE, &recipients, nullptr, &recipients_size) == NOERROR &&
               f.ListAllocate(0, 0, TRUE, &send_to, nullptr, &send_to_size) == NOERROR) ||
              fail("Error: unable to allocate list.");
    // The first name ends at the first ";", each further one at the next ",".
    WORD count = 0;
    // For "A;B,C" the first pass stops at the ";" and gives "A"; with count now 1 the search is
    // for ",", which gives "B", and the rest gives "C". An empty piece does not raise count, so
    // ";A" still yields "A" as the first name.
    for (size_t at = 0; ok && at < to.size();) {
        while (at < to.size() && (to[at] == ' ' || to[at] == '\t'))
            ++at;
        const size_t end = to.find(count == 0 ? ';' : ',', at);
        const std::string name = to.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? to.size() : end + 1;
        if (name.empty())
            continue;
        // Both lists get the name at the same index. count serves as that index, so it must rise
        // by exactly one for each stored name for the lists to stay without gaps.
        ok = (f.ListAddEntry(send_to, TRUE, &send_to_size, count, name.c_str(), word(name)) ==
                  NOERROR ||
              fail("Error: unable to add name to SendTo list.")) &&
             (f.ListAddEntry(recipients, TRUE, &recipients_size, count, name.c_str(), word(name)) ==
                  NOERROR ||
              fail("Error: unable to add name to Recipients list."));
        ++count;
    }
    // Catches an address that is empty, blank or made only of separators, before anything is added
    // to the message.
    if (ok && count == 0)
        ok = fail("Error: mail message has no recipients.");
    const auto header = [&](WORD item, const std::string& value, const char* line) {
        return f.MailAddHeaderItem(msg, item, value.c_str(), word(value)) == NOERROR || fail(line);
    };
    // A date item holds the raw bytes of the TIMEDATE, so its length is the size of the structure
    // and not that of a text.
    const auto date = [&](WORD item, const TIMEDATE& t, const char* line) {
        return f.MailAddHeaderItem(msg, item, reinterpret_cast<const char*>(&t), sizeof t) ==
                   NOERROR ||
               fail(line);
    };
    // Handed to the message, the lists are no longer ours to free.
    ok = ok && (f.MailAddRecipientsItem(msg, recipients, recipients_size) == NOERROR ||
                fail("Error: unable to set Recipient item in memo."));
    if (ok)
        recipients = NULLHANDLE;
    ok = ok && (f.MailAddHeaderItemByHandle(msg, MAIL_SENDTO_ITEM_NUM, send_to, send_to_size, 0) ==
                    NOERROR ||
                fail("Error: unable to set SendTo item in memo."));
    if (ok)
        send_to = NULLHANDLE;
    ok = ok && header(MAIL_FORM_ITEM_NUM, "Memo", "Error: unable to set Form item in memo.");
    ok = ok && header(MAIL_FROM_ITEM_NUM, kClientSender, "Error: unable to set From item in memo.");
    ok = ok && header(MAIL_SUBJECT_ITEM_NUM, subject, "Error: unable to set Subject item in memo.");
    ok = ok && header(MAIL_DELIVERYPRIORITY_ITEM_NUM, "N",
                      "Error: unable to set Delivery Priority item in memo.");
    ok = ok && header(MAIL_DELIVERYREPORT_ITEM_NUM, "B",
                      "Error: unable to set Delivery Report item in memo.");
    ok = ok &&
         date(MAIL_COMPOSEDDATE_ITEM_NUM, now, "Error: unable to set Composed Date item in memo.");
    DHANDLE body_item = NULLHANDLE;
    DWORD body_length = 0;
    ok = ok && (f.MailCreateBodyItem(&body_item, &body_length) == NOERROR ||
                fail("Error: unable to create body item in memo."));
    // The length is passed explicitly because notes_client_memo has put zero bytes between the
    // lines; a length measured by terminator would stop after the first one. body_length is
    // updated by the call and is needed again when the item is added.
    ok = ok &&
         (f.MailAppendBodyItemLine(body_item, &body_length, body.data(), word(body)) == NOERROR ||
          fail("Error: unable to append text to body."));
    ok = ok && (f.MailAddBodyItem(msg, body_item, body_length, nullptr) == NOERROR ||
                fail("Error: unable to add body item to memo."));
    // As with the lists, the message owns the body from here on; freeing it below as well would
    // release it twice.
    if (ok)
        body_item = NULLHANDLE;
    if (ok) {
        // The posted time is read afresh, so it can be later than the composed time set above.
        TIMEDATE posted{};
        f.OSCurrentTIMEDATE(&posted);
        ok = date(MAIL_POSTEDDATE_ITEM_NUM, posted, "Error: unable to set date.");
    }
    if (ok) {
        // A copy in the server's router mailbox under a new identity, then the message back
        // in the user's mail file.
        char box_path[MAXPATH] = {};
        DBHANDLE box = NULLHANDLE;
        if (f.OSPathNetConstruct(nullptr, server, "mail.box", box_path) != NOERROR ||
            f.NSFDbOpen(box_path, &box) != NOERROR) {
            ok = fail("Error: unable to open mail box.");
        } else {
            OID new_oid{}, own_oid{};
            DBHANDLE own_db = NULLHANDLE;
            ok = f.NSFDbGenerateOID(box, &new_oid) == NOERROR ||
                 fail("Error: unable to generate id for mail box.");
            if (ok) {
                // The message's own identity and database are saved first, because the two set
                // calls below overwrite them.
                f.NSFNoteGetInfo(msg, _NOTE_OID, &own_oid);
                f.NSFNoteGetInfo(msg, _NOTE_DB, &own_db);
                f.NSFNoteSetInfo(msg, _NOTE_DB, &box);
                f.NSFNoteSetInfo(msg, _NOTE_OID, &new_oid);
                // The update writes to whichever database the note currently refers to, which is
                // the router mailbox at this point. The second update, after the restore, writes
                // to the user's mail file.
                ok = f.NSFNoteUpdate(msg, UPDATE_NOCOMMIT) == NOERROR ||
                     fail("Error: unable to update message to router mail box.");
                // The restore runs even when the router update failed. It must happen before box
                // is closed, or the message would still refer to a closed database.
                f.NSFNoteSetInfo(msg, _NOTE_DB, &own_db);
                f.NSFNoteSetInfo(msg, _NOTE_OID, &own_oid);
                // By now the router copy has been written, so a failure here gives 2 although the
                // memo may still be delivered.
                ok = ok && (f.NSFNoteUpdate(msg, UPDATE_NOCOMMIT) == NOERROR ||
                            fail("Error: unable to update message in local mail box."));
            }
            f.NSFDbClose(box);
        }
    }
    // Frees only what was not handed over; after a complete run all three handles are null.
    for (DHANDLE h : {recipients, send_to, body_item})
        if (h)
            f.OSMemFree(h);
    // The message is closed before the mail file that it belongs to.
    f.MailCloseMessage(msg);
    f.MailCloseMessageFile(db);
    return ok ? 0 : 2;
}

} // namespace

// "C:\Notes" and "C:\Notes\" both give "C:\Notes\nnotes.dll". Without a configured folder the bare
// name leaves the choice to the system's library search.
std::string notes_library_path() {
    std::string folder = registry_text("PathnServer");
    if (folder.empty())
        return "nnotes.dll";
    if (folder.back() != '\\')
        folder += '\\';
    return folder + "nnotes.dll";
}

int notes_bind() {
    Notes& s = n();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    // Later calls only add a reference; the library path is not read again until the last
    // reference is gone.
    if (s.binds > 0) {
        ++s.binds;
        return 0;
    }
    const std::string path = notes_library_path();
    // The altered search path makes Windows look for the library's own dependencies in its folder.
    // That flag is meant for full paths, so a bare name goes through the plain call.
    s.module = path.find('\\') == std::string::npos
                   ? LoadLibraryA(path.c_str())
                   : LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!s.module)
        return 1;
    bool all = true;
// Each lookup is made even after one has failed, since only the flag is combined. OSTranslate is
// looked up separately and does not affect the flag, because translated can do without it.
#define NOTES_BIND(name)                                                                           \
    s.f.name = reinterpret_cast<decltype(s.f.name)>(GetProcAddress(s.module, #name));              \
    all = all && s.f.name != nullptr;
    NOTES_FUNCTIONS(NOTES_BIND)
#undef NOTES_BIND
    s.f.OSTranslate =
        reinterpret_cast<decltype(s.f.OSTranslate)>(GetProcAddress(s.module, "OSTranslate"));
    // A partial binding is undone completely, so that no pointer into the unloaded library remains
    // and a later call can start again.
    if (!all) {
        FreeLibrary(s.module);
        s.module = nullptr;
        s.f = Library{};
        return 2;
    }
    s.binds = 1;
    return 0;
}

// An extra call at 0 is ignored. The last reference unloads the library and clears the pointers in
// the same locked step.
void notes_release() {
    Notes& s = n();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    if (s.binds == 0 || --s.binds > 0)
        return;
    FreeLibrary(s.module);
    s.module = nullptr;
    s.f = Library{};
}

// When the session is already open, settings_file is ignored and the existing session stays as it
// was started.
bool notes_open_global(const char* settings_file) {
    Notes& s = n();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    if (s.global && s.global->open == 1)
        return true;
    return open_session(s.global, settings_file) == 0;
}

// Can be called repeatedly: close_session resets the pointer, so a further call finds nothing to
// close.
void notes_close_global() {
    Notes& s = n();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    if (s.global)
        close_session(s.global);
}

// The lock is held for the whole memo, so Notes memos run one at a time and the global session
// cannot be closed in the middle of one.
int notes_mailbox_memo(const Alert& a) {
    Notes& s = n();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    if (!a.title || !a.p[0] || !a.message) {
        trace("el subject, el to o el message es nulo");
        return 2;
    }
    if (!s.global || s.global->open != 1 || !s.module) {
        trace("No hay sesi\xF3n global de Notes");
        return 2;
    }
    // Without p[1] this thread is not yet known to Notes and is registered just for this memo.
    // NotesTermThread must follow on the same thread, after write_mailbox_memo has closed its
    // handles.
    const bool own_thread = a.p[1] == nullptr;
    if (own_thread && s.f.NotesInitThread() != NOERROR) {
        trace("no se consigue abrir la sesion Notes");
        return 2;
    }
    // Settings supplied with the alert are used as they are, as the queue worker does for its
    // records; otherwise they are read here.
    const Settings settings = a.settings ? *a.settings : read_settings();
    const int rc = write_mailbox_memo(cut(a.title, 1023), cut(a.p[0], 1023), cut(a.message, 65534),
                                      a.p[3], settings.notes_sender);
    if (own_thread) {
        s.f.NotesTermThread();
        trace("Cerrada la sesion");
    }
    trace("fin NOTES_MAIL_Send");
    return rc;
}

// The caller must already hold a binding; a null module is answered with 2. open_session adds a
// second reference, so closing the session here does not unload the library under the caller.
int notes_client_memo(const Alert& a) {
    Notes& s = n();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    if (!a.title || !a.p[0] || !a.message || !s.module)
        return 2;
    std::string body = cut(a.message, 1023);
    // The replacement keeps the length: "a\nb" stays 3 bytes, with a zero byte in the middle.
    for (char& c : body)
        if (c == '\n')
            c = '\0'; // the Notes line separator
    // Stays null when p[1] is given: no session is opened then, and none is closed at the end.
    Session* own = nullptr;
    if (!a.p[1] && open_session(own, nullptr) != 0)
        return 2;
    const int rc = write_client_memo(a.title, cut(a.p[0], 256), body);
    if (own)
        close_session(own);
    trace(" fin NOTES_MAIL_SendCli");
    return rc;
}

} // namespace alertsend
