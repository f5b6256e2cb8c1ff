// The machine identifier MUID (36-character UUID text, value MUID of the setup key's UIDS
// subkey, made once per computer) and the file-service watcher over the outside file service's
// events "Global\KLTSRV_EVENT_INIT" (started) and "Global\KLTSRV_EVENT_CLOSE" (ended).
#pragma once

#include "platform/win32.h"

#include <atomic>

namespace guardsvc {

inline constexpr const char kUidsKey[] = "Software\\Qimra Software\\Setup\\UIDS";
inline constexpr const char kFileServiceStarted[] = "Global\\KLTSRV_EVENT_INIT";
inline constexpr const char kFileServiceEnded[] = "Global\\KLTSRV_EVENT_CLOSE";

// The identifier (uuid may be null) and its text: 0, or the registry or RPC error. A stored
// text that does not parse is replaced by a new identifier.
int ObtenerMUID(UUID* uuid, char text[37]);

using WatcherCallback = void (*)(void* argument);

// The watcher record: the creator owns it; the thread reports through `status` and never
// frees it. Destroy it with DestruirVigilanteServicio.
struct VigilanteServicio {
    WatcherCallback onStart = nullptr;
    void* startArgument = nullptr;
    WatcherCallback onEnd = nullptr;
    void* endArgument = nullptr;
    HANDLE ready = nullptr;
    HANDLE stop = nullptr;
    HANDLE thread = nullptr;
    std::atomic<int> status{0}; // 0 starting, 1 watching, -1 its events could not be made, 2 ended
};

// 0 when the watcher runs (its events made), -1 otherwise (*out null).
int CrearVigilanteServicio(WatcherCallback onStart, void* startArgument, WatcherCallback onEnd,
                           void* endArgument, VigilanteServicio** out);
// Stops the thread (5000 ms), then frees the record; a thread that does not end keeps it.
void DestruirVigilanteServicio(VigilanteServicio* watcher);

} // namespace guardsvc
