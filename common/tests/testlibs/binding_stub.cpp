// Stand-in for a companion library, generated from the binding export lists: each export of
// the selected tables (STUB_<TABLE>) is a function that records its call. Building with
// -D<export>=omitted_export leaves that one export out; STUB_REFUSE_ATTACH makes DllMain refuse
// the process attach.
#include "common/binding_exports.h"

#include <string>

#ifndef DLL_PROCESS_ATTACH
#define DLL_PROCESS_ATTACH 1
#endif

namespace {
std::string g_calls;
}

#define STUB_EXPORT(name, ...)                                                                     \
    extern "C" __attribute__((visibility("default"))) void name() {                                \
        g_calls += #name ";";                                                                      \
    }

#ifdef STUB_AS
COMMON_AS_EXPORTS(STUB_EXPORT)
#endif
#ifdef STUB_AVS
COMMON_AVS_EXPORTS(STUB_EXPORT)
#endif
#ifdef STUB_QHS
COMMON_QHS_EXPORTS(STUB_EXPORT)
#endif
#ifdef STUB_POLICYCONF
COMMON_POLICYCONF_EXPORTS(STUB_EXPORT)
#endif
#ifdef STUB_QUARMANAGER
COMMON_QUARMANAGER_EXPORTS(STUB_EXPORT)
#endif
#ifdef STUB_BRANDLABEL
COMMON_BRANDLABEL_EXPORTS(STUB_EXPORT)
#endif
#ifdef STUB_DEMANDSCAN
COMMON_DEMANDSCAN_EXPORTS(STUB_EXPORT)
#endif
#ifdef STUB_QMCEVENT
COMMON_QMCEVENT_EXPORTS(STUB_EXPORT)
#endif
#ifdef STUB_KLTOE
COMMON_KLTOE_EXPORTS(STUB_EXPORT)
#endif
#ifdef STUB_UNZIP
COMMON_UNZIP_EXPORTS(STUB_EXPORT)
#endif
#ifdef STUB_AGENTQUAR
COMMON_AGENTQUAR_EXPORTS(STUB_EXPORT)
#endif

// The calls made so far, each name followed by ';'.
extern "C" __attribute__((visibility("default"))) const char* StubLib_Calls() {
    return g_calls.c_str();
}

#ifdef STUB_REFUSE_ATTACH
extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE, DWORD reason,
                                                                      LPVOID) {
    return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
}
#endif
