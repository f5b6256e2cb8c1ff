/*
 * Carries one quarantined element through its life: a container file in the store and an inventory
 * record, both under the same identifier text. A new element gets its container at once, takes
 * components through handles, and is saved by writing its information, closing and reopening the
 * container, then adding the record; an existing one starts from its record and opens the
 * container on demand. Opens are counted, so that nested users share one container object. A save
 * that fails or is given up ends in removal if the originals are intact, else in a record flagged
 * as recovered. Locks are taken in the order element mutex, inventory, configuration.
 */
#include "element.h"

#include "codes.h"
#include "quarantine/test_pause.h"
#include "text.h"

#include <strings.h>

#include <cstring>
#include <fstream>

namespace qelement {

// One lock for all elements of the process, built on first use. It guards the open count, the
// reference count and the pending handles, and is recursive so that a holder may call methods that
// take it again.
std::recursive_mutex& ElementSection() {
    static std::recursive_mutex m;
    return m;
}

namespace {

// Gives an empty string on failure, which CreateNew treats as an error. The text serves as
// container name, inventory key and part of the mutex name.
std::string uuid_text(const UUID& u) {
    RPC_CSTR t = nullptr;
    std::string out;
    if (UuidToStringA(&u, &t) == RPC_S_OK && t) {
        out = reinterpret_cast<char*>(t);
        RpcStringFreeA(&t);
    }
    return out;
}

bool path_exists(const std::string& ansi) {
    return GetFileAttributesA(ansi.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The file's descriptor (owner, group, DACL) as text, or empty.
std::string file_security_text(const std::string& ansi) {
    SECURITY_INFORMATION si =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD need = 0;
    // Asks for the size alone: the call with no buffer fails but fills in the bytes needed. Zero
    // left there means that no descriptor can be had.
    GetFileSecurityA(ansi.c_str(), si, nullptr, 0, &need);
    if (need == 0)
        return {};
    std::vector<uint8_t> buf(need);
    if (!GetFileSecurityA(ansi.c_str(), si, buf.data(), need, &need))
        return {};
    LPSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(buf.data(), SDDL_REVISION_1, si,
                                                              &text, nullptr))
        return {};
    std::string out = text;
    // The conversion allocates the text with LocalAlloc, so it is copied and then released with
    // LocalFree.
    LocalFree(text);
    return out;
}

// Length of the file (0 when it cannot be read).
uint64_t file_length(const std::string& ansi) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!GetFileAttributesExA(ansi.c_str(), GetFileExInfoStandard, &d))
        return 0;
    // Joins the two halves; a high part of 1 and a low part of 5 give 4294967301. The cast must
    // come before the shift, which would otherwise be done in 32 bits.
    return uint64_t(d.nFileSizeHigh) << 32 | d.nFileSizeLow;
}

// The MD5 of a file's bytes through the layer, false when it cannot be read.
bool file_digest(const std::string& ansi, uint8_t out[16]) {
    // Sharing for write lets the open succeed while another process has the file open for writing.
    HANDLE h = CreateFileA(ansi.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    std::string bytes;
    char buf[65536];
    DWORD n = 0;
    bool ok = true;
    // Ends with ok true at the end of the file (a read of 0 bytes) and with ok false on a read
    // error, so a partly read file yields no digest.
    while ((ok = ReadFile(h, buf, sizeof(buf), &n, nullptr) != FALSE) && n > 0)
        bytes.append(buf, n);
    CloseHandle(h);
    return ok && ComputeMD5(bytes.data(), bytes.size(), out) == 0;
}

} // namespace

QuarantineElement::QuarantineElement(ElementHost& host, ContainerStore& store)
    : host_(host), store_(store) {}

// Closes the container however many opens are still counted, and frees the handles the callers
// have not closed.
QuarantineElement::~QuarantineElement() {
    std::lock_guard<std::recursive_mutex> g(ElementSection());
    if (container_) {
        store_.Close(container_);
        container_ = nullptr;
    }
    pending_.clear();
}

// Made on first use because id_ is filled in after construction; call it once the identifier is
// set. The Global prefix makes the name common to all sessions, so two processes working on the
// same element meet at the same mutex.
NamedMutex& QuarantineElement::Lock() {
    if (!lock_)
        lock_ = std::make_unique<NamedMutex>("Global\\QE_" + id_);
    return *lock_;
}

uint32_t QuarantineElement::AddReference() {
    std::lock_guard<std::recursive_mutex> g(ElementSection());
    return ++references_;
}

// Stops at 0 instead of wrapping, and does not free the element; the caller acts on the count
// returned.
uint32_t QuarantineElement::DropReference() {
    std::lock_guard<std::recursive_mutex> g(ElementSection());
    if (references_ > 0)
        --references_;
    return references_;
}

// Failure does not give null: the element comes back with flags_ at 0, which the callers have to
// check. With saved_ false, Discard still has work to do on it.
std::unique_ptr<QuarantineElement> QuarantineElement::CreateNew(ElementHost& host,
                                                                ContainerStore& store) {
    std::unique_ptr<QuarantineElement> e(new QuarantineElement(host, store));
    e->flags_ = kValid | kWritable;
    e->saved_ = false;
    if (UuidCreate(&e->uuid_) != RPC_S_OK) {
        e->flags_ = 0;
        return e;
    }
    std::string id = uuid_text(e->uuid_);
    ElementContainer* c = id.empty() ? nullptr : store.Create(id);
    if (!c) {
        e->flags_ = 0;
        return e;
    }
    e->container_ = c;
    // The store hands the container over already open, which counts as one open and is matched by
    // one CloseContainer.
    e->open_count_ = 1;
    e->id_ = id;
    return e;
}

// Reads the inventory record and leaves the container closed. A nil identifier, or a record that
// is missing or of the wrong size, gives an element with flags_ at 0.
std::unique_ptr<QuarantineElement>
QuarantineElement::OpenExisting(ElementHost& host, ContainerStore& store, const UUID& id) {
    std::unique_ptr<QuarantineElement> e(new QuarantineElement(host, store));
    e->flags_ = kValid | kWritable;
    e->saved_ = true;
    static const UUID nil{};
    if (memcmp(&id, &nil, sizeof(UUID)) == 0) {
        e->flags_ = 0;
        return e;
    }
    e->uuid_ = id;
    e->id_ = uuid_text(id);
    if (e->ReadInventory() != 0) {
        e->inventory_.size = 0;
        e->flags_ = 0;
    }
    return e;
}

// Enters a container that has no inventory record again, using the element information kept inside
// it. An element that already has its record gives 0 and is left as it is.
int QuarantineElement::Readmit(ElementHost& host, ContainerStore& store, const UUID& id) {
    try {
        std::unique_ptr<QuarantineElement> e(new QuarantineElement(host, store));
        e->flags_ = kValid | kWritable;
        e->saved_ = true;
        e->uuid_ = id;
        e->id_ = uuid_text(id);
        // A live process holding the element's lock is still saving it: spared.
        MutexHold lock(e->Lock(), 0);
        if (lock.result != 0)
            return lock.result;
        InventoryRecord have{};
        if (host.ReadInventory(e->id_, have) == 0)
            return 0;
        if (!store.Exists(e->id_))
            return kNotFound;
        QELEMENT_INFO info{};
        int r = e->ReadElementInformation(info);
        // The file was seen just before, so "not found" here means that it would not open; it is
        // reported as invalid data, to keep it apart from a container that is absent.
        if (r != 0)
            return r == kNotFound ? kInvalidData : r;
        // An update's working copy left by a kill before its commit: while the element it was
        // to replace stands, the copy goes; else it is all that is left and comes in.
        std::string folder = Utf8ToAnsi(WithBackslash(host.StoreFolder()));
        std::string stored = ReadUpdateMarker(folder, e->id_);
        if (!stored.empty()) {
            // The marker names the element this copy was to replace. If that is another element
            // and its container exists, the copy is dropped; if the marker names this element
            // itself, or the other is gone, just the marker goes and the copy is entered.
            if (strcasecmp(stored.c_str(), e->id_.c_str()) != 0 && store.Exists(stored)) {
                // The copy goes before its marker. In the other order, a stop in between would
                // leave a copy without a marker, and the next call would enter it as an element of
                // its own.
                store.Delete(e->id_);
                DeleteFileA(UpdateMarkerPath(folder, e->id_).c_str());
                return kNotFound;
            }
            DeleteFileA(UpdateMarkerPath(folder, e->id_).c_str());
        }
        // A container without a trigger component is still open after kNoTrigger and is entered
        // all the same.
        r = e->OpenContainer();
        if (r != 0 && !(r == kNoTrigger && e->container_))
            return r;
        InventoryRecord rec{};
        r = e->BuildInventory(info, rec);
        // Closed before the result is looked at, so that the error path leaves no open behind.
        e->CloseContainer(false);
        if (r != 0)
            return r;
        if ((r = host.LockInventory()) != 0)
            return r;
        r = e->AddInventory(rec);
        host.UnlockInventory();
        return r;
    } catch (...) {
        return kUnexpected;
    }
}

// The cached record and the caller's copy change only on success; a record whose size field
// differs from the structure is refused.
int QuarantineElement::ReadInventory(InventoryRecord* out) {
    InventoryRecord r{};
    int res = host_.ReadInventory(id_, r);
    if (res != 0)
        return res;
    if (r.size != sizeof(InventoryRecord))
        return kInvalidData;
    inventory_ = r;
    if (out)
        *out = r;
    return 0;
}

// The cache follows the host: a refused write leaves inventory_ as it was.
int QuarantineElement::WriteInventory(const InventoryRecord& r) {
    int res = host_.ReplaceInventory(id_, r);
    if (res == 0)
        inventory_ = r;
    return res;
}

int QuarantineElement::AddInventory(const InventoryRecord& r) {
    int res = host_.AddInventory(id_, r);
    if (res == 0)
        inventory_ = r;
    return res;
}

// Opens or shares the container. A first open that finds no trigger returns kNoTrigger but leaves
// the container open with a count of 1, so callers test container_ as well as the result and still
// owe a close. A further open returns 0 without looking for the trigger.
int QuarantineElement::OpenContainer() {
    std::lock_guard<std::recursive_mutex> g(ElementSection());
    if (!IsUsable())
        return kNotFound;
    if (container_) {
        ++open_count_;
        return 0;
    }
    open_count_ = 1;
    int r = 0;
    container_ = store_.Open(id_, r);
    if (!container_) {
        open_count_ = 0;
        return r == kContainerMissing ? kNotFound : r;
    }
    return GetMainComponent() ? 0 : kNoTrigger;
}

// Undoes one open, or all of them with force. After three opens, two calls just lower the count to
// 1 and the third closes the file; the result of the real close reaches that last caller alone.
int QuarantineElement::CloseContainer(bool force) {
    std::lock_guard<std::recursive_mutex> g(ElementSection());
    if (open_count_ >= 2 && !force) {
        --open_count_;
        return 0;
    }
    int r = 0;
    if (container_) {
        r = store_.Close(container_);
        container_ = nullptr;
        // The main component belongs to the container just freed, so the cached pointer has to go
        // with it.
        main_ = nullptr;
    }
    open_count_ = 0;
    return r;
}

uint32_t QuarantineElement::GetComponentCount() {
    return container_ ? container_->ComponentCount() : 0;
}

ElementComponent* QuarantineElement::GetComponent(uint32_t index) {
    if (!container_) {
        SetLastError(kContainerNotOpen);
        return nullptr;
    }
    return container_->Component(index);
}

// Finds the first component whose relation is kTrigger and remembers it until the container is
// closed. On null the thread's last error tells why, and OpenContainer turns that null into
// kNoTrigger.
ElementComponent* QuarantineElement::GetMainComponent() {
    if (main_)
        return main_;
    if (!IsUsable()) {
        SetLastError(kNotFound);
        return nullptr;
    }
    if (!container_) {
        SetLastError(kContainerNotOpen);
        return nullptr;
    }
    for (uint32_t i = 0; i < container_->ComponentCount(); ++i) {
        ElementComponent* c = container_->Component(i);
        if (c && c->GetRelation() == kTrigger) {
            main_ = c;
            return c;
        }
    }
    SetLastError(static_cast<DWORD>(kUnexpected));
    return nullptr;
}

// For an element recorded with source_bits 1 the name decides, not the stored relation: with the
// recorded file name "a.exe", a component "A.EXE" is the trigger and one named "b.txt" is kInfo.
// Without a readable record the component's own relation is used.
uint32_t QuarantineElement::ComponentRelation(ElementComponent* c) {
    if (!c)
        return 0;
    InventoryRecord r{};
    if (host_.ReadInventory(id_, r) != 0 || r.source_bits != 1)
        return c->GetRelation();
    return EqualNoCase(c->GetName(), FieldText(r.file_name, sizeof(r.file_name))) ? kTrigger
                                                                                  : kInfo;
}

// The sound refusals before a content enters the element: a full inventory, and a content at
// or above the maximum element size (so that the caller keeps its file).
int QuarantineElement::RefuseEarly(uint64_t contentSize) {
    if (host_.InventoryFull())
        return kInventoryFull;
    uint32_t maxMiB = 0;
    // A limit of 0, or one that cannot be read, refuses nothing here. With a limit of 10, a
    // content of 10485760 bytes is refused and one of 10485759 passes; the 64-bit product keeps
    // limits of 4096 and above from overflowing.
    if (host_.ConfigInt(2, maxMiB) == 0 && maxMiB != 0 &&
        contentSize >= uint64_t(maxMiB) * 1024 * 1024)
        return kTooLarge;
    return 0;
}

// Adds a file, directory, registry key or registry value and returns a handle for the later commit
// and close. For a file, a handle can come back together with a non-zero last error: the sample is
// in, but one of its details was not stored.
ComponentHandle* QuarantineElement::AddComponent(const QELEMENT_COMPONENT_INFO* info) {
    try {
        if (!info) {
            SetLastError(kInvalidParameter);
            return nullptr;
        }
        if (info->type < 1 || info->type > 4) {
            SetLastError(kUnknownComponentType);
            return nullptr;
        }
        bool ready = flags_ != 0 && (flags_ & kWritable) && container_;
        if (info->type == QELEMENT_COMPONENT_FILE) {
            if (!ready) {
                SetLastError(static_cast<DWORD>(kUnexpected));
                return nullptr;
            }
            ComponentHandle* h = nullptr;
            int r = AddFileComponent(info->filedata, h);
            SetLastError(static_cast<DWORD>(r));
            return h;
        }
        uint32_t n = 0;
        // Stays at this value when the container is not ready or the entry has no path or key, so
        // those cases fall into the common refusal below.
        int r = kUnexpected;
        if (ready) {
            if (info->type == QELEMENT_COMPONENT_DIRECTORY && info->dirdata.path) {
                RelatedDirectory d;
                d.path = info->dirdata.path;
                d.security = info->dirdata.security ? info->dirdata.security : "";
                r = container_->AddDirectoryEntry(d, n);
            } else if (info->type == QELEMENT_COMPONENT_KEY && info->keydata.path) {
                RelatedDirectory k;
                k.path = info->keydata.path;
                k.security = info->keydata.security ? info->keydata.security : "";
                r = container_->AddRegistryKeyEntry(k, n);
            } else if (info->type == QELEMENT_COMPONENT_VALUE && info->valuedata.key) {
                RelatedRegistryValue v;
                v.key = info->valuedata.key;
                v.type = info->valuedata.type;
                v.name = info->valuedata.name ? info->valuedata.name : "";
                v.content = info->valuedata.content ? info->valuedata.content : "";
                r = container_->AddRegistryValueEntry(v, n);
            }
        }
        if (r != 0) {
            SetLastError(static_cast<DWORD>(kUnexpected));
            return nullptr;
        }
        auto h = std::make_unique<ComponentHandle>();
        h->type = info->type;
        // The number the container gave the entry; CommitComponent passes it back to find the
        // entry again.
        h->entry = n;
        ComponentHandle* out = h.get();
        {
            std::lock_guard<std::recursive_mutex> g(ElementSection());
            // The element owns the handle. The caller's pointer is good until CloseComponent or
            // the element's destruction.
            pending_.push_back(std::move(h));
        }
        SetLastError(0);
        return out;
    } catch (...) {
        SetLastError(static_cast<DWORD>(kUnexpected));
        return nullptr;
    }
}

// Stores one file, from a virtual file or from disk, then its relation, location, attributes and
// detection. A return with out still null means that no sample was added; once the sample is in,
// later failures are reported through the result while the handle is handed out all the same.
int QuarantineElement::AddFileComponent(const QELEMENT_FILE_DATA& f, ComponentHandle*& out) {
    out = nullptr;
    std::string path = f.path ? f.path : "";
    if (path.empty() && f.vfile == 0)
        return kInvalidParameter;
    auto& as = container_->As();
    void* ctx = host_.Context();
    std::string location, name;
    if (!path.empty()) {
        // A path, when given, supplies both location and name, even if the content is read from
        // the virtual file.
        location = path.substr(0, 1040);
        name = AfterLastBackslash(location);
    } else {
        char buf[1041] = {};
        if (as.AS_VFGetInfoString(ctx, f.vfile, 2, W(buf), 1040) != 0) {
            DWORD e = GetLastError();
            return e ? static_cast<int>(e) : kUnexpected;
        }
        location = buf;
        std::string tail = AfterLastBackslash(location);
        // The last part of the location is replaced by the file's own name, cut so that the whole
        // stays within 1040 bytes. For "C:\a\b.tmp" the folder part takes 5, leaving 1035; a name
        // "c.exe" gives "C:\a\c.exe".
        size_t room = 1040 - (location.size() - tail.size());
        char nbuf[1041] = {};
        if (as.AS_VFGetInfoString(ctx, f.vfile, 1, W(nbuf), 1040) != 0) {
            DWORD e = GetLastError();
            return e ? static_cast<int>(e) : kUnexpected;
        }
        name = std::string(nbuf).substr(0, room);
        location = location.substr(0, location.size() - tail.size()) + name;
    }
    std::string ansi = Utf8ToAnsi(location);
    // Refuse early what Save would refuse, so that the caller keeps its file.
    uint64_t length = 0;
    if (f.vfile) {
        int n = as.AS_VFFilelength(ctx, f.vfile);
        // A zero or negative length counts as 0, so the early size check lets it pass; SaveBody
        // measures the finished container later.
        length = n > 0 ? static_cast<uint64_t>(static_cast<uint32_t>(n)) : 0;
    } else {
        length = file_length(ansi);
    }
    if (int r = RefuseEarly(length))
        return r;
    ElementComponent* c = f.vfile ? container_->AddSample(reinterpret_cast<void*>(f.vfile), name)
                                  : container_->AddSampleFromPath(ansi);
    if (!c) {
        DWORD e = GetLastError();
        return e ? static_cast<int>(e) : kUnexpected;
    }
    int result = 0;
    uint32_t relation = f.relation;
    bool relation_ok = true;
    // The count already includes the new sample, so 1 means it is the first. The first file
    // becomes the trigger whatever relation was asked for, which gives the element its main
    // component.
    if (container_->ComponentCount() == 1) {
        relation = kTrigger;
        result = c->SetRelation(kTrigger);
        main_ = c;
    } else {
        // A relation that cannot be stored does not undo the sample, but it rules out the
        // detection data below.
        int r = c->SetRelation(relation);
        if (r != 0) {
            relation_ok = false;
            result = r;
        }
    }
    // Presence of the former place: the path, else its folder.
    bool present = false;
    if (!path.empty()) {
        std::string p = Utf8ToAnsi(path);
        present = path_exists(p);
        // A file already gone still counts as present while its folder stands: for "C:\a\b.exe" it
        // is enough that "C:\a" exists. A file given without a path is never present, and so gets
        // no location here.
        if (!present) {
            size_t s = p.rfind('\\');
            present = s != std::string::npos && path_exists(p.substr(0, s));
        }
    }
    bool located = present && relation != kInfo;
    if (located) {
        ComponentLocation loc;
        loc.path = location;
        // The caller's descriptor comes first; the one on disk is read only when none was given.
        if (f.security) {
            loc.security = f.security;
        } else {
            loc.security = file_security_text(ansi);
        }
        int r = c->SetLocation(loc);
        DWORD attributes = GetFileAttributesA(ansi.c_str());
        // When just the folder is left there are no attributes to read, and the component goes
        // without them.
        if (r == 0 && attributes != INVALID_FILE_ATTRIBUTES)
            r = c->SetAttributes(attributes);
        // The first error is the one returned; later ones do not replace it.
        if (r != 0 && result == 0)
            result = r;
    }
    if (!relation_ok) {
        if (located)
            c->SetDiskError(false);
    } else if (relation == kTrigger) {
        const auto& ed = f.engine_data;
        ComponentDetection d;
        d.engine = ed.engine;
        // The engine number selects which detection fields are kept. A number not listed here is
        // stored without version or heuristic data.
        switch (ed.engine) {
        case 1:
        case 64:
        case 128:
            if (ed.engine_version && *ed.engine_version) {
                d.version = ed.engine_version;
            } else {
                std::string v;
                // Without a version from the caller the configured one is used, if it has at most
                // 20 characters; a longer one is dropped, not cut.
                if (host_.ConfigString(0x1003, v) == 0 && v.size() < 21)
                    d.version = v;
            }
            break;
        case 8:
            d.heuristic_level = ed.heuristic_data.level;
            d.heuristic_mode = ed.heuristic_data.mode;
            d.heuristic_version =
                ed.heuristic_data.zephyn_version ? ed.heuristic_data.zephyn_version : "";
            break;
        case 32:
        case 2048:
            d.version = ed.engine_version ? ed.engine_version : "";
            break;
        case 512:
        case 1024:
        case 0x4000:
            d.heuristic_level = ed.heuristic_data.level;
            break;
        default:
            break;
        }
        // Counts above the limits are cut: a state_count of 5 stores three pairs, and a
        // hidden_count of 9 stores four.
        for (uint32_t i = 0; i < std::min<uint32_t>(f.state_count, 3); ++i)
            d.state.emplace_back(f.state[i].kind, f.state[i].value);
        for (uint32_t i = 0; i < std::min<uint32_t>(f.hidden_count, 4); ++i)
            d.hidden.emplace_back(f.hidden[i].kind, f.hidden[i].value);
        int r = c->SetDetection(d);
        if (r != 0) {
            if (located)
                c->SetDiskError(false);
            if (result == 0)
                result = r;
        }
    }
    auto h = std::make_unique<ComponentHandle>();
    h->type = QELEMENT_COMPONENT_FILE;
    h->component = c;
    out = h.get();
    std::lock_guard<std::recursive_mutex> g(ElementSection());
    pending_.push_back(std::move(h));
    return result;
}

// Confirms a component added earlier. The component pointer in a file handle leads into the open
// container, so the commit has to come before the container is closed.
int QuarantineElement::CommitComponent(ComponentHandle* handle) {
    try {
        if (!handle)
            return kInvalidParameter;
        if (handle->type == QELEMENT_COMPONENT_FILE) {
            ComponentLocation loc;
            // A file component without a location has nothing to confirm, which is a success.
            if (!handle->component || handle->component->GetLocation(loc) != 0)
                return 0;
            int r = handle->component->SetDiskError(true);
            quarantine::test_pause("component-committed");
            return r;
        }
        if (handle->type >= 2 && handle->type <= 4) {
            if (!container_)
                return kContainerNotOpen;
            return container_->CommitEntry(handle->type, handle->entry);
        }
        return kInvalidData;
    } catch (...) {
        return kUnexpected;
    }
}

// Frees the handle, while the component stays in the container. Handles are compared by address
// and not read, so one that is unknown or already closed just gives kNotFound.
int QuarantineElement::CloseComponent(ComponentHandle* handle) {
    if (!handle)
        return kInvalidParameter;
    std::lock_guard<std::recursive_mutex> g(ElementSection());
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (it->get() == handle) {
            pending_.erase(it);
            return 0;
        }
    return kNotFound;
}

// Writes the element-level fields into the open container, stopping at the first failure. It needs
// the components to be in already, since a source of 1 also puts a check result on the main
// component.
int QuarantineElement::WriteElementInformation(const QELEMENT_INFO& info,
                                               const QELEMENT_ENVIRONMENT& env) {
    if (!container_)
        return kContainerNotOpen;
    int r = container_->SetMuid(FieldText(env.muid, sizeof(env.muid)));
    if (r == 0)
        r = container_->SetOsInfo(FieldText(env.os.name, sizeof(env.os.name)),
                                  FieldText(env.os.version, sizeof(env.os.version)),
                                  env.os.service_pack);
    if (r == 0)
        r = container_->WriteProduct(env);
    // Signature dates are optional: a count of 0 or a null list skips them without error.
    if (r == 0 && env.signature_count && env.signatures)
        r = container_->SetSignatureDates(env.signatures, env.signature_count);
    if (r == 0) // kept so that a container without its record can be entered again exactly
        r = container_->SetInfo(kElementInfoField, 1, ElementInfoText(info));
    if (r == 0 && info.source == 1) {
        ElementComponent* m = GetMainComponent();
        if (!m)
            return static_cast<int>(GetLastError());
        ComponentCheck check;
        check.status = 4;
        check.code = info.origin.source_code;
        check.name = FieldText(info.origin.source_name, sizeof(info.origin.source_name));
        r = m->SetCheck(check);
    }
    return r;
}

// Needs no trigger, because the text belongs to the container as a whole. It closes what it
// opened, so an outer open keeps its count.
int QuarantineElement::ReadElementInformation(QELEMENT_INFO& out) {
    int r = OpenContainer();
    if (r != 0 && !container_)
        return r;
    std::string text;
    r = container_->GetInfo(kElementInfoField, 1, text);
    if (r == 0 && !ParseElementInfoText(text, out))
        r = kInvalidData;
    CloseContainer(false);
    return r;
}

// Fills a record from the information and the open container. The size must be readable, but a
// missing main component is no error: the digest then stays as the caller set it up.
int QuarantineElement::BuildInventory(const QELEMENT_INFO& info, InventoryRecord& r) {
    FillFromInfo(info, r);
    if (!container_)
        return kContainerNotOpen;
    int res = container_->ContainerSize(r.container_size);
    if (res != 0)
        return res;
    ElementComponent* m = GetMainComponent();
    if (m) {
        m->GetDigest(r.digest);
        if (r.source_bits == 2)
            CopyText(r.label, sizeof(r.label), m->GetContentLabel());
    }
    return 0;
}

// The steps of a save, run under the element's mutex. On success the container is left open with a
// count of 1; on failure it may be open or closed, and Save's clean-up copes with both.
int QuarantineElement::SaveBody(const QELEMENT_INFO* info, const QELEMENT_ENVIRONMENT* env) {
    uint32_t bits = SourceBits(info->source);
    if (bits == 0)
        return kInvalidData;
    if (!container_)
        return kContainerNotOpen;
    // With these sources the files are not added by the caller beforehand but taken from the
    // information: first the object at its location, as the trigger, then the mail file as kInfo.
    if (bits == 1) {
        QELEMENT_COMPONENT_INFO c{};
        c.type = QELEMENT_COMPONENT_FILE;
        std::string location = FieldText(info->location, sizeof(info->location));
        // These strings have to live until AddFileComponent returns, since the structure keeps
        // bare pointers into them.
        std::string version = FieldText(info->mail.mail_version, sizeof(info->mail.mail_version));
        c.filedata.path = location.c_str();
        c.filedata.relation = kTrigger;
        c.filedata.engine_data.engine = 32;
        c.filedata.engine_data.engine_version = version.c_str();
        ComponentHandle* h = nullptr;
        int r = AddFileComponent(c.filedata, h);
        // The handle decides, not the result: a detail that was not stored does not stop the save,
        // a sample that is not in does.
        if (!h)
            return r ? r : kUnexpected;
        ComponentLocation loc;
        loc.path = location;
        // Stored again without conditions, because AddFileComponent skips the location when
        // neither the file nor its folder exists.
        h->component->SetLocation(loc);
        CloseComponent(h);
        std::string mailFile = FieldText(info->mail.mail_file, sizeof(info->mail.mail_file));
        QELEMENT_COMPONENT_INFO m{};
        m.type = QELEMENT_COMPONENT_FILE;
        m.filedata.path = mailFile.c_str();
        m.filedata.relation = kInfo;
        h = nullptr;
        r = AddFileComponent(m.filedata, h);
        if (!h)
            return r ? r : kUnexpected;
        CloseComponent(h);
    }
    int r = WriteElementInformation(*info, *env);
    if (r != 0)
        return r;
    r = CloseContainer(true); // the container is durable before its record is added
    if (r != 0)
        return r;
    quarantine::test_pause("save-container-renamed");
    // Opened again so that the size put into the record is that of the finished container.
    r = OpenContainer();
    if (r != 0 && !(r == kNoTrigger && container_))
        return r;
    InventoryRecord rec{};
    r = BuildInventory(*info, rec);
    if (r != 0)
        return kTooLarge;
    uint32_t maxMiB = 0;
    // Stricter than the early check: here a limit that cannot be read refuses the save.
    if (host_.ConfigInt(2, maxMiB) != 0)
        return kTooLarge;
    // The whole container is measured now, with all its components and fields, so it can exceed a
    // limit that each single content passed.
    if (maxMiB != 0 && rec.container_size >= uint64_t(maxMiB) * 1024 * 1024)
        return kTooLarge;
    // Asked again because other elements may have filled the inventory since the component was
    // added.
    if (host_.InventoryFull())
        return kInventoryFull;
    if ((r = host_.LockInventory()) != 0)
        return r;
    r = AddInventory(rec);
    host_.UnlockInventory();
    return r;
}

// Saves the element and gives out its identifier. The size field of the information must match the
// expected structure, or nothing is touched.
int QuarantineElement::Save(const QELEMENT_INFO* info, const QELEMENT_ENVIRONMENT* env, UUID* out) {
    try {
        if (!info || !env || info->size != kElementInfoSize)
            return kInvalidParameter;
        MutexHold lock(Lock());
        if (lock.result != 0)
            return lock.result;
        int r = SaveBody(info, env);
        if (r != 0) {
            // If every original is still in place, the element can be removed without loss;
            // otherwise the container may hold the only copy and is kept. The caller gets the
            // error of the save in both cases, not that of the clean-up.
            int kept = OriginalsInPlace() ? Remove() : KeepRecovered(info, r);
            (void)kept;
            return r;
        }
        saved_ = true;
        if (out)
            *out = uuid_;
        return 0;
    } catch (...) {
        return kUnexpected;
    }
}

// Every file component's original is still at its Disk/Path with the same digest.
bool QuarantineElement::OriginalsInPlace() {
    // May leave the container open, which suits its callers: Remove and KeepRecovered both force
    // it closed. The second test of container_ accepts one that opened without a trigger.
    if (!container_ && OpenContainer() != 0 && !container_)
        return false;
    uint32_t n = container_->ComponentCount();
    for (uint32_t i = 0; i < n; ++i) {
        ElementComponent* c = container_->Component(i);
        ComponentLocation loc;
        uint8_t want[16], have[16];
        // Whatever cannot be compared counts as not in place, so doubt leads to keeping the
        // content. An element with no components passes the loop and may be removed.
        if (!c || c->GetLocation(loc) != 0 || c->GetDigest(want) != 0)
            return false;
        if (!file_digest(Utf8ToAnsi(loc.path), have) || memcmp(want, have, 16) != 0)
            return false;
    }
    return true;
}

// Keeps the only copy: the container made durable and a record flagged as recovered.
int QuarantineElement::KeepRecovered(const QELEMENT_INFO* info, int error) {
    if (!container_)
        OpenContainer();
    InventoryRecord rec{};
    // Discard has no information to give, so a minimal record is made with the current time. Its
    // size must be set, or ReadInventory would refuse it later.
    if (info) {
        FillFromInfo(*info, rec);
    } else {
        rec.size = sizeof(rec);
        rec.version = 3;
        rec.analysis_status = 1;
        SYSTEMTIME now;
        GetSystemTime(&now);
        SystemTimeToFileTime(&now, &rec.save_time);
    }
    rec.recovered = 1;
    rec.recovered_error = static_cast<uint32_t>(error);
    // Closing and reopening finishes the file, so the size read next is the stored one.
    CloseContainer(true);
    int r = OpenContainer();
    if (container_) {
        container_->ContainerSize(rec.container_size);
        if (ElementComponent* m = GetMainComponent()) {
            m->GetDigest(rec.digest);
            if (!info) {
                ComponentLocation loc;
                std::string where = m->GetLocation(loc) == 0 ? loc.path : m->GetName();
                // For "C:\a\b.exe" the file name becomes "b.exe" and the folder "C:\a". Text
                // without a backslash is taken whole as the file name, and the folder stays empty.
                size_t s = where.rfind('\\');
                CopyText(rec.file_name, sizeof(rec.file_name),
                         s == std::string::npos ? where : where.substr(s + 1));
                if (s != std::string::npos)
                    CopyText(rec.folder, sizeof(rec.folder), where.substr(0, s));
            }
        }
    }
    // A container that opens but has no trigger is still worth recording; one that does not open
    // gets no record.
    if (r != 0 && r != kNoTrigger)
        return r;
    if ((r = host_.LockInventory()) != 0)
        return r;
    r = AddInventory(rec);
    host_.UnlockInventory();
    if (r == 0)
        saved_ = true;
    return r;
}

// Gives up an element that was never saved; a saved or unusable one is left alone with result 0.
// Content whose originals are gone is kept as recovered, with an error of 0 since no save failed.
int QuarantineElement::Discard() {
    try {
        if (saved_ || !IsUsable())
            return 0;
        MutexHold lock(Lock());
        if (lock.result != 0)
            return lock.result;
        if (OriginalsInPlace())
            return Remove();
        return KeepRecovered(nullptr, 0);
    } catch (...) {
        return kUnexpected;
    }
}

int QuarantineElement::Remove() {
    try {
        if (!IsUsable())
            return kNotFound;
        // Save and Discard call this while holding the same mutex, so it depends on the owning
        // thread being able to take it again.
        MutexHold lock(Lock());
        if (lock.result != 0)
            return lock.result;
        // Asked again because the element may have been removed during the wait for the mutex.
        if (!IsUsable())
            return kNotFound;
        int r = host_.LockInventory();
        if (r != 0)
            return r;
        r = host_.LockConfiguration();
        if (r != 0) {
            host_.UnlockInventory();
            return r;
        }
        uint64_t size = 0;
        InventoryRecord rec{};
        // Read before anything is deleted, as the size is needed for the total after the record
        // has gone.
        bool recorded = host_.ReadInventory(id_, rec) == 0;
        if (recorded)
            size = rec.container_size;
        flags_ |= kRemoved;
        // Forced, since the file has to be closed before it is deleted, whatever opens are still
        // counted.
        CloseContainer(true);
        // The container goes first: a record without its container is an unfinished remove.
        int del = store_.Delete(id_);
        // A container already gone does not stop the removal, so that an earlier one broken off
        // halfway can be finished. Any other failure takes the removed flag back and keeps the
        // record.
        if (del != 0 && del != kNotFound) {
            flags_ &= ~kRemoved;
            host_.UnlockConfiguration();
            host_.UnlockInventory();
            return del;
        }
        quarantine::test_pause("remove-container-deleted");
        // With neither container nor record the answer stays kNotFound; if there was a record,
        // clearing it makes the removal a success.
        int result = del;
        if (recorded) {
            int rr = host_.RemoveInventory(id_);
            if (rr == 0 || rr == kNotFound) {
                uint64_t total = 0;
                // Takes the element's size off the stored total without going below zero: 100 less
                // 30 leaves 70, while 100 less 120 leaves 0.
                if (host_.ConfigU64(0x10000003, total) == 0)
                    host_.SetConfigU64(0x10000003, total >= size ? total - size : 0);
                result = 0;
            } else {
                result = rr;
            }
        }
        host_.UnlockConfiguration();
        host_.UnlockInventory();
        return result;
    } catch (...) {
        return kUnexpected;
    }
}

// The record answers without touching the container, which is opened and measured only if there is
// none. A result of 0 can also mean that the size could not be found.
uint64_t QuarantineElement::ElementSize() {
    InventoryRecord r{};
    if (host_.ReadInventory(id_, r) == 0)
        return r.container_size;
    if (OpenContainer() != 0 && !container_)
        return 0;
    uint64_t size = 0;
    if (container_)
        container_->ContainerSize(size);
    CloseContainer(false);
    return size;
}

// All zero when there is no record or its time cannot be converted.
FILETIME QuarantineElement::DetectionTime() {
    FILETIME ft{};
    InventoryRecord r{};
    if (host_.ReadInventory(id_, r) == 0)
        SystemTimeToFileTime(&r.detected_at, &ft);
    return ft;
}

} // namespace qelement
