// Element reports of the manager: one report into a file, the merge of a laboratory answer,
// and the packs of many reports with their merges.
#include "manager.h"

#include "codes.h"
#include "pack_archive.h"
#include "text.h"
#include "quarantine/test_pause.h"
#include "quarhandler/quarhandler.h"

#include <cstring>

namespace qmanager {
namespace {

using qelement::kInvalidParameter;
using qelement::kNoMoreItems;
using qelement::kNotFound;
using qelement::W;

template <class T> T* Fail(int code) {
    SetLastError(static_cast<DWORD>(code));
    return nullptr;
}

// Lets an empty key reach the handling subsystem as null. The pointer belongs to the string, which
// must outlive the call.
const char* OrNull(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}

} // namespace

// Holds its own copy of the caller's key, because MergeNext is given no key and the caller's
// record need not live beyond MergeFirst.
struct MergeIterator {
    PackArchive::Handle* archive = nullptr;
    std::string key;
    uint32_t bits = 0;
    bool has_key = false;
};

// Copies both keys under the lock, so a report works on one consistent set even if settings change
// meanwhile. An empty key gets 0 bits whatever size is set: no text with a size of 1024 gives 0.
qelement::QuarantineElement::ReportKeys QuarantineManager::DumpKeys() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    qelement::QuarantineElement::ReportKeys k;
    k.keyA = key_text_[0];
    k.bitsA = k.keyA.empty() ? 0 : key_bits_[0];
    k.keyB = key_text_[1];
    k.bitsB = k.keyB.empty() ? 0 : key_bits_[1];
    return k;
}

// True for two pairs: kind 1 with setting 9 at 2, and kind 2 with setting 9 at 1. The numbers are
// crossed, not equal. A setting that cannot be read gives false.
bool QuarantineManager::DumpFlag(int kind) {
    uint32_t mode = 0;
    if (host_.Config().GetInt(9, mode) != 0)
        return false;
    return (kind == 1 && mode == 2) || (kind == 2 && mode == 1);
}

int QuarantineManager::Dump(ElementHandle* h, const char* path, int kind) {
    if (!Live(h) || !path)
        return kInvalidParameter;
    return h->element->GenerateReport(path, static_cast<uint32_t>(kind), DumpKeys(),
                                      DumpFlag(kind));
}

// Reads the element's identifier out of the report, opens that stored element and merges the
// answer into it. Key A comes from the caller and key B from the settings. The identifier reaches
// out only after a successful merge; until then out is zero.
int QuarantineManager::MergeReport(void* report, const ReportKeysRecord* keys, bool hasKeys,
                                   UUID* out) {
    memset(out, 0, sizeof(UUID));
    qelement::QuarantineElement::ReportKeys k;
    if (hasKeys && keys && keys->key) {
        k.keyA = keys->key;
        k.bitsA = keys->bits;
    }
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        k.keyB = key_text_[1];
        k.bitsB = k.keyB.empty() ? 0 : key_bits_[1];
    }
    void* ctx = host_.Context();
    as_->AS_VFSeek(ctx, W(report), 0, 0);
    void* qer =
        qhs_->QHS_QER_Open(ctx, static_cast<intptr_t>(sizeof(QHS_QER_OPEN_REQUEST)), 4,
                           W(OrNull(k.keyA)), k.bitsA, 0, W(OrNull(k.keyB)), k.bitsB, W(report));
    if (!qer)
        return qelement::kUnexpected;
    char text[41] = {};
    // One less than the zeroed buffer, so the text keeps its terminator.
    int size = 40;
    int g = qhs_->QHS_QER_GetInfo(ctx, W(qer), 1, 1, W(text), W(&size));
    // Closed before the result is checked, so the failures below need no clean-up. The merge works
    // on the report file itself.
    qhs_->QHS_QER_Close(ctx, W(qer));
    UUID id{};
    // An unreadable or malformed identifier is invalid data, whereas a well-formed one without a
    // usable element gives kNotFound below.
    if (g != 0 || !qstore::ParseIdentifier(text, id))
        return qelement::kInvalidData;
    auto e = qelement::QuarantineElement::OpenExisting(host_, *containers_, id);
    if (!e || !e->IsUsable())
        return kNotFound;
    int r = e->MergeAnalysisAnswer(report, &k);
    if (r == 0)
        *out = id;
    return r;
}

