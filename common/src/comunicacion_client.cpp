// Manager COM client.
#include "common/comunicacion_client.h"

#include "common/cipherkit_mod.h"
#include "common/comunicacion.h"
#include "common/request_key.h"

#include <cstring>
#include <vector>

namespace {

// One call on a fresh object; false when the object cannot be made or the call fails.
template <class Fn> bool WithObject(Fn call) {
    // CoUninitialize must balance S_OK and also S_FALSE, which means COM was already initialised
    // on this thread. Any other result took no reference, so the test at the end skips it. The
    // object is still tried then, because a thread in another apartment model already has COM
    // running.
    HRESULT init = CoInitialize(nullptr);
    bool result = false;
    try {
        IComunicacion* object = nullptr;
        if (SUCCEEDED(CoCreateInstance(CLSID_Comunicacion, nullptr, CLSCTX_LOCAL_SERVER,
                                       IID_IComunicacion, reinterpret_cast<void**>(&object))) &&
            object) {
            try {
                result = call(object);
            } catch (...) {
                result = false;
            }
            // The inner catch ends before this line, so the reference is released even when the
            // call throws, and always before CoUninitialize.
            object->Release();
        }
    } catch (...) {
        result = false;
    }
    if (init == S_OK || init == S_FALSE)
        CoUninitialize();
    return result;
}

} // namespace

bool ComunicacionCifrarTexto(const char* text, std::string& bytes) {
    try {
        const char* t = text ? text : "";
        // The terminator is encrypted with the text, so "abc" gives a length of 4 and a null text
        // a length of 1.
        DWORD length = static_cast<DWORD>(std::strlen(t)) + 1;
        DWORD size = CIPHERKIT_MOD_TamagnoNecesarioBuffer(length);
        // A size below the length would let the copy run past the buffer.
        if (size < length)
            return false;
        std::vector<BYTE> buffer(size, 0);
        std::memcpy(buffer.data(), t, length);
        BYTE key[kRequestKeySize];
        ReadRequestKey(key);
        BOOL ok = CIPHERKIT_MOD_CifrarDescifrarMemoria(buffer.data(), size, key, sizeof key, 1);
        // Writing through a volatile pointer keeps the compiler from dropping stores to an array
        // that is not read again. The wipe comes before the result is tested, so both outcomes
        // clear the key.
        volatile BYTE* wipe = key;
        for (DWORD i = 0; i < sizeof key; ++i)
            wipe[i] = 0;
        if (!ok)
            return false;
        // The explicit size keeps zero bytes inside the encrypted data. The output is left alone
        // on failure.
        bytes.assign(reinterpret_cast<const char*>(buffer.data()), size);
        return true;
    } catch (...) {
        return false;
    }
}

bool ComunicacionRecargarConfiguracion(DWORD modulos) {
    return WithObject(
        [&](IComunicacion* c) { return SUCCEEDED(c->RecargarConfiguracion(modulos)); });
}

bool ComunicacionLanzarReparacionExchange() {
    return WithObject([](IComunicacion* c) {
        BYTE launched = 0;
        // The call must succeed and its out value must also report a launch.
        return SUCCEEDED(c->LanzarReparacionExchange(&launched)) && launched != 0;
    });
}

bool ComunicacionRecargarModulosInstalados(DWORD modulos, BYTE sePermiteReiniciar) {
    return WithObject([&](IComunicacion* c) {
        return SUCCEEDED(c->RecargarModulosInstalados(modulos, sePermiteReiniciar));
    });
}

bool ComunicacionLanzarTareaComoLocalSystem(const char* command, const char* parameters,
                                            DWORD session) {
    return WithObject([&](IComunicacion* c) {
        // The cipher has to be up before either text is encrypted, and the Finalizar below pairs
        // with this success.
        if (!CIPHERKIT_MOD_Inicializar(nullptr))
            return false;
        bool result = false;
        std::string a, b;
        if (ComunicacionCifrarTexto(command, a) && ComunicacionCifrarTexto(parameters, b)) {
            // The byte-length form copies the encrypted bytes without character conversion and
            // records their count, so embedded zeros survive.
            BSTR ca = SysAllocStringByteLen(a.data(), static_cast<UINT>(a.size()));
            BSTR cb = SysAllocStringByteLen(b.data(), static_cast<UINT>(b.size()));
            BYTE launched = 0;
            if (ca && cb)
                result = SUCCEEDED(c->LanzarTareaComoLocalSystem(ca, cb, session, &launched)) &&
                         launched != 0;
            // SysFreeString accepts null, so one failed allocation needs no branch of its own.
            SysFreeString(ca);
            SysFreeString(cb);
        }
        CIPHERKIT_MOD_Finalizar();
        return result;
    });
}
