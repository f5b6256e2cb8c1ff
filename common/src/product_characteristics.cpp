// Product characteristics file: loader, typed getters and setters, writer and the snapshot
// record. The whole file is read into memory and parsed through one bounds-checked reader, so
// a truncated or altered file fails with the module's code and never reads past its bytes.
#include "common/product_characteristics.h"

#include "common/byte_reader.h"
#include "common/registry_helpers.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// One block of the file with its id and type. The stored length is not kept apart: serialise takes
// it from data.size(), so a setter may resize data freely. In the strings section several entries
// may share an id, and their order tells them apart.
struct Entry {
    uint32_t id = 0;
    uint32_t type = 0;
    std::vector<uint8_t> data; // unmasked
};

// The tag is carried from file to file unchanged. Lookups go by the section's position in the
// file, never by this tag.
struct Section {
    uint32_t tag = 0;
    std::vector<Entry> entries;
};

// The one loaded file of the process.
struct Module {
    // Full path set by ChpAbrir. unload leaves it alone, and the save in ChpGuardarYLiberar writes
    // back to it.
    char path[kChpPathSize] = {};
    uint32_t header = 0;
    std::vector<Section> sections;
    int lastError = 0;
    // Nonzero means the tables differ from the file, and ChpGuardarYLiberar then writes before it
    // releases.
    unsigned modified = 0;
    std::vector<uint8_t> enabledFlags; // cache of ChpGetEnabledFlags
    // Views handed out by ChpGetState.
    std::vector<ChpSection> viewSections;
    // Holds the entry arrays that viewSections points into, so both are rebuilt together and
    // cleared together.
    std::vector<std::vector<ChpEntry>> viewEntries;

    // Drops the tables and caches without saving. The path and lastError stay, so the outcome of a
    // call can still be read after its release.
    void unload() {
        header = 0;
        sections.clear();
        sections.shrink_to_fit();
        modified = 0;
        enabledFlags.clear();
        enabledFlags.shrink_to_fit();
        viewSections.clear();
        viewEntries.clear();
    }
};

// Built on first use and shared by the whole module, so opening a second file replaces the first.
Module& mod() {
    static Module m;
    return m;
}

// The return value says just that the call failed; the reason goes to lastError, which callers
// read through ChpLastError.
int fail(int code) {
    mod().lastError = code;
    return 1;
}

// Also wipes the code of an earlier failure, so lastError describes the latest call that set it.
int succeed() {
    mod().lastError = kChpOk;
    return 0;
}

// Null when the position lies past the loaded sections, which covers the case of no file loaded.
Section* section(uint32_t position) {
    Module& m = mod();
    return position < m.sections.size() ? &m.sections[position] : nullptr;
}

// Returns the first entry with the id. Entries that repeat an id are reached by walking the
// section, as ChpGetString does. The pointer lasts until the section's entry list changes.
Entry* find(uint32_t position, uint32_t id) {
    Section* s = section(position);
    if (!s)
        return nullptr;
    for (Entry& e : s->entries)
        if (e.id == id)
            return &e;
    return nullptr;
}

// A field of an entry's block; 0 when the block is too short for it.
uint32_t word_at(const Entry& e, size_t index) {
    // Word 3, for example, needs (3 + 1) * 4 = 16 bytes; a 12-byte block gives 0 for it.
    return e.data.size() >= (index + 1) * 4 ? common::load_u32le(e.data.data() + index * 4) : 0;
}

[[maybe_unused]] void set_word(Entry& e, size_t index, uint32_t value) {
    // A short block grows with zeros: writing word 3 into a 4-byte block makes it 16 bytes, with
    // words 1 and 2 reading as 0.
    if (e.data.size() < (index + 1) * 4)
        e.data.resize((index + 1) * 4, 0);
    common::store_u32le(e.data.data() + index * 4, value);
}

// A product entry always holds its two words and a terminated name.
[[maybe_unused]] void ensure_product_entry(Entry& e) {
    // Nine bytes are the two words plus the terminator of an empty name, so an empty block becomes
    // a disabled, unselected entry without a name.
    if (e.data.size() < 9)
        e.data.resize(9, 0);
    // Without this zero at the end, the strlen on the name in ChpGetEntry could run past the
    // block.
    if (e.data.back() != 0)
        e.data.push_back(0);
}

bool folder_of_program(char* out, size_t size) {
    char exe[kChpPathSize];
    DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    // A path that does not fit is cut and the call returns the buffer size, so that case counts as
    // a failure too.
    if (n == 0 || n >= sizeof exe)
        return false;
    char* slash = std::strrchr(exe, '\\');
    if (!slash)
        return false;
    // Cuts after the last backslash, which keeps it as the end of the folder.
    slash[1] = '\0';
    // snprintf returns the length it wanted to write, so a result of size or more means the folder
    // was cut.
    return std::snprintf(out, size, "%s", exe) < static_cast<int>(size);
}

bool has_drive(const char* path) {
    // Setting bit 0x20 turns an ASCII capital into its small letter, 'C' (0x43) into 'c' (0x63).
    // For an empty path the first test fails, so path[1] is not read.
    return ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':';
}

