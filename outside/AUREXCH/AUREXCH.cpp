// Progress-window stand-in of the older product: fixed answers, every call recorded.
#include "AUREXCH.h"

#include "standin_control.h"

#include <string>

namespace {
// Exports the progress-window calls as thin wrappers that turn their arguments into text and hand
// it to one shared helper with a fixed result. That helper notes the call in the single controls
// object, then returns either the fixed result or the one a test has set. The test-control export
// works on the same object, so what a test sets or reads there is what the other exports use.
standin::Controls controls;

// The fixed answer of an export, unless the test asks for another.
intptr_t Answer(const char* name, std::string arguments, intptr_t fixed) {
    // The call is entered and recorded before the answer is chosen, so an overridden call still
    // leaves its record.
    auto d = controls.enter(name);
    controls.record(name, std::move(arguments));
    if (d.answer)
        return intptr_t(*d.answer);
    return fixed;
}
} // namespace

#define AUREXCH_EXPORT extern "C" __attribute__((visibility("default")))

AUREXCH_EXPORT int AUREXCH_TestControl(int command, const char* name, long long value, char* buffer,
                                       unsigned size) {
    return controls.control(command, name, value, buffer, size);
}
AUREXCH_EXPORT intptr_t KLTEX_IniciarAnalisis(intptr_t) {
    return Answer("KLTEX_IniciarAnalisis", "", 0);
}
AUREXCH_EXPORT intptr_t KLTEX_MostrarProgresoAnalisis(intptr_t window, intptr_t) {
    return Answer("KLTEX_MostrarProgresoAnalisis", std::to_string(window), 0);
}
AUREXCH_EXPORT intptr_t KLTEX_FinalizarAnalisis(intptr_t window, intptr_t) {
    return Answer("KLTEX_FinalizarAnalisis", std::to_string(window), 0);
}
AUREXCH_EXPORT intptr_t KLTEX_MostrarSplash(intptr_t seconds) {
    return Answer("KLTEX_MostrarSplash", std::to_string(seconds), 0);
}
AUREXCH_EXPORT intptr_t KLTEX_MostrarConfiguracion(intptr_t) {
    return Answer("KLTEX_MostrarConfiguracion", "", 0);
}
AUREXCH_EXPORT intptr_t KLTEX_CerrarVentanaAnalisis(intptr_t window) {
    return Answer("KLTEX_CerrarVentanaAnalisis", std::to_string(window), 0);
}
AUREXCH_EXPORT intptr_t KLTEX_AddToWhiteList(intptr_t address, intptr_t flag) {
    // The integer carries a pointer to NUL-terminated text. A null address is recorded as empty
    // text, so address 0 with flag 1 gives " 1".
    const char* text = reinterpret_cast<const char*>(address);
    return Answer("KLTEX_AddToWhiteList",
                  std::string(text ? text : "") + " " + std::to_string(flag), 1);
}
