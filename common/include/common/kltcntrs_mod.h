// Loader of the outside counters library KLTCNTRS.DLL. It has no count and no lock: its
// initialise and unload belong to one thread of the manager. A second initialise while loaded
// succeeds without counting; KLTCOUNT_MOD_Descargar unloads at once.
#pragma once

#include "platform/win32.h"

#include <cstdint>

inline constexpr const char kKltCntrsFile[] = "KLTCNTRS.DLL";

// Loads the library with its 23 exports (all required); 0 on success (also at once when loaded),
// 1 on failure with nothing loaded. Path: a text ending with a backslash is a folder that gets
// "KLTCNTRS.DLL" appended; any other text is the library's path as given (a bare file name is
// searched for as LoadLibraryExA does); with no text, the folder of `module` when given, else
// of the module named `moduleName` (the program when null), plus "KLTCNTRS.DLL". flags is
// not used.
int KLTCOUNT_MOD_Inicializar(HMODULE module, const char* text, DWORD flags, const char* moduleName);
// Frees the library and clears every bound export at once; nothing happens while not loaded.
void KLTCOUNT_MOD_Descargar();
bool KLTCOUNT_MOD_Cargado();

// Forwarders: the export's arguments and result, 1 while the export is not bound. Argument
// meanings are the counters library's (outside/KLTCNTRS/KLTCNTRS.h).
struct KltCountHeader;
int KLTCOUNT_MOD_IsDLLVersionCompatible(uint32_t major, uint32_t minor, uint32_t build,
                                        uint32_t revision);
int KLTCOUNT_MOD_Initialize();
int KLTCOUNT_MOD_Finalize();
int KLTCOUNT_MOD_GetStatus(uint32_t* status, uint32_t size);
int KLTCOUNT_MOD_GetDLLVersion(uint32_t* major, uint32_t* minor, uint32_t* build,
                               uint32_t* revision);
int KLTCOUNT_MOD_GetFileHeader(KltCountHeader* header, uint32_t size);
int KLTCOUNT_MOD_IncrCounter(uint32_t group, uint32_t item);
// day: 0 today, 1 the day before, ...; 0 success, 13 no value kept for that day.
int KLTCOUNT_MOD_GetDailyCounterValue(uint32_t group, uint32_t item, uint32_t day, uint32_t* value);
int KLTCOUNT_MOD_GetMonthlyCounterValue(uint32_t group, uint32_t item, uint32_t month,
                                        uint32_t* value);
int KLTCOUNT_MOD_SetDailyCounterValue(uint32_t group, uint32_t item, uint32_t day, uint32_t value);
int KLTCOUNT_MOD_SetMonthlyCounterValue(uint32_t group, uint32_t item, uint32_t month,
                                        uint32_t value);
int KLTCOUNT_MOD_GetDailyCounterRow(uint32_t group, uint32_t day, uint32_t* values, uint32_t count);
int KLTCOUNT_MOD_GetMonthlyCounterRow(uint32_t group, uint32_t month, uint32_t* values,
                                      uint32_t count);
int KLTCOUNT_MOD_SetDailyCounterRow(uint32_t group, uint32_t day, const uint32_t* values,
                                    uint32_t count);
int KLTCOUNT_MOD_SetMonthlyCounterRow(uint32_t group, uint32_t month, const uint32_t* values,
                                      uint32_t count);
int KLTCOUNT_MOD_GetDailyCounters(uint32_t day, uint32_t* values, uint32_t count);
int KLTCOUNT_MOD_GetMonthlyCounters(uint32_t month, uint32_t* values, uint32_t count);
int KLTCOUNT_MOD_SetDailyCounters(uint32_t day, const uint32_t* values, uint32_t count);
int KLTCOUNT_MOD_SetMonthlyCounters(uint32_t month, const uint32_t* values, uint32_t count);
int KLTCOUNT_MOD_GetDailyCountersInterval(uint32_t group, uint32_t item, uint32_t first,
                                          uint32_t last, uint32_t* values, uint32_t count);
int KLTCOUNT_MOD_GetMonthlyCountersInterval(uint32_t group, uint32_t item, uint32_t first,
                                            uint32_t last, uint32_t* values, uint32_t count);
int KLTCOUNT_MOD_GetCounterSumBetweenDays(uint32_t group, uint32_t item, uint32_t first,
                                          uint32_t last, uint32_t* sum);
int KLTCOUNT_MOD_WriteToFileNow();
