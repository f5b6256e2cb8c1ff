// The scanning library's walk of a profile's store: sessions by profile, top folders,
// subfolders, folder information and entry-identifier lookups, over the messaging library's
// folders (HrOpenFolderByPath) and their tables.
#include "KLTEXCOM.h"
#include "parts_in_memory.h"
#include "store_session.h"

#include "mapi32.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Opens a session over a store folder and hands out records of its top folders, their subfolders
// and single messages. The store folder comes from a profile's registry key or straight from the
// caller of KltexOpenFolderSession. Folder records carry a Windows path and entry identifiers, and
// later calls open the folder again by that path. The session owns its folders and a folder owns
// its children, so what was handed out ends at the latest with Ex_CerrarSesion.
constexpr char kProfilesKey[] =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles";
// Entry identifiers: 4 flag bytes, 16 of the provider, 16 of the store, a kind byte, the path.
constexpr size_t kIdHead = 36;
constexpr char kDeletedItems[] = "Deleted Items";

template <size_t N> void Put(char (&field)[N], const std::string& text) {
    std::snprintf(field, N, "%s", text.c_str());
}

std::string RegText(HKEY key, const char* sub, const char* name) {
    char buffer[1024] = {};
    // One byte of the zeroed buffer is held back, so the text ends even if the registry holds it
    // without a terminator; a value over 1023 bytes fails and comes back empty.
    DWORD size = sizeof buffer - 1, type = 0;
    HKEY opened = nullptr;
    if (RegOpenKeyExA(key, sub, 0, KEY_READ, &opened) != ERROR_SUCCESS)
        return {};
    LONG r = RegQueryValueExA(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(opened);
    return r == ERROR_SUCCESS && type == REG_SZ ? std::string(buffer) : std::string();
}

std::string BinaryProp(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    if (HrGetOneProp(object, tag, &value) != S_OK)
        return {};
    // The value may contain zero bytes, so it is copied by its count, and before the buffer that
    // owns it is freed.
    std::string out(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb);
    MAPIFreeBuffer(value);
    return out;
}

// Subfolder names and entry identifiers of an open folder, in table order.
bool ListFolders(IMAPIFolder* folder, std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    IMAPITable* table = nullptr;
    if (folder->GetHierarchyTable(0, &table) != S_OK || !table)
        return false;
    SizedSPropTagArray(2, columns) = {2, {PR_DISPLAY_NAME, PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    bool ok = HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr,
                             0, &rows) == S_OK &&
              rows;
    table->Release();
    if (!ok)
        return false;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        // A property the table could not supply comes back with an error type; its union holds no
        // pointer then, so the row is skipped.
        if (row.cValues != 2 || PROP_TYPE(row.lpProps[0].ulPropTag) != PT_STRING8 ||
            PROP_TYPE(row.lpProps[1].ulPropTag) != PT_BINARY)
            continue;
        const SBinary& id = row.lpProps[1].Value.bin;
        out.emplace_back(row.lpProps[0].Value.lpszA,
                         std::string(reinterpret_cast<const char*>(id.lpb), id.cb));
    }
    FreeProws(rows);
    return true;
}

// The same of the folder at a Windows path.
bool ListFolders(const std::string& path, std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    IMAPIFolder* folder = nullptr;
    if (HrOpenFolderByPath(path.c_str(), &folder) != S_OK || !folder)
        return false;
    bool ok = ListFolders(folder, out);
    folder->Release();
    return ok;
}

} // namespace

// A folder handed out: its path and identifiers, and the listing of its subfolders.
struct KltexFolder {
    KltexSession* session = nullptr;
    std::string path;
    std::string entryId;
    std::string storeId;
    std::vector<std::unique_ptr<KltexSubFolder>> subs;
    size_t nextSub = 0;
    // Not cleared when `subs` is listed anew, so a folder pointer from an earlier listing lives as
    // long as this parent.
    std::vector<std::unique_ptr<KltexFolder>> children; // the folders of `subs`
    IMessage* found = nullptr;                          // the last message looked up here
    // The note goes before Release: Release may destroy the message, and another object at the
    // same address would then pass for a walked one.
    void DropFound() {
        if (!found)
            return;
        kltex::ForgetWalkedMessage(found);
        found->Release();
        found = nullptr;
    }
    ~KltexFolder() { DropFound(); }
};

