// Stand-in for the counters library: daily and monthly usage counters kept in memory while
// initialised and in "KltCount.dat" beside the library (read at KLTCOUNT_Initialize, written at
// KLTCOUNT_WriteToFileNow and KLTCOUNT_Finalize, replaced whole through a temporary file so a
// reader never sees half a file). A file that is missing, short or of another layout starts
// the counters afresh.
//
// Test setting "today": the day number (days since 1970-01-01) taken as today.
#include "KLTCNTRS.h"

#include "platform/win32.h"
#include "module_folder.h"
#include "standin_control.h"

#include <cstring>
#include <memory>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

namespace {

standin::Controls g_controls;

// Number of values in a whole row. A counter sits at group * KLTCOUNT_ITEMS + item, so the items
// of one group are adjacent.
constexpr uint32_t kValues = KLTCOUNT_GROUPS * KLTCOUNT_ITEMS;

// The counters in memory. Both tables are rings: a row's place follows from its day or month
// number, and its stamp tells which day or month it holds at present.
struct Store {
    // Set by KLTCOUNT_Initialize and cleared by KLTCOUNT_Finalize; the calls that read or change
    // counters answer KLTCOUNT_NOT_READY while it is false.
    bool ready = false;
    KltCountHeader header{};
    KltCountRow days[KLTCOUNT_DAYS]{};
    KltCountRow months[KLTCOUNT_MONTHS]{};
};

// Guards g_store. The helpers load, save and row do not lock it themselves and expect the caller
// to hold it.
std::mutex g_mu;
Store g_store;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int32_t days_from_civil(int y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last and
    // keeps the month formula free of leap years.
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days, and 719468 shifts the origin to 1970-01-01. For that
    // date y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + static_cast<int32_t>(doe) - 719468;
}

// year * 12 + month - 1 of a day number.
int32_t month_of_day(int32_t z) {
    // Inverse of days_from_civil, without the day of the month. Day 0 becomes 719468, which gives
    // era 4 and doe 135080.
    z += 719468;
    const int era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. For doe 135080 this is (135080 - 92 + 3 - 0)
    // / 365 = 369, so y is 1969.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int y = static_cast<int>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    // mp counts months from March, so 10 and 11 are January and February of the next calendar
    // year. With doy 306, mp is 10, m is 1 and the result is 1970 * 12 + 0 = 23640.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return (y + (m <= 2)) * 12 + static_cast<int32_t>(m) - 1;
}

// The setting replaces the clock, so tests can move from day to day. Otherwise the local date is
// used, and a new row starts at local midnight, not at midnight UTC.
int32_t today() {
    if (auto t = g_controls.setting("today"))
        return static_cast<int32_t>(*t);
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                           static_cast<unsigned>(local.tm_mday));
}

// Windows path of the counters file: the folder of this library plus KLTCOUNT_FILE.
std::string file_path() {
    // An empty result means the folder is unknown: save then reports ERROR_PATH_NOT_FOUND, and
    // load finds no file to open and keeps the fresh counters.
    std::string folder = standin::own_folder();
    return folder.empty() ? std::string() : folder + KLTCOUNT_FILE;
}

// Stamp -1 marks an unused row. It cannot match a lookup, since row refuses negative stamps.
void fresh(Store& s) {
    std::memcpy(s.header.magic, "KLTC", 4);
    s.header.version = 2;
    s.header.groups = KLTCOUNT_GROUPS;
    s.header.items = KLTCOUNT_ITEMS;
    s.header.days = KLTCOUNT_DAYS;
    s.header.months = KLTCOUNT_MONTHS;
    s.header.lastWrite = 0;
    s.header.writes = 0;
    s.header.reserved = 0;
    for (auto& r : s.days)
        r = KltCountRow{-1, {}};
    for (auto& r : s.months)
        r = KltCountRow{-1, {}};
}

// A short read counts as a failure, which is how a truncated file is noticed.
bool read_all(HANDLE file, void* data, DWORD size) {
    DWORD got = 0;
    return ReadFile(file, data, size, &got, nullptr) && got == size;
}

