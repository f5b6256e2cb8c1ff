// Reading a settings file of any body version through the bounds-checked reader.
#include "file_format.h"

#include "byte_reader.h"

#include <algorithm>

namespace cfgstore {
namespace {

// Minimal bytes of one string array entry, one flagged entry, one further job record.
constexpr uint64_t kMinStringBytes = 4;
// Four length bytes of an empty text and its flag byte.
constexpr uint64_t kMinFlaggedBytes = 5;
// The record size and the block size. The lists behind them add more from version 1 on, so this is
// a lower bound for refusing absurd counts, not a real record size.
constexpr uint64_t kMinJobRecordBytes = 4 + 4;

// The vector's length is the size this program knows, and it stays as it is. A shorter stored
// block leaves the tail at its preset values, and the surplus of a longer one is skipped. With 5
// known bytes, a stored 3 replaces bytes 0 to 2, and a stored 8 copies 5 and skips 3.
void ReadBlock(ByteReader& r, Block& block) {
    block.size = r.u32();
    size_t known = block.bytes.size();
    size_t n = std::min<size_t>(block.size, known);
    r.copy(block.bytes.data(), n);
    r.skip(block.size - n);
}

std::string ReadText(ByteReader& r) {
    uint32_t length = r.u32();
    auto bytes = r.take(length);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void ReadArray(ByteReader& r, SectionData& s, uint32_t id) {
    uint32_t count = r.u32();
    // Tested before reserve, so that a damaged count is refused before memory is asked for it.
    r.need_items(count, kMinStringBytes);
    StringArray list;
    list.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        list.push_back(ReadText(r));
    // An empty array is held as a missing key. The erase also drops a preset list, so a stored
    // count of 0 overrides the defaults.
    if (list.empty())
        s.arrays.erase(id);
    else
        s.arrays[id] = std::move(list);
}

void ReadFlagged(ByteReader& r, SectionData& s, uint32_t id) {
    uint32_t count = r.u32();
    r.need_items(count, kMinFlaggedBytes);
    FlaggedList list;
    list.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        std::string text = ReadText(r);
        list.push_back({std::move(text), r.u8()});
    }
    if (list.empty())
        s.flagged.erase(id);
    else
        s.flagged[id] = std::move(list);
}

// count * elementSize bytes; elementSize 0 takes it from the file.
void ReadRecords(ByteReader& r, SectionData& s, uint32_t id, uint32_t elementSize) {
    RecordArray a;
    a.count = r.u32();
    // With a size given by the caller, no size field is taken from the file, because older
    // versions have none there.
    a.elementSize = elementSize ? elementSize : r.u32();
    // The product needs 64 bits: 0x10000 elements of 0x10000 bytes would wrap to 0 in 32 bits and
    // pass the test below.
    uint64_t total = uint64_t(a.count) * a.elementSize;
    if (total > r.remaining())
        throw FormatError();
    auto bytes = r.take(size_t(total));
    a.bytes.assign(bytes.begin(), bytes.end());
    // Kept even with a count of 0, unlike the arrays above, so the element size survives a load
    // and save.
    s.records[id] = std::move(a);
}

void ReadLists(ByteReader& r, SectionData& s, std::span<const ListSlot> slots, uint16_t version) {
    for (const auto& slot : slots) {
        // A list newer than the file takes up no bytes in it, not even a count. The section keeps
        // what it held for that id.
        if (version < slot.fromVersion)
            continue;
        switch (slot.kind) {
        case ListKind::Array:
            ReadArray(r, s, slot.id);
            break;
        case ListKind::Flagged:
            ReadFlagged(r, s, slot.id);
            break;
        case ListKind::Records:
            ReadRecords(r, s, slot.id, 0);
            break;
        }
    }
}

// Serves the further jobs and the main job. The item array is not part of the record; for the main
// job ParseStoreFile reads it afterwards from its own slot.
void ReadJobRecord(ByteReader& r, SectionData& s, uint16_t version) {
    r.u32(); // record size, not used
    ReadBlock(r, s.job);
    ReadLists(r, s, JobLists(), version);
}

void ReadModule(ByteReader& r, SectionData& s, const SectionLayout& layout, uint16_t version) {
    // Such a section is one sized block, without a record size, job part or lists.
    if (!layout.embedsJob) {
        ReadBlock(r, s.own);
        return;
    }
    r.u32(); // record size, not used
    ReadBlock(r, s.own);
    // Version 22 stores an element size with each array, older files use the fixed ones. In a
    // version 16 file 0xE0019 and 0xE001A are read with 284-byte elements, while 0xE8001, which
    // starts at 17, becomes an empty array.
    for (const auto& slot : layout.records) {
        if (version >= kFormatVersion)
            ReadRecords(r, s, slot.id, 0);
        else if (version >= slot.fromVersion)
            ReadRecords(r, s, slot.id,
                        slot.id == 0xE8001 ? kOldRangeElementBytes : kOldRuleElementBytes);
        else
            s.records[slot.id] = RecordArray{0, kOldRangeElementBytes, {}};
    }
    ReadBlock(r, s.job);
    ReadBlock(r, s.items);
    ReadLists(r, s, layout.lists, version);
}

// Slots hold offsets from the start of the file. The reader must stand exactly there, so a wrong
// size in an earlier part shows up at the next checked slot.
void Check(const ByteReader& r, const std::array<uint8_t, kHeaderBytes>& h, size_t slot) {
    if (r.position() != HeaderField32(h, slot))
        throw FormatError();
}

// Older writers kept the end offset in the slot after their last section.
void MoveEndOffset(std::array<uint8_t, kHeaderBytes>& h, uint16_t version) {
    // The old end slot is the one a later section took over. Up to version 7 the last section is
    // 0x2002 in slot 36, so the end stands in slot 40, which belongs to 0x2003 from version 8 on.
    size_t from = 0, clearFirst = 0, clearLast = 0;
    if (version <= 7) {
        from = 40, clearFirst = 40, clearLast = 44;
    } else if (version <= 9) {
        from = clearFirst = clearLast = 44;
    } else if (version == 10) {
        from = 48, clearFirst = 48, clearLast = 72;
    } else if (version <= 12) {
        from = clearFirst = clearLast = 76;
    } else if (version <= 20) {
        from = clearFirst = clearLast = 80;
    } else {
        return;
    }
    // Fetched before the loop, which clears this very slot.
    uint32_t end = HeaderField32(h, from);
    for (size_t slot = clearFirst; slot <= clearLast; slot += 4)
        SetHeaderField32(h, slot, 0);
    SetHeaderField32(h, kSlotEnd, end);
}

void Descramble(Block& general, uint16_t version) {
    if (version < kScrambleFromVersion)
        return;
    for (uint32_t item : ScrambledGeneralStrings()) {
        // This string was still stored plain in the first scrambled versions, so XORing it there
        // would garble it.
        if (item == kScrambledPassword && version < kScramblePasswordFromVersion)
            continue;
        const ItemDef* d = FindItem(GeneralItems(), item);
        // Each byte is tested before it is changed, so the loop stops at the stored terminator or
        // at the end of the field. XOR undoes itself, so this mirrors the loop in Scrambled.
        for (size_t i = 0; i < d->bytes && general.bytes[d->offset + i]; ++i)
            general.bytes[d->offset + i] ^= kScrambleByte;
    }
}

} // namespace

uint32_t HeaderField32(const std::array<uint8_t, kHeaderBytes>& h, size_t offset) {
    // Low byte first, whatever the host's byte order. The casts come before the shifts because a
    // byte promoted to int could overflow when shifted by 24.
    return uint32_t(h[offset]) | uint32_t(h[offset + 1]) << 8 | uint32_t(h[offset + 2]) << 16 |
           uint32_t(h[offset + 3]) << 24;
}

uint16_t HeaderField16(const std::array<uint8_t, kHeaderBytes>& h, size_t offset) {
    return uint16_t(h[offset] | h[offset + 1] << 8);
}

void SetHeaderField32(std::array<uint8_t, kHeaderBytes>& h, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i)
        h[offset + i] = uint8_t(value >> (8 * i));
}

