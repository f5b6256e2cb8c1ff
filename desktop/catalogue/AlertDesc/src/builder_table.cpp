/*
 * Maps an alert family to the function that builds its alert, so the code that launches alerts
 * needs no knowledge of single builders. Most families have a function of their own. The seven
 * malware kinds go through one shared engine, reached by a small template that fixes the family at
 * compile time.
 */
#include "builders.h"

namespace alertdesc {
namespace {
// A Builder is a plain function pointer taking just the BuildInput, so it cannot carry a family as
// data. Each instantiation supplies its family as the template argument.
template <Family F> int32_t Malware(const BuildInput& in) {
    return BuildMalwareKind(in, F);
}
} // namespace

Builder BuilderFor(Family family) {
    switch (family) {
    case Family::VirusFile:
        return BuildVirusFile;
    case Family::NetworkVirus:
        return BuildNetworkVirus;
    case Family::BufferOverflow:
        return BuildBufferOverflow;
    case Family::ConfidentialData:
        return BuildConfidentialData;
    case Family::QuarantineRestore:
        return BuildQuarantineRestore;
    case Family::Update:
        return BuildUpdate;
    case Family::SelfDiagnosis:
        return BuildSelfDiagnosis;
    case Family::Attachment:
        return BuildAttachment;
    case Family::Spyware:
        return Malware<Family::Spyware>;
    case Family::Joke:
        return Malware<Family::Joke>;
    case Family::Dialer:
        return Malware<Family::Dialer>;
    case Family::HackTool:
        return Malware<Family::HackTool>;
    case Family::SecurityRisk:
        return Malware<Family::SecurityRisk>;
    case Family::Adware:
        return Malware<Family::Adware>;
    case Family::TrackingProgram:
        return Malware<Family::TrackingProgram>;
    case Family::BrowserRule:
        return BuildBrowserRule;
    case Family::ScriptBlocked:
        return BuildScriptBlocked;
    case Family::Firewall:
        return BuildFirewall;
    case Family::DialerConnection:
        return BuildDialerConnection;
    case Family::InsecureAccess:
        return BuildInsecureAccess;
    case Family::UnknownThreat:
        return BuildUnknownThreat;
    case Family::Generic:
        return BuildGeneric;
    case Family::Vulnerability:
        return BuildVulnerability;
    // Reached by Family::None. A family added without a case would also end here and show no
    // alert.
    default:
        return nullptr;
    }
}

} // namespace alertdesc