// Reads the whole file; 0, 2 (cannot open or read) or 3 (too large or no memory).
int read_file(const char* path, std::vector<uint8_t>& bytes) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return kChpErrOpen;
    int rc = kChpOk;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        rc = kChpErrOpen;
    } else if (size.QuadPart < 0 ||
               static_cast<unsigned long long>(size.QuadPart) > kChpMaxFileSize) {
        rc = kChpErrMemory;
    } else {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        size_t done = 0;
        // ReadFile may deliver less than asked, so the loop goes on from the bytes already read
        // until the buffer is full or no more arrive.
        while (done < bytes.size()) {
            DWORD got = 0;
            if (!ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got,
                          nullptr) ||
                got == 0)
                break;
            done += got;
        }
        bytes.resize(done); // a file that shrank reads as the shorter file
    }
    CloseHandle(file);
    return rc;
}

// Smallest bytes a section takes before its entries (its count, tag and second count), and an
// entry header.
constexpr size_t kSectionMinBytes = 4 + 8;
// Id, length and type, four bytes each.
constexpr size_t kEntryHeaderBytes = 12;

// Walks the section headers that follow the section count without keeping anything: 5 when
// they are cut short or disagree with the entry-count array, 3 when the data blocks they
// announce are longer than what follows them. On success `data` holds the data blocks.
int check_headers(common::ByteReader in, uint32_t count, common::ByteReader& data) {
    // The reader came in by value, so this walk leaves parse's own reader at the entry-count
    // array, ready for the second pass.
    const uint8_t* array = nullptr;
    if (!in.has(count, kSectionMinBytes) || !in.bytes(size_t(count) * 4, &array))
        return kChpErrShort;
    common::ByteReader counts(array, size_t(count) * 4);
    // 64 bits wide because lengths from the file can add up past 32 bits: two lengths of
    // 0x80000000 would wrap to 0 in a 32-bit sum and pass the check below.
    uint64_t total = 0;
    for (uint32_t s = 0; s < count; ++s) {
        uint32_t expected = 0, tag = 0, entries = 0;
        counts.u32le(&expected);
        if (!in.u32le(&tag) || !in.u32le(&entries))
            return kChpErrShort;
        // The writer writes both counts from one field; a file where they differ is damaged.
        if (entries != expected || !in.has(entries, kEntryHeaderBytes))
            return kChpErrShort;
        // The reads need no checks of their own, since the has() test above already covered this
        // section's entry headers.
        for (uint32_t i = 0; i < entries; ++i) {
            uint32_t id = 0, length = 0, type = 0;
            in.u32le(&id);
            in.u32le(&length);
            in.u32le(&type);
            total += length;
        }
    }
    const uint8_t* blocks = nullptr;
    // The comparison comes before the cast to size_t, so the cast cannot lose bits. Bytes after
    // the last announced block are tolerated and left out of `data`.
    if (total > in.remaining() || !in.bytes(size_t(total), &blocks))
        return kChpErrMemory; // data blocks cut short
    data = common::ByteReader(blocks, size_t(total));
    return kChpOk;
}

// Parses a file image into tables; the module's code of the outcome. The headers are checked
// against the bytes they need before any table is sized by them.
int parse(const std::vector<uint8_t>& bytes, uint32_t& header, std::vector<Section>& sections) {
    common::ByteReader in(bytes.data(), bytes.size());
    // The output parameters may be partly set when a later check fails, so the caller must use
    // them on success alone.
    if (!in.u32le(&header))
        return kChpErrShort;
    // The upper 16 bits identify the file; the lower 16 are the format word and are not judged
    // here.
    if ((header >> 16) != kChpMagic)
        return kChpErrMagic;
    uint32_t count = 0;
    if (!in.u32le(&count))
        return kChpErrShort;
    common::ByteReader data(nullptr, 0);
    if (int rc = check_headers(in, count, data); rc != kChpOk)
        return rc;
    const uint8_t* skipped = nullptr;
    in.bytes(size_t(count) * 4, &skipped); // the entry-count array, checked above
    // From here on results go unchecked, because check_headers has walked the same bytes and found
    // room for them.
    sections.resize(count);
    for (Section& section : sections) {
        uint32_t entries = 0;
        in.u32le(&section.tag);
        in.u32le(&entries);
        section.entries.resize(entries);
        for (Entry& e : section.entries) {
            uint32_t length = 0;
            in.u32le(&e.id);
            in.u32le(&length);
            in.u32le(&e.type);
            const uint8_t* block = nullptr;
            // Blocks lie one after another in header order, so this second reader moves on by each
            // entry's length and needs no stored offsets.
            data.bytes(length, &block);
            e.data.assign(block, block + length);
            // Unmasks the copy in the table. XOR with the same mask undoes itself, so serialise
            // uses the same call to mask again.
            ChpXorBlock(e.data.data(), length, kChpMask);
        }
    }
    return kChpOk;
}

