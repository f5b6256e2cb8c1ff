// Clocks, FILETIME / SYSTEMTIME conversions, the time zone and date/time pictures.
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Checks the clocks against each other, the conversions between SYSTEMTIME and FILETIME, the time
// zone data, and the text that date and time pictures produce. FILETIME values are compared as
// 64-bit counts of 100 ns ticks since 1601, which u64 joins from the two halves. Tests that depend
// on a zone hold a WithTz for their whole body, because TZ is shared by the process. Output
// buffers and the last error are often filled with marker values first, to show what a call wrote
// and what it left alone.
SYSTEMTIME make(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
    // wDayOfWeek stays 0 whatever the date, so the round trip can show that the weekday is
    // computed and not copied.
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

ULONGLONG u64(const FILETIME& f) {
    // The high half is widened before the shift; shifting a 32-bit DWORD by 32 would be undefined.
    return (ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

// Runs a test body with the host's TZ set, restoring it afterwards.
class WithTz {
public:
    // The old value is copied into a string because the pointer from getenv may no longer hold it
    // after setenv.
    explicit WithTz(const char* tz) {
        if (const char* old = getenv("TZ")) {
            had_ = true;
            old_ = old;
        }
        setenv("TZ", tz, 1);
        // Makes the C library read TZ again; localtime_r is not required to do that by itself.
        tzset();
    }
    ~WithTz() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells an unset TZ from one set to an empty text, so that the destructor knows whether to
    // restore or to remove it.
    bool had_ = false;
    std::string old_;
};

TEST(Time, SystemTimeFileTimeRoundTrip) {
    // Each case gives a date, its tick count and its weekday with Sunday as 0. 1601-01-01 is tick
    // 0 and a Monday; 1970-01-01 is 11644473600 seconds later, times 10000000 ticks. The other
    // cases cover a leap day, a last day of a leap year and the year 30827.
    struct Case {
        SYSTEMTIME st;
        ULONGLONG ft;
        WORD dow;
    } cases[] = {
        {make(1601, 1, 1), 0, 1},
        {make(1970, 1, 1), 116444736000000000ull, 4},
        {make(2000, 2, 29, 23, 59, 59, 999), 125963423999990000ull, 2},
        {make(2024, 12, 31, 12, 0, 0, 5), 133801200000050000ull, 2},
        {make(30827, 12, 31, 23, 59, 59, 999), 0x7FFF35F4F06C58F0ull, 5},
    };
    for (const auto& c : cases) {
        FILETIME ft{0xdeadbeef, 0xdeadbeef};
        SetLastError(0xdeadbeef);
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft)) << c.st.wYear;
        EXPECT_EQ(u64(ft), c.ft) << c.st.wYear;
        SYSTEMTIME back;
        // Fills every field with junk, so one that the conversion fails to write does not match by
        // luck.
        memset(&back, 0xCC, sizeof back);
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(back.wYear, c.st.wYear);
        EXPECT_EQ(back.wMonth, c.st.wMonth);
        EXPECT_EQ(back.wDay, c.st.wDay);
        EXPECT_EQ(back.wHour, c.st.wHour);
        EXPECT_EQ(back.wMinute, c.st.wMinute);
        EXPECT_EQ(back.wSecond, c.st.wSecond);
        EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
        EXPECT_EQ(back.wDayOfWeek, c.dow) << c.st.wYear;
        // Two successful conversions must leave the last error as it was.
        EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    }
}

TEST(Time, BadFieldsAreRefused) {
    // Each entry has one thing wrong: 29 February in a common year, month 13 or 0, 31 April, a
    // year before 1601, hour 24, minute 60, second 60 or millisecond 1000.
    SYSTEMTIME bad[] = {
        make(2023, 2, 29),       make(2024, 13, 1),          make(2024, 0, 1),
        make(2024, 4, 31),       make(1600, 12, 31),         make(2024, 1, 1, 24),
        make(2024, 1, 1, 0, 60), make(2024, 1, 1, 0, 0, 60), make(2024, 1, 1, 0, 0, 0, 1000)};
    for (const auto& st : bad) {
        FILETIME ft{1, 2};
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        // The low half still holds its 1, so a refused conversion does not touch it.
        EXPECT_EQ(ft.dwLowDateTime, 1u);
    }
    // The top bit is set, which makes the count negative when taken as a signed 64-bit number;
    // such times are refused.
    FILETIME huge{0, 0x80000000u};
    SYSTEMTIME st;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(FileTimeToSystemTime(&huge, &st));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(Time, ClocksAgree) {
    // The tick is read first. The unsigned difference stays right across the 32-bit wrap, and it
    // would be huge if the second clock lagged behind the first.
    DWORD tick = GetTickCount(), multimedia = timeGetTime();
    EXPECT_LE(multimedia - tick, 50u); // one clock, read twice
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    time_t now = time(nullptr);
    // Takes off the ticks from 1601 to 1970 and divides by 10000000 ticks per second, giving Unix
    // seconds to compare with time().
    ULONGLONG secs = (u64(ft) - 116444736000000000ull) / 10000000ull;
    EXPECT_LE(static_cast<time_t>(secs) - now, 2);
    EXPECT_GE(static_cast<time_t>(secs) - now, -2);

    SYSTEMTIME st;
    GetSystemTime(&st);
    FILETIME from_st;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &from_st));
    long long diff = static_cast<long long>(u64(from_st) - u64(ft));
    // st is read later than ft but loses its part below a millisecond, so it can seem up to 10000
    // ticks earlier. The lower limit allows 100000 ticks (10 ms), the upper one 200000000 (20 s).
    EXPECT_GT(diff, -10000 * 10); // GetSystemTime keeps whole milliseconds
    EXPECT_LT(diff, 20000000ll * 10);

    LARGE_INTEGER f, a, b;
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    // Ten million counts per second, so one count is 100 ns, the same unit as FILETIME.
    EXPECT_EQ(f.QuadPart, 10000000);
    ASSERT_TRUE(QueryPerformanceCounter(&a));
    ASSERT_TRUE(QueryPerformanceCounter(&b));
    EXPECT_GE(b.QuadPart, a.QuadPart);
    ULONGLONG t1 = GetTickCount64();
    EXPECT_GE(GetTickCount64(), t1);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
}

