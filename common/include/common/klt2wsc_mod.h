// Loader of the outside security-centre bridge Klt2WSC.Dll: counted loads (8-bit count) under
// the loader lock; the bridge's Inicializar runs at the load and its Finalizar at the last
// release when Inicializar had answered non-zero. A use of a forwarder is bracketed by the
// caller's KLT2WSC_Inicializar and KLT2WSC_Finalizar.
#pragma once

#include "platform/win32.h"

inline constexpr const char kKlt2WscFile[] = "Klt2WSC.Dll";

// A request list handed through to the bridge: ordered pairs of a product kind (1 antivirus,
// 2 firewall, 4 anti-spyware) and a pointer to the kind's record (Gestionar) or to a 16-byte
// GUID (Desregistrar, DesregistrarWMI). The record belongs to the caller.
struct Klt2WscEntry {
    DWORD kind;
    void* data;
};
struct Klt2WscList {
    DWORD count;
    Klt2WscEntry* entries;
};

// Loads <folder>Klt2WSC.Dll (the folder text followed directly by the name; null gives the
// bare name) with Inicializar, Finalizar, EstaSoportadoWSC, Gestionar and Desregistrar
// (required) and DesregistrarWMI (optional), then calls Inicializar; its answer only sets the
// initialised flag, the load succeeds either way. Loaded: counts one more use (at most 255).
// True on success; false with nothing loaded otherwise.
bool KLT2WSC_Inicializar(const char* folder);
// Releases one use when any is outstanding; the last one calls the bridge's Finalizar (only
// when initialised) and frees it.
void KLT2WSC_Finalizar();
// Drops one reference (taking the loader lock when takeLock is set).
void KLT2WSC_Descargar(bool takeLock);
// Outstanding uses, and whether the bridge's Inicializar answered non-zero (diagnostics, tests).
unsigned KLT2WSC_Usos();
bool KLT2WSC_Inicializado();

// Forwarders: the export's answer; 0 while the bridge is not loaded.
// Bit set of the kinds the security centre takes.
int KLT2WSC_EstaSoportadoWSC();
// Carries out each record's action; bit set of the kinds handled.
int KLT2WSC_Gestionar(const Klt2WscList* list);
// Removes the (kind, GUID) registrations; 2 when done.
int KLT2WSC_Desregistrar(const Klt2WscList* list);
// As KLT2WSC_Desregistrar in the older store; 0 also when the bridge lacks this export.
int KLT2WSC_DesregistrarWMI(const Klt2WscList* list);
