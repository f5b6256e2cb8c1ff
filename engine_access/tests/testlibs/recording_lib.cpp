// A recording stand-in of one outside analysis library, generated from the layer's export
// table: built with -DEA_LIB=<id> (VFS, ADS, AVS, ...) it exports that library's functions,
// each of which hands its handle and words to the shared recorder. -DEA_OMIT=<function>
// leaves one function out.
#include "engine_access/family_table.h"
#include "recorder.h"

#define EA_STR2(x) #x
#define EA_STR(x) EA_STR2(x)

#define EA_REC_FN(exp, out, kind, n, req)                                                          \
    extern "C" __attribute__((visibility("default"))) intptr_t out(                                \
        intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5, intptr_t a6, \
        intptr_t a7, intptr_t a8) {                                                                \
        const intptr_t args[9] = {a0, a1, a2, a3, a4, a5, a6, a7, a8};                             \
        return ea_rec_call(EA_STR(EA_LIB), #out, args);                                            \
    }
#define EA_REC_LIB2(id) EA_##id##_ROWS(EA_REC_FN)
#define EA_REC_LIB(id) EA_REC_LIB2(id)

EA_REC_LIB(EA_LIB)
