// The stand-in's one test control, shared by its source files.
#pragma once

#include "standin_control.h"

standin::Controls& cipherapi_controls();

// CipherApi_DecryptBuffer with flag 1: the payload under a session-key block (quarantine.cpp).
int cipherapi_session_decrypt(unsigned char* buffer, unsigned length, const unsigned char* block,
                              int* error);
