#include "inventory.h"

#include "codes.h"
#include "store_file.h"
#include "quarantine/test_pause.h"

#include <cstring>

namespace qstore {
namespace {

using qelement::InventoryRecord;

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

int Inventory::Load(InventoryIndex& index) {
    std::string bytes;
    int r = ReadWholeFile(path_, kIndexMappedSize, bytes);
    if (r == qelement::kNotFound) {
        index = InventoryIndex{};
        return 0;
    }
    if (r == qelement::kInvalidData)
        return 1392;
    return r ? r : InventoryIndex::Parse(bytes, index);
}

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
    if (r == qelement::kNotFound || (r == 0 && bytes.empty()))
        return Store(InventoryIndex{});
    if (r)
        return r == qelement::kInvalidData ? 0x20000001 : r;
    InventoryIndex index;
    return InventoryIndex::Parse(bytes, index);
}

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
    DWORD e = GetLastError();
    CloseHandle(h);
    return ok ? 0 : static_cast<int>(e ? e : ERROR_WRITE_FAULT);
}

int Inventory::Read(const UUID& id, InventoryRecord& out) {
    Hold hold(*this);
    if (hold.result)
        return hold.result;
    InventoryIndex index;
    if (int r = Load(index))
        return r;
    int64_t e = index.Find(id);
    if (e < 0)
        return qelement::kNotFound;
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
    if (!ok || rec.size != qelement::kInventoryRecordSize)
        return qelement::kInvalidData;
    out = rec;
    return 0;
}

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
    index.Unlink(static_cast<uint32_t>(e));
    return Store(index);
}

bool Inventory::Full() {
    Hold hold(*this);
    InventoryIndex index;
    return hold.result == 0 && Load(index) == 0 && index.Full();
}

int Inventory::List(std::vector<UUID>& out) {
    out.clear();
    Hold hold(*this);
    if (hold.result)
        return hold.result;
    InventoryIndex index;
    if (int r = Load(index))
        return r;
    for (uint32_t e : index.used)
        out.push_back(index.ids[e]);
    return 0;
}

} // namespace qstore

namespace qstore {

uint64_t Inventory::SizeOnDisk() {
    Hold hold(*this);
    if (hold.result)
        return 0;
    uint64_t total = 0;
    for (const std::string* p : {&path_, &records_}) {
        WIN32_FILE_ATTRIBUTE_DATA a{};
        if (GetFileAttributesExA(p->c_str(), GetFileExInfoStandard, &a))
            total += (uint64_t{a.nFileSizeHigh} << 32) | a.nFileSizeLow;
    }
    return total;
}

} // namespace qstore
