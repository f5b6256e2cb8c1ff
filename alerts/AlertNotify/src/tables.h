// Classification of an event into an alert kind (1 to 32) and the two process-wide formatter
// tables, filled by Initialize and emptied by Finalize. Lookups take no lock.
#pragma once

#include "formatters.h"

namespace alertnotify {

inline constexpr int kMaxKind = 32;

// The alert kind of a packet type and subtype; 0 when it has none.
int ClassifyEvent(int type, int subtype);

enum class TableId { Net, Mail };

// 0 when entered; 0 and nothing entered for a kind out of range or a null formatter; E_FAIL
// when the kind has a formatter already (it keeps it).
int RegisterFormatter(TableId table, int kind, Formatter formatter);
Formatter FindFormatter(TableId table, int kind);
void ClearTable(TableId table);

} // namespace alertnotify
