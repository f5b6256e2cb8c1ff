// The service as host of the quarantine manager's management services: the library bound from
// the install folder, the product identity handed to it, and its notices of removed elements
// and of the attention size turned into interface-manager packets (7841 and 7839).
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <vector>

namespace guardsvc::quarantine {

inline constexpr uint16_t kRemovedPacketSize = 980;
inline constexpr uint16_t kSizePacketSize = 420;
inline constexpr DWORD kNotifyMask = 10; // kinds 2 (element changes) and 8 (attention size)
inline constexpr int kUnknownKind = -1000;

// Packet of an element removed (sub-kind 2) or ... (sub-kind 3), with its identifier.
std::vector<uint8_t> ElementRemovedPacket(uint32_t subKind, const uint32_t id[4],
                                          const FILETIME& local);
// Packet of the attention size reached, the value as "%f" text.
std::vector<uint8_t> AttentionSizePacket(uint32_t value, const FILETIME& local);

// The notification callback: record (kind at 0, sub-kind at 4, identifier at 8, value at 24),
// the install folder's text as context. -1 without context, 0 for a sub-kind not relayed,
// -1000 for another kind, else the interface manager's answer (-1 when it cannot be opened).
int OnNotification(const void* record, void* context);

// Binds QuarManager.dll of the install folder, initialises it (version 3, its own store),
// writes the product settings, starts the management services and subscribes. False when the
// library, an export or the initialisation is missing: the service then runs without it.
bool IniciarServidorCuarentena(DWORD productCode);
// Unsubscribes, stops the services, finalises and unbinds (nothing when not bound).
void FinalizarServidorCuarentena();

} // namespace guardsvc::quarantine
