/*
 * Answers the macro conversion call with a fixed refusal, unless the test control has set an
 * answer or a failure for it.
 */
#include "VRXPACK.h"

#include "standin_control.h"

#include "platform/win32/modules.h"

namespace {

standin::Controls g_controls;

constexpr int kNotAvailable = 50;
constexpr int kBadArgument = 87;

} // namespace

extern "C" {

int VrxPack_ConvertMacros(const unsigned char* content, DWORD size, void* output) {
    standin::Decision d = g_controls.enter("VrxPack_ConvertMacros");
    if (d.answer)
        return int(*d.answer);
    // Null content is accepted only with size 0; a null output is refused for every size.
    if (d.fail || (!content && size) || !output)
        return kBadArgument;
    return kNotAvailable;
}

int VRXPACK_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"

WL_EXPORT_ORDINAL(VrxPack_ConvertMacros, 73);
