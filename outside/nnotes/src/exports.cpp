// The exports of nnotes.dll over the folder-backed databases: start, settings, memory handles,
// databases, notes and items.
#include "state.h"

#include "file_bytes.h"

#include <cstdio>
#include <cstring>

using namespace nnotes;

extern "C" {

// Test code reaches the one Controls object through here, the same object that each export
// reporting through enter or ENTER_STATUS consults. The state lock is not taken.
WL_API int nnotes_TestControl(int command, const char* name, long long value, char* buffer,
                              unsigned size) {
    return Controls().control(command, name, value, buffer, size);
}

// Expects the settings file as argv[1] in the form "=path"; the equals sign is checked and then
// skipped. The file is split into key and value pairs, and the data directory that NSFDbOpen
// resolves relative names against is worked out from them.
STATUS WINAPI NotesInitExtended(int argc, char** argv) {
    ENTER_STATUS("NotesInitExtended");
    try {
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (argc < 2 || !argv || !argv[1] || argv[1][0] != '=')
            return ERR_BAD_PARAMETER;
        const std::string path = argv[1] + 1;
        std::string text;
        if (path.empty() || !standin::read_file_bytes(path.c_str(), text, 1u << 20))
            return ERR_NOEXIST;
        // Old settings are dropped only once the new file has been read, so a failed start leaves
        // the earlier ones in place.
        s.env.clear();
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            const std::string line =
                text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // With no further line feed the start moves to the end of the text, which ends the
            // loop after a last line that has no terminator.
            start = end == std::string::npos ? text.size() : end + 1;
            const size_t eq = line.find('=');
            // Lines without an equals sign, such as a section heading, and lines starting with one
            // are skipped. " Directory = C:\Data" followed by CR is stored as DIRECTORY with the
            // value "C:\Data", and a key that appears twice keeps its last value.
            if (eq != std::string::npos && eq > 0)
                s.env[Upper(Trim(line.substr(0, eq)))] = Trim(line.substr(eq + 1));
        }
        const size_t slash = path.find_last_of('\\');
        // A Directory setting wins even when its value is empty. Without one, the folder of the
        // settings file is used: "C:\notes\notes.ini" gives "C:\notes", and a path with no
        // backslash gives an empty directory.
        s.data_dir = s.env.count("DIRECTORY")
                         ? s.env["DIRECTORY"]
                         : (slash == std::string::npos ? std::string() : path.substr(0, slash));
        // NSFDbOpen puts its own backslash between directory and file, so trailing ones are
        // removed here.
        while (!s.data_dir.empty() && s.data_dir.back() == '\\')
            s.data_dir.pop_back();
        s.initialized = true;
        Controls().record("NotesInitExtended", path);
        return NOERROR;
    } catch (...) {
        // C callers cannot receive a C++ exception, so whatever is thrown, a failed allocation
        // included, ends as a status.
        return ERR_IO;
    }
}

// Only the flag is cleared. Settings, open databases, notes and memory handles stay in the state,
// while NotesInitThread and NSFDbOpen refuse until the next successful NotesInitExtended.
void WINAPI NotesTerm(void) {
    Controls().enter("NotesTerm");
    State& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    s.initialized = false;
}

STATUS WINAPI NotesInitThread(void) {
    ENTER_STATUS("NotesInitThread");
    State& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.initialized)
        return ERR_NOT_INITIALIZED;
    ++s.threads;
    return NOERROR;
}

void WINAPI NotesTermThread(void) {
    Controls().enter("NotesTermThread");
    State& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    // The guard keeps the count from going negative when this is called more often than
    // NotesInitThread.
    if (s.threads > 0)
        --s.threads;
}

// The lookup ignores the case of ASCII letters because the keys were stored through Upper. A
// missing setting and an empty one both give FALSE and leave the buffer untouched; a value longer
// than the buffer is cut to size - 1 characters plus the terminator.
BOOL WINAPI OSGetEnvironmentString(const char* name, char* value, WORD size) {
    Controls().enter("OSGetEnvironmentString");
    if (!name || !value || !size)
        return FALSE;
    State& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.env.find(Upper(name));
    if (it == s.env.end() || it->second.empty())
        return FALSE;
    std::snprintf(value, size, "%s", it->second.c_str());
    return TRUE;
}

