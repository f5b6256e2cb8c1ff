// Test control shared by the stand-ins: per export name, how many of the next calls fail, a
// value the calls answer instead, a delay, the call count and the recorded arguments; plus
// named settings that a stand-in reads where its answer is not a return value.
//
// Each stand-in holds one standin::Controls and exports
//     int <Name>_TestControl(int command, const char* name, long long value,
//                            char* buffer, unsigned size);
// which forwards to Controls::control. Tests loaded into the same process call it; product
// code never does.
#pragma once

#ifdef __cplusplus
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>
#endif

// Commands of <Name>_TestControl. Results are >= 0 on success, -1 for a bad command or name.
enum StandinCommand {
    STANDIN_RESET = 0,        // forget every setting, count and record (name ignored)
    STANDIN_FAIL_NEXT = 1,    // the next `value` calls of export `name` fail
    STANDIN_ANSWER = 2,       // calls of export `name` answer `value` until STANDIN_CLEAR
    STANDIN_CLEAR = 3,        // drop the fail count, answer and delay of export `name`
    STANDIN_DELAY_MS = 4,     // each call of export `name` first sleeps `value` milliseconds
    STANDIN_CALL_COUNT = 5,   // result: calls of export `name` so far
    STANDIN_RECORD_COUNT = 6, // result: records kept for export `name`
    STANDIN_RECORD = 7,       // copy record number `value` (0 = oldest kept) of `name` into
                              // buffer/size, always terminated; result: its full length
    STANDIN_SET = 8,          // set the named setting `name` to `value`
    STANDIN_UNSET = 9,        // remove the named setting `name`
};

#ifdef __cplusplus
namespace standin {

// Records kept per export; older ones are dropped first when a test never reads them.
constexpr size_t kMaxRecords = 4096;
// Longest delay a test may ask for, so a mistaken value cannot hang a test run.
constexpr long long kMaxDelayMs = 10000;

// What an export does on this call.
struct Decision {
    bool fail = false;               // answer the export's failure value
    std::optional<long long> answer; // answer this value instead of working
};

class Controls {
public:
    // Called first by every export: counts the call, sleeps a set delay, consumes one forced
    // failure. Thread-safe; while no export has a failure, answer or delay set, calls of
    // several threads share the lock and only count.
    Decision enter(const char* name);
    // Keeps a text of one call's arguments (or of what the call produced).
    void record(const char* name, std::string text);
    // A named setting, when a test has set it.
    std::optional<long long> setting(const char* name) const;
    // The body of <Name>_TestControl.
    int control(int command, const char* name, long long value, char* buffer, unsigned size);

private:
    struct Entry {
        long long fail_next = 0;
        std::optional<long long> answer;
        long long delay_ms = 0;
        std::atomic<long long> calls{0};
        std::deque<std::string> records; // the oldest dropped first, at no cost to the rest
    };
    // The entry of an export, found without building a text (every export call comes here);
    // exclusive lock held. Entries stay once made (a reset clears them), so that the shared
    // path can count on one found under the shared lock.
    Entry& entry(const char* name);
    // The entry under the shared lock, or null when it was not made yet.
    Entry* find(const char* name);
    mutable std::shared_mutex mu_;
    // Some export has a failure count, an answer or a delay: calls take the exclusive lock.
    std::atomic<bool> armed_{false};
    std::map<std::string, Entry, std::less<>> entries_;
    std::map<std::string, long long> settings_;
};

} // namespace standin
#endif
