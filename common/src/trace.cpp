// Trace front end over the outside log library.
#include "common/trace.h"

#include "common/dll_loaders.h"
#include "loader_lock.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

using InitializeLogSystemFn = int(LOGSYS_HANDLE*);
using FinalizeLogSystemFn = int(LOGSYS_HANDLE);
using ConfigureLogFileFn = int(LOGSYS_HANDLE, LogConfig*);
using ConfigureLogDebugMsgFn = int(LOGSYS_HANDLE, void*);
using DumpFn = int(LOGSYS_HANDLE, DWORD, const char*, ...);

// ResolveAll fills this table in a local copy, and g_fn takes it over only when each lookup has
// succeeded. So g_fn holds either the full set or only nulls.
struct LogLibrary {
    InitializeLogSystemFn* initialize = nullptr;
    FinalizeLogSystemFn* finalize = nullptr;
    ConfigureLogFileFn* configureFile = nullptr;
    ConfigureLogDebugMsgFn* configureDebug = nullptr;
    DumpFn* dumpFile = nullptr;
    DumpFn* dumpDebug = nullptr;
};

// Process-wide state. The library handle is published last (release) once the functions and
// the configuration are in place, and cleared first at unload; traza reads it with acquire.
common::LoaderLock g_lock;
std::atomic<HMODULE> g_library{nullptr};
LogLibrary g_fn;
LOGSYS_HANDLE g_logHandle = nullptr;
// Uses outstanding: the first successful load sets 1, repeats add 1, and the release that brings
// it to 0 tears down. The limit is tested before the increment, so a repeat cannot push it past
// kTraceMaxUses.
uint8_t g_count = 0;
LogConfig g_config{};

// The acquire pairs with the release store in QMLOGSYSMOD_Inicializar: a caller that sees a handle
// here also sees the g_fn, g_logHandle and g_config written before it.
HMODULE Loaded() {
    return g_library.load(std::memory_order_acquire);
}

template <class F> bool Resolve(HMODULE module, const char* name, F*& out) {
    out = reinterpret_cast<F*>(GetProcAddress(module, name));
    return out != nullptr;
}

// Stops at the first missing export and leaves the later fields null, so a table that failed here
// must be dropped.
bool ResolveAll(HMODULE module, LogLibrary& fn) {
    return Resolve(module, "LogSys_InitializeLogSystem", fn.initialize) &&
           Resolve(module, "LogSys_FinalizeLogSystem", fn.finalize) &&
           Resolve(module, "LogSys_ConfigureLogFile", fn.configureFile) &&
           Resolve(module, "LogSys_ConfigureLogDebugMsg", fn.configureDebug) &&
           Resolve(module, "LogSys_DumpLogFile", fn.dumpFile) &&
           Resolve(module, "LogSys_DumpLogDebugMsg", fn.dumpDebug);
}

// Last reference gone (lock held): shut the log system down and free only the library; the
// lock stays for the life of the process.
void TearDown(HMODULE module) {
    g_library.store(nullptr, std::memory_order_release);
    // After a failed load g_logHandle is still null, so finalize is skipped and only the module,
    // if there is one, is freed.
    if (g_logHandle && module && g_fn.finalize)
        g_fn.finalize(g_logHandle);
    g_logHandle = nullptr;
    g_fn = LogLibrary{};
    if (module)
        FreeLibrary(module);
}

// Gives -1 when nothing is loaded or the format is null, otherwise the library's own result.
int DumpLineV(DWORD level, const char* format, va_list args) {
    if (!Loaded() || !format)
        return -1;
    char line[kTraceLineSize];
    int n = _vsnprintf(line, sizeof line, format, args);
    // _vsnprintf reports a cut line as negative and leaves no terminator when the text exactly
    // fills the buffer. Both cases send a fixed message instead of the line.
    if (n < 0 || static_cast<size_t>(n) >= sizeof line)
        return g_fn.dumpFile(g_logHandle, level, "%s: Error in system traces",
                             "QMLOGSYSMOD_DumpLogFile");
    // The finished line goes through "%s", so a percent sign in it is not read as a format again.
    return g_fn.dumpFile(g_logHandle, level, "%s", line);
}

int DumpLine(DWORD level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = DumpLineV(level, format, args);
    va_end(args);
    return result;
}

} // namespace

