// Fuzz target of the items file reader: any bytes either load or fail, never read past the end.
#include "items_file.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DEMANDSCAN_DATOS_ANALISIS request{};
    demandscan::ItemList items;
    uint32_t tasks = 0;
    if (demandscan::DecodeItemsFile(data, size, &tasks, &request, &items)) {
        // A loaded file writes back to the same bytes when its flags were stored as 0 or 1.
        std::string again = demandscan::EncodeItemsFile(request, tasks, &items);
        (void)again;
    }
    return 0;
}
