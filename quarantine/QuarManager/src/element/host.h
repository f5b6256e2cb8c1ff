// What an element needs of its quarantine manager: the engine access context and folder, the
// store folder, configuration and inventory with their locks, the descriptor converter and
// the dictionaries. The manager implements it; the tests have a double.
#pragma once

#include "inventory_record.h"

#include <cstdint>
#include <string>

namespace qelement {

// Dictionaries of code and text.
enum class Dictionary {
    Source,
    Engine,
    Status,
    MalwareType,
    MalwareSubtype,
    HeuristicMode,
    HeuristicLevel,
    RegistryType,
    Product,
};

class ElementHost {
public:
    virtual ~ElementHost() = default;

    // Engine access context (its QHS family works on the store folder) and the folder that
    // holds EngineAccess.dll.
    virtual void* Context() = 0;
    virtual std::string EngineFolder() = 0;
    // UTF-8, ending with a backslash.
    virtual std::string StoreFolder() = 0;
    // The prefix of the store's kernel object names (unique per store).
    virtual std::string StoreKey() = 0;

    // Configuration: integer 2 maximum element size in MiB, string 0x1003 detection version,
    // string 1 restore folder, 64-bit 0x10000003 store total in bytes. 0 or an error.
    virtual int ConfigInt(uint32_t id, uint32_t& out) = 0;
    virtual int ConfigString(uint32_t id, std::string& out) = 0;
    virtual int ConfigU64(uint32_t id, uint64_t& out) = 0;
    virtual int SetConfigU64(uint32_t id, uint64_t value) = 0;
    virtual int LockConfiguration() = 0;
    virtual void UnlockConfiguration() = 0;

    // Inventory: records by identifier text. Read: 2 when absent; Remove: 2 when absent;
    // Add of an identifier already present replaces its record (adding is idempotent).
    virtual int ReadInventory(const std::string& id, InventoryRecord& out) = 0;
    virtual int ReplaceInventory(const std::string& id, const InventoryRecord& record) = 0;
    virtual int AddInventory(const std::string& id, const InventoryRecord& record) = 0;
    virtual int RemoveInventory(const std::string& id) = 0;
    virtual bool InventoryFull() = 0;
    virtual int LockInventory() = 0;
    virtual void UnlockInventory() = 0;

    // Descriptor text to a self-relative descriptor: 0, or 122 with the size needed.
    virtual int ConvertDescriptor(const char* text, void* buffer, uint32_t* size) = 0;

    // Null for a code without a text; false for a text without a code.
    virtual const char* Text(Dictionary d, uint32_t code) = 0;
    virtual bool Code(Dictionary d, const std::string& text, uint32_t& out) = 0;
};

} // namespace qelement
