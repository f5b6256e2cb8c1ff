// The Windows Firewall beside the product's own: whether it is on, switching it, and the
// interface manager's question of which of the two firewalls stays (CNyra's conflict check).
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace guardsvc::winfw {

// Answers of the conflict question.
inline constexpr int kAnswerPending = 0x65100;      // nobody answered yet: ask again
inline constexpr int kAnswerWindowsOff = 0x65001;   // switch the Windows Firewall off
inline constexpr int kAnswerProductOff = 0x65002;   // switch the product's firewall off
inline constexpr int kNoInterfaceManager = 0x65101; // the interface manager cannot be reached
inline constexpr int kConflictTries = 46;
inline constexpr DWORD kConflictPauseMs = 1000;

// Whether the Windows Firewall is on: on when any current profile is on.
bool EstaFirewallWindowsActivado();
// Switches the Windows Firewall: older systems the current profile, later ones the public,
// private and domain profiles, each regardless of the others' failure. False on a COM failure.
bool CambiarFirewallWindows(bool on);

// The 420-byte question packet (type 7839) at the given local time.
std::vector<uint8_t> FirewallConflictPacket(const FILETIME& localTime);
// Asks the interface manager of the install folder: its answer, or kNoInterfaceManager.
int NotificarConflictoFirewall();

// Asks up to kConflictTries times, `pauseMs` apart, while the answer is kAnswerPending and
// `stop` is clear; the last answer.
int PreguntarConflicto(const std::function<int()>& ask, const std::atomic<bool>& stop,
                       DWORD pauseMs);

} // namespace guardsvc::winfw
