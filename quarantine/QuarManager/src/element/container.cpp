/*
 * Keeps one open quarantine element in memory: its samples as components, its related directories
 * and registry entries in maps keyed by entry number. An existing element is read in full by the
 * constructor; later additions go to the library first and enter the lists only after that worked.
 * Entry numbers start at 1 and loading stops at the first gap, so they must run without holes. A
 * flags_ value of zero means closed, and calls that need the handle test for it. The lock has to
 * be recursive because methods such as Load hold it while calling GetInfo, which takes it again.
 */
#include "container.h"

#include "codes.h"
#include "text.h"
#include "utilities.h"

#include "quarhandler/quarhandler.h"

#include <cstring>

namespace qelement {

namespace {

// Directory and registry fields are repeated, one entry number per item: 38 to 40 describe a
// directory, 33 to 37 and 41 a registry item. The other fields are written with entry 1.
enum : int {
    kInfoProductRef = 2,
    kInfoProductVersion = 3,
    kInfoLicence = 4,
    kInfoResident = 5,
    kInfoSigMain = 6,
    kInfoSigExpansion = 7,
    kInfoSigExclusion = 8,
    kInfoOsName = 9,
    kInfoOsVersion = 10,
    kInfoOsSpack = 11,
    // Holds "Key" for a key, or the dictionary text of the value type for a value; LoadRegistry
    // uses it to tell the two apart.
    kInfoRegType = 33,
    kInfoRegContent = 34,
    kInfoRegPath = 35,
    kInfoRegSecDesc = 36,
    // Holds the name of the value, not its data, which is in kInfoRegContent.
    kInfoRegValue = 37,
    kInfoDirPath = 38,
    kInfoDirSecDesc = 39,
    // Written as "True" or "False" when the entry is added and replaced with "No Error" by
    // CommitEntry.
    kInfoDirError = 40,
    kInfoRegError = 41,
    kInfoMuid = 44,
    kInfoProductType = 45,
    kInfoAuid = 46,
};

} // namespace

// Mode 2 reads an existing element, mode 1 starts with empty lists. Failures are thrown as an int.
// After a throw the destructor does not run, so this object has not closed the handle.
ElementContainer::ElementContainer(ElementHost& host, void* handle, int mode,
                                   const std::string& name)
    : host_(host), context_(host.Context()), handle_(handle), name_(name) {
    std::string folder = host.EngineFolder();
    as_ = std::make_unique<bind::AnalysisSystem>(folder.c_str());
    qhs_ = std::make_unique<bind::QuarantineHandling>(folder.c_str());
    if (!context_ || !handle_)
        throw static_cast<int>(kInvalidParameter);
    if (mode == 2) {
        // Must come before Load: while flags_ is 0, GetInfo returns kContainerClosed, and the
        // directory and registry loaders would take that for the end of their lists.
        flags_ = 1;
        int r = Load();
        if (r != 0)
            throw r;
    } else if (mode == 1) {
        flags_ = 3;
    } else {
        flags_ = 0;
        throw static_cast<int>(kInvalidParameter);
    }
}

ElementContainer::~ElementContainer() {
    // After an explicit Close flags_ is 0, which keeps the handle from being closed twice.
    if (flags_ != 0)
        Close();
}

// Runs all three steps even if the first fails. The directory and registry loaders end with 0 on
// every path, so only a failure among the components reaches the caller.
int ElementContainer::Load() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    int r1 = LoadComponents();
    int r2 = LoadDirectories();
    int r3 = LoadRegistry();
    return r1 ? r1 : r2 ? r2 : r3;
}

int ElementContainer::LoadComponents() {
    void* walk = nullptr;
    void* s = qhs_->QHS_QE_FindFirstSampleID(context_, W(handle_), W(&walk), 0);
    // An element without samples is valid and loads as an empty list; a walk that was opened all
    // the same is closed.
    if (!s || !walk) {
        if (walk)
            qhs_->QHS_QE_FindCloseSampleID(context_, W(walk));
        return 0;
    }
    int result = 0;
    while (s) {
        try {
            auto c = std::make_unique<ElementComponent>(*this, s, 2);
            // A trigger goes to the front, so Component(0) is the trigger when the loaded element
            // has one. The others keep the order of the walk.
            if (c->IsTrigger())
                components_.insert(components_.begin(), std::move(c));
            else
                components_.push_back(std::move(c));
        } catch (int e) {
            // Ends the walk but still reaches the close below; components loaded so far stay in
            // the list.
            result = e;
            break;
        }
        s = qhs_->QHS_QE_FindNextSampleID(context_, W(walk), 0);
    }
    qhs_->QHS_QE_FindCloseSampleID(context_, W(walk));
    return result;
}

