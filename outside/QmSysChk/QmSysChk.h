// Stand-in for the outside system-check library QmSysChk.dll. Its vulnerability list is a
// self-describing block of ours (little-endian):
//   "QSCL" | u32 total bytes of the block | u32 count | count x (u16 length | name bytes)
// Callers hand the block's address; the library reads no further than the total it declares.
// Status results: 0 success, 4 not available, 87 a bad argument.
#pragma once

#include <cstdint>

extern "C" {

int32_t QMSYSCHK_GetNumberVulnerabilities(const void* list);
// *item receives a vulnerability (free it with QMSYSCHK_FreeVulnerability); *extra 0.
int32_t QMSYSCHK_GetVulnerabilityData(const void* list, int32_t index, void** item,
                                      uint32_t* extra);
// Value id 1: the vulnerability's name (free it with QMSYSCHK_FreeString).
int32_t QMSYSCHK_GetVulnerabilityStringData(void* item, int32_t id, char** text);
int32_t QMSYSCHK_FreeString(char** text);
int32_t QMSYSCHK_FreeVulnerability(void** item);

// The other exports of the library: present, answering 4.
int32_t QMSYSCHK_FindFirst(void*, void*);
int32_t QMSYSCHK_FindNext(void*, void*);
int32_t QMSYSCHK_FindClose(void*);
int32_t QMSYSCHK_Execute(void*, void*);
int32_t QMSYSCHK_GetVulnerabilitiesList(void*, void*);
int32_t QMSYSCHK_GetVulnerabilityDWORDData(void*, int32_t, uint32_t*);
int32_t QMSYSCHK_GetNumberExploits(void*);
int32_t QMSYSCHK_GetExploitData(void*, int32_t, void**);
int32_t QMSYSCHK_GetExploitDWORDData(void*, int32_t, uint32_t*);
int32_t QMSYSCHK_GetExploitStringData(void*, int32_t, char**);
int32_t QMSYSCHK_FreeExploit(void**);
int32_t QMSYSCHK_FreeVulnerabilitiesList(void**);

} // extern "C"
