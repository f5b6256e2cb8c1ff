// The tests' binding of QuarManager.dll: the library loaded from the install folder of the
// machine root (beside EngineAccess.dll and the engine libraries) and its MGC_ exports.
#pragma once

#include "platform/win32.h"

#include "quarantine/element_records.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace qmtest {

inline constexpr const char* kInstallFolder = "C:\\Program Files\\QMTest\\";
inline constexpr const char* kStoreFolder = "C:\\QMStore\\";

// A table of typed pointers that Load fills by export name. Nothing checks a signature against the
// library, so a type changed here must match the export exactly. The object owns the loaded
// module: pass it by reference, as ListAll does, since a copy would free the library a second
// time.
struct Mgc {
    HMODULE module = nullptr;
    int (*Initialize)(int, const char*) = nullptr;
    int (*Finalize)() = nullptr;
    void* (*Create)() = nullptr;
    void* (*AddComponent)(void*, const QELEMENT_COMPONENT_INFO*) = nullptr;
    int (*CommitComponent)(void*) = nullptr;
    int (*CloseComponent)(void*) = nullptr;
    int (*Save)(void*, const QELEMENT_INFO*, UUID*) = nullptr;
    int (*Close)(void*) = nullptr;
    void* (*Open)(const UUID*) = nullptr;
    int (*GetSummaryInfo)(void*, QELEMENT_SUMMARY_INFO*) = nullptr;
    int (*Remove)(const UUID*) = nullptr;
    int (*Restore)(const UUID*, char*, uint32_t) = nullptr;
    intptr_t (*FindFirstQE)(const void*, UUID*) = nullptr;
    int (*FindNextQE)(intptr_t, UUID*) = nullptr;
    int (*FindQEClose)(intptr_t) = nullptr;
    int (*GetConfigInt)(uint32_t, uint32_t*) = nullptr;
    int (*SetConfigInt)(uint32_t, uint32_t) = nullptr;
    int (*GetConfigString)(uint32_t, char*, uint32_t*) = nullptr;
    int (*SetConfigString)(uint32_t, const char*) = nullptr;
    using Callback = int (*)(const void* record, void* context);
    int (*StartServices)() = nullptr;
    int (*StopServices)() = nullptr;
    // The first argument is a mask of record kinds: qm_server passes 15, which is 1 + 2 + 4 + 8,
    // and unregisters with the same three values.
    int (*RegisterCallback)(uint32_t, Callback, void*) = nullptr;
    int (*UnregisterCallback)(uint32_t, Callback, void*) = nullptr;
    void* (*InitUpdate)(const UUID*, int) = nullptr;
    int (*CommitUpdate)(void*, const QELEMENT_INFO*) = nullptr;
    int (*CancelUpdate)(void*) = nullptr;
    intptr_t (*FindFirstFile)(void*, const void*, void**) = nullptr;
    int (*FindNextFile)(intptr_t, void**) = nullptr;
    int (*FindFileClose)(intptr_t) = nullptr;
    void* (*GetElementFile)(void*) = nullptr;
    int (*GetElementFileInfo)(void*, QELEMENT_FILE_INFO**) = nullptr;
    int (*CloseFile)(void*) = nullptr;
    int (*GenerateQERDump)(void*, const char*, int) = nullptr;
    // The untyped argument points to a structure of a private key text and its length in bits, as
    // lab_merge_test builds it; the last one receives the identifier of the merged element.
    int (*MergeQERInfo)(const char*, const void*, UUID*) = nullptr;
    void* (*PackFirst)(int, uint32_t, const char*) = nullptr;
    int (*PackNext)(void*, const char*) = nullptr;
    int (*PackClose)(void*) = nullptr;
    void* (*MergeFirst)(const char*, const void*, UUID*) = nullptr;
    int (*MergeNext)(void*, UUID*) = nullptr;
    int (*MergeClose)(void*) = nullptr;