// The file image of the tables.
std::vector<uint8_t> serialise(const Module& m) {
    // Order: header, section count, entry count per section, section and entry headers, then the
    // data blocks. One section with one 5-byte entry gives 4 + 4 + 4 + 8 + 12 + 5 = 37 bytes.
    std::vector<uint8_t> out;
    auto put = [&out](uint32_t v) {
        uint8_t b[4];
        common::store_u32le(b, v);
        out.insert(out.end(), b, b + 4);
    };
    put(m.header);
    put(static_cast<uint32_t>(m.sections.size()));
    for (const Section& s : m.sections)
        put(static_cast<uint32_t>(s.entries.size()));
    for (const Section& s : m.sections) {
        put(s.tag);
        put(static_cast<uint32_t>(s.entries.size()));
        for (const Entry& e : s.entries) {
            put(e.id);
            put(static_cast<uint32_t>(e.data.size()));
            put(e.type);
        }
    }
    for (const Section& s : m.sections) {
        for (const Entry& e : s.entries) {
            // An offset is kept rather than a pointer, because the insert may move the buffer.
            size_t at = out.size();
            out.insert(out.end(), e.data.begin(), e.data.end());
            // Masks the bytes in the output and leaves the tables unmasked, so they stay usable if
            // the write fails.
            ChpXorBlock(out.data() + at, static_cast<DWORD>(e.data.size()), kChpMask);
        }
    }
    return out;
}

// Writes the image next to the file and moves it over the file.
bool write_file(const char* path, const std::vector<uint8_t>& image) {
    // The temporary file lies in the same folder, so the move is a rename within one volume and
    // the old file stays whole until then.
    std::string temp = std::string(path) + ".tmp";
    // CREATE_ALWAYS overwrites a temporary file left behind by an interrupted save.
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    size_t done = 0;
    bool ok = true;
    // A write that reports success but stores nothing also ends the loop, which would otherwise
    // never finish.
    while (ok && done < image.size()) {
        DWORD put = 0;
        ok = WriteFile(file, image.data() + done, static_cast<DWORD>(image.size() - done), &put,
                       nullptr) &&
             put > 0;
        done += put;
    }
    // The bytes are flushed before the move, so the new file does not take the old name while its
    // content is still in the cache.
    ok = ok && FlushFileBuffers(file);
    // The handle was opened without sharing, so it must be closed before the file can be moved or
    // deleted.
    CloseHandle(file);
    if (ok)
        ok = MoveFileExA(temp.c_str(), path, MOVEFILE_REPLACE_EXISTING);
    if (!ok)
        DeleteFileA(temp.c_str());
    return ok;
}

// Runs a module function, turning an exception (no memory) into code 3.
template <class Fn> int guarded(Fn fn) {
    try {
        return fn();
    } catch (...) {
        // The caller gets 1 as for other failures, and no exception leaves the module function.
        return fail(kChpErrMemory);
    }
}

// Copies at most `size` bytes of a string block, stopping after its terminator; a block that
// lacks one is terminated when there is room.
void copy_string(const Entry& e, char* buffer, DWORD size) {
    // For a block holding \"ABC\" and its zero, length is 3. With size 10 the three bytes and a
    // terminator are written; with size 3 the bytes fill the buffer and no terminator follows, so
    // the caller has to add one.
    size_t length = std::find(e.data.begin(), e.data.end(), uint8_t(0)) - e.data.begin();
    size_t n = std::min<size_t>(size, length + 1);
    if (size_t copied = std::min(n, length))
        std::memcpy(buffer, e.data.data(), copied); // an empty block has no bytes to copy
    if (n > length)
        buffer[length] = '\0';
}

} // namespace

// Works in place and is its own inverse. The result is the number of bytes treated, 0 for a null
// buffer.
DWORD ChpXorBuffer(void* buffer, DWORD length, uint8_t mask) {
    if (!buffer)
        return 0;
    auto* p = static_cast<uint8_t*>(buffer);
    for (DWORD i = 0; i < length; ++i)
        p[i] ^= mask;
    return length;
}

DWORD ChpXorBlock(void* block, DWORD length, uint8_t mask) {
    return ChpXorBuffer(block, length, mask);
}

// Reads the code without clearing it. Callers of ChpGetDword need it, because the 1 returned for a
// missing id can also be a real value.
int ChpLastError() {
    return mod().lastError;
}

// Completes a path in place, so the argument must be a buffer of kChpPathSize bytes and not just a
// string that happens to be shorter.
char* ChpBuildPath(char* path) {
    if (!path)
        return nullptr;
    // Makes sure the searches below stop inside the buffer.
    path[kChpPathSize - 1] = '\0';
    const char* slash = std::strrchr(path, '\\');
    bool folder;
    // A relative or network path has no drive letter and is replaced by the program's folder;
    // nothing of it is kept.
    if (path[0] == '\0' || !has_drive(path)) {
        // If the folder cannot be found, the path is emptied and ends up as the bare file name,
        // which is resolved against the current directory.
        if (!folder_of_program(path, kChpPathSize))
            path[0] = '\0';
        folder = true;
    } else {
        // Drive and folder without a file name is a folder; anything with a file name stays.
        folder = slash && slash[1] == '\0';
    }
    // \"C:\\data\\\" is a folder and gets the file name appended, while \"C:\\data\" is read as a
    // file called data and stays as it is.
    if (folder) {
        size_t n = std::strlen(path);
        if (n > 0 && path[n - 1] != '\\' && n + 1 < kChpPathSize) {
            path[n++] = '\\';
            path[n] = '\0';
        }
        std::snprintf(path + n, kChpPathSize - n, "%s", kChpFileName);
    }
    return path;
}

