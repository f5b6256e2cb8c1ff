// Element reports for the analysis laboratory, the merge of its answers, and the quarantine
// scan an answer may ask for.
#pragma once

#include "plugin_state.h"

namespace agentquar {
int GenerateReportFile(QuarManagerBinding& m, const char* id, int dumpKind, const char* reportPath);
int ProcessAnswerFile(QuarManagerBinding& m, const char* answerPath, int* changed, int* rescan);
int ScanQuarantine();
} // namespace agentquar
