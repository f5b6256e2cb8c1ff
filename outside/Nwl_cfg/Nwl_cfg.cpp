#include "Nwl_cfg.h"

#include "standin_control.h"

#include <string>

namespace {
standin::Controls g_controls;
}

extern "C" {

int NWL_CFG_GetCfg(int, int item, int* value) {
    try {
        g_controls.enter("NWL_CFG_GetCfg");
        g_controls.record("NWL_CFG_GetCfg", std::to_string(item));
        const std::string name = "item" + std::to_string(item);
        std::optional<long long> v = g_controls.setting(name.c_str());
        if (!v || !value)
            return 1;
        *value = static_cast<int>(*v);
        return 0;
    } catch (...) {
        return 1;
    }
}

int Nwl_cfg_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}
}
