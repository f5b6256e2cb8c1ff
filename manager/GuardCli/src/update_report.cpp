// The end of an immediate update as an interface-manager request packet.
#include "update_report.h"

#include "common/imbridge_mod.h"
#include "common/request_packet.h"

namespace guardcli {
namespace {

// Low byte first whatever the machine's own order: 7833 (0x1E99) is stored as 99 1E.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

UpdateOutcome MapUpdateResult(DWORD result, DWORD first, DWORD second) {
    switch (result) {
    case 0:
        return {100, first, second};
    // Here the values decide: 0 and 6 give {100, 0, 6}, 5 and 0 give {100, 5, 0}, and two zeros
    // give code 7.
    case 1804:
        if (second)
            return {100, first, second};
        if (first)
            return {100, first, 0};
        return {7, 0, 0};
    case 1805:
        return {10, 0, 0};
    case 1806:
        return {4, 0, 0};
    case 1807:
        return {5, 0, 0};
    // Any other result, 1779 included, reports the same outcome as a result 0 with two zero
    // values.
    default:
        return {100, 0, 0};
    }
}

std::vector<uint8_t> BuildUpdatePacket(DWORD session, const FILETIME& localTime,
                                       const UpdateOutcome& outcome) {
    namespace rp = common::request_packet;
    // The buffer starts zeroed, so each offset not written below goes out as 0. The Put helpers do
    // not check bounds; the last write ends at byte 131, far inside the 3252.
    std::vector<uint8_t> b(kUpdatePacketSize, 0);
    Put32(b, rp::kOffSignature, rp::kSignature);
    Put16(b, rp::kOffType, kUpdatePacketType);
    Put16(b, rp::kOffSubtype, 1);
    Put16(b, rp::kOffVersion, rp::kVersion);
    // This field and the buffer length share one constant and must stay equal, because a reader of
    // consecutive packets steps by it.
    Put16(b, rp::kOffSize, kUpdatePacketSize);
    Put32(b, 20, session);
    Put32(b, 24, 1);
    Put32(b, 36, 1);
    Put32(b, 40, 3);
    Put32(b, 76, localTime.dwLowDateTime);
    Put32(b, 80, localTime.dwHighDateTime);
    Put32(b, 116, outcome.code);
    Put32(b, 124, outcome.first);
    Put32(b, 128, outcome.second);
    return b;
}

int DispatchToInterfaceManager(const std::string& installFolder,
                               const std::vector<uint8_t>& packet) {
    // A failed start returns at once, since IMBRIDGE_MOD_Finalizar is paired only with a
    // successful one.
    if (IMBRIDGE_MOD_Inicializar(nullptr, installFolder.c_str(), 0, nullptr) != 0)
        return kImNotStarted;
    int answer = kImNotStarted;
    if (HANDLE im = IMBRIDGE_MOD_ImInitializeInterfaceManager()) {
        const DWORD record[5] = {20, 4, 1, 0xFFFFF, 5};
        IMBRIDGE_MOD_ImSetConfig(im, 19, 4, sizeof record, record);
        answer = IMBRIDGE_MOD_ImDispatchRequest(im, packet.data());
        // Ending runs in reverse order of starting: the manager first, then the module. The answer
        // is already held in a local.
        IMBRIDGE_MOD_ImTerminateInterfaceManager(im);
    }
    IMBRIDGE_MOD_Finalizar();
    return answer;
}

} // namespace guardcli
