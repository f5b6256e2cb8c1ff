// Usage reporting.
#include "usage_report.h"

#include "imanager.h"
#include "test_times.h"

#include "common/imbridge_mod.h"
#include "common/kltcntrs_mod.h"
#include "common/request_packet.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace guardsvc::usage {
namespace {

constexpr char kRoiKey[] = "Software\\Qimra Software\\Qimra ROI";
constexpr uint16_t kPacketType = 7842;
// Offsets inside a block: entries start at 276 and follow every 80 bytes. BuildPacket writes up to
// six, so a block needs at least 276 + 480 = 756 bytes.
constexpr size_t kEntriesAt = 276, kEntryBytes = 80;

// Writes the low byte first whatever the machine's own order, so 7842 (0x1EA2) becomes A2 1E. The
// caller must have sized the buffer.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// FILETIME counts 100 ns steps, so 10000 of them make a millisecond. A date that does not convert
// gives 0.
int64_t Milliseconds(const SYSTEMTIME& t) {
    FILETIME f{};
    if (!SystemTimeToFileTime(&t, &f))
        return 0;
    return static_cast<int64_t>((uint64_t(f.dwHighDateTime) << 32 | f.dwLowDateTime) / 10000);
}

bool SameDay(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay;
}

} // namespace

// Stops at zero, so a counter that was reset shows no increase instead of wrapping to a huge
// value: 5 minus 8 gives 0.
Counters Minus(const Counters& a, const Counters& b) {
    Counters r;
    for (unsigned i = 0; i < kCounters; ++i)
        r.value[i] = a.value[i] > b.value[i] ? a.value[i] - b.value[i] : 0;
    return r;
}

void Add(Counters& a, const Counters& b) {
    for (unsigned i = 0; i < kCounters; ++i)
        a.value[i] += b.value[i];
}

// Turns running daily counters into the increase since the last sample. Across midnight the closed
// day's total is added first: with a last value of 40, a day that ended at 50 and 3 so far today,
// the sample is 53 - 40 = 13. A full series refuses the sample and leaves last_ alone.
bool Series::Store(const Counters& current, const Counters* previousDay, const SYSTEMTIME& now) {
    if (samples_.size() >= kMaxSamples)
        return false;
    Counters sum = current;
    if (previousDay)
        Add(sum, *previousDay);
    Counters sample = Minus(sum, last_);
    sample.time = now;
    samples_.push_back(sample);
    // The new day's own count, not the sum, because the next reading continues from it.
    last_ = current;
    return true;
}

void Series::DropOldest(size_t n) {
    samples_.erase(samples_.begin(), samples_.begin() + std::min(n, samples_.size()));
}

// For a period of 3600000 ms this accepts 3420000 to 3780000, both ends included.
bool InWindow(int64_t elapsedMs, uint32_t periodMs) {
    // 0.95 and 1.05 periods as exact integers: 20 * elapsed within 19 and 21 periods.
    const int64_t e = elapsedMs * 20, p = static_cast<int64_t>(periodMs);
    return e >= 19 * p && e <= 21 * p;
}

std::vector<uint8_t> BuildPacket(const Modules& m, const std::vector<Counters>& samples, size_t n) {
    namespace rp = common::request_packet;
    // Holds n to the samples there are and to the packet limit, so the loop below stays inside
    // both buffers.
    n = std::min({n, samples.size(), size_t(kMaxBlocksPerPacket)});
    const size_t size = kHeaderBytes + kBlockBytes * n;
    std::vector<uint8_t> b(size, 0);
    Put32(b, rp::kOffSignature, rp::kSignature);
    Put16(b, rp::kOffType, kPacketType);
    Put16(b, rp::kOffVersion, rp::kVersion);
    // The size field has 16 bits, so header and blocks together must stay below 65536 bytes;
    // raising the block limit has to respect that.
    Put16(b, rp::kOffSize, static_cast<uint16_t>(size));
    Put32(b, 36, 2);
    Put32(b, 40, 3);
    Put32(b, 44, 1);
    Put32(b, 116, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) {
        const Counters& s = samples[i];
        const size_t block = kHeaderBytes + kBlockBytes * i;
        FILETIME ft{};
        SystemTimeToFileTime(&s.time, &ft);
        Put32(b, block + 12, ft.dwLowDateTime);
        Put32(b, block + 16, ft.dwHighDateTime);
        uint32_t entries = 0;
        // Appends one entry as pairs of offset and value. Fields not listed stay zero from the
        // buffer's creation, and a module that is absent leaves no gap, since the next entry takes
        // its place.
        auto entry = [&](std::initializer_list<std::pair<size_t, uint32_t>> fields) {
            const size_t at = block + kEntriesAt + kEntryBytes * entries++;
            for (auto [off, v] : fields)
                Put32(b, at + off, v);
        };
        const uint32_t* c = s.value;
        if (m.files)
            entry({{0, 0}, {4, 0}, {8, 0}, {12, c[0]}});
        if (m.mail)
            entry({{0, 0}, {4, 2}, {8, 1}, {12, c[1]}});
        if (m.contentFilter)
            entry({{0, 0}, {4, 13}, {8, 1}, {12, c[2]}});
        if (m.antiSpam) {
            entry({{0, 0}, {4, 15}, {8, 1}, {12, c[3]}});
            entry({{0, 1},
                   {4, 15},
                   {8, 1},
                   {12, 2},
                   {20, c[4]},
                   {28, c[7]},
                   {32, c[6]},
                   {52, c[5]},
                   {56, c[4]},
                   {60, c[7]}});
        }
        if (m.cPoint)
            entry({{0, 2}, {4, 8}, {8, c[8]}, {12, c[9]}});
        // Written last, because the number of entries depends on the modules present.
        Put32(b, block + 8, entries);
    }
    return b;
}

