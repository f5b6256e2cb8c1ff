/*
 * Keeps numbered settings at fixed places in one checksummed binary image. A get takes the lock,
 * loads and validates the whole image and reads the value from its private copy; a change also
 * patches the field, recomputes the checksum and writes the image back. Open has to run first,
 * because it creates, restores or migrates the file, while the gets and sets only report a bad
 * one.
 */
#include "store_config.h"

#include "codes.h"
#include "store_file.h"

#include <cctype>
#include <cstring>

namespace qstore {
namespace {

constexpr uint32_t kMagic1 = 0x0001CAFE;
constexpr uint32_t kMagic2 = 0xFEDEDEBE;
constexpr uint32_t kHeaderSize = 24;
constexpr uint32_t kLayout = 32;

// Where a setting lives in the data block: offset and size (texts include the zero).
struct Field {
    uint32_t id;
    uint32_t offset;
    uint32_t size;
    bool text;
};
// Offsets count from the data block, so setting 1 starts at file byte 24 + 4400 = 4424.
// Neighbouring fields touch: 0x1003 ends at 4344 + 20 = 4364, where 0x1001 begins, so a write
// longer than its field would change another setting.
constexpr Field kFields[] = {
    {1, 4400, 1040, true},    {2, 4384, 4, false},          {3, 4388, 4, false},
    {4, 4396, 4, false},      {9, 4292, 4, false},          {0x1001, 4364, 20, true},
    {0x1002, 4340, 4, false}, {0x1003, 4344, 20, true},     {0x1004, 4336, 4, false},
    {0x1005, 4296, 40, true}, {0x10000001, 5440, 4, false},
};
constexpr uint32_t kU64Offset = 5456; // setting 0x10000003

// Answers null for 0x10000003 as well, because that 8-byte setting lives outside the table; GetInt
// and GetText therefore report it as not found.
const Field* Find(uint32_t id) {
    for (const auto& f : kFields)
        if (f.id == id)
            return &f;
    return nullptr;
}

// Does no bounds check: the caller must know that four bytes from `at` lie inside the string.
uint32_t U32(const std::string& b, size_t at) {
    uint32_t v = 0;
    memcpy(&v, b.data() + at, 4);
    return v;
}
void PutU32(std::string& b, size_t at, uint32_t v) {
    memcpy(b.data() + at, &v, 4);
}

// Has to follow an edit of the data block, or the next Validate answers 0x20000006. The sum leaves
// the header out, so a change to the header alone needs no new one.
void Seal(std::string& b) {
    PutU32(
        b, 12,
        ConfigChecksum(reinterpret_cast<const uint8_t*>(b.data()) + kHeaderSize, kConfigDataSize));
}

// A name that fills all of `room` without a zero is still compared within its field, because
// strnlen stops there.
bool EqualNoCaseBounded(const char* p, size_t room, const char* want) {
    size_t n = strnlen(p, room);
    if (n != strlen(want))
        return false;
    for (size_t i = 0; i < n; ++i)
        if (tolower(static_cast<unsigned char>(p[i])) !=
            tolower(static_cast<unsigned char>(want[i])))
            return false;
    return true;
}

// The data block of layouts 2 and 16 moved into the current one (the header and defaults are
// the current layout's; texts keep their terminating zero inside their field).
std::string Migrated(const std::string& old) {
    std::string b = StoreConfig::Defaults();
    std::string block(kConfigDataSize, '\0');
    const char* o = old.data() + kHeaderSize;
    // Copies go from the old image into a separate zeroed block, so overlapping ranges, such as
    // setting 1 going from 4404 to 4400, cannot overwrite bytes that are still to be read.
    auto move = [&](uint32_t from, uint32_t to, uint32_t size) {
        memcpy(&block[to], o + from, size);
    };
    PutU32(block, 0, kConfigDataSize);
    move(4388, 4384, 4); // setting 2
    move(4392, 4388, 4); // setting 3
    move(4396, 4392, 4);
    move(4400, 4396, 4);    // setting 4
    // One byte less than the 1040-byte field, so its last byte stays zero and the text ends even
    // if the old bytes held no zero. The two 19-byte moves do the same for 20-byte fields.
    move(4404, 4400, 1039); // setting 1
    move(4368, 4364, 19);   // setting 0x1001
    move(4347, 4344, 19);   // setting 0x1003
    move(5444, 5440, 4);
    move(5448, 5448, 4);
    move(5452, 5452, 4);
    move(5456, 5456, 8);
    move(5464, 5464, 2051);
    move(7516, 7516, 4);
    // The old layouts hold the product as text; setting 0x1002 holds it as a number, with 0 for a
    // name that matches neither.
    const char* product = o + 4267;
    uint32_t code = EqualNoCaseBounded(product, 25, "Qimra DeskWard")   ? 1
                    : EqualNoCaseBounded(product, 25, "Qimra FileWard") ? 2
                                                                        : 0;
    PutU32(block, 4340, code);
    memcpy(&block[4296], "00000000-0000-0000-0000-000000000000", 36);
    PutU32(block, 4292, 1);
    PutU32(block, 4336, 0);
    memcpy(b.data() + kHeaderSize, block.data(), kConfigDataSize);
    Seal(b);
    return b;
}

} // namespace

uint32_t ConfigChecksum(const uint8_t* data, size_t size) {
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The term 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, which
        // applies the polynomial without a branch. Starting from 0, the single byte 0x01 gives
        // 0x77073096, and leading zero bytes leave the sum at 0.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

std::string StoreConfig::Defaults() {
    std::string b(kConfigFileSize, '\0');
    PutU32(b, 0, kMagic1);
    PutU32(b, 4, kMagic2);
    PutU32(b, 8, kHeaderSize);
    PutU32(b, 16, kLayout);
    PutU32(b, kHeaderSize + 0, kConfigDataSize);
    PutU32(b, kHeaderSize + 4292, 1);
    auto text = [&](uint32_t off, const char* t) {
        memcpy(b.data() + kHeaderSize + off, t, strlen(t));
    };
    text(4296, "00000000-0000-0000-0000-000000000000");
    text(4344, "Uninitialized");
    text(4364, "Uninitialized");
    Seal(b);
    return b;
}

// The size is compared first and ends the test when it differs, so the later reads stay inside the
// string. The layout number is not judged here; Open acts on it.
int StoreConfig::Validate(const std::string& b) {
    if (b.size() != kConfigFileSize || U32(b, 0) != kMagic1 || U32(b, 4) != kMagic2)
        return 0x20000004;
    if (U32(b, 8) != kHeaderSize || U32(b, kHeaderSize) != kConfigDataSize)
        return 0x20000005;
    if (U32(b, 12) !=
        ConfigChecksum(reinterpret_cast<const uint8_t*>(b.data()) + kHeaderSize, kConfigDataSize))
        return 0x20000006;
    return 0;
}

StoreConfig::StoreConfig(std::string path, const std::string& lockName)
    : path_(std::move(path)), lock_(lockName) {}

// The named mutex is recursive per thread, so a thread that holds it may take it again and
// other threads of this process wait like other processes do.
int StoreConfig::Lock() {
    return lock_.Wait(qelement::kLockWaitMs);
}

void StoreConfig::Unlock() {
    lock_.Release();
}

int StoreConfig::Load(std::string& bytes) {
    int r = ReadWholeFile(path_, kConfigFileSize, bytes);
    // A file that is too large or read short arrives as kInvalidData with empty bytes, which
    // Validate turns into 0x20000004. Other read errors pass through unchanged.
    return r == 0 || r == qelement::kInvalidData ? Validate(bytes) : r;
}

int StoreConfig::Open() {
    if (int r = Lock())
        return r;
    std::string b;
    int r = ReadWholeFile(path_, kConfigFileSize, b);
    bool rewrite = r != 0 || Validate(b) != 0;
    if (rewrite) {
        // A damaged file comes back from its backup; the defaults only when that is bad too.
        std::string kept;
        if (ReadWholeFile(path_ + ".bak", kConfigFileSize, kept) == 0 && Validate(kept) == 0)
            b = kept;
        else
            b = Defaults();
    }
    // Works on whichever image was chosen above, so a backup in an old layout is migrated too.
    if (U32(b, 16) == 2 || U32(b, 16) == 16) {
        b = Migrated(b);
        rewrite = true;
    } else if (U32(b, 16) == 0) {
        memset(b.data() + kHeaderSize + kU64Offset, 0, 8);
        Seal(b);
        rewrite = true;
    }
    // The file goes first and the backup only after it succeeded, so a failed write leaves the
    // earlier backup in place. An intact file without a backup gets one here.
    r = rewrite ? WriteFileAtomic(path_, b) : 0;
    if (r == 0 &&
        (rewrite || GetFileAttributesA((path_ + ".bak").c_str()) == INVALID_FILE_ATTRIBUTES))
        r = WriteFileAtomic(path_ + ".bak", b);
    Unlock();
    return r;
}

int StoreConfig::GetInt(uint32_t id, uint32_t& out) {
    const Field* f = Find(id);
    if (!f || f->text)
        return qelement::kNotFound;
    if (int r = Lock())
        return r;
    std::string b;
    int loaded = Load(b);
    // The lock can go before the value is read, since `b` is a private copy. On failure `out`
    // keeps its old value.
    Unlock();
    if (loaded)
        return loaded;
    out = U32(b, kHeaderSize + f->offset);
    return 0;
}

int StoreConfig::GetText(uint32_t id, std::string& out) {
    const Field* f = Find(id);
    if (!f || !f->text)
        return qelement::kNotFound;
    if (int r = Lock())
        return r;
    std::string b;
    int loaded = Load(b);
    Unlock();
    if (loaded)
        return loaded;
    const char* p = b.data() + kHeaderSize + f->offset;
    // The bound keeps the read inside the field even without a zero: at most 19 characters from a
    // 20-byte field.
    out.assign(p, strnlen(p, f->size - 1));
    return 0;
}

int StoreConfig::GetU64(uint32_t id, uint64_t& out) {
    if (id != 0x10000003)
        return qelement::kNotFound;
    if (int r = Lock())
        return r;
    std::string b;
    int loaded = Load(b);
    Unlock();
    if (loaded)
        return loaded;
    memcpy(&out, b.data() + kHeaderSize + kU64Offset, 8);
    return 0;
}

int StoreConfig::Change(uint32_t id, const void* value, size_t size, bool text) {
    uint32_t off = kU64Offset, room = 8;
    if (id != 0x10000003) {
        const Field* f = Find(id);
        if (!f || f->text != text)
            return qelement::kNotFound;
        off = f->offset;
        room = f->size;
    }
    if (int r = Lock())
        return r;
    std::string b;
    // A damaged image must be refused before the edit, because Seal would give its damaged data a
    // matching checksum.
    if (int loaded = Load(b)) {
        Unlock();
        return loaded;
    }
    char* p = b.data() + kHeaderSize + off;
    // Clearing the field first removes the tail of a longer earlier text, and the room - 1 limit
    // below keeps a final zero: 30 characters for a 20-byte field are stored as the first 19.
    memset(p, 0, room);
    memcpy(p, value, text ? std::min<size_t>(size, room - 1) : size);
    Seal(b);
    int r = WriteFileAtomic(path_, b, "config-file-flushed");
    // The backup follows the file; a kill between the two leaves the older backup, which is
    // read only when the file is damaged. The store total (0x10000003), which every save and
    // removal changes, is left out of it: a backup's total is a hint, never a setting.
    if (r == 0 && id != 0x10000003)
        WriteFileAtomic(path_ + ".bak", b);
    Unlock();
    return r;
}

int StoreConfig::SetInt(uint32_t id, uint32_t value) {
    return Change(id, &value, 4, false);
}
int StoreConfig::SetText(uint32_t id, const std::string& t) {
    return Change(id, t.data(), t.size(), true);
}
int StoreConfig::SetU64(uint32_t id, uint64_t value) {
    if (id != 0x10000003)
        return qelement::kNotFound;
    return Change(id, &value, 8, false);
}

} // namespace qstore