// Joins server and file as "server!!file", the form NSFDbOpen takes apart again. A null or empty
// server gives the file name alone, and the port plays no part.
STATUS WINAPI OSPathNetConstruct(const char* port, const char* server, const char* file,
                                 char* path) {
    ENTER_STATUS("OSPathNetConstruct");
    (void)port;
    if (!file || !path)
        return ERR_BAD_PARAMETER;
    const std::string out =
        server && *server ? std::string(server) + "!!" + file : std::string(file);
    // A length equal to MAXPATH is refused too, since the copy below also writes the terminator.
    if (out.size() >= MAXPATH)
        return ERR_BAD_PARAMETER;
    std::memcpy(path, out.c_str(), out.size() + 1);
    return NOERROR;
}

// The caller's buffer must hold MAXPATH bytes, because no size is passed in. The returned length
// is measured after the copy, so it matches what the buffer really contains.
WORD WINAPI OSGetDataDirectory(char* path) {
    Controls().enter("OSGetDataDirectory");
    if (!path)
        return 0;
    State& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    std::snprintf(path, MAXPATH, "%s", s.data_dir.c_str());
    return WORD(std::strlen(path));
}

// Converts between the ANSI code page and UTF-8, which takes the place of LMBCS here, by way of
// UTF-16. The result is the number of bytes written with no terminator added, so callers must use
// that count. Empty input, or a buffer too small for the result, gives 0.
WORD WINAPI OSTranslate(WORD mode, const char* in, WORD in_length, char* out, WORD out_size) {
    Controls().enter("OSTranslate");
    if (!in || !out || !out_size)
        return 0;
    try {
        const std::string text = Name(in, in_length);
        const UINT from = mode == OS_TRANSLATE_NATIVE_TO_LMBCS ? CP_ACP : CP_UTF8;
        const UINT to = mode == OS_TRANSLATE_NATIVE_TO_LMBCS ? CP_UTF8 : CP_ACP;
        // The first call only measures, so the wide buffer can be sized exactly before the second
        // call fills it.
        int n = MultiByteToWideChar(from, 0, text.data(), int(text.size()), nullptr, 0);
        if (n <= 0)
            return 0;
        std::u16string wide(size_t(n), u'\0');
        MultiByteToWideChar(from, 0, text.data(), int(text.size()), wide.data(), n);
        int m = WideCharToMultiByte(to, 0, wide.data(), n, out, out_size, nullptr, nullptr);
        return m > 0 ? WORD(m) : 0;
    } catch (...) {
        return 0;
    }
}

WORD WINAPI OSLoadString(HMODULE, STATUS code, char* text, WORD size) {
    Controls().enter("OSLoadString");
    if (!text || !size)
        return 0;
    // The text is built from the number alone: code 5 gives "Notes error 5", cut to fit the
    // buffer.
    std::snprintf(text, size, "Notes error %u", unsigned(code));
    return WORD(std::strlen(text));
}

void WINAPI OSCurrentTIMEDATE(TIMEDATE* now) {
    Controls().enter("OSCurrentTIMEDATE");
    if (!now)
        return;
    FILETIME utc{}, local{};
    GetSystemTimeAsFileTime(&utc);
    FileTimeToLocalFileTime(&utc, &local);
    // The two halves of a local FILETIME are stored as they are. TimeText turns them back without
    // a zone conversion, so local time is what ends up in the document.
    now->Innards[0] = local.dwLowDateTime;
    now->Innards[1] = local.dwHighDateTime;
}

// The pointer leads straight into the string kept for the handle. Adding other handles does not
// move it, because map nodes stay put, but freeing this handle or changing its content through
// ListAddEntry or MailAppendBodyItemLine can, so lock again after those calls.
void* WINAPI OSLockObject(DHANDLE handle) {
    State& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.memory.find(handle);
    return it == s.memory.end() ? nullptr : it->second.data();
}

// There is no lock count to lower; the answer only tells whether the handle still exists.
BOOL WINAPI OSUnlockObject(DHANDLE handle) {
    State& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.memory.count(handle) ? TRUE : FALSE;
}

STATUS WINAPI OSMemFree(DHANDLE handle) {
    State& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.memory.erase(handle) ? NOERROR : ERR_INVALID_HANDLE;
}

