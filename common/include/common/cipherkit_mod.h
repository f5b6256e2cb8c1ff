// Loader of the outside cipher library CipherKit.dll: counted loads (32-bit count) under the
// loader lock, one forwarder per export that answers a fixed value while the library is not
// loaded. A use of a forwarder is bracketed by the caller's CIPHERKIT_MOD_Inicializar and
// CIPHERKIT_MOD_Finalizar.
#pragma once

#include "platform/win32.h"

inline constexpr const char kCipherKitFile[] = "CipherKit.dll";

// Loads CipherKit.dll with its six exports, or counts one more use when it is loaded. With a
// folder (a backslash is added when it lacks one) that is the one place tried; with a null or
// empty folder the install-folder candidates 0 to 3 (GetCandidateInstallDir) are tried in turn,
// skipping unreadable or empty ones, and the first from which the library loads with every
// export wins. True on success; false with nothing loaded otherwise (also for a path over 260
// characters).
bool CIPHERKIT_MOD_Inicializar(const char* folder);
// Releases one use. The manager's build does nothing with no use outstanding; the task
// program's build drops a reference at once (called only after a successful initialise).
void CIPHERKIT_MOD_Finalizar();
// Drops one reference (taking the loader lock when takeLock is set); the last one frees the
// library. Nothing happens with no reference outstanding.
void CIPHERKIT_MOD_Descargar(bool takeLock);
// Creates the loader lock unless it exists; false when the system refuses a mutex.
bool CIPHERKIT_MOD_CrearMutex();
// Outstanding uses (for diagnostics and tests).
unsigned CIPHERKIT_MOD_Usos();

// Forwarders: the export's arguments and result; the value after "unbound:" while the library
// is not loaded.
// Buffer bytes the memory cipher needs for `length` bytes. Unbound: 8.
DWORD CIPHERKIT_MOD_TamagnoNecesarioBuffer(DWORD length);
// Enciphers (direction 1) or deciphers (0) the buffer in place; non-zero on success. Unbound: 0.
BOOL CIPHERKIT_MOD_CifrarDescifrarMemoria(BYTE* buffer, DWORD length, const BYTE* key,
                                          DWORD keyLength, int direction);
// Fills the buffer with random key bytes; non-zero on success. Unbound: 0.
BOOL CIPHERKIT_MOD_GenerarClaveAleatoria(BYTE* key, DWORD length);
// Enciphers text into the file at path; non-zero on success. Unbound: 0.
BOOL CIPHERKIT_MOD_CifrarMemoriaArchivoXML(const char* text, DWORD length, const char* path,
                                           const BYTE* key, DWORD keyLength);
// Deciphers the file at path into a buffer of the library (free it with
// CIPHERKIT_MOD_LiberarBufferDeArchivoXMLMemoria); non-zero on success. Unbound: 0.
BOOL CIPHERKIT_MOD_DescrifrarArchivoXMLMemoria(const char* path, char** buffer, DWORD* length,
                                               const BYTE* key, DWORD keyLength);
// Frees such a buffer and nulls *buffer. Unbound: nothing happens.
void CIPHERKIT_MOD_LiberarBufferDeArchivoXMLMemoria(char** buffer);