// Opens and parses the file at the path, or in the program's folder when path is null or empty.
// Unsaved changes to a file still loaded are dropped, so save with ChpGuardarYLiberar first.
int ChpAbrir(const char* path) {
    return guarded([&] {
        Module& m = mod();
        // A file still loaded is released first: its tables belong to nobody after this call.
        m.unload();
        m.lastError = kChpOk;
        // A longer path would be cut to another name: it cannot be opened.
        if (path && std::strlen(path) >= sizeof m.path)
            return fail(kChpErrOpen);
        std::snprintf(m.path, sizeof m.path, "%s", path ? path : "");
        ChpBuildPath(m.path);
        std::vector<uint8_t> bytes;
        int rc = read_file(m.path, bytes);
        if (rc != kChpOk)
            return fail(rc);
        // Parsing goes into locals that are moved into the module at the end, so a damaged file
        // leaves it empty and not half filled.
        uint32_t header = 0;
        std::vector<Section> sections;
        rc = parse(bytes, header, sections);
        if (rc != kChpOk)
            return fail(rc);
        m.header = header;
        m.sections = std::move(sections);
        return succeed();
    });
}

// Two ids are answered from the product entries, the others from the integers section. A failure
// returns 1 and sets lastError.
DWORD ChpGetDword(DWORD id) {
    Module& m = mod();
    if (id == kChpIdSelected || id == kChpIdEnabled) {
        Section* s = section(kChpProducts);
        if (!s) {
            m.lastError = kChpErrAbsent;
            return 1;
        }
        if (id == kChpIdEnabled) {
            DWORD mask = 0;
            // Bit i stands for entry i: with entries 0 and 2 enabled the mask is 1 + 4 = 5. Past
            // 32 entries the bits are shared, so entry 32 also sets bit 0. A word counts as
            // enabled when it is exactly 1.
            for (size_t i = 0; i < s->entries.size(); ++i)
                if (word_at(s->entries[i], 0) == 1)
                    mask |= DWORD(1) << (i % 32);
            m.lastError = kChpOk;
            return mask;
        }
        // The first entry marked as selected wins, should the file mark several.
        for (size_t i = 0; i < s->entries.size(); ++i) {
            if (word_at(s->entries[i], 1) == 1) {
                m.lastError = kChpOk;
                return static_cast<DWORD>(i);
            }
        }
        m.lastError = kChpErrAbsent;
        return 1;
    }
    Entry* e = find(kChpIntegers, id);
    // A block under four bytes counts as missing, where word_at alone would pass it off as the
    // value 0.
    if (!e || e->data.size() < 4) {
        m.lastError = kChpErrAbsent;
        return 1;
    }
    m.lastError = kChpOk;
    return word_at(*e, 0);
}

// Entries that share the id form a list in file order, and index picks one. On a missing id the
// buffer is left untouched, which direct relies on.
char* ChpGetString(DWORD id, DWORD index, char* buffer, DWORD size) {
    Module& m = mod();
    Section* s = section(kChpStrings);
    std::vector<const Entry*> strings;
    if (s)
        for (const Entry& e : s->entries)
            if (e.id == id)
                strings.push_back(&e);
    if (strings.empty() || !buffer) {
        m.lastError = kChpErrAbsent;
        return nullptr;
    }
    m.lastError = kChpOk;
    const Entry* chosen = strings.front();
    // With three strings and index 5 the caller gets string 0, a non-null result and kChpErrIndex
    // in lastError.
    if (index >= strings.size())
        m.lastError = kChpErrIndex; // index 0 always exists
    else
        chosen = strings[index];
    copy_string(*chosen, buffer, size);
    return buffer;
}

int ChpGetRecord(DWORD id, DWORD* outF2, DWORD* outF1, DWORD* outF0, DWORD* outHour,
                 DWORD* outMinute, DWORD* outSecond) {
    Entry* e = find(kChpRecords, id);
    if (!e)
        return fail(kChpErrAbsent);
    // Word 3 packs the time from the low byte up: 0x001E0F0A is hour 10, minute 15, second 30.
    // Words the block is too short for read as 0, and null outputs are skipped.
    const uint32_t f3 = word_at(*e, 3);
    if (outF2)
        *outF2 = word_at(*e, 2);
    if (outF1)
        *outF1 = word_at(*e, 1);
    if (outF0)
        *outF0 = word_at(*e, 0);
    if (outHour)
        *outHour = f3 & 0xFF;
    if (outMinute)
        *outMinute = (f3 >> 8) & 0xFF;
    if (outSecond)
        *outSecond = (f3 >> 16) & 0xFF;
    return succeed();
}

// Saves pending changes, then releases the file. With nothing loaded or changed it just succeeds.
// When the write fails the tables stay loaded, so the call can be repeated.
int ChpGuardarYLiberar() {
    return guarded([] {
        Module& m = mod();
        if (m.modified) {
            m.modified = 0;
            if (!write_file(m.path, serialise(m))) {
                m.modified = 1; // still unsaved: a later call may store it
                return fail(kChpErrOpen);
            }
        }
        m.unload();
        return succeed();
    });
}

