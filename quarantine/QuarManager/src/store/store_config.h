// The store's configuration file QMQ.CFG: a 24-byte header and a 7520-byte data block with its
// CRC-32. Every access takes the store's configuration lock, reads the whole file through the
// bounds-checked reader and, for a change, writes the whole file atomically, then its backup
// QMQ.CFG.bak the same way. A file damaged at open comes back from the backup (the defaults when
// that is bad too); layouts 2 and 16 are migrated. One damaged later answers its validation code
// to every get and set, and a set changes nothing.
#pragma once

#include "utilities.h"

#include <cstdint>
#include <string>

namespace qstore {

inline constexpr uint32_t kConfigFileSize = 7544;
inline constexpr uint32_t kConfigDataSize = 7520;

// CRC-32 (reflected 0xEDB88320) from 0, without the final inversion.
uint32_t ConfigChecksum(const uint8_t* data, size_t size);

class StoreConfig {
public:
    // `path` is the store folder + "QMQ.CFG"; `lockName` the configuration lock's name.
    StoreConfig(std::string path, const std::string& lockName);

    // Creates or repairs the file (defaults when damaged; layout 0 clears 0x10000003);
    // 0, 1460 or the write error.
    int Open();

    int GetInt(uint32_t id, uint32_t& out);
    int SetInt(uint32_t id, uint32_t value); // 2 for an unknown id
    int GetText(uint32_t id, std::string& out);
    int SetText(uint32_t id, const std::string& text); // cut to the field; 2 unknown id
    int GetU64(uint32_t id, uint64_t& out);
    int SetU64(uint32_t id, uint64_t value);

    // The lock, recursive within a thread.
    int Lock();
    void Unlock();

    // 0 valid, 0x20000004 magic, 0x20000005 sizes, 0x20000006 checksum.
    static int Validate(const std::string& bytes);
    static std::string Defaults();

private:
    int Load(std::string& bytes);
    int Change(uint32_t id, const void* value, size_t size, bool text);

    std::string path_;
    qelement::NamedMutex lock_;
};

} // namespace qstore
