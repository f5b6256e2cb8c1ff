// The option table of one analysis session: what ScanCore_ConfigureAnalysis sets and what the
// run loop, enumerators, analysable and malware objects read. Every access runs under the
// session's configuration lock (AnalysisSystem::LockConfiguration); this class takes no lock
// of its own. Values that the subsystems of the engine access layer need are pushed to them
// when they are loaded (the Apply* calls of the binding accessors) and on every later change.
#pragma once

#include "core/text.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>

namespace scancore {

class AnalysisSystem;
class ConfigTargets;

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

// Scan scope marker of a whole-computer run (ScanScope()).
inline constexpr int32_t kScopeComputer = 1;

class AnalysisConfig {
public:
    // Takes the library folder from the session (trailing backslashes removed).
    explicit AnalysisConfig(AnalysisSystem& session);
    // libraryFolder: ANSI, without trailing backslashes; kept as UTF-8.
    AnalysisConfig(AnalysisSystem& session, const Text& libraryFolder);
    // Over other targets than a session's bindings (the tests' recording targets).
    AnalysisConfig(std::unique_ptr<ConfigTargets> targets, const Text& libraryFolder);
    ~AnalysisConfig();
    AnalysisConfig(const AnalysisConfig&) = delete;
    AnalysisConfig& operator=(const AnalysisConfig&) = delete;

    // 0 accepted, 4 value rejected, 5 unknown id (or a value rejected in group 0x3000);
    // option 0x6001 also answers the counters binding's failure code. Throws only
    // std::bad_alloc.
    int SetAnalysisOption(uint32_t id, uintptr_t value);

    int32_t GetOptionInt(uint32_t id) const; // 0 when never set
    Text GetOptionText(uint32_t id) const;   // empty when never set (lists keep their NULs)
    int32_t GetActionInt(uint32_t id) const; // action options 1..14 and the slots above
    Text GetActionText(uint32_t id) const;   // text options 6, 7, 8, 9, 13
    void SetActionInt(uint32_t id, int32_t value);

    // Exclusion test of a virtual file by its name: its path is under an excluded path
    // (option 2053) or its extension is an excluded one (option 2052).
    bool IsExcluded(const Text& objectName) const;
    bool InDetectionSet(const Text& text, int which) const; // 0 paths (2055), 1 texts (2057)
    bool DetectionSetEmpty(int which) const;
    // A canonical malware name is in the detection path set (option 2055).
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
    // Antiviral features 1015 (WinPE) and 1016 (traces) switched on by option 1794 in this
    // session; the session switches them off again before it frees the antiviral subsystem.
    bool AntiviralFeatureOn(int feature) const;
    const Text& LibraryFolder() const { return libraryFolder_; }

private:
    int SetAction(uint32_t id, uintptr_t value);
    int SetNotification(uint32_t id, uintptr_t value);
    int SetCpu(uint32_t id, uintptr_t value);
    int SetThreads(uint32_t id, uintptr_t value);
    int SetQuarantine(uint32_t id, uintptr_t value);
    int SetCounters(uint32_t id, uintptr_t value);
    int SetEngine(uint32_t id, uintptr_t value);
    int SetKind(uint32_t id, uintptr_t value);
    int SetRunEnvironment(uint32_t id, uintptr_t value);
    int SetReportTexts(uint32_t id, uintptr_t value);
    int SetWalk(uint32_t id, uintptr_t value);
    int SetDetection(uint32_t id, uintptr_t value);
    int SetList(uint32_t id, uintptr_t value);
    int SetPathList(uint32_t id, uintptr_t value);
    int SetDetectionList(uint32_t id, uintptr_t value);
    // Stores a text option of the given map from a caller's ANSI text; 4 when invalid.
    int StoreText(std::map<uint32_t, Text>& table, uint32_t id, uintptr_t value);
    void WriteDefaults();
    void CheckCleaningKey();

    // Pushes of one option to one subsystem (config_push.cpp).
    void PushOnSet(uint32_t id);
    void PushAvs(uint32_t id);
    void PushFss(uint32_t id);
    void PushScs(uint32_t id);
    void SwitchAntiviralFeatures(int32_t value);
    int AvsInt(int id, int32_t value);
    int FssInt(int id, int32_t value);
    int ScsInt(int id, int32_t value);
    int AvsText(int id, const Text& list);
    int FssText(int id, const Text& list);
    int ScsText(int id, const Text& list);
    bool PathExcluded(const Text& path) const;
    bool ExtensionExcluded(const Text& path) const;

    std::unique_ptr<ConfigTargets> targets_;
    Text libraryFolder_; // UTF-8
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
    // Set by the Apply* calls: the subsystem is initialised and takes pushes on set.
    bool avsLoaded_ = false;
    bool fssLoaded_ = false;
    bool scsLoaded_ = false;
    bool winPeOn_ = false;  // antiviral feature 1015
    bool tracesOn_ = false; // antiviral feature 1016
    std::set<Text> excludedPaths_;
    std::set<Text> detectionPaths_;
    std::set<Text> detectionTexts_;
};

} // namespace scancore