// One open store. `folders` only grows, so a folder in it stays valid until the session closes,
// while the records in `tops` are replaced by each new listing.
struct KltexSession {
    // The folder paths this session described: their message walks are the scanning
    // library's (parts_in_memory.h). Declared first, so they are forgotten last.
    std::set<std::string> described;
    std::string profile;
    std::string storeFolder;
    std::string storeId; // the store's entry identifier
    std::deque<std::unique_ptr<KltexFolder>> folders;
    std::vector<std::unique_ptr<KltexTopFolder>> tops;
    size_t nextTop = 0;
    bool topsListed = false;

    // Gives back the single count this session holds for each path; a folder that another session
    // described too stays noted.
    ~KltexSession() {
        for (const std::string& path : described)
            kltex::ForgetWalkedFolder(path);
    }
    void Describe(const std::string& path) {
        // insert reports true just the first time, so a path described three times is noted once
        // and the destructor's one forget balances it.
        if (described.insert(path).second)
            kltex::NoteWalkedFolder(path);
    }
    KltexFolder* Folder(const std::string& path, const std::string& entryId) {
        auto f = std::make_unique<KltexFolder>();
        f->session = this;
        f->path = path;
        f->entryId = entryId;
        f->storeId = storeId;
        folders.push_back(std::move(f));
        return folders.back().get();
    }
    // Points into the folder's own strings without copying: the identifiers hold as long as `f`
    // lives and these strings stay unchanged.
    void Aim(KltexEntryIds& ids, const KltexFolder& f) {
        ids = {f.entryId.data(), uint32_t(f.entryId.size()), f.storeId.data(),
               uint32_t(f.storeId.size()), 0};
    }
    // Builds the top records anew from the store folder's table. Those of the last listing are
    // freed first, so the caller's old KltexTopFolder pointers end here even when the listing
    // fails.
    bool ListTops() {
        tops.clear();
        nextTop = 0;
        std::vector<std::pair<std::string, std::string>> list;
        if (!ListFolders(storeFolder, list))
            return false;
        for (auto& [name, id] : list) {
            auto top = std::make_unique<KltexTopFolder>();
            std::memset(top.get(), 0, sizeof(KltexTopFolder));
            top->folder = Folder(storeFolder + "\\" + name, id);
            Put(top->name, name);
            top->kind = _stricmp(name.c_str(), kDeletedItems) == 0 ? 1 : 0;
            Aim(top->ids, *top->folder);
            tops.push_back(std::move(top));
        }
        topsListed = true;
        return true;
    }
    // The relative path an entry identifier of this store names for a folder ("" for the
    // store folder); false when it is another store's or not a folder's.
    bool RelativeOf(const KltexEntryIds* ids, std::string& relative) const {
        if (!ids || !ids->entryId || ids->entryIdSize <= kIdHead || storeId.size() < kIdHead)
            return false;
        const char* bytes = static_cast<const char*>(ids->entryId);
        if (std::memcmp(bytes, storeId.data(), kIdHead) != 0 || bytes[kIdHead] != 'F')
            return false;
        // For "Inbox" the identifier has 36 + 1 + 5 = 42 bytes, and 42 - 36 - 1 = 5 of them are
        // the path; one of 37 bytes leaves it empty, which is the store folder.
        relative.assign(bytes + kIdHead + 1, ids->entryIdSize - kIdHead - 1);
        // Callers append this path to the store folder, so two dots in a row are refused anywhere,
        // in a name like "a..b" too.
        return relative.find("..") == std::string::npos;
    }
};

