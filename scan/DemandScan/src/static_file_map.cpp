/*
 * Shares a block of memory between processes as a directory of keyed sectors. CreateMap lays out
 * the header and then signals an event; OpenMap refuses the block until that event is set. The
 * sector methods go through FindSector, which turns a key into a checked entry by way of a
 * per-process cache, and then hold that sector's lock while they touch its bytes. AddSector
 * changes the directory under the header lock. Sectors are never removed, so a directory index
 * stays valid as long as the block does.
 */
#include "static_file_map.h"

#include "common/trace.h"
#include "security.h"
#include "shared_words.h"

#include <cstring>

namespace demandscan {
namespace {

constexpr uint32_t kCompareLockMs = 250;

std::string LastComponent(const char* name) {
    const char* slash = std::strrchr(name, '\\');
    return slash ? slash + 1 : name;
}

} // namespace

std::string MapObjectName(const char* name, bool global) {
    // A prefix already in the name is dropped with the rest of the path: "Global\Scan7" with
    // global false gives "Local\Scan7".
    return std::string(global ? "Global\\" : "Local\\") + LastComponent(name);
}

std::string MapEventName(const char* name, bool global) {
    return std::string(global ? "Global\\Init.Ev." : "Local\\Init.Ev.") + LastComponent(name);
}

bool CStaticFileMap::CreateMap(const char* name, bool global, uint32_t size, const char* extraSid) {
    if (!name || size <= kMapHeaderSize || size > kMapMaxSize - kMapHeaderSize)
        return false;
    lastError_ = 0;
    if (event_ || view_)
        return false;
    std::string sddl;
    OwnedDescriptor sd;
    if (!SharedObjectSddl(extraSid, &sddl) || !sd.FromText(sddl.c_str())) {
        Fail(GetLastError());
        return false;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    std::string eventName = MapEventName(name, global);
    HANDLE event = CreateEventA(&sa, TRUE, FALSE, eventName.c_str());
    // The event doubles as the claim on the name: whoever finds it existing backs out before
    // touching the mapping.
    if (!event || GetLastError() == ERROR_ALREADY_EXISTS) {
        Fail(event ? ERROR_ALREADY_EXISTS : GetLastError());
        if (event)
            CloseHandle(event);
        return false;
    }
    const uint32_t total = size + kMapHeaderSize;
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, total,
                                        MapObjectName(name, global).c_str());
    if (!mapping) {
        Fail(GetLastError());
        CloseHandle(event);
        return false;
    }
    // A mapping can exist although the event was new. It belongs to somebody else, so it is closed
    // before the memset below could wipe it.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        traza(kTraceLevelDetail, "Mapped file exists");
        CloseHandle(mapping);
        CloseHandle(event);
        return false;
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, total);
    if (!view) {
        Fail(GetLastError());
        CloseHandle(mapping);
        CloseHandle(event);
        return false;
    }
    std::memset(view, 0, total);
    MapHeader* h = static_cast<MapHeader*>(view);
    h->total = total;
    h->used = kMapHeaderSize;
    // Signalled only after the header is complete, because OpenMap trusts the event to mean that
    // total can be read.
    SetEvent(event);
    traza(kTraceLevelDetail, "Map initialised, event %s", eventName.c_str());
    mapping_ = mapping;
    event_ = event;
    view_ = static_cast<uint8_t*>(view);
    viewSize_ = total;
    return true;
}

bool CStaticFileMap::OpenMap(const char* name, bool global, DWORD access) {
    if (!name || view_)
        return false;
    // An absent event means the block was never initialised; it is never created here.
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, MapEventName(name, global).c_str());
    if (!event) {
        Fail(GetLastError());
        return false;
    }
    // A zero timeout only tests the event. It is manual-reset, so the test does not consume the
    // signal and later openers pass too. ERROR_NOT_READY tells a block still being set up from an
    // absent one.
    if (WaitForSingleObject(event, 0) != WAIT_OBJECT_0) {
        CloseHandle(event);
        Fail(ERROR_NOT_READY);
        return false;
    }
    HANDLE mapping = OpenFileMappingA(access, FALSE, MapObjectName(name, global).c_str());
    if (!mapping) {
        Fail(GetLastError());
        CloseHandle(event);
        return false;
    }
    // The header says how large the block is; the view must then reach that far.
    void* head = MapViewOfFile(mapping, access, 0, 0, kMapHeaderSize);
    uint32_t total = head ? LoadWord(&static_cast<MapHeader*>(head)->total) : 0;
    if (head)
        UnmapViewOfFile(head);
    void* view = nullptr;
    if (total > kMapHeaderSize && total <= kMapMaxSize)
        view = MapViewOfFile(mapping, access, 0, 0, total);
    Fail(view ? 0 : (GetLastError() ? GetLastError() : ERROR_INVALID_DATA));
    if (!view) {
        CloseHandle(mapping);
        CloseHandle(event);
        return false;
    }
    mapping_ = mapping;
    event_ = event;
    view_ = static_cast<uint8_t*>(view);
    // Bounds are checked against this private copy from now on, not against the total in shared
    // memory, which others can change.
    viewSize_ = total;
    return true;
}

