// The notifier's counters: the words of the counter blocks, the counters library and the
// counters message that follows each change.
#include "notify/notifier.h"

#include "malware/malware.h"
#include "notify/counters_calls.h"
#include "objects/analizable.h"
#include "session/session.h"

namespace scancore {

namespace {

// Counters library code that stands for a class's counter code when option 1794 is set.
uint32_t MappedCode(uint32_t code) {
    // Any code other than 1 and 3 becomes 6, including counter::kNone, so a mapped call is not
    // filtered out for lack of a code.
    return code == 1 ? 7 : code == 3 ? 9 : 6;
}

// Record word of an action's counter (actions 2..8), or none.
bool ActionWord(int action, uint32_t& word) {
    // Both quarantine actions share word 8. For an unlisted action, word is left unset and must
    // not be used.
    switch (action) {
    case action::kDisinfect:
        word = 4;
        return true;
    case action::kRename:
        word = 5;
        return true;
    case action::kDelete:
        word = 6;
        return true;
    case action::kMove:
        word = 7;
        return true;
    case action::kMoveQuarantine:
    case action::kCopyQuarantine:
        word = 8;
        return true;
    case action::kCopy:
        word = 9;
        return true;
    default:
        return false;
    }
}

} // namespace

void AnalysisNotifier::AddWord(uint32_t base, uint32_t word, uint32_t amount) {
    // A base or word outside the nine blocks is a class's own fault: nothing is written.
    if (base < kFirstBlockWord || word >= kBlockWords)
        return;
    // Base counts record words, so the three leading ones come off: base 33 with word 10 gives 30
    // + 10 = 40, word 10 of the second block. The earlier test keeps the subtraction from
    // wrapping.
    size_t index = size_t(base - kFirstBlockWord) + word;
    if (index >= sizeof counters_.blocks / sizeof counters_.blocks[0])
        return;
    std::atomic_ref<uint32_t>(counters_.blocks[index]).fetch_add(amount, std::memory_order_relaxed);
}

void AnalysisNotifier::CountersLibrary(uint32_t code, uint32_t value) {
    // Value is tested as well because a malware's counter code, which may also be kNone, is passed
    // there.
    if (!countersEnabled_ || code == counter::kNone || value == counter::kNone)
        return;
    CountersIncrement(session_, code, value);
}

// The flags are added to those already set and are not cleared here, so a message can also carry
// earlier changes. They are recorded even when the mask holds the message back.
bool AnalysisNotifier::SendCounters(uint32_t changeFlags) {
    std::atomic_ref<uint32_t>(counters_.changes).fetch_or(changeFlags, std::memory_order_relaxed);
    return Send(msg::kCounters, &counters_, true);
}

bool AnalysisNotifier::ObjectBegins() {
    return SendCounters(change::kObjectBegan);
}
bool AnalysisNotifier::ObjectEnds() {
    return SendCounters(change::kObjectEnded);
}

bool AnalysisNotifier::SetCurrentObject(const Text& path) {
    {
        // Callbacks run under the same lock, so none can read currentObject while the string
        // behind it is being replaced. The pointer holds until the next call.
        std::lock_guard<std::recursive_mutex> hold(lock_);
        current_ = path;
        counters_.currentObject = current_.c_str();
    }
    return SendCounters(change::kProgress);
}

bool AnalysisNotifier::CountAnalysed(Analizable& object) {
    return CountAnalysedAt(object.GetCounterBase(), object.GetReportCategory());
}

// The run total in analysed_ rises even when AddWord rejects the base, so it can exceed the sum of
// the blocks.
bool AnalysisNotifier::CountAnalysedAt(uint32_t base, uint32_t counterCode) {
    AddWord(base, counter::kAnalysed, 1);
    analysed_.fetch_add(1, std::memory_order_relaxed);
    CountersLibrary(counterCode, 0);
    // With option 1794 set, one object makes two library calls: code 3 is sent as 3 and again as
    // 9. An object without a code is sent only as 6.
    if (countersEnabled_ && session_.OptionInt(1794) != 0)
        CountersLibrary(MappedCode(counterCode), 0);
    return SendCounters(change::kCounter);
}

bool AnalysisNotifier::CountNotice(Analizable& object) {
    AddWord(object.GetCounterBase(), counter::kNotice, 1);
    CountersLibrary(MappedCode(object.GetReportCategory()), 19);
    return SendCounters(change::kCounter);
}

bool AnalysisNotifier::CountDetection(Analizable& object, Malware& malware) {
    int category = malware.GetCategory();
    // Categories 0 to 9 go to words 10 to 19, so category 3 adds to word 13. Others touch no word,
    // but the library call and the message still follow.
    if (category >= 0 && category < int(counter::kFirstIndexed - counter::kFirstCategory))
        AddWord(object.GetCounterBase(), counter::kFirstCategory + uint32_t(category), 1);
    CountersLibrary(object.GetReportCategory(), malware.GetCounterCode());
    return SendCounters(change::kCounter);
}

bool AnalysisNotifier::AddFound(Analizable& object, uint32_t n) {
    AddWord(object.GetCounterBase(), counter::kFound, n);
    return SendCounters(change::kCounter);
}

bool AnalysisNotifier::CountFlagged(Analizable& object) {
    AddWord(object.GetCounterBase(), counter::kFlagged, 1);
    return SendCounters(change::kCounter);
}

bool AnalysisNotifier::CountAction(Analizable& object, int action, uint32_t amount) {
    uint32_t word;
    // An action without a word changes no counter, though the counters message is still sent.
    if (ActionWord(action, word))
        AddWord(object.GetCounterBase(), word, amount);
    return SendCounters(change::kCounter);
}

bool AnalysisNotifier::CountByIndex(Analizable& object, uint32_t i) {
    // Accepts 0 to 9, which fill words 20 to 29, the end of the block.
    if (i < kBlockWords - counter::kFirstIndexed)
        AddWord(object.GetCounterBase(), counter::kFirstIndexed + i, 1);
    return SendCounters(change::kCounter);
}

bool AnalysisNotifier::CountNotAnalysed(int32_t code) {
    std::atomic_ref<uint32_t>(counters_.notAnalysed).fetch_add(1, std::memory_order_relaxed);
    notAnalysed_.fetch_add(1, std::memory_order_relaxed);
    int32_t none = 0;
    // The exchange succeeds only while the stored code is 0, so the first nonzero one wins even
    // between threads: failures 0, 5 and 7 count as three and keep 5.
    if (code != 0)
        firstFailure_.compare_exchange_strong(none, code, std::memory_order_relaxed);
    return SendCounters(change::kCounter);
}

} // namespace scancore
