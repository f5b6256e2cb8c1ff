// Stand-in for the outside translation library Lingo5.dll. Keys and answers are ANSI texts
// (the machine's code page); the language files are UTF-8:
//   # comment
//   [<language number>]
//   <Spanish key><TAB><translation>
// with the escapes \t \n \r \\ in key and translation. A line without a TAB, or before the first
// section, is skipped. Only the section of the handle's language is used; Spanish (0) is the
// source and needs no section.
#pragma once

#include <cstdint>

extern "C" {

// Output of _LG5_Traducir: the caller's buffer and its capacity in bytes; the library writes
// a terminated text when it fits and always sets Needed (bytes with the terminator).
struct LG5_OUTPUT {
    char* Buffer;
    uint32_t Capacity;
    uint32_t Needed;
};

// Opens a language file; 0 when it cannot be read.
typedef int32_t (*LG5_INICIALIZAR)(const char* path, int32_t language, int32_t productKind,
                                   uint8_t flag1, uint8_t flag2);
// The translation of `text`, or the text itself when the file has none.
typedef void (*LG5_TRADUCIR)(LG5_OUTPUT* out, int32_t handle, const char* text);
typedef void (*LG5_LIBERAR)(int32_t handle);
// Translates in place the captions of a window package form (TQMVAForm of QMVACTRL.h).
typedef int32_t (*LG5_TRADUCIR_FORM)(int32_t handle, void* form);
// Switches a handle to another language of the same file; non-zero on success.
typedef int32_t (*LG5_CAMBIAR_IDIOMA)(int32_t handle, int32_t language);

int32_t _LG5_InicializarSistemaTraduccion(const char* path, int32_t language, int32_t productKind,
                                          uint8_t flag1, uint8_t flag2);
void _LG5_Traducir(LG5_OUTPUT* out, int32_t handle, const char* text);
void _LG5_LiberarSistemaTraduccion(int32_t handle);
int32_t _LG5_TraducirForm(int32_t handle, void* form);
int32_t _LG5_CambiarIdiomaTraduccion(int32_t handle, int32_t language);

// The names the mail extension binds (same files, same handles): _TRZ_TraducirVC writes the
// translation into `out` (`size` bytes) and answers it, or answers `text` itself when the
// translation does not fit; an unknown text comes back unchanged.
int32_t _TRZ_InicializarSistemaTraduccion(const char* path, int32_t language, int32_t productKind,
                                          int32_t flag1, int32_t flag2);
const char* _TRZ_TraducirVC(int32_t handle, const char* text, char* out, int32_t size);
void _TRZ_LiberarSistemaTraduccion(int32_t handle);
int32_t _TRZ_TraducirForm(int32_t handle, void* form);
int32_t _TRZ_CambiarIdiomaTraduccion(int32_t handle, int32_t language);

} // extern "C"