// ---- Snapshot record ---------------------------------------------------------------------

namespace {

constexpr size_t kShortLimit = 260; // copy limit of the 261-byte fields
constexpr size_t kLongLimit = 2084; // copy limit of the 2085-byte fields
constexpr DWORD kMaxYear = 9999;    // latest year of a date record taken as a date

// A missing id comes through as 1, since lastError is not looked at here. Values from 0x80000000
// up turn negative.
int32_t integer(DWORD id) {
    return static_cast<int32_t>(ChpGetDword(id));
}

// A string copied straight into its field: a missing one leaves the field as it was.
void direct(char* field, size_t limit, DWORD id, DWORD index) {
    // A string of limit characters or more arrives without a terminator, so the next line supplies
    // it. The field therefore needs limit + 1 bytes: with limit 260, a 300-character string keeps
    // 260 characters and the zero goes to index 260.
    ChpGetString(id, index, field, static_cast<DWORD>(limit));
    field[limit] = '\0';
}

// A string copied through a scratch buffer: a missing one leaves the field empty.
void scratch(char* field, size_t limit, DWORD id, DWORD index) {
    // The buffer starts zeroed and is copied in full, so the field is terminated and keeps nothing
    // of its old content after the string.
    std::vector<char> buffer(limit + 1, '\0');
    ChpGetString(id, index, buffer.data(), static_cast<DWORD>(limit));
    std::memcpy(field, buffer.data(), limit + 1);
}

int32_t calendar_time(DWORD id) {
    DWORD year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // ChpGetRecord hands out word 2 first, so the day comes from word 2, the month from word 1 and
    // the year from word 0.
    if (ChpGetRecord(id, &day, &month, &year, &hour, &minute, &second) != 0)
        return -1;
    // Every field is checked before it is used in arithmetic; hour, minute and second are
    // single bytes of f3.
    if (year == 0 || year > kMaxYear || month < 1 || month > 12 || day < 1 || day > 31)
        return -1;
    std::tm t{};
    // tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    t.tm_year = static_cast<int>(year) - 1900;
    t.tm_mon = static_cast<int>(month) - 1;
    t.tm_mday = static_cast<int>(day);
    t.tm_hour = static_cast<int>(hour);
    t.tm_min = static_cast<int>(minute);
    t.tm_sec = static_cast<int>(second);
    // Reads the fields as local time and carries over what is out of range, so 31 February 2023
    // passes the checks above and becomes 3 March.
    std::time_t when = std::mktime(&t);
    // A time the signed 32-bit field cannot hold is as invalid as a bad date.
    if (when == static_cast<std::time_t>(-1) || when < INT32_MIN || when > INT32_MAX)
        return -1;
    return static_cast<int32_t>(when);
}

bool load_product_file() {
    char folder[kChpPathSize] = {};
    if constexpr (common::kManagerBuild) {
        if (!GetSetupPath(folder, sizeof folder))
            return false;
    } else {
        // The size test keeps room for the terminator that the copy takes along.
        std::string dir = GetProductDirString();
        if (dir.empty() || dir.size() >= sizeof folder)
            return false;
        std::memcpy(folder, dir.c_str(), dir.size() + 1);
    }
    // The value names a folder, with or without its closing backslash.
    size_t n = std::strlen(folder);
    // One byte must be left for a closing backslash besides the terminator.
    if (n == 0 || n + 1 >= sizeof folder)
        return false;
    if (folder[n - 1] != '\\')
        folder[n] = '\\';
    // The closing backslash matters: without it ChpBuildPath would take the last folder for a file
    // name and not append the real one.
    return ChpAbrir(folder) == 0;
}

} // namespace

