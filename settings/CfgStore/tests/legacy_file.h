// Builds settings files in the layout of any body version, independently of the store's own
// writer, from a handful of marker values; the tests read them and check where each lands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cfgtest {

// Lays out a settings file byte by byte for one version: a zeroed 88-byte header, then the
// sections in order, with version checks deciding which sections and lists appear. The options go
// into LegacyFile, whose Build appends to a single vector through small writers that put a
// little-endian length or count before the data. Header offsets are patched in afterwards, and
// since each is taken from the vector's current size, it has to be recorded just before the
// section's first byte is appended. Build resets the vector, so calling it again starts afresh.
struct LegacyOptions {
    uint16_t version = 22;
    uint16_t minReader = 0; // 0: the version itself
    uint16_t mark = 2002;
    // At least 795, since Build writes a marker at byte 794 of this block.
    uint32_t generalBytes = 1468;
    uint32_t itemArrayBytes = 2685;
};

// Marker values the file carries (defaults of the built-in tables differ from each).
inline constexpr uint32_t kJobTimeout = 1234;      // job item 0x9 of 0x1001 (u32 at 532)
inline constexpr uint8_t kJobAlert = 1;            // item 0x30001 of the job's item array
inline constexpr uint8_t kModuleOff = 0;           // first own byte of every module section
inline constexpr uint32_t kQuarantineSize = 555;   // 0x110001 of 0x200D
inline constexpr uint8_t kNac = 1;                 // general 0x40010 (offset 794)
inline const char* const kProxyUser = "proxyuser"; // general 0x48001, scrambled from version 9
inline const char* const kExcludedFile = "a.txt";  // job 0x10003

class LegacyFile {
public:
    explicit LegacyFile(LegacyOptions o) : o_(o) {}
    std::vector<uint8_t> Build();

private:
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out_.push_back(uint8_t(v >> (8 * i)));
    }
    void block(std::vector<uint8_t> data) {
        u32(uint32_t(data.size()));
        out_.insert(out_.end(), data.begin(), data.end());
    }
    void array(const std::vector<std::string>& texts) {
        u32(uint32_t(texts.size()));
        for (const auto& t : texts) {
            u32(uint32_t(t.size()));
            out_.insert(out_.end(), t.begin(), t.end());
        }
    }
    void flagged(const std::vector<std::string>& texts) {
        u32(uint32_t(texts.size()));
        for (const auto& t : texts) {
            u32(uint32_t(t.size()));
            out_.insert(out_.end(), t.begin(), t.end());
            out_.push_back(1);
        }
    }
    // Overwrites four bytes that already exist, so the offset can be at most the current size less
    // four.
    void slot(size_t offset, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            out_[offset + i] = uint8_t(value >> (8 * i));
    }
    void here(size_t offset) { slot(offset, uint32_t(out_.size())); }

    LegacyOptions o_;
    std::vector<uint8_t> out_;
};

