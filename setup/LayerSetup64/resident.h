// The resident mode of LayerSetup64: a hidden window of class "ClaseVentanaLayerSetup", name
// "NombreVentanaLayerSetup", that removes the provider on message 1026 and at the end of the
// session and quits on 1025. It lives in the session the program runs in (session 0 when the
// manager service starts it), out of reach of the windows of user sessions.
#pragma once

namespace layersetup64 {

inline constexpr char kWindowClass[] = "ClaseVentanaLayerSetup";
inline constexpr char kWindowName[] = "NombreVentanaLayerSetup";
inline constexpr unsigned kMsgQuit = 1025;   // WM_USER + 1
inline constexpr unsigned kMsgRemove = 1026; // WM_USER + 2

// Runs until message 1025 or a failed message loop; always false (the mode's result).
bool RunResident();

} // namespace layersetup64
