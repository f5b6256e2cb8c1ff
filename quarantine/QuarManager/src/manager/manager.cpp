/*
 * Runs a quarantine store for its callers: creates, saves, opens, searches, restores and removes
 * elements, and reads and changes settings. Open has to succeed before the element calls, because
 * it builds the container store and the store mutex they depend on. Callers receive heap-allocated
 * handles that are recorded in sets guarded by lock_; element and component pointers are looked up
 * there before use, and the destructor frees what is still open. Successful saves, removals,
 * restores and setting changes are announced through notification records, and the housekeeping
 * acts on those records.
 */
#include "manager.h"

#include "object_security.h"
#include "codes.h"
#include "utilities.h"

#include <cstring>

namespace qmanager {
namespace {

using qelement::kInvalidData;
using qelement::kInvalidParameter;
using qelement::kNotFound;

// Exactly one of the six lowest bits may be set: 4 passes, while 0 and a combination such as 3 do
// not.
bool KnownSource(uint32_t s) {
    return s == 1 || s == 2 || s == 4 || s == 8 || s == 16 || s == 32;
}

// Accounts besides SYSTEM and Administrators that may restore, remove and change settings:
// SID texts separated by ';' in the product key's value "QuarAllowedSids" (none by default).
std::string AllowedSidsSetting() {
    // A missing key, a value of another type or one longer than 2047 bytes all give an empty
    // string, which means no additional accounts.
    HKEY key = nullptr;
    std::string out;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\Qimra Shield Basic", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return out;
    char value[2048];
    // One byte is held back for the terminator set below, since the registry does not guarantee
    // that a stored string ends in a zero.
    DWORD type = 0, size = sizeof(value) - 1;
    if (RegQueryValueExA(key, "QuarAllowedSids", nullptr, &type, reinterpret_cast<BYTE*>(value),
                         &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        value[size < sizeof(value) ? size : sizeof(value) - 1] = 0;
        out = value;
    }
    RegCloseKey(key);
    return out;
}

// Lets a method that returns a handle fail in one expression: the code goes to the last error and
// the result is null.
template <class T> T* Fail(int code) {
    SetLastError(static_cast<DWORD>(code));
    return nullptr;
}

} // namespace

// The notifier base and host_ are given the same folders, so both refer to the same store. Nothing
// is opened until Open.
QuarantineManager::QuarantineManager(const std::string& moduleFolder, const char* storeFolder)
    : qnotify::QuarantineNotifier(qstore::StoreFolderOf(moduleFolder, storeFolder)),
      host_(moduleFolder, storeFolder) {}

QuarantineManager::~QuarantineManager() {
    Shutdown(); // no hook runs past this point
    std::lock_guard<std::recursive_mutex> g(lock_);
    // File finds go first because closing a cursor needs the element it runs on. Elements are
    // deleted after everything that points to them.
    for (auto* f : file_finds_) {
        if (elements_.count(f->element))
            f->element->element->CloseFind(f->cursor);
        delete f;
    }
    for (auto* f : files_)
        FreeFile(f);
    for (auto* p : packs_) {
        delete p->find;
        delete p;
    }
    for (auto* m : merges_)
        FreeMerge(m);
    for (auto* c : components_)
        delete c;
    for (auto* f : finds_)
        delete f;
    for (auto* e : elements_)
        delete e;
    file_finds_.clear();
    files_.clear();
    packs_.clear();
    merges_.clear();
    components_.clear();
    finds_.clear();
    elements_.clear();
    updates_.clear();
    // Elements were created with a reference to the container store, so it is released after the
    // last of them.
    containers_.reset();
}

// The host comes first, as the container store, the engine folder and the store key are all taken
// from it. The sweep of leftover entries comes last because it needs the containers. A nonzero
// result means the manager must not be used.
int QuarantineManager::Open() {
    if (int r = host_.Open())
        return r;
    try {
        containers_ = std::make_unique<qelement::ContainerStore>(host_);
        as_ = std::make_unique<qelement::bind::AnalysisSystem>(host_.EngineFolder().c_str());
        qhs_ = std::make_unique<qelement::bind::QuarantineHandling>(host_.EngineFolder().c_str());
    } catch (...) {
        return 0x20000001;
    }
    // The name derives from the store's key, so managers of the same store, in other processes
    // too, wait on the same mutex.
    store_mutex_ = std::make_unique<qelement::NamedMutex>(host_.StoreKey() + "_RDWR");
    allowed_sids_ = AllowedSidsSetting();
    DropEntriesWithoutContainer();
    return 0;
}

// Takes ownership of the element and records the new handle, which stays valid until Close or the
// destructor. The last error is cleared so that a caller can tell success from an old code.
ElementHandle* QuarantineManager::Track(std::unique_ptr<qelement::QuarantineElement> e) {
    auto* h = new ElementHandle{std::move(e)};
    std::lock_guard<std::recursive_mutex> g(lock_);
    elements_.insert(h);
    SetLastError(0);
    return h;
}

// Puts the setting's number in the first four bytes of the identifier field and leaves the rest
// zero; OnRecord reads it back from there.
void QuarantineManager::SettingChanged(uint32_t id) {
    qnotify::MgcNotification r{};
    r.kind = qnotify::kSettingChanged;
    memcpy(r.id, &id, sizeof(id));
    Send(r);
}

// Fills a record from the element's summary. On false the record is only partly filled and must
// not be sent, which is why callers test the result first.
bool QuarantineManager::Describe(qelement::QuarantineElement& e, uint32_t kind, uint32_t value,
                                 qnotify::MgcNotification& out) {
    memset(&out, 0, sizeof(out));
    out.kind = kind;
    out.value = value;
    memcpy(out.id, &e.GetIdentifier(), sizeof(UUID));
    // Kept on the heap because the structure is large: the date read below ends at byte 5760.
    auto s = std::make_unique<QELEMENT_SUMMARY_INFO>();
    memset(s.get(), 0, sizeof(*s));
    s->size = qelement::kSummarySize;
    if (e.FillSummary(s.get()) != 0)
        return false;
    out.size = s->element_size;
    SYSTEMTIME st{};
    memcpy(&st, reinterpret_cast<const uint8_t*>(s.get()) + 5744, sizeof(st));
    FILETIME ft{};
    // An element without a detection date counts from the time it was saved.
    if (!SystemTimeToFileTime(&st, &ft) || (ft.dwHighDateTime == 0 && ft.dwLowDateTime == 0))
        ft = e.InventoryCopy().save_time;
    out.date = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    qelement::CopyText(out.folder, sizeof(out.folder), s->folder);
    qelement::CopyText(out.name, sizeof(out.name), s->file_name);
    return true;
}

// Works in two passes: first the records are checked against the containers, then the folder is
// searched for containers that have no record. If the inventory cannot be locked or the folder
// cannot be listed it gives up quietly, and the next Open tries again.
void QuarantineManager::DropEntriesWithoutContainer() {
    // A remove deletes the container, then the record, both under the inventory lock; an entry
    // whose container is gone is one a killed process left half done. A save makes its
    // container durable before it adds the record; a container without one is entered again
    // from the element information it keeps.
    qstore::Inventory& inv = host_.Elements();
    if (inv.Lock() != 0)
        return;
    std::vector<UUID> ids;
    // Identifiers are kept as their 16 raw bytes, because UUID has no ordering that std::set could
    // use.
    std::set<std::string> recorded;
    if (inv.List(ids) == 0)
        for (const UUID& id : ids) {
            std::string text = qstore::IdentifierText(id);
            if (!text.empty() && !containers_->Exists(text))
                inv.Remove(id);
            recorded.insert(std::string(reinterpret_cast<const char*>(&id), sizeof(id)));
        }
    // Released before the folder pass, so Readmit runs without this lock held.
    inv.Unlock();
    WIN32_FIND_DATAA f{};
    HANDLE find = FindFirstFileA((host_.StoreFolder() + "*").c_str(), &f);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        UUID id{};
        // An identifier's text is 36 characters, so a mark is 36 + 4 = 40 long. It is deleted only
        // if no container of that identifier exists; otherwise the working copy is still there and
        // the mark stays.
        std::string name = f.cFileName;
        // An update's mark outlives its working copy only when the commit's rename was done.
        if (name.size() == 40 && name.compare(36, 4, ".upd") == 0 &&
            qstore::ParseIdentifier(name.substr(0, 36), id) &&
            !containers_->Exists(name.substr(0, 36)))
            DeleteFileA((host_.StoreFolder() + name).c_str());
        // `continue` in a do-while goes to the condition, so FindNextFileA still moves on to the
        // next entry. Only plain files named exactly by an identifier and absent from the records
        // get through.
        if ((f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || name.size() != 36 ||
            !qstore::ParseIdentifier(name, id) ||
            recorded.count(std::string(reinterpret_cast<const char*>(&id), sizeof(id))))
            continue;
        qelement::QuarantineElement::Readmit(host_, *containers_, id);
    } while (FindNextFileA(find, &f));
    ::FindClose(find);
}

// Compares the pointer with the set without dereferencing it, so a handle that was closed or never
// issued can be turned down.
bool QuarantineManager::Live(ElementHandle* h) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return h && elements_.count(h);
}

// Collects what a save records about the product and the system. A setting that cannot be read
// leaves its field zero and does not fail the save.
QELEMENT_ENVIRONMENT QuarantineManager::Environment() {
    QELEMENT_ENVIRONMENT env{};
    auto& c = host_.Config();
    std::string text;
    uint32_t v = 0;
    if (c.GetText(0x1005, text) == 0)
        qelement::CopyText(env.muid, sizeof(env.muid), text);
    if (c.GetInt(0x1004, v) == 0)
        env.product.type = static_cast<int32_t>(v);
    if (c.GetInt(0x1002, v) == 0)
        env.product.code = v;
    if (c.GetText(0x1003, text) == 0)
        qelement::CopyText(env.product.version, sizeof(env.product.version), text);
    // The resident text is looked up only for product types other than 0 and 4, so a type that
    // could not be read also leaves it empty.
    if (env.product.type != 0 && env.product.type != 4 && c.GetText(0x1001, text) == 0)
        qelement::CopyText(env.product.resident, sizeof(env.product.resident), text);
    qelement::ManagerOSInfo os{};
    if (qelement::GetManagerOSInfo(&os) == 0) {
        qelement::CopyText(env.os.name, sizeof(env.os.name), os.name);
        env.os.service_pack = os.service_pack;
    }
    return env;
}

ElementHandle* QuarantineManager::Create() {
    if (host_.InventoryFull())
        return Fail<ElementHandle>(qelement::kInventoryFull);
    // Cleared first so that a code found after a failure comes from this attempt. If none was set,
    // kUnexpected is reported, so that null does not go with a last error of 0.
    SetLastError(0);
    auto e = qelement::QuarantineElement::CreateNew(host_, *containers_);
    if (!e || !e->IsUsable()) {
        DWORD code = GetLastError();
        return Fail<ElementHandle>(code ? static_cast<int>(code) : qelement::kUnexpected);
    }
    return Track(std::move(e));
}

ComponentHandleBox* QuarantineManager::AddComponent(ElementHandle* h,
                                                    const QELEMENT_COMPONENT_INFO* info) {
    if (!Live(h) || !info)
        return Fail<ComponentHandleBox>(kInvalidParameter);
    // No size purge removes anything while a component enters.
    qelement::MutexHold serial(*store_mutex_);
    if (serial.result != 0)
        return Fail<ComponentHandleBox>(serial.result);
    SetLastError(0);
    qelement::ComponentHandle* c = h->element->AddComponent(info);
    // Read at once, before the allocation and the lock can change it. It is set again at the end,
    // so a code the element left on success also reaches the caller.
    DWORD code = GetLastError();
    if (!c)
        return Fail<ComponentHandleBox>(code ? static_cast<int>(code) : qelement::kUnexpected);
    auto* box = new ComponentHandleBox{h, c};
    std::lock_guard<std::recursive_mutex> g(lock_);
    components_.insert(box);
    SetLastError(code);
    return box;
}

// The lock covers the look-up alone; the element's own work runs after it is released, so a slow
// commit does not block other handles.
int QuarantineManager::CommitComponent(ComponentHandleBox* c) {
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!c || !components_.count(c) || !elements_.count(c->owner))
            return kInvalidParameter;
    }
    return c->owner->element->CommitComponent(c->component);
}

