/*
 * Hands out handles to analysis sessions and item lists and runs a session over a list. A caller
 * passes the version gate first, then creates both objects, configures the session, fills the
 * list, runs the analysis and frees the two. Handles are checked by their own class before they
 * are cast, and exceptions are turned into result codes before they reach the caller. Significant
 * codes are also kept per thread, which lets a caller that got null ask for the reason afterwards.
 * The ready state and the table of thread codes are shared by the whole process.
 */
#include "api/api.h"

#include "api/api_state.h"
#include "api/exception_codes.h"
#include "core/errors.h"
#include "enumerators/enumerator.h"
#include "items/items.h"
#include "session/session.h"

#include <cstring>

using namespace scancore;
using scancore::api::ApiState;
using scancore::api::CodeOfCurrentException;
using scancore::api::ExceptionCodes;
using scancore::api::KeepSignificantCode;
using scancore::api::RecordApiResult;
using scancore::api::ThreadLastErrors;

namespace {

// Widths of the initialisation block's strings, each NUL-terminated within its width.
constexpr size_t kMinInitSize = sizeof(AnalysisSystemInitData);

// Reads the atomic state without the API lock. Exports that find it false answer with the thread's
// last code or null and record nothing, so the earlier code survives.
bool Ready() {
    return ApiState::Instance().IsReady();
}

int32_t ThreadLastCode() {
    return ThreadLastErrors::Instance().ForThisThread();
}

// Returns the code unchanged, while the table keeps only codes from 0x10000000 up. Returning 4,
// for example, leaves 0 as this thread's last code.
int32_t Recorded(int32_t code) {
    RecordApiResult(code);
    return code;
}

// N comes from the array itself, so the search stops at the field's end even when no NUL is there.
template <size_t N> bool Terminated(const char (&field)[N]) {
    return std::memchr(field, '\0', N) != nullptr;
}

// The caller's initialisation block: 0 when usable, else the code to record.
int32_t CheckInitBlock(const void* block) {
    // The full minimum size must be readable before the size word and the strings are touched; the
    // tests below rely on it.
    if (!block || IsBadReadPtr(block, kMinInitSize))
        return code::kInvalidHandle;
    const auto& init = *static_cast<const AnalysisSystemInitData*>(block);
    if (init.size < kMinInitSize)
        return code::kInvalidHandle;
    // A string without its NUL would be read past its field later on, so it is refused here, with
    // a different code from that of a bad block.
    if (!Terminated(init.libraryFolder) || !Terminated(init.signatureFolder) ||
        !Terminated(init.identity1) || !Terminated(init.identity2))
        return code::kInvalidValue;
    return code::kOk;
}

// The list parameter block: null, or readable for its size word, which is at least 4.
bool ListParamsValid(const unsigned* params) {
    if (!params)
        return true;
    // The size word is probed alone first, because the length of the second probe is read from it.
    // A size of 3 is refused, 4 is the smallest accepted.
    if (IsBadReadPtr(params, sizeof(unsigned)))
        return false;
    const unsigned size = *params;
    return size >= sizeof(unsigned) && !IsBadReadPtr(params, size);
}

// Null stands for a handle the class does not recognise; callers turn it into kInvalidHandle.
AnalysisSystem* Session(void* handle) {
    return AnalysisSystem::IsValidHandle(handle) ? static_cast<AnalysisSystem*>(handle) : nullptr;
}

AnalizableItemsList* List(void* handle) {
    return AnalizableItemsList::IsValidHandle(handle) ? static_cast<AnalizableItemsList*>(handle)
                                                      : nullptr;
}

// With the last field true, an AnalysisException thrown during creation reports the code it
// carries; in kListCodes it is false and the same exception gives kUnexpected.
constexpr ExceptionCodes kCreateSession{code::kOutOfMemoryAtCreation, code::kWin32AtCreation,
                                        code::kUnexpected, true};
constexpr ExceptionCodes kListCodes{code::kOutOfMemory, code::kUnexpected, code::kUnexpected,
                                    false};

} // namespace

