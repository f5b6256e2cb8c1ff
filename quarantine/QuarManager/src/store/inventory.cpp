/*
 * Keeps fixed-size records in one file and the index that says which slot belongs to which
 * identifier in another. Public operations take the named lock through Hold, then bring the cached
 * snapshot in line with the index file. Readers work on that snapshot; Put and Remove change a
 * copy and write it back with Store, so the snapshot moves on when the next Refresh sees the
 * changed file. The order of writes is what keeps the two files in agreement: record before index
 * when adding, index before truncation when emptying.
 */
#include "inventory.h"

#include "codes.h"
#include "store_file.h"
#include "quarantine/test_pause.h"

#include <cstring>

namespace qstore {
namespace {

using qelement::InventoryRecord;

// Holds the index lock for one scope. `result` is Lock()'s answer and must be tested before the
// index is touched; the destructor releases only a lock that was really taken.
struct Hold {
    explicit Hold(Inventory& i) : inv(i), result(i.Lock()) {}
    ~Hold() {
        if (result == 0)
            inv.Unlock();
    }
    Inventory& inv;
    int result;
};

} // namespace

Inventory::Inventory(std::string path, const std::string& lockName)
    : path_(std::move(path)), records_(path_ + ".ext"), lock_(lockName) {}

// The named mutex is recursive per thread, so a thread that holds it may take it again and
// other threads of this process wait like other processes do.
int Inventory::Lock() {
    return lock_.Wait(qelement::kLockWaitMs);
}

void Inventory::Unlock() {
    lock_.Release();
}

// Needs the lock held by the caller. The file is parsed again only when its stamp differs from the
// one kept with the snapshot.
int Inventory::Refresh() {
    HANDLE h = CreateFileA(path_.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
            return static_cast<int>(e);
        snapshot_ = Snapshot{};
        snapshot_.valid = true; // no file: an empty index
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        DWORD e = GetLastError();
        CloseHandle(h);
        return static_cast<int>(e ? e : ERROR_READ_FAULT);
    }
    // File number, last write, creation and size, each joined from two 32-bit halves: a high half
    // of 1 and a low half of 2 give 4294967298. A new file renamed into place shows up here even
    // if its size is the same.
    uint64_t stamp[4] = {
        (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
        (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime,
        (uint64_t{info.ftCreationTime.dwHighDateTime} << 32) | info.ftCreationTime.dwLowDateTime,
        (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow};
    if (snapshot_.valid && memcmp(stamp, snapshot_.stamp, sizeof(stamp)) == 0) {
        CloseHandle(h);
        return 0;
    }
    // Cleared before the read, so a failure further down leaves no snapshot that a later call
    // would take for current.
    snapshot_.valid = false;
    if (stamp[3] > kIndexMappedSize) {
        CloseHandle(h);
        return 1392;
    }
    // Read through the handle whose stamp was taken, so bytes and stamp agree.
    std::string bytes(static_cast<size_t>(stamp[3]), '\0');
    size_t got = 0;
    // ReadFile may deliver less than asked for, hence the loop. Zero bytes before the expected
    // size ends it, and the length check below answers 1392.
    while (got < bytes.size()) {
        DWORD n = 0;
        if (!ReadFile(h, bytes.data() + got, static_cast<DWORD>(bytes.size() - got), &n, nullptr) ||
            n == 0)
            break;
        got += n;
    }
    CloseHandle(h);
    if (got != bytes.size())
        return 1392;
    InventoryIndex index;
    if (!bytes.empty())
        if (int r = InventoryIndex::Parse(bytes, index))
            return r;
    snapshot_.index = std::move(index);
    snapshot_.entries.clear();
    // The key is the identifier's 16 raw bytes; the length is passed because they may contain
    // zeros.
    for (uint32_t e : snapshot_.index.used)
        snapshot_.entries[std::string(reinterpret_cast<const char*>(&snapshot_.index.ids[e]),
                                      sizeof(UUID))] = e;
    memcpy(snapshot_.stamp, stamp, sizeof(stamp));
    snapshot_.valid = true;
    return 0;
}

// Hands out a copy, so a change whose write fails leaves the snapshot as the file has it.
int Inventory::Load(InventoryIndex& index) {
    if (int r = Refresh())
        return r;
    index = snapshot_.index;
    return 0;
}

// The record file is cut only after the empty index is in place; the other way round, a stop in
// between would leave an index linking records that are gone. A failed cut is ignored, since no
// entry refers to the old records any more.
int Inventory::Store(const InventoryIndex& index) {
    int r = WriteFileAtomic(path_, index.Serialise(), "inventory-index-flushed");
    if (r == 0 && index.used.empty()) {
        // The last element gone: the record file starts again.
        HANDLE h = CreateFileA(records_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_ALWAYS, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            SetFilePointer(h, 0, nullptr, FILE_BEGIN);
            SetEndOfFile(h);
            CloseHandle(h);
        }
    }
    return r;
}

int Inventory::Open() {
    Hold hold(*this);
    if (hold.result)
        return hold.result;
    std::string bytes;
    int r = ReadWholeFile(path_, kIndexMappedSize, bytes);
    // A missing or empty file is given a fresh index. Any other content is just checked by Parse
    // and not rewritten.
    if (r == qelement::kNotFound || (r == 0 && bytes.empty()))
        return Store(InventoryIndex{});
    if (r)
        return r == qelement::kInvalidData ? 0x20000001 : r;
    InventoryIndex index;
    return InventoryIndex::Parse(bytes, index);
}

// Entry 3 starts at 3 × 7936 = 23808; the entry is widened first so that the product cannot
// overflow 32 bits. The flush must succeed before 0 is returned, because Put links the slot
// straight afterwards.
int Inventory::WriteRecord(uint32_t entry, const InventoryRecord& rec) {
    HANDLE h = CreateFileA(records_.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(entry) * qelement::kInventoryRecordSize;
    DWORD n = 0;
    BOOL ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
              WriteFile(h, &rec, sizeof(rec), &n, nullptr) && n == sizeof(rec) &&
              FlushFileBuffers(h);
    // Taken before CloseHandle, which may change the last error. A short write can leave it 0, and
    // then ERROR_WRITE_FAULT is returned.
    DWORD e = GetLastError();
    CloseHandle(h);
    return ok ? 0 : static_cast<int>(e ? e : ERROR_WRITE_FAULT);
}

int Inventory::Read(const UUID& id, InventoryRecord& out) {
    Hold hold(*this);
    if (hold.result)
        return hold.result;
    if (int r = Refresh())
        return r;
    auto found =
        snapshot_.entries.find(std::string(reinterpret_cast<const char*>(&id), sizeof(UUID)));
    if (found == snapshot_.entries.end())
        return qelement::kNotFound;
    int64_t e = found->second;
    HANDLE h = CreateFileA(records_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return qelement::kInvalidData;
    LARGE_INTEGER at{};
    at.QuadPart = e * qelement::kInventoryRecordSize;
    InventoryRecord rec{};
    DWORD n = 0;
    BOOL ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
              ReadFile(h, &rec, sizeof(rec), &n, nullptr) && n == sizeof(rec);
    CloseHandle(h);
    // A linked entry without a full, correctly sized record is reported as invalid data, not as
    // absent, and `out` stays untouched.
    if (!ok || rec.size != qelement::kInventoryRecordSize)
        return qelement::kInvalidData;
    out = rec;
    return 0;
}

// If an identifier sits in slot 0 and slot 1 is free, the new record goes to slot 1, the index
// then points there, and slot 0 becomes free. Until Store succeeds, the index on disk still names
// slot 0.
int Inventory::Put(const UUID& id, const InventoryRecord& rec, bool mustExist) {
    if (rec.size != qelement::kInventoryRecordSize)
        return qelement::kInvalidData;
    Hold hold(*this);
    if (hold.result)
        return hold.result;
    InventoryIndex index;
    if (int r = Load(index))
        return r;
    int64_t old = index.Find(id);
    if (old < 0 && mustExist)
        return qelement::kNotFound;
    if (old < 0 && index.Full())
        return qelement::kInventoryFull;
    // A new slot even for a replacement, so the old record stands until the index moves.
    int64_t slot = index.Allocate();
    // A replacement passes the Full() test above but still needs a spare slot, so it can be
    // refused here.
    if (slot < 0)
        return qelement::kInventoryFull;
    if (int r = WriteRecord(static_cast<uint32_t>(slot), rec))
        return r;
    quarantine::test_pause("inventory-record-written");
    index.Link(static_cast<uint32_t>(slot), id, old);
    return Store(index);
}

int Inventory::Add(const UUID& id, const InventoryRecord& r) {
    return Put(id, r, false);
}
int Inventory::Replace(const UUID& id, const InventoryRecord& r) {
    return Put(id, r, true);
}

int Inventory::Remove(const UUID& id) {
    Hold hold(*this);
    if (hold.result)
        return hold.result;
    InventoryIndex index;
    if (int r = Load(index))
        return r;
    int64_t e = index.Find(id);
    if (e < 0)
        return qelement::kNotFound;
    // Only the index changes; the record's bytes stay in the slot until it is reused or the file
    // is cut.
    index.Unlink(static_cast<uint32_t>(e));
    return Store(index);
}

// False also when the lock or the index cannot be had, so it is no promise of room; Put checks
// again under its own lock.
bool Inventory::Full() {
    Hold hold(*this);
    return hold.result == 0 && Refresh() == 0 && snapshot_.index.Full();
}

int Inventory::List(std::vector<UUID>& out) {
    out.clear();
    Hold hold(*this);
    if (hold.result)
        return hold.result;
    if (int r = Refresh())
        return r;
    for (uint32_t e : snapshot_.index.used)
        out.push_back(snapshot_.index.ids[e]);
    return 0;
}

} // namespace qstore

namespace qstore {

uint64_t Inventory::SizeOnDisk() {
    Hold hold(*this);
    if (hold.result)
        return 0;
    uint64_t total = 0;
    // A file that is missing or cannot be queried adds nothing to the sum.
    for (const std::string* p : {&path_, &records_}) {
        WIN32_FILE_ATTRIBUTE_DATA a{};
        if (GetFileAttributesExA(p->c_str(), GetFileExInfoStandard, &a))
            total += (uint64_t{a.nFileSizeHigh} << 32) | a.nFileSizeLow;
    }
    return total;
}

} // namespace qstore