Reporter::Reporter(const Modules& modules, std::string installFolder)
    : modules_(modules), folder_(std::move(installFolder)) {}

// The stop event ends the thread's wait, and up to five seconds are allowed for a report in
// progress. The counter library and the handles are released after the thread has ended, because
// OnTimer uses them.
Reporter::~Reporter() {
    if (stop_)
        SetEvent(stop_);
    bool ended = true;
    if (thread_) {
        ended = WaitForSingleObject(thread_, 5000) == WAIT_OBJECT_0;
        CloseHandle(thread_);
    }
    if (!ended)
        return; // a thread inside a report keeps its handles to the process's end
    KLTCOUNT_MOD_Descargar();
    if (timer_)
        CloseHandle(timer_);
    if (stop_)
        CloseHandle(stop_);
}

// Defaults are one hour per sample and four per report. A missing value, a wrong type or a zero
// leaves the default, so the later divisions by the sample period are defined.
void Reporter::ReadConfigurationData() {
    samplePeriod_ = 3600000;
    reportPeriod_ = 14400000;
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRoiKey, 0, KEY_QUERY_VALUE, &k) == ERROR_SUCCESS) {
        DWORD v = 0, size = sizeof v, type = 0;
        if (RegQueryValueExA(k, "ROI_DatAdqPeriod", nullptr, &type, reinterpret_cast<BYTE*>(&v),
                             &size) == ERROR_SUCCESS &&
            type == REG_DWORD && v)
            samplePeriod_ = v;
        size = sizeof v;
        if (RegQueryValueExA(k, "ROI_RptPeriod", nullptr, &type, reinterpret_cast<BYTE*>(&v),
                             &size) == ERROR_SUCCESS &&
            type == REG_DWORD && v)
            reportPeriod_ = v;
        RegCloseKey(k);
    }
    // Keeps a report longer than a sample: 7200000 against 3600000 makes the report period
    // 14400000.
    if (samplePeriod_ >= reportPeriod_)
        reportPeriod_ = samplePeriod_ * 2;
}

// Day 0 is today and 1 is yesterday. Result 13 counts as a zero reading; another error fails the
// whole call and clears `out`, so no half-read set is used.
bool Reporter::ReadCounters(int day, Counters& out) {
    out = Counters{};
    bool ok = false;
    if (KLTCOUNT_MOD_Inicializar(nullptr, folder_.c_str(), 0, nullptr) == 0) {
        if (KLTCOUNT_MOD_IsDLLVersionCompatible(1, 0, 0, 2) == 0 &&
            KLTCOUNT_MOD_Initialize() == 0) {
            ok = true;
            for (unsigned i = 0; i < kCounters; ++i) {
                uint32_t v = 0;
                int r = KLTCOUNT_MOD_GetDailyCounterValue(kCounterIds[i][0], kCounterIds[i][1],
                                                          static_cast<uint32_t>(day), &v);
                if (r != 0 && r != 13)
                    ok = false;
                out.value[i] = r == 0 ? v : 0;
            }
            KLTCOUNT_MOD_Finalize();
        }
    }
    if (!ok)
        out = Counters{};
    return ok;
}