// Begins with fresh counters and replaces them only after the whole file has been read into a
// separate Store, so a file that breaks off half way leaves no mixture behind.
void load(Store& s) {
    fresh(s);
    std::string path = file_path();
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    auto owned = std::make_unique<Store>(); // rows of 4 KiB: off the caller's stack
    Store& read = *owned;
    // Checks what both accepted layouts have in common. The group count is left to the branches
    // below, because it differs with the version.
    bool ok = read_all(file, &read.header, sizeof read.header) &&
              std::memcmp(read.header.magic, "KLTC", 4) == 0 &&
              read.header.items == KLTCOUNT_ITEMS && read.header.days == KLTCOUNT_DAYS &&
              read.header.months == KLTCOUNT_MONTHS;
    if (ok && read.header.version == 2 && read.header.groups == KLTCOUNT_GROUPS) {
        ok = read_all(file, read.days, sizeof read.days) &&
             read_all(file, read.months, sizeof read.months);
    } else if (ok && read.header.version == 1 && read.header.groups == KLTCOUNT_GROUPS_V1) {
        // A file of the 16-group format: its rows are widened, the new groups start at 0.
        struct OldRow {
            int32_t stamp;
            uint32_t values[KLTCOUNT_GROUPS_V1 * KLTCOUNT_ITEMS];
        };
        OldRow old{};
        // The old file holds the day rows followed by the month rows, the same order as the new
        // layout, so one loop reads both tables.
        for (KltCountRow* rows : {read.days, read.months}) {
            const uint32_t n = rows == read.days ? KLTCOUNT_DAYS : KLTCOUNT_MONTHS;
            for (uint32_t i = 0; ok && i < n; ++i) {
                ok = read_all(file, &old, sizeof old);
                rows[i] = KltCountRow{old.stamp, {}};
                // The old values can be copied as one block because the group is the major index:
                // group 3, item 2 is at 3 * KLTCOUNT_ITEMS + 2 in both layouts. Later groups keep
                // the zeros set just above.
                std::memcpy(rows[i].values, old.values, sizeof old.values);
            }
        }
        // The header now describes the widened rows, so the next save writes the current format.
        // The write count and last write time carry over from the old file.
        read.header.version = 2;
        read.header.groups = KLTCOUNT_GROUPS;
    } else {
        ok = false;
    }
    CloseHandle(file);
    if (ok) {
        s.header = read.header;
        std::memcpy(s.days, read.days, sizeof s.days);
        std::memcpy(s.months, read.months, sizeof s.months);
    }
}

// Writes header, days and months to a temporary file and then renames it over the real one.
// Returns 0 or a Windows error code, and a failure before the rename leaves the previous counters
// file in place.
int save(Store& s) {
    std::string path = file_path();
    if (path.empty())
        return ERROR_PATH_NOT_FOUND;
    std::string temp = path + ".tmp";
    // Updated before writing, so the file contains its own time and number. Both stay changed in
    // memory even if the write then fails.
    s.header.lastWrite = static_cast<int64_t>(time(nullptr));
    s.header.writes++;
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    DWORD put = 0;
    bool ok = WriteFile(file, &s.header, sizeof s.header, &put, nullptr) &&
              WriteFile(file, s.days, sizeof s.days, &put, nullptr) &&
              WriteFile(file, s.months, sizeof s.months, &put, nullptr);
    // Taken before CloseHandle, which may change the thread's last error.
    DWORD error = ok ? 0 : GetLastError();
    CloseHandle(file);
    // The file is already closed here, which matters because it was opened without sharing and an
    // open handle would block the rename.
    if (ok && !MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ok = false;
        error = GetLastError();
    }
    if (!ok) {
        DeleteFileA(temp.c_str());
        // A failure without an error code must not come back as 0, since callers read 0 as
        // success.
        return error ? static_cast<int>(error) : ERROR_WRITE_FAULT;
    }
    return 0;
}

// The stand-in's test control decision: a result to answer at once, or nothing to go on.
std::optional<int> gate(const char* name) {
    // The optional separates "answer 0" from "no answer": callers test whether a value is present,
    // so a preset 0 also ends the call. A forced failure becomes 1.
    standin::Decision d = g_controls.enter(name);
    if (d.fail)
        return 1;
    if (d.answer)
        return static_cast<int>(*d.answer);
    return std::nullopt;
}

enum class Span { Day, Month };

