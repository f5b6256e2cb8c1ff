// Stand-in for an application plug-in of the local web proxy (built as KltAMW.dll and
// KltSInet.dll): "SetContexto" records the context it is given and, when the test set
// "close", ends the connection through the context's callback.
//   behavioural (KltSInet): record "<direction> <length> <block>"
//   anti-malware (KltAMW):  record "<port> <kind> <program>", and under "stream" the addresses
//                           of the context's 18 stream callbacks (hexadecimal, blank-separated)
#include "ircscan/contexts.h"
#include "standin_control.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {
standin::Controls g_controls;
}

extern "C" {

__attribute__((visibility("default"))) int SetContexto(void* context) {
    try {
        g_controls.enter("SetContexto");
        if (!context)
            return -1;
        const bool close = g_controls.setting("close").value_or(0) != 0;
#ifdef APP_PLUGIN_BEHAVIOURAL
        auto* c = static_cast<ircscan::ContextoPluginMorvik*>(context);
        g_controls.record("SetContexto", std::to_string(c->direction) + " " +
                                             std::to_string(c->length) + " " + c->block);
        if (close && c->close_connection)
            c->close_connection(c->filter);
#else
        auto* c = static_cast<ircscan::ContextoPluginAMW*>(context);
        g_controls.record("SetContexto", std::to_string(c->port) + " " +
                                             std::to_string(c->protocol_kind) + " " + c->program);
        std::string stream;
        for (ircscan::AnyFn f : c->stream) {
            char word[24];
            std::snprintf(word, sizeof word, "%llx ",
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(f)));
            stream += word;
        }
        g_controls.record("stream", stream);
        if (close && c->stream_close)
            c->stream_close(c->filter);
#endif
        return 0;
    } catch (...) {
        return -1;
    }
}

__attribute__((visibility("default"))) int
AppPlugin_TestControl(int command, const char* name, long long value, char* buffer, unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}
}
