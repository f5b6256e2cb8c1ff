/*
 * Carries accepted packets to a plug-in library that a setup file beside this module names. Open
 * reads the setup and context, loads the library and resolves its four exports, giving null if a
 * step fails. Dispatch then copies a packet and starts a detached thread, in which Run makes the
 * configured calls. The threads share the context bytes, while running_ and closed_, both under
 * mu_, tie them to Close, which refuses new packets, waits for running ones and finalizes and
 * unloads the plug-in.
 */
#include "remote.h"

#include "module_folder.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace imbridge {
namespace {

// A whole file of the machine root by its Windows path; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::vector<char>& out, size_t limit) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    out.clear();
    char buffer[4096];
    DWORD got = 0;
    bool ok = true;
    // End of file is a successful read of 0 bytes, which leaves ok true; a read error leaves it
    // false. An empty file therefore counts as read.
    while ((ok = ReadFile(f, buffer, sizeof buffer, &got, nullptr)) && got > 0) {
        out.insert(out.end(), buffer, buffer + got);
        // Checked after appending, so out may pass the limit by up to one buffer before the read
        // is refused.
        if (out.size() > limit) {
            ok = false;
            break;
        }
    }
    CloseHandle(f);
    return ok;
}

// The size a context is read at: the plug-in's record.
constexpr size_t kContextSize = 4160;

} // namespace

std::shared_ptr<RemotePath> RemotePath::Open(standin::Controls& controls) {
    const std::string folder = standin::own_folder();
    std::vector<char> setup;
    if (folder.empty() || !ReadWholeFile(folder + "IMBRIDGE.remote", setup, 64 * 1024))
        return nullptr;
    std::string plugin, calls, contextPath;
    std::istringstream lines(std::string(setup.begin(), setup.end()));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Split at the first '=', so a value may itself contain one. Lines without it and unknown
        // keys are skipped, and a repeated key takes its last value.
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "plugin")
            plugin = value;
        else if (key == "calls")
            calls = value;
        else if (key == "context")
            contextPath = value;
    }
    // A plug-in is a file name of the stand-in's folder, never a path.
    if (plugin.empty() || plugin.find_first_of("\\/:") != std::string::npos)
        return nullptr;
    std::shared_ptr<RemotePath> r(new RemotePath(controls));
    // Read before the library is loaded, so a missing context leaves nothing to unload.
    if (!ReadWholeFile(contextPath, r->context_, 1 << 20))
        return nullptr;
    // Pads short contexts with zeros, so a plug-in reading a full record stays inside the buffer:
    // 16 bytes become 4160, while a longer file keeps its length.
    r->context_.resize(kContextSize > r->context_.size() ? kContextSize : r->context_.size(), 0);
    r->doMail_ = calls.find("mail") != std::string::npos;
    r->doNet_ = calls.find("net") != std::string::npos;
    r->plugin_ = LoadLibraryExA((folder + plugin).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!r->plugin_)
        return nullptr;
    auto initialize = reinterpret_cast<Entry>(GetProcAddress(r->plugin_, "Initialize"));
    r->finalize_ = reinterpret_cast<Entry>(GetProcAddress(r->plugin_, "Finalize"));
    r->mail_ = reinterpret_cast<Alert>(GetProcAddress(r->plugin_, "DoMailAlert"));
    r->net_ = reinterpret_cast<Alert>(GetProcAddress(r->plugin_, "DoNetAlert"));
    if (!initialize || !r->finalize_ || !r->mail_ || !r->net_) {
        FreeLibrary(r->plugin_);
        // Must be null before r is destroyed: the destructor calls Close, which would otherwise
        // call a possibly missing finalize_ and free the library twice.
        r->plugin_ = nullptr;
        return nullptr;
    }
    // The result is recorded but does not decide anything; a nonzero answer still leaves the path
    // open.
    controls.record("Initialize", std::to_string(initialize()));
    return r;
}

// Does nothing after an explicit Close. Otherwise it finalizes at once, as threads hold a
// reference and so none is still in Run.
RemotePath::~RemotePath() {
    Close(0);
}

void RemotePath::Dispatch(const void* packet, size_t size) {
    std::vector<char> copy(static_cast<const char*>(packet),
                           static_cast<const char*>(packet) + size);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_)
            return;
        // Counted under the same lock as the closed_ test, so Close either sees this packet or has
        // already refused it.
        ++running_;
    }
    try {
        // The thread keeps this object (and so the plug-in) alive until its alert returns.
        std::thread([self = shared_from_this(), packet = std::move(copy)]() mutable {
            self->Run(std::move(packet));
        }).detach();
    } catch (...) {
        // No thread was started, so the count is taken back; otherwise Close would wait its full
        // time for nothing.
        std::lock_guard<std::mutex> lock(mu_);
        --running_;
        cv_.notify_all();
    }
}

// Exceptions are swallowed, because one escaping a detached thread would end the process. The
// count is lowered after either outcome.
void RemotePath::Run(std::vector<char> packet) {
    try {
        if (doMail_)
            controls_.record("DoMailAlert", std::to_string(mail_(context_.data(), packet.data())));
        if (doNet_)
            controls_.record("DoNetAlert", std::to_string(net_(context_.data(), packet.data())));
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(mu_);
    --running_;
    cv_.notify_all();
}

void RemotePath::Close(DWORD waitMs) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_)
        return;
    // Set before waiting, since the wait releases mu_ and a Dispatch could otherwise add new work.
    closed_ = true;
    if (!cv_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return running_ == 0; })) {
        // An alert still runs inside the plug-in: it stays loaded.
        controls_.record("Finalize", "skipped");
        return;
    }
    // The plug-in is called without mu_ held; closed_ already keeps a second Close from getting
    // here.
    lock.unlock();
    if (plugin_) {
        controls_.record("Finalize", std::to_string(finalize_()));
        FreeLibrary(plugin_);
        plugin_ = nullptr;
    }
}

} // namespace imbridge