HRESULT Reporter::Initialize() {
    series_.Clear();
    series_.SetLast(Counters{});
    ReadConfigurationData();
    // The baseline: the increases start from the counters as they are now.
    Counters now{};
    ReadCounters(0, now);
    series_.SetLast(now);
    GetLocalTime(&lastRead_);
    haveRead_ = true;
    firstPending_ = true;
    SYSTEMTIME utc{};
    GetSystemTime(&utc);
    // Spreads the first report over machines by the clock's milliseconds. With the default ratio
    // of 4, 503 ms gives 503 % 4 + 1 = 4 samples.
    threshold_ = utc.wMilliseconds % std::max<uint32_t>(1, reportPeriod_ / samplePeriod_) + 1;
    if (!timer_)
        timer_ = CreateWaitableTimerA(nullptr, FALSE, "TemporizadorROIAntivirus");
    if (!stop_)
        stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!timer_ || !stop_)
        return E_FAIL;
    std::minstd_rand draw(GetTickCount());
    const double r = static_cast<double>(draw() % 32768) / 32767.0;
    const DWORD period = TestTime("roi_period", samplePeriod_);
    LARGE_INTEGER due;
    // r lies between 0 and 1, so the first sample falls between half and one and a half periods
    // from now; r = 0.25 with one hour gives 75 minutes. The minus sign makes the time relative.
    due.QuadPart = -static_cast<LONGLONG>((1.5 - r) * period * 10000.0);
    // Zero would be read as an absolute time.
    if (due.QuadPart == 0)
        due.QuadPart = -1;
    if (!SetWaitableTimer(timer_, &due, static_cast<LONG>(std::min<DWORD>(period, 0x7FFFFFFF)),
                          nullptr, nullptr, FALSE))
        return E_FAIL;
    if (!thread_)
        thread_ = CreateThread(
            nullptr, 2048,
            [](LPVOID p) -> DWORD {
                auto* self = static_cast<Reporter*>(p);
                // Stop comes first because the wait reports the lowest signalled index, so it wins
                // over a timer that expires together with it.
                HANDLE waits[2] = {self->stop_, self->timer_};
                while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
                    self->OnTimer();
                return 0;
            },
            this, 0, nullptr);
    return thread_ ? S_OK : E_FAIL;
}

// Takes one sample. The gap and midnight tests both need the previous lastRead_, so it is replaced
// after them.
bool Reporter::AdquireData() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    if (series_.Count() && haveRead_ &&
        !InWindow(Milliseconds(now) - Milliseconds(lastRead_),
                  TestTime("roi_period", samplePeriod_)))
        series_.Clear(); // after a suspension or a clock change: a new series
    Counters today{}, yesterday{};
    ReadCounters(0, today);
    const bool midnight = haveRead_ && !SameDay(now, lastRead_);
    if (midnight)
        ReadCounters(1, yesterday);
    lastRead_ = now;
    haveRead_ = true;
    return series_.Store(today, midnight ? &yesterday : nullptr, now);
}

// With the default periods a report is due at 4 samples, or earlier at threshold_ while the first
// one is pending. Forcing still needs at least one sample.
bool Reporter::NeedToReport(bool force) const {
    const size_t n = series_.Count();
    if (force)
        return n != 0;
    return (firstPending_ && n >= threshold_) || n >= reportPeriod_ / samplePeriod_ ||
           n >= kMaxSamples;
}

bool Reporter::SendReport() {
    // Cleared on the attempt, not on success, so a failed first report is retried under the
    // regular count.
    firstPending_ = false;
    if (!series_.Count())
        return false;
    // At most 12 blocks per packet, oldest first; the rest wait for the next report.
    const size_t n = std::min<size_t>(series_.Count(), kMaxBlocksPerPacket);
    std::vector<uint8_t> packet = BuildPacket(modules_, series_.Samples(), n);
    int r = WithInterfaceManager(
        folder_, [&](HANDLE im) { return IMBRIDGE_MOD_ImDispatchRequest(im, packet.data()); });
    if (r == -1)
        return false;
    // Samples are dropped after the request was dispatched; after a failure they stay and go out
    // with a later report.
    series_.DropOldest(n);
    return true;
}

void Reporter::OnTimer() {
    // A full backlog still reports, so that it can drain.
    AdquireData();
    if (NeedToReport(false))
        SendReport();
}

// S_FALSE means nothing was due, E_FAIL that sending failed and the samples were kept.
HRESULT Reporter::RequestReport(bool force) {
    if (!NeedToReport(force))
        return S_FALSE;
    return SendReport() ? S_OK : E_FAIL;
}

} // namespace guardsvc::usage
