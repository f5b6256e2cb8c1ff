#include "builders.h"

namespace alertdesc {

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
    default:
        return nullptr;
    }
}

} // namespace alertdesc