// Resolves a database name to a folder and gives it a handle. With the data directory "C:\Data",
// the name "Srv!!mail\box.nsf" loses its server part and becomes "C:\Data\mail\box.nsf". The
// folder must exist already, as none is created here.
STATUS WINAPI NSFDbOpen(const char* path, DBHANDLE* db) {
    ENTER_STATUS("NSFDbOpen");
    if (!path || !db)
        return ERR_BAD_PARAMETER;
    try {
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        *db = NULLHANDLE;
        if (!s.initialized)
            return ERR_NOT_INITIALIZED;
        std::string file = path;
        const size_t bang = file.find("!!");
        if (bang != std::string::npos)
            file = file.substr(bang + 2); // every server is this machine
        // A drive letter with its colon, or a leading backslash (which covers UNC paths), marks a
        // full path that must not get the data directory in front.
        const bool absolute =
            (file.size() > 2 && file[1] == ':') || (!file.empty() && file[0] == '\\');
        const std::string folder = absolute ? file : s.data_dir + "\\" + file;
        if (!IsFolder(folder))
            return ERR_NOEXIST;
        *db = s.next++;
        // The handle maps to the folder alone. Handles for databases, notes and memory are all
        // drawn from the same counter.
        s.dbs[*db] = folder;
        Controls().record("NSFDbOpen", folder);
        return NOERROR;
    } catch (...) {
        return ERR_IO;
    }
}

// Notes created in the database stay open but keep its handle number, so writing one afterwards
// fails with ERR_INVALID_HANDLE in WriteNote. Update notes before closing their database.
STATUS WINAPI NSFDbClose(DBHANDLE db) {
    ENTER_STATUS("NSFDbClose");
    State& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.dbs.erase(db) ? NOERROR : ERR_INVALID_HANDLE;
}

STATUS WINAPI NSFDbGenerateOID(DBHANDLE db, OID* oid) {
    ENTER_STATUS("NSFDbGenerateOID");
    State& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    // A null oid is reported with the same status as an unknown database.
    if (!oid || !s.dbs.count(db))
        return ERR_INVALID_HANDLE;
    *oid = FreshOid(s, db);
    return NOERROR;
}

// The note exists only in memory, with a fresh identity and no items. Its file appears when
// NSFNoteUpdate or MailTransferMessageLocal writes it.
STATUS WINAPI NSFNoteCreate(DBHANDLE db, NOTEHANDLE* note) {
    ENTER_STATUS("NSFNoteCreate");
    if (!note)
        return ERR_BAD_PARAMETER;
    try {
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        *note = NULLHANDLE;
        if (!s.dbs.count(db))
            return ERR_INVALID_HANDLE;
        const NOTEHANDLE h = s.next++;
        Note& n = s.notes[h];
        n.db = db;
        n.oid = FreshOid(s, db);
        *note = h;
        return NOERROR;
    } catch (...) {
        return ERR_IO;
    }
}

// The note stays open after being written. Its identity does not change by writing, so a second
// update goes to the same file name. The flags are ignored.
STATUS WINAPI NSFNoteUpdate(NOTEHANDLE note, WORD) {
    ENTER_STATUS("NSFNoteUpdate");
    try {
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        Note* n = FindNote(s, note);
        return n ? WriteNote(s, *n) : ERR_INVALID_HANDLE;
    } catch (...) {
        return ERR_IO;
    }
}

STATUS WINAPI NSFNoteClose(NOTEHANDLE note) {
    ENTER_STATUS("NSFNoteClose");
    State& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    Note* n = FindNote(s, note);
    if (!n)
        return ERR_INVALID_HANDLE;
    // The owned handles have to go first, since erasing the note destroys the list that names
    // them. Handles the caller has already freed with OSMemFree do no harm, as erasing a missing
    // key does nothing.
    for (const auto& [h, owned] : n->owned)
        s.memory.erase(h);
    s.notes.erase(note);
    return NOERROR;
}

// Copies one property into the caller's buffer, which must be large enough for the type that
// belongs to the member. An unknown note, a null buffer or another member leaves the buffer as it
// was, and no status tells the caller so.
void WINAPI NSFNoteGetInfo(NOTEHANDLE note, WORD member, void* value) {
    Controls().enter("NSFNoteGetInfo");
    State& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    Note* n = FindNote(s, note);
    if (!n || !value)
        return;
    if (member == _NOTE_DB)
        std::memcpy(value, &n->db, sizeof n->db);
    else if (member == _NOTE_ID)
        std::memcpy(value, &n->oid.Note.Innards[0], sizeof(NOTEID));
    else if (member == _NOTE_OID)
        std::memcpy(value, &n->oid, sizeof n->oid);
}

// Database and identity together decide where WriteNote puts the file, so setting them redirects
// the next write to another folder or file name. The new database handle is not checked until
// then. Setting _NOTE_ID has no effect.
void WINAPI NSFNoteSetInfo(NOTEHANDLE note, WORD member, const void* value) {
    Controls().enter("NSFNoteSetInfo");
    State& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    Note* n = FindNote(s, note);
    if (!n || !value)
        return;
    if (member == _NOTE_DB)
        std::memcpy(&n->db, value, sizeof n->db);
    else if (member == _NOTE_OID)
        std::memcpy(&n->oid, value, sizeof n->oid);
}

