// The three exports of AlertDesc.dll.
#include "builders.h"
#include "catalogue_state.h"
#include "dispatch.h"
#include "texts.h"

#include "alerts/vam_context.h"

#include <cstring>
#include <strings.h>

namespace alertdesc {
namespace {

namespace rp = common::request_packet;

// A subtype-1 location reading "Cuarentena" becomes its translation, written into the
// caller's packet within the field and the packet.
void RewriteQuarantineLocation(uint8_t* packet, const RequestPacketReader& reader) {
    const rp::Field f = rp::detection::kLocation;
    if (reader.text(f) == std::string() || strcasecmp(reader.text(f).c_str(), "Cuarentena") != 0)
        return;
    // Must come before the subtraction below, which is unsigned and would wrap to a huge room for
    // a packet that ends before the field.
    if (f.offset >= reader.size())
        return;
    size_t room = reader.size() - f.offset;
    if (room > f.width)
        room = f.width;
    std::string t = T("Cuarentena");
    // Keeps one byte of the room for the terminator, so a longer translation is cut. With 20 bytes
    // of room, at most 19 are copied.
    size_t n = t.size() < room - 1 ? t.size() : room - 1;
    memcpy(packet + f.offset, t.data(), n);
    packet[f.offset + n] = 0;
}

// The language is applied first because both the location rewrite and the builders call T. The
// rewrite in turn comes before the builder, which gets the changed packet. A null argument or a
// packet without a builder answers 0.
int32_t Launch(const VAM_ALERT_CONTEXT* context, uint8_t* packet) {
    if (!context || !packet)
        return 0;
    ApplyLanguage();
    RequestPacketReader reader = RequestPacketReader::FromHeader(packet);
    int16_t type = reader.type(), subtype = reader.subtype();
    uint32_t kind = 0;
    if (type == rp::kDetection) {
        kind = reader.u32(rp::detection::kDetectorKind);
        if (subtype == 1)
            RewriteQuarantineLocation(packet, reader);
    }
    Builder b = BuilderFor(SelectFamily(type, subtype, kind));
    if (!b)
        return 0;
    BuildInput in{context, packet, reader};
    return b(in);
}

} // namespace
} // namespace alertdesc

extern "C" {

__attribute__((visibility("default"))) int32_t _VAM_Initialize() {
    try {
        return alertdesc::Initialize();
    } catch (...) {
        // Exceptions must not cross the C interface. The answer equals the one Initialize gives
        // when it returns normally.
        return 1;
    }
}

__attribute__((visibility("default"))) int32_t _VAM_LaunchAlert(VAM_ALERT_CONTEXT* context,
                                                                void* packet) {
    try {
        return alertdesc::Launch(context, static_cast<uint8_t*>(packet));
    } catch (...) {
        // The same answer as for a null argument or a packet without a builder.
        return 0;
    }
}

__attribute__((visibility("default"))) int32_t _VAM_Finalize() {
    try {
        return alertdesc::Finalize();
    } catch (...) {
        return 1;
    }
}

} // extern "C"