// Erasing the handle from the set under the lock is what makes a second close return
// kInvalidParameter instead of deleting the box twice.
int QuarantineManager::CloseComponent(ComponentHandleBox* c) {
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!c || !components_.erase(c))
            return kInvalidParameter;
        if (!elements_.count(c->owner)) {
            delete c;
            return 0;
        }
    }
    int r = c->owner->element->CloseComponent(c->component);
    delete c;
    return r;
}

// Arguments are checked first, then the source code, then the room in the inventory, so nothing is
// written for a refused save. `info` must carry the expected size in its size field.
int QuarantineManager::Save(ElementHandle* h, const QELEMENT_INFO* info, UUID* out) {
    if (!Live(h) || !info || !out || info->size != qelement::kElementInfoSize)
        return kInvalidParameter;
    // The detection source code (byte 1048) must be one of the dictionary's.
    if (!KnownSource(info->details.location_kind))
        return kInvalidData;
    if (host_.InventoryFull())
        return qelement::kInventoryFull;
    QELEMENT_ENVIRONMENT env = Environment();
    int r = h->element->Save(info, &env, out);
    // The element is already saved at this point; a record that cannot be built is skipped and
    // does not change the result.
    if (r == 0) {
        qnotify::MgcNotification n;
        if (Describe(*h->element, qnotify::kSaved, 1, n))
            Send(n);
    }
    return r;
}

