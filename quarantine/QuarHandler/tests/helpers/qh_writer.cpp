// Child of the kill tests: writes one sample into an element through the engine access layer
// of an installed build. Arguments: install folder (no final backslash), quarantine folder,
// "create" or "add", element name, sample text. Exit 0 when everything returned.
#include "engine_access/engine_access.h"
#include "platform/win32.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

template <class F> F* Bind(HMODULE m, const char* name) {
    return reinterpret_cast<F*>(GetProcAddress(m, name));
}
#define EA(name) Bind<decltype(name)>(lib, #name)

} // namespace

int main(int argc, char** argv) {
    if (argc != 6)
        return 90;
    std::string install = argv[1];
    HMODULE lib = LoadLibraryExA((install + "\\EngineAccess.dll").c_str(), nullptr,
                                 LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib)
        return 91;
    AnalysisSystemInit init{12, "qh", "writer"};
    void* ctx = EA(AS_InitializeAnalysisSystem)(&init, install.c_str(), 0);
    if (!ctx || EA(QHS_InitializeQuarantineHandlingSubsystem)(ctx, 0, 2) != 0)
        return 92;
    if (EA(QHS_SetConfigString)(ctx, 1, W(argv[2]), int(strlen(argv[2])) + 1, 0) != 0)
        return 93;
    bool create = std::string(argv[3]) == "create";
    auto* e = reinterpret_cast<void*>(EA(QHS_QE_Open)(ctx, W(argv[4]), create ? 0 : 1));
    if (!e)
        return 94;
    uint32_t length = uint32_t(strlen(argv[5]));
    void* sample = EA(AS_VFOpen)(ctx, W("MEM"), W(argv[5]), W(&length));
    void* id = nullptr;
    if (!sample || EA(QHS_QE_AddSample)(ctx, W(e), W(sample), W(&id), 0) != 0)
        return 95;
    if (EA(QHS_QE_Close)(ctx, W(e)) != 0)
        return 96;
    EA(QHS_FreeQuarantineHandlingSubsystem)(ctx);
    EA(AS_FreeAnalysisSystem)(ctx);
    return 0;
}
