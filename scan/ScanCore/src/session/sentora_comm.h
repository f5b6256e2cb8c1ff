// The scanning library's client of the resident-protection library LiveGuardApi.dll: its own
// ten-function loader (process-wide, shared by every client; the per-process mutex name is the
// common library's, the state is not) and SentoraComm, which opens the suspicious-process and
// attack services, reads their lists into entries and writes scan states back.
#pragma once

#include "LiveGuardApi.h"
#include "core/text.h"
#include "platform/win32.h"

#include <cstdint>
#include <vector>

namespace scancore {

namespace liveguard {

inline constexpr int kNotLoaded = -10;    // a call while the library is not loaded
inline constexpr int kMissing = 1;        // the library lacks the function
inline constexpr int kMoreData = 6;       // a buffer too small; the count or size was written
inline constexpr int kNoMemory = 0x10000; // a list operation ran out of memory
// How often a list or a module list that keeps growing is fetched again before giving up.
inline constexpr int kMaxRefetches = 8;

// Loads the library (0, also when it already was; 1 on any failure, nothing loaded). A folder
// ending in a backslash names the library's folder, another text the file itself; without
// one the folder of the module given by handle or name, else of the program. The library must
// accept the installation's client identification through KltRes_Initialize.
int Initialize(HMODULE module, const char* folder, const char* moduleName);
void Finalize();
bool IsLoaded();

// The thunks: kNotLoaded, kMissing or the function's own result.
int Open(int service, DWORD* handle);
int Close(DWORD handle);
int GetExcludedProcess(DWORD handle, char* text, DWORD* size, DWORD* array, DWORD* count);
int GetSuspiciousProcessInfo(DWORD handle, const KltResRecordId& id, KltResSuspiciousProcess* r);
int SetSuspiciousProcessInfo(DWORD handle, const KltResRecordId& id, KltResSuspiciousProcess* r);
int GetSuspiciousProcessList(DWORD handle, KltResRecordId* ids, DWORD* count);
int GetBoAttackInfo(DWORD handle, const KltResRecordId& id, KltResAttack* r);
int SetBoAttackInfo(DWORD handle, const KltResRecordId& id, KltResAttack* r);
int GetBoAttackList(DWORD handle, KltResRecordId* ids, DWORD* count);

} // namespace liveguard

// One suspicious process as the resident protection listed it. The low 16 bits of `value1`
// are the process class (1, 2 or 4); `state` holds the verdict flags the scan adds.
struct ProcessEntry {
    KltResRecordId id{};
    Text path;      // the image, system code page
    Text shortText; // at most 63 characters
    uint32_t value1 = 0, value3 = 0, value4 = 0, state = 0, value2a = 0, value2b = 0;
    Text secondText;
    std::vector<Text> modules; // module paths, system code page

    uint16_t ProcessClass() const { return uint16_t(value1 & 0xFFFF); }
};

struct AttackEntry {
    KltResRecordId id{};
    Text text1, text2, text3;
    uint32_t values[5] = {};
};

class SentoraComm {
public:
    struct Exception {};
    static constexpr uint32_t kSuspiciousService = 0x20; // bit 5
    static constexpr uint32_t kAttackService = 0x800;    // bit 11

    // Loads the library when no other client holds it (from `folder`, see
    // liveguard::Initialize) and opens the services the mask names; throws Exception.
    explicit SentoraComm(uint32_t mask, const char* folder = nullptr);
    ~SentoraComm();
    SentoraComm(const SentoraComm&) = delete;
    SentoraComm& operator=(const SentoraComm&) = delete;

    uint32_t GetSuspiciousProcessCount();
    int GetSuspiciousProcessList(std::vector<ProcessEntry>& list);
    int GetSuspiciousProcessInfo(const KltResRecordId& id, ProcessEntry& entry);
    int ReportScanStates(const std::vector<ProcessEntry>& list);
    int SetSuspiciousProcessValue(const KltResRecordId& id, const uint32_t (&value)[2]);
    int GetExcludedProcesses(std::vector<Text>& list);

    uint32_t GetAttackCount();
    int GetAttackList(std::vector<AttackEntry>& list, uint32_t maximum);
    int GetAttackInfo(const KltResRecordId& id, AttackEntry& entry);
    int SetAttackValue(const KltResRecordId& id, const uint32_t (&value)[2]);

    DWORD SuspiciousHandle() const { return suspiciousHandle_; }
    DWORD AttackHandle() const { return attackHandle_; }

    // Clients alive in this process (tests).
    static int ClientCount();

private:
    DWORD suspiciousHandle_ = 0;
    DWORD attackHandle_ = 0;
};

} // namespace scancore