// Takes the handle out of the sets first, so other calls stop accepting it, then frees its file
// finds and components, and lastly settles the element itself. The handle is deleted whatever
// result comes back.
int QuarantineManager::Close(ElementHandle* h) {
    bool update = false;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!h || !elements_.erase(h))
            return kInvalidParameter;
        updates_.erase(h);
        update = update_handles_.erase(h) > 0;
        for (auto it = file_finds_.begin(); it != file_finds_.end();) {
            if ((*it)->element == h) {
                // The cursor has to be closed while the element still exists, as `h` is deleted at
                // the end.
                h->element->CloseFind((*it)->cursor);
                delete *it;
                it = file_finds_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = components_.begin(); it != components_.end();) {
            if ((*it)->owner == h) {
                delete *it;
                it = components_.erase(it);
            } else {
                ++it;
            }
        }
    }
    int r = 0;
    // Three cases: an update's working copy is removed, with kNotFound counting as done; an
    // element not yet saved is discarded; a saved one stays in the store and only its handle goes.
    if (update) {
        // A working copy is no element: it goes whatever became of its originals.
        r = h->element->Remove();
        r = r == kNotFound ? 0 : r;
    } else if (!h->element->IsSaved()) {
        r = h->element->Discard();
    }
    delete h;
    return r;
}

