// Product characteristics file ("Qimra.chp" in the product's folder): product entries of which
// one is selected, integers, strings (one per product entry under one id), four-integer records
// (dates among them) and binary blocks, each by id. The module keeps one loaded file per
// process: ChpAbrir loads it, the getters and setters work on it, ChpGuardarYLiberar stores it
// when it was modified and always frees it. One thread at a time uses the module.
//
// Functions answer 0 for success and 1 for failure unless said otherwise; the cause is kept in
// the module's last error (0 after every successful call):
//   2 the file cannot be opened for reading or writing    3 no memory, or short data blocks
//   4 the magic is not kChpMagic    5 the file ends inside the header, counts or entry headers
//   7 an enabled flag other than 0, 1 and 255    8 the id is already in the section
//   9 a string index beyond the strings of the id (the first string is answered)
//  -1 the id (or the entry index) is not in the file
//
// File layout (32-bit little-endian numbers, no padding): header word (kChpMagic in the high
// 16 bits, a format word in the low 16), section count, one entry count per section, then per
// section its tag, its entry count and per entry {id, length, type tag}; then every entry's
// data block of `length` bytes, section by section, each byte XOR-ed with kChpMask.
#pragma once

#include "common/variant.h"
#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t kChpMagic = 19475;                 // 0x4C13
inline constexpr uint8_t kChpMask = 0x5A;                    // XOR mask of every data byte
inline constexpr const char kChpFileName[] = "Qimra.chp";    // file name in a folder
inline constexpr size_t kChpPathSize = MAX_PATH;             // path buffers, terminator included
inline constexpr size_t kChpMaxFileSize = 16u * 1024 * 1024; // larger files fail with 3

// Sections by position, and the type tag new entries of each get.
enum ChpSectionIndex : uint32_t {
    kChpProducts = 0, // {enabled u32, selected u32, name\0}
    kChpIntegers = 1, // u32
    kChpStrings = 2,  // text\0; the n-th string of an id belongs to product entry n
    kChpRecords =
        3, // f0, f1, f2, f3 (a date: year, month, day, f3 = hour | minute<<8 | second<<16)
    kChpBinaries = 4, // raw bytes
};
inline constexpr uint32_t kChpTypeTagBase = 10; // type tag = 10 + section position

// Module error codes.
inline constexpr int kChpOk = 0;
inline constexpr int kChpErrOpen = 2;
inline constexpr int kChpErrMemory = 3;
inline constexpr int kChpErrMagic = 4;
inline constexpr int kChpErrShort = 5;
inline constexpr int kChpErrFlags = 7;
inline constexpr int kChpErrExists = 8;
inline constexpr int kChpErrIndex = 9;
inline constexpr int kChpErrAbsent = -1;

// Ids with a meaning of their own in ChpGetDword / ChpSetDword.
inline constexpr uint32_t kChpIdSelected = 1; // index of the selected product entry
inline constexpr uint32_t kChpIdEnabled = 7;  // bit i: product entry i is enabled
inline constexpr uint32_t kChpIdDate = 18;    // the four-integer record of the date
inline constexpr uint32_t kChpSelectedString =
    0x80000000u; // ChpSetString: the selected entry's string

// Loads the file: path is a file, a folder ending with a backslash, or null/empty for the
// program's folder (see ChpBuildPath); a path of kChpPathSize characters or more fails with 2.
// A file still loaded is freed first, unsaved.
int ChpAbrir(const char* path);
// The value of an id; 1 and last error -1 when absent.
DWORD ChpGetDword(DWORD id);
// Copies at most `size` bytes of the string (stopping after its terminator) into buffer and
// returns buffer; null and last error -1 when no string has that id.
char* ChpGetString(DWORD id, DWORD index, char* buffer, DWORD size);
// f2, f1 and f0 of a record (for a date: day, month, year), then the three low bytes of f3
// (hour, minute, second); null outputs are skipped. 1 and -1 when absent.
int ChpGetRecord(DWORD id, DWORD* outF2, DWORD* outF1, DWORD* outF0, DWORD* outHour,
                 DWORD* outMinute, DWORD* outSecond);
// Stores the file when it was modified (replacing it through a temporary file: that protects
// against a crash of the program, not of the system), then frees it. 1 and last error 2 when
// it cannot be written; the tables then stay loaded.
int ChpGuardarYLiberar();
// Completes a path of kChpPathSize bytes in place: a folder (drive and folder, no file name)
// gets kChpFileName; a path without a drive, or an empty one, becomes the program's folder
// with kChpFileName; a drive with a file name stays as it is. Returns path.
char* ChpBuildPath(char* path);
// XOR every byte with the mask; return the length.
DWORD ChpXorBuffer(void* buffer, DWORD length, uint8_t mask);
DWORD ChpXorBlock(void* block, DWORD length, uint8_t mask);
// The module's last error, left as it is (for diagnosis and tests).
int ChpLastError();

