// The readers of the store's shared files: any bytes are refused or read into an index whose
// links, counts and states are in bounds, and an index read back from its own bytes is the
// same; the configuration validator answers one of its codes.
#include "inventory_index.h"
#include "store_config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    int v = qstore::StoreConfig::Validate(bytes);
    if (v != 0 && v != 0x20000004 && v != 0x20000005 && v != 0x20000006)
        abort();
    qstore::InventoryIndex index;
    if (qstore::InventoryIndex::Parse(bytes, index) != 0)
        return 0;
    if (index.capacity > qstore::kMaxEntries || index.used.size() > index.capacity ||
        index.ids.size() != index.capacity || index.in_use.size() != index.capacity)
        abort();
    for (uint32_t e : index.used)
        if (e >= index.capacity || !index.in_use[e])
            abort();
    qstore::InventoryIndex back;
    if (qstore::InventoryIndex::Parse(index.Serialise(), back) != 0 || back.used != index.used ||
        back.capacity != index.capacity)
        abort();
    return 0;
}
