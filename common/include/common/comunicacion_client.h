// Requests to the manager service over IComunicacion, one function per request: each
// initialises COM on the calling thread, creates the manager's object as a local server, makes
// one call, releases the object and answers whether the request was carried out.
#pragma once

#include "platform/win32.h"

#include <string>

bool ComunicacionRecargarConfiguracion(DWORD modulos);
bool ComunicacionLanzarReparacionExchange();
bool ComunicacionRecargarModulosInstalados(DWORD modulos, BYTE sePermiteReiniciar);
// The command and parameters travel enciphered with the request key; false without the cipher
// library or when the service started nothing.
bool ComunicacionLanzarTareaComoLocalSystem(const char* command, const char* parameters,
                                            DWORD session);

// The bytes one text travels as: TamagnoNecesarioBuffer(length + 1) bytes holding the text, its
// terminator and zeros, enciphered in place with the request key. False when the cipher library
// is not loaded or refuses.
bool ComunicacionCifrarTexto(const char* text, std::string& bytes);
