// Builds product characteristics files for the tests, byte by byte as the format describes
// them, and writes them into a machine root.
#pragma once

#include "common/product_characteristics.h"

#include "support/machine_root.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace chptest {

// Folder of the test file (Windows form) in the machine root.
inline const char kFolder[] = "C:\\Program Files\\Qimra\\";

// Data is kept in plain form here and is masked only when bytes() writes it out. Ids may repeat
// within a section, and such entries keep the order in which they were added.
struct Entry {
    uint32_t id;
    uint32_t type;
    std::vector<uint8_t> data;
};

// Tags and sections belong together by index, so tags needs at least as many items as sections.
// The adding methods use the fixed indexes 0 to 4 and rely on all five sections being there.
struct File {
    // The magic fills the upper 16 bits and 3 the lower ones. The cast comes before the shift so
    // that the shift is done on an unsigned 32-bit value.
    uint32_t header = uint32_t(kChpMagic) << 16 | 3;
    std::vector<uint32_t> tags = {0x100, 0x101, 0x102, 0x103, 0x104};
    std::vector<std::vector<Entry>> sections = std::vector<std::vector<Entry>>(5);

    // Writes the lowest byte first whatever the host's byte order: 0x00ABCDEF becomes EF CD AB 00.
    static void put(std::vector<uint8_t>& out, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    }
    // The id is the entry's position, taken before the entry is added, so the first product gets 0
    // and the second 1. "Plus" takes 13 bytes: two numbers of 4, four letters and the closing
    // zero.
    void product(const std::string& name, uint32_t enabled, uint32_t selected) {
        std::vector<uint8_t> d;
        put(d, enabled);
        put(d, selected);
        d.insert(d.end(), name.begin(), name.end());
        d.push_back(0);
        sections[0].push_back({uint32_t(sections[0].size()), 10, d});
    }
    void integer(uint32_t id, uint32_t value) {
        std::vector<uint8_t> d;
        put(d, value);
        sections[1].push_back({id, 11, d});
    }
    // The closing zero is part of the data and counts in the stored size, so "b0" is an entry of 3
    // bytes.
    void string(uint32_t id, const std::string& text) {
        std::vector<uint8_t> d(text.begin(), text.end());
        d.push_back(0);
        sections[2].push_back({id, 12, d});
    }
    void record(uint32_t id, uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3) {
        std::vector<uint8_t> d;
        for (uint32_t v : {f0, f1, f2, f3})
            put(d, v);
        sections[3].push_back({id, 13, d});
    }
    void binary(uint32_t id, const std::vector<uint8_t>& bytes) {
        sections[4].push_back({id, 14, bytes});
    }

    // Bytes up to the first data block.
    size_t header_size() const {
        // This sum has to follow what bytes() writes ahead of the data. Five sections give 8 + 20
        // + 40 = 68 bytes, and each entry adds 12; the 21 entries of good_file() make it 320.
        size_t n = 8 + 4 * sections.size();
        for (const auto& s : sections)
            n += 8 + 12 * s.size();
        return n;
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        put(out, header);
        put(out, uint32_t(sections.size()));
        // Each section's entry count is written twice, once in this leading list and again after
        // the section's tag.
        for (const auto& s : sections)
            put(out, uint32_t(s.size()));
        for (size_t i = 0; i < sections.size(); ++i) {
            put(out, tags[i]);
            put(out, uint32_t(sections[i].size()));
            for (const Entry& e : sections[i]) {
                // The order on disk is id, size, type, which differs from the order of the members
                // in Entry.
                put(out, e.id);
                put(out, uint32_t(e.data.size()));
                put(out, e.type);
            }
        }
        // No offsets are stored, so the blocks must follow in exactly the order of their entries.
        // Only these bytes are masked; everything before them stays plain.
        for (const auto& s : sections)
            for (const Entry& e : s)
                for (uint8_t b : e.data)
                    out.push_back(b ^ kChpMask);
        return out;
    }
};

// Three product entries (the second selected, the third disabled), integers, strings with one
// text per entry for some ids, the date record 18 and a binary block.
inline File good_file() {
    File f;
    // The order of these calls decides the indexes: "Plus" becomes entry 1, which is the position
    // of "b1" among the texts of id 1001.
    f.product("Basic", 1, 0);
    f.product("Plus", 1, 1);
    f.product("Server", 0, 0);
    f.integer(0, 100);
    f.integer(74, 7);
    f.integer(17, 3);
    f.integer(53, 0);
    f.integer(76, 76);
    f.integer(23, 230);
    f.string(1001, "b0");
    f.string(1001, "b1");
    f.string(1001, "b2");
    // Two texts for three products, so this list is shorter than the product list.
    f.string(1016, "basic-1016");
    f.string(1016, "plus-1016");
    f.string(1017, "f0");
    f.string(1017, "f1");
    f.string(1009, "single");
    f.string(1035, "c0");
    // The last field packs three numbers into one, with 13 in the lowest byte, 45 in the next and
    // 30 in the third, giving 0x1E2D0D.
    f.record(18, 2024, 5, 17, 13 | 45 << 8 | 30 << 16);
    f.record(19, 1, 2, 3, 0x00ABCDEF);
    // The zero inside the block means its length can be taken only from the stored size, not from
    // a terminator.
    f.binary(3, {1, 2, 3, 0, 5});
    return f;
}

// Host path of a Windows path in the root.
inline std::string host(const testsupport::TempRoot& root, const std::string& windows) {
    return root.host(windows);
}

inline void write(const testsupport::TempRoot& root, const std::string& windowsFile,
                  const std::vector<uint8_t>& bytes) {
    std::filesystem::path p = root.host(windowsFile);
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk when write() returns. Earlier contents are dropped.
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that cannot be opened gives an empty vector, the same result as an empty file.
inline std::vector<uint8_t> read(const testsupport::TempRoot& root,
                                 const std::string& windowsFile) {
    std::ifstream in(root.host(windowsFile), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The name is simply appended, so the folder must already end in a backslash.
inline std::string file_in_folder(const char* folder = kFolder) {
    return std::string(folder) + kChpFileName;
}

} // namespace chptest