void SetHeaderField16(std::array<uint8_t, kHeaderBytes>& h, size_t offset, uint16_t value) {
    h[offset] = uint8_t(value);
    h[offset + 1] = uint8_t(value >> 8);
}

int ParseStoreFile(std::span<const uint8_t> bytes, Config& cfg, uint16_t& version) {
    version = 0;
    try {
        ByteReader r(bytes);
        auto& h = cfg.header;
        // A header shorter than the known one leaves zeros in the fields it lacks.
        h.fill(0);
        uint32_t rest = r.u32();
        SetHeaderField32(h, kHeaderRestSize, rest);
        // A longer header is accepted: with a rest of 100, 84 bytes are kept and 16 skipped.
        size_t n = std::min<size_t>(rest, kHeaderRestBytes);
        r.copy(h.data() + 4, n);
        r.skip(rest - n);
        if (HeaderField16(h, kHeaderMark) != kFormatMark)
            return kFailed;
        // The minimum reader version decides, not the file's own version: a version 25 file that
        // asks for 22 is still parsed. On this return version is still 0.
        if (HeaderField16(h, kHeaderMinReader) > kNewestReadable)
            return kNewerFormat;
        version = HeaderField16(h, kHeaderVersion);
        // Must come before the checks, as the last one expects the end in kSlotEnd for every
        // version.
        MoveEndOffset(h, version);

        Check(r, h, kSlotFurtherJobs);
        uint32_t further = HeaderField32(h, kHeaderJobCount);
        r.need_items(further, kMinJobRecordBytes);
        cfg.furtherJobs.clear();
        for (uint32_t i = 0; i < further; ++i) {
            SectionData job;
            // ReadBlock fills no more than the vector's length, so it needs its full size first.
            // Bytes missing from a short further job are 0, not table defaults.
            job.job.bytes.assign(kJobBlockBytes, 0);
            ReadJobRecord(r, job, version);
            cfg.furtherJobs.push_back(std::move(job));
        }
        Check(r, h, kSlotJob);
        ReadJobRecord(r, cfg.job, version);
        Check(r, h, kSlotItemArray);
        ReadBlock(r, cfg.job.items);
        Check(r, h, kSlotGeneral);
        ReadBlock(r, cfg.general.own);
        // From here on cfg holds the strings in plain form; SerializeStore scrambles a copy.
        Descramble(cfg.general.own, version);
        ReadLists(r, cfg.general, GeneralLists(), version);

        for (uint32_t s = kFirstModule; s <= kLastModule; ++s) {
            const SectionLayout& layout = *ModuleLayout(s);
            if (version < layout.fromVersion)
                continue;
            // The slots of 0x2006 to 0x200B are not compared. A wrong length among them still
            // shows at 0x200C or, in versions 11 and 12, at the end offset.
            bool checked = s <= 0x2005 || s >= 0x200C;
            if (checked)
                Check(r, h, ModuleSlot(s));
            ReadModule(r, *cfg.Module(s), layout, version);
            // Replaces whatever the file stored in that byte; the table default of this item is 0.
            if (version == 1 && s == 0x2001)
                cfg.Module(s)->own.bytes[3] = 1; // item 0x50004: network scanning on
        }
        Check(r, h, kSlotEnd);
        return kOk;
    } catch (const FormatError&) {
        // cfg may be partly filled by now, so callers must not use it after a result other than
        // kOk. Other exceptions, such as a failed allocation, pass through.
        return kFailed;
    }
}

