// The plug-ins of the plug-in host that belong to the firewall (bit 0x80, "NXWSRV") and CPoint
// (bit 0x400, "CPNTSRV") modules, reached through the host client library of the install
// folder, and the CPoint panel icon.
#pragma once

#include "platform/win32.h"

namespace guardsvc {

// Enable states of a host entry.
inline constexpr DWORD kPluginFixed = 1, kPluginDisabled = 2, kPluginEnabled = 3;

// Brings the plug-ins of `bits` (0x80, 0x400) on (enabled, loaded, running) or off (stopped,
// unloaded, disabled; fixed ones are left alone). False when the host client cannot be bound;
// `failed` (optional) tells that switching on left a plug-in not loaded and running.
bool GestionarPlugins(DWORD bits, bool* failed, bool on);
// The plug-in's information (`which` 0x80 or 0x400): whether it runs and its enable state.
bool ObtenerEstadoPlugin(DWORD which, bool* running, DWORD* state);
// Whether the plug-in of exactly 0x80 or 0x400 is enabled; known tells whether it was asked.
bool EstaActivadoPlugin(DWORD bits, bool* known);
// The panel icon program of CPoint in every user session (its Run value) or gone.
bool GestionarIconoCPoint(bool on);

} // namespace guardsvc
