// The packet reader and every builder over random packets: the input is the packet; its size
// field is clamped to the input so that any read past the bound is caught by the sanitizer.
#include "alerts/vam_context.h"
#include "builders.h"
#include "common/request_packet.h"
#include "dispatch.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace rp = common::request_packet;
    if (size < rp::kHeaderSize)
        return 0;
    std::vector<uint8_t> packet(data, data + size);
    size_t declared = size_t(packet[10]) | size_t(packet[11]) << 8;
    if (declared > size) {
        packet[10] = uint8_t(size);
        packet[11] = uint8_t(size >> 8);
    }
    rp::RequestPacketReader reader = rp::RequestPacketReader::FromHeader(packet.data());
    alertdesc::Family f = alertdesc::SelectFamily(reader.type(), reader.subtype(),
                                                  reader.u32(rp::detection::kDetectorKind));
    alertdesc::Builder b = alertdesc::BuilderFor(f);
    VAM_ALERT_CONTEXT context{};
    context.Size = sizeof context;
    context.ProductKind = reader.u32(24) % 5;
    context.Flags = reader.u32(28);
    if (b) {
        alertdesc::BuildInput in{&context, packet.data(), reader};
        b(in);
    }
    // The reader alone over the raw bytes as given.
    rp::RequestPacketReader raw(data, size);
    (void)raw.text(rp::detection::kLocation);
    (void)raw.u32(rp::confidential::kFirstKind);
    return 0;
}
