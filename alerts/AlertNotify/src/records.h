// The two records the interface manager hands the plug-in: the event (the manager's request
// packet, read through common's bounded packet reader) and the remote-alert configuration
// ImAlertContext. Neither holds pointers; texts are read within their field.
#pragma once

#include "common/request_packet.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace alertnotify {

using common::request_packet::Field;

// Body fields of the event, by packet type (width 0: to the packet's end).
namespace ev {
inline constexpr Field kThreatName{116, 260};
inline constexpr Field kCategory{376, 4};
inline constexpr Field kResult{388, 4};
inline constexpr Field kObjectKind{972, 4};
inline constexpr Field kStoredFile{976, 256};
inline constexpr Field kLocation{1232, 2048};
inline constexpr Field kMailSubject{3280, 1024};
inline constexpr size_t kMailDate = 4304; // FILETIME, low part first
inline constexpr Field kMailSender{4312, 256};
inline constexpr Field kMailOthers{4568, 0};
// 7822
inline constexpr Field kOverflowKind{120, 4};
inline constexpr Field kAttackedProcess{696, 260};
// 7823
inline constexpr Field kIntrusionType{380, 4};
inline constexpr Field kIntrusionText{580, 116};
// 7824
inline constexpr Field kResourceKind{116, 4};
inline constexpr Field kApplication{708, 768};
inline constexpr Field kResource{2516, 1024};
// 7826
inline constexpr Field kThreatBits{128, 4};
inline constexpr Field kProblemBits{132, 4};
// 7827
inline constexpr Field kConnFlags{36, 4};
inline constexpr Field kRemoteAddress{118, 16};
inline constexpr Field kRemoteName{134, 134};
inline constexpr Field kConnReason{268, 4};
inline constexpr Field kRemoteProblems{272, 4};
} // namespace ev

// The configuration record. Offsets are the manager's; the gaps are fields the plug-in does
// not read.
#pragma pack(push, 1)
struct ImAlertContext {
    uint8_t reserved0[20];
    uint16_t language;
    uint8_t reserved22[6];
    char productName[416];
    char mailRecipients[260];
    char fixedMailText[520];
    char smtpServer[260];
    char mailSubject[260];
    char smtpUser[260];
    char smtpPassword[260];
    int32_t mailToMessageSender;
    int32_t mailToMessageOthers;
    uint8_t reserved2272[8];
    int32_t netToList;
    char netRecipients[260];
    char fixedNetText[520];
    int32_t netToSingle;
    char netSingleName[792];
    int32_t productKindValid;
    uint8_t reserved3864[292];
    int32_t productKind;
};
#pragma pack(pop)
static_assert(offsetof(ImAlertContext, language) == 20);
static_assert(offsetof(ImAlertContext, productName) == 28);
static_assert(offsetof(ImAlertContext, mailRecipients) == 444);
static_assert(offsetof(ImAlertContext, fixedMailText) == 704);
static_assert(offsetof(ImAlertContext, smtpServer) == 1224);
static_assert(offsetof(ImAlertContext, mailSubject) == 1484);
static_assert(offsetof(ImAlertContext, smtpUser) == 1744);
static_assert(offsetof(ImAlertContext, smtpPassword) == 2004);
static_assert(offsetof(ImAlertContext, mailToMessageSender) == 2264);
static_assert(offsetof(ImAlertContext, mailToMessageOthers) == 2268);
static_assert(offsetof(ImAlertContext, netToList) == 2280);
static_assert(offsetof(ImAlertContext, netRecipients) == 2284);
static_assert(offsetof(ImAlertContext, fixedNetText) == 2544);
static_assert(offsetof(ImAlertContext, netToSingle) == 3064);
static_assert(offsetof(ImAlertContext, netSingleName) == 3068);
static_assert(offsetof(ImAlertContext, productKindValid) == 3860);
static_assert(offsetof(ImAlertContext, productKind) == 4156);
static_assert(sizeof(ImAlertContext) == 4160);

// A context text field read up to its terminator or the field's end.
template <size_t N> std::string field_text(const char (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n])
        ++n;
    return std::string(field, n);
}

using EventReader = common::request_packet::RequestPacketReader;

} // namespace alertnotify
