// The resource tree of a module file: compiled resource records (.res, as the build places
// them in the ELF section .wlrsrc) and PE resource directories, read into one list of
// type / name / language entries in file order. Every offset, count and length is checked;
// sizes are capped so a lying file costs bounded memory and time.
#pragma once

#include "core/byteview.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace winlayer {

// A resource type or name: a number, or a text compared without regard to case (kept in
// upper case).
struct ResId {
    bool numeric = true;
    uint16_t number = 0;
    std::u16string text;
    bool operator==(const ResId& o) const {
        return numeric == o.numeric && (numeric ? number == o.number : text == o.text);
    }
};

struct ResEntry {
    ResId type;
    ResId name;
    uint16_t language = 0;
    const uint8_t* data = nullptr; // into the owning tree's bytes
    uint32_t size = 0;
};

// The entries and the bytes they point into.
struct ResTree {
    std::vector<uint8_t> bytes;
    std::vector<ResEntry> entries;
};

constexpr size_t kMaxResourceBytes = 16u << 20; // a resource block past this is not read
constexpr size_t kMaxResourceEntries = 65536;

// Upper-cases ASCII and Latin-1 letters, as resource names compare.
std::u16string res_fold(std::u16string s);

// Parses a .res block (its bytes already in tree.bytes). False when the block is cut short or
// malformed; the entries read up to there are kept.
bool parse_res(ResTree& tree);

// Parses a PE image's resource directory (the file's bytes in `file`); entries point into
// tree.bytes, which receives a copy of the resource section. False when the file is no PE
// image or its directory is broken.
bool parse_pe(ByteView file, ResTree& tree);

// Reads the resources of a module file: ELF (the .wlrsrc section) or PE ("MZ"). Null when the
// file cannot be read; an empty tree when it holds no resources.
std::shared_ptr<const ResTree> load_resource_file(const std::string& host_path);

// True when the file starts with "MZ" (a PE image).
bool is_pe_file(const std::string& host_path);

} // namespace winlayer
