// Stand-in for the proxy's configuration library Nwl_cfg.dll.
//   NWL_CFG_GetCfg(0, item, out)  0 with *out set when the test set "item<N>", else 1 and *out
//                                  unchanged (the item is not configured)
#pragma once

extern "C" {
int NWL_CFG_GetCfg(int reserved, int item, int* value);
int Nwl_cfg_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size);
}
