// RFC 1321 MD5 digests over OpenSSL's MD5. A context is made by MD5Init and freed by MD5Final.
#pragma once

#include <cstddef>

struct Md5Context;

// A new context in *context; false (and null) when it cannot be allocated.
bool MD5Init(Md5Context** context);
void MD5Update(Md5Context* context, const void* data, size_t length);
// Writes the 16-byte digest and frees the context.
void MD5Final(Md5Context* context, unsigned char digest[16]);
// Digest of a buffer; nothing happens for a null pointer, a zero length or a null output.
void MD5Buffer(const void* data, size_t length, unsigned char digest[16]);
