// text family of the Windows layer: code pages, the multibyte CRT and string helpers.
//
// Narrow text is the ANSI code page of the machine root (1252 unless the registry value
// HKLM\SYSTEM\CurrentControlSet\Control\Nls\CodePage "ACP" names another), read once per
// root as Windows reads it at boot. Wide text is UTF-16.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

#include <cstdarg>

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_MACCP 2u
#define CP_THREAD_ACP 3u
#define CP_SYMBOL 42u
#define CP_UTF7 65000u
#define CP_UTF8 65001u

#define MB_PRECOMPOSED 0x00000001u
#define MB_COMPOSITE 0x00000002u
#define MB_USEGLYPHCHARS 0x00000004u
#define MB_ERR_INVALID_CHARS 0x00000008u

#define WC_COMPOSITECHECK 0x00000200u
#define WC_DISCARDNS 0x00000010u
#define WC_SEPCHARS 0x00000020u
#define WC_DEFAULTCHAR 0x00000040u
#define WC_ERR_INVALID_CHARS 0x00000080u
#define WC_NO_BEST_FIT_CHARS 0x00000400u

#define MAX_LEADBYTES 12
#define MAX_DEFAULTCHAR 2

typedef struct _cpinfo {
    UINT MaxCharSize;
    BYTE DefaultChar[MAX_DEFAULTCHAR];
    BYTE LeadByte[MAX_LEADBYTES];
} CPINFO, *LPCPINFO;

// Code pages: single-byte pages through tables built from iconv, UTF-8 by hand, the
// double-byte pages (932, 936, 949, 950) through iconv. No best-fit mapping: a character
// the page lacks becomes the default character.
WL_API int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen,
                                      LPWSTR dst, int dstLen);
WL_API int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen,
                                      LPSTR dst, int dstLen, LPCSTR defaultChar,
                                      LPBOOL usedDefaultChar);
WL_API UINT WINAPI GetACP(void);   // registry value "ACP" of the machine root, else 1252
WL_API UINT WINAPI GetOEMCP(void); // registry value "OEMCP" of the machine root, else 850
WL_API BOOL WINAPI IsValidCodePage(UINT codePage); // a page iconv converts
WL_API BOOL WINAPI GetCPInfo(UINT codePage, LPCPINFO info);
WL_API BOOL WINAPI IsDBCSLeadByte(BYTE c); // lead byte of the ANSI code page
WL_API BOOL WINAPI IsDBCSLeadByteEx(UINT codePage, BYTE c);

// Multibyte CRT over the ANSI code page (the CRT's multibyte page is the ANSI page). Case
// mapping of these follows the code page (1252: e-acute <-> E-acute).
WL_API unsigned char* _mbsnbcpy(unsigned char* dst, const unsigned char* src, size_t count);
WL_API unsigned char* _mbsinc(const unsigned char* p);
WL_API unsigned char* _mbsdec(const unsigned char* start, const unsigned char* cur);
WL_API unsigned char* _mbschr(const unsigned char* s, unsigned int c);
WL_API unsigned char* _mbsrchr(const unsigned char* s, unsigned int c);
WL_API unsigned char* _mbsstr(const unsigned char* s, const unsigned char* sub);
WL_API int _mbsicmp(const unsigned char* a, const unsigned char* b);
WL_API int _mbsnbicmp(const unsigned char* a, const unsigned char* b, size_t count);
WL_API int _mbscmp(const unsigned char* a, const unsigned char* b);
WL_API size_t _mbslen(const unsigned char* s);
WL_API unsigned char* _mbsupr(unsigned char* s);
WL_API unsigned char* _mbslwr(unsigned char* s);
WL_API int _ismbblead(unsigned int c);

// "C" locale CRT string functions: case folding of ASCII letters only, as the CRT does
// before setlocale.
WL_API int _stricmp(const char* a, const char* b);
WL_API int _strnicmp(const char* a, const char* b, size_t count);
WL_API char* _strlwr(char* s);
WL_API char* _strupr(char* s);

// User32/kernel32 string helpers: case mapping by the ANSI code page, comparisons in a
// simplified word order (symbols before digits before letters; accents, then case, decide
// ties; lower case before upper case).
WL_API LPSTR WINAPI CharUpperA(LPSTR s); // a pointer with a zero high word is one character
WL_API LPSTR WINAPI CharLowerA(LPSTR s);
WL_API DWORD WINAPI CharUpperBuffA(LPSTR s, DWORD len);
WL_API DWORD WINAPI CharLowerBuffA(LPSTR s, DWORD len);
WL_API LPSTR WINAPI CharNextA(LPCSTR p);
WL_API LPSTR WINAPI CharPrevA(LPCSTR start, LPCSTR p);
WL_API BOOL WINAPI IsCharAlphaA(CHAR c);
WL_API BOOL WINAPI IsCharAlphaNumericA(CHAR c);
WL_API BOOL WINAPI IsCharUpperA(CHAR c);
WL_API BOOL WINAPI IsCharLowerA(CHAR c);
WL_API int WINAPI lstrcmpA(LPCSTR a, LPCSTR b);
WL_API int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b);
WL_API int WINAPI lstrlenA(LPCSTR s);                               // 0 for null
WL_API LPSTR WINAPI lstrcpyA(LPSTR dst, LPCSTR src);                // null for null arguments
WL_API LPSTR WINAPI lstrcpynA(LPSTR dst, LPCSTR src, int maxChars); // always terminates
WL_API LPSTR WINAPI lstrcatA(LPSTR dst, LPCSTR src);
WL_API int WINAPI lstrlenW(LPCWSTR s);

// Paths in the CRT's split form.
#define _MAX_PATH 260
#define _MAX_DRIVE 3
#define _MAX_DIR 256
#define _MAX_FNAME 256
#define _MAX_EXT 256
// Joins the parts; the caller's buffer holds _MAX_PATH characters, longer results are cut.
WL_API void _makepath(char* path, const char* drive, const char* dir, const char* fname,
                      const char* ext);
// Splits a path; each part is cut to its _MAX_* size; null parts are skipped.
WL_API void _splitpath(const char* path, char* drive, char* dir, char* fname, char* ext);

// printf with the Windows answers: the length when it fits (no terminator when it fills the
// buffer exactly), -1 when it does not (count characters written, no terminator). Formats
// take the Windows size prefixes (I64, I32, I, h, l, w) and %S / %ls / %C for UTF-16 text.
WL_API int _vsnprintf(char* buf, size_t count, const char* fmt, va_list args);
WL_API int _snprintf(char* buf, size_t count, const char* fmt, ...);
// wsprintf: at most 1023 characters and the terminator; no floating point.
WL_API int WINAPI wvsprintfA(LPSTR buf, LPCSTR fmt, va_list args);
WL_API int WINAPIV wsprintfA(LPSTR buf, LPCSTR fmt, ...);
