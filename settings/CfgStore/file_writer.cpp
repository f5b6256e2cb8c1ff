// Writing a settings file: always the newest body version, every block at its full known size.
#include "file_format.h"

#include "byte_reader.h"

#include <algorithm>

namespace cfgstore {
namespace {

// Bytes handed to one WriteFile call.
constexpr size_t kWriteChunk = 4096;

// An append-only buffer that starts with room for the header. That makes position() the final file
// offset, ready to be put into a header slot, while the header itself is filled in last.
class Out {
public:
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kHeaderBytes, 0);

    uint32_t position() const { return uint32_t(bytes.size()); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(v >> (8 * i)));
    }
    void raw(const void* p, size_t n) {
        auto b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    // Writes the vector's length, not the size Block kept from the file. A short block from an
    // older file therefore grows to its full size on the next save.
    void block(const std::vector<uint8_t>& data) {
        u32(uint32_t(data.size()));
        raw(data.data(), data.size());
    }
    void text(const std::string& s) {
        u32(uint32_t(s.size()));
        raw(s.data(), s.size());
    }
};

// Takes the slots in table order, which is the order ReadLists expects. fromVersion plays no part
// because the newest version holds every list, so a missing one must still be written as a count
// of 0.
void WriteLists(Out& out, const SectionData& s, std::span<const ListSlot> slots) {
    for (const auto& slot : slots) {
        switch (slot.kind) {
        case ListKind::Array: {
            auto it = s.arrays.find(slot.id);
            out.u32(it == s.arrays.end() ? 0 : uint32_t(it->second.size()));
            if (it != s.arrays.end())
                for (const auto& t : it->second)
                    out.text(t);
            break;
        }
        case ListKind::Flagged: {
            auto it = s.flagged.find(slot.id);
            out.u32(it == s.flagged.end() ? 0 : uint32_t(it->second.size()));
            if (it != s.flagged.end())
                for (const auto& f : it->second) {
                    out.text(f.text);
                    out.raw(&f.flag, 1);
                }
            break;
        }
        case ListKind::Records: {
            auto it = s.records.find(slot.id);
            if (it == s.records.end()) {
                // Count and element size: the reader takes both in this version, even for an empty
                // array.
                out.u32(0);
                out.u32(0);
            } else {
                out.u32(it->second.count);
                out.u32(it->second.elementSize);
                // The reader works out the length as count times elementSize, so the bytes must
                // match that product.
                out.raw(it->second.bytes.data(), it->second.bytes.size());
            }
            break;
        }
        }
    }
}

void WriteJobRecord(Out& out, const SectionData& s) {
    out.u32(kJobRecordSize);
    out.block(s.job.bytes);
    WriteLists(out, s, JobLists());
}

// A copy of the general block with the scrambled strings scrambled.
std::vector<uint8_t> Scrambled(const std::vector<uint8_t>& general) {
    // Works on a copy so that cfg keeps the plain strings.
    std::vector<uint8_t> copy = general;
    for (uint32_t item : ScrambledGeneralStrings()) {
        const ItemDef* d = FindItem(GeneralItems(), item);
        // Stops at the terminator; bytes behind it in the field go out unchanged.
        for (size_t i = 0; i < d->bytes && copy[d->offset + i]; ++i) {
            if (copy[d->offset + i] == kScrambleByte)
                throw FormatError();
            copy[d->offset + i] ^= kScrambleByte;
        }
    }
    return copy;
}

} // namespace

std::vector<uint8_t> SerializeStore(const Config& cfg) {
    Out out;
    // Starts from the loaded header, so fields not set below, such as the reserved one, keep their
    // values.
    auto h = cfg.header;
    SetHeaderField32(h, kHeaderRestSize, kHeaderRestBytes);
    SetHeaderField16(h, kHeaderMark, kFormatMark);
    SetHeaderField16(h, kHeaderVersion, kFormatVersion);
    SetHeaderField16(h, kHeaderMinReader, kFormatVersion);
    SetHeaderField32(h, kHeaderJobCount, 0);

    // Set even without further jobs. The slot then equals kSlotJob, and the reader's two checks
    // both pass at the same position.
    SetHeaderField32(h, kSlotFurtherJobs, out.position());
    for (const auto& job : cfg.furtherJobs) {
        WriteJobRecord(out, job);
        SetHeaderField32(h, kHeaderJobCount, HeaderField32(h, kHeaderJobCount) + 1);
    }
    SetHeaderField32(h, kSlotJob, out.position());
    WriteJobRecord(out, cfg.job);
    SetHeaderField32(h, kSlotItemArray, out.position());
    out.block(cfg.job.items.bytes);
    SetHeaderField32(h, kSlotGeneral, out.position());
    out.block(Scrambled(cfg.general.own.bytes));
    WriteLists(out, cfg.general, GeneralLists());

    for (uint32_t s = kFirstModule; s <= kLastModule; ++s) {
        const SectionLayout& layout = *ModuleLayout(s);
        const SectionData& m = *cfg.Module(s);
        SetHeaderField32(h, ModuleSlot(s), out.position());
        if (!layout.embedsJob) {
            out.block(m.own.bytes);
            continue;
        }
        // ReadModule skips this number, but it has to be there to keep the following block in
        // place.
        out.u32(layout.recordSize);
        out.block(m.own.bytes);
        // The record arrays go between the own block and the job block, as ReadModule reads them.
        WriteLists(out, m, layout.records);
        out.block(m.job.bytes);
        out.block(m.items.bytes);
        WriteLists(out, m, layout.lists);
    }
    SetHeaderField32(h, kSlotEnd, out.position());
    // Last, because the slots are known only after all parts are laid out.
    std::copy(h.begin(), h.end(), out.bytes.begin());
    // A member is not moved implicitly on return, so without the move the whole buffer would be
    // copied.
    return std::move(out.bytes);
}

bool WriteStoreBytes(HANDLE file, std::span<const uint8_t> bytes) {
    // 10000 bytes go out as 4096, 4096 and 1808. Empty input makes no call and counts as success.
    for (size_t done = 0; done < bytes.size();) {
        DWORD n = DWORD(std::min(kWriteChunk, bytes.size() - done)), wrote = 0;
        // A short write is a failure too; the rest is not tried again.
        if (!WriteFile(file, bytes.data() + done, n, &wrote, nullptr) || wrote != n)
            return false;
        done += n;
    }
    return true;
}

} // namespace cfgstore
