// Interface of the counters library KLTCNTRS.DLL: usage counters per (group, item), one value
// per day and per month, kept in a file beside the library.
//
// Days and months are counted back from today: day 0 is today, day 1 yesterday; month 0 is
// the current month. Results are 0 on success or a Win32-style code:
//   KLTCOUNT_NO_COUNTER (13) no value kept for that day or month (the value reads as 0),
//   87 bad argument (group, item, day or month out of range, null pointer, short buffer),
//   21 not initialised (KLTCOUNT_Initialize not called or finalised),
//   1  the caller's version is not compatible (KLTCOUNT_IsDLLVersionCompatible),
//   or the file error of the layer when the file cannot be written.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

static constexpr uint32_t KLTCOUNT_GROUPS = 32; // groups 0..31
static constexpr uint32_t KLTCOUNT_ITEMS = 32;  // items 0..31 of each group
static constexpr uint32_t KLTCOUNT_DAYS = 62;   // days kept, today included
static constexpr uint32_t KLTCOUNT_MONTHS = 24; // months kept, this one included
static constexpr int KLTCOUNT_NO_COUNTER = 13;
static constexpr int KLTCOUNT_NOT_READY = 21;
static constexpr int KLTCOUNT_BAD_ARGUMENT = 87;
// Version of this library: 1.0.0.2.
static constexpr uint32_t KLTCOUNT_VERSION[4] = {1, 0, 0, 2};
// File beside the library that keeps the counters.
static constexpr char KLTCOUNT_FILE[] = "KltCount.dat";

// Head of the counters file (little-endian, no padding). The file is the header, then
// KLTCOUNT_DAYS daily rows, then KLTCOUNT_MONTHS monthly rows.
struct KltCountHeader {
    char magic[4];     // "KLTC"
    uint32_t version;  // 2 (version 1 files, of 16 groups, are read and widened)
    uint32_t groups;   // KLTCOUNT_GROUPS
    uint32_t items;    // KLTCOUNT_ITEMS
    uint32_t days;     // KLTCOUNT_DAYS
    uint32_t months;   // KLTCOUNT_MONTHS
    int64_t lastWrite; // seconds since 1970 of the last write
    uint32_t writes;   // number of writes so far
    uint32_t reserved; // 0
};
static_assert(sizeof(KltCountHeader) == 40);
static_assert(offsetof(KltCountHeader, lastWrite) == 24);

// One day's or month's values. stamp: days since 1970-01-01 (local date) for a daily row,
// year * 12 + month - 1 for a monthly row; -1 for a slot not used yet. Rows live in slot
// stamp % rows, so an old day is overwritten by the day KLTCOUNT_DAYS later.
struct KltCountRow {
    int32_t stamp;
    uint32_t values[KLTCOUNT_GROUPS * KLTCOUNT_ITEMS];
};
static_assert(sizeof(KltCountRow) == 4 + 4 * 32 * 32);
// Groups of a version-1 file.
static constexpr uint32_t KLTCOUNT_GROUPS_V1 = 16;

int KLTCOUNT_IsDLLVersionCompatible(uint32_t major, uint32_t minor, uint32_t build,
                                    uint32_t revision);
int KLTCOUNT_Initialize(void);
int KLTCOUNT_Finalize(void);
// *status = 1 while initialised, 0 otherwise; size is the bytes at status (at least 4).
int KLTCOUNT_GetStatus(uint32_t* status, uint32_t size);
int KLTCOUNT_GetDLLVersion(uint32_t* major, uint32_t* minor, uint32_t* build, uint32_t* revision);
int KLTCOUNT_GetFileHeader(KltCountHeader* header, uint32_t size);
// Adds 1 to today's and this month's value of (group, item).
int KLTCOUNT_IncrCounter(uint32_t group, uint32_t item);
int KLTCOUNT_GetDailyCounterValue(uint32_t group, uint32_t item, uint32_t day, uint32_t* value);
int KLTCOUNT_GetMonthlyCounterValue(uint32_t group, uint32_t item, uint32_t month, uint32_t* value);
int KLTCOUNT_SetDailyCounterValue(uint32_t group, uint32_t item, uint32_t day, uint32_t value);
int KLTCOUNT_SetMonthlyCounterValue(uint32_t group, uint32_t item, uint32_t month, uint32_t value);
// Rows: the `count` first items of one group (count at most KLTCOUNT_ITEMS).
int KLTCOUNT_GetDailyCounterRow(uint32_t group, uint32_t day, uint32_t* values, uint32_t count);
int KLTCOUNT_GetMonthlyCounterRow(uint32_t group, uint32_t month, uint32_t* values, uint32_t count);
int KLTCOUNT_SetDailyCounterRow(uint32_t group, uint32_t day, const uint32_t* values,
                                uint32_t count);
int KLTCOUNT_SetMonthlyCounterRow(uint32_t group, uint32_t month, const uint32_t* values,
                                  uint32_t count);
// Tables: the `count` first values of the day's (month's) groups * items, group-major.
int KLTCOUNT_GetDailyCounters(uint32_t day, uint32_t* values, uint32_t count);
int KLTCOUNT_GetMonthlyCounters(uint32_t month, uint32_t* values, uint32_t count);
int KLTCOUNT_SetDailyCounters(uint32_t day, const uint32_t* values, uint32_t count);
int KLTCOUNT_SetMonthlyCounters(uint32_t month, const uint32_t* values, uint32_t count);
// values[i] = the value of day (month) first + i, for first..last (first <= last); days without
// a row give 0. count must hold last - first + 1 values.
int KLTCOUNT_GetDailyCountersInterval(uint32_t group, uint32_t item, uint32_t first, uint32_t last,
                                      uint32_t* values, uint32_t count);
int KLTCOUNT_GetMonthlyCountersInterval(uint32_t group, uint32_t item, uint32_t first,
                                        uint32_t last, uint32_t* values, uint32_t count);
// *sum = the values of days first..last added (held at 0xFFFFFFFF when larger).
int KLTCOUNT_GetCounterSumBetweenDays(uint32_t group, uint32_t item, uint32_t first, uint32_t last,
                                      uint32_t* sum);
// Writes the counters file now (also done by KLTCOUNT_Finalize).
int KLTCOUNT_WriteToFileNow(void);

int KLTCNTRS_TestControl(int command, const char* name, long long value, char* buffer,
                         unsigned size);
}
