// Progress of the run: the current item's progress (never going back within an item), the
// overall progress over the items, and the stack of levels of nested walks.
#include "notify/notifier.h"

#include "session/session.h"

#include <algorithm>

namespace scancore {

namespace {

// Weights of the five items of a run of the weighted product.
constexpr uint32_t kWeightedItems = 5;
constexpr uint32_t kItemWeights[kWeightedItems] = {80, 5, 5, 5, 5};

} // namespace

void AnalysisNotifier::SetItemCount(uint32_t n) {
    counters_.itemCount = n;
}

void AnalysisNotifier::SetItemProgress(uint32_t p) {
    p = std::min(p, 100u);
    p = std::max(p, counters_.itemProgress);
    uint32_t n = counters_.itemNumber, count = counters_.itemCount;
    uint64_t overall = 0;
    if (count == kWeightedItems && session_.ProductCode() == kWeightedProduct) {
        for (uint32_t i = 0; i + 1 < n && i < kWeightedItems; ++i)
            overall += kItemWeights[i];
        if (n >= 1 && n <= kWeightedItems)
            overall += uint64_t(kItemWeights[n - 1]) * p / 100;
    } else if (count != 0) {
        // Without an item count there is nothing to spread the progress over.
        overall = (100ull * (n ? n - 1 : 0) + p) / count;
    }
    counters_.itemProgress = p;
    counters_.overallProgress = uint32_t(std::min<uint64_t>(overall, 100));
}

void AnalysisNotifier::ResetLevels() {
    levels_.assign(1, LevelEntry{0, 100});
    top_ = 0;
}

void AnalysisNotifier::PushLevel(uint32_t weight) {
    ++top_;
    if (levels_.size() < top_ + 2)
        levels_.resize(top_ + 2, LevelEntry{0, 100});
    levels_[top_] = LevelEntry{0, weight};
}

bool AnalysisNotifier::SetLevelProgress(uint32_t value) {
    levels_[top_].value = std::min(value, 100u);
    uint64_t c = 0;
    for (size_t i = top_ + 1; i-- > 0;)
        c = (c + levels_[i].value) * levels_[i].weight / 100;
    SetItemProgress(uint32_t(std::min<uint64_t>(c, 100)));
    return SendCounters(change::kProgress);
}

void AnalysisNotifier::PopLevel() {
    if (top_ == 0)
        return; // level 0 is never popped
    SetLevelProgress(100);
    LevelEntry& below = levels_[top_ - 1];
    below.value = std::min(below.value + levels_[top_].weight, 100u);
    --top_;
    uint64_t a = 100, sum = 0;
    for (size_t i = 0; i <= top_; ++i) {
        a = a * levels_[i].weight / 100;
        sum += levels_[i].value * a / 100;
    }
    SetItemProgress(uint32_t(std::min<uint64_t>(sum, 100)));
}

bool AnalysisNotifier::ItemDone() {
    bool go = true;
    if (MaskHas(msg::kCounters)) {
        SetItemProgress(100);
        go = SendCounters(change::kProgress);
    }
    counters_.itemNumber++;
    counters_.itemProgress = 0;
    ResetLevels();
    return go;
}

AnalysisNotifier::Level::Level(AnalysisNotifier& n, uint32_t weight)
    : n_(n), active_(GetCurrentThreadId() == n.creatorThread_) {
    if (active_)
        n_.PushLevel(weight);
}

AnalysisNotifier::Level::~Level() {
    if (active_)
        n_.PopLevel();
}

} // namespace scancore
