// Loader of the alert-forms library AlertForms.dll: counted loads (at most 255 outstanding)
// under the loader lock. The first load calls _Initialize and fails, unloading, on a negative
// answer; the last release calls _Finalize and keeps the library loaded 500 ms more (pop-ups it
// closed may still be running its code) before freeing it.
#pragma once

#include "platform/win32.h"

inline constexpr const char kAlertFormsFile[] = "AlertForms.dll";
// How long the library stays loaded after _Finalize at the last release.
inline constexpr DWORD kAlertFormsUnloadDelayMs = 500;
// Outstanding uses the count can hold; one more is refused.
inline constexpr unsigned kAlertFormsMaxUses = 255;

// Loads <folder>AlertForms.dll (the folder ends with a backslash; null: the bare name by the
// search order) with its thirteen exports and runs _Initialize, or counts one more use. True on
// success; false with nothing loaded for a missing library or export, a negative _Initialize,
// a path over 260 characters or a full count.
bool AlertForms_Inicializar(const char* folder);
// Releases one use when any is outstanding.
void AlertForms_Finalizar();
// Drops one reference (taking the loader lock when takeLock is set); the last one finalises and
// unloads as described above.
void ALERTFORMS_MOD_Descargar(bool takeLock);
// Binds the thirteen exports from the module; false (nothing bound) when one is missing.
bool ALERTFORMS_MOD_ResolverFunciones(HMODULE module);
// Outstanding uses (for diagnostics and tests).
unsigned ALERTFORMS_MOD_Usos();

// Forwarders (they test the export's pointer): _ltMessageBox (text, caption, style)'s answer;
// 1 while unbound.
int ltMessageBox_mod(const char* text, const char* caption, UINT flags);
// _AlertForms_MenuMoxa with the request by value; 0 while unbound.
struct TRAY_MENU_REQUEST;
int AlertForms_MenuMoxa_mod(const TRAY_MENU_REQUEST& request);
// _VentanaAnalizandoDisquetes; nothing happens while unbound.
void VentanaAnalizandoDisquetes_mod(int show);
