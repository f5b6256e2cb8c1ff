// Compressed RTF and the HTML an RTF body encapsulates. Every input is outside data: the
// decoder bounds each length and back-reference by the header's sizes and the output cap, the
// HTML recovery rewrites in place and never writes past what it read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mailscan {

// Results of the message-to-text conversion.
inline constexpr int kMimeOk = 0;
inline constexpr int kMimeBadArgument = 87;
inline constexpr int kMimeNoText = 1168;
inline constexpr int kMimeNoMemory = 8;
inline constexpr int kMimeUnexpected = 12;

// Largest RTF text the decoder produces.
inline constexpr size_t kRtfOutputCap = 16u << 20;

// The plain RTF of a compressed RTF property (compressed or stored form): 0, or kMimeNoText when
// the header's sizes or checksum lie, a reference points at dictionary bytes never written, or
// the output would pass the header's raw size or `cap`.
int DescomprimirRtf(const uint8_t* data, size_t size, std::string& out, size_t cap = kRtfOutputCap);

// True when the first "\from" control word of the RTF is "\fromhtml".
bool EsRtfConHtml(const char* text, size_t length);
// True when "\ansicpg" is present; the decimal number after it (0 when none).
bool ObtenerPaginaCodigosRtf(const char* text, uint32_t* codePage);
// Rewrites the RTF text (`*length` bytes in a buffer of at least `*length` + 1) into the HTML
// it encapsulates; `*length` becomes the output length plus one (the terminator written).
// False, with an empty output, for a "\'" without two hexadecimal digits or a "\*\htmltag"
// without its number.
bool ExtraerHtmlDeRtf(char* text, size_t* length);

} // namespace mailscan
