// The cookie file kind: a browser's cookie file (or one element of a cookie list) analysed as
// a file that the system-areas walk found.
#pragma once

#include "objects/analizable.h"

namespace scancore {

class CookieAnalizable : public Analizable {
public:
    // Names from information 1 and 2 of the content.
    CookieAnalizable(EA_WORD content, AnalysisSystem& session, AnalysisNotifier& notifier,
                     CpuLimiterClient* runContext, uint32_t objectClass);

    uint32_t GetCounterBase() override { return 243; }
    uint32_t GetObjectAnswers() override { return 0x0C; }
    uint32_t GetReportCategory() override { return 1; }
    bool IsReported() override { return reported_; }
    void SetReported() override { reported_ = true; }
    bool AllowsRestartOperations() override { return true; }

private:
    bool reported_ = false;
};

} // namespace scancore
