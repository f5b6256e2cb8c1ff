// The process-wide state of AgentQuar.dll: the initialisation count under a critical section,
// the bound quarantine manager, and the cross-process mutex "RZQTINE", which one owner thread
// of the plug-in takes (waiting up to 60 s, or less through AGENTQUAR_TEST_LOCK_WAIT_MS) and
// holds until the last finalisation, whichever thread calls it.
#pragma once

#include "quarantine/element_records.h"

#include <cstdint>
#include <memory>
#include <string>

namespace agentquar {

// The quarantine manager's calls this plug-in makes. The two report calls are looked up
// without being required (null while the manager lacks them).
struct QuarManagerBinding {
    HMODULE module = nullptr;
    int (*Initialize)(int, const char*) = nullptr;
    int (*Finalize)() = nullptr;
    int (*SetConfigInt)(uint32_t, uint32_t) = nullptr;
    int (*SetConfigString)(uint32_t, const char*) = nullptr;
    void* (*Open)(const UUID*) = nullptr;
    int (*GetSummaryInfo)(void*, QELEMENT_SUMMARY_INFO*) = nullptr;
    int (*Close)(void*) = nullptr;
    intptr_t (*FindFirstQE)(const void*, UUID*) = nullptr;
    int (*FindNextQE)(intptr_t, UUID*) = nullptr;
    int (*FindQEClose)(intptr_t) = nullptr;
    int (*Remove)(const UUID*) = nullptr;
    int (*Restore)(const UUID*, char*, uint32_t) = nullptr;
    int (*GenerateQERDump)(void*, const char*, int) = nullptr;
    int (*MergeQERInfo)(const char*, const void*, UUID*) = nullptr;
};

// 0, 6 not an administrator, -1 the mutex or the manager could not be had.
int Initialize();
// 0, or -1 when not initialised.
int Finalize();
// The binding while initialised, else null (the element exports then answer 5).
std::shared_ptr<QuarManagerBinding> Manager();

std::string InstallFolder(); // trailing backslash; empty when unknown
// One pair of braces stripped; text that is no identifier gives the null identifier.
UUID IdFromText(const char* text);

} // namespace agentquar
