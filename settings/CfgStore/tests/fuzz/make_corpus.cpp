// Writes the seed inputs of the reader's fuzz corpus: files of several body versions and a few
// damaged ones, built with the tests' legacy file builder.
//   cfgstore_make_corpus <folder>
#include "legacy_file.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2)
        return 64;
    auto put = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    for (uint16_t v : {1, 7, 10, 13, 17, 21, 22})
        put("v" + std::to_string(v) + ".cfg", cfgtest::LegacyFile({.version = v}).Build());
    put("short-general.cfg", cfgtest::LegacyFile({.generalBytes = 1400}).Build());
    auto flipped = cfgtest::LegacyFile({}).Build();
    flipped[88 + 4 + 4 + 1868] ^= 0x80;
    put("count-past-end.cfg", flipped);
    return 0;
}
