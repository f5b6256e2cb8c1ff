// DIAGCORE.dll: the state of one resident protection ("job") of the product, its coherence
// with the product and the settings, and the memory band of the computer for it.
#pragma once

#include <cstddef>
#include <cstdint>

struct DiagUnitInfo {
    int32_t job;  // 2, 4, 8, 16, 32 or 64
    int32_t unit; // the caller's (1 antivirus, 2 firewall); never touched here
    uint8_t installed;
    uint8_t running;
    uint8_t activated;
    uint8_t coherence;
    int32_t requirementsLevel; // 0 enough memory, 2 the lowest band, 1 the middle one (job 64)
};
static_assert(sizeof(DiagUnitInfo) == 16);
static_assert(offsetof(DiagUnitInfo, installed) == 8);
static_assert(offsetof(DiagUnitInfo, coherence) == 11);
static_assert(offsetof(DiagUnitInfo, requirementsLevel) == 12);

extern "C" {
int DiagCore_Initialize();
int DiagCore_Finalize();
// 0 filled; 3 null record; -1 unknown job (record untouched).
int DiagCore_ObtenerInfoPorID(DiagUnitInfo* info);
}