bool CStaticFileMap::CloseMap() {
    if (view_)
        UnmapViewOfFile(view_);
    if (mapping_)
        CloseHandle(mapping_);
    if (event_)
        CloseHandle(event_);
    view_ = nullptr;
    mapping_ = event_ = nullptr;
    viewSize_ = 0;
    // The indexes belong to the closed block and would mislead lookups in the next one.
    cache_.clear();
    return true;
}

bool CStaticFileMap::Checked(uint32_t index, uint32_t key, Sector* out) const {
    if (index >= kMapMaxSectors)
        return false;
    MapDirectoryEntry* e = &header()->entries[index];
    // Each word is read once and the checked copies are handed out, so a later change in shared
    // memory cannot move the area a caller copies.
    uint32_t k = LoadWord(&e->key), size = LoadWord(&e->size), offset = LoadWord(&e->offset);
    // Subtracting after the offset test avoids overflow: with a view of 12076 bytes, offset 12000
    // and size 100, 100 exceeds the remaining 76 and the entry is refused.
    if (k == 0 || k != key || offset < kMapHeaderSize || offset > viewSize_ ||
        size > viewSize_ - offset || LoadWord(&e->append) > size)
        return false;
    *out = Sector{e, size, offset};
    return true;
}

// Called with the header lock held. emplace keeps an index already cached, which is why FindSector
// erases a stale one first.
bool CStaticFileMap::RefreshCache() {
    MapHeader* h = header();
    uint32_t count = LoadWord(&h->count);
    if (count > kMapMaxSectors)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t key = LoadWord(&h->entries[i].key);
        if (key != 0)
            cache_.emplace(key, i);
    }
    return true;
}

bool CStaticFileMap::FindSector(uint32_t key, Sector* out) {
    if (!view_ || key == 0)
        return false;
    if (LoadWord(&header()->total) != viewSize_ || LoadWord(&header()->count) > kMapMaxSectors)
        return false;
    // A cached index that still checks out needs no header lock. Otherwise the directory is read
    // again once, which finds sectors added by other processes.
    auto it = cache_.find(key);
    if (it != cache_.end() && Checked(it->second, key, out))
        return true;
    if (it != cache_.end())
        cache_.erase(it);
    if (!AcquireOwnerLock(&header()->lock))
        return false;
    bool refreshed = RefreshCache();
    ReleaseOwnerLock(&header()->lock);
    if (!refreshed)
        return false;
    it = cache_.find(key);
    return it != cache_.end() && Checked(it->second, key, out);
}

bool CStaticFileMap::AddSector(uint32_t key, uint32_t* size) {
    if (key == 0 || !size || !view_)
        return false;
    MapHeader* h = header();
    if (LoadWord(&h->total) != viewSize_ || !AcquireOwnerLock(&h->lock))
        return false;
    bool ok = false;
    uint32_t count = LoadWord(&h->count), used = LoadWord(&h->used);
    Sector existing;
    RefreshCache();
    auto known = cache_.find(key);
    // An existing key counts as success whatever its size; *size is left as asked, so the real
    // area may be smaller.
    if (known != cache_.end() && Checked(known->second, key, &existing)) {
        ok = true; // already in the directory
    } else if (count > kMapMaxSectors || used < kMapHeaderSize || used > viewSize_) {
        ok = false; // a header no creator could have written
    } else if (count == kMapMaxSectors) {
        ok = false;
    } else if (*size > viewSize_ - used) {
        *size = viewSize_ - used;
        traza(kTraceLevelDetail, "We need %u bytes to add the sector", unsigned(*size));
    } else {
        // New areas start at used: in a block of 12076 bytes the first sector of 100 bytes gets
        // offset 2076 and moves used to 2176, leaving 9900 free. The key follows the other fields
        // and count comes last, so a reader that sees the new count also sees a complete entry.
        MapDirectoryEntry* e = &h->entries[count];
        StoreWord(&e->size, *size);
        StoreWord(&e->offset, used);
        StoreWord(&e->append, 0);
        std::memset(&e->lock, 0, sizeof e->lock);
        StoreWord(&e->key, key);
        StoreWord(&h->used, used + *size);
        StoreWord(&h->count, count + 1);
        cache_[key] = count;
        ok = true;
    }
    ReleaseOwnerLock(&h->lock);
    return ok;
}

bool CStaticFileMap::WriteSector(uint32_t key, uint32_t position, const void* data,
                                 uint32_t* length) {
    Sector s;
    if (!data || !length || !FindSector(key, &s) || !AcquireOwnerLock(&s.entry->lock))
        return false;
    // All or nothing: at position 90 of a 100-byte sector a length of 20 copies nothing and comes
    // back as 10. When the sector is missing or cannot be locked, *length stays unchanged.
    bool ok = position <= s.size && *length <= s.size - position;
    if (ok)
        std::memcpy(view_ + s.offset + position, data, *length);
    else
        *length = position <= s.size ? s.size - position : 0;
    ReleaseOwnerLock(&s.entry->lock);
    return ok;
}

