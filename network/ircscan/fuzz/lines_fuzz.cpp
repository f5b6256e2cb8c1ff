// Fuzz target of the IRC line handling: the input's first byte picks a chunk size; the rest
// arrives in chunks of that size, is cut into lines, inspected as client lines and blocked.
#include "lines.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t chunk = 1 + data[0] * 211u;
    auto side = std::make_unique<ircscan::LineDirection>();
    const char* p = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    while (left > 0) {
        const size_t n = left < chunk ? left : chunk;
        if (!side->Receive(p, static_cast<long>(n)))
            std::abort();
        p += n;
        left -= n;
        for (const auto& line : side->lines())
            if (line.size() > ircscan::kMaxLine)
                std::abort();
        if (side->pending() > ircscan::kReceiveBuffer)
            std::abort();
        ircscan::InspectClientLines(side->lines());
        ircscan::ForEachBlock(side->lines(), [](const char* block, int length) {
            if (length < 0 || static_cast<size_t>(length) > ircscan::kMaxBlock || block[length])
                std::abort();
        });
        side->lines().clear();
    }
    if (side->Receive(nullptr, 1) || side->Receive(p, -1))
        std::abort();
    return 0;
}