// Fills the record from the product file and releases the file again. The caller must set the tag
// beforehand. True means the file was loaded; single ids that are missing are not reported.
bool LeerDatosQimraCHP(ProductCharacteristicsRecord* r) {
    if (!r || r->tag != kProductCharacteristicsTag)
        return false;
    try {
        if (!load_product_file()) {
            ChpGuardarYLiberar();
            return false;
        }
        r->id0 = integer(0);
        r->id74 = integer(74);
        r->id46 = integer(46);
        r->id47 = integer(47);
        r->selectedEntry = integer(kChpIdSelected); // the (sel) strings need it first
        // With no selected entry this is 1, the failure value of ChpGetDword. ChpGetString then
        // falls back to string 0 for ids that have just one string.
        const DWORD sel = static_cast<DWORD>(r->selectedEntry);
        direct(r->str1016, kShortLimit, 1016, sel);
        direct(r->str1032, kShortLimit, 1032, sel);
        r->id17 = integer(17);
        r->id14 = integer(14);
        r->id34 = integer(34);
        r->id65 = integer(65);
        r->id75 = integer(75);
        // Takes ids 53 to 64 in order.
        for (int i = 0; i < 12; ++i)
            r->residentModules1[i] = integer(53 + i);
        // The order of the ids decides the slot in the record, so the list must not be sorted.
        static constexpr DWORD kModules2[7] = {66, 68, 67, 69, 70, 71, 73};
        for (int i = 0; i < 7; ++i)
            r->residentModules2[i] = integer(kModules2[i]);
        r->date18 = calendar_time(kChpIdDate);
        static constexpr DWORD kInts34[6] = {11, 12, 16, 32, 48, 51};
        for (int i = 0; i < 6; ++i)
            r->ids11to51[i] = integer(kInts34[i]);
        scratch(r->str1017First, kLongLimit, 1017, 0);
        // When id 1017 has a single string, the index fallback of ChpGetString puts that same
        // string here too.
        scratch(r->str1017Second, kLongLimit, 1017, 1);
        scratch(r->str1034Second, kLongLimit, 1034, 1);
        static constexpr DWORD kStrings43[8] = {1009, 1002, 1018, 1019, 1005, 1001, 1029, 1033};
        for (int i = 0; i < 8; ++i)
            scratch(r->strings1009[i], kLongLimit, kStrings43[i], sel);
        static constexpr DWORD kInts51[16] = {35, 23, 38, 37, 40, 41, 39, 22,
                                              23, 44, 45, 42, 43, 49, 50, 33};
        for (int i = 0; i < 16; ++i)
            r->ids35to33[i] = integer(kInts51[i]);
        static constexpr DWORD kStrings67[9] = {1004, 1003, 1020, 1023, 1015,
                                                1024, 1025, 1022, 1021};
        for (int i = 0; i < 9; ++i)
            direct(r->strings1004[i], kLongLimit, kStrings67[i], sel);
        direct(r->str1014, kShortLimit, 1014, sel);
        direct(r->str1006, kShortLimit, 1006, sel);
        direct(r->str1031, kLongLimit, 1031, sel);
        direct(r->str1028, kLongLimit, 1028, sel);
        r->id72 = integer(72);
        if constexpr (common::kManagerBuild) {
            r->id76 = integer(76);
            scratch(r->str1035, kShortLimit, 1035, 0);
        }
        // Reading changes nothing in the tables, so this releases the file without writing it.
        ChpGuardarYLiberar();
        return true;
    } catch (...) {
        // Releases the file when an allocation fails midway. The record may then be partly filled.
        ChpGuardarYLiberar();
        return false;
    }
}

#if defined(COMMON_VARIANT_TASK)
// ---- Additions of the task program's build -----------------------------------------------

namespace {

int modified_ok() {
    ++mod().modified;
    return succeed();
}

void refresh_enabled_flags() {
    Module& m = mod();
    Section* s = section(kChpProducts);
    size_t count = s ? s->entries.size() : 0;
    // Resizing may move the bytes, so a pointer from an earlier ChpGetEnabledFlags should not be
    // kept across calls that refresh the cache.
    m.enabledFlags.resize(count);
    for (size_t i = 0; i < count; ++i)
        m.enabledFlags[i] = static_cast<uint8_t>(word_at(s->entries[i], 0));
}

} // namespace

// Changes existing values; an unknown id fails, and new ones are made with ChpAddEntry.
int ChpSetDword(DWORD id, DWORD value) {
    return guarded([&] {
        if (id == kChpIdSelected || id == kChpIdEnabled) {
            Section* s = section(kChpProducts);
            // The selection is checked before the loop, so a bad index leaves the old selection in
            // place.
            if (!s || (id == kChpIdSelected && value >= s->entries.size()))
                return fail(kChpErrAbsent);
            // Selecting writes 1 to one entry and 0 to the rest. For the mask, value 5 enables
            // entries 0 and 2 and disables the others among the first 32; entry 32 takes bit 0
            // again.
            for (size_t i = 0; i < s->entries.size(); ++i) {
                Entry& e = s->entries[i];
                ensure_product_entry(e);
                if (id == kChpIdSelected)
                    set_word(e, 1, i == value ? 1 : 0);
                else
                    set_word(e, 0, (value >> (i % 32)) & 1);
            }
            return modified_ok();
        }
        Entry* e = find(kChpIntegers, id);
        if (!e)
            return fail(kChpErrAbsent);
        set_word(*e, 0, value);
        return modified_ok();
    });
}

