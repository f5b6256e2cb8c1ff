// Clocks, FILETIME / SYSTEMTIME arithmetic, the time zone and date/time pictures.
#include "platform/win32.h"

#include "core/textconv.h"

#include <cstring>
#include <ctime>
#include <string>

namespace {

// Serves Win32 clock reads, FILETIME and SYSTEMTIME conversions, time zone data and date/time text
// from the host's clock_gettime, gmtime_r and localtime_r. Conversions go through a 64-bit count
// of 100 ns ticks since 1601 and a pair of helpers that map civil dates to day numbers and back.
// The time zone query probes localtime_r across the current year and bisects to each daylight
// change. The two formatters validate their input, choose a picture and a name table, expand the
// picture as UTF-8, then convert to the ANSI code page and check the buffer size. The constants
// and name tables are fixed, so no mutable state of this code is shared between calls.
constexpr ULONGLONG kTicksPerSecond = 10000000ull; // FILETIME units
constexpr long long kDays1601To1970 = 134774;      // days between the two epochs
// 134774 days * 86400 s * 10^7 gives 116444736000000000 ticks, the FILETIME of 1970-01-01. The
// unsigned factor makes the product 64-bit unsigned.
constexpr ULONGLONG kEpochDelta = kDays1601To1970 * 86400ull * kTicksPerSecond;
constexpr WORD kMinYear = 1601;
constexpr WORD kMaxYear = 30827; // the last year a FILETIME below 2^63 reaches

// The high half is widened before the shift; shifting a 32-bit DWORD by 32 would be undefined.
ULONGLONG to_u64(const FILETIME& f) {
    return (static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}
void from_u64(ULONGLONG v, FILETIME& f) {
    f.dwLowDateTime = static_cast<DWORD>(v);
    f.dwHighDateTime = static_cast<DWORD>(v >> 32);
}

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
// The month must be 1 to 12, since it indexes the table unchecked; valid_date tests the month
// first for this reason.
int days_in_month(int y, int m) {
    static const int k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : k[m - 1];
}

// Days since 1970-01-01 of a civil date, and back.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the very end of a year.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are moved down by 399 first to get a
    // floor; yoe then stays within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year. (153 * mp + 2) / 5 yields the days before month mp (March = 0),
    // following the 31/30 pattern: January is mp 10, giving 1532 / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01.
    // For 1970-01-01: era 4, yoe 369, doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}
void civil_from_days(long long z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The leap days are taken out before dividing by 365. The last term matters on the era's final
    // day: doe 146096 gives (146096 - 100 + 4 - 1) / 365 = 399, where leaving it out would give
    // 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula of days_from_civil: doy 306 gives 1532 / 153 = 10, which is
    // January, and the day becomes 306 - 306 + 1 = 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    // January and February go back to the following calendar year, undoing the shift made in
    // days_from_civil.
    y = static_cast<int>(yy + (m <= 2));
}

WORD day_of_week(int y, unsigned m, unsigned d) {
    // 1970-01-01 was a Thursday (4).
    long long z = days_from_civil(y, m, d);
    // The remainder is negative before 1970, so 7 is added first. 1969-12-31 has z = -1, and (-1 +
    // 7 + 4) % 7 = 3, a Wednesday.
    return static_cast<WORD>(((z % 7) + 7 + 4) % 7);
}

// The order of the tests matters: the month range is checked before days_in_month uses it as an
// index. wDayOfWeek is not looked at, so callers must not rely on it.
bool valid_date(const SYSTEMTIME& st) {
    return st.wYear >= kMinYear && st.wYear <= kMaxYear && st.wMonth >= 1 && st.wMonth <= 12 &&
           st.wDay >= 1 && st.wDay <= days_in_month(st.wYear, st.wMonth);
}
// The fields are unsigned, so upper bounds are enough. A leap second written as 60 is refused.
bool valid_time(const SYSTEMTIME& st) {
    return st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

// struct tm counts years from 1900 and months from 0, hence the two corrections. Nanoseconds are
// cut, not rounded, so the milliseconds cannot reach 1000.
void fill_from_tm(const struct tm& tm, long nsec, SYSTEMTIME& st) {
    st.wYear = static_cast<WORD>(tm.tm_year + 1900);
    st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
    st.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    st.wDay = static_cast<WORD>(tm.tm_mday);
    st.wHour = static_cast<WORD>(tm.tm_hour);
    st.wMinute = static_cast<WORD>(tm.tm_min);
    st.wSecond = static_cast<WORD>(tm.tm_sec);
    st.wMilliseconds = static_cast<WORD>(nsec / 1000000);
}

// The host's current UTC offset in seconds (east positive).
long current_gmtoff() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return tm.tm_gmtoff;
}

ULONGLONG mono_ns(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
}

// ---- time zone ----

struct Offset {
    long gmtoff;
    bool dst;
};
Offset offset_at(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    return {tm.tm_gmtoff, tm.tm_isdst > 0};
}

// First second in (lo, hi] whose daylight flag differs from the one at lo.
time_t find_change(time_t lo, time_t hi) {
    // The caller passes ends whose flags differ. Each step keeps lo on the starting flag and hi on
    // the other one, so hi is the first changed second once they are adjacent. A one-day span
    // takes at most 17 steps.
    bool start = offset_at(lo).dst;
    while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;
        if (offset_at(mid).dst == start)
            lo = mid;
        else
            hi = mid;
    }
    return hi;
}

// A transition as the "n-th weekday of the month" form, in the local time before it.
SYSTEMTIME rule_of(time_t t, long offset_before) {
    // The offset is added by hand and the sum is read with gmtime_r, which gives the wall clock
    // before the change. A change at 01:00 UTC with offset 3600 reads as 02:00.
    time_t local = t + offset_before;
    struct tm tm;
    gmtime_r(&local, &tm);
    SYSTEMTIME st{};
    // Year 0 marks the date as a yearly recurring rule; wDay then holds a week number and not a
    // day of the month.
    st.wYear = 0;
    st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
    st.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    int week = (tm.tm_mday - 1) / 7 + 1;
    // Week 5 means the last such weekday of the month. March 25 is in week 4 by count, but 25 + 7
    // > 31, so no further one follows and it becomes 5.
    if (tm.tm_mday + 7 > days_in_month(tm.tm_year + 1900, tm.tm_mon + 1))
        week = 5;
    st.wDay = static_cast<WORD>(week);
    st.wHour = static_cast<WORD>(tm.tm_hour);
    st.wMinute = static_cast<WORD>(tm.tm_min);
    st.wSecond = static_cast<WORD>(tm.tm_sec);
    return st;
}

void copy_name(WCHAR* dst, const char* name) {
    std::u16string w = winlayer::utf8_to_utf16(name ? name : "");
    // The name fields hold 32 WCHARs, so at most 31 units are copied to leave room for the
    // terminator.
    size_t n = std::min<size_t>(w.size(), 31);
    std::memcpy(dst, w.data(), n * sizeof(WCHAR));
    dst[n] = 0;
}

// ---- pictures ----

struct LocaleNames {
    // Day arrays are indexed by wDayOfWeek with Sunday as 0, month arrays by wMonth - 1, so the
    // order of entries must stay. In the Spanish table some strings are split after a \x escape,
    // because a following "b" would be read as another hex digit.
    const char* days[7];
    const char* short_days[7];
    const char* months[12];
    const char* short_months[12];
    const char* am;
    const char* pm;
    const char* era;
    const char* short_date;
    const char* long_date;
    const char* year_month;
    const char* time;
};

const LocaleNames kEnglish = {
    {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"},
    {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"},
    {"January", "February", "March", "April", "May", "June", "July", "August", "September",
     "October", "November", "December"},
    {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
    "AM",
    "PM",
    "A.D.",
    "M/d/yyyy",
    "dddd, MMMM d, yyyy",
    "MMMM yyyy",
    "h:mm:ss tt",
};

// UTF-8 here; the output is converted to the ANSI code page.
const LocaleNames kSpanish = {
    {"domingo", "lunes", "martes", "mi\xC3\xA9rcoles", "jueves", "viernes",
     "s\xC3\xA1"
     "bado"},
    {"dom", "lun", "mar", "mi\xC3\xA9", "jue", "vie",
     "s\xC3\xA1"
     "b"},
    {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre",
     "octubre", "noviembre", "diciembre"},
    {"ene", "feb", "mar", "abr", "may", "jun", "jul", "ago", "sep", "oct", "nov", "dic"},
    "a. m.",
    "p. m.",
    "d. C.",
    "dd/MM/yyyy",
    "dddd, d' de 'MMMM' de 'yyyy",
    "MMMM' de 'yyyy",
    "H:mm:ss",
};

// The match is on the primary language alone, so every Spanish regional variant shares one table
// and any other language gets English.
const LocaleNames& names_for(LCID lcid) {
    return PRIMARYLANGID(LOWORD(lcid)) == LANG_SPANISH ? kSpanish : kEnglish;
}

// Keeps the last two digits with a leading zero, which also serves two-digit years: 2005 becomes
// "05".
std::string two(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v % 100);
    return b;
}

enum class Kind { Date, Time };

// Expands a picture. For times, `skip` names the token letters left out (with the
// separators before them).
std::string expand(const std::string& pic, const SYSTEMTIME& st, const LocaleNames& ln, Kind kind,
                   DWORD flags) {
    std::string out;
    // Length of the output after the last field written. Separators and quoted text do not move
    // it, so a skipped field can cut back to it and take the text before it along.
    size_t last_token_end = 0;
    size_t i = 0;
    // Affects 'h' alone, since 'H' is a 24-hour field already.
    const bool force24 = (flags & TIME_FORCE24HOURFORMAT) != 0;
    while (i < pic.size()) {
        char c = pic[i];
        // Quoted text is copied literally and a doubled quote inside it yields one apostrophe:
        // 'o''clock' gives o'clock. Without a closing quote, the rest of the picture is literal.
        if (c == '\'') {
            ++i;
            while (i < pic.size()) {
                if (pic[i] == '\'') {
                    if (i + 1 < pic.size() && pic[i + 1] == '\'') {
                        out += '\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                out += pic[i++];
            }
            continue;
        }
        // A token is the longest run of one letter, and its length selects the form. Letters that
        // are no field for this kind fall through and are copied as they stand.
        size_t run = 1;
        while (i + run < pic.size() && pic[i + run] == c)
            ++run;
        bool token = true;
        bool skip = false;
        std::string v;
        // Names need wDayOfWeek within 0 to 6; GetDateFormatA recomputes it before calling. Runs
        // longer than four act like four.
        if (kind == Kind::Date && c == 'd') {
            v = run == 1   ? std::to_string(st.wDay)
                : run == 2 ? two(st.wDay)
                : run == 3 ? ln.short_days[st.wDayOfWeek]
                           : ln.days[st.wDayOfWeek];
        } else if (kind == Kind::Date && c == 'M') {
            v = run == 1   ? std::to_string(st.wMonth)
                : run == 2 ? two(st.wMonth)
                : run == 3 ? ln.short_months[st.wMonth - 1]
                           : ln.months[st.wMonth - 1];
        } else if (kind == Kind::Date && c == 'y') {
            // For 2005, "y" gives 5, "yy" gives 05 and longer runs give 2005.
            v = run == 1   ? std::to_string(st.wYear % 100)
                : run == 2 ? two(st.wYear)
                           : std::to_string(st.wYear);
        } else if (kind == Kind::Date && c == 'g') {
            v = ln.era;
        } else if (kind == Kind::Time && (c == 'h' || c == 'H')) {
            int h = st.wHour;
            // On the 12-hour clock 0 and 12 both show as 12, and 13 shows as 1.
            if (c == 'h' && !force24)
                h = h % 12 == 0 ? 12 : h % 12;
            v = run == 1 ? std::to_string(h) : two(h);
        } else if (kind == Kind::Time && c == 'm') {
            skip = (flags & TIME_NOMINUTESORSECONDS) != 0;
            v = run == 1 ? std::to_string(st.wMinute) : two(st.wMinute);
        } else if (kind == Kind::Time && c == 's') {
            skip = (flags & (TIME_NOMINUTESORSECONDS | TIME_NOSECONDS)) != 0;
            v = run == 1 ? std::to_string(st.wSecond) : two(st.wSecond);
        } else if (kind == Kind::Time && c == 't') {
            skip = (flags & TIME_NOTIMEMARKER) != 0;
            v = st.wHour < 12 ? ln.am : ln.pm;
            // The first byte is a whole character here because the markers in both tables start
            // with an ASCII letter.
            if (run == 1)
                v = v.substr(0, 1);
        } else {
            token = false;
        }
        if (!token) {
            out.append(pic, i, run);
        } else if (skip) {
            // With "h:mm:ss tt" at 9:05:07 and TIME_NOSECONDS, the output is "9:05:" when ss is
            // reached; cutting to length 4 leaves "9:05", and " AM" follows.
            out.resize(last_token_end); // drop the separator before the dropped field
        } else {
            out += v;
            last_token_end = out.size();
        }
        i += run;
    }
    return out;
}

int write_result(const std::string& utf8, LPSTR out, int size) {
    // Conversion comes before measuring, because accented letters may take a different number of
    // bytes in the ANSI code page than in UTF-8.
    std::string text = winlayer::utf8_to_acp(utf8);
    int need = static_cast<int>(text.size()) + 1;
    // Size 0 is a length query: "9:05 AM" returns 8, counting the terminator, and out is not
    // touched.
    if (size == 0)
        return need;
    // A short buffer fails before anything is written, so there is no truncated result.
    if (need > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, text.c_str(), need);
    return need;
}

} // namespace

WL_API DWORD WINAPI GetTickCount(void) {
    // The cast to 32 bits makes the count wrap to 0 after 2^32 ms, about 49.7 days. CLOCK_BOOTTIME
    // also counts time spent suspended.
    return static_cast<DWORD>(mono_ns(CLOCK_BOOTTIME) / 1000000ull);
}

WL_API DWORD WINAPI timeGetTime(void) {
    return GetTickCount();
}

WL_API ULONGLONG WINAPI GetTickCount64(void) {
    return mono_ns(CLOCK_BOOTTIME) / 1000000ull;
}

WL_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    // Dividing nanoseconds by 100 gives 10,000,000 counts a second, which has to agree with the
    // rate reported by QueryPerformanceFrequency.
    count->QuadPart = static_cast<LONGLONG>(mono_ns(CLOCK_MONOTONIC) / 100);
    return TRUE;
}

WL_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* freq) {
    if (!freq) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    freq->QuadPart = static_cast<LONGLONG>(kTicksPerSecond);
    return TRUE;
}

WL_API void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft) {
    if (!ft)
        return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // All three terms are in 100 ns ticks; kEpochDelta moves the Unix start to 1601.
    from_u64(kEpochDelta + static_cast<ULONGLONG>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100,
             *ft);
}

WL_API void WINAPI GetSystemTime(LPSYSTEMTIME st) {
    if (!st)
        return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    fill_from_tm(tm, ts.tv_nsec, *st);
}

WL_API void WINAPI GetLocalTime(LPSYSTEMTIME st) {
    if (!st)
        return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    fill_from_tm(tm, ts.tv_nsec, *st);
}

WL_API BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) { // civil days
    if (!st || !ft || !valid_date(*st) || !valid_time(*st)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Rebased to 1601 so the count is not negative for any accepted year and the cast to unsigned
    // is sound.
    long long days = days_from_civil(st->wYear, st->wMonth, st->wDay) + kDays1601To1970;
    ULONGLONG secs = static_cast<ULONGLONG>(days) * 86400ull + st->wHour * 3600ull +
                     st->wMinute * 60ull + st->wSecond;
    // Milliseconds are added before scaling to ticks: 1970-01-01 00:00:00.001 gives 11644473600001
    // * 10000.
    from_u64((secs * 1000ull + st->wMilliseconds) * 10000ull, *ft);
    return TRUE;
}

WL_API BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) { // civil days
    // Values with the top bit set are refused, which also keeps the resulting year within a WORD.
    if (!ft || !st || (ft->dwHighDateTime & 0x80000000u)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONGLONG v = to_u64(*ft);
    // Ticks below a millisecond are dropped here, so converting to SYSTEMTIME and back may give a
    // slightly smaller value.
    ULONGLONG ms = v / 10000ull;
    ULONGLONG secs = ms / 1000ull;
    long long days = static_cast<long long>(secs / 86400ull);
    ULONGLONG rem = secs % 86400ull;
    int y;
    unsigned m, d;
    civil_from_days(days - kDays1601To1970, y, m, d);
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    st->wDayOfWeek = static_cast<WORD>((days + 1) % 7); // 1601-01-01 was a Monday
    st->wHour = static_cast<WORD>(rem / 3600);
    st->wMinute = static_cast<WORD>(rem % 3600 / 60);
    st->wSecond = static_cast<WORD>(rem % 60);
    st->wMilliseconds = static_cast<WORD>(ms % 1000);
    return TRUE;
}

namespace {
BOOL shift(const FILETIME* in, LPFILETIME out, long long seconds) {
    if (!in || !out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    long long delta = seconds * static_cast<long long>(kTicksPerSecond);
    ULONGLONG v = to_u64(*in);
    // A negative delta is added as its two's complement, which subtracts modulo 2^64. The next
    // test refuses a subtraction that would pass below zero and any result with the top bit set.
    // At UTC-5 the delta is -180000000000 ticks.
    ULONGLONG r = v + static_cast<ULONGLONG>(delta);
    if ((delta < 0 && static_cast<ULONGLONG>(-delta) > v) || (r >> 63)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The input was read in full beforehand, so in and out may be the same FILETIME, and a failure
    // leaves out unchanged.
    from_u64(r, *out);
    return TRUE;
}
} // namespace

WL_API BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local) { // tm_gmtoff
    // Today's offset applies to every date, so a July time converted in January is shifted by the
    // January offset.
    return shift(ft, local, current_gmtoff());
}

WL_API BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft) { // tm_gmtoff
    return shift(local, ft, -current_gmtoff());
}

WL_API LONG WINAPI CompareFileTime(const FILETIME* a, const FILETIME* b) {
    // Null sorts before any real time, and two nulls compare equal.
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    ULONGLONG x = to_u64(*a), y = to_u64(*b);
    return x < y ? -1 : x > y ? 1 : 0;
}

WL_API DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION tzi) { // localtime_r scan
    if (!tzi) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TIME_ZONE_ID_INVALID;
    }
    // localtime_r is not required to load the zone names, so tzset must run before tzname is read
    // below.
    tzset();
    std::memset(tzi, 0, sizeof *tzi);
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    int year = tm.tm_year + 1900;
    // Probes are taken at 12:00 UTC on each day, starting on January 1 and ending on January 1 of
    // the next year.
    time_t start = static_cast<time_t>(days_from_civil(year, 1, 1)) * 86400 + 12 * 3600;
    int days = leap(year) ? 366 : 365;
    Offset first = offset_at(start);
    long std_off = first.gmtoff, dst_off = first.gmtoff;
    bool have_std = !first.dst, have_dst = first.dst;
    time_t to_dst = 0, to_std = 0;
    Offset prev = first;
    for (int d = 1; d <= days; ++d) {
        time_t t = start + static_cast<time_t>(d) * 86400;
        Offset o = offset_at(t);
        if (o.dst) {
            dst_off = o.gmtoff;
            have_dst = true;
        } else {
            std_off = o.gmtoff;
            have_std = true;
        }
        if (o.dst != prev.dst) {
            // The previous probe was exactly one day earlier with the other flag, which is the
            // precondition of find_change. The new flag tells which of the two changes this is.
            time_t change = find_change(t - 86400, t);
            (o.dst ? to_dst : to_std) = change;
        }
        prev = o;
    }
    if (!have_std)
        std_off = dst_off; // all year in daylight time: report it as standard
    // Win32 counts minutes from local time to UTC, so the sign flips: an offset of 3600 s becomes
    // -60.
    tzi->Bias = static_cast<LONG>(-std_off / 60);
    copy_name(tzi->StandardName, tzname[0]);
    copy_name(tzi->DaylightName, tzname[1]);
    // Without both changes there is no yearly rule. The bias and names are already set, while the
    // dates and DaylightBias stay zero from the memset.
    if (!have_std || !have_dst || !to_dst || !to_std)
        return TIME_ZONE_ID_UNKNOWN;
    // Relative to standard time, not to UTC: offsets 3600 and 7200 give -60.
    tzi->DaylightBias = static_cast<LONG>(-(dst_off - std_off) / 60);
    // Each rule takes the offset in force before its change, so the two arguments are crossed on
    // purpose.
    tzi->DaylightDate = rule_of(to_dst, std_off);
    tzi->StandardDate = rule_of(to_std, dst_off);
    return offset_at(now).dst ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

