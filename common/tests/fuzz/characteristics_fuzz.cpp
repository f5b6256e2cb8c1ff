// Fuzz target of the product characteristics file reader (task program's build): any bytes
// load or fail with the module's codes without reading outside the file; a loaded file answers
// every getter, fills the snapshot record, and once written back reloads and writes back to
// the same bytes.
#include "common/product_characteristics.h"
#include "common/registry_helpers.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr char kFolder[] = "C:\\Fuzz\\";

// Host path of the file in a machine root made once for the whole run.
const std::string& HostFile() {
    static testsupport::TempRoot root;
    static const std::string file = [] {
        std::string host = root.host(std::string(kFolder) + kChpFileName);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        const std::string key = std::string("HKLM\\") + kProductKeyPath;
        testsupport::reg_sz(key, "Dir", kFolder);
        testsupport::reg_dword(key, "PRODUCT_ID", 6); // "Dir" is read for codes 1, 6 and 8
        return host;
    }();
    return file;
}

void Put(const uint8_t* data, size_t size) {
    std::ofstream(HostFile(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

std::vector<uint8_t> Stored() {
    std::ifstream in(HostFile(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void Getters() {
    char buffer[64];
    for (DWORD id : {0u, 1u, 7u, 17u, 18u, 53u, 1001u, 1016u, 1017u}) {
        ChpGetDword(id);
        for (DWORD index : {0u, 1u, 5u})
            ChpGetString(id, index, buffer, sizeof buffer);
        DWORD a, b, c, d, e, f;
        ChpGetRecord(id, &a, &b, &c, &d, &e, &f);
        const uint8_t* bytes = nullptr;
        DWORD length = 0;
        if (ChpGetBinary(id, &bytes, &length) == 0 && length)
            (void)*(volatile const uint8_t*)(bytes + length - 1);
    }
    ChpEntryView view{};
    DWORD nameLength = 0;
    for (DWORD index = 0; ChpGetEntry(index, &view, &nameLength) == 0 && index < 64; ++index)
        (void)*(volatile const char*)(view.name + nameLength);
    DWORD count = 0;
    uint8_t* flags = nullptr;
    ChpGetEnabledFlags(&count, &flags);
    ChpState state{};
    ChpGetState(&state);
    for (uint32_t s = 0; s < state.sectionCount && state.sections; ++s)
        for (uint32_t i = 0; i < state.sections[s].count; ++i) {
            const ChpEntry& e = state.sections[s].entries[i];
            if (e.length)
                (void)*(volatile const uint8_t*)(e.data + e.length - 1);
        }
}

// Marks the loaded file modified without changing it and writes it back.
std::vector<uint8_t> WriteBack() {
    ChpSetFormatWord(ChpGetFormatWord());
    if (ChpGuardarYLiberar() != 0)
        std::abort();
    return Stored();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Put(data, size);
    auto record = std::make_unique<ProductCharacteristicsRecord>();
    record->tag = kProductCharacteristicsTag;
    LeerDatosQimraCHP(record.get());

    if (ChpAbrir(kFolder) != 0) {
        int e = ChpLastError();
        if (e != kChpErrShort && e != kChpErrMemory && e != kChpErrMagic)
            std::abort();
        ChpGuardarYLiberar();
        return 0;
    }
    Getters();
    std::vector<uint8_t> first = WriteBack();
    if (ChpAbrir(kFolder) != 0)
        std::abort(); // what the writer stored must load again
    if (WriteBack() != first)
        std::abort();
    return 0;
}
