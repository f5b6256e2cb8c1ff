// Stand-in of the mail-client folder and message library over the folder-backed mail store:
// a store is a folder, a mail folder a folder in it, a message an ".eml" file (README.md).
#include "KLTOE.h"

#include "mailstore.h"
#include "platform/win32.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

// Serves mail folders and messages from directories and ".eml" files through the OE_ calls. The
// registry names the store folder of a kind, and for kinds 5 and 6 that of an identity. Step 1 of
// a walk creates a Listing, reads the directory into it and hands out a record inside it; later
// steps fill the same record again, and step 3 deletes the listing. A record leads back to its
// Listing by `internal`, which Find checks against the set of open ones. One mutex guards that set
// and the selected identity.
constexpr char kKey[] = "Software\\KLTOE";
constexpr char kIdentitiesKey[] = "Software\\KLTOE\\Identities";
// Folders deeper than this below the store are not searched by number.
constexpr int kSearchDepth = 32;
// Longest registry text read, and so the longest identity name handed out or taken (bytes).
constexpr size_t kTextLimit = 8191;

std::mutex g_mu;
std::string g_identity; // the selected identity of kinds 5 and 6 (empty: the default one)

std::string Fold(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// 32-bit FNV-1a over the lower-cased text, so a name gives the same number in any letter case and
// is found again by computing it anew. A result of 0 becomes 1, because FindFolder reads 0 as no
// number.
uint32_t Number(const std::string& text) {
    uint32_t h = 2166136261u;
    for (char c : Fold(text)) {
        h ^= uint8_t(c);
        h *= 16777619u;
    }
    return h ? h : 1;
}

std::string ReadText(const char* key, const char* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
        return {};
    // One buffer per thread keeps 8 KB off the stack; the result is copied out on return, so the
    // next call may overwrite it.
    static thread_local char buffer[kTextLimit + 1];
    buffer[0] = 0;
    DWORD type = 0, size = sizeof buffer - 1;
    LSTATUS r = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(k);
    if (r != ERROR_SUCCESS || type != REG_SZ)
        return {};
    // Registry text can be stored without a terminator, so one is written at its length; `size`
    // left the last byte free for that. Text over 8191 bytes fails above and reads as empty.
    buffer[std::min<DWORD>(size, sizeof buffer - 1)] = 0;
    return buffer;
}

DWORD ReadDword(const char* key, const char* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
        return 0;
    DWORD value = 0, type = 0, size = sizeof value;
    LSTATUS r = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(k);
    return r == ERROR_SUCCESS && type == REG_DWORD ? value : 0;
}

// The identities, in the registry's order: each a subkey of "Identities", named by its value
// "Name" when it has one, else by the subkey's name.
struct Identity {
    std::string key;
    std::string name;
};
std::vector<Identity> Identities() {
    std::vector<Identity> out;
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kIdentitiesKey, 0, KEY_READ, &k) != ERROR_SUCCESS)
        return out;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // Reset on each round: the call takes the room in it and leaves the length of the name.
        DWORD len = sizeof name;
        if (RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        std::string key(name, len);
        std::string shown = ReadText((std::string(kIdentitiesKey) + "\\" + key).c_str(), "Name");
        out.push_back({key, shown.empty() ? key : shown});
    }
    RegCloseKey(k);
    return out;
}

// Every call the scanning library makes that a test looks at, one line each.
void Log(const std::string& line) {
    std::string path = ReadText(kKey, "Log");
    if (path.empty())
        return;
    HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    std::string text = line + "\n";
    DWORD put = 0;
    WriteFile(h, text.data(), DWORD(text.size()), &put, nullptr);
    CloseHandle(h);
}

bool IdentityKind(int kind) {
    return kind == 5 || kind == 6;
}

bool KnownKind(int kind) {
    return kind == 1 || kind == 4 || IdentityKind(kind) || kind == 7 || kind == 8;
}

std::string CurrentIdentity() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_identity.empty() ? ReadText(kKey, "DefaultIdentity") : g_identity;
}

// Position in the registry's order counted from 1, so the third identity is 3 and StoreOf reads
// all[2]; 0 means no such name. Adding or removing an identity can shift the numbers.
uint32_t IdentityNumber(const std::string& name) {
    std::vector<Identity> all = Identities();
    for (size_t i = 0; i < all.size(); ++i)
        if (Fold(all[i].name) == Fold(name))
            return uint32_t(i + 1);
    return 0;
}