int QuarantineManager::MergeReportFile(const char* path, const ReportKeysRecord* keys, UUID* out) {
    if (!path || !out)
        return kInvalidParameter;
    memset(out, 0, sizeof(UUID));
    if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES)
        return kNotFound;
    void* ctx = host_.Context();
    void* vf = as_->AS_VFOpen(ctx, W("DIS"), W(path), W("rb"));
    if (!vf) {
        // The engine's own error is preferred; kNotFound stands in when it reports 0, which would
        // read as success.
        int e = static_cast<int>(as_->AS_VFGetLastError(ctx));
        return e ? e : kNotFound;
    }
    int r = MergeReport(vf, keys, true, out);
    as_->AS_VFClose(ctx, W(vf));
    return r;
}

// Made on first use and then kept. The mutex is recursive, so this may be called with lock_
// already held.
PackArchive& QuarantineManager::Packer() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!packer_)
        packer_ = std::make_unique<PackArchive>(host_.Context(), host_.EngineFolder());
    return *packer_;
}

// Builds the report in an in-memory virtual file and adds that to the pack. The virtual file is
// closed on both success and failure.
int QuarantineManager::AddReport(PackArchive::Handle* archive, const UUID& id, int kind) {
    void* ctx = host_.Context();
    void* mem = as_->AS_VFOpen(ctx, W("MEM"), 0, 0);
    if (!mem)
        return qelement::kUnexpected;
    std::string text = qstore::IdentifierText(id);
    if (text.empty())
        text = "00000000-0000-0000-0000-000000000000";
    // The identifier is attached before the file is added, so even an entry without a report
    // carries it.
    as_->AS_VFSetInfoString(ctx, W(mem), 1, W(text.c_str()), static_cast<intptr_t>(text.size()));
    int r = 0;
    auto e = qelement::QuarantineElement::OpenExisting(host_, *containers_, id);
    if (e && e->IsUsable())
        r = e->GenerateReportInto(mem, static_cast<uint32_t>(kind), DumpKeys(), DumpFlag(kind));
    // An element that cannot be opened still gets its (empty) entry.
    if (r == 0)
        r = Packer().Add(archive, mem);
    as_->AS_VFClose(ctx, W(mem));
    return r;
}

// Writes one pack of at most it.count elements. The caller has already taken the first from the
// walk, so counting starts at 1: a count of 3 means the first plus up to two calls of FindNext.
int QuarantineManager::FillPack(PackIterator& it, const UUID& first, const char* path) {
    PackArchive::Handle* a = Packer().Create(path);
    if (!a)
        return static_cast<int>(GetLastError());
    AddReport(a, first, it.kind); // the first element's own failure does not stop the pack
    quarantine::test_pause("pack-half-written");
    int r = 0;
    UUID id{};
    for (uint32_t taken = 1; taken < it.count; ++taken) {
        if ((r = FindNext(it.find, &id)) != 0)
            break;
        if ((r = AddReport(a, id, it.kind)) != 0)
            break;
    }
    // Running out of elements is a normal end: with a count of 10 and 4 elements left, the pack
    // holds 4 and is kept. Other errors discard the whole pack.
    if (r != 0 && r != kNoMoreItems) {
        Packer().Close(a, false);
        return r;
    }
    return Packer().Close(a, true);
}

