// The reader of the element information a container keeps (field 48): any text is refused or
// read into one whole record, and every record reads back from its own text unchanged.
#include "inventory_record.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    QELEMENT_INFO info;
    if (qelement::ParseElementInfoText(text, info) && info.size != sizeof(QELEMENT_INFO))
        abort();
    QELEMENT_INFO made{};
    if (size)
        memcpy(&made, data, size < sizeof(made) ? size : sizeof(made));
    made.size = sizeof(made);
    QELEMENT_INFO back;
    if (!qelement::ParseElementInfoText(qelement::ElementInfoText(made), back) ||
        memcmp(&back, &made, sizeof(made)) != 0)
        abort();
    return 0;
}
