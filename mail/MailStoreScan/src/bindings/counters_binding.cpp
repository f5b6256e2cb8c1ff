// The daily and monthly counters library: five names, all required and re-exported; every
// thunk answers 1 while unbound.
#include "binder.h"
#include "mailstorescan/bindings.h"

namespace {

using namespace mailbind;

// Expanding the same row list here and in kNames keeps each id equal to the index of its name,
// with kCounterCount landing one past the last row.
enum CounterId {
#define MAIL_ID(name, n, passed) id_##name,
    MAIL_COUNTERS_ROWS(MAIL_ID)
#undef MAIL_ID
        kCounterCount
};
constexpr const char* kNames[kCounterCount] = {
#define MAIL_NAME(name, n, passed) #name,
    MAIL_COUNTERS_ROWS(MAIL_NAME)
#undef MAIL_NAME
};
// Written by hand, not expanded from the rows: a sixth row without a sixth true here would be
// filled with false and so become optional.
constexpr bool kRequired[kCounterCount] = {true, true, true, true, true};

EntryTable<kCounterCount> gCounters;

// The cast is unchecked, so Fn must match the library's real signature.
template <class Fn> Fn* Entry(CounterId id) {
    return reinterpret_cast<Fn*>(gCounters.entry(id));
}

} // namespace

int CargarKltCntrs(int, const char* folder) {
    try {
        if (!folder || !*folder)
            return 1;
        // Comes after the folder check, so a null or empty folder leaves the current binding
        // alone, while a later failure returns 1 with that binding already released.
        gCounters.unload();
        char path[kPathBuffer];
        HMODULE library = nullptr;
        if (BuildCandidate(path, folder, true, "KltCntrs.dll"))
            library = LoadCandidate(path);
        // Falls back to the system's own library search when the copy in the folder could not be
        // built or loaded.
        if (!library)
            library = LoadLibraryA("KltCntrs.dll");
        if (!library)
            return 1;
        // Until publish hands the library to the table, this function owns the reference and must
        // free it on failure.
        if (!gCounters.resolve(library, kNames, kRequired)) {
            FreeLibrary(library);
            return 1;
        }
        gCounters.publish(library);
        return 0;
    } catch (...) {
        return 1;
    }
}

void DescargarKltCntrs() {
    gCounters.unload();
}

extern "C" intptr_t KLTCOUNT_Initialize(void) {
    auto call = Entry<intptr_t()>(id_KLTCOUNT_Initialize);
    // The entry is fetched once and tested before the call; 1 is also what a failed load returns.
    return call ? call() : 1;
}

extern "C" intptr_t KLTCOUNT_Finalize(void) {
    auto call = Entry<intptr_t()>(id_KLTCOUNT_Finalize);
    return call ? call() : 1;
}

// The library's status call takes a second argument, always 4 from here.
extern "C" intptr_t KLTCOUNT_GetStatus(intptr_t a1) {
    auto call = Entry<intptr_t(intptr_t, intptr_t)>(id_KLTCOUNT_GetStatus);
    return call ? call(a1, 4) : 1;
}

extern "C" intptr_t KLTCOUNT_IncrCounter(intptr_t a1, intptr_t a2) {
    auto call = Entry<intptr_t(intptr_t, intptr_t)>(id_KLTCOUNT_IncrCounter);
    return call ? call(a1, a2) : 1;
}

extern "C" intptr_t KLTCOUNT_IsDLLVersionCompatible(intptr_t a1, intptr_t a2, intptr_t a3,
                                                    intptr_t a4) {
    auto call =
        Entry<intptr_t(intptr_t, intptr_t, intptr_t, intptr_t)>(id_KLTCOUNT_IsDLLVersionCompatible);
    return call ? call(a1, a2, a3, a4) : 1;
}
