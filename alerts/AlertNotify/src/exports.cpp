// The four exports of AlertNotify.dll (see AlertNotify.h). None throws.
#include "AlertNotify.h"

#include "binding.h"
#include "locks.h"
#include "records.h"
#include "tables.h"
#include "texts.h"

namespace alertnotify {
namespace {

// Steps 1 to 3 of Initialize for one table: under the initialisation lock, bind AlertSend
// when it is not bound; then fill the table.
bool FillTable(TableId table) {
    {
        // The initialisation lock is taken before the access lock, which BindAlertSend takes
        // inside this block. EmptyTable keeps the same order.
        ProcessLock lock(kInitLockBase, kInitLockWaitMs);
        if (!lock.owned())
            return false;
        // A failed binding does not stop the table from being filled. DoAlert answers E_FAIL as
        // long as nothing is bound.
        if (!AlertSendBound())
            BindAlertSend();
    }
    if (table == TableId::Net)
        for (int kind : kNetKinds)
            RegisterFormatter(table, kind, NetFormatter(kind));
    else
        for (int kind : kMailKinds)
            RegisterFormatter(table, kind, MailFormatter(kind));
    return true;
}

void EmptyTable(TableId table) {
    ProcessLock lock(kInitLockBase, kInitLockWaitMs);
    if (!lock.owned())
        return;
    // Released before the table is cleared, so DoAlert already stops at its binding test. The lock
    // stays held during the wait for running threads.
    ReleaseAlertSend();
    ClearTable(table);
}

int DoAlert(TableId table, const void* context, const void* event) {
    try {
        if (!context || !event)
            return E_FAIL;
        const auto* ctx = static_cast<const ImAlertContext*>(context);
        const AlertTexts texts(ctx->language);
        if (!AlertSendBound())
            return E_FAIL;
        const EventReader header = EventReader::FromHeader(static_cast<const uint8_t*>(event));
        const int kind = ClassifyEvent(header.type(), header.subtype());
        if (kind == 0)
            return E_FAIL;
        Formatter f = FindFormatter(table, kind);
        if (!f)
            return E_FAIL;
        // The formatter's own result is not passed on: the answer is 0 once it has run, even if it
        // refused the event.
        f(ctx, static_cast<const uint8_t*>(event), texts);
        return 0;
    } catch (...) {
        return E_FAIL;
    }
}

} // namespace
} // namespace alertnotify

using namespace alertnotify;

extern "C" {

// The round for the mail table finds the library bound by the first one, or tries to bind it
// again.
int Initialize(void) {
    try {
        if (!FillTable(TableId::Net) || !FillTable(TableId::Mail))
            return E_FAIL;
        return 0;
    } catch (...) {
        return E_FAIL;
    }
}

// The first call releases the library for both tables. The answer is 0 even when a lock was not
// obtained.
int Finalize(void) {
    try {
        EmptyTable(TableId::Net);
        EmptyTable(TableId::Mail);
    } catch (...) {
    }
    return 0;
}

int DoNetAlert(const void* context, const void* event) {
    return DoAlert(TableId::Net, context, event);
}

int DoMailAlert(const void* context, const void* event) {
    return DoAlert(TableId::Mail, context, event);
}

} // extern "C"