// Reads entries 1, 2, 3 and so on until one lacks its path or descriptor. If entry 2 is
// incomplete, entry 3 is not reached.
int ElementContainer::LoadDirectories() {
    for (uint32_t n = 1;; ++n) {
        RelatedDirectory d;
        if (GetInfo(kInfoDirPath, static_cast<int>(n), d.path) != 0 ||
            GetInfo(kInfoDirSecDesc, static_cast<int>(n), d.security) != 0)
            return 0;
        if (d.security == " ") // a directory saved without a descriptor
            d.security.clear();
        // Set for every entry that was read; the stored kInfoDirError text is not consulted.
        d.loaded = true;
        dirs_[n] = d;
    }
}

// Keys and values share one number series and are split by type. Entries 1 key, 2 value, 3 key
// give keys_ the numbers 1 and 3 and values_ the number 2.
int ElementContainer::LoadRegistry() {
    for (uint32_t n = 1;; ++n) {
        std::string type, path;
        int e = static_cast<int>(n);
        if (GetInfo(kInfoRegType, e, type) != 0 || GetInfo(kInfoRegPath, e, path) != 0)
            return 0;
        if (EqualNoCase(type, "Key")) {
            RelatedDirectory k;
            k.loaded = true;
            k.path = path;
            // For a key the descriptor is optional, while for a directory its absence ends the
            // list.
            if (GetInfo(kInfoRegSecDesc, e, k.security) != 0)
                k.security.clear();
            keys_[n] = k;
        } else {
            RelatedRegistryValue v;
            v.loaded = true;
            v.key = path;
            if (GetInfo(kInfoRegValue, e, v.name) != 0)
                return 0;
            if (GetInfo(kInfoRegContent, e, v.content) != 0)
                v.content.clear();
            // A type text the dictionary does not know is kept as type 0, and the value is still
            // listed.
            if (!host_.Code(Dictionary::RegistryType, type, v.type))
                v.type = 0;
            values_[n] = v;
        }
    }
}

int ElementContainer::Close() {
    if (flags_ == 0)
        return kUnexpected;
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Components go first because their destructors free the samples through the handle that is
    // closed below. Pointers obtained from Component, Directory and the registry getters are
    // invalid from here on.
    components_.clear();
    dirs_.clear();
    keys_.clear();
    values_.clear();
    int r = qhs_->QHS_QE_Close(context_, W(handle_));
    // Cleared even if the library reported an error, so a close is not repeated: a second call
    // returns kUnexpected.
    handle_ = nullptr;
    flags_ = 0;
    return r;
}

int ElementContainer::GetInfo(int number, int entry, std::string& out) {
    if (entry == 0)
        return kInvalidParameter;
    if (flags_ == 0)
        return kContainerClosed;
    try {
        // Held over both library calls, so that another thread using this lock can't change the
        // field between the size query and the read.
        std::lock_guard<std::recursive_mutex> g(lock_);
        int size = 0;
        qhs_->QHS_QE_GetInfo(context_, W(handle_), number, entry, 0, W(&size));
        // Absent, empty and oversized fields (above 67108864 bytes) look the same to callers, and
        // the loaders rely on a non-zero result to end their loops.
        if (size <= 0 || size > (64 << 20))
            return kNotFound;
        std::string buf(static_cast<size_t>(size), '\0');
        if (qhs_->QHS_QE_GetInfo(context_, W(handle_), number, entry, W(buf.data()), W(&size)) != 0)
            return kNotFound;
        out.assign(buf.c_str(), strnlen(buf.c_str(), buf.size()));
        return 0;
    } catch (...) {
        return kUnexpected;
    }
}

