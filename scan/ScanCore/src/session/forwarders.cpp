// Thin calls of the engine access layer with the session's context, the name normalisation and
// the file-kind reduction of a virtual file's format code.
#include "session/session.h"

namespace scancore {

namespace {

// Turns an argument into the integer word the engine calls take. The two casts need the
// compile-time branch, because static_cast does not compile for a pointer.
template <class T> EA_WORD W(T value) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<EA_WORD>(value);
    else
        return static_cast<EA_WORD>(value);
}

// Passes the address of the text's own buffer without copying it, so the Text must stay alive and
// unchanged for as long as the word is used.
EA_WORD W(const Text& text) {
    return reinterpret_cast<EA_WORD>(text.c_str());
}

} // namespace

// Reduces a format code to a kind from 0 to 3; a code that is not listed gives 0. For example 13
// gives 3 and 66 gives 2.
int AnalysisSystem::ClassifyFileCode(int32_t code) {
    switch (code) {
    case 1:
    case 2:
    case 4:
    case 5:
        return 1;
    case 12:
    case 13:
    case 20:
    case 22:
    case 23:
    case 24:
    case 25:
        return 3;
    case 47:
    case 66:
    case 86:
        return 2;
    default:
        return 0;
    }
}

// Works in two engine calls: operation 2 yields the address of the canonical text, operation 3 is
// handed that address back. The out text changes only when both succeed, so a caller keeps its old
// value on false.
bool AnalysisSystem::CanonicalMalwareName(const Text& name, Text& out) {
    EA_WORD result = 0;
    if (As().AS_Utility(context_, 2, W(name), 0, W(&result), 0, 0, 0, 0) != 0 || !result)
        return false;
    // Copied before operation 3 receives the address, so the result does not depend on the engine
    // keeping its text afterwards.
    Text canonical(reinterpret_cast<const char*>(result));
    if (As().AS_Utility(context_, 3, result, 0, 0, 0, 0, 0, 0) != 0)
        return false;
    out = std::move(canonical);
    return true;
}

int AnalysisSystem::SetConfigString(int id, const Text& text) {
    // The length counts the terminator: "abc" is passed as 4.
    return As().AS_SetConfigString(context_, id, text.c_str(), static_cast<int>(text.size() + 1));
}

EA_WORD AnalysisSystem::VFOpen(const char* kind, const Text& name, EA_WORD extra) {
    return W(As().AS_VFOpen(context_, W(kind), W(name), extra));
}

// The engine's answer is dropped, so a caller sees 0 whatever happened.
int AnalysisSystem::VFClose(EA_WORD vf) {
    As().AS_VFClose(context_, vf);
    return 0;
}

int AnalysisSystem::VFCopy(const Text& from, const Text& to) {
    return As().AS_VFCopy(context_, W(from), W(to));
}

int AnalysisSystem::VFMove(const Text& from, const Text& to) {
    return As().AS_VFMove(context_, W(from), W(to));
}

int AnalysisSystem::VFDelete(const Text& name) {
    return As().AS_VFDelete(context_, W(name));
}

int AnalysisSystem::VFRename(const Text& name, const Text& newName) {
    return As().AS_VFRename(context_, W(name), W(newName));
}

int64_t AnalysisSystem::VFFilelength(EA_WORD vf) {
    return As().AS_VFFilelength(context_, vf);
}

int AnalysisSystem::VFSeek(EA_WORD vf, int64_t offset, int origin) {
    return As().AS_VFSeek(context_, vf, static_cast<EA_WORD>(offset), origin);
}

int AnalysisSystem::VFRead(EA_WORD vf, size_t size, size_t count, void* buffer) {
    return As().AS_VFRead(context_, vf, W(size), W(count), W(buffer));
}

int AnalysisSystem::VFSetInfoInt(EA_WORD vf, int id, int32_t value) {
    return As().AS_VFSetInfoInt(context_, vf, id, value);
}

int AnalysisSystem::VFGetInfoString(EA_WORD vf, int id, char* buffer, size_t size) {
    // A null buffer gives 0 without an engine call, the same answer the engine itself may give, so
    // 0 alone does not prove that text was written.
    if (!buffer)
        return 0;
    return As().AS_VFGetInfoString(context_, vf, id, W(buffer), W(size));
}

int AnalysisSystem::VFGetLastError() {
    return As().AS_VFGetLastError(context_);
}

int AnalysisSystem::VFSetConfigInt(int id, int32_t value) {
    return As().AS_VFSetConfigInt(context_, id, value);
}

// The engine's return code goes to RaiseAccessError instead of the caller, which leaves the return
// value free for the number.
int32_t AnalysisSystem::VFGetInfoIntChecked(EA_WORD vf, int id) {
    int32_t value = 0;
    RaiseAccessError(As().AS_VFGetInfoInt(context_, vf, id, W(&value)));
    return value;
}

void AnalysisSystem::VFSetInfoStringChecked(EA_WORD vf, int id, const Text& text) {
    // As in SetConfigString, the size includes the terminator.
    RaiseAccessError(As().AS_VFSetInfoString(context_, vf, id, W(text), W(text.size() + 1)));
}

} // namespace scancore