// Flat snapshot of the values the other modules need.
#pragma pack(push, 1)
struct ProductCharacteristicsRecord {
    uint32_t tag; // kProductCharacteristicsTag, set by the caller
    int32_t id0, id74, id46, id47;
    char str1016[261]; // selected entry's
    char str1032[261]; // selected entry's
    int32_t id17;
    int32_t selectedEntry; // id 1
    int32_t id14, id34, id65, id75;
    int32_t residentModules1[12]; // ids 53 to 64: presence flags of resident modules
    int32_t residentModules2[7];  // ids 66, 68, 67, 69, 70, 71, 73
    int32_t date18;               // calendar time of record 18, -1 when missing or invalid
    int32_t ids11to51[6];         // ids 11, 12, 16, 32, 48, 51
    char str1017First[2085];      // index 0
    char str1017Second[2085];     // index 1
    char str1034Second[2085];     // index 1
    char strings1009[8][2085];    // 1009, 1002, 1018, 1019, 1005, 1001, 1029, 1033 (selected)
    int32_t ids35to33[16];        // 35, 23, 38, 37, 40, 41, 39, 22, 23, 44, 45, 42, 43, 49, 50, 33
    char strings1004[9][2085];    // 1004, 1003, 1020, 1023, 1015, 1024, 1025, 1022, 1021 (sel.)
    char str1014[261];            // selected entry's
    char str1006[261];            // selected entry's
    char str1031[2085];           // selected entry's
    int32_t callerOwned[2];       // not filled
    char str1028[2085];           // selected entry's
    int32_t id72;
    int32_t id76;      // not filled in the task program's build
    char str1035[261]; // index 0; not filled in the task program's build
};
#pragma pack(pop)
inline constexpr uint32_t kProductCharacteristicsTag = 47403;
static_assert(sizeof(ProductCharacteristicsRecord) == kProductCharacteristicsTag);

// Fills the record from the file in the setup folder ("Path" of the setup key; the install
// folder "Dir" of the product key in the task program's build) and frees the file. False when
// the record is null, its tag is wrong or the file does not load; the record is then untouched.
// A missing integer reads 1, a missing string leaves its field (2085-byte fields become empty).
bool LeerDatosQimraCHP(ProductCharacteristicsRecord* record);

// Views of the loaded tables (the task program's build hands them out).
struct ChpEntryView {
    uint32_t enabled;
    uint32_t selected;
    const char* name; // valid until the entry or the file changes
};
struct ChpEntry {
    uint32_t id;
    uint32_t length;
    uint32_t type;
    uint8_t* data; // unmasked
};
struct ChpSection {
    uint32_t tag;
    uint32_t count;
    ChpEntry* entries;
};
struct ChpState {
    ChpSection* sections; // valid until the file changes
    uint32_t header;
    uint32_t sectionCount;
    uint8_t* enabledFlags; // the cached array of ChpGetEnabledFlags (may be null)
};

#if defined(COMMON_VARIANT_TASK)
// ---- Additions of the task program's build. Every setter marks the file modified. --------

// Id 1 selects product entry `value`; id 7 sets entry i enabled by bit i of value; other ids
// set the integer. 1 and -1 when absent (or the entry index is out of range).
int ChpSetDword(DWORD id, DWORD value);
// Replaces a string: with kChpSelectedString in id, the selected entry's string (index 1 and
// last error -1 when none is selected), else index 0. Missing positions are filled with empty
// strings; an empty text for a missing position changes nothing.
int ChpSetString(DWORD id, const char* text);
int ChpSetRecord(DWORD id, DWORD f2, DWORD f1, DWORD f0, BYTE byte0, BYTE byte1, BYTE byte2);
// The block stays owned by the module; valid until it or the file changes.
int ChpGetBinary(DWORD id, const uint8_t** dataOut, DWORD* lengthOut);
int ChpSetBinary(DWORD id, const void* data, DWORD length);
int ChpGetEntry(DWORD index, ChpEntryView* out, DWORD* nameLengthOut);
int ChpSetEntry(DWORD index, DWORD enabled, DWORD selected, const char* name);
int ChpGetEnabledFlags(DWORD* countOut, uint8_t** bytesOut);
int ChpSetEnabledFlags(DWORD length, const uint8_t* bytes);
// Appends an entry; for strings, `stringIndex` empty strings go first and a terminator is
// added when the data lacks one. 8 when the section already holds the id.
int ChpAddEntry(const void* data, DWORD id, DWORD section, DWORD length, DWORD stringIndex);
bool ChpIsBadMagic(DWORD header);
WORD ChpGetFormatWord();
void ChpSetFormatWord(WORD word);
void ChpGetState(ChpState* out);
int ChpTakeLastError();
// Keeps drive and folder of path (kChpPathSize bytes) and puts `name` as its file name.
char* ChpReplaceFileName(char* path, const char* name);
#endif
