// Test library standing in for the quarantine plug-in: each of its fifteen exports appends its
// name to <machine root>/agentquar.log; AgentQuar_Initialize answers the number in the root's
// agentquar.init file (0 when there is none). Built once whole and once without
// AgentQuar_ProccessQEARFile (AGENTQUAR_LACKING).
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string RootFile(const char* name) {
    const char* root = std::getenv("WINLAYER_ROOT");
    return std::string(root ? root : "/tmp") + "/" + name;
}

int Record(const char* name) {
    if (FILE* f = std::fopen(RootFile("agentquar.log").c_str(), "a")) {
        std::fprintf(f, "%s\n", name);
        std::fclose(f);
    }
    return 0;
}

} // namespace

#define RECORDING_EXPORT(name)                                                                     \
    extern "C" __attribute__((visibility("default"))) int name() {                                 \
        return Record(#name);                                                                      \
    }

extern "C" __attribute__((visibility("default"))) int AgentQuar_Initialize() {
    Record("AgentQuar_Initialize");
    int answer = 0;
    if (FILE* f = std::fopen(RootFile("agentquar.init").c_str(), "r")) {
        if (std::fscanf(f, "%d", &answer) != 1)
            answer = 0;
        std::fclose(f);
    }
    return answer;
}
RECORDING_EXPORT(AgentQuar_Finalize)
RECORDING_EXPORT(AgentQuar_AddQtineExclusion)
RECORDING_EXPORT(AgentQuar_Restore)
RECORDING_EXPORT(AgentQuar_Delete)
RECORDING_EXPORT(AgentQuar_GenerateReportFile)
RECORDING_EXPORT(AgentQuar_GetQElementInfo)
RECORDING_EXPORT(AgentQuar_FreeQElementInfo)
RECORDING_EXPORT(AgentQuar_GetAllQElementsInfo)
RECORDING_EXPORT(AgentQuar_FreeQElementInfoList)
RECORDING_EXPORT(AgentQuar_SetConfig)
RECORDING_EXPORT(AgentQuar_GetQuarantineFileDate)
RECORDING_EXPORT(AgentQuar_UpdateQuarantineFile)
RECORDING_EXPORT(AgentQuar_ScanQuarantine)
#ifndef AGENTQUAR_LACKING
RECORDING_EXPORT(AgentQuar_ProccessQEARFile)
#endif
