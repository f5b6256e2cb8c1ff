// The exports of nnotes.dll over the folder-backed databases: one process-wide state under one
// lock (settings, memory handles, open databases and notes).
#include "nnotes.h"

#include "documents.h"
#include "file_bytes.h"
#include "standin_control.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

standin::Controls controls;

constexpr size_t kMaxFile = 64u << 20;

struct Note {
    DBHANDLE db = 0;
    OID oid{};
    nnotes::Document doc;
    std::map<DHANDLE, bool> owned; // memory handles freed with the note
};

struct State {
    std::mutex mu;
    bool initialized = false;
    int threads = 0;
    std::map<std::string, std::string> env; // settings file, keys in upper case
    std::string data_dir;
    DWORD next = 1;
    std::map<DHANDLE, std::string> memory;
    std::map<DBHANDLE, std::string> dbs; // folder of each open database
    std::map<NOTEHANDLE, Note> notes;
    DWORD oid_counter = 0;
};

State& st() {
    static State s;
    return s;
}

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

bool IsFolder(const std::string& path) {
    DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

DHANDLE NewMemory(State& s, std::string bytes) {
    const DHANDLE h = s.next++;
    s.memory[h] = std::move(bytes);
    return h;
}

Note* FindNote(State& s, NOTEHANDLE h) {
    auto it = s.notes.find(h);
    return it == s.notes.end() ? nullptr : &it->second;
}

std::string Name(const char* name, WORD length) {
    return name ? std::string(name, length ? strnlen(name, length) : std::strlen(name))
                : std::string();
}

std::string TimeText(const TIMEDATE& t) {
    FILETIME ft{t.Innards[0], t.Innards[1]};
    SYSTEMTIME st{};
    FileTimeToSystemTime(&ft, &st);
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    return text;
}

void SetItem(Note& n, const std::string& name, nnotes::Kind kind, std::vector<std::string> values) {
    n.doc.remove(name);
    n.doc.items.push_back({name, kind, std::move(values)});
}

// The entries of a text list in a memory handle: [type word] count, lengths, texts.
bool ListEntries(const std::string& bytes, bool prefix, std::vector<std::string>& out) {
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

// Writes the note into the folder of its database as "<identity>.note".
STATUS WriteNote(State& s, Note& n) {
    auto db = s.dbs.find(n.db);
    if (db == s.dbs.end())
        return ERR_INVALID_HANDLE;
    char name[40];
    std::snprintf(name, sizeof name, "%08lX%08lX.note", (unsigned long)n.oid.Note.Innards[1],
                  (unsigned long)n.oid.Note.Innards[0]);
    return standin::write_file_atomic(db->second + "\\" + name, nnotes::Format(n.doc)) ? NOERROR
                                                                                       : ERR_IO;
}

OID FreshOid(State& s, DBHANDLE db) {
    OID oid{};
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    oid.File.Innards[0] = db;
    oid.Note.Innards[0] = ++s.oid_counter;
    oid.Note.Innards[1] = now.dwLowDateTime ^ GetCurrentProcessId();
    oid.Sequence = 1;
    return oid;
}

#define ENTER_STATUS(name)                                                                         \
    auto decision = controls.enter(name);                                                          \
    if (decision.fail)                                                                             \
        return ERR_IO;                                                                             \
    if (decision.answer)                                                                           \
        return STATUS(*decision.answer);

} // namespace

extern "C" {

WL_API int nnotes_TestControl(int command, const char* name, long long value, char* buffer,
                              unsigned size) {
    return controls.control(command, name, value, buffer, size);
}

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
        s.env.clear();
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            const std::string line =
                text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            start = end == std::string::npos ? text.size() : end + 1;
            const size_t eq = line.find('=');
            if (eq != std::string::npos && eq > 0)
                s.env[Upper(Trim(line.substr(0, eq)))] = Trim(line.substr(eq + 1));
        }
        const size_t slash = path.find_last_of('\\');
        s.data_dir = s.env.count("DIRECTORY")
                         ? s.env["DIRECTORY"]
                         : (slash == std::string::npos ? std::string() : path.substr(0, slash));
        while (!s.data_dir.empty() && s.data_dir.back() == '\\')
            s.data_dir.pop_back();
        s.initialized = true;
        controls.record("NotesInitExtended", path);
        return NOERROR;
    } catch (...) {
        return ERR_IO;
    }
}

void WINAPI NotesTerm(void) {
    controls.enter("NotesTerm");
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
    controls.enter("NotesTermThread");
    State& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.threads > 0)
        --s.threads;
}

