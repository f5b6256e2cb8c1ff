// The agent plug-in interface: VQ_GetPluginRevisions, VQ_Initialize and VQ_Finalize over one
// process-wide, reference-counted manager object. Each plug-in owns one PluginInterface built
// with its row of the table below and a factory of its manager; its exports forward to it. The
// manager is shared: a family call that holds it (Hold) keeps it alive past a finalisation on
// another thread, and the last holder destroys it.
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace agent {

// Base of every plug-in's manager: destroying it releases what the manager holds.
class PluginManager {
public:
    virtual ~PluginManager() = default;
};

enum class PluginLock { CriticalSection, UnnamedMutex, None };
enum class PluginTrace { FirstAndLast, EveryCall, Never };
// Which begin and end lines the interface writes.
enum class PluginTraceLines { None, Conf, Diag };

struct PluginRow {
    int revisionFirst;
    int revisionSecond;
    bool adminCheck; // VQ_Initialize answers 6 outside Administrators
    PluginLock lock;
    const char* traceModule; // null: no trace client
    PluginTrace trace;
    PluginTraceLines lines;
    int notCreated;        // the factory gave no object
    int onException;       // an exception escaped the creation
    int finalizeUnmatched; // VQ_Finalize without a reference
};

inline constexpr PluginRow kAgentConfRow{1,
                                         2,
                                         true,
                                         PluginLock::CriticalSection,
                                         "AgentConf",
                                         PluginTrace::FirstAndLast,
                                         PluginTraceLines::Conf,
                                         2,
                                         10,
                                         5};
inline constexpr PluginRow kAgentUpdateRow{1,
                                           2,
                                           false,
                                           PluginLock::UnnamedMutex,
                                           "AgentUpdate",
                                           PluginTrace::FirstAndLast,
                                           PluginTraceLines::None,
                                           -1,
                                           10,
                                           5};
inline constexpr PluginRow kAgentSetupRow{
    1, 2,  false, PluginLock::None, "AgentSetup", PluginTrace::FirstAndLast, PluginTraceLines::None,
    2, 10, 5};
inline constexpr PluginRow kAgentReportRow{
    1, 1,  true, PluginLock::CriticalSection, nullptr, PluginTrace::Never, PluginTraceLines::None,
    2, 10, 0};
inline constexpr PluginRow kAgentDiagRow{1,
                                         2,
                                         false,
                                         PluginLock::CriticalSection,
                                         "AGENTDIAG",
                                         PluginTrace::EveryCall,
                                         PluginTraceLines::Diag,
                                         2,
                                         2,
                                         5};

class PluginInterface {
public:
    using Factory = std::function<PluginManager*()>;
    // Runs under the lock in every VQ_Finalize that dropped a reference, after the manager
    // of the last one was destroyed.
    using FinalizeStep = std::function<void()>;

    PluginInterface(const PluginRow& row, Factory factory, FinalizeStep step = {});
    ~PluginInterface();
    PluginInterface(const PluginInterface&) = delete;
    PluginInterface& operator=(const PluginInterface&) = delete;

    // The three exports; none lets an exception out.
    int GetPluginRevisions(int* first, int* second) noexcept;
    int Initialize(int revision) noexcept;
    int Finalize() noexcept;

    // The manager, null while not initialised (family functions answer 5 then). The pointer is
    // valid only while no finalisation runs; Hold gives a reference that stays valid.
    PluginManager* Manager() const { return manager_.load(); }
    template <class T> T* ManagerAs() const { return static_cast<T*>(manager_.load()); }
    std::shared_ptr<PluginManager> Hold() const;
    template <class T> std::shared_ptr<T> HoldAs() const {
        return std::static_pointer_cast<T>(Hold());
    }
    unsigned Count() const { return count_; }

    // The plug-in lock, for family functions that update state shared with VQ_Finalize.
    void Lock();
    void Unlock();

private:
    void StartTrace();
    const PluginRow row_;
    Factory factory_;
    FinalizeStep step_;
    std::atomic<PluginManager*> manager_{nullptr}; // owner_'s object, for Manager()
    std::shared_ptr<PluginManager> owner_;         // under ownerLock_
    mutable std::mutex ownerLock_;
    unsigned count_ = 0;
    struct LockImpl;
    std::unique_ptr<LockImpl> lock_;
};

} // namespace agent
