// Any text as an RTF body: the HTML recovery stays inside the text and never grows it.
#include "mailstorescan/rtf_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.push_back('\0');
    size_t length = size;
    mailscan::ExtraerHtmlDeRtf(text.data(), &length);
    if (length > size + 1)
        std::abort();
    uint32_t cp = 0;
    mailscan::ObtenerPaginaCodigosRtf(text.c_str(), &cp);
    return 0;
}
