// Utility library VRXUTIL.dll, called by ordinal (each ordinal also has a name of its own).
//
//   16 VrxUtil_FreeTextAt(void** text)          frees *text (from 34, 35, 40, 41) and clears it
//   19 VrxUtil_Reserved19(6 words)              records its words, answers 0
//   22 VrxUtil_TextHash(const char*)            FNV-1a of the text, never 0 (0 for null)
//   23 VrxUtil_LegacyDriverUpdates()            1 when the older driver takes updates (setting
//                                               "legacy_driver", default 0)
//   24 VrxUtil_SecurityAttributes()             attributes for named objects shared by users
//   25 VrxUtil_ModuleFileName(module, buf, n)   0 with the module's Windows path, else an error
//   26 VrxUtil_LoadLibrary(name, null, flags)   LoadLibraryExA
//   28 VrxUtil_PlatformWord()                   platform bits (setting "platform_word",
//                                               default 0x0002: NT family, named blocks off)
//   34 VrxUtil_DuplicateText(const char*)       new copy of a text, or null
//   35 VrxUtil_CanonicalText(const char*, int)  new canonical form: trimmed, '/' as '\',
//                                               lower case, repeated '\' folded; or null
//   36 VrxUtil_FreeText(void*)                  frees a text of 34, 35, 40, 41
//   40 VrxUtil_WideToNarrow(const char16_t*, int length, int* outLength)  UTF-16 to the
//                                               ANSI code page (length -1: terminated)
//   41 VrxUtil_NarrowToWide(const char*, int length)                      and back
#pragma once

#include "platform/win32.h"

extern "C" {
void VrxUtil_FreeTextAt(void** text);
int VrxUtil_Reserved19(void* a1, void* a2, void* a3, void* a4, void* a5, void* a6);
unsigned VrxUtil_TextHash(const char* text);
int VrxUtil_LegacyDriverUpdates();
SECURITY_ATTRIBUTES* VrxUtil_SecurityAttributes();
int VrxUtil_ModuleFileName(HMODULE module, char* buffer, unsigned size);
HMODULE VrxUtil_LoadLibrary(const char* name, HANDLE reserved, unsigned flags);
unsigned VrxUtil_PlatformWord();
char* VrxUtil_DuplicateText(const char* text);
char* VrxUtil_CanonicalText(const char* text, int flags);
void VrxUtil_FreeText(void* text);
char* VrxUtil_WideToNarrow(const char16_t* text, int length, int* outLength);
char16_t* VrxUtil_NarrowToWide(const char* text, int length);
int VRXUTIL_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size);
}