// The store folder of a kind (of an identity for kinds 5 and 6; 0: the current one).
std::string StoreOf(int kind, uint32_t identity = 0) {
    if (IdentityKind(kind)) {
        std::vector<Identity> all = Identities();
        if (!identity)
            identity = IdentityNumber(CurrentIdentity());
        if (!identity || identity > all.size())
            return {};
        return ReadText((std::string(kIdentitiesKey) + "\\" + all[identity - 1].key).c_str(),
                        "Store");
    }
    char value[16];
    std::snprintf(value, sizeof value, "Store%d", kind);
    return ReadText(kKey, value);
}

struct Entry {
    std::string path;     // Windows path
    std::string relative; // below the store
    std::string name;
};

bool IsMessageFile(const std::string& name) {
    // "a.EML" passes; a file named just ".eml" has four characters and does not.
    return name.size() > 4 && Fold(name.substr(name.size() - 4)) == ".eml";
}

// Subfolders (folders true) or message files of a folder, in folded-name order.
std::vector<Entry> List(const std::string& folder, const std::string& relative, bool folders) {
    std::vector<Entry> out;
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return out;
    do {
        std::string n = data.cFileName;
        if (n == "." || n == "..")
            continue;
        bool isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (isFolder != folders || (!folders && !IsMessageFile(n)))
            continue;
        // Below "Inbox" the folder "Work" gets the relative path "Inbox\Work"; directly in the
        // store it is "Work".
        out.push_back({folder + "\\" + n, relative.empty() ? n : relative + "\\" + n, n});
    } while (FindNextFileA(h, &data));
    FindClose(h);
    // FindFirstFile promises no order; sorting makes walks repeat and settles which entry comes
    // first when two share a number.
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return Fold(a.name) < Fold(b.name); });
    return out;
}

void CopyText(char* to, size_t room, const std::string& from) {
    std::snprintf(to, room, "%s", from.c_str());
}

// One listing: the records it hands out and the entries it walks.
struct Listing {
    int kind = 0;
    bool messages = false;
    std::vector<Entry> entries;
    size_t next = 0;
    std::string store;
    // Its path stays empty until a folder or message is filled in; other calls test that to refuse
    // a record not stepped yet.
    Entry current;
    uint32_t identity = 0;
    uint32_t folderNumber = 0;
    OE_CARPETA folder{};
    OE_ID_CARPETA data{};
    OE_MENSAJE message{};
    // Backs message.bytes, so that pointer holds just until the next message is read or the
    // listing is closed.
    std::string bytes;
};

std::set<Listing*> g_listings;

// The records live inside the listing and point back to it by `internal`, so a later call that
// gets a record finds the walk it belongs to.
Listing* Open(int kind) {
    auto* l = new Listing;
    l->kind = kind;
    l->folder.size = sizeof(OE_CARPETA);
    l->folder.data = &l->data;
    l->folder.internal = l;
    l->message.size = sizeof(OE_MENSAJE);
    l->message.internal = l;
    std::lock_guard<std::mutex> lock(g_mu);
    g_listings.insert(l);
    return l;
}

// The listing behind a record pointer of this library, or null.
Listing* Find(const void* internal) {
    std::lock_guard<std::mutex> lock(g_mu);
    auto* l = static_cast<Listing*>(const_cast<void*>(internal));
    // The pointer is just compared, not read through, so one of a closed listing gives null. The
    // lock ends on return: a listing must not be closed on one thread while another uses it.
    return g_listings.count(l) ? l : nullptr;
}

void Close(Listing* l) {
    {
        // The thread that takes the pointer out of the set deletes it; a second Close finds
        // nothing and returns.
        std::lock_guard<std::mutex> lock(g_mu);
        if (!g_listings.erase(l))
            return;
    }
    delete l;
}

