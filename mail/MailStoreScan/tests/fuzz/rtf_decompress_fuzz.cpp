// Any bytes as a compressed RTF property: the decoder answers a result and never reads or
// writes out of bounds; what it decodes goes on through the HTML recovery.
#include "mailstorescan/rtf_text.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string out;
    if (mailscan::DescomprimirRtf(data, size, out, 1u << 20) == 0 &&
        mailscan::EsRtfConHtml(out.data(), out.size())) {
        size_t length = out.size();
        out.push_back('\0');
        mailscan::ExtraerHtmlDeRtf(out.data(), &length);
    }
    return 0;
}
