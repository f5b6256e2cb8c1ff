// Recording library in place of the mail-client helper for the session tests: the 25 decorated
// _Ex_ exports hand their arguments to the shared recorder (recorder.h) under library
// "KLtExCom" and answer what it answers (0 unless a test set another value). A successful
// _Ex_AbrirSesion hands out session handles 0xE01, 0xE02, ... in call order.
#include "platform/win32.h"
#include "recorder.h"

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace {

// Turns one argument into a pointer-sized word for the recorder. The branch is chosen at compile
// time because neither cast compiles for both pointers and integers. For a pointer the address is
// passed on, not what it points to.
template <class T> intptr_t Word(T value) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<intptr_t>(value);
    else
        return static_cast<intptr_t>(value);
}

// Packs the arguments into nine words and returns the recorder's answer as an int. Unused places
// are zero, so a call with two arguments leaves seven zeros; more than nine arguments would not
// compile.
template <class... A> int Record(const char* name, A... a) {
    const intptr_t args[9] = {Word(a)...};
    return static_cast<int>(ea_rec_call("KLtExCom", name, args));
}

// Incremented before use, so the first handle is 0xE01. It is atomic so that sessions opened on
// different threads get different handles.
std::atomic<intptr_t> g_sessions{0xE00};

} // namespace

// One recorded export: its plain function and the decorated alias.
#define EX_RECORDED(name, bytes, params, ...)                                                      \
    extern "C" int Ex_##name params {                                                              \
        return Record("_Ex_" #name, __VA_ARGS__);                                                  \
    }                                                                                              \
    WL_EXPORT_STDCALL(Ex_##name, _Ex_##name, bytes);

// Written out instead of using EX_RECORDED because it has to fill the caller's session pointer,
// which the macro's functions do not do themselves.
extern "C" int Ex_AbrirSesion(void* reserved, const char* profile, int reserved2, int mode,
                              void** session) {
    // Recorded first, since the answer decides what is handed out.
    int r = Record("_Ex_AbrirSesion", reserved, profile, reserved2, mode, session);
    // A null session pointer is accepted and skipped. On a non-zero answer the caller gets a null
    // handle and no number is used up, so the next success continues the sequence without a gap.
    if (session)
        *session = r == 0 ? reinterpret_cast<void*>(++g_sessions) : nullptr;
    return r;
}
// The number is the size of the arguments on the 32-bit stack: five of four bytes each make 20.
WL_EXPORT_STDCALL(Ex_AbrirSesion, _Ex_AbrirSesion, 20);

// Each entry gives the byte count as four times its number of parameters, here 5 for 20 and in the
// next entry 1 for 4. A changed parameter list needs the count and the forwarded names changed
// with it, since the recorder sees just the names listed at the end.
EX_RECORDED(AbrirSesionPST, 20, (void* a, int b, const char* c, void** d, void** e), a, b, c, d, e)
EX_RECORDED(CerrarSesion, 4, (void* session), session)
EX_RECORDED(ObtenerNombrePerfil, 8, (void* session, char* name), session, name)
EX_RECORDED(CerrarSesionPST, 8, (void* session, void* store), session, store)
EX_RECORDED(ObtenerCarpetasPrincipales, 16, (void* s, void** f, int step, int kind), s, f, step,
            kind)
EX_RECORDED(ObtenerCarpetasPrincipalesEx, 20, (void* s, void** f, int step, int a, int b), s, f,
            step, a, b)
EX_RECORDED(ObtenerCarpetaEspecifica, 12, (void* s, void** f, int kind), s, f, kind)
EX_RECORDED(ObtenerCarpetaEspecificaEx, 16, (void** f, int kind, int a, int b), f, kind, a, b)
EX_RECORDED(ObtenerSubCarpetas, 12, (void* parent, void** f, int step), parent, f, step)
EX_RECORDED(ObtenerInfoCarpeta, 8, (void* f, void* info), f, info)
EX_RECORDED(ObtenerMensajesEnCarpeta, 16, (void* f, void** m, int step, int flags), f, m, step,
            flags)
EX_RECORDED(ObtenerFicheroMensaje2, 8, (void* m, void** file), m, file)
EX_RECORDED(LiberarFicheroMensaje, 4, (void* file), file)
EX_RECORDED(ObtenerAttach, 12, (void* m, void** a, int step), m, a, step)
EX_RECORDED(GenerarMensageStr, 8, (void* m, char** text), m, text)
EX_RECORDED(LiberarMensageStr, 4, (char* text), text)
EX_RECORDED(GuardarFicheroAttach, 8, (void* a, const char* file), a, file)
EX_RECORDED(GuardarFicheroAttach2, 12, (void* a, const char* file, int flags), a, file, flags)
EX_RECORDED(BorrarPropiedadCuerpo, 8, (void* m, int property), m, property)
EX_RECORDED(LiberarMensaje, 4, (void* m), m)
EX_RECORDED(ObtenerObjetoDeEntryID, 12, (void* s, void** o, const void* ids), s, o, ids)
EX_RECORDED(ObtenerCarpetaPrincipalByEntryID, 12, (void* s, void** f, const void* ids), s, f, ids)
EX_RECORDED(ObtenerSubCarpetaByEntryID, 16, (void* s, void* p, void** f, const void* ids), s, p, f,
            ids)
EX_RECORDED(ObtenerMensajeByEntryID, 20, (void* s, void* w, const void* ids, void** f, int x), s, w,
            ids, f, x)