// Both numberings are continuous, so going back is a plain subtraction even across a year's end:
// January 2024 is 2024 * 12 = 24288, and one month back is 24287, December 2023.
int32_t stamp_of(Span span, uint32_t back) {
    int32_t t = today();
    return span == Span::Day ? t - static_cast<int32_t>(back)
                             : month_of_day(t) - static_cast<int32_t>(back);
}

// The row of `back` days or months ago; null when it is out of the kept range, or when it has
// no values and create is false.
KltCountRow* row(Span span, uint32_t back, bool create) {
    uint32_t rows = span == Span::Day ? KLTCOUNT_DAYS : KLTCOUNT_MONTHS;
    // The bound keeps the ring unambiguous: the stamps within the last `rows` days or months all
    // fall on different places.
    if (back >= rows)
        return nullptr;
    int32_t stamp = stamp_of(span, back);
    if (stamp < 0)
        return nullptr;
    KltCountRow* table = span == Span::Day ? g_store.days : g_store.months;
    // A place is reused once its number has moved on by the table's length. A different stamp
    // means the row belongs to another day or month, so it must not be read as this one.
    KltCountRow& r = table[stamp % static_cast<int32_t>(rows)];
    if (r.stamp != stamp) {
        if (!create)
            return nullptr;
        // Claims the place and zeroes its values, which discards whatever older day or month was
        // kept there.
        r = KltCountRow{stamp, {}};
    }
    return &r;
}

bool in_range(uint32_t group, uint32_t item) {
    return group < KLTCOUNT_GROUPS && item < KLTCOUNT_ITEMS;
}

// Tells a bad request from a counter that has no row. In the second case *value is still set to 0,
// with KLTCOUNT_NO_COUNTER as the result.
int get_value(Span span, uint32_t group, uint32_t item, uint32_t back, uint32_t* value) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_store.ready)
        return KLTCOUNT_NOT_READY;
    // The range of back is tested here because row returns null both for out of range and for no
    // values, and the two need different answers.
    if (!value || !in_range(group, item) ||
        back >= (span == Span::Day ? KLTCOUNT_DAYS : KLTCOUNT_MONTHS))
        return KLTCOUNT_BAD_ARGUMENT;
    KltCountRow* r = row(span, back, false);
    *value = r ? r->values[group * KLTCOUNT_ITEMS + item] : 0;
    return r ? 0 : KLTCOUNT_NO_COUNTER;
}

int set_value(Span span, uint32_t group, uint32_t item, uint32_t back, uint32_t value) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_store.ready)
        return KLTCOUNT_NOT_READY;
    if (!in_range(group, item))
        return KLTCOUNT_BAD_ARGUMENT;
    // With create set, null can only mean that back is out of range or reaches before day or month
    // 0, so it is reported as a bad argument.
    KltCountRow* r = row(span, back, true);
    if (!r)
        return KLTCOUNT_BAD_ARGUMENT;
    r->values[group * KLTCOUNT_ITEMS + item] = value;
    return 0;
}

// Copies `count` values starting at `first` of a row out (get) or in (set).
int copy_values(Span span, uint32_t back, uint32_t first, uint32_t limit, uint32_t* out,
                const uint32_t* in, uint32_t count) {
    // The caller passes either out or in, with the other null. It must also choose first and limit
    // so that first + limit stays within a row, because only count is checked here, against limit.
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_store.ready)
        return KLTCOUNT_NOT_READY;
    if ((!out && !in) || count > limit ||
        back >= (span == Span::Day ? KLTCOUNT_DAYS : KLTCOUNT_MONTHS))
        return KLTCOUNT_BAD_ARGUMENT;
    // Reading does not create a row, while writing does. The values a write does not cover keep
    // what the row held, or 0 in a new one.
    KltCountRow* r = row(span, back, in != nullptr);
    if (!r && out) {
        // The caller's buffer is cleared as well, so it holds valid zeros even though the result
        // is not 0.
        std::memset(out, 0, count * sizeof *out);
        return KLTCOUNT_NO_COUNTER;
    }
    if (!r)
        return KLTCOUNT_BAD_ARGUMENT;
    if (out)
        std::memcpy(out, r->values + first, count * sizeof *out);
    else if (in)
        std::memcpy(r->values + first, in, count * sizeof *in);
    return 0;
}