// Replaces string 0 of the id, or the string at the selected product's index when
// kChpSelectedString is set in the id. Missing strings are created.
int ChpSetString(DWORD id, const char* text) {
    return guarded([&] {
        Section* s = section(kChpStrings);
        if (!s || !text)
            return fail(kChpErrAbsent);
        DWORD index = 0;
        int noted = kChpOk;
        if (id & kChpSelectedString) {
            id &= ~kChpSelectedString;
            // With nothing selected the index is 1 and the call still stores the text, but the
            // kept code ends up in lastError beside a return of 0.
            index = ChpGetDword(kChpIdSelected);
            noted = mod().lastError; // -1 with index 1 when no entry is selected
        }
        std::vector<size_t> positions;
        for (size_t i = 0; i < s->entries.size(); ++i)
            if (s->entries[i].id == id)
                positions.push_back(i);
        const size_t length = std::strlen(text);
        if (index < positions.size()) {
            Entry& e = s->entries[positions[index]];
            // The block grows but does not shrink: \"XY\" over \"ABCDEF\" leaves 7 bytes with the
            // old tail after the new zero, and copy_string stops at that zero.
            if (length + 1 > e.data.size())
                e.data.resize(length + 1);
            std::memcpy(e.data.data(), text, length + 1);
        } else {
            // Storing an empty text where no string exists adds no entry and does not mark the
            // file as modified.
            if (length == 0) {
                mod().lastError = noted;
                return 0;
            }
            // New strings go right behind the last one with the same id, or at the end of the
            // section if there is none.
            size_t at = positions.empty() ? s->entries.size() : positions.back() + 1;
            std::vector<Entry> added;
            // Fills the gap with empty strings: with one string present and index 3, two are added
            // so that the text lands at index 3. They are collected first and inserted in one
            // step, so running out of memory while building them leaves the table unchanged.
            for (size_t i = positions.size(); i < index; ++i)
                added.push_back(Entry{id, kChpTypeTagBase + kChpStrings, {0}});
            added.push_back(Entry{id, kChpTypeTagBase + kChpStrings,
                                  std::vector<uint8_t>(text, text + length + 1)});
            s->entries.insert(s->entries.begin() + static_cast<std::ptrdiff_t>(at), added.begin(),
                              added.end());
        }
        ++mod().modified;
        mod().lastError = noted;
        return 0;
    });
}

int ChpSetRecord(DWORD id, DWORD f2, DWORD f1, DWORD f0, BYTE byte0, BYTE byte1, BYTE byte2) {
    return guarded([&] {
        Entry* e = find(kChpRecords, id);
        if (!e)
            return fail(kChpErrAbsent);
        // Storage order is f0, f1, f2, the reverse of the parameters, and matches what
        // ChpGetRecord reads.
        set_word(*e, 0, f0);
        set_word(*e, 1, f1);
        set_word(*e, 2, f2);
        // Packs the time bytes from the low end: 10, 15 and 30 give 10 + 3840 + 1966080 =
        // 0x1E0F0A.
        set_word(*e, 3, byte0 + byte1 * 256u + byte2 * 65536u);
        return modified_ok();
    });
}

// Hands out a pointer into the table, not a copy. It holds until the entry is changed or the file
// is released.
int ChpGetBinary(DWORD id, const uint8_t** dataOut, DWORD* lengthOut) {
    Entry* e = find(kChpBinaries, id);
    if (!e)
        return fail(kChpErrAbsent);
    if (dataOut)
        *dataOut = e->data.data();
    if (lengthOut)
        *lengthOut = static_cast<DWORD>(e->data.size());
    return succeed();
}

int ChpSetBinary(DWORD id, const void* data, DWORD length) {
    return guarded([&] {
        Entry* e = find(kChpBinaries, id);
        // Null data is accepted with length 0 and empties the block.
        if (!e || (!data && length))
            return fail(kChpErrAbsent);
        const auto* p = static_cast<const uint8_t*>(data);
        e->data.assign(p, p + length);
        return modified_ok();
    });
}

int ChpGetEntry(DWORD index, ChpEntryView* out, DWORD* nameLengthOut) {
    Section* s = section(kChpProducts);
    if (!s || index >= s->entries.size())
        return fail(kChpErrAbsent);
    Entry& e = s->entries[index];
    // May lengthen a short block so that the name exists, but does not count as a modification.
    ensure_product_entry(e);
    // The name starts after the two words, at byte 8. The pointer is valid until the entry changes
    // or the file is released.
    const char* name = reinterpret_cast<const char*>(e.data.data() + 8);
    if (out)
        *out = ChpEntryView{word_at(e, 0), word_at(e, 1), name};
    if (nameLengthOut)
        *nameLengthOut = static_cast<DWORD>(std::strlen(name));
    return succeed();
}

// Rebuilds the whole block, so a null name clears the old one. Selecting an entry here does not
// deselect the others, unlike ChpSetDword with kChpIdSelected.
int ChpSetEntry(DWORD index, DWORD enabled, DWORD selected, const char* name) {
    return guarded([&] {
        Section* s = section(kChpProducts);
        if (!s || index >= s->entries.size())
            return fail(kChpErrAbsent);
        const char* text = name ? name : "";
        size_t length = std::strlen(text);
        Entry& e = s->entries[index];
        // Two words, the name and its terminator: \"ABC\" takes 8 + 3 + 1 = 12 bytes.
        e.data.assign(8 + length + 1, 0);
        set_word(e, 0, enabled);
        set_word(e, 1, selected);
        std::memcpy(e.data.data() + 8, text, length + 1);
        return modified_ok();
    });
}

// Returns the cache, freshly filled from the entries. Changing its bytes has no effect on the
// tables until they are passed to ChpSetEnabledFlags.
int ChpGetEnabledFlags(DWORD* countOut, uint8_t** bytesOut) {
    return guarded([&] {
        refresh_enabled_flags();
        Module& m = mod();
        if (countOut)
            *countOut = static_cast<DWORD>(m.enabledFlags.size());
        if (bytesOut)
            *bytesOut = m.enabledFlags.empty() ? nullptr : m.enabledFlags.data();
        return succeed();
    });
}