// Whatever prevents the element from opening is reported as kNotFound. Opening the same identifier
// twice gives two separate handles, and each needs its own Close.
ElementHandle* QuarantineManager::Open(const UUID& id) {
    auto e = qelement::QuarantineElement::OpenExisting(host_, *containers_, id);
    if (!e || !e->IsUsable())
        return Fail<ElementHandle>(kNotFound);
    return Track(std::move(e));
}

int QuarantineManager::Summary(ElementHandle* h, QELEMENT_SUMMARY_INFO* out) {
    if (!Live(h) || !out)
        return kInvalidParameter;
    if (out->size != qelement::kSummarySize)
        return kInvalidData;
    return h->element->FillSummary(out);
}

bool QuarantineManager::CallerAllowed() {
    return qnotify::CallerPrivileged(allowed_sids_);
}

// The privilege check stands here and not in RemoveWithReason, which the size and age purges call
// on their own account.
int QuarantineManager::Remove(const UUID& id) {
    if (!CallerAllowed())
        return qelement::kAccessDenied;
    return RemoveWithReason(id, qnotify::kByRequest);
}

int QuarantineManager::RemoveWithReason(const UUID& id, uint32_t reason) {
    auto e = qelement::QuarantineElement::OpenExisting(host_, *containers_, id);
    if (!e || !e->IsUsable())
        return kNotFound;
    qnotify::MgcNotification n;
    // Described before the removal, because the name, folder and size can no longer be read from
    // the element afterwards.
    bool described = Describe(*e, qnotify::kRemoved, reason, n);
    int r = e->Remove();
    if (r == 0 && described)
        Send(n);
    return r;
}

