// The alert formatters: one per alert kind and table, composing the text from the call's
// string table and the event's fields, then handing it to the delivery.
#pragma once

#include "records.h"
#include "texts.h"

#include <cstdint>

namespace alertnotify {

// A formatter: 0 after it handed the alert on (or found nothing to send where that is not a
// refusal), E_FAIL for a missing record or an event it does not report.
using Formatter = int (*)(const ImAlertContext* ctx, const uint8_t* event, const AlertTexts& t);

// Kinds with a formatter, per table.
inline constexpr int kNetKinds[] = {1, 2, 4, 7, 9, 8, 14, 26};
inline constexpr int kMailKinds[] = {1, 2, 4, 7, 9, 8, 12, 14, 26};

// The formatter of `kind` for the network-message table or the mail table; null when none.
Formatter NetFormatter(int kind);
Formatter MailFormatter(int kind);

} // namespace alertnotify
