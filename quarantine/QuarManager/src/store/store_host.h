// The store of one manager: the engine access context whose QHS family works on the store
// folder, the configuration file and the inventory, with the store's named locks (every one
// under "Global\" and named from the store folder's digest); it is the ElementHost of the
// elements the manager opens.
#pragma once

#include "host.h"
#include "inventory.h"
#include "store_config.h"

#include "platform/win32.h"

#include <memory>
#include <string>

namespace qstore {

class StoreHost : public qelement::ElementHost {
public:
    // `moduleFolder` holds EngineAccess.dll; `storeFolder` as given (null: the module folder's
    // "QMQStore\"). Both end in a backslash once built.
    StoreHost(std::string moduleFolder, const char* storeFolder);
    ~StoreHost() override;
    StoreHost(const StoreHost&) = delete;
    StoreHost& operator=(const StoreHost&) = delete;

    // Opens the engine context, the folder, the configuration and the inventory: 0, or
    // 0x20000001 (the failing step's code in `detail`).
    int Open(int* detail = nullptr);

    void* Context() override { return context_; }
    std::string EngineFolder() override { return module_; }
    std::string StoreFolder() override { return store_; }
    std::string StoreKey() override { return key_; }

    int ConfigInt(uint32_t id, uint32_t& out) override { return config_->GetInt(id, out); }
    int ConfigString(uint32_t id, std::string& out) override { return config_->GetText(id, out); }
    int ConfigU64(uint32_t id, uint64_t& out) override { return config_->GetU64(id, out); }
    int SetConfigU64(uint32_t id, uint64_t v) override { return config_->SetU64(id, v); }
    int LockConfiguration() override { return config_->Lock(); }
    void UnlockConfiguration() override { config_->Unlock(); }

    int ReadInventory(const std::string& id, qelement::InventoryRecord& out) override;
    int ReplaceInventory(const std::string& id, const qelement::InventoryRecord& r) override;
    int AddInventory(const std::string& id, const qelement::InventoryRecord& r) override;
    int RemoveInventory(const std::string& id) override;
    bool InventoryFull() override { return inventory_->Full(); }
    int LockInventory() override { return inventory_->Lock(); }
    void UnlockInventory() override { inventory_->Unlock(); }

    int ConvertDescriptor(const char* text, void* buffer, uint32_t* size) override;
    const char* Text(qelement::Dictionary d, uint32_t code) override;
    bool Code(qelement::Dictionary d, const std::string& text, uint32_t& out) override;

    StoreConfig& Config() { return *config_; }
    // This store's EngineAccess.dll (null before Open).
    HMODULE Engine() const { return engine_; }
    Inventory& Elements() { return *inventory_; }

private:
    std::string module_;
    std::string store_;
    std::string key_;
    HMODULE engine_ = nullptr;
    void* context_ = nullptr;
    bool handling_ = false;
    std::unique_ptr<StoreConfig> config_;
    std::unique_ptr<Inventory> inventory_;
};

// The store folder a manager uses: the caller's with a backslash, or the module folder's
// "QMQStore\", in lower case.
std::string StoreFolderOf(const std::string& moduleFolder, const char* storeFolder);
// "%08I64X%08I64X" of the MD5 digest of `text`: its two halves as little-endian u64.
std::string DigestName(const std::string& text);
// An identifier text to its UUID; false when it is not one.
bool ParseIdentifier(const std::string& text, UUID& out);
std::string IdentifierText(const UUID& id);

} // namespace qstore
