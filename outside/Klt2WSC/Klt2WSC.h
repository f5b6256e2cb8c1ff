// Interface of the security-centre bridge Klt2WSC.Dll: the calls the protection controller makes
// through the common library's loader, and the records it hands over.
#pragma once

#include "platform/win32.h"

#include <cstddef>

extern "C" {

// Product kinds (bit values of the supported and handled sets).
enum : DWORD { KLT2WSC_ANTIVIRUS = 1, KLT2WSC_FIREWALL = 2, KLT2WSC_ANTISPYWARE = 4 };
// Record actions: 1 query the registration (fills the texts), 2 register, 4 update the states,
// 9 query a firewall entry kept under another product's GUID.
enum : DWORD {
    KLT2WSC_QUERY = 1,
    KLT2WSC_REGISTER = 2,
    KLT2WSC_UPDATE = 4,
    KLT2WSC_QUERY_FOREIGN = 9
};
// Answer of Desregistrar / DesregistrarWMI when every listed product is gone.
static constexpr int KLT2WSC_UNREGISTERED = 2;
// Text buffers that a query fills hold this many bytes.
static constexpr size_t KLT2WSC_TEXT = 260;

// One product's registration. Texts are zero-terminated; a query writes the registered texts
// into non-null buffers of KLT2WSC_TEXT bytes.
struct Klt2WscRecord {
    DWORD action;
    SHORT code;
    const BYTE* guid; // 16 bytes
    char* company;
    char* version;
    char* product;
    int upToDate;
    int enabled;
    char* texts[4];
};

// One pair of a request list: the product kind and a record (Gestionar) or a 16-byte GUID
// (Desregistrar, DesregistrarWMI).
struct Klt2WscEntry {
    DWORD kind;
    void* data;
};

struct Klt2WscList {
    DWORD count;
    Klt2WscEntry* entries;
};

// Non-zero once the bridge is ready.
int Inicializar(void);
void Finalizar(void);
// Bit set of the kinds the machine's security centre takes (0 when there is none).
int EstaSoportadoWSC(void);
// Carries out each record's action; the bit set of the kinds handled.
int Gestionar(const Klt2WscList* list);
// Removes each (kind, GUID) registration; KLT2WSC_UNREGISTERED when none is left, 0 on a bad list.
int Desregistrar(const Klt2WscList* list);
// As Desregistrar, for registrations in the older store of the security centre.
int DesregistrarWMI(const Klt2WscList* list);

int Klt2WSC_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size);
}
