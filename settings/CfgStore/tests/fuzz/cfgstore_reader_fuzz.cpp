// Fuzz target of the settings file reader: any bytes parse without reading out of bounds; a
// file that parses writes back to bytes that parse again to the same file. The extension
// defaults blob parser gets the same bytes.
#include "byte_reader.h"
#include "defaults.h"
#include "file_format.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace cfgstore;
    std::span<const uint8_t> bytes(data, size);
    Config cfg = BuiltInImage();
    uint16_t version = 0;
    if (ParseStoreFile(bytes, cfg, version) == kOk) {
        std::vector<uint8_t> written;
        try {
            written = SerializeStore(cfg);
        } catch (const FormatError&) {
            return 0; // a plain old-version string holding the scramble byte: refused
        }
        Config again = BuiltInImage();
        if (ParseStoreFile(written, again, version) != kOk || SerializeStore(again) != written)
            std::abort();
    }
    (void)ParseExtensionDefaults(bytes);
    return 0;
}