FileRead ReadFileBytes(const std::string& path, std::vector<uint8_t>& bytes) {
    bytes.clear();
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return FileRead::CannotOpen;
    LARGE_INTEGER size{};
    // The limit also keeps the size within the DWORD that ReadFile takes.
    bool ok = GetFileSizeEx(file, &size) && uint64_t(size.QuadPart) <= kMaxStoreFileBytes;
    if (ok) {
        bytes.resize(size_t(size.QuadPart));
        DWORD got = 0;
        // An empty file counts as read here; ParseStoreFile then fails on its first field.
        ok = bytes.empty() || (ReadFile(file, bytes.data(), DWORD(bytes.size()), &got, nullptr) &&
                               got == bytes.size());
    }
    CloseHandle(file);
    return ok ? FileRead::Ok : FileRead::Damaged;
}

FileRead ReadStoreFile(const std::string& path, Config& cfg, uint16_t& version) {
    std::vector<uint8_t> bytes;
    if (FileRead got = ReadFileBytes(path, bytes); got != FileRead::Ok)
        return got;
    int result = ParseStoreFile(bytes, cfg, version);
    return result == kOk            ? FileRead::Ok
           : result == kNewerFormat ? FileRead::Newer
                                    : FileRead::Damaged;
}

std::optional<ExtensionDefaults> ParseExtensionDefaults(std::span<const uint8_t> bytes) {
    try {
        ByteReader r(bytes);
        ExtensionDefaults list;
        for (;;) {
            uint32_t length = r.u32();
            if (length == 0)
                return list;
            if (length > kMaxExtensionDefaultText)
                return std::nullopt;
            auto text = r.take(length);
            // The bytes are compared unsigned, so characters from 0x80 up pass.
            if (std::any_of(text.begin(), text.end(), [](uint8_t b) { return b < 0x20; }))
                return std::nullopt;
            uint32_t mask = r.u32();
            list.push_back({std::string(text.begin(), text.end()), mask});
        }
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

std::optional<size_t> ExtensionDefaultsExtent(const void* blob) {
    if (!blob)
        return std::nullopt;
    const auto* p = static_cast<const uint8_t*>(blob);
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    const size_t page = info.dwPageSize ? info.dwPageSize : 4096;
    // Bytes from p on that were probed readable, a page at a time as the walk needs them.
    size_t readable = 0;
    auto have = [&](size_t end) {
        if (end > kMaxExtensionDefaultsBlob)
            return false;
        while (readable < end) {
            // Each probe ends at a page edge, so no page is touched before the walk needs it. With
            // p at offset 4000 of a 4096-byte page, the first chunk is 96 bytes and the next 4096.
            size_t chunk = page - (reinterpret_cast<uintptr_t>(p + readable) % page);
            if (IsBadReadPtr(p + readable, chunk))
                return false;
            readable += chunk;
        }
        return true;
    };
    for (size_t pos = 0;;) {
        if (!have(pos + 4))
            return std::nullopt;
        uint32_t length = uint32_t(p[pos]) | uint32_t(p[pos + 1]) << 8 |
                          uint32_t(p[pos + 2]) << 16 | uint32_t(p[pos + 3]) << 24;
        if (length == 0)
            return pos + 4;
        if (length > kMaxExtensionDefaultText)
            return std::nullopt;
        // Steps over length, text and mask: a 3-byte text moves pos by 11. The skipped bytes are
        // covered by the next call of have, which probes everything up to its end.
        pos += 4 + size_t(length) + 4;
    }
}

} // namespace cfgstore
