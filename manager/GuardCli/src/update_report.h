// The end of an immediate update as an interface-manager request packet (type 7833, 3252 bytes).
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace guardcli {

inline constexpr uint16_t kUpdatePacketType = 7833;
inline constexpr uint16_t kUpdatePacketSize = 3252;
inline constexpr DWORD kUpdateNotAvailable = 1779; // the agent utilities or the call missing
inline constexpr int kImNotStarted = 0x65101;

// Code and values a packet reports for an update request's result and its two values.
struct UpdateOutcome {
    DWORD code = 100;
    DWORD first = 0;
    DWORD second = 0;
};
UpdateOutcome MapUpdateResult(DWORD result, DWORD first, DWORD second);

// The packet's bytes.
std::vector<uint8_t> BuildUpdatePacket(DWORD session, const FILETIME& localTime,
                                       const UpdateOutcome& outcome);

// Starts the interface manager from the install folder (configuration 19 set), dispatches the
// packet and ends it: the manager's answer, or kImNotStarted when it cannot be started.
int DispatchToInterfaceManager(const std::string& installFolder,
                               const std::vector<uint8_t>& packet);

} // namespace guardcli
