/*
 * Loads Lingo5.dll at run time and passes texts, forms and language changes to it. The first
 * successful initialisation fills one binding that all handles share; later ones just create
 * another handle. Functions without a handle argument use the default handle. With no binding or a
 * zero handle, texts come back as given and the other requests report false. Finalising releases
 * one handle but unloads the library for all of them, so other handles have to be released before
 * that.
 */
#include "mailstorescan/translation.h"

#include <vector>

#include "mailstorescan/product_values.h"
#include "platform/win32.h"

#include <atomic>
#include <cctype>
#include <cfenv>
#include <cstring>
#include <string>

namespace {

using Initialise = TranslationHandle (*)(const char*, int, int, int, int);
using Translate = const char* (*)(TranslationHandle, const char*, char*, int);
using Release = void (*)(TranslationHandle);
using TranslateForm = int (*)(TranslationHandle, void*);
using ChangeLanguage = int (*)(TranslationHandle, int);

// Set up and torn down on the mail client's thread; read without a lock in between.
struct Binding {
    // Also the mark that binding succeeded: it reaches gBinding only together with all five
    // functions.
    HMODULE library = nullptr;
    Initialise initialise = nullptr;
    Translate translate = nullptr;
    Release release = nullptr;
    TranslateForm form = nullptr;
    ChangeLanguage language = nullptr;
};
Binding gBinding;
TranslationHandle gDefault = 0;

void Clear() {
    gBinding = Binding{};
}

// The folder of a loaded module (drive and folder, trailing backslash), else the install one.
std::string LibraryFolder(const char* moduleName) {
    char path[MAX_PATH] = "";
    if (moduleName && *moduleName) {
        HMODULE module = GetModuleHandleA(moduleName);
        DWORD n = module ? GetModuleFileNameA(module, path, MAX_PATH) : 0;
        // GetModuleFileNameA returns the buffer size when it had to truncate, so MAX_PATH counts
        // as a failure just like 0.
        if (n == 0 || n >= MAX_PATH)
            return "";
        char drive[MAX_PATH] = "", dir[MAX_PATH] = "";
        // "C:\App\mail.dll" splits into "C:" and "\App\", which join to "C:\App\".
        _splitpath(path, drive, dir, nullptr, nullptr);
        return std::string(drive) + dir;
    }
    LeerDirectorioProducto(path);
    return path;
}

// The cast matters because isalpha is undefined for negative char values. A network path has no
// drive letter, so the caller puts the folder in front of it.
bool HasDrive(const char* name) {
    return name && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

// Loads the library with the floating-point environment saved and restored around the load:
// a library's start-up code may change the control word.
HMODULE LoadTranslationLibrary(const std::string& path) {
    std::fenv_t saved;
    std::fegetenv(&saved);
    // The altered search path lets the library's own dependencies be found in its folder. If this
    // load fails, the bare name is tried through the usual search order.
    HMODULE library = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library)
        library = LoadLibraryA("Lingo5.dll");
    std::fesetenv(&saved);
    return library;
}

} // namespace

bool InicializarTraduccionModulo(TranslationHandle* handle, const char* languageFile, int language,
                                 int productKind, int a, int b, const char* moduleName) {
    try {
        if (!handle || !languageFile)
            return false;
        const std::string folder = LibraryFolder(moduleName);
        if (!gBinding.library) {
            HMODULE library = LoadTranslationLibrary(folder + "Lingo5.dll");
            if (!library)
                return false;
            // Collected in a local first, so that a missing export never leaves gBinding half
            // filled and a later call can try again.
            Binding bound;
            bound.library = library;
            bound.initialise = reinterpret_cast<Initialise>(
                GetProcAddress(library, "_TRZ_InicializarSistemaTraduccion"));
            bound.translate =
                reinterpret_cast<Translate>(GetProcAddress(library, "_TRZ_TraducirVC"));
            bound.release =
                reinterpret_cast<Release>(GetProcAddress(library, "_TRZ_LiberarSistemaTraduccion"));
            bound.form =
                reinterpret_cast<TranslateForm>(GetProcAddress(library, "_TRZ_TraducirForm"));
            bound.language = reinterpret_cast<ChangeLanguage>(
                GetProcAddress(library, "_TRZ_CambiarIdiomaTraduccion"));
            if (!bound.initialise || !bound.translate || !bound.release || !bound.form ||
                !bound.language) {
                FreeLibrary(library);
                Clear();
                return false;
            }
            gBinding = bound;
        }
        if (language == -1)
            language = LeerIdiomaProducto();
        if (productKind == -1)
            productKind = LeerTipoProducto();
        // The handle is overwritten below without releasing an earlier one; a caller that reuses a
        // variable should release it first.
        const std::string file = HasDrive(languageFile) ? languageFile : folder + languageFile;
        *handle = gBinding.initialise(file.c_str(), language, productKind, a, b);
        return *handle != 0;
    } catch (...) {
        return false;
    }
}

