// One scan over the scanning library inside a task process: the session from the install
// folder, the task's items turned into the library's items, every session option from the
// settings section of the scan, and the run on the calling thread.
#pragma once

#include "common/cfgstore_mod.h"
#include "companions.h"
#include "common/demandscan_api.h"
#include "item_list.h"

#include "platform/win32.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace demandscan {

using ScanCallback = int(WINAPI*)(int message, void* record, void* context);

// The 614-byte session block.
#pragma pack(push, 1)
struct AnalysisSystemInitBlock {
    uint32_t size;
    char libraryFolder[270];
    char signatureFolder[270];
    uint32_t version; // 16
    char identity[33];
    char installationHash[33];
};
#pragma pack(pop)
static_assert(sizeof(AnalysisSystemInitBlock) == 614);

// The library's item descriptor (size first).
struct ScanItemDescriptor {
    uint32_t size;
    const char* path;
    const char* name;
    uint32_t reserved;
    int32_t mailVersion;
    const void* resume;
    uint32_t flags; // 1 recursive
    const void* mailRecord;
};

// Code maps of the settings.
uint32_t ConvertirAccionPrimariaCfgAnalisis(uint32_t value);
uint32_t SecondaryAction(uint32_t value);
uint32_t QuestionlessAction(uint32_t value); // option 4 from item 13
// A list option: zero-terminated strings and one more zero; empty for no strings.
std::vector<char> MultiString(const std::vector<std::string>& strings);
// Union ignoring case: the entries of `b` that `a` lacks are appended.
void UnionIgnoringCase(std::vector<std::string>* a, const std::vector<std::string>& b);

class CAnalisis {
public:
    CAnalisis(CFGSTORE_HANDLE store, ScanCallback callback, const ItemList* items,
              const DEMANDSCAN_DATOS_ANALISIS* request, uint32_t notifiedBy, uint32_t productId);
    ~CAnalisis();
    CAnalisis(const CAnalisis&) = delete;
    CAnalisis& operator=(const CAnalisis&) = delete;

    void SetTasks(uint32_t tasks) { tasks_ = tasks; }
    int InicializarSA();
    bool CrearListaElementosAnalizar();
    bool InsertarElementoAnalizar(const DEMANDSCAN_ITEM& item);
    bool Configurar();
    bool ConfigurarNube();
    int Lanzar();
    uint32_t HeuristicLevel() const { return heuristic_; }
    // The library's item code of an item, and whether it is recursive; false when it has none.
    static bool ItemCode(const DEMANDSCAN_ITEM& item, uint32_t* code, uint32_t* flags);

private:
    int Set(uint32_t option, uintptr_t value);
    int SetList(uint32_t option, const std::vector<std::string>& list);
    std::vector<std::string> List(uint32_t section, uint32_t item);

    CFGSTORE_HANDLE store_;
    ScanCallback callback_;
    const ItemList* items_;
    const DEMANDSCAN_DATOS_ANALISIS* request_;
    uint32_t notifiedBy_;
    uint32_t productId_;
    uint32_t tasks_ = 1;
    uint32_t heuristic_ = 0;
    void* session_ = nullptr;
    void* list_ = nullptr;
    uint32_t inserted_ = 0; // bit 0 an item other than mail, bit 1 a mail item
    bool typeFive_ = false;
    std::unique_ptr<CObjetoComunicaciones> cloud_;
    UINT oldErrorMode_ = 0;
    bool errorModeSet_ = false;
};

// The defaults lists of the signature file "klt.sig" into the store; false when skipped.
bool CargarListasPorDefecto(CFGSTORE_HANDLE store);

} // namespace demandscan
