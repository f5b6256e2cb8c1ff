// The run's client-callback dispatcher: owns the records handed to the callback, keeps the
// counters and progress, serialises the calls and remembers the caller's stop request. Every
// operation answers true (continue) or false (the caller asked to stop; sticky).
#pragma once

#include "core/text.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace scancore {

class AnalysisSystem;
class Analizable;
struct AnalizableInfo;
struct MalwareDetectionRecord;
struct MalwareInfo;
class Malware;

// Messages of the callback and their records (natural layout; size first).
namespace msg {
inline constexpr int kCounters = 1;
inline constexpr int kDetection = 2;
inline constexpr int kQuestion = 4;
inline constexpr int kYesNo = 16;
inline constexpr int kNotice = 32;
inline constexpr int kEvent = 64;
inline constexpr int kObjectResult = 128;
inline constexpr int kItemPhase = 512;
} // namespace msg

// Events of message 64.
namespace event {
inline constexpr int kBegin = 1;
inline constexpr int kEnd = 2;
inline constexpr int kWarning = 3;
inline constexpr int kError = 4;
} // namespace event

// Counter blocks of the counters record: nine blocks of 30 words, the first at record word 3.
inline constexpr uint32_t kFirstBlockWord = 3;
inline constexpr uint32_t kBlockWords = 30;
inline constexpr uint32_t kBlockCount = 9;
// Words of a block.
namespace counter {
inline constexpr uint32_t kAnalysed = 0;
inline constexpr uint32_t kFound = 1;
inline constexpr uint32_t kNotice = 2;
inline constexpr uint32_t kFlagged = 3;
inline constexpr uint32_t kFirstCategory = 10; // detections by malware category 0..9
inline constexpr uint32_t kFirstIndexed = 20;  // CountByIndex 0..9
inline constexpr uint32_t kNone = 0x2000000;   // "no counter code" of a class or a malware
} // namespace counter

// Change flags of the counters record.
namespace change {
inline constexpr uint32_t kObjectBegan = 1;
inline constexpr uint32_t kObjectEnded = 2;
inline constexpr uint32_t kCounter = 4;
inline constexpr uint32_t kProgress = 8;
} // namespace change

// Notice sent after a detection report whose flag the caller left set.
inline constexpr uint32_t kNoticeDetectionKept = 0x20001;
// Product whose five-item runs weigh the first item 80 of 100.
inline constexpr int32_t kWeightedProduct = 2001;

struct CountersRecord {
    uint32_t size;
    uint32_t changes; // 1 object began, 2 ended, 4 a counter changed, 8 progress/current object
    const char* currentObject;
    uint32_t blocks[9 * 30]; // word w of block k: blocks[30 * k + w]; "word 3 + n" = blocks[n]
    uint32_t notAnalysed;    // objects whose analysis failed before a verdict (CountNotAnalysed)
    uint32_t unused;
    uint32_t itemNumber; // from 1
    uint32_t itemCount;
    uint32_t itemProgress;
    uint32_t overallProgress;
};

struct DetectionReport { // message 2
    uint32_t size;
    const AnalizableInfo* object;
    const void* detail; // the detection's public record
    uint32_t flag;      // in/out, sent as 1
};

struct QuestionRecord { // message 4
    uint32_t size;
    const AnalizableInfo* object;
    uint32_t kind;
    uint32_t action;  // in/out
    uint32_t flag;    // in/out: apply to the following detections
    uint8_t data[52]; // the first 52 bytes of the detection's public record (32-bit layout)
    uint32_t allowed;
};

struct YesNoRecord {
    uint32_t size;
    uint32_t answer;
};
struct NoticeRecord {
    uint32_t size;
    uint32_t code;
};
struct EventRecord {
    uint32_t size;
    uint32_t event;
    uint32_t value;
};
struct ObjectResultRecord { // message 128
    uint32_t size;
    const AnalizableInfo* object;
    uint32_t count;
    const void* chain;
    const uint8_t* detail;
    uint32_t detailLength;
};
struct ItemPhaseRecord {
    uint32_t size;
    uint32_t type;
    uint32_t phase; // 1 begins, 2 ends
};

// Extra data of mail objects ({length, bytes}).
struct ExtraData {
    uint32_t length;
    const uint8_t* bytes;
};

