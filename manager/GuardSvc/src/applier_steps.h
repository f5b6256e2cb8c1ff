// The steps the appliers share (internal to the appliers' sources): how a value, a record or
// a block reaches a resident, the alert settings of a module, and the mail-family appliers.
#pragma once

#include "config_model.h"
#include "liveguard_binding.h"

#include <initializer_list>

namespace guardsvc::applier {

using lg::W;

W P(const void* p);
// Configuration `id` of `size` bytes; a 4-byte value.
int Send(DWORD h, DWORD id, const void* data, DWORD size);
int SendWord(DWORD h, DWORD id, DWORD value);
// A DWORD under HKLM, else the fallback.
DWORD RegDword(const char* key, const char* name, DWORD fallback);
// Display name, language, the four alert records and, for product codes 1 and 6, the
// administrator information with the resident kind; the firewall variant of the local record.
void AplicarAlertas(DWORD h, const ConfigModel& m, const AlertOptions& a, DWORD kind,
                    bool firewallVariant = false);
// The primary and secondary actions on a virus found.
void VirusActions(DWORD h, const ScanModule& s);
// The scan switch of each malware type, ANDed with gate.
void Types(DWORD h, const ScanModule& s, std::initializer_list<int> types, bool gate = true);
// The malware-name and heuristic exclusion unions.
void Unions(DWORD h, const ScanModule& s);
// The layered provider follows the proxy's need (installed when needed and its test fails).
void ComprobarProveedor(const ConfigModel& m);

// The mail client (slot 1) and the Exchange residents (slots 2, 3 and 4).
void MailApplier(DWORD h, ConfigModel& m);
void ExchangeApplier(DWORD h, ConfigModel& m);
void ExchangeStartApplier(DWORD h, ConfigModel& m);
void ExchangeDemandApplier(DWORD h, ConfigModel& m);

} // namespace guardsvc::applier
