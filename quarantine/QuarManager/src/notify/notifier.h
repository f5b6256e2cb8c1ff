// The change notifications of one store: every process sends its records through the
// connection; the process that started the management services queues what arrives (saves
// in queue A ahead of every other kind in queue B), lets its own OnRecord react, then calls
// the callbacks registered for the record's kind (1, 2, 4 or 8; kind 16 reaches OnRecord
// only) one at a time on its dispatch thread, and runs OnTimer on a timer thread every
// period. Threads are asked to stop and joined with a bound; one that does not end in time
// is left to end by itself with the state it shares.
#pragma once

#include "connection.h"
#include "notification.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qnotify {

using Callback = int (*)(const MgcNotification* record, void* context);

class QuarantineNotifier {
public:
    // `storeFolder` as the manager holds it; its digest (with the terminating zero) names the
    // store's connection and events.
    explicit QuarantineNotifier(const std::string& storeFolder);
    virtual ~QuarantineNotifier();
    QuarantineNotifier(const QuarantineNotifier&) = delete;
    QuarantineNotifier& operator=(const QuarantineNotifier&) = delete;

    // 0; E_UNEXPECTED when running already (the count still rises); OnServicesStart's
    // answer; the server's start error (6 the store is served elsewhere).
    int Start(uint32_t hours);
    // TRUE once stopped; FALSE with last error E_UNEXPECTED while other starts remain.
    int Stop();
    int Register(uint32_t mask, Callback callback, void* context);
    int Unregister(uint32_t mask, Callback callback, void* context);
    // The connection's answer: 0, 2, 4, 5, 87 or E_UNEXPECTED.
    int Send(const MgcNotification& record);

    const std::string& StoreKeyText() const { return key_; }
    bool Serving() const;

protected:
    virtual int OnServicesStart() { return 0; }
    virtual void OnServicesStop() {}
    virtual void OnTimer() {}
    virtual void OnRecord(const MgcNotification&) {}
    // Stops whatever runs, whatever the count; derived destructors call it first.
    void Shutdown();

private:
    struct Shared;
    static int OnConnectionMessage(int kind, const void* data, uint32_t size, void* context);
    void StopThreads();

    std::string key_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<ManagerConnection> connection_;
    std::mutex lock_; // start and stop
    int32_t starts_ = 0;
};

// "%08I64X%08I64X" of the MD5 digest of `folder` and its terminating zero.
std::string StoreKey(const std::string& folder);

} // namespace qnotify
