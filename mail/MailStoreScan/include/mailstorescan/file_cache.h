// The analysed-message cache: a 1 MiB table of 87,380 twelve-byte entries (CRC-32 of the entry
// ID, stored value, check stamp) under the mutex "cache.lck". Beside each entry it keeps the
// SHA-256 of the entry ID, and a lookup hits only when both match, so two messages whose IDs
// share a CRC are never taken for one another.
#pragma once

#include "mailconfig/block_file.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class CFileCache {
public:
    static constexpr uint32_t kTableBytes = 0x100000;
    static constexpr uint32_t kEntries = (kTableBytes - 12) / 12; // 87380
    static constexpr uint32_t kProbes = 8;

    CFileCache();
    // Stored value when analysed with a stamp within 1 of `stamp`; 0 on a miss.
    uint32_t ComprobarMensajeAnalizado(const void* entryId, uint32_t length, uint32_t stamp);
    // Stored value when found; else stores (value, stamp) and answers 0.
    uint32_t ComprobarYGuardarEnCache(const void* entryId, uint32_t length, uint32_t value,
                                      uint32_t stamp);
    // Empties the table; throws when the mutex is not obtained.
    void ResetearCache();
    bool Disponible() const { return table_ != nullptr; }

    // CRC-32 (reflected 0xEDB88320), start value 0, no final inversion, length as 16 bits.
    static uint32_t Crc(const void* bytes, uint32_t length);
    static uint32_t HomeSlot(uint32_t key) { return key % kEntries; }
    // The slot a key (with its digest) occupies or would occupy, for tests.
    uint32_t SlotOf(const void* entryId, uint32_t length);

private:
    using Digest = std::array<uint8_t, 32>;
    struct Entry {
        uint32_t crc;
        uint32_t value;
        uint32_t stamp;
    };
    Entry* entries() const;
    uint32_t Find(uint32_t key, const Digest& digest) const;
    uint32_t SlotForNew(uint32_t key, const Digest& digest) const;
    uint32_t Hit(uint32_t key, const Digest& digest, uint32_t stamp);
    // The SHA-256 of an entry ID, while the mutex is held.
    Digest DigestHeld(const void* bytes, uint32_t length);
    struct DigestState;
    struct DigestStateEnd {
        void operator()(DigestState* d) const;
    };

    std::unique_ptr<DigestState, DigestStateEnd> digester_;
    std::unique_ptr<uint8_t[]> table_;
    std::vector<Digest> digests_;
    mailcfg::SharedMutex mutex_{"cache.lck", false};
};

// The process's cache, constructed when the library is loaded.
CFileCache& Cache();
