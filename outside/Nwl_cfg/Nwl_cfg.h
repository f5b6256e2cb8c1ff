// Stand-in for the proxy's configuration library Nwl_cfg.dll.
//   NWL_CFG_GetCfg(0, item, out)   0 with *out set when the test set "item<N>" or the INI file
//                                  beside the library ("Nwl_cfg.ini", section [Cfg], key
//                                  "item<N>") holds it, else 1 and *out unchanged
//   NWL_CFG_SetCfg(0, item, value) writes the item into that INI file
//   NWL_CFG_GetDataWebExcl[Ex](date, version, size)
//                                  date and number (decimal text) of the web-exclusion data
//                                  installed beside the library ("WebExCl.Dat"); non-zero when
//                                  it is missing or not valid
//   NWL_CFG_AplicarWebExcl(source, target)
//                                  installs web-exclusion data: the source must be valid
//                                  before anything is written (else 2); the target is replaced
//                                  through a temporary file and a rename
//   NWL_CFG_SetKeyValueIni[Ex], NWL_CFG_SetPlugins
//                                  write keys of that INI file (Ex: of the file named)
// Web-exclusion data is a signature file of ours (header, part table, SHA-256 of the content)
// holding the part kNwlWebExclusionsPart.
#pragma once

#include "platform/win32.h"

#include <cstdint>

inline constexpr uint32_t kNwlWebExclusionsPart = 0x57454201;

extern "C" {
int NWL_CFG_GetCfg(int reserved, int item, int* value);
int NWL_CFG_SetCfg(int reserved, int item, int value);
int NWL_CFG_GetDataWebExcl(SYSTEMTIME* date, char* version, int size);
int NWL_CFG_GetDataWebExclEx(SYSTEMTIME* date, char* version, int size);
int NWL_CFG_AplicarWebExcl(const char* source, const char* target);
int NWL_CFG_SetKeyValueIni(const char* section, const char* key, const char* value);
int NWL_CFG_SetKeyValueIniEx(const char* file, const char* section, const char* key,
                             const char* value);
int NWL_CFG_SetPlugins(const char* plugins);
int Nwl_cfg_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size);
}