STATUS WINAPI NSFItemSetText(NOTEHANDLE note, const char* name, const char* text, WORD length) {
    ENTER_STATUS("NSFItemSetText");
    try {
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        Note* n = FindNote(s, note);
        // The handle is judged first: an unknown note gives ERR_INVALID_HANDLE even when the other
        // arguments are null as well. The other item functions follow the same order.
        if (!n || !name || !text)
            return n ? ERR_BAD_PARAMETER : ERR_INVALID_HANDLE;
        // The text ends at the length or at an earlier zero byte: "abc" with length 10 stores
        // "abc", and length 0 stores an empty value. SetItem drops earlier items of that name.
        SetItem(*n, name, nnotes::Kind::Text, {std::string(text, strnlen(text, length))});
        return NOERROR;
    } catch (...) {
        return ERR_IO;
    }
}

STATUS WINAPI NSFItemSetTime(NOTEHANDLE note, const char* name, const TIMEDATE* time) {
    ENTER_STATUS("NSFItemSetTime");
    try {
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        Note* n = FindNote(s, note);
        if (!n || !name || !time)
            return n ? ERR_BAD_PARAMETER : ERR_INVALID_HANDLE;
        SetItem(*n, name, nnotes::Kind::Time, {TimeText(*time)});
        return NOERROR;
    } catch (...) {
        return ERR_IO;
    }
}

STATUS WINAPI NSFItemCreateTextList(NOTEHANDLE note, const char* name, const char* text,
                                    WORD length) {
    ENTER_STATUS("NSFItemCreateTextList");
    try {
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        Note* n = FindNote(s, note);
        if (!n || !name)
            return n ? ERR_BAD_PARAMETER : ERR_INVALID_HANDLE;
        std::vector<std::string> values;
        // Null text creates a list with no entries, which NSFItemAppendTextList can then fill;
        // empty text creates a list with one empty entry.
        if (text)
            values.emplace_back(text, strnlen(text, length));
        SetItem(*n, name, nnotes::Kind::TextList, std::move(values));
        return NOERROR;
    } catch (...) {
        return ERR_IO;
    }
}

STATUS WINAPI NSFItemAppendTextList(NOTEHANDLE note, const char* name, const char* text,
                                    WORD length, BOOL allow_duplicate) {
    ENTER_STATUS("NSFItemAppendTextList");
    try {
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        Note* n = FindNote(s, note);
        if (!n || !name || !text)
            return n ? ERR_BAD_PARAMETER : ERR_INVALID_HANDLE;
        nnotes::Item* item = n->doc.find(name);
        // The list must have been created before. An item of that name with another kind counts as
        // missing and is not converted.
        if (!item || item->kind != nnotes::Kind::TextList)
            return ERR_NO_ITEM;
        const std::string entry(text, strnlen(text, length));
        // The comparison is exact, including case. A duplicate that is not allowed counts as
        // success and leaves the list unchanged.
        for (const std::string& v : item->values)
            if (!allow_duplicate && v == entry)
                return NOERROR;
        item->values.push_back(entry);
        return NOERROR;
    } catch (...) {
        return ERR_IO;
    }
}

// Unlike NSFItemSetText, this adds an item without removing those of the same name, so a name may
// occur several times. The value is taken by its length and may contain zero bytes.
STATUS WINAPI NSFItemAppend(NOTEHANDLE note, WORD, const char* name, WORD name_length, WORD type,
                            const void* value, DWORD value_length) {
    ENTER_STATUS("NSFItemAppend");
    try {
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        Note* n = FindNote(s, note);
        if (!n || !name || (value_length && !value))
            return n ? ERR_BAD_PARAMETER : ERR_INVALID_HANDLE;
        const std::string bytes(static_cast<const char*>(value), value_length);
        const std::string item = Name(name, name_length);
        if (type == TYPE_COMPOSITE) {
            std::vector<std::string> paragraphs;
            size_t start = 0;
            for (;;) {
                size_t end = bytes.find('\n', start);
                // After the last line feed, end is npos, and npos - start still exceeds what is
                // left, so substr returns the whole rest. "a\nb" gives two paragraphs, "a\n" gives
                // "a" and an empty one, and an empty value gives one empty paragraph.
                paragraphs.push_back(bytes.substr(start, end - start));
                if (end == std::string::npos)
                    break;
                start = end + 1;
            }
            n->doc.items.push_back({item, nnotes::Kind::RichText, std::move(paragraphs)});
        } else if (type == TYPE_TEXT) {
            n->doc.items.push_back({item, nnotes::Kind::Text, {bytes}});
        } else {
            return ERR_BAD_PARAMETER;
        }
        return NOERROR;
    } catch (...) {
        return ERR_IO;
    }
}

