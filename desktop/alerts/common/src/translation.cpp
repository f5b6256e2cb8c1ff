/*
 * Loads Lingo5.dll at run time, keeps its entry points in one shared record and passes translation
 * requests on to them. Initialization comes first: it finds the folder, binds the library, reads
 * language and kind from the registry where asked, and opens the language file into a handle.
 * Translation needs that handle and the bound entry points; without them texts come back unchanged
 * and forms are left alone. Finalizing releases the handle and unloads the library, after which
 * initialization can bind it again. The exported functions that use the record take its lock.
 */
#include "alerts/translation.h"

#include "platform/win32.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace alerts {
namespace {

struct Binding {
    // Recursive because the functions for the module's own handle hold it while they call the
    // general ones, which lock again.
    std::recursive_mutex lock;
    HMODULE library = nullptr;
    LG5_INICIALIZAR init = nullptr;
    LG5_TRADUCIR translate = nullptr;
    LG5_LIBERAR release = nullptr;
    LG5_TRADUCIR_FORM translateForm = nullptr;
    LG5_CAMBIAR_IDIOMA changeLanguage = nullptr;
    int32_t handle = 0; // the module's own handle
};

Binding& Unit() {
    static Binding b;
    return b;
}

// *opened separates a missing key from a key without a usable value. The callers go on to the next
// key only in the first case.
bool ReadString(const char* key, const char* value, std::string* out, bool* opened) {
    HKEY k;
    *opened = false;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    *opened = true;
    char buf[MAX_PATH + 1] = {};
    // One byte less than the buffer is offered, because registry strings may be stored without a
    // terminator and one is added below. A longer value makes the query fail.
    DWORD size = MAX_PATH, type = 0;
    LONG rc = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    buf[size < sizeof buf ? size : sizeof buf - 1] = 0;
    *out = buf;
    return true;
}

// Reports *opened as ReadString does, and accepts a value only when it is four bytes long.
bool ReadDword(const char* key, const char* value, DWORD* out, bool* opened) {
    HKEY k;
    *opened = false;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    *opened = true;
    DWORD size = sizeof *out, type = 0;
    LONG rc = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE*>(out), &size);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS && size == 4;
}

constexpr const char kLegacyKey[] = "Software\\Qimra Software\\Qimra Antivirus Aurum";
constexpr const char kProductKey[] = "Software\\Qimra Software\\Qimra Shield Basic";

// Folder part of a path up to its last backslash, which the loop finds byte by byte.
std::string FolderOf(const std::string& path) {
    // The backslash is kept so that a file name can be appended directly: "C:\App\a.dll" gives
    // "C:\App\". A path without one gives an empty folder.
    size_t cut = path.rfind('\\');
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// An empty text stays empty, since a lone backslash would turn "no folder" into the root of the
// drive.
std::string WithBackslash(std::string s) {
    if (!s.empty() && s.back() != '\\')
        s += '\\';
    return s;
}

// The entry points point into the library, so they are cleared together with it. Handles must be
// released before this, while the release function is still loaded.
void Unbind(Binding& b) {
    if (b.library)
        FreeLibrary(b.library);
    b.library = nullptr;
    b.init = nullptr;
    b.translate = nullptr;
    b.release = nullptr;
    b.translateForm = nullptr;
    b.changeLanguage = nullptr;
}

bool Bind(Binding& b, const std::string& folder) {
    // The first successful binding stays until it is finalized, and a different folder passed
    // later has no effect.
    if (b.library)
        return true;
    std::string path = folder + "Lingo5.dll";
    // The altered search path makes Windows look for the library's own dependencies in its folder,
    // not in that of the program.
    HMODULE lib = folder.empty()
                      ? nullptr
                      : LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib)
        lib = LoadLibraryA("Lingo5.dll");
    if (!lib)
        return false;
    b.library = lib;
    b.init =
        reinterpret_cast<LG5_INICIALIZAR>(GetProcAddress(lib, "_LG5_InicializarSistemaTraduccion"));
    b.translate = reinterpret_cast<LG5_TRADUCIR>(GetProcAddress(lib, "_LG5_Traducir"));
    b.release = reinterpret_cast<LG5_LIBERAR>(GetProcAddress(lib, "_LG5_LiberarSistemaTraduccion"));
    b.translateForm = reinterpret_cast<LG5_TRADUCIR_FORM>(GetProcAddress(lib, "_LG5_TraducirForm"));
    b.changeLanguage =
        reinterpret_cast<LG5_CAMBIAR_IDIOMA>(GetProcAddress(lib, "_LG5_CambiarIdiomaTraduccion"));
    // Binding is all or nothing: one missing entry point unloads the library again, so a set
    // library means that all five pointers can be called.
    if (!b.init || !b.translate || !b.release || !b.translateForm || !b.changeLanguage) {
        Unbind(b);
        return false;
    }
    return true;
}

} // namespace

std::string LeerCarpetaProducto() {
    try {
        struct Place {
            const char* key;
            const char* value;
        };
        // The order is the priority. The first key that exists decides, and if its Path cannot be
        // read the answer is empty and later keys are not tried.
        static const Place places[] = {{"Software\\Qimra Security\\Setup", "Path"},
                                       {"Software\\Qimra Software\\Setup", "Path"},
                                       {kLegacyKey, "Path"}};
        std::string out;
        bool opened;
        for (const Place& p : places) {
            if (ReadString(p.key, p.value, &out, &opened))
                return WithBackslash(out);
            if (opened)
                return {};
        }
        // Within this key Dir is the second choice, tried only when the key exists but Instalador
        // cannot be read.
        if (ReadString(kProductKey, "Instalador", &out, &opened) ||
            (opened && ReadString(kProductKey, "Dir", &out, &opened)))
            return WithBackslash(out);
        return {};
    } catch (...) {
        return {};
    }
}

