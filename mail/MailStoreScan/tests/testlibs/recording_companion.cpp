// A recording companion library for the binding tests: built once per family (REC_FAMILY_*),
// every name records "name a1 a2 ..." and answers 100 plus the sum of its arguments.
// Recording_Last copies the last record; Recording_Count tells how many calls were made.
#include "platform/win32.h"

#include "mailstorescan/binding_names.h"

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>

namespace {

// Guards the record and the count below, so that a call's text and its number change together
// under concurrent callers.
std::mutex gLock;
std::string gLast;
int gCount = 0;

// Builds the text and the answer in one pass: arguments 1 and 2 give "name 1 2" and 103, no
// arguments give the bare name and 100. It takes the lock itself, and the mutex is not recursive,
// so no caller may already hold it.
intptr_t Record(const char* name, std::initializer_list<intptr_t> args) {
    std::lock_guard<std::mutex> hold(gLock);
    gLast = name;
    intptr_t sum = 100;
    for (intptr_t a : args) {
        gLast += ' ' + std::to_string(static_cast<long long>(a));
        sum += a;
    }
    ++gCount;
    return sum;
}

} // namespace

// Returns the full length of the record even when the copy was cut short or no buffer was given,
// so a caller can ask for the length first. The copy is terminated whenever size is not 0.
extern "C" __attribute__((visibility("default"))) int Recording_Last(char* buffer, unsigned size) {
    std::lock_guard<std::mutex> hold(gLock);
    if (buffer && size)
        std::snprintf(buffer, size, "%s", gLast.c_str());
    return static_cast<int>(gLast.size());
}

extern "C" __attribute__((visibility("default"))) int Recording_Count() {
    std::lock_guard<std::mutex> hold(gLock);
    return gCount;
}

