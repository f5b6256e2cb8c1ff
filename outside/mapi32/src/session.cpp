// Profile administration, the session of a logon and its message store.
#include "objects.h"
#include "sending.h"
#include "table.h"

#include <cstring>

namespace mapi32 {

// Turns an entry identifier into a live object. ParseEntryId yields a kind and a path relative to
// the store folder; the kind then picks a store, folder or message object. On failure *out stays
// null and *objectType is not written, since the type is set only beside a successful return.
HRESULT OpenStoreEntry(const std::shared_ptr<Store>& store, ULONG size, const void* entryId,
                       ULONG flags, ULONG* objectType, IUnknown** out, const SideListing* sides) {
    if (!out)
        return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    // LoadMessage, the string work and the allocations can throw, and a C++ exception must not
    // cross a COM interface, so everything that builds an object stays inside this block.
    try {
        // These initial values are the answer for a null entryId: kind folder with an empty path,
        // which PathOf maps to the store folder itself. A caller passing no identifier therefore
        // gets the root folder.
        char kind = kFolderEntry;
        std::string relative;
        if (entryId && !store->ParseEntryId(entryId, size, kind, relative))
            return MAPI_E_INVALID_ENTRYID;
        // For example, kind 'F' with "Inbox" gives the store folder plus "\Inbox", which must
        // exist on disk as a directory below.
        std::string path = store->PathOf(relative);
        if (kind == kStoreEntry) {
            *out = NewMsgStore(store);
            if (objectType)
                *objectType = MAPI_STORE;
            return S_OK;
        }
        // An identifier holds only a path, so it can outlive its folder. The disk is asked on each
        // open, and a plain file at that path counts as not found too.
        if (kind == kFolderEntry) {
            DWORD attributes = GetFileAttributesA(path.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
                return MAPI_E_NOT_FOUND;
            *out = NewFolder(store, relative);
            if (objectType)
                *objectType = MAPI_FOLDER;
            return S_OK;
        }
        // What remains is kMessageEntry, because ParseEntryId refuses any other kind. A null
        // result means the message could not be loaded and is reported as not found; sides goes to
        // LoadMessage unchanged.
        auto data = LoadMessage(store, relative, sides);
        if (!data)
            return MAPI_E_NOT_FOUND;
        (void)flags;
        *out = NewMessage(std::move(data));
        if (objectType)
            *objectType = MAPI_MESSAGE;
        return S_OK;
    } catch (...) {
        return MAPI_E_CALL_FAILED;
    }
}

namespace {

// Path relative to the store folder, used both to create the directory and to build its entry
// identifier, so the two must stay the same string.
constexpr char kInbox[] = "Inbox";

// Compares parsed identifiers rather than raw bytes, so folder "Inbox" equals folder "INBOX", as
// Windows paths ignore case. The kind must match as well: the store and its root folder both have
// an empty path but differ as 'S' and 'F'. An identifier that is null, malformed or from another
// store makes the result false, even when compared with itself.
bool SameIds(const std::shared_ptr<Store>& store, ULONG size1, LPENTRYID id1, ULONG size2,
             LPENTRYID id2) {
    char k1 = 0, k2 = 0;
    std::string r1, r2;
    return store->ParseEntryId(id1, size1, k1, r1) && store->ParseEntryId(id2, size2, k2, r2) &&
           k1 == k2 && _stricmp(r1.c_str(), r2.c_str()) == 0;
}

// The message store object. It keeps no state of its own beyond the shared Store given to
// PropObject; opening and comparing go through the same helpers the session uses, so both accept
// the same identifiers.
class MsgStoreObject final : public PropObject<IMsgStore> {
public:
    explicit MsgStoreObject(std::shared_ptr<Store> store)
        : PropObject<IMsgStore>(std::move(store)) {}

    STDMETHOD(Advise)(ULONG, LPENTRYID, ULONG, IMAPIAdviseSink*, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(Unadvise)(ULONG) override { return MAPI_E_NO_SUPPORT; }
    // An identifier that cannot be parsed is not an error here: the call succeeds with *result set
    // to 0.
    STDMETHOD(CompareEntryIDs)
    (ULONG size1, LPENTRYID id1, ULONG size2, LPENTRYID id2, ULONG, ULONG* result) override {
        if (!result)
            return MAPI_E_INVALID_PARAMETER;
        *result = SameIds(storeRef(), size1, id1, size2, id2);
        return S_OK;
    }
    // A null identifier is let through and opens the root folder, unlike the session's OpenEntry,
    // which refuses it.
    STDMETHOD(OpenEntry)
    (ULONG size, LPENTRYID id, LPCIID, ULONG flags, ULONG* type, IUnknown** out) override {
        return OpenStoreEntry(storeRef(), size, id, flags, type, out);
    }
    STDMETHOD(SetReceiveFolder)(LPSTR, ULONG, ULONG, LPENTRYID) override {
        return MAPI_E_NO_SUPPORT;
    }
    // Every message class is received in "Inbox" (made when the store has none).
    STDMETHOD(GetReceiveFolder)
    (LPSTR, ULONG, ULONG* size, LPENTRYID* id, LPSTR* explicitClass) override {
        // Both outputs are needed, since the identifier is useless without its length. They are
        // cleared first and filled only once the copy exists, so a failed allocation leaves zero
        // and null.
        if (!size || !id)
            return MAPI_E_INVALID_PARAMETER;
        *size = 0;
        *id = nullptr;
        if (explicitClass)
            *explicitClass = nullptr;
        // When the folder already exists this call fails and changes nothing, which is the normal
        // case, so its result is not examined.
        CreateDirectoryA(store().PathOf(kInbox).c_str(), nullptr);
        std::string bytes = store().EntryId(kFolderEntry, kInbox);
        void* p = nullptr;
        // The caller receives this buffer, as bytes is destroyed on return. For "Inbox" it is 42
        // bytes long: a 36-byte prefix, one byte of kind and five of path.
        if (Allocate(ULONG(bytes.size()), &p) != S_OK)
            return MAPI_E_NOT_ENOUGH_MEMORY;
        std::memcpy(p, bytes.data(), bytes.size());
        *size = ULONG(bytes.size());
        *id = static_cast<LPENTRYID>(p);
        // The class string is optional: when its allocation fails the pointer goes back to null
        // and the call still succeeds with the folder identifier.
        if (explicitClass && Allocate(1, reinterpret_cast<void**>(explicitClass)) != S_OK)
            *explicitClass = nullptr;
        return S_OK;
    }
    STDMETHOD(GetReceiveFolderTable)(ULONG, IMAPITable**) override { return MAPI_E_NO_SUPPORT; }
    // Logging off has nothing to release here; the Store lives until the last object sharing it is
    // gone.
    STDMETHOD(StoreLogoff)(ULONG*) override { return S_OK; }
    STDMETHOD(AbortSubmit)(ULONG, LPENTRYID, ULONG) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(GetOutgoingQueue)(ULONG, IMAPITable**) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(SetLockState)(IMessage*, ULONG) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(FinishedMsg)(ULONG, ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(NotifyNewMail)(void*) override { return MAPI_E_NO_SUPPORT; }

protected:
    bool Own(REFIID riid) const override { return riid == IID_IMsgStore; }
    // Builds the list afresh on each call. The store's own identifier serves as both PR_ENTRYID
    // and PR_STORE_ENTRYID, and the message subtree is the store folder itself, a folder entry
    // with an empty path.
    std::vector<Prop> Properties() override {
        std::vector<Prop> out = {
            LongProp(PR_OBJECT_TYPE, MAPI_STORE),
            BinaryProp(PR_ENTRYID, store().EntryId(kStoreEntry, "")),
            BinaryProp(PR_STORE_ENTRYID, store().EntryId(kStoreEntry, "")),
            TextProp(PR_DISPLAY_NAME, store().profile()),
            BinaryProp(PR_IPM_SUBTREE_ENTRYID, store().EntryId(kFolderEntry, ""))};
        // SendingFolders may create the outbox and sent-items folders, so asking for the
        // properties can write to disk.
        for (Prop& p : SendingFolders(store()))
            out.push_back(std::move(p));
        return out;
    }
};

// The session of one logon, bound to a single Store. The objects it opens share that Store through
// the shared pointer, so they stay usable after the session is released.
class SessionObject final : public RefCounted<IMAPISession> {
public:
    MAPI32_NO_LAST_ERROR
    explicit SessionObject(std::shared_ptr<Store> store) : store_(std::move(store)) {}

    STDMETHOD(GetMsgStoresTable)(ULONG flags, IMAPITable** table) override {
        if (!table)
            return MAPI_E_INVALID_PARAMETER;
        // A session has exactly one store, so the table has one row and that row is the default.
        // The row also carries PR_OBJECT_TYPE, which is not in the column list passed to the
        // table.
        Row row = {BinaryProp(PR_ENTRYID, store_->EntryId(kStoreEntry, "")),
                   TextProp(PR_DISPLAY_NAME, store_->profile()), LongProp(PR_DEFAULT_STORE, 1),
                   LongProp(PR_OBJECT_TYPE, MAPI_STORE)};
        *table = new Table({row}, {PR_ENTRYID, PR_DISPLAY_NAME, PR_DEFAULT_STORE},
                           (flags & MAPI_UNICODE) != 0);
        return S_OK;
    }
    STDMETHOD(OpenMsgStore)
    (ULONG, ULONG size, LPENTRYID id, LPCIID, ULONG, IMsgStore** out) override {
        if (!out)
            return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        char kind = 0;
        std::string relative;
        // Only a store identifier will do: a valid folder or message identifier of this store is
        // refused as well, and so is null, which ParseEntryId rejects.
        if (!store_->ParseEntryId(id, size, kind, relative) || kind != kStoreEntry)
            return MAPI_E_INVALID_ENTRYID;
        *out = NewMsgStore(store_);
        return S_OK;
    }
    STDMETHOD(OpenAddressBook)(ULONG, LPCIID, ULONG, void** book) override {
        // The qualifier is required: inside the class the plain name finds this method, which
        // hides the free function.
        return mapi32::OpenAddressBook(store_, book);
    }
    STDMETHOD(OpenProfileSection)(const void*, LPCIID, ULONG, void**) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(GetStatusTable)(ULONG, IMAPITable**) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(OpenEntry)
    (ULONG size, LPENTRYID id, LPCIID, ULONG flags, ULONG* type, IUnknown** out) override {
        // Without this test a null identifier would open the root folder, because OpenStoreEntry
        // treats null that way.
        if (!id)
            return MAPI_E_INVALID_ENTRYID;
        return OpenStoreEntry(store_, size, id, flags, type, out);
    }
    STDMETHOD(CompareEntryIDs)
    (ULONG size1, LPENTRYID id1, ULONG size2, LPENTRYID id2, ULONG, ULONG* result) override {
        if (!result)
            return MAPI_E_INVALID_PARAMETER;
        *result = SameIds(store_, size1, id1, size2, id2);
        return S_OK;
    }
    STDMETHOD(Advise)(ULONG, LPENTRYID, ULONG, IMAPIAdviseSink*, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(Unadvise)(ULONG) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(MessageOptions)(ULONG, ULONG, LPSTR, IMessage*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(QueryDefaultMessageOpt)(LPSTR, ULONG, ULONG*, LPSPropValue*) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(EnumAdrTypes)(ULONG, ULONG*, LPSTR**) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(QueryIdentity)(ULONG*, LPENTRYID*) override { return MAPI_E_NO_SUPPORT; }
    // Objects already opened are not closed; each lives until its own references are released.
    STDMETHOD(Logoff)(ULONG, ULONG, ULONG) override { return S_OK; }
    STDMETHOD(SetDefaultStore)(ULONG, ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(AdminServices)(ULONG, void**) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(ShowForm)
    (ULONG, IMsgStore*, IMAPIFolder*, LPCIID, ULONG, IMessage*, ULONG, ULONG, ULONG, ULONG,
     LPSTR) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(PrepareForm)(LPCIID, IMessage*, ULONG*) override { return MAPI_E_NO_SUPPORT; }

protected:
    // Asked by QueryInterface after IID_IUnknown, so these two are the interfaces a session
    // answers.
    bool Accepts(REFIID riid) const override { return riid == IID_IMAPISession; }

private:
    std::shared_ptr<Store> store_;
};

// Profile administration, read-only: profiles can be listed, while creating, changing or deleting
// them is not supported. It holds no state.
class ProfAdminObject final : public RefCounted<IProfAdmin> {
public:
    MAPI32_NO_LAST_ERROR
    STDMETHOD(GetProfileTable)(ULONG flags, IMAPITable** table) override {
        if (!table)
            return MAPI_E_INVALID_PARAMETER;
        try {
            std::vector<Row> rows;
            // The registry is read again for each table, so a new table shows current profiles
            // while an existing one keeps its rows. With no usable profile the table is empty and
            // the call still succeeds.
            for (const Profile& p : ReadProfiles())
                rows.push_back({TextProp(PR_DISPLAY_NAME, p.name),
                                LongProp(PR_DEFAULT_PROFILE, p.isDefault ? 1 : 0)});
            *table = new Table(std::move(rows), {PR_DISPLAY_NAME, PR_DEFAULT_PROFILE},
                               (flags & MAPI_UNICODE) != 0);
            return S_OK;
        } catch (...) {
            return MAPI_E_CALL_FAILED;
        }
    }
    STDMETHOD(CreateProfile)(LPSTR, LPSTR, ULONG, ULONG) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(DeleteProfile)(LPSTR, ULONG) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(ChangeProfilePassword)(LPSTR, LPSTR, LPSTR, ULONG) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(CopyProfile)(LPSTR, LPSTR, LPSTR, ULONG, ULONG) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(RenameProfile)(LPSTR, LPSTR, LPSTR, ULONG, ULONG) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(SetDefaultProfile)(LPSTR, ULONG) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(AdminServices)(LPSTR, LPSTR, ULONG, ULONG, void**) override {
        return MAPI_E_NO_SUPPORT;
    }

protected:
    bool Accepts(REFIID riid) const override { return riid == IID_IProfAdmin; }
};

} // namespace

IProfAdmin* NewProfAdmin() {
    return new ProfAdminObject();
}
// The new object starts with a reference count of one, which belongs to the caller and must be
// given back with Release.
IMAPISession* NewSession(std::shared_ptr<Store> store) {
    return new SessionObject(std::move(store));
}
IMsgStore* NewMsgStore(std::shared_ptr<Store> store) {
    return new MsgStoreObject(std::move(store));
}

} // namespace mapi32
