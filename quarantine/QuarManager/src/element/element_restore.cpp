// Restore: the element's files, directories and registry entries back, in place when nothing
// would be overwritten, else into the element's own restore folder; then the element goes.
#include "account.h"
#include "codes.h"
#include "element.h"
#include "restore_apply.h"
#include "text.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace qelement {

namespace {

// The cleaning subsystem's users in this process.
struct PurgixUse {
    // Guards the other fields while users come and go; the subsystem calls of a running restore
    // are made without it.
    std::mutex lock;
    uint32_t count = 0;
    std::unique_ptr<bind::SmartCleaning> scs;
    // The context the subsystem was initialized with, kept because the last user to leave may
    // belong to another host than the first.
    void* context = nullptr;
};

PurgixUse& purgix() {
    static PurgixUse p;
    return p;
}

// The first user loads and initializes the subsystem, later ones only raise the count. The count
// becomes 1 after everything has succeeded, so a failed attempt leaves it at 0 and the next caller
// starts afresh.
int acquire_purgix(ElementHost& host) {
    PurgixUse& p = purgix();
    std::lock_guard<std::mutex> g(p.lock);
    if (p.count > 0) {
        ++p.count;
        return 0;
    }
    try {
        p.scs = std::make_unique<bind::SmartCleaning>(Utf8ToAnsi(host.EngineFolder()).c_str());
    } catch (const DllException& e) {
        return static_cast<int>(e.GetErrorCode());
    } catch (...) {
        return GetLastError() ? static_cast<int>(GetLastError()) : kUnexpected;
    }
    int r = p.scs->SCS_InitializePurgixSubsystem(host.Context(), 0, 1);
    if (r != 0) {
        p.scs.reset();
        return r;
    }
    p.context = host.Context();
    p.count = 1;
    return 0;
}

// Drops one use and frees the subsystem with the last: a count of 2 just becomes 1, a count of 1
// frees it and becomes 0. Exceptions are swallowed, so the result of a restore is not replaced by
// one from the release.
int release_purgix() {
    try {
        PurgixUse& p = purgix();
        std::lock_guard<std::mutex> g(p.lock);
        if (p.count <= 1 && p.scs) {
            p.scs->SCS_FreePurgixSubsystem(p.context);
            p.scs.reset();
        }
        if (p.count > 0)
            --p.count;
    } catch (...) {
    }
    return 0;
}

// The parent with its closing backslash: "C:\a\b\" gives "C:\a\". Trailing backslashes go first,
// so a drive root such as "C:\" has no parent and gives an empty text.
std::string parent_of(const std::string& path) {
    std::string p = path;
    while (!p.empty() && p.back() == '\\')
        p.pop_back();
    size_t s = p.rfind('\\');
    return s == std::string::npos ? std::string() : WithBackslash(p.substr(0, s));
}

bool same_path(const std::string& a, const std::string& b) {
    return EqualNoCase(WithBackslash(a), WithBackslash(b));
}

// False also for a plain file at that path and for a path whose attributes cannot be read.
bool folder_exists(const std::string& utf8) {
    DWORD a = GetFileAttributesA(Utf8ToAnsi(utf8).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The restore record of the cleaning subsystem (natural layout: pointers are words).
struct RestoreRecord {
    // Selects which words are used: 1 is a file (a4 open virtual file, a8 security), 2 a directory
    // (a4 path, a8 security), 3 a registry key (a12 path, a20 security), 4 a registry value (a4
    // type, a8 content, a12 key, a16 name).
    uint32_t kind;
    intptr_t a4;
    intptr_t a8;
    intptr_t a12;
    intptr_t a16;
    intptr_t a20;
};

// Reads a whole virtual file through the layer, bounded by its length.
bool read_content(bind::AnalysisSystem& as, void* ctx, void* vf, std::string& out) {
    int length = as.AS_VFFilelength(ctx, W(vf));
    if (length < 0)
        return false;
    out.assign(static_cast<size_t>(length), '\0');
    as.AS_VFSeek(ctx, W(vf), 0, 0);
    size_t done = 0;
    while (done < out.size()) {
        // A read may deliver less than asked, so the loop goes on from what is done. An end before
        // the reported length is a failure, while an empty file succeeds without any read.
        int n = as.AS_VFRead(ctx, W(out.data() + done), 1, static_cast<intptr_t>(out.size() - done),
                             W(vf));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    as.AS_VFSeek(ctx, W(vf), 0, 0);
    return true;
}

} // namespace

int QuarantineElement::RestoreFolderPath(const std::string& base, std::string& out) {
    if (base.empty())
        return kInvalidParameter;
    out = WithBackslash(base) + id_ + "\\";
    // The extra 1 is the terminator: a path of 1040 characters still fits, one of 1041 does not.
    return out.size() + 1 > 1041 ? kInsufficientBuffer : 0;
}

// Tells whether an in-place restore would meet something that exists or lack a parent to restore
// into. A missing parent is accepted when it is itself an entry of this element, since the restore
// creates it. The container must be open.
bool QuarantineElement::HasRestoreConflict() {
    ElementContainer& c = *container_;
    auto isKeyEntry = [&](const std::string& p) {
        for (uint32_t i = 0; i < c.RegistryKeyCount(); ++i)
            if (const RelatedDirectory* k = c.RegistryKey(i); k && same_path(k->path, p))
                return true;
        return false;
    };
    auto isDirEntry = [&](const std::string& p) {
        for (uint32_t i = 0; i < c.DirectoryCount(); ++i)
            if (const RelatedDirectory* d = c.Directory(i); d && same_path(d->path, p))
                return true;
        return false;
    };
    try {
        for (uint32_t i = 0; i < c.RegistryKeyCount(); ++i) {
            const RelatedDirectory* k = c.RegistryKey(i);
            if (!k)
                break;
            std::string parent = parent_of(k->path);
            if (RegistryKeyExists(k->path))
                return true;
            // The existence check gets the parent without its closing backslash; isKeyEntry
            // compares through same_path and accepts either form.
            std::string p = parent;
            if (!p.empty() && p.back() == '\\')
                p.pop_back();
            if (!RegistryKeyExists(p) && !isKeyEntry(parent))
                return true;
        }
        for (uint32_t i = 0; i < c.RegistryValueCount(); ++i) {
            const RelatedRegistryValue* v = c.RegistryValue(i);
            if (!v)
                break;
            bool keyExists = RegistryKeyExists(v->key);
            // A value fits when it is absent from an existing key, or when its key is an entry of
            // the element, which the loop above found missing and the restore will create. An
            // existing value, or a missing key that is no entry, is a conflict.
            if (!RegistryValueExists(v->key, v->name) && keyExists)
                continue;
            if (!isKeyEntry(v->key))
                return true;
        }
        for (uint32_t i = 0; i < c.DirectoryCount(); ++i) {
            const RelatedDirectory* d = c.Directory(i);
            if (!d)
                break;
            if (folder_exists(d->path))
                return true;
            if (!folder_exists(parent_of(d->path)) && !isDirEntry(parent_of(d->path)))
                return true;
        }
        bool system = IsLocalSystem();
        for (uint32_t i = 0; i < c.ComponentCount(); ++i) {
            ElementComponent* comp = c.Component(i);
            if (!comp)
                break;
            try {
                ComponentLocation loc;
                if (comp->GetLocation(loc) != 0)
                    return true;
                // LocalSystem reaches network shares with the computer's account, not the user's,
                // so a path starting with two backslashes goes to the restore folder.
                if (system && loc.path.rfind("\\\\", 0) == 0)
                    return true;
                if (GetFileAttributesA(Utf8ToAnsi(loc.path).c_str()) != INVALID_FILE_ATTRIBUTES)
                    return true;
                std::string parent = parent_of(loc.path);
                if (!folder_exists(parent) && !isDirEntry(parent))
                    return true;
            } catch (...) {
                // A component whose place cannot be determined counts as a conflict, because
                // folder mode needs only its name.
                return true;
            }
        }
    } catch (...) {
        return false;
    }
    return false;
}

// One pass of the restore: choose the mode, prepare the target, write directories, files, keys and
// values through the journal while reporting each to the cleaning subsystem, then commit or undo.
// sessionFailed tells Restore that an in-place pass may be repeated in folder mode; openFailed
// that the container could not be opened.
int QuarantineElement::RestoreAttempt(const std::string& restoreFolder, std::string& place,
                                      bool forced, bool& sessionFailed, bool& openFailed) {
    sessionFailed = false;
    openFailed = false;
    bool mail = inventory_.source_bits == 1;
    // Such elements go to the restore folder without a conflict check, and their directories and
    // registry entries are left out.
    bool kind1 = inventory_.details.location_kind == 1 || mail;
    int r = OpenContainer();
    if (r != 0 && !container_) {
        openFailed = true;
        return kUnexpected;
    }
    // Gives back the open taken above on every later return. It is declared after the check, so a
    // failed open is not closed.
    struct Closer {
        QuarantineElement* e;
        ~Closer() { e->CloseContainer(false); }
    } closer{this};
    if (container_->ComponentCount() == 0)
        return kUnexpected;
    // The conflict check comes last because it is needed only when nothing else has already
    // decided for folder mode.
    bool folderMode = forced || kind1 || HasRestoreConflict();
    RestoreJournal journal(host_);
    std::string folder; // folder mode: the element's own restore folder
    if (folderMode) {
        std::string expanded = ExpandFolder(restoreFolder);
        if ((r = RestoreFolderPath(expanded, folder)) != 0)
            return r;
        if ((r = CreateFolderPath(Utf8ToAnsi(folder).c_str(), nullptr)) != 0)
            return r;
        // Readable only by SYSTEM, Administrators and the files' owner.
        std::string owner;
        if (ElementComponent* m = container_->FirstComponent()) {
            ComponentLocation loc;
            if (m->GetLocation(loc) == 0)
                owner = OwnerOf(loc.security);
        }
        std::string sddl = RestoreFolderSecurity(owner);
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                 nullptr)) {
            // The access list is set while the folder has received none of the files, so they are
            // not written under the wider inherited rights first.
            BOOL ok = SetFileSecurityA(Utf8ToAnsi(folder).c_str(), DACL_SECURITY_INFORMATION, sd);
            LocalFree(sd);
            if (!ok)
                return static_cast<int>(GetLastError());
        }
        place = folder;
    } else {
        place = FieldText(inventory_.folder, sizeof(inventory_.folder));
    }
    if ((r = acquire_purgix(host_)) != 0) {
        sessionFailed = !folderMode;
        return r;
    }
    PurgixUse& p = purgix();
    void* ctx = host_.Context();
    void* session = p.scs->SCS_RestoreInit(ctx, 0, 0, 0);
    if (!session) {
        release_purgix();
        sessionFailed = !folderMode;
        return kUnexpected;
    }
    // Reports an item the journal has already put in place. If the subsystem refuses without
    // giving an error code, kRestoreFailed stands in, so a refusal is not read as success.
    auto inform = [&](RestoreRecord rec) {
        if (p.scs->SCS_Restore(ctx, W(session), W(&rec), 0) != 0) {
            int e = p.scs->SCS_GetLastError(ctx);
            return e ? e : kRestoreFailed;
        }
        return 0;
    };
    ElementContainer& c = *container_;
    r = 0;
    // Directories come before files because a file's parent may be one of them. They go to their
    // original paths in folder mode too; only files are redirected.
    if (!kind1)
        for (uint32_t i = 0; r == 0 && i < c.DirectoryCount(); ++i) {
            const RelatedDirectory* d = c.Directory(i);
            if (!d) {
                r = kNotFound;
                break;
            }
            r = journal.MakeDirectory(Utf8ToAnsi(d->path), d->security);
            if (r == 0)
                r = inform({2, W(d->path.c_str()), W(d->security.c_str()), 0, 0, 0});
        }
    auto& as = c.As();
    for (uint32_t i = 0; r == 0 && i < c.ComponentCount(); ++i) {
        ElementComponent* comp = c.Component(i);
        if (!comp) {
            r = kNotFound;
            break;
        }
        void* content = comp->OpenContent();
        if (!content) {
            r = GetLastError() ? static_cast<int>(GetLastError()) : kUnexpected;
            break;
        }
        std::string bytes;
        uint8_t want[16] = {}, have[16] = {};
        // The content is checked against the stored digest before anything is written, so a
        // damaged component ends the pass without leaving its file behind.
        if (!read_content(as, ctx, content, bytes) || comp->GetDigest(want) != 0 ||
            ComputeMD5(bytes.data(), bytes.size(), have) != 0 || memcmp(want, have, 16) != 0)
            r = kCopyFailed;
        comp->CloseContent(false);
        if (r != 0)
            break;
        ComponentLocation loc;
        bool located = comp->GetLocation(loc) == 0;
        // In place, the conflict check has already required a readable location. In folder mode a
        // component without one is still restored under its name, with no security text and with
        // INVALID_FILE_ATTRIBUTES as the mark for unknown attributes.
        std::string target = folderMode ? folder + comp->GetName() : loc.path;
        uint32_t attributes = INVALID_FILE_ATTRIBUTES;
        if (located)
            comp->GetAttributes(attributes);
        std::string security = located ? loc.security : std::string();
        r = journal.WriteFile(Utf8ToAnsi(target), bytes, security, attributes);
        if (r != 0) {
            // These two codes keep their meaning for the caller; kNotFound in particular rules out
            // another attempt in Restore.
            if (r != kAlreadyExists && r != kNotFound)
                r = kRestoreFailed;
            break;
        }
        // The written file is reopened through the virtual file layer because the subsystem's file
        // record takes an open file, not a path. It stays open until the report is done.
        void* vf = as.AS_VFOpen(ctx, W("DIS"), W(Utf8ToAnsi(target).c_str()), W("rb"));
        r = inform({1, W(vf), W(security.empty() ? nullptr : security.c_str()), 0, 0, 0});
        if (vf)
            as.AS_VFClose(ctx, W(vf));
        if (r != 0)
            r = kRestoreFailed;
    }
    if (r == 0 && !kind1) {
        // Keys come before values, since a value may belong to a key created here. Both wait until
        // all files have succeeded.
        for (uint32_t i = 0; r == 0 && i < c.RegistryKeyCount(); ++i) {
            const RelatedDirectory* k = c.RegistryKey(i);
            r = k ? journal.MakeKey(k->path, k->security) : kNotFound;
            if (r == 0)
                r = inform({3, 0, 0, W(k->path.c_str()), 0, W(k->security.c_str())});
        }
        for (uint32_t i = 0; r == 0 && i < c.RegistryValueCount(); ++i) {
            const RelatedRegistryValue* v = c.RegistryValue(i);
            if (!v) {
                r = kNotFound;
                break;
            }
            const char* type = host_.Text(Dictionary::RegistryType, v->type);
            r = journal.SetValue(v->key, v->name, type ? type : "", v->content);
            if (r == 0)
                r = inform({4, static_cast<intptr_t>(v->type), W(v->content.c_str()),
                            W(v->key.c_str()), W(v->name.c_str()), 0});
        }
    }
    // The session is ended after a failure as well. Its own result counts only if nothing failed
    // earlier, so the first error is the one returned.
    int end = p.scs->SCS_RestoreEnd(ctx, W(session));
    if (r == 0)
        r = end;
    // The decision waits for the session's end, so a failure reported there also takes back the
    // files, directories and registry entries.
    if (r != 0)
        journal.Undo();
    else
        journal.Commit();
    release_purgix();
    // An in-place attempt that failed in the session (a target that appeared, a refused
    // descriptor, the cleaning subsystem) is tried again in folder mode.
    if (r != 0)
        sessionFailed = !folderMode && r != kNotFound;
    return r;
}

// Restores under the element's mutex, which is held until the removal is done. An in-place pass
// that failed in its session is followed by up to two in folder mode, so there are three at most.
int QuarantineElement::Restore(const std::string& restoreFolder, char* out, size_t outSize,
                               bool forced) {
    try {
        MutexHold lock(Lock());
        if (lock.result != 0)
            return lock.result;
        if (!IsUsable())
            return kUnexpected;
        // Reads the record again under the lock, because RestoreAttempt takes the mode and the
        // in-place folder from it.
        int r = ReadInventory();
        if (r != 0)
            return r;
        std::string place;
        bool sessionFailed = false, openFailed = false;
        r = RestoreAttempt(restoreFolder, place, forced, sessionFailed, openFailed);
        if (r != 0) {
            // With an entry not found, or folder mode already forced, a change of mode would not
            // help.
            if (r == kNotFound || forced)
                return r;
            if (openFailed || !sessionFailed)
                return r;
            // The in-place attempt failed: the files go into the restore folder instead.
            std::string folderPlace;
            r = RestoreAttempt(restoreFolder, folderPlace, true, sessionFailed, openFailed);
            if (r != 0 && r != kNotFound)
                r = RestoreAttempt(restoreFolder, folderPlace, true, sessionFailed, openFailed);
            if (r != 0)
                return r;
            place = folderPlace;
        }
        // Reached only after a complete restore, so a failed one keeps the stored element for
        // another try. The place is handed out only when the removal has succeeded too.
        r = Remove();
        if (r == 0 && out && outSize)
            CopyText(out, outSize, place);
        return r;
    } catch (...) {
        return kUnexpected;
    }
}

} // namespace qelement
