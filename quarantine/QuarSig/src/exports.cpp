// Exports of QuarSig.dll. Each catches everything: a use of the parser while it is not bound
// answers 41003, a failed allocation 41011, any other failure 41001.
#include "binding.h"
#include "last_error.h"
#include "operations.h"

#include "quarsig/quarsig.h"

#include <new>

using namespace quarsig;

namespace {

// Runs one file operation under the binding: the last error is 0 at its start and its code
// at its end; 1 on success or when nothing was new.
template <class F> int FileOperation(F&& operation) {
    SetSigError(0);
    uint32_t code = 0;
    try {
        ParserBinding::Use use(Binding());
        code = operation(use.Api());
    } catch (const NotBound&) {
        code = QUARSIG_ERROR_NOT_BOUND;
    } catch (const std::bad_alloc&) {
        code = QUARSIG_ERROR_MEMORY;
    } catch (...) {
        code = QUARSIG_ERROR_FILE;
    }
    SetSigError(code);
    return code == 0 || code == QUARSIG_ERROR_NOTHING_NEW ? 1 : 0;
}

} // namespace

extern "C" {

int QuarSig_InitializeDll() {
    try {
        const uint32_t code = Binding().Bind();
        if (code != 0)
            SetSigError(code);
        return code == 0 ? 1 : 0;
    } catch (...) {
        SetSigError(QUARSIG_ERROR_NOT_BOUND);
        return 0;
    }
}

int QuarSig_FinalizeDll() {
    try {
        Binding().Unbind();
    } catch (...) {
    }
    return 0;
}

int QuarSig_GetSigDate(const char* path, SYSTEMTIME* date) {
    return FileOperation([&](const ParserApi& api) { return GetSigDate(api, path, date); });
}

int QuarSig_UpdateSig(const char* source, const char* target) {
    return FileOperation([&](const ParserApi& api) { return UpdateSig(api, source, target); });
}

int QuarSig_GetConfiguration(const char* path, int index, QUARANTINE_CONFIG_INFO* out) {
    return FileOperation(
        [&](const ParserApi& api) { return GetConfiguration(api, path, index, out); });
}

int QuarSig_GetExclusionList(const char* path, int kind, QUARSIG_EXCLUSION_LIST* out) {
    if (out)
        *out = QUARSIG_EXCLUSION_LIST{nullptr, 0};
    return FileOperation(
        [&](const ParserApi& api) { return GetExclusionList(api, path, kind, out); });
}

void QuarSig_ReleaseExclusionList(QUARSIG_EXCLUSION_LIST* list) {
    try {
        if (!list || !list->entries || list->count == 0)
            return;
        ParserBinding::Use use(Binding());
        PolicyParseItemArray array{list->entries, list->count};
        use.Api().ReleaseExclusionList(&array);
        *list = QUARSIG_EXCLUSION_LIST{nullptr, 0};
    } catch (const NotBound&) {
        SetSigError(QUARSIG_ERROR_NOT_BOUND);
    } catch (...) {
    }
}

int QuarSig_AddTmpExclusionList(const char* path, int kind, const QUARSIG_EXCLUSION_LIST* entries,
                                const char* date) {
    return FileOperation(
        [&](const ParserApi& api) { return AddTmpExclusionList(api, path, kind, entries, date); });
}

uint32_t QuarSig_GetLastDLLError() {
    return SigError();
}

} // extern "C"