int ElementContainer::SetInfo(int number, int entry, const std::string& text) {
    if (entry == 0)
        return kInvalidParameter;
    // Nothing is written for empty text and the stored value stays. The test precedes the one for
    // a closed container, so empty text succeeds there too.
    if (text.empty())
        return 0;
    if (flags_ == 0)
        return kContainerClosed;
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (qhs_->QHS_QE_SetInfo(context_, W(handle_), number, entry, W(text.c_str())) != 0) {
        // A zero last error is replaced so that the failure can't be returned as 0.
        DWORD e = GetLastError();
        return e ? static_cast<int>(e) : kUnexpected;
    }
    return 0;
}

int ElementContainer::SetMuid(const std::string& text) {
    return SetInfo(kInfoMuid, 1, text);
}

int ElementContainer::SetOsInfo(const std::string& name, const std::string& version,
                                uint32_t servicePack) {
    int r = SetInfo(kInfoOsName, 1, name);
    if (r == 0)
        r = SetInfo(kInfoOsVersion, 1, version);
    // A service pack of 0 is stored as "0"; the number's text is never empty, so SetInfo does not
    // skip it.
    if (r == 0)
        r = SetInfo(kInfoOsSpack, 1, std::to_string(servicePack));
    return r;
}

int ElementContainer::WriteProduct(const QELEMENT_ENVIRONMENT& env) {
    const auto& p = env.product;
    const char* product = host_.Text(Dictionary::Product, p.code);
    // An unknown product code becomes empty text, which SetInfo skips with success, so the
    // remaining fields are still written.
    int r = SetInfo(kInfoProductRef, 1, product ? product : "");
    // The length is bounded by 20, so a value that fills its array without a terminator is not
    // read past that length.
    if (r == 0)
        r = SetInfo(kInfoProductVersion, 1, std::string(p.version, strnlen(p.version, 20)));
    if (r == 0)
        r = SetInfo(kInfoLicence, 1, std::string(p.licence, strnlen(p.licence, 20)));
    if (r == 0)
        r = SetInfo(kInfoResident, 1, std::string(p.resident, strnlen(p.resident, 20)));
    if (r == 0)
        r = SetInfo(kInfoProductType, 1,
                    p.type >= 1 && p.type <= 3 ? std::to_string(p.type) : std::string("0"));
    static const uint8_t zero[16] = {};
    // An auid of zero bytes counts as not set and gets no field.
    if (r == 0 && memcmp(p.auid, zero, 16) != 0) {
        UUID u;
        // The text follows the UUID layout and not the byte order of the array: bytes 01 02 03 04
        // at the start are printed as 04030201.
        memcpy(&u, p.auid, 16);
        RPC_CSTR text = nullptr;
        // Stays in place when the conversion fails, so the field is written in either case.
        std::string t = "00000000-0000-0000-0000-000000000000";
        if (UuidToStringA(&u, &text) == RPC_S_OK && text) {
            t = reinterpret_cast<char*>(text);
            // The string was allocated by UuidToStringA and has to be released with this call.
            RpcStringFreeA(&text);
        }
        r = SetInfo(kInfoAuid, 1, t);
    }
    return r;
}

int ElementContainer::SetSignatureDates(const QELEMENT_SIGNATURE_ENTRY* entries, uint32_t count) {
    if (!Writable())
        return kAccessDenied;
    for (uint32_t i = 0; i < count; ++i) {
        // Kinds 1, 2 and 4 go to fields 6, 7 and 8. Any other kind, 3 included, stops the loop,
        // and the entries before it remain written.
        int field = entries[i].kind == 1   ? kInfoSigMain
                    : entries[i].kind == 2 ? kInfoSigExpansion
                    : entries[i].kind == 4 ? kInfoSigExclusion
                                           : 0;
        if (!field)
            return kUnknownSignatureKind;
        int r = SetInfo(field, 1, std::string(entries[i].date, strnlen(entries[i].date, 80)));
        if (r != 0)
            return r;
    }
    return 0;
}