KltexSession* KltexOpenFolderSession(const std::string& profile, const std::string& storeFolder) {
    std::string folder = storeFolder;
    // "C:\Mail\" becomes "C:\Mail", while "C:\" with its three characters keeps the backslash that
    // makes it a root.
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/'))
        folder.pop_back();
    IMAPIFolder* root = nullptr;
    if (folder.empty() || HrOpenFolderByPath(folder.c_str(), &root) != S_OK || !root)
        return nullptr;
    auto session = std::make_unique<KltexSession>();
    session->profile = profile;
    session->storeFolder = folder;
    session->storeId = BinaryProp(root, PR_ENTRYID);
    root->Release();
    // RelativeOf compares the first 36 bytes of this identifier; a folder that gives none, or
    // nothing after the head, gets no session.
    if (session->storeId.size() <= kIdHead)
        return nullptr;
    return session.release();
}

extern "C" {

// A null or empty profile name selects the registry's default one, and the profile's "StoreFolder"
// value then names the folder to open. Unless `out` itself is null, `*out` is null after a
// failure.
int Ex_AbrirSesion(void*, const char* profile, int, int, KltexSession** out) {
    try {
        if (!out)
            return 1;
        *out = nullptr;
        std::string name = profile && *profile
                               ? profile
                               : RegText(HKEY_CURRENT_USER, kProfilesKey, "DefaultProfile");
        // The name becomes one level of a registry path, so a backslash in it would lead to a
        // different key.
        if (name.empty() || name.find('\\') != std::string::npos)
            return 1;
        std::string folder = RegText(
            HKEY_CURRENT_USER, (std::string(kProfilesKey) + "\\" + name).c_str(), "StoreFolder");
        *out = KltexOpenFolderSession(name, folder);
        return *out ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

int Ex_CerrarSesion(KltexSession* session) {
    delete session;
    return 0;
}

int Ex_ObtenerNombrePerfil(KltexSession* session, char* name) {
    if (!session || !name)
        return 1;
    // The caller's buffer must hold 260 bytes; a longer name is cut to 259 and a zero.
    std::snprintf(name, 260, "%s", session->profile.c_str());
    return 0;
}

// Step 1 reads the list and gives its first folder, step 3 puts the position at the end and frees
// nothing, and any other step gives the next folder. Returns 0 with a record, 2 when none is left
// and 1 on failure: with two folders, steps 1, 2, 2 return 0, 0, 2.
int Ex_ObtenerCarpetasPrincipalesEx(KltexSession* session, KltexTopFolder** out, int step, int,
                                    int) {
    try {
        if (!session)
            return 1;
        if (step == 3) {
            session->nextTop = session->tops.size();
            return 0;
        }
        if (!out)
            return 1;
        if (step == 1 && !session->ListTops())
            return 1;
        if (session->nextTop >= session->tops.size())
            return 2;
        *out = session->tops[session->nextTop++].get();
        return 0;
    } catch (...) {
        return 1;
    }
}

int Ex_ObtenerCarpetasPrincipales(KltexSession* session, KltexTopFolder** out, int step, int) {
    return Ex_ObtenerCarpetasPrincipalesEx(session, out, step, 1, 0);
}

int Ex_ObtenerCarpetaEspecificaEx(KltexSession* session, KltexTopFolder** out,
                                  const KltexEntryIds* ids, int) {
    try {
        std::string relative;
        if (!session || !out || !session->RelativeOf(ids, relative) || relative.empty())
            return 1;
        // Folder "Inbox\Work\Old" gives "Inbox"; without a backslash substr takes the whole path.
        std::string first = relative.substr(0, relative.find('\\'));
        // An existing list is kept, since listing anew would free records the caller may hold; an
        // empty one is read again.
        if ((!session->topsListed || session->tops.empty()) && !session->ListTops())
            return 1;
        for (auto& top : session->tops)
            if (_stricmp(top->name, first.c_str()) == 0) {
                *out = top.get();
                return 0;
            }
        return 1;
    } catch (...) {
        return 1;
    }
}

int Ex_ObtenerCarpetaEspecifica(KltexSession* session, KltexTopFolder** out,
                                const KltexEntryIds* ids) {
    return Ex_ObtenerCarpetaEspecificaEx(session, out, ids, 0);
}

// Steps work as in Ex_ObtenerCarpetasPrincipalesEx, with the list and position kept in the parent,
// so walks of different parents can be nested.
int Ex_ObtenerSubCarpetas(KltexFolder* parent, KltexSubFolder** out, int step) {
    try {
        if (!parent)
            return 1;
        if (step == 3) {
            parent->nextSub = parent->subs.size();
            return 0;
        }
        if (!out)
            return 1;
        if (step == 1) {
            parent->subs.clear();
            parent->nextSub = 0;
            std::vector<std::pair<std::string, std::string>> list;
            if (!ListFolders(parent->path, list))
                return 1;
            for (auto& [name, id] : list) {
                auto sub = std::make_unique<KltexSubFolder>();
                std::memset(sub.get(), 0, sizeof(KltexSubFolder));
                // The child's record lives with its parent; the child's own state is separate.
                auto child = std::make_unique<KltexFolder>();
                child->session = parent->session;
                child->path = parent->path + "\\" + name;
                child->entryId = id;
                child->storeId = parent->storeId;
                sub->folder = child.get();
                Put(sub->name, name);
                // These point into the child's strings; moving its unique_ptr into `children` does
                // not move the child itself.
                sub->ids = {child->entryId.data(), uint32_t(child->entryId.size()),
                            child->storeId.data(), uint32_t(child->storeId.size()), 0};
                parent->subs.push_back(std::move(sub));
                parent->children.push_back(std::move(child));
            }
        }
        if (parent->nextSub >= parent->subs.size())
            return 2;
        *out = parent->subs[parent->nextSub++].get();
        return 0;
    } catch (...) {
        return 1;
    }
}

int Ex_ObtenerInfoCarpeta(KltexFolder* folder, KltexFolderInfo* info) {
    try {
        // The caller sets `size` first; another value means a record of a different layout, and
        // nothing is written to it.
        if (!folder || !info || info->size != sizeof(KltexFolderInfo))
            return 1;
        IMAPIFolder* opened = nullptr;
        if (HrOpenFolderByPath(folder->path.c_str(), &opened) != S_OK || !opened)
            return 1;
        // The counts in one question: the store counts them in one listing of the folder.
        SizedSPropTagArray(3, tags) = {
            3, {PR_CONTENT_COUNT, PR_CONTENT_UNREAD, PR_FOLDER_CHILD_COUNT}};
        ULONG count = 0;
        LPSPropValue values = nullptr;
        HRESULT r = opened->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
        opened->Release();
        // Under MAPI_W_ERRORS_RETURNED the array still arrives, with an error type in place of
        // each property that failed; such a count is given as 0.
        auto number = [&](ULONG i) {
            return (r == S_OK || r == MAPI_W_ERRORS_RETURNED) && values && i < count &&
                           PROP_TYPE(values[i].ulPropTag) == PT_LONG
                       ? uint32_t(values[i].Value.l)
                       : 0u;
        };
        info->messages = number(0);
        info->unread = number(1);
        info->subfolders = number(2);
        MAPIFreeBuffer(values);
        std::snprintf(info->path, sizeof info->path, "%s", folder->path.c_str());
        // The noted text is the path as copied into `info`, cut if it was too long, so it equals
        // what the caller got.
        if (folder->session)
            folder->session->Describe(info->path);
        return 0;
    } catch (...) {
        return 1;
    }
}

int Ex_ObtenerObjetoDeEntryID(KltexSession* session, KltexFolder** out, const KltexEntryIds* ids) {
    try {
        std::string relative;
        if (!out || !session || !session->RelativeOf(ids, relative))
            return 1;
        std::string path =
            relative.empty() ? session->storeFolder : session->storeFolder + "\\" + relative;
        DWORD attributes = GetFileAttributesA(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return 1;
        *out = session->Folder(
            path, std::string(static_cast<const char*>(ids->entryId), ids->entryIdSize));
        return 0;
    } catch (...) {
        return 1;
    }
}

int Ex_ObtenerCarpetaPrincipalByEntryID(KltexSession* session, KltexFolder** out,
                                        const KltexEntryIds* ids) {
    return Ex_ObtenerObjetoDeEntryID(session, out, ids);
}

// The parent is not consulted, since the identifier carries the whole path below the store.
int Ex_ObtenerSubCarpetaByEntryID(KltexSession* session, KltexFolder*, KltexFolder** out,
                                  const KltexEntryIds* ids) {
    return Ex_ObtenerObjetoDeEntryID(session, out, ids);
}

int Ex_ObtenerMensajeByEntryID(KltexSession* session, KltexFolder* folder, const KltexEntryIds* ids,
                               KltexMessageRef** out, int) {
    try {
        if (!session || !folder || !out || !ids || !ids->entryId || !ids->entryIdSize)
            return 1;
        *out = nullptr;
        // One looked-up message is held per folder: the earlier one is released here even if this
        // lookup fails, so its pointer ends with this call.
        folder->DropFound();
        IMAPIFolder* opened = nullptr;
        if (HrOpenFolderByPath(folder->path.c_str(), &opened) != S_OK || !opened)
            return 1;
        IUnknown* unknown = nullptr;
        ULONG type = 0;
        HRESULT r = opened->OpenEntry(ids->entryIdSize,
                                      reinterpret_cast<LPENTRYID>(const_cast<void*>(ids->entryId)),
                                      nullptr, MAPI_BEST_ACCESS, &type, &unknown);
        opened->Release();
        if (r != S_OK || type != MAPI_MESSAGE) {
            if (unknown)
                unknown->Release();
            return 1;
        }
        // The reference OpenEntry gave passes to the folder and is released by DropFound; the cast
        // rests on the type check above.
        folder->found = static_cast<IMessage*>(unknown);
        kltex::NoteWalkedMessage(folder->found);
        *out = folder->found;
        return 0;
    } catch (...) {
        return 1;
    }
}

int Ex_GuardarFicheroAttach(KltexAttachment*, int) {
    return 0;
}

} // extern "C"

// The last number is the argument bytes a stdcall function pops in 32-bit code: five arguments of
// 4 bytes make 20. It has to follow a change of the parameters.
WL_EXPORT_STDCALL(Ex_AbrirSesion, _Ex_AbrirSesion, 20);
WL_EXPORT_STDCALL(Ex_CerrarSesion, _Ex_CerrarSesion, 4);
WL_EXPORT_STDCALL(Ex_ObtenerNombrePerfil, _Ex_ObtenerNombrePerfil, 8);
WL_EXPORT_STDCALL(Ex_ObtenerCarpetasPrincipales, _Ex_ObtenerCarpetasPrincipales, 16);
WL_EXPORT_STDCALL(Ex_ObtenerCarpetasPrincipalesEx, _Ex_ObtenerCarpetasPrincipalesEx, 20);
WL_EXPORT_STDCALL(Ex_ObtenerCarpetaEspecifica, _Ex_ObtenerCarpetaEspecifica, 12);
WL_EXPORT_STDCALL(Ex_ObtenerCarpetaEspecificaEx, _Ex_ObtenerCarpetaEspecificaEx, 16);
WL_EXPORT_STDCALL(Ex_ObtenerSubCarpetas, _Ex_ObtenerSubCarpetas, 12);
WL_EXPORT_STDCALL(Ex_ObtenerInfoCarpeta, _Ex_ObtenerInfoCarpeta, 8);
WL_EXPORT_STDCALL(Ex_ObtenerObjetoDeEntryID, _Ex_ObtenerObjetoDeEntryID, 12);
WL_EXPORT_STDCALL(Ex_ObtenerCarpetaPrincipalByEntryID, _Ex_ObtenerCarpetaPrincipalByEntryID, 12);
WL_EXPORT_STDCALL(Ex_ObtenerSubCarpetaByEntryID, _Ex_ObtenerSubCarpetaByEntryID, 16);
WL_EXPORT_STDCALL(Ex_ObtenerMensajeByEntryID, _Ex_ObtenerMensajeByEntryID, 20);
WL_EXPORT_STDCALL(Ex_GuardarFicheroAttach, _Ex_GuardarFicheroAttach, 8);
