// The translation unit of the desktop libraries: binds the outside translation library Lingo5
// at run time and translates Spanish source texts (the keys) into the product language. When
// the library or the language file is missing every text comes back as written. The unit state
// (library, entry points, the module's own handle) is one per library that links this unit.
#pragma once

#include "Lingo5.h"

#include <cstdint>
#include <string>

namespace alerts {

// Product install folder with a trailing backslash, or empty.
std::string LeerCarpetaProducto();
// Value Language of the product key; 1 when it cannot be read.
int32_t LeerIdiomaProducto();
// Product kind handed to the translation library (0 to 4).
int32_t LeerTipoProductoTraduccion();

// Opens `file` (relative to the module's folder, or the product folder without a module name)
// into *handle; language and kind -1 are read from the registry. True when a handle was got;
// otherwise *handle stays 0.
bool InicializarTraduccionModulo(int32_t* handle, const char* file, int32_t language, int32_t kind,
                                 uint8_t flag1, uint8_t flag2, const char* module);
bool InicializarTraduccion(const char* file, int32_t language, int32_t kind, uint8_t flag1,
                           uint8_t flag2, const char* module);

// The translation of an ANSI text, or the text itself.
std::string TraducirTextoModulo(int32_t handle, const std::string& text);
std::string TraducirTexto(const std::string& text);

// Translates a window form's captions in place; 0 when nothing is bound.
int32_t TraducirFormularioModulo(int32_t handle, void* form);
int32_t TraducirFormulario(void* form);

// Releases the handle (and sets it to 0) and unloads the library; 0.
int32_t FinalizarTraduccionModulo(int32_t* handle);
int32_t FinalizarTraduccion();

// The module's own (global) handle and the bound entry points, for callers that add
// operations of their own over the same binding; null when the library is not bound.
int32_t ModuloHandle();
LG5_CAMBIAR_IDIOMA BoundCambiarIdioma();
LG5_LIBERAR BoundLiberar();

} // namespace alerts