// Reads one counter over a range of days or months, where first is the more recent end. Fills
// values, adds to *sum, or does both, and missing rows count as 0 without changing the result.
int interval(Span span, uint32_t group, uint32_t item, uint32_t first, uint32_t last,
             uint32_t* values, uint32_t count, uint64_t* sum) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_store.ready)
        return KLTCOUNT_NOT_READY;
    uint32_t rows = span == Span::Day ? KLTCOUNT_DAYS : KLTCOUNT_MONTHS;
    // Both ends are included, so first 2 and last 4 need room for 3 values. Testing first > last
    // beforehand keeps the unsigned subtraction from wrapping.
    if (!in_range(group, item) || first > last || last >= rows ||
        (values && count < last - first + 1) || (!values && !sum))
        return KLTCOUNT_BAD_ARGUMENT;
    for (uint32_t back = first; back <= last; ++back) {
        KltCountRow* r = row(span, back, false);
        uint32_t v = r ? r->values[group * KLTCOUNT_ITEMS + item] : 0;
        // The most recent value comes first: with first 2, values[0] belongs to 2 days ago.
        if (values)
            values[back - first] = v;
        // Adds to what is already there, so the caller must start the sum at 0.
        if (sum)
            *sum += v;
    }
    return 0;
}

} // namespace

extern "C" {

int KLTCOUNT_IsDLLVersionCompatible(uint32_t major, uint32_t minor, uint32_t build,
                                    uint32_t revision) {
    if (auto r = gate("KLTCOUNT_IsDLLVersionCompatible"))
        return *r;
    g_controls.record("KLTCOUNT_IsDLLVersionCompatible",
                      std::to_string(major) + "." + std::to_string(minor) + "." +
                          std::to_string(build) + "." + std::to_string(revision));
    // Compatible: the same major version, asking for no more than this library offers.
    const uint32_t asked[4] = {major, minor, build, revision};
    if (major != KLTCOUNT_VERSION[0])
        return 1;
    for (int i = 1; i < 4; ++i) {
        if (asked[i] != KLTCOUNT_VERSION[i])
            return asked[i] < KLTCOUNT_VERSION[i] ? 0 : 1;
    }
    return 0;
}

// Repeated calls succeed and do not reload, so unsaved counts survive. They are not counted
// either: a single KLTCOUNT_Finalize ends the use for all callers.
int KLTCOUNT_Initialize(void) {
    if (auto r = gate("KLTCOUNT_Initialize"))
        return *r;
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_store.ready) {
        load(g_store);
        g_store.ready = true;
    }
    return 0;
}

int KLTCOUNT_Finalize(void) {
    if (auto r = gate("KLTCOUNT_Finalize"))
        return *r;
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_store.ready)
        return KLTCOUNT_NOT_READY;
    int result = save(g_store);
    // Cleared even when saving failed. The next initialization then reads the file again, and
    // counts that were not written are gone.
    g_store.ready = false;
    return result;
}

// Works before initialization too, as its purpose is to tell whether the counters are ready: 1 if
// so, else 0.
int KLTCOUNT_GetStatus(uint32_t* status, uint32_t size) {
    if (auto r = gate("KLTCOUNT_GetStatus"))
        return *r;
    g_controls.record("KLTCOUNT_GetStatus", std::to_string(size));
    if (!status || size < sizeof *status)
        return KLTCOUNT_BAD_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_mu);
    *status = g_store.ready ? 1 : 0;
    return 0;
}

int KLTCOUNT_GetDLLVersion(uint32_t* major, uint32_t* minor, uint32_t* build, uint32_t* revision) {
    if (auto r = gate("KLTCOUNT_GetDLLVersion"))
        return *r;
    // All four pointers are required; nothing is written when one is null.
    if (!major || !minor || !build || !revision)
        return KLTCOUNT_BAD_ARGUMENT;
    *major = KLTCOUNT_VERSION[0];
    *minor = KLTCOUNT_VERSION[1];
    *build = KLTCOUNT_VERSION[2];
    *revision = KLTCOUNT_VERSION[3];
    return 0;
}

