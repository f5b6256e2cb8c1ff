// A named block of shared memory with a directory of up to 64 keyed sectors, each a fixed byte
// area with its own cross-process lock. Every task of one scan and every monitor opens the
// block by name. Layout: total size, used, sector count, header lock (16 bytes), 64 directory
// entries of 32 bytes (key, size, offset, append position, sector lock), then the sector
// areas. Any process that can open the block can write it, so every directory entry is checked
// against this process's view at each access.
#pragma once

#include "owner_lock.h"
#include "platform/win32.h"

#include <cstdint>
#include <map>
#include <string>

namespace demandscan {

inline constexpr uint32_t kMapHeaderSize = 2076;
inline constexpr uint32_t kMapMaxSectors = 64;
// Largest block this process creates or maps.
inline constexpr uint32_t kMapMaxSize = 256u << 20;

struct MapDirectoryEntry {
    uint32_t key;
    uint32_t size;
    uint32_t offset;
    uint32_t append;
    OwnerLock lock;
};
static_assert(sizeof(MapDirectoryEntry) == 32);

struct MapHeader {
    uint32_t total;
    uint32_t used;
    uint32_t count;
    OwnerLock lock;
    MapDirectoryEntry entries[kMapMaxSectors];
};
static_assert(sizeof(MapHeader) == kMapHeaderSize);

class CStaticFileMap {
public:
    CStaticFileMap() = default;
    ~CStaticFileMap() { CloseMap(); }
    CStaticFileMap(const CStaticFileMap&) = delete;
    CStaticFileMap& operator=(const CStaticFileMap&) = delete;

    // A new block of size + 2076 bytes named "Global\N" or "Local\N" (N: the part of `name`
    // after its last backslash), with the initialisation event "...\Init.Ev.N". LocalSystem,
    // Administrators, the caller and `extraSid` (when given) may open both.
    bool CreateMap(const char* name, bool global, uint32_t size, const char* extraSid = nullptr);
    // Opens a block whose creator has set its initialisation event. The opener holds the event
    // too until CloseMap, so that the block stays reachable by name while anyone holds it,
    // also after its creator died.
    bool OpenMap(const char* name, bool global, DWORD access);
    bool CloseMap();
    bool IsOpen() const { return view_ != nullptr; }
    DWORD LastError() const { return lastError_; }

    // `size` in: the area; out on lack of room: the free bytes.
    bool AddSector(uint32_t key, uint32_t* size);
    // `length` in: bytes to copy; out when they do not fit: the bytes available.
    bool WriteSector(uint32_t key, uint32_t position, const void* data, uint32_t* length);
    bool ReadSector(uint32_t key, uint32_t position, void* buffer, uint32_t* length);
    bool AppendToSector(uint32_t key, const void* data, uint32_t* length);
    bool PopFromSector(uint32_t key, void* buffer, uint32_t* length);
    bool IncrementSector(uint32_t key, uint32_t* newValue = nullptr);
    // 1, -1, 0 for the u32 at position 0 of A above, below, equal to B's; -2 / 2 when A / B is
    // missing, cannot be locked within 250 ms or cannot be read.
    int CompareSectors(uint32_t keyA, uint32_t keyB);
    // timeoutMs 0: 250 ms.
    bool LockSector(uint32_t key, uint32_t timeoutMs);
    bool UnlockSector(uint32_t key);

    // Convenience: the u32 at position 0.
    bool ReadU32(uint32_t key, uint32_t* value);
    bool WriteU32(uint32_t key, uint32_t value);

    // The block's size as mapped here (0 when closed).
    uint32_t ViewSize() const { return viewSize_; }
    // The mapped block, for tests that play a corrupting process.
    uint8_t* View() const { return view_; }

private:
    struct Sector {
        MapDirectoryEntry* entry;
        uint32_t size;
        uint32_t offset;
    };
    MapHeader* header() const { return reinterpret_cast<MapHeader*>(view_); }
    // The checked entry of `key`: key not 0 and as asked, offset at least 2076, the area within
    // the view, the append position within the area, the count at most 64.
    bool FindSector(uint32_t key, Sector* out);
    bool Checked(uint32_t index, uint32_t key, Sector* out) const;
    bool RefreshCache();
    void Fail(DWORD error) { lastError_ = error; }

    HANDLE mapping_ = nullptr;
    HANDLE event_ = nullptr;
    uint8_t* view_ = nullptr;
    uint32_t viewSize_ = 0;
    std::map<uint32_t, uint32_t> cache_; // key -> directory index
    DWORD lastError_ = 0;
};

// The object names of a block: the last path component of `name` with the prefix.
std::string MapObjectName(const char* name, bool global);
std::string MapEventName(const char* name, bool global);

} // namespace demandscan