BOOL WINAPI OSGetEnvironmentString(const char* name, char* value, WORD size) {
    controls.enter("OSGetEnvironmentString");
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

STATUS WINAPI OSPathNetConstruct(const char* port, const char* server, const char* file,
                                 char* path) {
    ENTER_STATUS("OSPathNetConstruct");
    (void)port;
    if (!file || !path)
        return ERR_BAD_PARAMETER;
    const std::string out =
        server && *server ? std::string(server) + "!!" + file : std::string(file);
    if (out.size() >= MAXPATH)
        return ERR_BAD_PARAMETER;
    std::memcpy(path, out.c_str(), out.size() + 1);
    return NOERROR;
}

WORD WINAPI OSGetDataDirectory(char* path) {
    controls.enter("OSGetDataDirectory");
    if (!path)
        return 0;
    State& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    std::snprintf(path, MAXPATH, "%s", s.data_dir.c_str());
    return WORD(std::strlen(path));
}

WORD WINAPI OSTranslate(WORD mode, const char* in, WORD in_length, char* out, WORD out_size) {
    controls.enter("OSTranslate");
    if (!in || !out || !out_size)
        return 0;
    try {
        const std::string text = Name(in, in_length);
        const UINT from = mode == OS_TRANSLATE_NATIVE_TO_LMBCS ? CP_ACP : CP_UTF8;
        const UINT to = mode == OS_TRANSLATE_NATIVE_TO_LMBCS ? CP_UTF8 : CP_ACP;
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
    controls.enter("OSLoadString");
    if (!text || !size)
        return 0;
    std::snprintf(text, size, "Notes error %u", unsigned(code));
    return WORD(std::strlen(text));
}

void WINAPI OSCurrentTIMEDATE(TIMEDATE* now) {
    controls.enter("OSCurrentTIMEDATE");
    if (!now)
        return;
    FILETIME utc{}, local{};
    GetSystemTimeAsFileTime(&utc);
    FileTimeToLocalFileTime(&utc, &local);
    now->Innards[0] = local.dwLowDateTime;
    now->Innards[1] = local.dwHighDateTime;
}

void* WINAPI OSLockObject(DHANDLE handle) {
    State& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.memory.find(handle);
    return it == s.memory.end() ? nullptr : it->second.data();
}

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
        const bool absolute =
            (file.size() > 2 && file[1] == ':') || (!file.empty() && file[0] == '\\');
        const std::string folder = absolute ? file : s.data_dir + "\\" + file;
        if (!IsFolder(folder))
            return ERR_NOEXIST;
        *db = s.next++;
        s.dbs[*db] = folder;
        controls.record("NSFDbOpen", folder);
        return NOERROR;
    } catch (...) {
        return ERR_IO;
    }
}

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
    if (!oid || !s.dbs.count(db))
        return ERR_INVALID_HANDLE;
    *oid = FreshOid(s, db);
    return NOERROR;
}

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
    for (const auto& [h, owned] : n->owned)
        s.memory.erase(h);
    s.notes.erase(note);
    return NOERROR;
}

void WINAPI NSFNoteGetInfo(NOTEHANDLE note, WORD member, void* value) {
    controls.enter("NSFNoteGetInfo");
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

void WINAPI NSFNoteSetInfo(NOTEHANDLE note, WORD member, const void* value) {
    controls.enter("NSFNoteSetInfo");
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
        if (!n || !name || !text)
            return n ? ERR_BAD_PARAMETER : ERR_INVALID_HANDLE;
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
        if (!item || item->kind != nnotes::Kind::TextList)
            return ERR_NO_ITEM;
        const std::string entry(text, strnlen(text, length));
        for (const std::string& v : item->values)
            if (!allow_duplicate && v == entry)
                return NOERROR;
        item->values.push_back(entry);
        return NOERROR;
    } catch (...) {
        return ERR_IO;
    }
}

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
    if (!n->doc.find(item))
        return ERR_NO_ITEM;
    n->doc.remove(item);
    return NOERROR;
}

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

STATUS WINAPI ConvertItemToComposite(BLOCKID value, DWORD value_length, DWORD,
                                     const char* line_delimiter, WORD, DHANDLE* composite,
                                     DWORD* composite_length, DWORD, DWORD, WORD) {
    ENTER_STATUS("ConvertItemToComposite");
    try {
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.memory.find(value.pool);
        if (it == s.memory.end() || !composite || !composite_length ||
            size_t(value.block) + value_length > it->second.size() || value_length < 2)
            return ERR_BAD_PARAMETER;
        std::string text = it->second.substr(value.block + 2u, value_length - 2u);
        const std::string delimiter = line_delimiter && *line_delimiter ? line_delimiter : "\n";
        std::string out;
        for (size_t start = 0;;) {
            size_t end = text.find(delimiter, start);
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
        std::vector<std::string> values;
        if (!ListEntries(it->second, prefix_type != 0, values))
            return ERR_BAD_PARAMETER;
        if (entry >= 1000)
            return ERR_LIST_FULL;
        if (entry >= values.size())
            values.resize(size_t(entry) + 1);
        values[entry] = std::string(text, strnlen(text, length));
        std::string bytes(size_t(prefix_type ? 2 : 0), '\0');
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

STATUS WINAPI MailAddHeaderItem(NOTEHANDLE message, WORD item, const char* value, WORD length) {
    ENTER_STATUS("MailAddHeaderItem");
    const std::string name = HeaderName(item);
    if (name.empty() || !value)
        return ERR_BAD_PARAMETER;
    if (item == MAIL_COMPOSEDDATE_ITEM_NUM || item == MAIL_POSTEDDATE_ITEM_NUM) {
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
        SetItem(*n, name, nnotes::Kind::TextList, std::move(values));
        n->owned[value] = true;
        return NOERROR;
    } catch (...) {
        return ERR_IO;
    }
}

STATUS WINAPI MailAddRecipientsItem(NOTEHANDLE message, DHANDLE list, WORD length) {
    ENTER_STATUS("MailAddRecipientsItem");
    return MailAddHeaderItemByHandle(message, MAIL_RECIPIENTS_ITEM_NUM, list, length, 0);
}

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
        while (!lines.empty() && lines.back() == '\0')
            lines.pop_back();
        for (char& c : lines)
            if (c == '\0')
                c = '\n';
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
        if (!standin::read_file_bytes(file, content, kMaxFile))
            return ERR_NOEXIST;
        State& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        Note* n = FindNote(s, message);
        if (!n)
            return ERR_INVALID_HANDLE;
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
        return n ? WriteNote(s, *n) : ERR_INVALID_HANDLE;
    } catch (...) {
        return ERR_IO;
    }
}

} // extern "C"