// The folder record of an entry: its data, counts and (kinds 7 and 8) directory.
void FillFolder(Listing& l, const Entry& e) {
    l.current = e;
    l.data = {};
    // Made from the relative path, not the name, so "Inbox\Work" and "Sent\Work" are hashed as
    // different texts.
    l.data.NumeroCarpeta = Number(e.relative);
    l.data.DirComCarpeta = uint32_t(l.kind);
    CopyText(l.data.NombreRelativ, sizeof l.data.NombreRelativ, e.relative);
    CopyText(l.folder.name, sizeof l.folder.name, e.name);
    l.folder.directory[0] = 0;
    if (l.kind == 7 || l.kind == 8)
        CopyText(l.folder.directory, sizeof l.folder.directory, e.path);
    // Each count reads the whole directory, so one step over a folder costs two listings.
    l.folder.subfolders = uint32_t(List(e.path, e.relative, true).size());
    l.folder.messages = uint32_t(List(e.path, e.relative, false).size());
}

// The message record of a file; false when the file cannot be read.
bool FillMessage(Listing& l, const Entry& e) {
    l.current = e;
    l.message.folder = l.folderNumber;
    l.message.message = Number(e.name);
    l.message.identity = l.identity;
    // The listing reuses one record, so a replacement set for the message before must not carry
    // over to this one.
    l.message.newLength = l.message.replaced = 0;
    l.message.newBytes = nullptr;
    // The length field has 32 bits, so a larger file counts as unreadable; the record then holds a
    // null pointer and length 0.
    if (!mailstore::ReadFileBytes(e.path, l.bytes) || l.bytes.size() > UINT32_MAX) {
        l.bytes.clear();
        l.message.bytes = nullptr;
        l.message.length = 0;
        return false;
    }
    l.message.bytes = l.bytes.data();
    l.message.length = uint32_t(l.bytes.size());
    return true;
}

Listing* OpenStore(int kind) {
    if (!KnownKind(kind))
        return nullptr;
    std::string store = StoreOf(kind);
    if (store.empty() || GetFileAttributesA(store.c_str()) == INVALID_FILE_ATTRIBUTES)
        return nullptr;
    Listing* l = Open(kind);
    l->store = store;
    l->identity = IdentityKind(kind) ? IdentityNumber(CurrentIdentity()) : 0;
    return l;
}

// The folder of a store with the relative path (and number, when not 0), depth first.
bool FindFolder(const std::string& folder, const std::string& relative, int depth, uint32_t number,
                const std::string& wanted, Entry& out) {
    // Bounds the recursion, also where a directory link leads back to a folder above.
    if (depth > kSearchDepth)
        return false;
    for (const Entry& e : List(folder, relative, true)) {
        // Without a path the number alone decides; with one, the path must match in any letter
        // case, and the number too unless it is 0. Neither given finds nothing, as Number never
        // returns 0.
        bool match = wanted.empty() ? Number(e.relative) == number
                                    : Fold(e.relative) == Fold(wanted) &&
                                          (!number || Number(e.relative) == number);
        if (match) {
            out = e;
            return true;
        }
        if (FindFolder(e.path, e.relative, depth + 1, number, wanted, out))
            return true;
    }
    return false;
}

// Moves a folder walk on: 0 with the next folder, 2 when none is left. The record keeps its
// address, so `*out` changes only at step 3, which closes the listing; reaching the end does not.
int Step(OE_CARPETA** out, Listing* l, int step) {
    if (step == 3) {
        Close(l);
        if (out)
            *out = nullptr;
        return 0;
    }
    if (l->next >= l->entries.size())
        return 2;
    FillFolder(*l, l->entries[l->next++]);
    return 0;
}

} // namespace