int QuarantineManager::Restore(const UUID& id, char* folder, uint32_t size) {
    // An all-zero identifier is refused before the caller's rights are looked at, so it gives
    // kInvalidParameter to everyone.
    static const UUID nil{};
    if (memcmp(&id, &nil, sizeof(UUID)) == 0)
        return kInvalidParameter;
    if (!CallerAllowed())
        return qelement::kAccessDenied;
    auto e = qelement::QuarantineElement::OpenExisting(host_, *containers_, id);
    if (!e || !e->IsUsable())
        return kNotFound;
    std::string restore;
    // Setting 1 holds the restore folder. If it cannot be read the call ends here, with the
    // element still in quarantine.
    if (int r = host_.Config().GetText(1, restore))
        return r;
    qnotify::MgcNotification n;
    bool described = Describe(*e, qnotify::kRestored, 0, n);
    char place[1041] = {};
    int r = e->Restore(restore, place, sizeof(place), false);
    if (r == 0 && folder && size)
        qelement::CopyText(folder, size, place);
    // The place is known only after the restore, so it is added to the record that was described
    // beforehand.
    if (r == 0 && described) {
        qelement::CopyText(n.text, sizeof(n.text), place);
        Send(n);
    }
    return r;
}

// Takes a list of the identifiers as they are now and returns the first match through `out`. The
// handle is registered only once a match exists; before that the unique_ptr frees it, so a failed
// search leaves nothing to close.
FindHandle* QuarantineManager::FindFirst(const ElementFilter* filter, UUID* out) {
    if (!filter || !out)
        return Fail<FindHandle>(kInvalidParameter);
    if (filter->size != sizeof(ElementFilter))
        return Fail<FindHandle>(kInvalidData);
    auto f = std::make_unique<FindHandle>();
    f->filter = *filter;
    if (int r = host_.Elements().List(f->ids))
        return Fail<FindHandle>(r);
    if (int r = FindNext(f.get(), out))
        return Fail<FindHandle>(r);
    std::lock_guard<std::recursive_mutex> g(lock_);
    finds_.insert(f.get());
    SetLastError(0);
    return f.release();
}

int QuarantineManager::FindNext(FindHandle* f, UUID* out) {
    if (!f || !out)
        return kInvalidParameter;
    while (f->next < f->ids.size()) {
        // The position moves on before the record is read, so an entry that cannot be read or does
        // not match is passed over and not tried again. Elements saved after FindFirst do not
        // appear in this search.
        const UUID& id = f->ids[f->next++];
        qelement::InventoryRecord r{};
        if (host_.Elements().Read(id, r) == 0 && Matches(f->filter, r)) {
            *out = id;
            return 0;
        }
    }
    return qelement::kNoMoreItems;
}

int QuarantineManager::FindClose(FindHandle* f) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!f || !finds_.erase(f))
        return 6;
    delete f;
    return 0;
}

