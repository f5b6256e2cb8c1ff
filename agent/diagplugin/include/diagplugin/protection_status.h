// Records of AGENTDIAG.dll: the protection status handed to the agent (it holds pointers, so
// its layout is the natural one with the field order kept; 352 bytes in a 32-bit build), the
// signature-date entries; it asks SigUpdate.dll with agent/signature_file_info.h.
#pragma once

#include "agent/signature_file_info.h"
#include "diagcore/diagcore_api.h"
#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

struct VQ_SIGNATURE_DATE {
    uint32_t type;
    uint32_t subtype;
    SYSTEMTIME date;
};
static_assert(sizeof(VQ_SIGNATURE_DATE) == 24);

struct VQ_PROTECTION_STATUS {
    char productId[256];
    char productVersion[20];
    uint8_t rebootPending;
    SYSTEMTIME signatureDate;
    uint32_t unitCount;
    DiagUnitInfo* units;
    char machineId[40];
    uint32_t signatureCount;
    VQ_SIGNATURE_DATE* signatures;
};
static_assert(offsetof(VQ_PROTECTION_STATUS, rebootPending) == 276);
static_assert(offsetof(VQ_PROTECTION_STATUS, signatureDate) == 278);
static_assert(offsetof(VQ_PROTECTION_STATUS, unitCount) == 296);
static_assert(sizeof(void*) != 4 || sizeof(VQ_PROTECTION_STATUS) == 352);
static_assert(sizeof(void*) != 4 || offsetof(VQ_PROTECTION_STATUS, machineId) == 304);

extern "C" {
int VQ_GetPluginRevisions(int* major, int* minor);
int VQ_Initialize(int revision);
int VQ_Finalize();
// 0 with *status the plug-in's allocation (free it with VQDIAG_FreeProtectionStatus); 2 no
// memory; 3 null address; 5 not initialised.
int VQDIAG_GetProtectionStatus(VQ_PROTECTION_STATUS** status);
int VQDIAG_FreeProtectionStatus(VQ_PROTECTION_STATUS* status);
}
