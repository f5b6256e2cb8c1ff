// Owned property values and their conversion to and from the caller's SPropValue records,
// which live in buffers of the messaging allocator (MAPIAllocateBuffer and "more" on a parent).
#pragma once

#include "mapi32.h"

#include <string>
#include <vector>

namespace mapi32 {

// One property as the stand-in keeps it: texts in UTF-8 (either width on the way out), binary
// bytes, numbers and booleans in `number`, times in `time`.
struct Prop {
    ULONG tag = 0;
    long long number = 0;
    std::string bytes;
    FILETIME time{};
};
Prop TextProp(ULONG tag, std::string utf8);
Prop LongProp(ULONG tag, long long value);
Prop BinaryProp(ULONG tag, std::string bytes);
Prop TimeProp(ULONG tag, FILETIME time);
bool IsText(ULONG type);

// The buffers (the exports forward here).
SCODE Allocate(ULONG size, void** out);
SCODE AllocateMore(ULONG size, void* parent, void** out);
ULONG FreeBuffer(void* buffer);

// Writes `prop` into `out` with the type of `requested` (PT_UNSPECIFIED: its own, texts wide
// when `unicode`); extra bytes are allocated on `parent`. A missing or unconvertible value
// becomes PT_ERROR with MAPI_E_NOT_FOUND; a text or binary value over `maxInline` bytes
// PT_ERROR with MAPI_E_NOT_ENOUGH_MEMORY (the caller reads it as a stream). Answers the error
// written, or S_OK.
HRESULT Emit(const Prop* prop, ULONG requested, bool unicode, size_t maxInline, SPropValue& out,
             void* parent);
// The owned form of a caller's value; false for a type the stand-in does not keep.
bool Absorb(const SPropValue& in, Prop& out);
// Two values of the same property are equal (texts compared in UTF-8, case-insensitively when
// `ignoreCase`).
bool SameValue(const Prop& a, const Prop& b, bool ignoreCase = false);

// Text conversions.
std::string Utf8FromWide(const WCHAR* text);
std::u16string WideFromUtf8(const std::string& text);
std::string AnsiFromUtf8(const std::string& text);
std::string Utf8FromAnsi(const char* text);

// A tag array of the messaging allocator.
HRESULT NewTagArray(const std::vector<ULONG>& tags, LPSPropTagArray* out);

} // namespace mapi32