int QuarantineManager::GetInt(uint32_t id, uint32_t* out) {
    if (!out)
        return kInvalidParameter;
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Settings 6 and 8 live in this manager's memory and not in the configuration: `id == 8` picks
    // index 0 for 6 and index 1 for 8.
    if (id == 6 || id == 8) {
        *out = key_bits_[id == 8];
        return 0;
    }
    return host_.Config().GetInt(id, *out);
}

int QuarantineManager::SetIntLocked(uint32_t id, uint32_t value) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (id == 6 || id == 8) {
        // Setting 6 goes to the engine before it is kept, so if the engine refuses it, or lacks
        // the function, the old value stays. Setting 8 is just stored.
        if (id == 6) {
            using SetInt = int (*)(void*, intptr_t, intptr_t, intptr_t);
            HMODULE ea = host_.Engine();
            auto set =
                ea ? reinterpret_cast<SetInt>(GetProcAddress(ea, "QHS_SetConfigInt")) : nullptr;
            if (!set)
                return qelement::kUnexpected;
            if (int r = set(host_.Context(), 3, value, 0))
                return r;
        }
        key_bits_[id == 8] = value;
        return 0;
    }
    return host_.Config().SetInt(id, value);
}

// Checks the caller's rights, stores the value and then announces the change. SetIntLocked checks
// no rights, so its callers must have done so.
int QuarantineManager::SetInt(uint32_t id, uint32_t value) {
    if (!CallerAllowed())
        return qelement::kAccessDenied;
    int r = SetIntLocked(id, value);
    if (r == 0)
        SettingChanged(id); // outside the lock: a send may wait for the server
    return r;
}

// `size` is both input and output and counts the terminator. For "abc" four bytes are needed: with
// *size 3 nothing is copied, *size becomes 4 and kInsufficientBuffer comes back, so the caller can
// retry with a larger buffer.
int QuarantineManager::GetText(uint32_t id, char* buffer, uint32_t* size) {
    if (!size)
        return kInvalidParameter;
    std::string text;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // Settings 5 and 7 are the texts kept in memory, at index 0 and 1. The text is copied
        // under the lock and handed over after it is released.
        if (id == 5 || id == 7)
            text = key_text_[id == 7];
        else if (int r = host_.Config().GetText(id, text))
            return r;
    }
    uint32_t need = static_cast<uint32_t>(text.size() + 1);
    if (!buffer || *size < need) {
        *size = need;
        return qelement::kInsufficientBuffer;
    }
    memcpy(buffer, text.c_str(), need);
    *size = need;
    return 0;
}

int QuarantineManager::SetTextLocked(uint32_t id, const char* text) {
    if (!text)
        return kInvalidData;
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (id == 5 || id == 7) {
        // As with setting 6, the engine has to accept setting 5 first. The length passed to it
        // includes the terminating zero.
        if (id == 5) {
            using SetString = int (*)(void*, intptr_t, intptr_t, intptr_t, intptr_t);
            HMODULE ea = host_.Engine();
            auto set = ea ? reinterpret_cast<SetString>(GetProcAddress(ea, "QHS_SetConfigString"))
                          : nullptr;
            if (!set)
                return qelement::kUnexpected;
            if (int r = set(host_.Context(), 2, reinterpret_cast<intptr_t>(text),
                            static_cast<intptr_t>(strlen(text) + 1), 0))
                return r;
        }
        key_text_[id == 7] = text;
        return 0;
    }
    return host_.Config().SetText(id, text);
}

int QuarantineManager::SetText(uint32_t id, const char* text) {
    // Null is refused ahead of the rights check, so it gives kInvalidData whoever calls.
    if (!text)
        return kInvalidData;
    if (!CallerAllowed())
        return qelement::kAccessDenied;
    int r = SetTextLocked(id, text);
    // Sent after SetTextLocked has released the lock, for the same reason as in SetInt; a refused
    // change is not announced.
    if (r == 0)
        SettingChanged(id);
    return r;
}

} // namespace qmanager
