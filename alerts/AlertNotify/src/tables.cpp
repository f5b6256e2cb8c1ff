#include "tables.h"

#include "platform/win32.h"

#include <atomic>

namespace alertnotify {
namespace {

std::atomic<Formatter> g_tables[2][kMaxKind + 1];

std::atomic<Formatter>* Slot(TableId table, int kind) {
    if (kind < 1 || kind > kMaxKind)
        return nullptr;
    return &g_tables[table == TableId::Net ? 0 : 1][kind];
}

} // namespace

int ClassifyEvent(int type, int subtype) {
    auto pick = [&](std::initializer_list<int> kinds, int first) {
        const int index = subtype - first;
        if (index < 0 || index >= int(kinds.size()))
            return 0;
        return *(kinds.begin() + index);
    };
    if (type == 7819)
        return pick({1, 2, 3, 4, 30, 31}, 1);
    if (type >= 7820 && type <= 7825)
        return 5 + (type - 7820);
    if (type == 7826)
        return pick({11, 12, 13, 32}, 1);
    if (type >= 7827 && type <= 7832)
        return 14 + (type - 7827);
    if (type == 7833)
        return pick({20, 21}, 1);
    if (type == 7836)
        return pick({24, 23}, 0);
    if (type >= 7837 && type <= 7839)
        return 26 + (type - 7837);
    if (type == 7841)
        return 29;
    if (type == 7842)
        return subtype == 0 ? 25 : 0;
    return 0;
}

int RegisterFormatter(TableId table, int kind, Formatter formatter) {
    std::atomic<Formatter>* slot = Slot(table, kind);
    if (!slot || !formatter)
        return 0;
    Formatter empty = nullptr;
    return slot->compare_exchange_strong(empty, formatter) ? 0 : E_FAIL;
}

Formatter FindFormatter(TableId table, int kind) {
    std::atomic<Formatter>* slot = Slot(table, kind);
    return slot ? slot->load() : nullptr;
}

void ClearTable(TableId table) {
    for (int kind = 1; kind <= kMaxKind; ++kind)
        Slot(table, kind)->store(nullptr);
}

} // namespace alertnotify
