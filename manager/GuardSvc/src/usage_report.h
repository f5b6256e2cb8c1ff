// Usage reporting: ten daily counters of the counters library KLTCNTRS.DLL sampled at a fixed
// rhythm, each sample the increase since the previous one, and every few samples the collected
// increases sent to the local interface manager as one packet (type 7842). Only counts and
// times leave the service: no names, paths or users.
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <string>
#include <cstdint>
#include <vector>

namespace guardsvc::usage {

inline constexpr unsigned kCounters = 10;
inline constexpr unsigned kMaxSamples = 24;
inline constexpr unsigned kMaxBlocksPerPacket = 12; // what the 16-bit size field describes
inline constexpr size_t kHeaderBytes = 120;
inline constexpr size_t kBlockBytes = 5396;

// (group, item) of each counter.
inline constexpr uint32_t kCounterIds[kCounters][2] = {
    {0, 0}, {2, 0}, {23, 0}, {12, 0}, {12, 6}, {12, 27}, {12, 25}, {12, 26}, {27, 18}, {27, 23}};

struct Counters {
    SYSTEMTIME time{};
    uint32_t value[kCounters] = {};
};
// Counter by counter: a - b, 0 where b is larger; a zero time.
Counters Minus(const Counters& a, const Counters& b);
void Add(Counters& a, const Counters& b);

// Which modules are installed: files, mail, content filter, anti-spam, CPoint.
struct Modules {
    bool files = false, mail = false, contentFilter = false, antiSpam = false, cPoint = false;
};

// Samples waiting to be reported, oldest first, and the absolute counters of the last one.
class Series {
public:
    // sample := current (+ previousDay) - last; false when 24 are waiting.
    bool Store(const Counters& current, const Counters* previousDay, const SYSTEMTIME& now);
    void Clear() { samples_.clear(); }
    // Drops the oldest n (the ones a report sent).
    void DropOldest(size_t n);
    size_t Count() const { return samples_.size(); }
    const std::vector<Counters>& Samples() const { return samples_; }
    void SetLast(const Counters& c) { last_ = c; }

private:
    std::vector<Counters> samples_;
    Counters last_{};
};

// True when `elapsedMs` lies within 0.95 to 1.05 sample periods, both included.
bool InWindow(int64_t elapsedMs, uint32_t periodMs);
// The packet of the first n samples (at most 12).
std::vector<uint8_t> BuildPacket(const Modules& modules, const std::vector<Counters>& samples,
                                 size_t n);

// The reporter of the service: timer "TemporizadorROIAntivirus" and its thread.
class Reporter {
public:
    explicit Reporter(const Modules& modules, std::string installFolder);
    ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    HRESULT Initialize();
    void CambiarInformacionModulos(const Modules& m) { modules_ = m; }
    // Reports now when there is something to report (force) or when it is due.
    HRESULT RequestReport(bool force);

    // One firing (the thread's step, also for tests): read, store, report when due.
    void OnTimer();
    const Series& Waiting() const { return series_; }
    uint32_t SamplePeriod() const { return samplePeriod_; }
    uint32_t ReportPeriod() const { return reportPeriod_; }
    uint32_t Threshold() const { return threshold_; }

private:
    bool AdquireData();
    bool ReadCounters(int day, Counters& out);
    bool NeedToReport(bool force) const;
    bool SendReport();
    void ReadConfigurationData();

    Modules modules_;
    std::string folder_;
    Series series_;
    SYSTEMTIME lastRead_{};
    bool haveRead_ = false;
    uint32_t samplePeriod_ = 3600000, reportPeriod_ = 14400000;
    bool firstPending_ = true;
    uint32_t threshold_ = 1;
    HANDLE timer_ = nullptr, stop_ = nullptr, thread_ = nullptr;
};

} // namespace guardsvc::usage
