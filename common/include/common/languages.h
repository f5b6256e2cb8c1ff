// The product's numbering of user-interface languages (the "Language" value of the product
// key) and what each number maps to; the names of the registry hives; resource strings in a
// chosen language cut into an ANSI buffer.
#pragma once

#include "platform/win32.h"

#include <string>

// Rows of the three-letter name table (12-byte zero-padded rows, an empty row at the end).
inline constexpr int kLanguageCount = 27;
inline constexpr size_t kLanguageNameSize = 12;

// Windows language id of a product language (low 16 bits of the number read); 1033 otherwise.
LANGID ProductLanguageToLangId(DWORD language);
// Character set for fonts; 0 outside the table.
BYTE ProductLanguageToCharset(DWORD language);
// Two letters and a terminator for the product key's "Language" (unreadable counts as 1, a
// value above 26 gives "EN"); the output.
char* GetLanguageCode(char* output);
// Row `index` of the name table copied into 12 bytes; the output unchanged outside the table.
void GetLanguageName(int index, char* output);
// The same copying at most `size` bytes, the output terminated.
void GetLanguageNameN(int index, char* output, size_t size);
std::string GetLanguageNameString(int index); // empty outside the table
bool IsLanguageIndexValid(int index);
// Win32 error code of reading "Language" under the product key into *language.
LONG ReadProductLanguage(DWORD* language);

// 0 and the predefined handle for a hive name (without case); -2 when unknown; -1 for null.
int HiveFromName(const char* name, HKEY* hive);

// Converts `length` UTF-16 characters into at most size - 1 ANSI bytes and a terminator,
// never splitting a character (double-byte code pages included); the characters kept.
int CutWideToAnsi(const WCHAR* text, int length, char* output, int size);

// String `id` of the module's string table (null: the program) in exactly `language` (or the
// language-neutral table), converted to the ANSI code page into `size` bytes: at most size - 1
// bytes and a terminator, a double-byte character never split. The task program's build looks
// in US English (1033) when the language has no block. The characters kept; 0 for a missing
// block or string, an empty string or a resource failure (the output is then untouched).
int LoadStringLang(HMODULE module, UINT id, char* output, int size, LANGID language);
