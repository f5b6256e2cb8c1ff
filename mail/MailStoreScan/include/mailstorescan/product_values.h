// Which product of the family is installed, its language and its install folder, read from
// the registry (HKLM, read access). Missing keys or values give kind 0, language 1 and an
// empty folder.
#pragma once

#include <cstddef>

// Product kind: 0 unknown, 1 older stand-alone product, 2 workstation, 3 web-administered,
// 4 managed endpoint.
int LeerTipoProducto();
// Product language number (1 when unknown).
int LeerIdiomaProducto();
// The install folder with a trailing backslash into buffer (at least 260 bytes), or an empty
// text; returns the buffer (null for a null buffer).
char* LeerDirectorioProducto(char* buffer);
// Appends a backslash unless the last character (in the multibyte code page) is one. The
// buffer holds `size` bytes; false when there is no room.
bool AnadirBarraFinal(char* text, size_t size);

inline constexpr const char kOlderProductKey[] = "Software\\Qimra Software\\Qimra Antivirus Aurum";
inline constexpr const char kMailProductKey[] = "Software\\Qimra Software\\Qimra Shield Basic";
inline constexpr const char kSecuritySetupKey[] = "Software\\Qimra Security\\Setup";
inline constexpr const char kSoftwareSetupKey[] = "Software\\Qimra Software\\Setup";