STATUS WINAPI NSFItemDelete(NOTEHANDLE note, const char* name, WORD name_length) {
    ENTER_STATUS("NSFItemDelete");
    State& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    Note* n = FindNote(s, note);
    if (!n || !name)
        return n ? ERR_BAD_PARAMETER : ERR_INVALID_HANDLE;
    const std::string item = Name(name, name_length);
    // Checked beforehand so that deleting an item that does not exist is reported as ERR_NO_ITEM.
    if (!n->doc.find(item))
        return ERR_NO_ITEM;
    n->doc.remove(item);
    return NOERROR;
}

// Builds a fresh memory block holding a copy of the first item of that name, so later changes to
// the item do not show in it. Each call adds another block to the note, which frees them all when
// it is closed. The four outputs are optional, and item and value receive the same block.
STATUS WINAPI NSFItemInfo(NOTEHANDLE note, const char* name, WORD name_length, BLOCKID* item,
                          WORD* type, BLOCKID* value, DWORD* value_length) {
    ENTER_STATUS("NSFItemInfo");
    try {
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        Note* n = FindNote(s, note);
        if (!n || !name)
            return n ? ERR_BAD_PARAMETER : ERR_INVALID_HANDLE;
        nnotes::Item* found = n->doc.find(Name(name, name_length));
        if (!found)
            return ERR_NO_ITEM;
        const WORD kind = found->kind == nnotes::Kind::TextList   ? TYPE_TEXT_LIST
                          : found->kind == nnotes::Kind::Time     ? TYPE_TIME
                          : found->kind == nnotes::Kind::RichText ? TYPE_COMPOSITE
                                                                  : TYPE_TEXT;
        // The value: its type word, then the text (entries of a list joined by zero bytes).
        std::string bytes(2, '\0');
        // The type word counts towards the length: the text "Hello" gives 7 bytes, and a list of
        // "a" and "bc" gives 2 + 1 + 1 + 2 = 6.
        std::memcpy(bytes.data(), &kind, 2);
        for (size_t i = 0; i < found->values.size(); ++i)
            bytes += (i ? std::string(1, '\0') : std::string()) + found->values[i];
        const DHANDLE h = NewMemory(s, bytes);
        n->owned[h] = true;
        if (item)
            *item = {h, 0};
        if (value)
            *value = {h, 0};
        if (type)
            *type = kind;
        if (value_length)
            *value_length = DWORD(bytes.size());
        return NOERROR;
    } catch (...) {
        return ERR_IO;
    }
}

// Turns a value in the layout NSFItemInfo produces into body text with one line feed for each
// delimiter. The result is a new handle that no note owns yet; MailAddBodyItem can hand it to a
// message, otherwise the caller frees it.
STATUS WINAPI ConvertItemToComposite(BLOCKID value, DWORD value_length, DWORD,
                                     const char* line_delimiter, WORD, DHANDLE* composite,
                                     DWORD* composite_length, DWORD, DWORD, WORD) {
    ENTER_STATUS("ConvertItemToComposite");
    try {
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.memory.find(value.pool);
        // The range must lie inside the block and have room for at least the type word, which is
        // skipped below without being examined.
        if (it == s.memory.end() || !composite || !composite_length ||
            size_t(value.block) + value_length > it->second.size() || value_length < 2)
            return ERR_BAD_PARAMETER;
        std::string text = it->second.substr(value.block + 2u, value_length - 2u);
        // A null or empty delimiter falls back to a line feed; searching for an empty string would
        // match at every position and never advance.
        const std::string delimiter = line_delimiter && *line_delimiter ? line_delimiter : "\n";
        std::string out;
        for (size_t start = 0;;) {
            size_t end = text.find(delimiter, start);
            // With ";" as delimiter, the value "a;b" of length 5 (type word included) becomes
            // "a\nb" of length 3. The last piece has end equal to npos, which makes substr take
            // the rest.
            out += text.substr(start, end - start);
            if (end == std::string::npos)
                break;
            out += '\n';
            start = end + delimiter.size();
        }
        *composite_length = DWORD(out.size());
        *composite = NewMemory(s, std::move(out));
        return NOERROR;
    } catch (...) {
        return ERR_IO;
    }
}

} // extern "C"
