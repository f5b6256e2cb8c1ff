// The mail-client library of the tests: the twelve exports the on-demand scan binds;
// OE_ObtenerVersionOE answers the number in the environment variable DS_KLTOE_FLAGS.
#include <cstdlib>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int OE_ObtenerVersionOE() {
    const char* v = std::getenv("DS_KLTOE_FLAGS");
    return v ? std::atoi(v) : 0;
}
#define STUB(name)                                                                                 \
    EXPORT int name() {                                                                            \
        return 0;                                                                                  \
    }
STUB(OE_ObtenerCarpetas)
STUB(OE_ObtenerCarpetaDeEntryID)
STUB(OE_ObtenerCarpetasPrincipales)
STUB(OE_ObtenerSubCarpetas)
STUB(OE_ObtenerMensajes)
STUB(OE_ObtenerIdentities)
STUB(OE_LiberarIdentities)
STUB(OE_IniciarIdentities)
STUB(OE_CrearReglaSpam)
STUB(OE_GuardarMensajeTCP)
STUB(OE_GetMessageByEID)