TEST(Time, LocalTimeFollowsTz) {
    // The rule means five hours west of UTC, with daylight time from the second Sunday of March to
    // the first Sunday of November.
    WithTz tz("EST5EDT,M3.2.0,M11.1.0");
    // Local conversions use the bias in force now, as Windows does.
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // tm_gmtoff is in seconds and positive to the east: -18000 in standard time gives
    // -180000000000 ticks, -14400 in daylight time gives -144000000000.
    long long bias_ticks = static_cast<long long>(tm.tm_gmtoff) * 10000000;
    // A fixed moment. Whether daylight time held on that date does not matter, since the offset of
    // the present moment is applied.
    FILETIME utc{0x12345678, 0x01D00000}, local, back;
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    EXPECT_EQ(static_cast<long long>(u64(local) - u64(utc)), bias_ticks);
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(u64(back), u64(utc));
    // West of UTC the local value is the smaller one, so utc compares as later and the answer is
    // 1.
    EXPECT_EQ(CompareFileTime(&utc, &local), bias_ticks < 0 ? 1 : -1);
    EXPECT_EQ(CompareFileTime(&utc, &back), 0);

    SYSTEMTIME lt;
    GetLocalTime(&lt);
    EXPECT_EQ(lt.wHour, tm.tm_hour);

    TIME_ZONE_INFORMATION tzi;
    memset(&tzi, 0xCC, sizeof tzi);
    DWORD id = GetTimeZoneInformation(&tzi);
    EXPECT_EQ(id, tm.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD);
    // Bias is in minutes and counts from local time to UTC: 300 is five hours, and adding
    // DaylightBias gives 240 in summer.
    EXPECT_EQ(tzi.Bias, 300);
    EXPECT_EQ(tzi.DaylightBias, -60);
    EXPECT_EQ(tzi.StandardBias, 0);
    EXPECT_EQ(std::u16string(tzi.StandardName), u"EST");
    EXPECT_EQ(std::u16string(tzi.DaylightName), u"EDT");
    // Second Sunday of March at 2:00, first Sunday of November at 2:00 (daylight time).
    EXPECT_EQ(tzi.DaylightDate.wMonth, 3);
    // In this form wDayOfWeek 0 is Sunday and wDay is its occurrence in the month: 2 means the
    // second Sunday, not the 2nd.
    EXPECT_EQ(tzi.DaylightDate.wDayOfWeek, 0);
    EXPECT_EQ(tzi.DaylightDate.wDay, 2);
    EXPECT_EQ(tzi.DaylightDate.wHour, 2);
    EXPECT_EQ(tzi.StandardDate.wMonth, 11);
    EXPECT_EQ(tzi.StandardDate.wDay, 1);
    EXPECT_EQ(tzi.StandardDate.wHour, 2);
}

TEST(Time, ZoneWithoutDaylightTime) {
    // The sign in TZ runs against the usual one: -9 lies nine hours east of UTC, so Bias is -540
    // minutes.
    WithTz tz("JST-9");
    TIME_ZONE_INFORMATION tzi;
    EXPECT_EQ(GetTimeZoneInformation(&tzi), TIME_ZONE_ID_UNKNOWN);
    EXPECT_EQ(tzi.Bias, -540);
    // Month 0 marks a zone that has no change to daylight time.
    EXPECT_EQ(tzi.DaylightDate.wMonth, 0);
}

