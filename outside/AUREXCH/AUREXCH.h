// The older product's progress-window library as this stand-in gives it: the seven entry
// points the mail extension binds, answering as the current product's library does when it has
// no window (a scan then runs without one) and recording each call for the tests:
//   KLTEX_IniciarAnalisis(record) 0 (no window), KLTEX_MostrarProgresoAnalisis(id, record) 0,
//   KLTEX_FinalizarAnalisis(id, record) 0, KLTEX_CerrarVentanaAnalisis(id) 0,
//   KLTEX_MostrarSplash(seconds) 0 (nothing started), KLTEX_MostrarConfiguracion(any) returns
//   at once, KLTEX_AddToWhiteList(address, flag) 1.
#pragma once

#include <cstdint>

extern "C" {
intptr_t KLTEX_IniciarAnalisis(intptr_t record);
intptr_t KLTEX_MostrarProgresoAnalisis(intptr_t window, intptr_t record);
intptr_t KLTEX_FinalizarAnalisis(intptr_t window, intptr_t record);
intptr_t KLTEX_MostrarSplash(intptr_t seconds);
intptr_t KLTEX_MostrarConfiguracion(intptr_t any);
intptr_t KLTEX_CerrarVentanaAnalisis(intptr_t window);
intptr_t KLTEX_AddToWhiteList(intptr_t address, intptr_t flag);
int AUREXCH_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size);
}
