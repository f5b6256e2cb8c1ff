// The store's inventory: the index Invent.QCF and the record file Invent.QCF.ext (record i at
// 7936 × i). A record is written and flushed into a free entry's slot before the index that
// links it replaces the old one, and an entry is unlinked before its slot is reused or the
// record file truncated, so a process killed at any point leaves the old or the new inventory.
// Every operation holds the index lock and reads the index afresh.
#pragma once

#include "inventory_index.h"
#include "inventory_record.h"
#include "utilities.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace qstore {

class Inventory {
public:
    // `path` is the store folder + "Invent.QCF"; `lockName` the index lock's name.
    Inventory(std::string path, const std::string& lockName);

    // Creates a new index or checks the one found: 0, 0x20000001 foreign (left untouched),
    // 1392 damaged, 1460.
    int Open();

    int Read(const UUID& id, qelement::InventoryRecord& out);
    // Add replaces the record of an identifier already present. 0, 13, 0x20001401 full.
    int Add(const UUID& id, const qelement::InventoryRecord& record);
    int Replace(const UUID& id, const qelement::InventoryRecord& record); // 2 when absent
    int Remove(const UUID& id);                                           // 2 when absent
    bool Full();
    // The stored identifiers in insertion order.
    int List(std::vector<UUID>& out);

    // Bytes of the index and record files (0 when the lock cannot be taken).
    uint64_t SizeOnDisk();

    int Lock();
    void Unlock();

private:
    // The index as the file holds it now, parsed again only when the file changed (every
    // change renames a new file in), with a map from identifier to entry. Under the lock.
    int Refresh();
    int Load(InventoryIndex& index);
    int Store(const InventoryIndex& index);
    int WriteRecord(uint32_t entry, const qelement::InventoryRecord& r);
    int Put(const UUID& id, const qelement::InventoryRecord& r, bool mustExist);

    std::string path_;
    std::string records_;
    qelement::NamedMutex lock_;
    struct Snapshot {
        bool valid = false;
        uint64_t stamp[4] = {};
        InventoryIndex index;
        std::unordered_map<std::string, uint32_t> entries;
    } snapshot_;
};

} // namespace qstore
