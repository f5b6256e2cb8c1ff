// From packet type, subtype and detector kind to the alert family that shows it.
#pragma once

#include <cstdint>

namespace alertdesc {

enum class Family {
    None,
    VirusFile,
    Spyware,
    Joke,
    Dialer,
    HackTool,
    SecurityRisk,
    Adware,
    TrackingProgram,
    Attachment,
    NetworkVirus,
    BufferOverflow,
    Firewall,
    BrowserRule,
    ScriptBlocked,
    InsecureAccess,
    DialerConnection,
    SelfDiagnosis,
    Vulnerability,
    Update,
    UnknownThreat,
    Generic,
    ConfidentialData,
    QuarantineRestore,
};

Family SelectFamily(int16_t type, int16_t subtype, uint32_t detectorKind);

} // namespace alertdesc