bool InicializarTraduccion(const char* languageFile, int language, int productKind, int a, int b,
                           const char* moduleName) {
    return InicializarTraduccionModulo(&gDefault, languageFile, language, productKind, a, b,
                                       moduleName);
}

// The result can be the input pointer itself, so callers must use the return value and not assume
// that buffer was filled.
const char* TraducirTextoModulo(TranslationHandle handle, const char* text, char* buffer,
                                int size) {
    if (!gBinding.translate || !handle)
        return text;
    const char* result = gBinding.translate(handle, text, buffer, size);
    return result ? result : text;
}

const char* TraducirTexto(const char* text, char* buffer, int size) {
    return TraducirTextoModulo(gDefault, text, buffer, size);
}

// Translates through the default handle, then converts the result from UTF-8 to the ANSI code
// page.
std::string TraducirAnsi(const char* text) {
    if (!text)
        return {};
    std::vector<char> buffer(4096);
    const char* t = TraducirTexto(text, buffer.data(), int(buffer.size()));
    std::string out = t ? t : text;
    // The strict flag makes this call double as a test: text that is not valid UTF-8 gives 0 and
    // is returned unconverted. The count includes the terminator, so 1 means empty text.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, out.c_str(), -1, nullptr, 0);
    if (n <= 1)
        return out;
    std::vector<WCHAR> wide(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, out.c_str(), -1, wide.data(), n);
    int m = WideCharToMultiByte(CP_ACP, 0, wide.data(), -1, nullptr, 0, nullptr, nullptr);
    if (m <= 1)
        return out;
    std::string ansi(static_cast<size_t>(m), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), -1, ansi.data(), m, nullptr, nullptr);
    // The size also counted the terminator. With code page 1252, "año" is 4 bytes of UTF-8, gives
    // m = 4 and is cut to 3 characters.
    ansi.resize(size_t(m - 1));
    return ansi;
}

bool TraducirFormularioModulo(TranslationHandle handle, void* form) {
    return gBinding.form && handle && gBinding.form(handle, form) != 0;
}

bool TraducirFormulario(void* form) {
    return TraducirFormularioModulo(gDefault, form);
}

bool CambiarIdiomaModulo(TranslationHandle handle, int language) {
    return gBinding.language && handle && gBinding.language(handle, language) != 0;
}

bool CambiarIdioma(int language) {
    return CambiarIdiomaModulo(gDefault, language);
}

// Zeroing the handle makes a second release of the same variable harmless.
void LiberarManejadorTraduccion(TranslationHandle* handle) {
    if (handle && *handle && gBinding.release) {
        gBinding.release(*handle);
        *handle = 0;
    }
}

// Release comes before FreeLibrary because the release function lives in the library. A null or
// zero handle skips the release, yet the library is still unloaded.
void FinalizarTraduccionModulo(TranslationHandle* handle) {
    if (!gBinding.library)
        return;
    LiberarManejadorTraduccion(handle);
    FreeLibrary(gBinding.library);
    Clear();
}

void FinalizarTraduccion() {
    FinalizarTraduccionModulo(&gDefault);
}

TranslationHandle ManejadorTraduccion() {
    return gDefault;
}
