// Tracing: messages of the enabled flags up to the enabled level, to a sink or standard error.
#include "internal.h"

#include "kshim/shim.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<ULONG> enabled_flags{0};
std::atomic<UCHAR> enabled_level{0};
std::atomic<KS_TRACE_SINK> trace_sink{nullptr};
} // namespace

KS_API void KsTraceEnable(ULONG flags, UCHAR level, KS_TRACE_SINK sink) {
    enabled_flags = flags;
    enabled_level = level;
    trace_sink = sink;
}

KS_API void KsTraceMessage(const char* provider, ULONG flag, UCHAR level, const char* format, ...) {
    // One shared flag bit is enough, and lower levels pass: with level 3 enabled, messages of
    // levels 2 and 3 go out and level 4 is dropped.
    if (!(enabled_flags.load() & flag) || level > enabled_level.load())
        return;
    char line[512];
    int n =
        std::snprintf(line, sizeof line, "%s [%u] ", provider ? provider : "?", unsigned(level));
    if (n < 0)
        return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + n, sizeof line - size_t(n), format, args);
    va_end(args);
    // Loaded once, so the pointer tested is the one called even if KsTraceEnable swaps it
    // meanwhile. The line lives on this stack, so a sink that keeps the text must copy it.
    if (KS_TRACE_SINK sink = trace_sink.load())
        sink(line);
    else
        std::fprintf(stderr, "%s\n", line);
}

KS_API NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT device, ULONG action) {
    // Checks its arguments and keeps no state, so a deregistration succeeds without an earlier
    // registration.
    if (!device || (action != WMIREG_ACTION_REGISTER && action != WMIREG_ACTION_DEREGISTER))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

KS_API NTSTATUS KsTraceSystemControl(PDEVICE_OBJECT, PIRP irp) {
    // The status goes in before the completion, after which the request may be gone; hence the
    // constant return value.
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}
