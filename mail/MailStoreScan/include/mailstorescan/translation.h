// Client of the translation library Lingo5.dll: one binding per process and a default
// translation handle. While nothing is bound (or the handle is 0) texts come back as given
// and form and language requests answer false.
#pragma once

#include <cstdint>
#include <string>

// Opaque translation handle; 0 means none.
using TranslationHandle = intptr_t;

// Binds Lingo5.dll (from the folder of `moduleName`, else the install folder) and opens
// `languageFile` (as it stands when it has a drive letter, else under that folder). Language
// -1 and kind -1 are read from the registry. True when a handle was obtained.
bool InicializarTraduccionModulo(TranslationHandle* handle, const char* languageFile, int language,
                                 int productKind, int a, int b, const char* moduleName);
bool InicializarTraduccion(const char* languageFile, int language, int productKind, int a, int b,
                           const char* moduleName);
// The text to use: the library's, or `text` itself while unbound.
const char* TraducirTextoModulo(TranslationHandle handle, const char* text, char* buffer, int size);
const char* TraducirTexto(const char* text, char* buffer, int size);
// A text of ours translated and given in the ANSI code page, as the mail client's text
// properties carry it (our texts are written in UTF-8; a translation that is not UTF-8 is
// taken as ANSI already).
std::string TraducirAnsi(const char* text);
bool TraducirFormularioModulo(TranslationHandle handle, void* form);
bool TraducirFormulario(void* form);
bool CambiarIdiomaModulo(TranslationHandle handle, int language);
bool CambiarIdioma(int language);
// Releases the handle (set to 0) and unloads the library.
void FinalizarTraduccionModulo(TranslationHandle* handle);
void FinalizarTraduccion();
// Releases the handle only; the library stays loaded.
void LiberarManejadorTraduccion(TranslationHandle* handle);
// The default handle (for tests and the start-up).
TranslationHandle ManejadorTraduccion();
