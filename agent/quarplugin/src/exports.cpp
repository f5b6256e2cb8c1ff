// The fifteen exports of AgentQuar.dll. Every export but the first two answers 5 while the
// plug-in is not initialised; element exports hold the manager binding for their call.
#include "elements.h"
#include "plugin_state.h"
#include "reports.h"
#include "sigfile.h"

#include "common/trace.h"

#include <cstdlib>

namespace {

// The local shared pointer keeps the manager library loaded until f returns, even when another
// thread makes the last Finalize meanwhile. Exceptions end here because they must not cross the C
// boundary; the caller gets onException instead.
template <class F> int WithManager(F&& f, int onException = 10) {
    std::shared_ptr<agentquar::QuarManagerBinding> m = agentquar::Manager();
    if (!m)
        return 5;
    try {
        return f(*m);
    } catch (...) {
        return onException;
    }
}

} // namespace

extern "C" {

// Runs outside WithManager, since no binding exists yet. An exception gives the same -1 as a mutex
// or manager that could not be had.
int AgentQuar_Initialize() {
    try {
        return agentquar::Initialize();
    } catch (...) {
        return -1;
    }
}

int AgentQuar_Finalize() {
    try {
        return agentquar::Finalize();
    } catch (...) {
        return -1;
    }
}

int AgentQuar_AddQtineExclusion(int kind, const char* first, const char* second) {
    return WithManager([&](agentquar::QuarManagerBinding&) {
        // A null pointer may not be passed for %s, so the trace gets the text "NULL" instead.
        traza(35, "BEGIN: %s(%d, %s, %s)", "AgentQuar_AddQtineExclusion", kind,
              first ? first : "NULL", second ? second : "NULL");
        traza(35, "END %s(). Result Code: %d", "AgentQuar_AddQtineExclusion", -1);
        return -1;
    });
}

int AgentQuar_GetQElementInfo(const char* id, QTINE_ELEMENT_INFO** out) {
    return WithManager(
        [&](agentquar::QuarManagerBinding& m) { return agentquar::GetElementInfo(m, id, out); });
}

// Frees with this DLL's own C runtime, so callers should not use theirs. Null is accepted and
// gives 0. Call it before the last AgentQuar_Finalize: afterwards it answers 5 and frees nothing.
int AgentQuar_FreeQElementInfo(QTINE_ELEMENT_INFO* info) {
    return WithManager([&](agentquar::QuarManagerBinding&) {
        std::free(info);
        return 0;
    });
}

int AgentQuar_GetAllQElementsInfo(QTINE_ELEMENT_INFO_LIST** out) {
    return WithManager(
        [&](agentquar::QuarManagerBinding& m) {
            // The inner catch is there to trace the failure; the -1 given to WithManager keeps the
            // answer the same if the tracing throws too.
            try {
                return agentquar::GetAllElementsInfo(m, out);
            } catch (...) {
                traza(10, "GetAllInfo Exception");
                return -1;
            }
        },
        -1);
}

int AgentQuar_FreeQElementInfoList(QTINE_ELEMENT_INFO_LIST* list) {
    return WithManager([&](agentquar::QuarManagerBinding&) {
        if (list) {
            // The records are a block of their own, reachable only through the list, so they go
            // first.
            std::free(list->records);
            std::free(list);
        }
        return 0;
    });
}

int AgentQuar_Restore(const char* id, char* folder, int* sameFolder) {
    return WithManager([&](agentquar::QuarManagerBinding& m) {
        return agentquar::RestoreElement(m, id, folder, sameFolder);
    });
}

int AgentQuar_Delete(const char* id) {
    return WithManager(
        [&](agentquar::QuarManagerBinding& m) { return agentquar::DeleteElement(m, id); });
}

// Size is tested before the path: an element over 5242880 gives kAgentQuarTooLarge even when
// reportPath is null, which otherwise gives 3.
int AgentQuar_GenerateReportFile(const char* id, int dumpKind, const char* reportPath) {
    return WithManager([&](agentquar::QuarManagerBinding& m) {
        return agentquar::GenerateReportFile(m, id, dumpKind, reportPath);
    });
}

// Analysis status 2 sets only changed; 4, 8, 16 and 32 set both flags and run the quarantine scan
// inside this call, without returning its result.
int AgentQuar_ProccessQEARFile(const char* answerPath, int* changed, int* rescan) {
    return WithManager([&](agentquar::QuarManagerBinding& m) {
        return agentquar::ProcessAnswerFile(m, answerPath, changed, rescan);
    });
}

int AgentQuar_ScanQuarantine() {
    return WithManager([&](agentquar::QuarManagerBinding&) { return agentquar::ScanQuarantine(); });
}

int AgentQuar_SetConfig(const char* path, unsigned what) {
    return WithManager(
        [&](agentquar::QuarManagerBinding& m) { return agentquar::SetConfig(m, path, what); });
}

// The binding goes unused; the wrapper supplies the initialisation check and the exception
// barrier.
int AgentQuar_GetQuarantineFileDate(const char* path, SYSTEMTIME* date) {
    return WithManager(
        [&](agentquar::QuarManagerBinding&) { return agentquar::QuarantineFileDate(path, date); });
}

int AgentQuar_UpdateQuarantineFile(const char* path, SYSTEMTIME* date) {
    return WithManager([&](agentquar::QuarManagerBinding&) {
        return agentquar::UpdateQuarantineFile(path, date);
    });
}

} // extern "C"
