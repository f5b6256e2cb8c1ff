// The option table of one analysis session: what ScanCore_ConfigureAnalysis sets and what the
// run loop, enumerators, analysable and malware objects read. Every access runs under the
// session's configuration lock (AnalysisSystem::LockConfiguration); this class takes no lock
// of its own.
#pragma once

#include "core/text.h"

#include <cstdint>
#include <map>
#include <set>

namespace scancore {

class AnalysisSystem;

// Notification callback of option 8193.
typedef int(WINAPI* AnalysisCallback)(int message, void* record, void* context);

// Internal action slots beside the public action options.
namespace slot {
inline constexpr uint32_t kPrimary = 0x10000001;   // option 1
inline constexpr uint32_t kSecondary = 0x10000002; // option 3
inline constexpr uint32_t kSpyware = 0x10000003;
inline constexpr uint32_t kAdware = 0x10000004;
inline constexpr uint32_t kKind6 = 0x10000005;
inline constexpr uint32_t kConfiguredFile = 0x10000006; // option 11
inline constexpr uint32_t kSuspect = 0x10000007;        // option 4
inline constexpr uint32_t kApplication = 0x10000008;
inline constexpr uint32_t kHidden = 0x10000009;     // option 14
inline constexpr uint32_t kSplitKinds = 0x01001001; // 1 when option 1801 was set to 2
} // namespace slot

class AnalysisConfig {
public:
    explicit AnalysisConfig(AnalysisSystem& session);

    // 0 accepted, 4 value rejected, 5 unknown id (or a value rejected in group 0x3000).
    int SetAnalysisOption(uint32_t id, uintptr_t value);

    int32_t GetOptionInt(uint32_t id) const; // 0 when never set
    Text GetOptionText(uint32_t id) const;   // empty when never set (lists keep their NULs)
    int32_t GetActionInt(uint32_t id) const; // action options 1..14 and the slots above
    Text GetActionText(uint32_t id) const;   // text options 6, 7, 8, 9, 13
    void SetActionInt(uint32_t id, int32_t value);

    bool IsExcluded(const Text& objectName) const;
    bool InDetectionSet(const Text& text, int which) const; // 0 paths (2055), 1 texts (2057)
    bool DetectionSetEmpty(int which) const;
    bool IsMalwareNameExcluded(const Text& canonicalName) const;
    bool IsQuarantineAvailable() const;

    // Context value pushes to the file-scanning (target 0) and cleaning (target 1) subsystems.
    int SendContextValue(int target, int32_t value);
    int32_t LastContextSent(int target) const;

    void EnterQuarantineMode();
    void LeaveQuarantineMode();

    // Pushes made once by the binding accessors right after each subsystem is initialised.
    void ApplyAntiviral();
    void ApplyFileScanning();
    void ApplyCleaning();
    void RegisterLibraryPath(const Text& fileName);

    AnalysisCallback Callback() const;
    uint32_t MessageMask() const;
    void* CallbackContext() const;
    int32_t QuarantineMethod() const;
    Text QuarantineFolder() const;
    int32_t AnalysisKind() const;
    int32_t AnalysisKindMask() const;
    void* EngineContext() const;
    bool CountersEnabled() const;
    int32_t ScanScope() const;
    void SetScanScope(int32_t value);
    bool CleaningAllowed() const;
    // The CPU limiter options 12289..12294; a missing entry reads -1 (never set).
    int32_t CpuOption(uint32_t id) const;

private:
    struct Impl;
    // The owner of this class keeps its tables here; the declarations above are the contract
    // the other parts of the library code against.
    AnalysisSystem& session_;
    std::map<uint32_t, int32_t> ints_;
    std::map<uint32_t, Text> texts_;
    std::map<uint32_t, int32_t> actionInts_;
    std::map<uint32_t, Text> actionTexts_;
    std::map<uint32_t, int32_t> cpu_;
    AnalysisCallback callback_ = nullptr;
    uint32_t mask_ = 0;
    void* context_ = nullptr;
    int32_t quarantineMethod_ = 0;
    Text quarantineFolder_;
    int32_t kindMask_ = 4;
    int32_t kind_ = 0;
    void* engineContext_ = nullptr;
    bool counters_ = false;
    int32_t scanScope_ = 0;
    bool cleaningAllowed_ = true;
    int32_t lastFss_ = 0;
    int32_t lastScs_ = 0;
    std::set<Text> excludedPaths_;
    std::set<Text> detectionPaths_;
    std::set<Text> detectionTexts_;
};

} // namespace scancore
