/*
 * Chooses the alert family for a packet by scanning a constant table of type, subtype and detector
 * kind. The table holds no state, so a lookup depends on its three arguments alone. A combination
 * without a row gives Family::None, for which there is no builder.
 */
#include "dispatch.h"

#include "common/request_packet.h"

namespace alertdesc {
namespace {

namespace rp = common::request_packet;

struct Row {
    int16_t type;
    int16_t subtype; // -1: any
    int32_t kind;    // -1: any (types other than 7819 have none)
    Family family;
};

// One row per (type, subtype, detector kind) that has a builder.
constexpr Row kRows[] = {
    {rp::kDetection, 1, 0, Family::VirusFile},
    {rp::kDetection, 2, 0, Family::VirusFile},
    {rp::kDetection, 1, 8, Family::VirusFile},
    {rp::kDetection, 2, 8, Family::VirusFile},
    {rp::kDetection, 1, 3, Family::Spyware},
    {rp::kDetection, 2, 3, Family::Spyware},
    {rp::kDetection, 1, 17, Family::Spyware},
    {rp::kDetection, 2, 17, Family::Spyware},
    {rp::kDetection, 1, 4, Family::Joke},
    {rp::kDetection, 2, 4, Family::Joke},
    {rp::kDetection, 1, 5, Family::Dialer},
    {rp::kDetection, 2, 5, Family::Dialer},
    {rp::kDetection, 1, 6, Family::HackTool},
    {rp::kDetection, 2, 6, Family::HackTool},
    {rp::kDetection, 1, 7, Family::SecurityRisk},
    {rp::kDetection, 2, 7, Family::SecurityRisk},
    {rp::kDetection, 1, 9, Family::Adware},
    {rp::kDetection, 2, 9, Family::Adware},
    {rp::kDetection, 1, 18, Family::TrackingProgram},
    {rp::kDetection, 2, 18, Family::TrackingProgram},
    {rp::kDetection, 2, 10, Family::Attachment},
    {rp::kDetection, 4, -1, Family::NetworkVirus},
    {rp::kBufferOverflow, -1, -1, Family::BufferOverflow},
    {rp::kFirewall, -1, -1, Family::Firewall},
    {rp::kBrowserRule, -1, -1, Family::BrowserRule},
    {rp::kScriptBlocked, -1, -1, Family::ScriptBlocked},
    {rp::kInsecureAccess, -1, -1, Family::InsecureAccess},
    {rp::kDialerConnection, -1, -1, Family::DialerConnection},
    {rp::kSelfDiagnosis, -1, -1, Family::SelfDiagnosis},
    {rp::kVulnerability, -1, -1, Family::Vulnerability},
    {rp::kUpdate, -1, -1, Family::Update},
    {rp::kUnknownThreat, -1, -1, Family::UnknownThreat},
    {rp::kGeneric, -1, -1, Family::Generic},
    {rp::kConfidentialData, -1, -1, Family::ConfidentialData},
    {rp::kQuarantineRestore, -1, -1, Family::QuarantineRestore},
};

} // namespace

// The first matching row wins, so a row with wildcards has to come after more specific rows of the
// same type. For example, kDetection with subtype 2 and kind 10 gives Attachment, while subtype 1
// with kind 10 matches nothing and gives None. Subtype 4 gives NetworkVirus whatever the kind.
Family SelectFamily(int16_t type, int16_t subtype, uint32_t detectorKind) {
    for (const Row& r : kRows) {
        if (r.type != type || (r.subtype != -1 && r.subtype != subtype))
            continue;
        // The wildcard is ruled out before the cast; otherwise -1 would turn into the largest
        // unsigned value and be compared as a real kind.
        if (r.kind != -1 && uint32_t(r.kind) != detectorKind)
            continue;
        return r.family;
    }
    return Family::None;
}

} // namespace alertdesc