int32_t LeerIdiomaProducto() {
    DWORD v = 0;
    bool opened;
    if (ReadDword(kLegacyKey, "Language", &v, &opened))
        return int32_t(v);
    // An existing legacy key without a readable Language settles the answer as 1, and the other
    // product's key is not asked.
    if (opened)
        return 1;
    if (ReadDword(kProductKey, "Language", &v, &opened))
        return int32_t(v);
    return 1;
}

int32_t LeerTipoProductoTraduccion() {
    DWORD v = 0;
    bool opened;
    // Only the presence of Language counts here, not its value. A legacy key without it gives 0.
    if (ReadDword(kLegacyKey, "Language", &v, &opened))
        return 1;
    if (opened)
        return 0;
    if (!ReadDword(kProductKey, "PRODUCT_ID", &v, &opened))
        return 0;
    // PRODUCT_ID 1, 2 and 8 become kinds 2, 3 and 4, and any other id gives 0.
    return v == 1 ? 2 : v == 2 ? 3 : v == 8 ? 4 : 0;
}

bool InicializarTraduccionModulo(int32_t* handle, const char* file, int32_t language, int32_t kind,
                                 uint8_t flag1, uint8_t flag2, const char* module) {
    if (!handle || !file)
        return false;
    Binding& b = Unit();
    std::lock_guard<std::recursive_mutex> g(b.lock);
    std::string folder;
    if (module) {
        char path[MAX_PATH + 1] = {};
        // A named module that is not loaded leaves the folder empty. The library is then looked up
        // by its bare name, and a relative file is passed on as given.
        HMODULE m = GetModuleHandleA(module);
        if (m && GetModuleFileNameA(m, path, MAX_PATH))
            folder = FolderOf(path);
    } else {
        folder = LeerCarpetaProducto();
    }
    if (!Bind(b, folder))
        return false;
    if (language == -1)
        language = LeerIdiomaProducto();
    if (kind == -1)
        kind = LeerTipoProductoTraduccion();
    std::string name = file;
    // Only a drive letter's colon marks a full path: "C:\x.lng" is used as it is, while "x.lng" is
    // put behind the folder.
    bool absolute = name.size() >= 2 && name[1] == ':';
    std::string path = absolute ? name : folder + name;
    *handle = b.init(path.c_str(), language, kind, flag1, flag2);
    return *handle != 0;
}

bool InicializarTraduccion(const char* file, int32_t language, int32_t kind, uint8_t flag1,
                           uint8_t flag2, const char* module) {
    Binding& b = Unit();
    std::lock_guard<std::recursive_mutex> g(b.lock);
    return InicializarTraduccionModulo(&b.handle, file, language, kind, flag1, flag2, module);
}

std::string TraducirTextoModulo(int32_t handle, const std::string& text) {
    Binding& b = Unit();
    std::lock_guard<std::recursive_mutex> g(b.lock);
    if (!handle || !b.translate)
        return text;
    // A first guess that usually saves the second call: a text of 10 bytes gets 84.
    std::vector<char> buf(text.size() * 2 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        LG5_OUTPUT out{buf.data(), uint32_t(buf.size()), 0};
        b.translate(&out, handle, text.c_str());
        // Needed steers the loop: 0 means no translation, a size that fits ends it, and a larger
        // one, say 200 against 84, enlarges the buffer for one more try. If that is still too
        // small, the source text is returned.
        if (out.Needed == 0)
            return text;
        if (out.Needed <= buf.size())
            return std::string(buf.data(), strnlen(buf.data(), out.Needed));
        buf.resize(out.Needed);
    }
    return text;
}

std::string TraducirTexto(const std::string& text) {
    return TraducirTextoModulo(ModuloHandle(), text);
}

int32_t TraducirFormularioModulo(int32_t handle, void* form) {
    Binding& b = Unit();
    std::lock_guard<std::recursive_mutex> g(b.lock);
    if (!handle || !b.translateForm || !form)
        return 0;
    return b.translateForm(handle, form);
}

int32_t TraducirFormulario(void* form) {
    return TraducirFormularioModulo(ModuloHandle(), form);
}

// Unloads the library even when no handle is passed, so it ends translation for every handle
// opened through this unit.
int32_t FinalizarTraduccionModulo(int32_t* handle) {
    Binding& b = Unit();
    std::lock_guard<std::recursive_mutex> g(b.lock);
    if (!b.library)
        return 0;
    if (handle && *handle) {
        b.release(*handle);
        *handle = 0;
    }
    Unbind(b);
    return 0;
}

int32_t FinalizarTraduccion() {
    Binding& b = Unit();
    std::lock_guard<std::recursive_mutex> g(b.lock);
    return FinalizarTraduccionModulo(&b.handle);
}

int32_t ModuloHandle() {
    Binding& b = Unit();
    std::lock_guard<std::recursive_mutex> g(b.lock);
    return b.handle;
}
// The lock covers only the reading of the pointer. A caller must not use it after finalizing, when
// the library may be unloaded.
LG5_CAMBIAR_IDIOMA BoundCambiarIdioma() {
    Binding& b = Unit();
    std::lock_guard<std::recursive_mutex> g(b.lock);
    return b.changeLanguage;
}
LG5_LIBERAR BoundLiberar() {
    Binding& b = Unit();
    std::lock_guard<std::recursive_mutex> g(b.lock);
    return b.release;
}

} // namespace alerts
