// Fuzz target of the resource readers: the bytes as a compiled resource block and as a PE
// image, every entry found decoded as an icon image and icon directory, and the bytes
// themselves read as an .ico file.
#include "gdi/dib.h"
#include "resources/resparse.h"

#include <cstddef>
#include <cstdint>

namespace {

void entries(const winlayer::ResTree& tree) {
    for (const auto& e : tree.entries) {
        const winlayer::ByteView v(e.data, e.size);
        winlayer::decode_icon_image(v);
        winlayer::parse_icon_dir(v, false);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    winlayer::ResTree res;
    res.bytes.assign(data, data + size);
    winlayer::parse_res(res);
    entries(res);
    winlayer::ResTree pe;
    pe.bytes.assign(data, data + size);
    winlayer::parse_pe(winlayer::ByteView(pe.bytes.data(), pe.bytes.size()), pe);
    entries(pe);
    const winlayer::ByteView whole(data, size);
    if (auto dir = winlayer::parse_icon_dir(whole, true))
        for (const auto& e : *dir) {
            winlayer::ByteView image;
            if (whole.sub(e.offset, e.size, image))
                winlayer::decode_icon_image(image);
        }
    winlayer::decode_dib(whole, winlayer::ByteView(), false);
    return 0;
}