// Zero can mean closed or empty. The last error is set only when closed and is not reset
// otherwise, so clear it first if the difference matters.
uint32_t ElementContainer::ComponentCount() {
    if (flags_ == 0) {
        SetLastError(kContainerClosed);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    return static_cast<uint32_t>(components_.size());
}

ElementComponent* ElementContainer::Component(uint32_t index) {
    if (flags_ == 0) {
        SetLastError(kContainerClosed);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (index >= components_.size()) {
        SetLastError(kInvalidIndex);
        return nullptr;
    }
    // The container keeps ownership; callers must not delete the component.
    return components_[index].get();
}

// Stores the file as a new sample and gives it a name. The file stays the caller's to close, but
// its position is moved. A component can be returned although naming it failed, so check the last
// error as well as the pointer.
ElementComponent* ElementContainer::AddSample(void* vfile, const std::string& name) {
    if (!vfile || name.empty()) {
        SetLastError(kInvalidParameter);
        return nullptr;
    }
    if (!Writable()) {
        SetLastError(flags_ == 0 ? kContainerClosed : kAccessDenied);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    void* sample = nullptr;
    as_->AS_VFSeek(context_, W(vfile), 0, 0);
    if (qhs_->QHS_QE_AddSample(context_, W(handle_), W(vfile), W(&sample), 0) != 0 || !sample) {
        SetLastError(kContainerRefused);
        return nullptr;
    }
    try {
        auto c = std::make_unique<ElementComponent>(*this, sample, 1);
        int r = c->SetName(name);
        // Taken before the move below, which leaves c empty.
        ElementComponent* out = c.get();
        // New samples go to the end because their relation is not set yet; triggers are moved to
        // the front only when an element is loaded.
        components_.push_back(std::move(c));
        SetLastError(static_cast<DWORD>(r));
        return out;
    } catch (int e) {
        SetLastError(static_cast<DWORD>(e));
        return nullptr;
    }
}

ElementComponent* ElementContainer::AddSampleFromPath(const std::string& path) {
    if (path.empty()) {
        SetLastError(kInvalidParameter);
        return nullptr;
    }
    DWORD a = GetFileAttributesA(path.c_str());
    // A directory is reported as kNotFound, just like a missing path.
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(kNotFound);
        return nullptr;
    }
    if (flags_ == 0) {
        SetLastError(kContainerClosed);
        return nullptr;
    }
    void* vf = as_->AS_VFOpen(context_, W("DIS"), W(path.c_str()), W("rb"));
    if (!vf) {
        int e = as_->AS_VFGetLastError(context_);
        SetLastError(e ? static_cast<DWORD>(e) : static_cast<DWORD>(kUnexpected));
        return nullptr;
    }
    as_->AS_VFSeek(context_, W(vf), 0, 0);
    ElementComponent* c = AddSample(vf, AfterLastBackslash(path));
    // AddSample reports through the last error even on success, and the close could overwrite it.
    DWORD e = GetLastError();
    as_->AS_VFClose(context_, W(vf));
    SetLastError(e);
    return c;
}

int ElementContainer::AddDirectoryEntry(const RelatedDirectory& d, uint32_t& n) {
    if (!Writable())
        return kAccessDenied;
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Numbers follow the map size: with two directories the next is 3. After a failed write the
    // map is unchanged, so the next attempt takes the same number and writes over the partial
    // entry, leaving no gap.
    n = static_cast<uint32_t>(dirs_.size() + 1);
    int e = static_cast<int>(n);
    int r = SetInfo(kInfoDirPath, e, d.path);
    if (r == 0)
        // A directory without a descriptor keeps " ": an absent field would end the list of
        // directories when the container is loaded again, and the directory would be lost.
        r = SetInfo(kInfoDirSecDesc, e, d.security.empty() ? std::string(" ") : d.security);
    if (r == 0)
        r = SetInfo(kInfoDirError, e, d.loaded ? "True" : "False");
    if (r != 0)
        return r;
    // Comes last, so that the map lists only entries whose writes all succeeded.
    dirs_[n] = d;
    return 0;
}

int ElementContainer::AddRegistryKeyEntry(const RelatedDirectory& k, uint32_t& n) {
    if (!Writable())
        return kAccessDenied;
    std::lock_guard<std::recursive_mutex> g(lock_);
    n = NextRegistryNumber();
    int e = static_cast<int>(n);
    int r = SetInfo(kInfoRegType, e, "Key");
    if (r == 0)
        r = SetInfo(kInfoRegPath, e, k.path);
    // An empty descriptor writes no field, which LoadRegistry accepts for keys; no placeholder is
    // needed as it is for directories.
    if (r == 0)
        r = SetInfo(kInfoRegSecDesc, e, k.security);
    if (r == 0)
        r = SetInfo(kInfoRegError, e, k.loaded ? "True" : "False");
    if (r != 0)
        return r;
    keys_[n] = k;
    return 0;
}

int ElementContainer::AddRegistryValueEntry(const RelatedRegistryValue& v, uint32_t& n) {
    if (!Writable())
        return kAccessDenied;
    const char* type = host_.Text(Dictionary::RegistryType, v.type);
    // Refused before a number is taken, so an unknown type leaves no partial entry behind.
    if (!type)
        return kInvalidParameter;
    std::lock_guard<std::recursive_mutex> g(lock_);
    n = NextRegistryNumber();
    int e = static_cast<int>(n);
    int r = SetInfo(kInfoRegType, e, type);
    if (r == 0)
        r = SetInfo(kInfoRegPath, e, v.key);
    if (r == 0)
        r = SetInfo(kInfoRegValue, e, v.name);
    if (r == 0)
        r = SetInfo(kInfoRegContent, e, v.content);
    if (r == 0)
        r = SetInfo(kInfoRegError, e, v.loaded ? "True" : "False");
    if (r != 0)
        return r;
    values_[n] = v;
    return 0;
}

// Replaces the error text of an added entry with "No Error". The type is needed because
// directories and registry items are numbered separately; n is the number returned when the entry
// was added, not a list index.
int ElementContainer::CommitEntry(uint32_t type, uint32_t n) {
    if (!Writable())
        return kAccessDenied;
    if (type == QELEMENT_COMPONENT_DIRECTORY)
        return SetInfo(kInfoDirError, static_cast<int>(n), "No Error");
    if (type == QELEMENT_COMPONENT_KEY || type == QELEMENT_COMPONENT_VALUE)
        return SetInfo(kInfoRegError, static_cast<int>(n), "No Error");
    return kInvalidData;
}

uint32_t ElementContainer::DirectoryCount() {
    if (flags_ == 0) {
        SetLastError(kContainerClosed);
        return 0;
    }
    return static_cast<uint32_t>(dirs_.size());
}

uint32_t ElementContainer::RegistryKeyCount() {
    if (flags_ == 0) {
        SetLastError(kContainerClosed);
        return 0;
    }
    return static_cast<uint32_t>(keys_.size());
}

uint32_t ElementContainer::RegistryValueCount() {
    if (flags_ == 0) {
        SetLastError(kContainerClosed);
        return 0;
    }
    return static_cast<uint32_t>(values_.size());
}

namespace {

// The index is a position in the map and not an entry number: with keys 1 and 3, index 1 yields
// entry 3. The casts give every return the same type, as the deduced return type requires.
template <class Map> auto* nth(Map& m, uint32_t index, uint32_t flags) {
    using T = typename Map::mapped_type;
    if (flags == 0) {
        SetLastError(kContainerClosed);
        return static_cast<const T*>(nullptr);
    }
    if (index >= m.size()) {
        SetLastError(kInvalidIndex);
        return static_cast<const T*>(nullptr);
    }
    auto it = m.begin();
    std::advance(it, index);
    return static_cast<const T*>(&it->second);
}

} // namespace

const RelatedDirectory* ElementContainer::Directory(uint32_t index) {
    return nth(dirs_, index, flags_);
}
const RelatedDirectory* ElementContainer::RegistryKey(uint32_t index) {
    return nth(keys_, index, flags_);
}
const RelatedRegistryValue* ElementContainer::RegistryValue(uint32_t index) {
    return nth(values_, index, flags_);
}

int ElementContainer::ContainerSize(uint64_t& out) {
    if (flags_ == 0)
        return kContainerClosed;
    // The container file's real length (64-bit), from the store folder.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    std::string path = Utf8ToAnsi(WithBackslash(host_.StoreFolder()) + name_);
    // The plain name is tried first, then the same name with ".part"; the first file found
    // decides.
    for (const char* suffix : {"", ".part"})
        if (GetFileAttributesExA((path + suffix).c_str(), GetFileExInfoStandard, &data)) {
            // Joins the two 32-bit halves: high 1 and low 5 give 4294967301.
            out = uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
            return 0;
        }
    // Reached only if neither file could be queried. This length is an int and so can't express
    // sizes of 2 GiB or more.
    int n = as_->AS_VFFilelength(context_, W(handle_));
    if (n < 0)
        return kUnexpected;
    out = static_cast<uint64_t>(static_cast<uint32_t>(n));
    return 0;
}

namespace {

// Type 1 gives 1 with the flag and 4 without, type 2 gives 2 or 5. For other types the flag has no
// effect and the kind is 3.
uint32_t report_kind(uint32_t type, bool flag) {
    if (type == 1)
        return flag ? 1 : 4;
    if (type == 2)
        return flag ? 2 : 5;
    return 3;
}

} // namespace

int ElementContainer::WriteReport(void* vfile, uint32_t type, const std::string& keyA,
                                  uint32_t bitsA, const std::string& keyB, uint32_t bitsB,
                                  bool flag) {
    if (!vfile)
        return kInvalidParameter;
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (flags_ == 0)
        return kContainerClosed;
    QHS_QER_REQUEST req{};
    req.size = sizeof(req);
    req.kind = report_kind(type, flag);
    req.handle = handle_;
    // keyB is the public key and keyA the other one. An empty string is passed as null, and the
    // pointers are borrowed from the arguments, which outlive the call.
    req.publicKey = keyB.empty() ? nullptr : keyB.c_str();
    req.publicBits = bitsB;
    req.key = keyA.empty() ? nullptr : keyA.c_str();
    req.keyBits = bitsA;
    int r = qhs_->QHS_QE_GenerateQERDump(context_, W(&req), W(vfile), 0);
    // The library's own code is not passed on.
    return r == 0 ? 0 : kContainerRefused;
}

int ElementContainer::WriteReportToFile(const std::string& path, uint32_t type,
                                        const std::string& keyA, uint32_t bitsA,
                                        const std::string& keyB, uint32_t bitsB, bool flag) {
    if (path.empty())
        return kInvalidParameter;
    void* vf = as_->AS_VFOpen(context_, W("DIS"), W(path.c_str()), W("wb"));
    if (!vf) {
        int e = as_->AS_VFGetLastError(context_);
        return e ? e : kUnexpected;
    }
    int r = WriteReport(vf, type, keyA, bitsA, keyB, bitsB, flag);
    // The file is closed on success and failure alike; a failed report leaves it on disk, since
    // nothing here deletes it.
    as_->AS_VFClose(context_, W(vf));
    return r;
}

int ElementContainer::MergeReport(void* report, const std::string& keyA, uint32_t bitsA,
                                  const std::string& keyB, uint32_t bitsB) {
    // Both modes set bit 1, so only a closed container is refused here, and with kAccessDenied
    // instead of kContainerClosed.
    if (!(flags_ & 1))
        return kAccessDenied;
    std::lock_guard<std::recursive_mutex> g(lock_);
    as_->AS_VFSeek(context_, W(report), 0, 0);
    void* qer = qhs_->QHS_QER_Open(context_, static_cast<intptr_t>(sizeof(QHS_QER_OPEN_REQUEST)), 4,
                                   W(keyA.empty() ? nullptr : keyA.c_str()), bitsA, 0,
                                   W(keyB.empty() ? nullptr : keyB.c_str()), bitsB, W(report));
    if (!qer)
        return kUnexpected;
    // Merges on the library's side only; the component, directory and registry lists of this
    // object are not reloaded.
    int r = qhs_->QHS_QE_MergeQERInfo(context_, W(handle_), W(qer), 0);
    if (r != 0) {
        // Read before the report is closed, because closing could change it.
        DWORD e = GetLastError();
        r = e ? static_cast<int>(e) : kUnexpected;
    }
    qhs_->QHS_QER_Close(context_, W(qer));
    return r;
}

} // namespace qelement
