// The tests' stand-in for the quarantine manager's services: EngineAccess.dll and the engine
// stand-ins installed in a folder of a temporary machine root, one analysis context whose QHS
// family works on the store folder, an inventory of one file per record (written through a
// temporary file), configuration values, locks, the descriptor converter and dictionaries.
#pragma once

#include "host.h"
#include "utilities.h"

#include "engine_access/engine_access.h"

#include <map>
#include <memory>
#include <string>

namespace qetest {

// Windows folders of the tests' machine root.
inline constexpr const char* kEngineFolder = "C:\\Program Files\\QTest\\";
inline constexpr const char* kStoreFolder = "C:\\QTest\\Store\\";

// Copies EngineAccess.dll, QuarHandler.dll and the engine stand-ins into kEngineFolder.
void InstallEngine();
std::string Host(const std::string& windows);

class TestHost : public qelement::ElementHost {
public:
    TestHost();
    ~TestHost() override;

    void* Context() override { return context_; }
    std::string EngineFolder() override { return kEngineFolder; }
    std::string StoreFolder() override { return kStoreFolder; }
    std::string StoreKey() override { return "QTEST_"; }

    int ConfigInt(uint32_t id, uint32_t& out) override;
    int ConfigString(uint32_t id, std::string& out) override;
    int ConfigU64(uint32_t id, uint64_t& out) override;
    int SetConfigU64(uint32_t id, uint64_t value) override;
    int LockConfiguration() override { return config_lock_.Wait(qelement::kLockWaitMs); }
    void UnlockConfiguration() override { config_lock_.Release(); }

    int ReadInventory(const std::string& id, qelement::InventoryRecord& out) override;
    int ReplaceInventory(const std::string& id, const qelement::InventoryRecord& r) override;
    int AddInventory(const std::string& id, const qelement::InventoryRecord& r) override;
    int RemoveInventory(const std::string& id) override;
    bool InventoryFull() override { return InventoryCount() >= max_elements; }
    int LockInventory() override { return inventory_lock_.Wait(qelement::kLockWaitMs); }
    void UnlockInventory() override { inventory_lock_.Release(); }

    int ConvertDescriptor(const char* text, void* buffer, uint32_t* size) override;
    const char* Text(qelement::Dictionary d, uint32_t code) override;
    bool Code(qelement::Dictionary d, const std::string& text, uint32_t& out) override;

    size_t InventoryCount();

    // Settings the tests change.
    uint32_t max_element_mib = 0;
    size_t max_elements = 1000;
    std::string restore_folder = "C:\\QTest\\Restore\\";
    std::map<uint32_t, uint64_t> u64;

private:
    std::string RecordPath(const std::string& id);

    HMODULE engine_ = nullptr;
    void* context_ = nullptr;
    qelement::NamedMutex inventory_lock_{"QTEST_INVENTORY"};
    qelement::NamedMutex config_lock_{"QTEST_CONFIG"};
};

// An environment block with a few fields set.
QELEMENT_ENVIRONMENT Environment();
// A QELEMENT_INFO for a file at `location` detected by `source`.
QELEMENT_INFO ElementInfo(const std::string& location, uint32_t source);

} // namespace qetest