PackIterator* QuarantineManager::PackFirst(int kind, uint32_t count, const char* path) {
    if (!count || !path)
        return Fail<PackIterator>(kInvalidParameter);
    ElementFilter f{};
    f.size = sizeof(f);
    f.flags = kByKind | kByAttributes;
    // Kind 2 selects mask bits 0 and 1; other kinds select bit 3 as well (1 + 2 + 8 = 11).
    f.kind_mask = kind == 2 ? 3 : 11;
    f.attribute_mask = 1;
    UUID id{};
    FindHandle* find = FindFirst(&f, &id);
    if (!find)
        return nullptr; // its last error: 259 when nothing matches
    auto it = std::make_unique<PackIterator>(PackIterator{kind, count, find});
    if (int r = FillPack(*it, id, path)) {
        // The walk is closed before Fail, so that closing it cannot replace the last error the
        // caller sees.
        FindClose(find);
        return Fail<PackIterator>(r);
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    packs_.insert(it.get());
    SetLastError(0);
    return it.release();
}

// Continues the walk of PackFirst into a new file. The element fetched here becomes the first of
// that pack and counts towards its limit.
int QuarantineManager::PackNext(PackIterator* it, const char* path) {
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!it || !packs_.count(it))
            return kInvalidParameter;
    }
    if (!path)
        return kInvalidParameter;
    UUID id{};
    if (int r = FindNext(it->find, &id))
        return r; // 259: nothing left, no file made
    return FillPack(*it, id, path);
}

int QuarantineManager::PackClose(PackIterator* it) {
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // Taken out of the live set under the lock, so a second close is refused before the
        // iterator is touched.
        if (!it || !packs_.erase(it))
            return kInvalidParameter;
    }
    FindClose(it->find);
    delete it;
    return 0;
}

// Opens the pack and merges its first entry at once. If that merge fails the pack is closed again
// and no iterator is returned, so the later entries cannot be reached through it.
MergeIterator* QuarantineManager::MergeFirst(const char* path, const ReportKeysRecord* keys,
                                             UUID* out) {
    if (!path || !out || GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
        if (out)
            memset(out, 0, sizeof(UUID));
        return Fail<MergeIterator>(kInvalidParameter);
    }
    memset(out, 0, sizeof(UUID));
    auto it = std::make_unique<MergeIterator>();
    if (keys && keys->key) {
        it->key = keys->key;
        it->bits = keys->bits;
        it->has_key = true;
    }
    it->archive = Packer().OpenExisting(path);
    if (!it->archive)
        return nullptr;
    void* entry = Packer().First(it->archive);
    int r = entry ? 0 : static_cast<int>(GetLastError());
    if (entry) {
        // Points into the iterator's own string. Without a caller's key the pointer is still not
        // null, so has_key is what makes MergeReport ignore the record.
        ReportKeysRecord k{it->key.c_str(), it->bits};
        r = MergeReport(entry, &k, it->has_key, out);
    }
    if (r != 0) {
        memset(out, 0, sizeof(UUID));
        Packer().Close(it->archive, false);
        return Fail<MergeIterator>(r);
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    merges_.insert(it.get());
    SetLastError(0);
    return it.release();
}

// A failed merge leaves the iterator live, so the caller can go on to the next entry. The end of
// the pack gives kNoMoreItems; a further call gives kUnexpected, because the walk has been closed
// by then.
int QuarantineManager::MergeNext(MergeIterator* it, UUID* out) {
    if (!out)
        return kInvalidParameter;
    memset(out, 0, sizeof(UUID));
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!it || !merges_.count(it))
            return kInvalidParameter;
    }
    void* entry = Packer().Next(it->archive);
    if (!entry)
        return static_cast<int>(GetLastError());
    ReportKeysRecord k{it->key.c_str(), it->bits};
    int r = MergeReport(entry, &k, it->has_key, out);
    if (r != 0)
        memset(out, 0, sizeof(UUID));
    return r;
}

// Uses packer_ directly, so that no packer is created merely to close something. The archive was
// opened for reading, so closing it without keep deletes no file. The caller must have taken the
// iterator out of merges_.
void QuarantineManager::FreeMerge(MergeIterator* m) {
    if (m->archive && packer_)
        packer_->Close(m->archive, false);
    delete m;
}

int QuarantineManager::MergeClose(MergeIterator* it) {
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!it || !merges_.erase(it))
            return kInvalidParameter;
    }
    FreeMerge(it);
    return 0;
}

} // namespace qmanager