extern "C" {

int OE_ObtenerVersionOE() {
    int bits = int(ReadDword(kKey, "Version"));
    Log("OE_ObtenerVersionOE " + std::to_string(bits));
    return bits;
}

char** OE_ObtenerIdentities(char**, int kind) {
    if (!IdentityKind(kind))
        return nullptr;
    std::vector<Identity> all = Identities();
    if (all.empty())
        return nullptr;
    // The extra zeroed slot ends the list for OE_LiberarIdentities, which frees with free what
    // calloc and strdup gave.
    auto** list = static_cast<char**>(std::calloc(all.size() + 1, sizeof(char*)));
    if (!list)
        return nullptr;
    for (size_t i = 0; i < all.size(); ++i)
        list[i] = strdup(all[i].name.c_str());
    return list;
}

// Selects the identity that kinds 5 and 6 use from now on; null selects the registry's default.
// Returns 1 on success and 0 on failure, the reverse of the folder and message calls.
int OE_IniciarIdentities(char* name, int kind) {
    if (!IdentityKind(kind))
        return 0;
    std::string wanted;
    if (name) {
        // Looking one byte past the limit tells a name of 8191 bytes, which is taken, from a
        // longer one, without reading on to its end.
        size_t n = strnlen(name, kTextLimit + 1);
        if (n > kTextLimit)
            return 0;
        wanted.assign(name, n);
    } else {
        wanted = ReadText(kKey, "DefaultIdentity");
    }
    Log("OE_IniciarIdentities " + (name ? wanted : std::string("(default)")) + " " +
        std::to_string(kind));
    if (wanted.empty() || !IdentityNumber(wanted))
        return 0;
    std::lock_guard<std::mutex> lock(g_mu);
    g_identity = wanted;
    return 1;
}

void OE_LiberarIdentities(char*** list) {
    if (!list || !*list)
        return;
    for (char** p = *list; *p; ++p)
        std::free(*p);
    std::free(*list);
    *list = nullptr;
}

// Step 1 opens the listing and hands out a record with just the folder count; later steps fill
// that record, and step 3 closes. With two folders, step 1 and the next two calls return 0 and the
// fourth returns 2.
int OE_ObtenerCarpetasPrincipales(OE_CARPETA** folders, int step, int kind) {
    if (!folders)
        return 1;
    try {
        if (step == 1) {
            Listing* l = OpenStore(kind);
            Log("OE_ObtenerCarpetasPrincipales " + std::to_string(kind) + (l ? "" : " none"));
            if (!l)
                return 1;
            l->entries = List(l->store, "", true);
            l->folder.topFolders = uint32_t(l->entries.size());
            *folders = &l->folder;
            return 0;
        }
        Listing* l = *folders ? Find((*folders)->internal) : nullptr;
        return l ? Step(folders, l, step) : 1;
    } catch (const std::exception&) {
        return 1;
    }
}

int OE_ObtenerCarpetas(OE_CARPETA** folders, int step, int kind) {
    return OE_ObtenerCarpetasPrincipales(folders, step, kind);
}

int OE_ObtenerSubCarpetas(OE_CARPETA* parent, OE_CARPETA** folders, int step, int kind) {
    if (!folders)
        return 1;
    try {
        if (step == 1) {
            Listing* p = parent ? Find(parent->internal) : nullptr;
            if (!p || p->current.path.empty())
                return 1;
            Listing* l = Open(kind);
            // Store, identity and entries are copied, so the parent can move on or be closed while
            // this listing is walked.
            l->store = p->store;
            l->identity = p->identity;
            l->entries = List(p->current.path, p->current.relative, true);
            *folders = &l->folder;
            return 0;
        }
        Listing* l = *folders ? Find((*folders)->internal) : nullptr;
        return l ? Step(folders, l, step) : 1;
    } catch (const std::exception&) {
        return 1;
    }
}

int OE_ObtenerCarpetaDeEntryID(OE_ID_CARPETA* id, OE_CARPETA** folder, int step, int kind) {
    if (!folder)
        return 1;
    try {
        if (step == 3) {
            Listing* l = *folder ? Find((*folder)->internal) : nullptr;
            if (l)
                Close(l);
            *folder = nullptr;
            return 0;
        }
        if (step != 1 || !id)
            return 1;
        size_t n = strnlen(id->NombreRelativ, sizeof id->NombreRelativ);
        if (n == sizeof id->NombreRelativ)
            return 1;
        Listing* l = OpenStore(kind);
        if (!l)
            return 1;
        Entry e;
        if (!FindFolder(l->store, "", 0, id->NumeroCarpeta, std::string(id->NombreRelativ, n), e)) {
            // The caller gets no record to pass with step 3, so the listing is closed here.
            Close(l);
            return 1;
        }
        FillFolder(*l, e);
        *folder = &l->folder;
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}

int OE_ObtenerMensajes(OE_CARPETA* folder, OE_MENSAJE** message, int step, int kind) {
    if (!message)
        return 1;
    try {
        if (step == 1) {
            Listing* p = folder ? Find(folder->internal) : nullptr;
            if (!p || p->current.path.empty())
                return 1;
            Listing* l = Open(kind);
            l->messages = true;
            l->store = p->store;
            l->identity = p->identity;
            // The same number FindFolder computes, so OE_GetMessageByEID can take it back as
            // `id->folder`.
            l->folderNumber = Number(p->current.relative);
            l->entries = List(p->current.path, p->current.relative, false);
            *message = &l->message;
            return 0;
        }
        Listing* l = *message ? Find((*message)->internal) : nullptr;
        if (!l || !l->messages)
            return 1;
        if (step == 3) {
            Close(l);
            *message = nullptr;
            return 0;
        }
        // A library that fails every message step without moving on (value "FailMessageSteps").
        if (ReadDword(kKey, "FailMessageSteps"))
            return 1;
        if (l->next >= l->entries.size())
            return 2;
        // A message that cannot be read fails this step; the next one gives the one after it.
        return FillMessage(*l, l->entries[l->next++]) ? 0 : 1;
    } catch (const std::exception&) {
        return 1;
    }
}

int OE_GetMessageByEID(OE_ID_MENSAJE* id, OE_MENSAJE** message, int step, int kind) {
    if (!message)
        return 1;
    try {
        if (step == 3) {
            Listing* l = *message ? Find((*message)->internal) : nullptr;
            if (l)
                Close(l);
            *message = nullptr;
            return 0;
        }
        if (step != 1 || !id || !KnownKind(kind))
            return 1;
        // For kinds 5 and 6 an identity of 0 means the current one, and other kinds ignore it.
        std::string store = StoreOf(kind, IdentityKind(kind) ? id->identity : 0);
        Entry folder;
        if (store.empty() || !FindFolder(store, "", 0, id->folder, "", folder))
            return 1;
        for (const Entry& e : List(folder.path, folder.relative, false)) {
            // The number comes from the file name alone, so renaming a file changes its message
            // number, while new contents do not.
            if (Number(e.name) != id->message)
                continue;
            Listing* l = Open(kind);
            l->messages = true;
            l->store = store;
            l->identity = IdentityKind(kind) ? id->identity : 0;
            l->folderNumber = id->folder;
            if (!FillMessage(*l, e)) {
                Close(l);
                return 1;
            }
            *message = &l->message;
            Log("OE_GetMessageByEID " + e.relative);
            return 0;
        }
        return 1;
    } catch (const std::exception&) {
        return 1;
    }
}

int OE_GuardarMensajeTCP(OE_MENSAJE* message, int mode, int kind) {
    Listing* l = message ? Find(message->internal) : nullptr;
    if (!l || !l->messages || l->current.path.empty())
        return 1;
    bool hasNew = message->newBytes && message->newLength;
    Log("OE_GuardarMensajeTCP " + l->current.relative + " mode=" + std::to_string(mode) +
        " replaced=" + std::to_string(message->replaced) +
        " length=" + std::to_string(message->newLength) + " bytes=" + (hasNew ? "1" : "0") +
        " kind=" + std::to_string(kind));
    // The file is written only with mode 1, `replaced` set and new bytes present; anything else
    // that gets here counts as success.
    if (mode != 1 || !message->replaced || !hasNew)
        return 0; // nothing new to keep
    try {
        std::string bytes(message->newBytes, message->newLength);
        // The file keeps its name and so its number; the record's `bytes` keep the old text until
        // the message is read again.
        return mailstore::WriteFileAtomic(l->current.path, bytes) ? 0 : 1;
    } catch (const std::exception&) {
        return 1;
    }
}

// Calls the scanning library does not make: not available here.
int OE_ObtenerObjMsg() {
    return 1;
}
int OE_GuardarObjMsg() {
    return 1;
}
int OE_ObtenerAttachMensaje() {
    return 1;
}
int OE_ObtenerUnMensajeMail(OE_MENSAJE*, OE_MENSAJE** mail, int, int) {
    // Clears the caller's pointer, so an old record is not taken for a result.
    if (mail)
        *mail = nullptr;
    return 1;
}
int OE_ObtenerDestinoMsg() {
    return 1;
}
int OE_CrearReglaSpam(char*, char*, int) {
    return 1;
}

} // extern "C"