int KLTCOUNT_GetFileHeader(KltCountHeader* header, uint32_t size) {
    if (auto r = gate("KLTCOUNT_GetFileHeader"))
        return *r;
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_store.ready)
        return KLTCOUNT_NOT_READY;
    // A larger size is accepted, a smaller one is refused instead of filled in part. The header
    // tells of the last load or save and does not follow single counter changes.
    if (!header || size < sizeof *header)
        return KLTCOUNT_BAD_ARGUMENT;
    *header = g_store.header;
    return 0;
}

int KLTCOUNT_IncrCounter(uint32_t group, uint32_t item) {
    if (auto r = gate("KLTCOUNT_IncrCounter"))
        return *r;
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_store.ready)
        return KLTCOUNT_NOT_READY;
    if (!in_range(group, item))
        return KLTCOUNT_BAD_ARGUMENT;
    // One event counts for both today and the current month. Creating the rows on demand is what
    // starts a new day or month at 0.
    row(Span::Day, 0, true)->values[group * KLTCOUNT_ITEMS + item]++;
    row(Span::Month, 0, true)->values[group * KLTCOUNT_ITEMS + item]++;
    return 0;
}

int KLTCOUNT_GetDailyCounterValue(uint32_t group, uint32_t item, uint32_t day, uint32_t* value) {
    if (auto r = gate("KLTCOUNT_GetDailyCounterValue"))
        return *r;
    return get_value(Span::Day, group, item, day, value);
}

int KLTCOUNT_GetMonthlyCounterValue(uint32_t group, uint32_t item, uint32_t month,
                                    uint32_t* value) {
    if (auto r = gate("KLTCOUNT_GetMonthlyCounterValue"))
        return *r;
    return get_value(Span::Month, group, item, month, value);
}

// Changes the daily table alone; the monthly total is kept separately and is not adjusted to
// match.
int KLTCOUNT_SetDailyCounterValue(uint32_t group, uint32_t item, uint32_t day, uint32_t value) {
    if (auto r = gate("KLTCOUNT_SetDailyCounterValue"))
        return *r;
    return set_value(Span::Day, group, item, day, value);
}

int KLTCOUNT_SetMonthlyCounterValue(uint32_t group, uint32_t item, uint32_t month, uint32_t value) {
    if (auto r = gate("KLTCOUNT_SetMonthlyCounterValue"))
        return *r;
    return set_value(Span::Month, group, item, month, value);
}

int KLTCOUNT_GetDailyCounterRow(uint32_t group, uint32_t day, uint32_t* values, uint32_t count) {
    if (auto r = gate("KLTCOUNT_GetDailyCounterRow"))
        return *r;
    // The group is checked before its offset is formed, because copy_values does not know about
    // groups. Being tested first, a bad group is reported even when the library is not ready.
    if (group >= KLTCOUNT_GROUPS || !values)
        return KLTCOUNT_BAD_ARGUMENT;
    // The limit of KLTCOUNT_ITEMS keeps a read that starts at this group from running into the
    // next one. A smaller count reads just the first items.
    return copy_values(Span::Day, day, group * KLTCOUNT_ITEMS, KLTCOUNT_ITEMS, values, nullptr,
                       count);
}

int KLTCOUNT_GetMonthlyCounterRow(uint32_t group, uint32_t month, uint32_t* values,
                                  uint32_t count) {
    if (auto r = gate("KLTCOUNT_GetMonthlyCounterRow"))
        return *r;
    if (group >= KLTCOUNT_GROUPS || !values)
        return KLTCOUNT_BAD_ARGUMENT;
    return copy_values(Span::Month, month, group * KLTCOUNT_ITEMS, KLTCOUNT_ITEMS, values, nullptr,
                       count);
}

int KLTCOUNT_SetDailyCounterRow(uint32_t group, uint32_t day, const uint32_t* values,
                                uint32_t count) {
    if (auto r = gate("KLTCOUNT_SetDailyCounterRow"))
        return *r;
    if (group >= KLTCOUNT_GROUPS || !values)
        return KLTCOUNT_BAD_ARGUMENT;
    // The null output pointer selects writing. A count below KLTCOUNT_ITEMS leaves the remaining
    // items of the group as they are.
    return copy_values(Span::Day, day, group * KLTCOUNT_ITEMS, KLTCOUNT_ITEMS, nullptr, values,
                       count);
}