class AnalysisNotifier {
public:
    explicit AnalysisNotifier(AnalysisSystem& session);
    ~AnalysisNotifier();
    AnalysisNotifier(const AnalysisNotifier&) = delete;
    AnalysisNotifier& operator=(const AnalysisNotifier&) = delete;

    bool Stopped() const { return stop_; }
    // Scan type (option 32769) as it was when the run began.
    int32_t ScanType() const { return scanType_; }

    bool SendEvent(int event, uint32_t value);
    bool ItemBegin(uint32_t type);
    bool ItemEnd(uint32_t type);
    bool ItemDone();
    void SetItemCount(uint32_t n);
    bool ObjectBegins();
    bool ObjectEnds();
    bool SetCurrentObject(const Text& path);

    // Counters; the counter base is the object's first word in the counters record (its
    // GetCounterBase), the block words follow it.
    bool CountAnalysed(Analizable& object);
    bool CountAnalysedAt(uint32_t base, uint32_t counterCode);
    bool CountNotice(Analizable& object);
    bool CountDetection(Analizable& object, Malware& malware);
    bool AddFound(Analizable& object, uint32_t n);
    bool CountFlagged(Analizable& object);
    bool CountAction(Analizable& object, int action, uint32_t amount = 1); // actions 2..8
    bool CountByIndex(Analizable& object, uint32_t i);                     // word 20 + i
    // An object whose analysis failed with `code` before it had a verdict: counted in
    // notAnalysed; the first such code of the run is kept.
    bool CountNotAnalysed(int32_t code);

    // Objects counted as analysed and as not analysed in this run (every block together),
    // and the code of the first object that was not analysed (0 when none).
    uint32_t AnalysedObjects() const { return analysed_.load(std::memory_order_relaxed); }
    uint32_t NotAnalysedObjects() const { return notAnalysed_.load(std::memory_order_relaxed); }
    int32_t FirstFailure() const { return firstFailure_.load(std::memory_order_relaxed); }

    bool ReportObject(const AnalizableInfo* info, const void* detail); // message 2
    bool Ask(const AnalizableInfo* info, const void* data52, uint32_t kind, uint32_t allowed,
             uint32_t& action, bool& applyToAll); // message 4
    bool AskYesNo();                              // message 16
    void Notice(uint32_t code);                   // message 32
    bool ReportResult(const AnalizableInfo* info, uint32_t count, const void* chain,
                      const ExtraData* extra, const MalwareInfo* detection); // message 128

    // Progress levels of nested walks (only on the thread that created the notifier).
    void PushLevel(uint32_t weight);
    bool SetLevelProgress(uint32_t value);
    void PopLevel();
    class Level { // pushes a level for its scope
    public:
        Level(AnalysisNotifier& n, uint32_t weight);
        ~Level();

    private:
        AnalysisNotifier& n_;
        bool active_;
    };

    const CountersRecord& Counters() const { return counters_; }

private:
    struct LevelEntry {
        uint32_t value;
        uint32_t weight;
    };

    // Calls the callback under the notifier lock; an exception counts as 0.
    int Notify(int message, void* record);
    bool MaskHas(int message);
    // Sends when the mask allows; a nonzero answer sets the stop flag. Answers continue when
    // the message is masked off and maskedAnswersContinue, else from the stop flag.
    bool Send(int message, void* record, bool maskedAnswersContinue);
    bool SendCounters(uint32_t changeFlags);
    void AddWord(uint32_t base, uint32_t word, uint32_t amount);
    void CountersLibrary(uint32_t code, uint32_t value);
    void SetItemProgress(uint32_t p);
    uint32_t CombinedLevels() const;
    void ResetLevels();

    AnalysisSystem& session_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> analysed_{0}, notAnalysed_{0};
    std::atomic<int32_t> firstFailure_{0};
    CountersRecord counters_{};
    ItemPhaseRecord phase_{};
    Text current_;
    std::vector<LevelEntry> levels_;
    size_t top_ = 0;
    DWORD creatorThread_ = 0;
    bool countersEnabled_ = false;
    int32_t scanType_ = 0;
    std::recursive_mutex lock_;
};

} // namespace scancore