inline std::vector<uint8_t> LegacyFile::Build() {
    const uint16_t v = o_.version;
    out_.assign(88, 0);
    slot(0, 84);
    out_[4] = uint8_t(o_.mark), out_[5] = uint8_t(o_.mark >> 8);
    out_[6] = uint8_t(v), out_[7] = uint8_t(v >> 8);
    uint16_t minReader = o_.minReader ? o_.minReader : v;
    out_[8] = uint8_t(minReader), out_[9] = uint8_t(minReader >> 8);

    std::vector<uint8_t> job(1868, 0);
    // Only the low two bytes are stored: 1234 is 0x04D2, giving D2 04. A marker above 65535 would
    // be cut.
    job[532] = uint8_t(kJobTimeout), job[533] = uint8_t(kJobTimeout >> 8);
    // Nothing is appended between these two calls, so both slots hold 88.
    here(16);
    here(20);
    u32(1928);
    block(job);
    // The count's low byte lies at 88 + 4 + 4 + 1868 = 1964, which make_corpus.cpp flips to turn 2
    // into 130; moving anything before it breaks that seed.
    array({"EXE", "COM"});
    array({});
    array({kExcludedFile});
    array({"C:\\Temp\\"});
    if (v >= 7)
        flagged({"EXE", "COM"});
    here(24);
    std::vector<uint8_t> items(o_.itemArrayBytes, 0);
    items[0] = kJobAlert;
    block(items);
    here(28);
    std::vector<uint8_t> general(o_.generalBytes, 0);
    general[794] = kNac;
    std::string user = kProxyUser;
    // Byte 0 stays zero and the text starts at byte 1. Only the nine characters are scrambled, for
    // example 'p' 0x70 becomes 0xD5; the zeros after them stay plain.
    for (size_t i = 0; i < user.size(); ++i)
        general[1 + i] = uint8_t(user[i]) ^ (v >= 9 ? 0xA5 : 0);
    block(general);
    if (v >= 13)
        array({"Eicar"});
    if (v >= 14)
        array({});
    if (v >= 15)
        array({});
    if (v >= 22)
        u32(0), u32(0);

    struct Module {
        uint32_t section, own;
        uint16_t from;
    };
    // Rows ascend by section and their first versions never decrease, so the sections of any
    // version are an unbroken run from 0x2001. The single end slot chosen below depends on this.
    const Module modules[] = {{0x2001, 5, 1},    {0x2002, 540, 1},  {0x2003, 1, 8},
                              {0x2004, 2, 10},   {0x2005, 263, 11}, {0x2006, 534, 11},
                              {0x2007, 525, 11}, {0x2008, 3, 11},   {0x2009, 1, 11},
                              {0x200A, 92, 11},  {0x200B, 1, 11},   {0x200C, 8, 13}};
    for (const auto& m : modules) {
        if (v < m.from)
            continue;
        here(32 + 4 * (m.section - 0x2001));
        u32(4000);
        std::vector<uint8_t> own(m.own, 0);
        own[0] = kModuleOff;
        block(own);
        if (m.section == 0x200A) {
            // These extra bytes sit between the module's own block and the two common blocks: 40
            // from version 22, 28 for 17 to 21, 8 before that.
            if (v >= 22) {
                u32(0), u32(284), u32(0), u32(284), u32(2), u32(8);
                for (int i = 0; i < 16; ++i)
                    out_.push_back(uint8_t(i));
            } else {
                u32(0);
                u32(0);
                if (v >= 17) {
                    u32(2);
                    for (int i = 0; i < 16; ++i)
                        out_.push_back(uint8_t(i));
                }
            }
        }
        block(std::vector<uint8_t>(1868, 0));
        block(std::vector<uint8_t>(2685, 0));
        // Sections without a case end after the two common blocks.
        switch (m.section) {
        case 0x2001:
            array({"EXE"}), array({}), array({}), array({});
            if (v >= 7)
                flagged({"EXE"});
            break;
        case 0x2002:
            array({"EML"}), array({"SCR"});
            if (v >= 7)
                flagged({"EML"}), flagged({"SCR"});
            if (v >= 14)
                array({});
            break;
        case 0x2003:
            array({"DLL"}), array({}), flagged({"DLL"});
            if (v >= 14)
                array({});
            break;
        case 0x2008:
            array({"hidden"});
            break;
        case 0x200A:
            if (v >= 12)
                array({}), array({}), array({});
            break;
        case 0x200C:
            if (v >= 16)
                array({"HTM"}), flagged({"HTM"});
            break;
        }
    }
    // Slot 80 follows the module formula: 32 + 4 * (0x200D - 0x2001).
    if (v >= 21) {
        here(80);
        std::vector<uint8_t> q(536, 0);
        q[0] = uint8_t(kQuarantineSize), q[1] = uint8_t(kQuarantineSize >> 8);
        block(q);
    }
    // Older writers kept the end offset in the slot after their last section.
    size_t end = v <= 7 ? 40 : v <= 9 ? 44 : v == 10 ? 48 : v <= 12 ? 76 : v <= 20 ? 80 : 84;
    // The same slot can mean two things: in version 7 slot 40 holds the end offset, while from
    // version 8 it holds the start of 0x2003.
    here(end);
    return out_;
}

} // namespace cfgtest