int ChpSetEnabledFlags(DWORD length, const uint8_t* bytes) {
    return guarded([&] {
        Section* s = section(kChpProducts);
        if (!s || (!bytes && length))
            return fail(kChpErrAbsent);
        refresh_enabled_flags();
        // A copy is needed, because the cache itself is overwritten by the next refresh.
        const std::vector<uint8_t> before = mod().enabledFlags;
        // Surplus bytes are ignored, and entries beyond the given length keep their flag.
        const size_t n = std::min<size_t>(length, s->entries.size());
        for (size_t i = 0; i < n; ++i) {
            // 255 means leave this entry as it is: {1, 255, 0} enables entry 0, skips entry 1 and
            // disables entry 2.
            if (bytes[i] == 255)
                continue;
            if (bytes[i] > 1) {
                // One bad byte rejects the whole call, so flags already written in earlier rounds
                // are put back.
                for (size_t j = 0; j < s->entries.size(); ++j)
                    set_word(s->entries[j], 0, before[j]);
                refresh_enabled_flags();
                return fail(kChpErrFlags);
            }
            ensure_product_entry(s->entries[i]);
            set_word(s->entries[i], 0, bytes[i]);
        }
        refresh_enabled_flags();
        return modified_ok();
    });
}

int ChpAddEntry(const void* data, DWORD id, DWORD position, DWORD length, DWORD stringIndex) {
    return guarded([&] {
        Section* s = section(position);
        if (!s || (!data && length))
            return fail(kChpErrAbsent);
        // The id must be new in its section. Further strings under an existing id are added
        // through ChpSetString.
        if (find(position, id))
            return fail(kChpErrExists);
        const auto* p = static_cast<const uint8_t*>(data);
        const uint32_t type = kChpTypeTagBase + position;
        Entry entry{id, type, std::vector<uint8_t>(p, p + length)};
        if (position == kChpStrings) {
            if (entry.data.empty() || entry.data.back() != 0)
                entry.data.push_back(0);
            // Empty strings come first so that the new one gets its index: stringIndex 2 adds two
            // of them and the text becomes string 2.
            for (DWORD i = 0; i < stringIndex; ++i)
                s->entries.push_back(Entry{id, type, {0}});
        }
        s->entries.push_back(std::move(entry));
        return modified_ok();
    });
}

// The same test parse applies to the first word of a file.
bool ChpIsBadMagic(DWORD header) {
    return (header >> 16) != kChpMagic;
}

WORD ChpGetFormatWord() {
    return static_cast<WORD>(mod().header & 0xFFFF);
}

void ChpSetFormatWord(WORD word) {
    Module& m = mod();
    // Replaces the low half and keeps the identifying upper half: 0x12340001 with word 2 becomes
    // 0x12340002.
    m.header = (m.header & 0xFFFF0000u) | word;
    ++m.modified;
}

void ChpGetState(ChpState* out) {
    if (!out)
        return;
    // The view points into the live tables and lasts until the next ChpGetState, a change of the
    // entries or a release. The flags pointer reflects the cache as it stands, so it is null until
    // something has filled it.
    Module& m = mod();
    *out = ChpState{nullptr, m.header, static_cast<uint32_t>(m.sections.size()),
                    m.enabledFlags.empty() ? nullptr : m.enabledFlags.data()};
    try {
        m.viewEntries.assign(m.sections.size(), {});
        m.viewSections.assign(m.sections.size(), {});
        for (size_t s = 0; s < m.sections.size(); ++s) {
            for (Entry& e : m.sections[s].entries)
                m.viewEntries[s].push_back(
                    ChpEntry{e.id, static_cast<uint32_t>(e.data.size()), e.type, e.data.data()});
            // The entry pointer is taken after the section's last push_back, since an earlier one
            // could be left dangling when the vector grows.
            m.viewSections[s] =
                ChpSection{m.sections[s].tag, static_cast<uint32_t>(m.viewEntries[s].size()),
                           m.viewEntries[s].data()};
        }
        out->sections = m.viewSections.empty() ? nullptr : m.viewSections.data();
    } catch (...) {
        // The section pointer is still null here although the section count is set, so callers
        // must test the pointer before walking the sections.
        mod().lastError = kChpErrMemory;
    }
}

// Reads the code and resets it, so a second call gives kChpOk unless something failed in between.
int ChpTakeLastError() {
    int code = mod().lastError;
    mod().lastError = kChpOk;
    return code;
}

// Swaps the file name in place; path must be a buffer of kChpPathSize bytes. \"C:\\data\\old.bin\"
// with \"new.bin\" becomes \"C:\\data\\new.bin\".
char* ChpReplaceFileName(char* path, const char* name) {
    if (!path || !name)
        return path;
    path[kChpPathSize - 1] = '\0';
    char* slash = std::strrchr(path, '\\');
    // Without a backslash the name starts after the drive, so \"C:old\" becomes \"C:new\", or at
    // the very beginning.
    char* start = slash ? slash + 1 : (has_drive(path) ? path + 2 : path);
    size_t room = kChpPathSize - static_cast<size_t>(start - path);
    // A name too long for the rest of the buffer is cut and still terminated.
    std::snprintf(start, room, "%s", name);
    return path;
}
#endif
