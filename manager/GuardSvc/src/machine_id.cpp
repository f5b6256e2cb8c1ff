// The machine identifier and the file-service watcher.
#include "machine_id.h"

#include <cstdio>
#include <cstring>

namespace guardsvc {
namespace {

// Keeps one UUID per computer in the registry and runs a thread that reports the starts and ends
// of an outside service. The creator fills a record, starts the thread and waits for its ready
// event; the thread then alternates between two named events, with a callback for each change,
// until the stop event is set. The status field tells the creator whether the thread got its
// events. The record is freed only after the thread has ended.
constexpr DWORD kReadyWaitMs = 10000;
constexpr DWORD kStopWaitMs = 5000;

// Everyone may wait on the events; only SYSTEM may set, reset or change them.
HANDLE FileServiceEvent(const char* name) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
            "D:(A;;0x100000;;;WD)(A;;0x1F0003;;;SY)", 1, &sd, nullptr))
        return nullptr;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    // CreateEventA opens an event that already exists, but asks for full access. A caller to whom
    // the event grants only waiting fails here and gets a wait-only handle from OpenEventA
    // instead.
    HANDLE e = CreateEventA(&sa, TRUE, FALSE, name);
    LocalFree(sd);
    if (!e)
        e = OpenEventA(SYNCHRONIZE, FALSE, name);
    return e;
}

DWORD WINAPI Watch(LPVOID p) {
    auto* w = static_cast<VigilanteServicio*>(p);
    HANDLE started = FileServiceEvent(kFileServiceStarted);
    HANDLE ended = FileServiceEvent(kFileServiceEnded);
    if (!started || !ended || !w->stop) {
        // The status is written before the ready event is set, because the creator reads it as
        // soon as its wait returns.
        w->status = -1;
        SetEvent(w->ready);
    } else {
        w->status = 1;
        SetEvent(w->ready);
        bool running = false;
        for (;;) {
            // Only the event for the opposite state is waited on: the events are manual-reset, so
            // one that stays set would otherwise wake the loop again at once. With running false,
            // a set started event returns WAIT_OBJECT_0 + 1, running becomes true, onStart is
            // called and the next wait takes the ended event. The stop event is first, so it wins
            // when both are set.
            HANDLE waits[2] = {w->stop, running ? ended : started};
            DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (r != WAIT_OBJECT_0 + 1)
                break; // stopped, or a wait that failed
            running = !running;
            WatcherCallback cb = running ? w->onStart : w->onEnd;
            if (cb)
                cb(running ? w->startArgument : w->endArgument);
        }
    }
    if (started)
        CloseHandle(started);
    if (ended)
        CloseHandle(ended);
    // A thread that never got its events keeps -1; only one that was watching changes to 2.
    if (w->status == 1)
        w->status = 2;
    return 0;
}

} // namespace

int ObtenerMUID(UUID* uuid, char text[37]) {
    try {
        HKEY key = nullptr;
        DWORD disposition = 0;
        LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kUidsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &key, &disposition);
        if (r != ERROR_SUCCESS)
            return static_cast<int>(r);
        UUID id{};
        if (disposition == REG_OPENED_EXISTING_KEY) {
            // One byte larger than the 37 that may be read (36 characters and the terminator),
            // since registry text need not come with a terminator. A longer value makes the query
            // fail and leads to a new identifier.
            char stored[38] = {};
            DWORD size = 37, type = 0;
            if (RegQueryValueExA(key, "MUID", nullptr, &type, reinterpret_cast<BYTE*>(stored),
                                 &size) == ERROR_SUCCESS &&
                type == REG_SZ) {
                stored[37] = '\0';
                if (std::strlen(stored) == 36 &&
                    UuidFromStringA(reinterpret_cast<RPC_CSTR>(stored), &id) == RPC_S_OK) {
                    RegCloseKey(key);
                    if (uuid)
                        *uuid = id;
                    std::snprintf(text, 37, "%s", stored);
                    return 0;
                }
            }
        }
        RPC_STATUS s = UuidCreate(&id);
        RPC_CSTR made = nullptr;
        if (s == RPC_S_OK)
            s = UuidToStringA(&id, &made);
        if (s != RPC_S_OK) {
            RegCloseKey(key);
            return static_cast<int>(s);
        }
        std::snprintf(text, 37, "%s", reinterpret_cast<const char*>(made));
        RpcStringFreeA(&made);
        // Both outputs are filled even when this write fails; the returned error then says that
        // the identifier was not stored.
        r = RegSetValueExA(key, "MUID", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 37);
        RegCloseKey(key);
        if (uuid)
            *uuid = id;
        return static_cast<int>(r);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

int CrearVigilanteServicio(WatcherCallback onStart, void* startArgument, WatcherCallback onEnd,
                           void* endArgument, VigilanteServicio** out) {
    if (!out)
        return -1;
    *out = nullptr;
    auto* w = new (std::nothrow) VigilanteServicio;
    if (!w)
        return -1;
    w->onStart = onStart;
    w->startArgument = startArgument;
    w->onEnd = onEnd;
    w->endArgument = endArgument;
    w->ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    w->stop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (w->ready && w->stop)
        w->thread = CreateThread(nullptr, 0, Watch, w, 0, nullptr);
    // The ready event is also set when the thread gives up, so the wait alone proves nothing and
    // the status is checked as well.
    const bool ready = w->thread && WaitForSingleObject(w->ready, kReadyWaitMs) == WAIT_OBJECT_0;
    if (!ready || w->status != 1) {
        DestruirVigilanteServicio(w);
        return -1;
    }
    *out = w;
    return 0;
}

void DestruirVigilanteServicio(VigilanteServicio* w) {
    if (!w)
        return;
    bool ended = true;
    if (w->thread) {
        // The thread may be inside a callback, where it does not see the stop event until the
        // callback returns. The events and the record therefore stay until the wait confirms that
        // the thread has ended.
        SetEvent(w->stop);
        ended = WaitForSingleObject(w->thread, kStopWaitMs) == WAIT_OBJECT_0;
        CloseHandle(w->thread);
    }
    if (!ended)
        return; // the thread still uses the record: it is left to the process's end
    if (w->stop)
        CloseHandle(w->stop);
    if (w->ready)
        CloseHandle(w->ready);
    delete w;
}

} // namespace guardsvc