WL_API int WINAPI GetDateFormatA(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCSTR format,
                                 LPSTR out, int size) { // own pictures and names
    try {
        const DWORD kinds = DATE_SHORTDATE | DATE_LONGDATE | DATE_YEARMONTH;
        const DWORD known = kinds | DATE_USE_ALT_CALENDAR | 0x10u /* LTR */ | 0x20u /* RTL */ |
                            LOCALE_NOUSEROVERRIDE;
        // A null buffer is accepted together with size 0, the length query of write_result.
        if (size < 0 || (size > 0 && !out)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        DWORD kind = flags & kinds;
        // kind & (kind - 1) is nonzero when more than one picture flag is set. A caller's own
        // format excludes all of them.
        if ((flags & ~known) || (format && kind) || (kind & (kind - 1))) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        SYSTEMTIME st;
        if (date) {
            st = *date;
            if (!valid_date(st)) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return 0;
            }
        } else {
            GetLocalTime(&st);
        }
        // The weekday is derived from the date, so a wrong or out-of-range wDayOfWeek from the
        // caller cannot reach the name tables.
        st.wDayOfWeek = day_of_week(st.wYear, st.wMonth, st.wDay);
        const LocaleNames& ln = names_for(locale);
        std::string pic = format                   ? winlayer::acp_to_utf8(format)
                          : kind == DATE_LONGDATE  ? ln.long_date
                          : kind == DATE_YEARMONTH ? ln.year_month
                                                   : ln.short_date;
        return write_result(expand(pic, st, ln, Kind::Date, 0), out, size);
    } catch (...) {
        // Any exception ends here as a 0 result, so none crosses the C interface.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

WL_API int WINAPI GetTimeFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCSTR format,
                                 LPSTR out, int size) { // own pictures and names
    try {
        const DWORD known = TIME_NOMINUTESORSECONDS | TIME_NOSECONDS | TIME_NOTIMEMARKER |
                            TIME_FORCE24HOURFORMAT | LOCALE_NOUSEROVERRIDE;
        if (size < 0 || (size > 0 && !out)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (flags & ~known) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        SYSTEMTIME st;
        if (time) {
            st = *time;
            // Date fields are not checked, as a time picture does not read them.
            if (!valid_time(st)) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return 0;
            }
        } else {
            GetLocalTime(&st);
        }
        const LocaleNames& ln = names_for(locale);
        std::string pic = format ? winlayer::acp_to_utf8(format) : ln.time;
        return write_result(expand(pic, st, ln, Kind::Time, flags), out, size);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}
