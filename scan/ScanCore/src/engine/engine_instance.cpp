#include "session/session.h"

namespace scancore {

bool AnalysisSystem::HasEngine() const {
    return false;
}
void* AnalysisSystem::GetEngine() {
    return nullptr;
}
void AnalysisSystem::ReleaseEngine() {}

} // namespace scancore
