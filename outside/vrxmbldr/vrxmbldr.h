// Message builder stand-in vrxmbldr.dll: a MIME message from a header text and bodies, built
// with GMime. Identifiers of the configuration calls: 3 the content type of the next body
// (text), 4 a body (UTF-16 text, length in characters with the NUL), 5 build (no value),
// 2 (integer) the length of the built text, 1 (text) the built text. Results: 0 success,
// 1 failure (unknown handle or identifier, a body before its content type, nothing built).
#pragma once

#include <cstdint>

extern "C" {
void* MBLDR_CreateMessage(const char* headers, int length);
int MBLDR_SetConfigString(void* message, int id, const void* value, int length);
int MBLDR_GetConfigInt(void* message, int id, int* value);
int MBLDR_GetConfigString(void* message, int id, char* buffer, int length);
int MBLDR_CloseMessage(void* message);
}
