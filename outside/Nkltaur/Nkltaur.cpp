// Nkltaur.dll over folder-backed databases (README.md): the session, the listings of databases,
// folders, documents and attachments, the object records and the attachment copy.
#include "Nkltaur.h"

#include "platform/win32.h"
#include "standin_control.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Serves a tree of ordinary folders as Notes databases. Subfolders of the data folder are
// databases, and the levels below are folders, then documents, whose files are the attachments. A
// caller opens a session first, then walks down with listing calls, whose step argument moves a
// cursor kept in the session or in the parent object. An opened object becomes a Node held in the
// shared State, and the caller gets the address of the record inside it until the matching close
// call drops it. The NOTES_ exports pass through ENTER first, so a test can script their result
// before any state is touched.
constexpr char kSettingsKey[] = "SOFTWARE\\Nkltaur";
constexpr char kDataFolderValue[] = "DataFolder";
// A file of this name directly inside a database folder marks it as a mail database. Being a file,
// it does not count among the database's folders.
constexpr char kMailMarker[] = "mail.flag";
// These continue the header's kinds 0 and 1, so one number in Node tells the four sorts of object
// apart.
constexpr uint32_t kDocumentKind = 2, kAttachmentKind = 3;

// The one control object behind both ENTER and Nkltaur_TestControl; what a test sets through the
// latter is what the exports consult.
standin::Controls& Controls() {
    static standin::Controls controls;
    return controls;
}

// One open object: its record (the handle given out is the record's address), its folder or
// file, and the listing of its entries.
struct Node {
    uint32_t kind = 0;
    std::string location;
    std::string database;         // the database's name (databases and folders)
    const void* parent = nullptr; // a listed folder: the database that listed it
    std::vector<std::string> entries;
    // Index of the entry the next listing call gives; NextEntry moves it.
    size_t next = 0;
    NotesObjectRecord object{};
    NotesDocumentRecord document{};
    NotesAttachmentRecord attachment{};
    // The address lies inside the Node itself, so the Node must stay where it is while the handle
    // is in use; State holds it by unique_ptr for that reason. The kind has to be set before this
    // is called, because it selects the record.
    const void* Handle() const {
        return kind == kDocumentKind     ? static_cast<const void*>(&document)
               : kind == kAttachmentKind ? static_cast<const void*>(&attachment)
                                         : static_cast<const void*>(&object);
    }
};

// The database names are a snapshot taken at step 0 of NOTES_GetPrincipalFolders, with its own
// cursor, so two sessions list independently.
struct Session {
    std::string data;
    std::vector<std::string> databases;
    size_t next = 0;
};

// The mutex guards both maps and the objects in them. FindSession, FindNode and Keep do not lock;
// their callers must hold it already. Nodes carry no link to a session, so they are shared by all
// sessions.
struct State {
    std::mutex mu;
    std::map<const void*, std::unique_ptr<Session>> sessions;
    std::map<const void*, std::unique_ptr<Node>> nodes;
};

State& St() {
    static State s;
    return s;
}