extern "C" {

int WINAPI ScanCore_GetCurrentVersion() {
    return api::kCurrentVersion;
}

int WINAPI ScanCore_InitializeAPI(unsigned version) {
    try {
        // Initialize records its own result, so it is returned here without Recorded.
        return ApiState::Instance().Initialize(version);
    } catch (...) {
        return code::kUnexpected;
    }
}

void* WINAPI ScanCore_InitializeAnalysisSystem(const void* block) {
    if (!Ready())
        return nullptr;
    const int32_t check = CheckInitBlock(block);
    if (check != code::kOk) {
        RecordApiResult(check);
        return nullptr;
    }
    try {
        auto* session = new AnalysisSystem(*static_cast<const AnalysisSystemInitData*>(block));
        // Recording success resets the thread's last code to 0, so an older failure is not
        // mistaken for one of this call.
        RecordApiResult(code::kOk);
        return session;
    } catch (...) {
        RecordApiResult(CodeOfCurrentException(kCreateSession));
        return nullptr;
    }
}

int WINAPI ScanCore_FreeAnalysisSystem(void* handle) {
    if (!Ready())
        return ThreadLastCode();
    try {
        AnalysisSystem* session = Session(handle);
        if (!session)
            return Recorded(code::kInvalidHandle);
        // An analysis in progress still uses the session, so it is deleted only when idle.
        if (session->IsAnalysing())
            return Recorded(code::kBusy);
        delete session;
        return Recorded(code::kOk);
    } catch (...) {
        return Recorded(code::kUnexpected);
    }
}

int WINAPI ScanCore_ConfigureAnalysis(void* handle, unsigned id, uintptr_t value) {
    if (!Ready())
        return ThreadLastCode();
    int32_t result = code::kOk;
    try {
        AnalysisSystem* session = Session(handle);
        if (!session)
            return Recorded(code::kInvalidHandle);
        {
            // The inner block ends the configuration access before the session's last error is
            // written.
            ConfigAccess config = session->LockConfiguration();
            result = config->SetAnalysisOption(id, value);
        }
        session->SetSessionLastError(result);
    } catch (...) {
        // The exception skips the session's last error; only the thread's code is recorded.
        result = code::kHandlerException;
    }
    return Recorded(result);
}

void* WINAPI ScanCore_CreateAnalizableItemsList(const unsigned* params) {
    // Tested before the ready state, unlike in the other exports, so a bad block is recorded even
    // when the interface is not ready.
    if (!ListParamsValid(params)) {
        RecordApiResult(code::kInvalidHandle);
        return nullptr;
    }
    if (!Ready())
        return nullptr;
    try {
        return new AnalizableItemsList();
    } catch (...) {
        RecordApiResult(CodeOfCurrentException(kListCodes));
        return nullptr;
    }
}

int WINAPI ScanCore_FreeAnalizableItemsList(void* handle) {
    if (!Ready())
        return ThreadLastCode();
    try {
        AnalizableItemsList* list = List(handle);
        if (!list)
            return Recorded(code::kInvalidHandle);
        if (list->IsBusy())
            return Recorded(code::kBusy);
        delete list;
        return Recorded(code::kOk);
    } catch (...) {
        return Recorded(code::kUnexpected);
    }
}

int WINAPI ScanCore_AddAnalizableItem(void* handle, unsigned type, const void* descriptor) {
    if (!Ready())
        return ThreadLastCode();
    int32_t result = code::kOk;
    try {
        AnalizableItemsList* list = List(handle);
        if (!list)
            return Recorded(code::kInvalidHandle);
        if (list->IsBusy())
            return Recorded(code::kBusy);
        // A type with no registered creator throws NotRegistered, which maps to kUnknown, the same
        // answer as a null item. AddUnlessBusy tests again because an analysis may have started
        // since the IsBusy test above.
        AnalizableItemPtr item = AnalizableFactories::Instance().Create(
            type, static_cast<const AnalizableItemData*>(descriptor));
        if (!item)
            result = code::kUnknown;
        else if (!list->AddUnlessBusy(item))
            result = code::kBusy;
    } catch (...) {
        result = CodeOfCurrentException(kListCodes);
    }
    return Recorded(result);
}

int WINAPI ScanCore_Analyse(void* handle, void* listHandle) {
    if (!Ready())
        return ThreadLastCode();
    AnalysisSystem* session = nullptr;
    AnalizableItemsList* list = nullptr;
    // A lookup that throws leaves its pointer null and so ends as an invalid handle.
    try {
        session = Session(handle);
        list = List(listHandle);
    } catch (...) {
    }
    if (!session || !list)
        return Recorded(code::kInvalidHandle);
    int32_t result = code::kUnexpected;
    try {
        session->SetAnalysing(true);
        list->BeginUse();
        // The inner try keeps a failing analysis from skipping EndUse and SetAnalysing(false);
        // without them the list and session would stay busy and could not be freed.
        try {
            result = RunAnalysis(*session, *list);
        } catch (...) {
            result = code::kUnexpected;
        }
        list->EndUse();
        session->SetAnalysing(false);
        if (AnalysisSystem::IsValidHandle(handle))
            session->SetSessionLastError(KeepSignificantCode(result));
    } catch (...) {
        session->SetAnalysing(false);
    }
    return Recorded(result);
}

int WINAPI ScanCore_GetLastError(void* handle) {
    try {
        // Falls back to the thread's code when the interface is not ready or the handle is not a
        // session. Nothing is recorded, so asking twice gives the same answer.
        if (Ready())
            if (AnalysisSystem* session = Session(handle))
                return session->GetSessionLastError();
        return ThreadLastCode();
    } catch (...) {
        return code::kUnexpected;
    }
}

} // extern "C"
