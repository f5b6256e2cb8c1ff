// Placeholder body of the run loop until the real one lands.
#include "enumerators/enumerator.h"

namespace scancore {

int RunAnalysis(AnalysisSystem&, AnalizableItemsList&) {
    return 0x20000000 | 120;
}

} // namespace scancore
