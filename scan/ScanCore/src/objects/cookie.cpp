// The cookie file kind.
#include "objects/cookie_kind.h"

#include "objects/engine_calls.h"

namespace scancore {

CookieAnalizable::CookieAnalizable(EA_WORD content, AnalysisSystem& session,
                                   AnalysisNotifier& notifier, CpuLimiterClient* runContext,
                                   uint32_t objectClass)
    : Analizable(content, session, notifier, runContext, objectClass, objkind::kCookieStore, 0) {
    Text display, full;
    // InfoText writes its output only on success, so a name that cannot be read stays empty and is
    // passed to SetNames that way.
    ea::InfoText(session_, content_, 1, display);
    ea::InfoText(session_, content_, 2, full);
    SetNames(display, full);
}

} // namespace scancore