bool QMLOGSYSMOD_CrearMutex() {
    return g_lock.Create();
}

// Only the first use loads and configures. Later calls just add a use, and their folder and module
// name have no effect, though an empty name is still refused.
bool QMLOGSYSMOD_Inicializar(const char* folder, const char* moduleName) {
    if (!moduleName || !*moduleName)
        return false;
    common::LoaderLockGuard guard(g_lock);
    if (!guard.held())
        return false;
    if (Loaded()) {
        if (g_count >= kTraceMaxUses)
            return false;
        ++g_count;
        return true;
    }

    char path[MAX_PATH];
    // Joined without a separator, so the folder must end in a backslash. A path that does not fit
    // is refused, not cut.
    int length = std::snprintf(path, sizeof path, "%s%s", folder ? folder : "", kLogLibraryFile);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path)
        return false;
    // With a full path, this flag makes the library's own dependencies be looked up first in its
    // folder.
    HMODULE module = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    LogLibrary fn;
    if (!module || !ResolveAll(module, fn)) {
        TearDown(module);
        return false;
    }
    g_fn = fn;
    g_count = 1;

    g_config.size = sizeof(LogConfig);
    CopyStringMax(g_config.folder, folder ? folder : "", sizeof g_config.folder);
    CopyStringMax(g_config.folderCopy, folder ? folder : "", sizeof g_config.folderCopy);
    CopyStringMax(g_config.moduleName, moduleName, sizeof g_config.moduleName);
    g_logHandle = nullptr;
    g_fn.initialize(&g_logHandle);
    // g_config must be filled before this call. traza later reads the enabled flag, level limit
    // and module name from the same structure.
    g_fn.configureFile(g_logHandle, &g_config);

    g_library.store(module, std::memory_order_release);
    return true;
}

// Drops one use; with none outstanding it changes nothing. With takeLock false the lock is neither
// taken nor released here.
void QMLOGSYSMOD_Descargar(bool takeLock) {
    if (takeLock && !g_lock.Acquire())
        return;
    if (g_count > 0 && --g_count == 0)
        TearDown(Loaded());
    if (takeLock)
        g_lock.Release();
}

// Gives back a single use: two successful QMLOGSYSMOD_Inicializar calls need two of these before
// the library goes.
void QMLOGSYSMOD_Finalizar() {
    if (g_count != 0)
        QMLOGSYSMOD_Descargar(true);
}

// Loaded comes first, because its acquire is what makes g_config readable. The limit is inclusive:
// with maxLevel 3, level 3 is written and level 4 gives -1.
int traza(DWORD level, const char* format, ...) {
    if (!Loaded() || g_config.enabled == 0 || level > g_config.maxLevel || !format)
        return -1;
    char text[kTraceLineSize];
    va_list args;
    va_start(args, format);
    int n = _vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text)
        return DumpLine(level, "[%s]%s: Error in system traces", g_config.moduleName, "traza");
    // The prefix is added in a second formatting pass, so a text that only just fitted above can
    // still overflow in DumpLineV and be replaced there.
    return DumpLine(level, "[%s]%s", g_config.moduleName, text);
}

// Unlike traza, this tests neither the enabled flag nor the level, and adds no module name.
int QMLOGSYSMOD_DumpLogFile(DWORD level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = DumpLineV(level, format, args);
    va_end(args);
    return result;
}

// This and the next three forwarders work on the caller's handle, not on g_logHandle, and give -1
// while no library is loaded.
int QMLOGSYSMOD_InitializeLogSystem(LOGSYS_HANDLE* handle) {
    return Loaded() ? g_fn.initialize(handle) : -1;
}

int QMLOGSYSMOD_FinalizeLogSystem(LOGSYS_HANDLE handle) {
    return Loaded() ? g_fn.finalize(handle) : -1;
}

int QMLOGSYSMOD_ConfigureLogFile(LOGSYS_HANDLE handle, LogConfig* config) {
    return Loaded() ? g_fn.configureFile(handle, config) : -1;
}

int QMLOGSYSMOD_ConfigureLogDebugMsg(LOGSYS_HANDLE handle, void* config) {
    return Loaded() ? g_fn.configureDebug(handle, config) : -1;
}
