// Binding of the web-proxy configuration library Nwl_cfg.dll: bound once on first use (all
// eight exports required) and kept until DescargarNwlCfg; one forwarder per export, answering
// -1 (the data and apply calls) or 1 while the library is not bound. Callers use it from one
// thread at a time.
#pragma once

#include "platform/win32.h"

// Binds <folder>Nwl_cfg.dll when folder ends with a backslash, the file folder names
// otherwise, the running program's folder when null. 0 when bound or already bound.
int CargarNwlCfg(const char* folder);
void DescargarNwlCfg();
bool NwlCfgBound();

// What NWL_CFG_AplicarWebExcl answers for data that is not valid (nothing was written).
inline constexpr int kNwlNotValid = 2;

int NWLT_GetCfg(int reserved, int item, int* value);
int NWLT_SetCfg(int reserved, int item, int value);
int NWLT_GetDataWebExcl(SYSTEMTIME* date, char* version, int size);
int NWLT_GetDataWebExclEx(SYSTEMTIME* date, char* version, int size);
int NWLT_AplicarWebExcl(const char* source, const char* target);
int NWLT_SetKeyValueIni(const char* section, const char* key, const char* value);
int NWLT_SetKeyValueIniEx(const char* file, const char* section, const char* key,
                          const char* value);
int NWLT_SetPlugins(const char* plugins);
