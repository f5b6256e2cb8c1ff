// The interface manager's remote path in the stand-in: when a setup file "IMBRIDGE.remote"
// lies beside IMBRIDGE.DLL, a manager handle's first packet loads the remote-alert plug-in it
// names from the same folder and calls its Initialize; every accepted packet then runs the
// plug-in's DoMailAlert and/or DoNetAlert on a thread of its own, with the configuration
// bytes of the context file, and the results are recorded ("Initialize", "DoMailAlert",
// "DoNetAlert", "Finalize": the answer as text). Closing waits, with a bound, for the alerts
// still running, then calls Finalize and unloads the plug-in.
//
// Setup file, one "key=value" a line:
//   plugin=AlertNotify.dll          file name in the stand-in's folder
//   calls=mail,net                  which exports each packet goes to, in this order
//   context=C:\Case\context.bin     Windows path of the ImAlertContext bytes
#pragma once

#include "standin_control.h"

#include "platform/win32.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace imbridge {

class RemotePath : public std::enable_shared_from_this<RemotePath> {
public:
    // The remote path of the setup file beside the stand-in; null when there is none or it
    // cannot be used (unreadable file, plug-in or export missing).
    static std::shared_ptr<RemotePath> Open(standin::Controls& controls);
    ~RemotePath();
    RemotePath(const RemotePath&) = delete;
    RemotePath& operator=(const RemotePath&) = delete;

    // Runs the packet (copied: `size` bytes) through the configured calls on a new thread.
    void Dispatch(const void* packet, size_t size);
    // Waits up to `waitMs` for running alerts; then Finalize and unload (skipped, and recorded
    // as "skipped", when an alert still runs).
    void Close(DWORD waitMs);

private:
    using Entry = int (*)();
    using Alert = int (*)(const void* context, const void* event);
    explicit RemotePath(standin::Controls& controls) : controls_(controls) {}
    void Run(std::vector<char> packet);

    standin::Controls& controls_;
    HMODULE plugin_ = nullptr;
    Entry finalize_ = nullptr;
    Alert mail_ = nullptr;
    Alert net_ = nullptr;
    bool doMail_ = false;
    bool doNet_ = false;
    std::vector<char> context_;
    std::mutex mu_;
    std::condition_variable cv_;
    int running_ = 0;
    bool closed_ = false;
};

} // namespace imbridge