int KLTCOUNT_SetMonthlyCounterRow(uint32_t group, uint32_t month, const uint32_t* values,
                                  uint32_t count) {
    if (auto r = gate("KLTCOUNT_SetMonthlyCounterRow"))
        return *r;
    if (group >= KLTCOUNT_GROUPS || !values)
        return KLTCOUNT_BAD_ARGUMENT;
    return copy_values(Span::Month, month, group * KLTCOUNT_ITEMS, KLTCOUNT_ITEMS, nullptr, values,
                       count);
}

int KLTCOUNT_GetDailyCounters(uint32_t day, uint32_t* values, uint32_t count) {
    if (auto r = gate("KLTCOUNT_GetDailyCounters"))
        return *r;
    if (!values)
        return KLTCOUNT_BAD_ARGUMENT;
    // Starts at 0 with a limit of kValues, so one call can take all groups of the day; the values
    // arrive group by group.
    return copy_values(Span::Day, day, 0, kValues, values, nullptr, count);
}

int KLTCOUNT_GetMonthlyCounters(uint32_t month, uint32_t* values, uint32_t count) {
    if (auto r = gate("KLTCOUNT_GetMonthlyCounters"))
        return *r;
    if (!values)
        return KLTCOUNT_BAD_ARGUMENT;
    return copy_values(Span::Month, month, 0, kValues, values, nullptr, count);
}

int KLTCOUNT_SetDailyCounters(uint32_t day, const uint32_t* values, uint32_t count) {
    if (auto r = gate("KLTCOUNT_SetDailyCounters"))
        return *r;
    if (!values)
        return KLTCOUNT_BAD_ARGUMENT;
    // Creates the day's row if needed, so counters of an earlier day within the kept range can be
    // restored.
    return copy_values(Span::Day, day, 0, kValues, nullptr, values, count);
}

int KLTCOUNT_SetMonthlyCounters(uint32_t month, const uint32_t* values, uint32_t count) {
    if (auto r = gate("KLTCOUNT_SetMonthlyCounters"))
        return *r;
    if (!values)
        return KLTCOUNT_BAD_ARGUMENT;
    return copy_values(Span::Month, month, 0, kValues, nullptr, values, count);
}

int KLTCOUNT_GetDailyCountersInterval(uint32_t group, uint32_t item, uint32_t first, uint32_t last,
                                      uint32_t* values, uint32_t count) {
    if (auto r = gate("KLTCOUNT_GetDailyCountersInterval"))
        return *r;
    // Needed here because interval accepts null values when a sum is requested; this call has no
    // sum to offer.
    if (!values)
        return KLTCOUNT_BAD_ARGUMENT;
    return interval(Span::Day, group, item, first, last, values, count, nullptr);
}

int KLTCOUNT_GetMonthlyCountersInterval(uint32_t group, uint32_t item, uint32_t first,
                                        uint32_t last, uint32_t* values, uint32_t count) {
    if (auto r = gate("KLTCOUNT_GetMonthlyCountersInterval"))
        return *r;
    if (!values)
        return KLTCOUNT_BAD_ARGUMENT;
    return interval(Span::Month, group, item, first, last, values, count, nullptr);
}

int KLTCOUNT_GetCounterSumBetweenDays(uint32_t group, uint32_t item, uint32_t first, uint32_t last,
                                      uint32_t* sum) {
    if (auto r = gate("KLTCOUNT_GetCounterSumBetweenDays"))
        return *r;
    if (!sum)
        return KLTCOUNT_BAD_ARGUMENT;
    // Collected in 64 bits, as several 32-bit counters can exceed 32 bits together.
    uint64_t total = 0;
    int result = interval(Span::Day, group, item, first, last, nullptr, 0, &total);
    if (result == 0)
        *sum = total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
    return result;
}

int KLTCOUNT_WriteToFileNow(void) {
    if (auto r = gate("KLTCOUNT_WriteToFileNow"))
        return *r;
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_store.ready)
        return KLTCOUNT_NOT_READY;
    // Saves without ending the use, so counting goes on with the same rows in memory.
    return save(g_store);
}

int KLTCNTRS_TestControl(int command, const char* name, long long value, char* buffer,
                         unsigned size) {
    // Passes straight to the controls, without gate and without g_mu, so tests can use it before
    // initialization.
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