bool CStaticFileMap::ReadSector(uint32_t key, uint32_t position, void* buffer, uint32_t* length) {
    Sector s;
    if (!buffer || !length || !FindSector(key, &s) || !AcquireOwnerLock(&s.entry->lock))
        return false;
    bool ok = position <= s.size && *length <= s.size - position;
    if (ok)
        std::memcpy(buffer, view_ + s.offset + position, *length);
    else
        *length = position <= s.size ? s.size - position : 0;
    ReleaseOwnerLock(&s.entry->lock);
    return ok;
}

bool CStaticFileMap::AppendToSector(uint32_t key, const void* data, uint32_t* length) {
    Sector s;
    if (!data || !length || !FindSector(key, &s) || !AcquireOwnerLock(&s.entry->lock))
        return false;
    // Read again under the lock, since another process may have appended after FindSector checked
    // the entry. WriteSector does not move this position.
    uint32_t at = LoadWord(&s.entry->append);
    bool ok = at <= s.size && *length <= s.size - at;
    if (ok) {
        std::memcpy(view_ + s.offset + at, data, *length);
        StoreWord(&s.entry->append, at + *length);
    } else {
        *length = at <= s.size ? s.size - at : 0;
    }
    ReleaseOwnerLock(&s.entry->lock);
    return ok;
}

bool CStaticFileMap::PopFromSector(uint32_t key, void* buffer, uint32_t* length) {
    Sector s;
    if (!buffer || !length || !FindSector(key, &s) || !AcquireOwnerLock(&s.entry->lock))
        return false;
    uint32_t at = LoadWord(&s.entry->append);
    // Takes bytes from the end, last in first out: after appends of 8 and 4 bytes, a pop of 4
    // returns bytes 8 to 11 and leaves the position at 8. Record lengths are not stored, so the
    // caller must know them.
    bool ok = at <= s.size && *length <= at;
    if (ok) {
        std::memcpy(buffer, view_ + s.offset + at - *length, *length);
        StoreWord(&s.entry->append, at - *length);
    } else {
        *length = at <= s.size ? at : 0;
    }
    ReleaseOwnerLock(&s.entry->lock);
    return ok;
}

bool CStaticFileMap::IncrementSector(uint32_t key, uint32_t* newValue) {
    Sector s;
    if (!FindSector(key, &s) || s.size < 4 || !AcquireOwnerLock(&s.entry->lock))
        return false;
    uint32_t v;
    // Copied with memcpy because sectors are not aligned: a 5-byte sector at 2076 puts the next
    // one at 2081. The lock spans read and write so that no increment is lost; 0xFFFFFFFF wraps to
    // 0.
    std::memcpy(&v, view_ + s.offset, 4);
    ++v;
    std::memcpy(view_ + s.offset, &v, 4);
    ReleaseOwnerLock(&s.entry->lock);
    if (newValue)
        *newValue = v;
    return true;
}

int CStaticFileMap::CompareSectors(uint32_t keyA, uint32_t keyB) {
    Sector a, b;
    if (!FindSector(keyA, &a) || a.size < 4 || !AcquireOwnerLock(&a.entry->lock, kCompareLockMs))
        return -2;
    // Both locks are held together so that the two values belong to the same moment. Two processes
    // comparing the same pair in opposite order could block each other; the time limit ends that
    // wait.
    if (!FindSector(keyB, &b) || b.size < 4 || !AcquireOwnerLock(&b.entry->lock, kCompareLockMs)) {
        ReleaseOwnerLock(&a.entry->lock);
        return 2;
    }
    uint32_t va, vb;
    std::memcpy(&va, view_ + a.offset, 4);
    std::memcpy(&vb, view_ + b.offset, 4);
    ReleaseOwnerLock(&b.entry->lock);
    ReleaseOwnerLock(&a.entry->lock);
    return va > vb ? 1 : va < vb ? -1 : 0;
}

// The lock stays held after the return, across further calls. Release it with UnlockSector before
// CloseMap, because unlocking has to find the sector in the open view.
bool CStaticFileMap::LockSector(uint32_t key, uint32_t timeoutMs) {
    Sector s;
    return FindSector(key, &s) &&
           AcquireOwnerLock(&s.entry->lock, timeoutMs ? timeoutMs : kCompareLockMs);
}

bool CStaticFileMap::UnlockSector(uint32_t key) {
    Sector s;
    return FindSector(key, &s) && ReleaseOwnerLock(&s.entry->lock);
}

bool CStaticFileMap::ReadU32(uint32_t key, uint32_t* value) {
    // A sector under 4 bytes makes the read fail and leaves *value untouched.
    uint32_t length = 4;
    return value && ReadSector(key, 0, value, &length);
}

bool CStaticFileMap::WriteU32(uint32_t key, uint32_t value) {
    uint32_t length = 4;
    return WriteSector(key, 0, &value, &length);
}

} // namespace demandscan