TEST(Time, DateAndTimePictures) {
    // Day, month, minute and second have one digit, which shows where zeros are padded; hour 14
    // tells the 12-hour and 24-hour forms apart.
    SYSTEMTIME st = make(2024, 3, 5, 14, 7, 9);
    struct Case {
        bool date;
        LCID lcid;
        DWORD flags;
        // With a null picture, the locale and the flags choose the format.
        const char* pic;
        const char* out;
    } cases[] = {
        {true, LOCALE_USER_DEFAULT, DATE_SHORTDATE, nullptr, "3/5/2024"},
        {true, LOCALE_USER_DEFAULT, DATE_LONGDATE, nullptr, "Tuesday, March 5, 2024"},
        {true, LOCALE_USER_DEFAULT, 0, "dd/MM/yyyy", "05/03/2024"},
        {true, LOCALE_USER_DEFAULT, 0, "ddd d MMM yy", "Tue 5 Mar 24"},
        {true, LOCALE_USER_DEFAULT, 0, "'day' d 'o''clock' y", "day 5 o'clock 24"},
        {true, 0x0c0a, DATE_SHORTDATE, nullptr, "05/03/2024"},
        {true, 0x0c0a, DATE_LONGDATE, nullptr, "martes, 5 de marzo de 2024"},
        {false, LOCALE_USER_DEFAULT, 0, nullptr, "2:07:09 PM"},
        {false, LOCALE_USER_DEFAULT, 0, "HH:mm:ss", "14:07:09"},
        {false, LOCALE_USER_DEFAULT, TIME_NOSECONDS, nullptr, "2:07 PM"},
        {false, LOCALE_USER_DEFAULT, TIME_NOMINUTESORSECONDS | TIME_NOTIMEMARKER, nullptr, "2"},
        {false, LOCALE_USER_DEFAULT, TIME_FORCE24HOURFORMAT | TIME_NOTIMEMARKER, nullptr,
         "14:07:09"},
        {false, LOCALE_USER_DEFAULT, 0, "hh 't'", "02 t"},
        {false, 0x0c0a, 0, nullptr, "14:07:09"},
    };
    for (const auto& c : cases) {
        char buf[64];
        // The filler shows whether a call writes past the terminator.
        memset(buf, 'x', sizeof buf);
        SetLastError(0xdeadbeef);
        int n = c.date ? GetDateFormatA(c.lcid, c.flags, &st, c.pic, buf, sizeof buf)
                       : GetTimeFormatA(c.lcid, c.flags, &st, c.pic, buf, sizeof buf);
        EXPECT_STREQ(buf, c.out) << (c.pic ? c.pic : "default");
        // The count includes the terminator: "3/5/2024" has 8 characters and gives 9, so buf[9]
        // must still be the filler.
        EXPECT_EQ(n, static_cast<int>(strlen(c.out)) + 1);
        EXPECT_EQ(buf[n], 'x');
        EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    }
}

TEST(Time, PictureSizesAndErrors) {
    SYSTEMTIME st = make(2024, 3, 5, 14, 7, 9);
    // With size 0 nothing is written and the needed size comes back: 10 characters and the
    // terminator.
    EXPECT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, 0, &st, "dd/MM/yyyy", nullptr, 0), 11);
    char buf[11];
    memset(buf, 'x', sizeof buf);
    SetLastError(0xdeadbeef);
    // Ten bytes would hold the characters but not the terminator, so the call fails instead of
    // cutting the text.
    EXPECT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, 0, &st, "dd/MM/yyyy", buf, 10), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, 0, &st, "dd/MM/yyyy", buf, 11), 11);

    // The cases are a format flag beside an explicit picture, both date formats at once, 30
    // February, a negative size, hour 25 and a flag that the time call does not take.
    struct Err {
        bool date;
        DWORD flags;
        const char* pic;
        SYSTEMTIME st;
        int size;
        DWORD error;
    } errs[] = {
        {true, DATE_SHORTDATE, "dd", make(2024, 3, 5), 11, ERROR_INVALID_FLAGS},
        {true, DATE_SHORTDATE | DATE_LONGDATE, nullptr, make(2024, 3, 5), 11, ERROR_INVALID_FLAGS},
        {true, 0, "dd", make(2024, 2, 30), 11, ERROR_INVALID_PARAMETER},
        {true, 0, "dd", make(2024, 3, 5), -1, ERROR_INVALID_PARAMETER},
        {false, 0, "HH", make(2024, 3, 5, 25), 11, ERROR_INVALID_PARAMETER},
        {false, 0x100, "HH", make(2024, 3, 5, 1), 11, ERROR_INVALID_FLAGS},
    };
    for (const auto& e : errs) {
        SetLastError(0xdeadbeef);
        int n = e.date ? GetDateFormatA(LOCALE_USER_DEFAULT, e.flags, &e.st, e.pic, buf, e.size)
                       : GetTimeFormatA(LOCALE_USER_DEFAULT, e.flags, &e.st, e.pic, buf, e.size);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(GetLastError(), e.error);
    }
    // A null date is today.
    SYSTEMTIME now;
    GetLocalTime(&now);
    char today[16], expect[16];
    ASSERT_GT(GetDateFormatA(LOCALE_USER_DEFAULT, 0, nullptr, "yyyy", today, sizeof today), 0);
    snprintf(expect, sizeof expect, "%04d", now.wYear);
    EXPECT_STREQ(today, expect);
}

} // namespace