bool IsFolder(const std::string& path) {
    DWORD a = GetFileAttributesA(path.c_str());
    // The failure value has all bits set, the directory bit included, so it must be ruled out
    // before the bit is tested.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The entries of a folder, sorted: its subfolders, or its files.
bool List(const std::string& folder, bool folders, std::vector<std::string>& out) {
    out.clear();
    WIN32_FIND_DATAA found{};
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
    // No match at all still counts as a readable, empty folder. Another error, such as a missing
    // path, makes the listing fail.
    if (find == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        std::string name = found.cFileName;
        bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // The two dot entries are folders as well and would otherwise show up as databases or
        // documents.
        if (name == "." || name == ".." || isFolder != folders)
            continue;
        out.push_back(name);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    // The order in which the system finds entries depends on the file system; sorting gives
    // callers a fixed one. The comparison is by byte, so capitals come before small letters.
    std::sort(out.begin(), out.end());
    return true;
}

// A stored name with its %XX escapes decoded (titles and attachment names may hold
// characters a file name cannot).
std::string Decoded(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        auto hex = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        // Both digits must exist and be hexadecimal, else the percent sign is kept as it is: a
        // name ending in "%3" stays unchanged.
        if (name[i] == '%' && i + 2 < name.size() && hex(name[i + 1]) >= 0 &&
            hex(name[i + 2]) >= 0) {
            // For "%3A" this is 3 * 16 + 10 = 58, the colon. The index then skips the two digits,
            // and the loop's own step passes the percent sign.
            out += char(hex(name[i + 1]) * 16 + hex(name[i + 2]));
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

// Text longer than the field is cut to N - 1 bytes, so a NUL always remains. Clearing the field
// first leaves no bytes of an earlier, longer text behind.
template <size_t N> void Put(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// A text field of a caller's record: NUL within the field, else none.
template <size_t N> bool Get(const char (&field)[N], std::string& out) {
    // The search stops at the field's end, so a text without a NUL is refused instead of being
    // read on into the next field.
    const void* end = std::memchr(field, 0, N);
    if (!end)
        return false;
    out.assign(field, static_cast<const char*>(end));
    return true;
}

// A name that stays one folder below its parent.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("\\/:") == std::string::npos;
}

Session* FindSession(State& s, void* session) {
    auto it = s.sessions.find(session);
    return it == s.sessions.end() ? nullptr : it->second.get();
}

// The handle is only compared as an address and not read, so a pointer the library never gave out
// simply yields null. A known handle of another kind yields null too, for instance a database
// passed where a folder is wanted.
Node* FindNode(State& s, const void* handle, uint32_t kind) {
    auto it = s.nodes.find(handle);
    return it == s.nodes.end() || it->second->kind != kind ? nullptr : it->second.get();
}

const void* Keep(State& s, std::unique_ptr<Node> node) {
    // Taken before the move, which leaves the local pointer empty.
    const void* handle = node->Handle();
    s.nodes[handle] = std::move(node);
    return handle;
}

// An open database or folder at its folder, its record filled from what is on disk.
std::unique_ptr<Node> OpenContainer(uint32_t kind, const std::string& location,
                                    const std::string& name, const std::string& database) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->location = location;
    node->database = database;
    // The subfolders read here are a database's folders or a folder's documents, and their number
    // becomes the record's count. They are a snapshot: later changes on disk show only once the
    // object is opened again.
    if (!List(location, true, node->entries))
        return nullptr;
    NotesObjectRecord& r = node->object;
    r.kind = kind;
    Put(r.name, name);
    Put(r.database, database);
    r.count = uint32_t(node->entries.size());
    if (kind == kNotesDatabaseKind)
        r.mailDatabase =
            GetFileAttributesA((location + "\\" + kMailMarker).c_str()) != INVALID_FILE_ATTRIBUTES
                ? 1
                : 0;
    else
        r.documentsPresent = r.count ? 1 : 0;
    return node;
}

// The next entry of a listing: its name, or false at the end.
bool NextEntry(std::vector<std::string>& entries, size_t& next, int step, std::string& out) {
    // Step 0 rewinds; other values carry on. With the single entry "Inbox", step 0 gives it and
    // moves the cursor to 1, and step 1 then returns false, as do further calls until the next
    // rewind.
    if (step == 0)
        next = 0;
    if (next >= entries.size())
        return false;
    out = entries[next++];
    return true;
}

std::string ReadDataFolder() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::string();
    char value[MAX_PATH] = {};
    // One byte is held back, so the zeroed buffer still ends in NUL when the stored string has
    // none. A value that does not fit makes the query fail and counts as not set.
    DWORD size = sizeof(value) - 1, type = 0;
    LONG r = RegQueryValueExA(key, kDataFolderValue, nullptr, &type, reinterpret_cast<BYTE*>(value),
                              &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_SZ)
        return std::string();
    std::string folder(value, strnlen(value, sizeof value));
    // Paths are later joined with a backslash of their own, so "C:\Data\" is reduced to "C:\Data"
    // here.
    while (!folder.empty() && folder.back() == '\\')
        folder.pop_back();
    return folder;
}

} // namespace

// Must be the first statement of an export, as it may return at once with kNotesFailed or with the
// scripted answer. It leaves a local named decision behind, and its last return takes the
// semicolon written after the use.
#define ENTER(name)                                                                                \
    standin::Decision decision = Controls().enter(name);                                           \
    if (decision.fail)                                                                             \
        return kNotesFailed;                                                                       \
    if (decision.answer)                                                                           \
    return int(*decision.answer)

extern "C" {

WL_API int Nkltaur_TestControl(int command, const char* name, long long value, char* buffer,
                               unsigned size) {
    return Controls().control(command, name, value, buffer, size);
}

WL_API int NOTES_OpenSession(void** session) {
    ENTER("NOTES_OpenSession");
    try {
        if (!session)
            return kNotesBadHandle;
        *session = nullptr;
        // Read anew for each session, so a changed setting takes effect at the next open. Output
        // was cleared before, so a refusal here leaves the caller with a null session.
        std::string data = ReadDataFolder();
        if (data.empty() || !IsFolder(data))
            return kNotesNoDataFolder;
        auto s = std::make_unique<Session>();
        s->data = data;
        State& st = St();
        std::lock_guard<std::mutex> lock(st.mu);
        *session = s.get();
        // The move is only carried out by the assignment itself, after the key has been read, so
        // s.get() still gives the address.
        st.sessions[s.get()] = std::move(s);
        return 0;
    } catch (...) {
        // An exception, such as a failed allocation, must not leave through the C interface, so it
        // becomes a result code.
        return kNotesFailed;
    }
}

// Ends the session with every object still open; records how many there were.
WL_API int NOTES_CloseSession(void* session) {
    ENTER("NOTES_CloseSession");
    State& st = St();
    std::lock_guard<std::mutex> lock(st.mu);
    if (!st.sessions.erase(session))
        return kNotesBadHandle;
    // Counts before anything is cleared; "open 0" means the callers closed all they opened.
    // Objects opened under other sessions are included.
    Controls().record("NOTES_CloseSession", "open " + std::to_string(st.nodes.size()));
    // Other sessions may still use their objects, so the nodes go only with the last session.
    if (st.sessions.empty())
        st.nodes.clear();
    return 0;
}

WL_API int NOTES_GetPrincipalFolders(void* session, NotesObjectRecord** database, int step) {
    ENTER("NOTES_GetPrincipalFolders");
    try {
        State& st = St();
        std::lock_guard<std::mutex> lock(st.mu);
        Session* s = FindSession(st, session);
        if (!s || !database)
            return kNotesBadHandle;
        *database = nullptr;
        // Step 0 reads the data folder again, unlike the lower listings, which rewind over the
        // names read when their parent was opened.
        if (step == 0 && !List(s->data, true, s->databases))
            return kNotesUnreadable;
        // Setting step to 1 after a skipped entry matters: with 0 the cursor would rewind and meet
        // the same unreadable entry forever.
        for (std::string name; NextEntry(s->databases, s->next, step, name); step = 1) {
            auto node = OpenContainer(kNotesDatabaseKind, s->data + "\\" + name, name, name);
            if (!node)
                continue; // gone or unreadable since the listing: the next one
            *database = const_cast<NotesObjectRecord*>(
                static_cast<const NotesObjectRecord*>(Keep(st, std::move(node))));
            return 0;
        }
        return kNotesNoMoreEntries;
    } catch (...) {
        return kNotesFailed;
    }
}

WL_API int NOTES_GetSecondaryFolders(void* session, NotesObjectRecord* database,
                                     NotesObjectRecord** folder, int step) {
    ENTER("NOTES_GetSecondaryFolders");
    try {
        State& st = St();
        std::lock_guard<std::mutex> lock(st.mu);
        Node* db = FindNode(st, database, kNotesDatabaseKind);
        if (!FindSession(st, session) || !db || !folder)
            return kNotesBadHandle;
        *folder = nullptr;
        for (std::string name; NextEntry(db->entries, db->next, step, name); step = 1) {
            auto node =
                OpenContainer(kNotesFolderKind, db->location + "\\" + name, name, db->database);
            if (!node)
                continue;
            // Kept as a plain address, not as ownership: the database may be closed while this
            // folder stays open, so NOTES_GetIDtoOBJ looks it up again before use.
            node->parent = database;
            *folder = const_cast<NotesObjectRecord*>(
                static_cast<const NotesObjectRecord*>(Keep(st, std::move(node))));
            return 0;
        }
        return kNotesNoMoreEntries;
    } catch (...) {
        return kNotesFailed;
    }
}

WL_API int NOTES_GetIDtoOBJ(void* session, int kind, NotesObjectRecord* object,
                            NotesObjectRecord* record) {
    ENTER("NOTES_GetIDtoOBJ");
    State& st = St();
    std::lock_guard<std::mutex> lock(st.mu);
    if (kind != int(kNotesDatabaseKind) && kind != int(kNotesFolderKind))
        return kNotesBadHandle;
    Node* node = FindNode(st, object, uint32_t(kind));
    if (!FindSession(st, session) || !node || !record || IsBadWritePtr(record, sizeof *record))
        return kNotesBadHandle;
    *record = node->object;
    // A path already present, as in an object opened by NOTES_GetOBJtoID, is left alone.
    if (kind == int(kNotesFolderKind) && !record->path[0]) {
        // A listed folder is shown under its database's path as the walk filled it in, else
        // under its database's name.
        Node* db = node->parent ? FindNode(st, node->parent, kNotesDatabaseKind) : nullptr;
        // The caller writes the database's path straight into the library's record, so Get checks
        // for its NUL before it is used.
        std::string path;
        Put(record->path,
            db && Get(db->object.path, path) && !path.empty() ? path : node->database);
    }
    return 0;
}

WL_API int NOTES_CloseFolder(NotesObjectRecord* folder) {
    ENTER("NOTES_CloseFolder");
    State& st = St();
    std::lock_guard<std::mutex> lock(st.mu);
    // Databases and folders share this close call, hence the two lookups. Closing a database does
    // not close the folders listed from it.
    if (!FindNode(st, folder, kNotesDatabaseKind) && !FindNode(st, folder, kNotesFolderKind))
        return kNotesBadHandle;
    st.nodes.erase(folder);
    return 0;
}

// Reverse of NOTES_GetIDtoOBJ: finds the object from the texts in a record, so a record saved
// earlier can be opened without a new walk.
WL_API int NOTES_GetOBJtoID(void* session, NotesObjectRecord* record, NotesObjectRecord** object) {
    ENTER("NOTES_GetOBJtoID");
    try {
        State& st = St();
        std::lock_guard<std::mutex> lock(st.mu);
        Session* s = FindSession(st, session);
        if (!s || !object || !record || IsBadReadPtr(record, sizeof *record))
            return kNotesBadHandle;
        *object = nullptr;
        std::string name, path, database;
        if ((record->kind != kNotesDatabaseKind && record->kind != kNotesFolderKind) ||
            !Get(record->name, name) || !Get(record->path, path) ||
            !Get(record->database, database))
            return kNotesBadHandle;
        bool isDatabase = record->kind == kNotesDatabaseKind;
        // A database is found by its name alone; its database field must be well formed but is
        // otherwise ignored.
        if (isDatabase)
            database = name;
        // Both texts come from the caller and are joined into a path, so "..", separators and
        // drive colons are turned away here.
        if (!IsPlainName(name) || !IsPlainName(database))
            return kNotesNotFound;
        // With data folder "C:\Data", folder "Inbox" of "mail.nsf" becomes
        // "C:\Data\mail.nsf\Inbox".
        std::string location = s->data + "\\" + database + (isDatabase ? "" : "\\" + name);
        // Checked apart from the listing below, so that a missing folder and an unreadable one
        // give different codes.
        if (!IsFolder(location))
            return kNotesNotFound;
        auto node = OpenContainer(record->kind, location, name, database);
        if (!node)
            return kNotesUnreadable;
        // Carries the shown path over, so that NOTES_GetIDtoOBJ on the new handle returns it
        // again. The node has no parent to take it from.
        Put(node->object.path, path);
        *object = const_cast<NotesObjectRecord*>(
            static_cast<const NotesObjectRecord*>(Keep(st, std::move(node))));
        return 0;
    } catch (...) {
        return kNotesFailed;
    }
}

WL_API int NOTES_GetDocumentsFolder(void* session, NotesObjectRecord* folder,
                                    NotesDocumentRecord** document, int step) {
    ENTER("NOTES_GetDocumentsFolder");
    try {
        State& st = St();
        std::lock_guard<std::mutex> lock(st.mu);
        Node* f = FindNode(st, folder, kNotesFolderKind);
        if (!FindSession(st, session) || !f || !document)
            return kNotesBadHandle;
        *document = nullptr;
        for (std::string name; NextEntry(f->entries, f->next, step, name); step = 1) {
            auto node = std::make_unique<Node>();
            node->kind = kDocumentKind;
            // The location keeps the name as stored on disk; only the title shown to the caller is
            // decoded.
            node->location = f->location + "\\" + name;
            if (!List(node->location, false, node->entries))
                continue;
            node->document.kind = kDocumentKind;
            Put(node->document.title, Decoded(name));
            node->document.attachments = uint32_t(node->entries.size());
            *document = const_cast<NotesDocumentRecord*>(
                static_cast<const NotesDocumentRecord*>(Keep(st, std::move(node))));
            return 0;
        }
        return kNotesNoMoreEntries;
    } catch (...) {
        return kNotesFailed;
    }
}

WL_API int NOTES_CloseDocument(NotesDocumentRecord* document) {
    ENTER("NOTES_CloseDocument");
    State& st = St();
    std::lock_guard<std::mutex> lock(st.mu);
    if (!FindNode(st, document, kDocumentKind))
        return kNotesBadHandle;
    st.nodes.erase(document);
    return 0;
}

WL_API int NOTES_GetAttachmentsDocument(void* session, NotesDocumentRecord* document,
                                        NotesAttachmentRecord** attachment, int step) {
    ENTER("NOTES_GetAttachmentsDocument");
    try {
        State& st = St();
        std::lock_guard<std::mutex> lock(st.mu);
        Node* d = FindNode(st, document, kDocumentKind);
        if (!FindSession(st, session) || !d || !attachment)
            return kNotesBadHandle;
        *attachment = nullptr;
        std::string name;
        // No loop is needed here: nothing is opened for an attachment, so a file gone since the
        // listing shows up only when it is copied.
        if (!NextEntry(d->entries, d->next, step, name))
            return kNotesNoMoreEntries;
        auto node = std::make_unique<Node>();
        node->kind = kAttachmentKind;
        node->location = d->location + "\\" + name;
        node->attachment.kind = kAttachmentKind;
        Put(node->attachment.fileName, Decoded(name));
        *attachment = const_cast<NotesAttachmentRecord*>(
            static_cast<const NotesAttachmentRecord*>(Keep(st, std::move(node))));
        return 0;
    } catch (...) {
        return kNotesFailed;
    }
}

WL_API int NOTES_AttachmentInFile(void* session, NotesAttachmentRecord* attachment,
                                  const char* file, int flags) {
    ENTER("NOTES_AttachmentInFile");
    (void)flags;
    try {
        std::string source;
        {
            State& st = St();
            std::lock_guard<std::mutex> lock(st.mu);
            Node* a = FindNode(st, attachment, kAttachmentKind);
            if (!FindSession(st, session) || !a || !file)
                return kNotesBadHandle;
            // The path is copied out under the lock, so the file copy runs without it and does not
            // hold up other calls, even if the attachment is closed meanwhile.
            source = a->location;
        }
        // Recorded before the copy, so failed attempts appear as well.
        Controls().record("NOTES_AttachmentInFile", file);
        // FALSE lets the copy replace an existing file.
        if (!CopyFileA(source.c_str(), file, FALSE))
            return int(GetLastError());
        return 0;
    } catch (...) {
        return kNotesFailed;
    }
}

WL_API int NOTES_CloseAttachment(NotesAttachmentRecord* attachment) {
    ENTER("NOTES_CloseAttachment");
    State& st = St();
    std::lock_guard<std::mutex> lock(st.mu);
    if (!FindNode(st, attachment, kAttachmentKind))
        return kNotesBadHandle;
    st.nodes.erase(attachment);
    return 0;
}

} // extern "C"