// The count n is pasted into the names of the parameter and argument lists, so each export takes
// as many arguments as its row states. The text recorded is the exported name itself.
#define REC_FN(name, n)                                                                            \
    extern "C" __attribute__((visibility("default"))) intptr_t name(MAIL_PARAMS_##n) {             \
        return Record(#name, {MAIL_ARGS_##n});                                                     \
    }

#if defined(REC_FAMILY_ENGINE)
// The rows of this family have two more columns than the generator needs; the adapter drops them.
#define REC_ENGINE(name, n, unbound, required) REC_FN(name, n)
MAIL_ENGINE_ROWS(REC_ENGINE)
#elif defined(REC_FAMILY_COUNTERS)
#define REC_COUNTERS(name, n, passed) REC_FN(name, passed)
MAIL_COUNTERS_ROWS(REC_COUNTERS)
#elif defined(REC_FAMILY_MAILAPI)
#define MAIL_CAT_(a, b) a##b
#define MAIL_CAT(a, b) MAIL_CAT_(a, b)
#define REC_API(name, bytes, exported)                                                             \
    extern "C" intptr_t rec##name(MAIL_CAT(MAIL_PARAMS_, MAIL_WORDS_##bytes)) {                    \
        return Record(#name, {MAIL_CAT(MAIL_ARGS_, MAIL_WORDS_##bytes)});                          \
    }                                                                                              \
    WL_EXPORT_STDCALL(rec##name, name, bytes);
MAIL_API_ROWS(REC_API)
#elif defined(REC_FAMILY_PROGRESS)
// The progress window: KLTEX_MostrarProgresoAnalisis answers the values a test queued with
// Recording_Answers (a comma-separated list), then as every other name.
#include <deque>
namespace {
std::deque<intptr_t> gAnswers;
}
// Replaces whatever was still queued: "5,7" queues 5 and then 7. A null or empty list only empties
// the queue, after which the calls answer the usual sum again.
extern "C" __attribute__((visibility("default"))) void Recording_Answers(const char* list) {
    std::lock_guard<std::mutex> hold(gLock);
    gAnswers.clear();
    for (const char* p = list; p && *p;) {
        // Text without digits counts as 0, so "5,,7" queues 5, 0 and 7.
        gAnswers.push_back(std::strtol(p, nullptr, 10));
        p = std::strchr(p, ',');
        if (p)
            ++p;
    }
}
// Every generated function compares its own name, and only the one named here takes from the
// queue. A queued answer replaces the sum, yet the call is recorded and counted as usual. Record
// has released the lock by the time the queue is locked; holding it across both would deadlock.
#define REC_PROGRESS(name, n)                                                                      \
    extern "C" __attribute__((visibility("default"))) intptr_t name(MAIL_PARAMS_##n) {             \
        intptr_t r = Record(#name, {MAIL_ARGS_##n});                                               \
        if (std::string(#name) == "KLTEX_MostrarProgresoAnalisis") {                               \
            std::lock_guard<std::mutex> hold(gLock);                                               \
            if (!gAnswers.empty()) {                                                               \
                r = gAnswers.front();                                                              \
                gAnswers.pop_front();                                                              \
            }                                                                                      \
        }                                                                                          \
        return r;                                                                                  \
    }
MAIL_PROGRESS_ROWS(REC_PROGRESS)
#elif defined(REC_FAMILY_EXCFG)
// The configuration source: the block a test publishes in the mapping, else nothing.
REC_FN(KLTEXCFG_Initialize, 2)
extern "C" __attribute__((visibility("default"))) intptr_t KLTEXCFG_GetCurrentConfig(intptr_t a1) {
    // The address passed in is left out of the record, which therefore reads the same for every
    // caller.
    Record("KLTEXCFG_GetCurrentConfig", {});
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, "Global\\KLTEXCFGFILEMAPPING");
    if (!mapping)
        return 0;
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 54032);
    if (view) {
        // The caller's block must have room for all 54032 bytes. When the mapping cannot be opened
        // or viewed, the block is left untouched and the answer is 0.
        std::memcpy(reinterpret_cast<void*>(a1), view, 54032);
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    // The view is already unmapped here; its pointer is only compared with null to tell whether
    // the copy took place.
    return view ? 1 : 0;
}
#elif defined(REC_FAMILY_MBLDR)
// These rows carry just a name and a count, so the generator is used without an adapter.
MAIL_MBLDR_ROWS(REC_FN)
#elif defined(REC_FAMILY_QUAR)
#define REC_QUAR(name, n, unbound) REC_FN(name, n)
MAIL_QUAR_ROWS(REC_QUAR)
#elif defined(REC_FAMILY_DETECTOR)
#define REC_DETECTOR(name, n, unbound) REC_FN(name, n)
MAIL_DETECTOR_ROWS(REC_DETECTOR)
#elif defined(REC_FAMILY_TRZ)
// Translation: handle 77 for any file but one named "refused.mld"; texts come back in brackets.
#define REC_EXPORT extern "C" __attribute__((visibility("default")))
REC_EXPORT intptr_t _TRZ_InicializarSistemaTraduccion(const char* file, int language, int kind,
                                                      int a, int b) {
    // Record takes integers only, so this call, which has a file name to show, builds its line and
    // raises the count under the lock itself. A typical line is "init C:\x.mld 5 0 1 1".
    std::lock_guard<std::mutex> hold(gLock);
    gLast = std::string("init ") + file + " " + std::to_string(language) + " " +
            std::to_string(kind) + " " + std::to_string(a) + " " + std::to_string(b);
    ++gCount;
    // The name is looked for anywhere in the path, so it is refused in whichever folder it lies.
    // The refused call is recorded and counted all the same.
    return std::strstr(file, "refused.mld") ? 0 : 77;
}
// Only the handle is recorded, not the text. "Analizar" comes back as "[Analizar]", cut to fit
// size with its terminator, and the result is the caller's own buffer.
REC_EXPORT const char* _TRZ_TraducirVC(intptr_t handle, const char* text, char* out, int size) {
    Record("translate", {handle});
    std::snprintf(out, static_cast<size_t>(size), "[%s]", text);
    return out;
}
REC_EXPORT void _TRZ_LiberarSistemaTraduccion(intptr_t handle) {
    Record("release", {handle});
}
// The form pointer is neither used nor recorded, so a test may pass any address.
REC_EXPORT int _TRZ_TraducirForm(intptr_t handle, void*) {
    Record("form", {handle});
    return 1;
}
REC_EXPORT int _TRZ_CambiarIdiomaTraduccion(intptr_t handle, int language) {
    Record("language", {handle, language});
    return 1;
}
#elif defined(REC_FAMILY_PLGCLIN)
#ifndef REC_PLG_VERSION
// A build may set its own value here, which gives the tests libraries that answer the version
// question differently.
#define REC_PLG_VERSION 1
#endif
// Answers the fixed version instead of the sum, though the argument is still recorded.
extern "C" __attribute__((visibility("default"))) intptr_t plgClin_IsPlgVersionComp(intptr_t a1) {
    Record("plgClin_IsPlgVersionComp", {a1});
    return REC_PLG_VERSION;
}
// The remaining names of this family answer like the generated ones: 100 plus their arguments.
REC_FN(plgClin_MakeBackup, 2)
REC_FN(plgClin_SendToQuarantine, 2)
REC_FN(plgClin_DeleteObjClin, 1)
REC_FN(plgClin_FreeObjClin, 1)
#endif
