// Folders: a folder of the store folder, its ".eml" messages and its subfolders.
#include "objects.h"
#include "table.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <set>

namespace mapi32 {

// Lowers the case byte by byte; the cast to unsigned char is needed because tolower is undefined
// for negative values, which a plain char gives for bytes above 0x7F. ListFolder stores side file
// names in this folded form, so a lookup, as in Props and LoadMessage, must fold its name here too
// or it misses the match.
std::string FoldedName(std::string name) {
    for (char& c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

namespace {

// Folds only the tail of the name, so `suffix` itself has to be given in lower case: "NOTE.EML"
// matches ".eml", but a suffix of ".EML" would match nothing.
bool EndsWith(const std::string& name, const char* suffix) {
    size_t n = std::strlen(suffix);
    return name.size() >= n && FoldedName(name.substr(name.size() - n)) == suffix;
}

// What one listing of a folder holds, names sorted: its messages (".eml" files), its
// subfolders and its side files.
struct Listing {
    // Leaf names in the case the disk gives them; callers add the folder with Join.
    std::vector<std::string> messages, folders;
    SideListing sides;
};

// Makes one pass over the directory and sorts the entries into the three lists. `path` is the
// place on disk, while `relative` is only recorded in the side listing, so that LoadMessage can
// tell which folder the listing describes. A folder that can't be read gives an empty listing, not
// an error.
Listing ListFolder(const std::string& path, const std::string& relative) {
    Listing out;
    out.sides.folder = relative;
    WIN32_FIND_DATAA found{};
    HANDLE find = FindFirstFileA((path + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return out;
    do {
        std::string name = found.cFileName;
        bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // Names with a leading dot are left out of both lists, which also drops the "." and ".."
        // entries every listing brings. CreateFolder refuses such names for the same reason: the
        // new folder would not be listed.
        bool plain = IsPlainName(name) && name[0] != '.';
        if (isFolder && plain)
            out.folders.push_back(name);
        else if (!isFolder && plain && EndsWith(name, ".eml"))
            out.messages.push_back(name);
        // Tested apart from the chain above, because a side file is recorded whether or not its
        // name is plain.
        if (!isFolder && EndsWith(name, ".props"))
            out.sides.names.insert(FoldedName(name));
    } while (FindNextFileA(find, &found));
    FindClose(find);
    // FindNextFile promises no order, so sorting gives the table rows a steady one. The comparison
    // is by bytes: "B.eml" comes before "a.eml".
    std::sort(out.messages.begin(), out.messages.end());
    std::sort(out.folders.begin(), out.folders.end());
    return out;
}

// The store folder is "", and joining to it must not give a leading backslash: "" and "Inbox" give
// "Inbox", "Inbox" and "Work" give "Inbox\Work".
std::string Join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "\\" + name;
}

// The messages of an entry list that belong to `folder`.
bool MessagesOf(const std::shared_ptr<Store>& store, const std::string& folder, void* list,
                std::vector<std::string>& out) {
    // All or nothing: one identifier that doesn't parse, isn't a message or lies in another folder
    // fails the whole list, so the callers touch no file for a partly valid request. An empty list
    // succeeds even with a null array. On failure `out` may already hold some names and must not
    // be used.
    auto* entries = static_cast<ENTRYLIST*>(list);
    if (!entries || (entries->cValues && !entries->lpbin))
        return false;
    for (ULONG i = 0; i < entries->cValues; ++i) {
        char kind = 0;
        std::string relative;
        if (!store->ParseEntryId(entries->lpbin[i].lpb, entries->lpbin[i].cb, kind, relative) ||
            kind != kMessageEntry || ParentOf(relative) != folder)
            return false;
        out.push_back(relative);
    }
    return true;
}

// A folder is just its store and a relative path; nothing about its content is cached except the
// side file names of the last contents listing. Each table or property request therefore looks at
// the disk again, and changes made by other programs show up on the next request.
class FolderObject final : public PropObject<IMAPIFolder> {
public:
    FolderObject(std::shared_ptr<Store> store, std::string relative)
        : PropObject<IMAPIFolder>(std::move(store)), relative_(std::move(relative)) {}

    const std::string& relative() const { return relative_; }

    STDMETHOD(GetContentsTable)(ULONG flags, IMAPITable** table) override {
        if (!table)
            return MAPI_E_INVALID_PARAMETER;
        try {
            // A row holds the message's entry identifier until another column is asked for:
            // listing a folder reads no message.
            auto names = std::make_shared<std::vector<std::string>>();
            std::vector<Row> rows;
            // The messages opened through this folder after the listing read the side files
            // it found.
            Listing listing = ListFolder(store().PathOf(relative_), relative_);
            // Replaces what an earlier listing found. OpenEntry hands this on to the opening of a
            // message, where a name missing from it saves a read of the side file.
            sides_ = std::make_shared<SideListing>(std::move(listing.sides));
            for (const std::string& name : listing.messages) {
                names->push_back(Join(relative_, name));
                rows.push_back(
                    {BinaryProp(PR_ENTRYID, store().EntryId(kMessageEntry, names->back()))});
            }
            // Hides the store() method from here on, which is why the loop above comes first. The
            // callback below holds this reference and the shared names instead of `this`, so it
            // doesn't depend on the folder object staying alive. Row i and name i were pushed
            // together, so the index fits both.
            std::shared_ptr<Store> store = storeRef();
            *table =
                new Table(std::move(rows),
                          {PR_ENTRYID, PR_SUBJECT, PR_MESSAGE_FLAGS, PR_LAST_MODIFICATION_TIME},
                          (flags & MAPI_UNICODE) != 0,
                          [store, names](size_t i) { return MessageSummary(store, (*names)[i]); });
            return S_OK;
        } catch (...) {
            return MAPI_E_CALL_FAILED;
        }
    }
    STDMETHOD(GetHierarchyTable)(ULONG flags, IMAPITable** table) override {
        if (!table)
            return MAPI_E_INVALID_PARAMETER;
        try {
            // A row holds the folder's entry identifier and name until another column is
            // asked for: its counts read the folder's messages.
            auto names = std::make_shared<std::vector<std::string>>();
            std::vector<Row> rows;
            for (const std::string& name :
                 ListFolder(store().PathOf(relative_), relative_).folders) {
                names->push_back(Join(relative_, name));
                rows.push_back(
                    {BinaryProp(PR_ENTRYID, store().EntryId(kFolderEntry, names->back())),
                     TextProp(PR_DISPLAY_NAME, name)});
            }
            std::shared_ptr<Store> store = storeRef();
            *table = new Table(std::move(rows), {PR_ENTRYID, PR_DISPLAY_NAME, PR_SUBFOLDERS},
                               (flags & MAPI_UNICODE) != 0, [store, names](size_t i) {
                                   // A temporary folder object on the stack works out the full
                                   // properties of one subfolder, counts included; it is never
                                   // handed out, so no reference counting is involved.
                                   FolderObject child(store, (*names)[i]);
                                   return child.Properties();
                               });
            return S_OK;
        } catch (...) {
            return MAPI_E_CALL_FAILED;
        }
    }
    STDMETHOD(OpenEntry)
    (ULONG size, LPENTRYID id, LPCIID, ULONG flags, ULONG* type, IUnknown** out) override {
        // No identifier means the folder itself, so its own identifier is put in. The side listing
        // is passed only in the other case, since it helps with opening messages.
        if (!id)
            return OpenStoreEntry(storeRef(), size, store().EntryId(kFolderEntry, relative_).data(),
                                  flags, type, out);
        return OpenStoreEntry(storeRef(), size, id, flags, type, out, sides_.get());
    }
    STDMETHOD(SetSearchCriteria)(SRestriction*, void*, ULONG) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(GetSearchCriteria)(ULONG, SRestriction**, void**, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }

    STDMETHOD(CreateMessage)(LPCIID, ULONG, IMessage** message) override {
        if (!message)
            return MAPI_E_INVALID_PARAMETER;
        try {
            // The MIME library has to be set up before the first message object is made.
            mailstore::InitMime();
            // The new message lives in memory only: `relative` stays empty until its first save
            // picks a file name in this folder. MessageData gives up the MIME object in its
            // destructor, so nothing leaks if NewMessage throws.
            auto data = std::make_shared<MessageData>();
            data->store = storeRef();
            data->folder = relative_;
            data->isNew = true;
            data->mime = g_mime_message_new(TRUE);
            *message = NewMessage(std::move(data));
            return S_OK;
        } catch (...) {
            return MAPI_E_CALL_FAILED;
        }
    }

    // Copies (or with MESSAGE_MOVE moves) messages of this folder, with their side files,
    // into another folder of the same store; a name taken there gets a number.
    STDMETHOD(CopyMessages)
    (void* list, LPCIID, void* destination, ULONG, IMAPIProgress*, ULONG flags) override {
        try {
            // The destination has to be a folder object of this library, and must share the very
            // same Store object, since the comparison is by pointer. A folder from
            // HrOpenFolderByPath has a Store of its own and is refused even when it lies in the
            // same directory.
            auto* target = dynamic_cast<FolderObject*>(static_cast<IMAPIFolder*>(destination));
            std::vector<std::string> messages;
            if (!target || target->storeRef() != storeRef() ||
                !MessagesOf(storeRef(), relative_, list, messages))
                return MAPI_E_INVALID_PARAMETER;
            bool allDone = true;
            for (const std::string& from : messages) {
                std::string leaf = LeafOf(from), to = Join(target->relative_, leaf);
                // Tries the plain name first, then numbered ones: with "a.eml" and "a-1.eml"
                // taken, the message becomes "a-2.eml". The 4 cut off is the length of ".eml".
                // After "-999" the search stops without a check, and the copy or move below fails
                // if that name is taken too.
                for (int n = 1;
                     to != from &&
                     GetFileAttributesA(store().PathOf(to).c_str()) != INVALID_FILE_ATTRIBUTES &&
                     n < 1000;
                     ++n)
                    to = Join(target->relative_,
                              leaf.substr(0, leaf.size() - 4) + "-" + std::to_string(n) + ".eml");
                // Source and target are the same file when the destination is this folder; such a
                // message is left alone and counts as done.
                if (to == from)
                    continue;
                std::string src = store().PathOf(from), dst = store().PathOf(to);
                // Both paths are dropped from the cache: the source may vanish, and the target
                // path may still have a summary from a message that once had that name.
                ForgetSummary(src);
                ForgetSummary(dst);
                // Neither call overwrites: a move with no flags fails on an existing file, and so
                // does a copy with its last argument TRUE. A file that appeared after the name
                // search is thus kept, and the message is reported as not done.
                bool ok = (flags & MESSAGE_MOVE) ? MoveFileExA(src.c_str(), dst.c_str(), 0)
                                                 : CopyFileA(src.c_str(), dst.c_str(), TRUE);
                if (!ok) {
                    allDone = false;
                    continue;
                }
                // The side file follows only after its message has arrived. Here overwriting is
                // wanted: the message name was free, so a side file already at the target belongs
                // to no message there.
                std::string side = mailstore::SidePath(src);
                if (GetFileAttributesA(side.c_str()) != INVALID_FILE_ATTRIBUTES) {
                    if (flags & MESSAGE_MOVE)
                        MoveFileExA(side.c_str(), mailstore::SidePath(dst).c_str(),
                                    MOVEFILE_REPLACE_EXISTING);
                    else
                        CopyFileA(side.c_str(), mailstore::SidePath(dst).c_str(), FALSE);
                }
            }
            return allDone ? S_OK : MAPI_W_ERRORS_RETURNED;
        } catch (...) {
            return MAPI_E_CALL_FAILED;
        }
    }

    STDMETHOD(DeleteMessages)(void* list, ULONG, IMAPIProgress*, ULONG) override {
        try {
            std::vector<std::string> messages;
            if (!MessagesOf(storeRef(), relative_, list, messages))
                return MAPI_E_INVALID_PARAMETER;
            bool allDone = true;
            for (const std::string& m : messages) {
                std::string path = store().PathOf(m);
                // The cached summary goes first, then the side file, then the message.
                ForgetSummary(path);
                DeleteFileA(mailstore::SidePath(path).c_str());
                // The delete stands on the left of && so that it runs for every message, even
                // after an earlier one failed. Only this result counts; deleting a side file that
                // doesn't exist is no error.
                allDone = DeleteFileA(path.c_str()) && allDone;
            }
            return allDone ? S_OK : MAPI_W_ERRORS_RETURNED;
        } catch (...) {
            return MAPI_E_CALL_FAILED;
        }
    }

    STDMETHOD(CreateFolder)
    (ULONG, LPSTR name, LPSTR, LPCIID, ULONG flags, IMAPIFolder** folder) override {
        if (!name || !folder)
            return MAPI_E_INVALID_PARAMETER;
        *folder = nullptr;
        try {
            // With MAPI_UNICODE the LPSTR parameter really points to wide characters, hence the
            // cast. Either way the name is UTF-8 from here on.
            std::string leaf = (flags & MAPI_UNICODE)
                                   ? Utf8FromWide(reinterpret_cast<const WCHAR*>(name))
                                   : Utf8FromAnsi(name);
            if (!IsPlainName(leaf) || leaf[0] == '.')
                return MAPI_E_INVALID_PARAMETER;
            std::string relative = Join(relative_, leaf), path = store().PathOf(relative);
            // Creating first and asking afterwards leaves no gap in which another process could
            // make the folder between check and creation. After a failure, a directory at that
            // path means it already existed, which is a success with OPEN_IF_EXISTS and a
            // collision without it. A file of that name, or nothing there, is a plain failure.
            if (!CreateDirectoryA(path.c_str(), nullptr)) {
                DWORD attributes = GetFileAttributesA(path.c_str());
                if (attributes == INVALID_FILE_ATTRIBUTES ||
                    !(attributes & FILE_ATTRIBUTE_DIRECTORY))
                    return MAPI_E_CALL_FAILED;
                if (!(flags & OPEN_IF_EXISTS))
                    return MAPI_E_COLLISION;
            }
            *folder = NewFolder(storeRef(), relative);
            return S_OK;
        } catch (...) {
            return MAPI_E_CALL_FAILED;
        }
    }
    STDMETHOD(CopyFolder)
    (ULONG, LPENTRYID, LPCIID, void*, LPSTR, ULONG, IMAPIProgress*, ULONG) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(DeleteFolder)(ULONG, LPENTRYID, ULONG, IMAPIProgress*, ULONG) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(SetReadFlags)(void*, ULONG, IMAPIProgress*, ULONG) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(GetMessageStatus)(ULONG, LPENTRYID, ULONG, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(SetMessageStatus)(ULONG, LPENTRYID, ULONG, ULONG, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHOD(SaveContentsSort)(SSortOrderSet*, ULONG) override { return MAPI_E_NO_SUPPORT; }
    STDMETHOD(EmptyFolder)(ULONG, IMAPIProgress*, ULONG) override { return MAPI_E_NO_SUPPORT; }

protected:
    bool Own(REFIID riid) const override {
        return riid == IID_IMAPIFolder || riid == IID_IMAPIContainer;
    }
    std::vector<Prop> Properties() override { return Props(true); }
    // The counts only when one of them is asked for: they list the folder (once).
    std::vector<Prop> PropertiesFor(const std::vector<ULONG>& wanted) override {
        // Asking for any one of the four brings all of them, as they come from the same listing.
        return Props(Wants(
            wanted, {PR_CONTENT_COUNT, PR_CONTENT_UNREAD, PR_SUBFOLDERS, PR_FOLDER_CHILD_COUNT}));
    }

    // Builds the property list afresh on each call. With `counts` false it returns before touching
    // the disk, so asking for a name or an identifier stays cheap.
    std::vector<Prop> Props(bool counts) {
        std::vector<Prop> out;
        out.push_back(LongProp(PR_OBJECT_TYPE, MAPI_FOLDER));
        out.push_back(LongProp(PR_FOLDER_TYPE, FOLDER_GENERIC));
        out.push_back(BinaryProp(PR_ENTRYID, store().EntryId(kFolderEntry, relative_)));
        out.push_back(BinaryProp(PR_STORE_ENTRYID, store().EntryId(kStoreEntry, "")));
        // The store folder has no parent inside the store, so the property is left out there. Its
        // display name is a fixed text for the same reason: an empty path has no leaf.
        if (!relative_.empty())
            out.push_back(
                BinaryProp(PR_PARENT_ENTRYID, store().EntryId(kFolderEntry, ParentOf(relative_))));
        out.push_back(TextProp(PR_DISPLAY_NAME, relative_.empty()
                                                    ? std::string("Top of Information Store")
                                                    : LeafOf(relative_)));
        if (!counts)
            return out;
        std::string path = store().PathOf(relative_);
        Listing listing = ListFolder(path, relative_);
        // Only the side files there are are read: a message without one is unread.
        size_t unread = 0;
        // The `||` order matters: ReadSide runs only if the listing has the side file. With three
        // messages, one without a side file, one marked "1" and one with no mark, `unread` ends at
        // 2. The subscript on the returned map gives an empty text for a missing key, which counts
        // as unread.
        for (const std::string& m : listing.messages)
            if (!listing.sides.names.count(FoldedName(mailstore::SidePath(m))) ||
                mailstore::ReadSide(path + "\\" + m)["@Read"] != "1")
                ++unread;
        out.push_back(LongProp(PR_CONTENT_COUNT, LONG(listing.messages.size())));
        out.push_back(LongProp(PR_CONTENT_UNREAD, LONG(unread)));
        out.push_back(LongProp(PR_SUBFOLDERS, listing.folders.empty() ? 0 : 1));
        out.push_back(LongProp(PR_FOLDER_CHILD_COUNT, LONG(listing.folders.size())));
        return out;
    }

private:
    // Path below the store folder with backslashes and no leading one, such as "Inbox\Work"; "" is
    // the store folder itself. It is what entry identifiers are made from.
    std::string relative_;
    // Null until GetContentsTable has run. It describes the moment of that listing, not the
    // present, which is why Save reads the side file again before it writes.
    std::shared_ptr<const SideListing> sides_; // of the last contents listing
};

} // namespace

IMAPIFolder* NewFolder(std::shared_ptr<Store> store, std::string relative) {
    return new FolderObject(std::move(store), std::move(relative));
}

} // namespace mapi32