    // False when the library or an export is missing.
    bool Load() {
        // The flag makes the loader look for the library's own dependencies in the install folder
        // instead of the test program's, and it needs the full path given here.
        module = LoadLibraryExA((std::string(kInstallFolder) + "QuarManager.dll").c_str(), nullptr,
                                LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!module)
            return false;
        bool ok = true;
        // Each pointer's own type is deduced and used for the cast, so no signature is repeated. A
        // missing export does not stop the binding: ok stays false from then on, the remaining
        // names are still bound, and the caller must not use the table.
        auto bind = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
                GetProcAddress(module, name));
            ok = ok && fn;
        };
        bind(Initialize, "MGC_Initialize");
        bind(Finalize, "MGC_Finalize");
        bind(Create, "MGC_QE_Create");
        bind(AddComponent, "MGC_QE_AddComponent");
        bind(CommitComponent, "MGC_QE_CommitComponent");
        bind(CloseComponent, "MGC_QE_CloseComponent");
        bind(Save, "MGC_QE_Save");
        bind(Close, "MGC_QE_Close");
        bind(Open, "MGC_QE_Open");
        bind(GetSummaryInfo, "MGC_QE_GetSummaryInfo");
        bind(Remove, "MGC_QE_Remove");
        bind(Restore, "MGC_QE_Restore");
        bind(FindFirstQE, "MGC_FindFirstQE");
        bind(FindNextQE, "MGC_FindNextQE");
        bind(FindQEClose, "MGC_FindQEClose");
        bind(GetConfigInt, "MGC_GetConfigInt");
        bind(SetConfigInt, "MGC_SetConfigInt");
        bind(GetConfigString, "MGC_GetConfigString");
        bind(SetConfigString, "MGC_SetConfigString");
        bind(StartServices, "MGC_StartManagementServices");
        bind(StopServices, "MGC_StopManagementServices");
        bind(RegisterCallback, "MGC_RegisterNotificationCallback");
        bind(UnregisterCallback, "MGC_UnregisterNotificationCallback");
        bind(InitUpdate, "MGC_QE_InitUpdate");
        bind(CommitUpdate, "MGC_QE_CommitUpdate");
        bind(CancelUpdate, "MGC_QE_CancelUpdate");
        bind(FindFirstFile, "MGC_QE_FindFirstFile");
        bind(FindNextFile, "MGC_QE_FindNextFile");
        bind(FindFileClose, "MGC_QE_FindFileClose");
        bind(GetElementFile, "MGC_QE_GetElementFile");
        bind(GetElementFileInfo, "MGC_QE_GetElementFileInfo");
        bind(CloseFile, "MGC_QE_CloseFile");
        bind(GenerateQERDump, "MGC_QE_GenerateQERDump");
        bind(MergeQERInfo, "MGC_QE_MergeQERInfo");
        bind(PackFirst, "MGC_QERPACK_PackFirst");
        bind(PackNext, "MGC_QERPACK_PackNext");
        bind(PackClose, "MGC_QERPACK_PackClose");
        bind(MergeFirst, "MGC_QERPACK_MergeFirst");
        bind(MergeNext, "MGC_QERPACK_MergeNext");
        bind(MergeClose, "MGC_QERPACK_MergeClose");
        return ok;
    }
    // Only unloads the library: it does not call Finalize, and the pointers are dead afterwards.
    ~Mgc() {
        if (module)
            FreeLibrary(module);
    }
};

// The change record of the store (3160 bytes).
struct Record {
    uint32_t kind;
    uint32_t value;
    uint8_t id[16];
    uint64_t size;
    uint64_t date;
    char folder[1040];
    char name[1040];
    char text[1040];
};
// The fixed fields take 4 + 4 + 16 + 8 + 8 = 40 bytes and the texts 3 * 1040 = 3120, so 3160
// leaves no room for padding.
static_assert(sizeof(Record) == 3160);

// A 136-byte element filter with only its size and flags set.
struct Filter {
    uint8_t bytes[136] = {};
    // The size goes to offset 0 and the flags to offset 4, the reverse of the parameter order.
    // Filter(0, 100) claims 100 bytes while the buffer keeps its 136.
    explicit Filter(uint32_t flags = 0, uint32_t size = 136) {
        memcpy(bytes, &size, 4);
        memcpy(bytes + 4, &flags, 4);
    }
};

// The copy is needed because UuidToStringA takes a non-const pointer. The text it allocates has to
// go back through RpcStringFreeA; on failure the result is an empty string.
inline std::string IdText(const UUID& id) {
    RPC_CSTR t = nullptr;
    UUID u = id;
    std::string s;
    if (UuidToStringA(&u, &t) == RPC_S_OK && t) {
        s = reinterpret_cast<char*>(t);
        RpcStringFreeA(&t);
    }
    return s;
}

// The identifiers of every stored element (flags 0), in listing order; the last answer in `r`.
inline std::string ListAll(Mgc& m, int& count) {
    count = 0;
    std::string out;
    Filter f;
    UUID id{};
    intptr_t h = m.FindFirstQE(f.bytes, &id);
    if (h == -1)
        return out;
    // FindFirstQE has already delivered the first element, so it is taken before FindNextQE is
    // asked; any non-zero answer ends the loop.
    do {
        ++count;
        out += IdText(id) + "\n";
    } while (m.FindNextQE(h, &id) == 0);
    m.FindQEClose(h);
    return out;
}

} // namespace qmtest
