/*
 * Gives the engine result functions fixed answers: no result is decoded, every detection is
 * accepted, and acting on a job only deletes it.
 */
#include "engine/engine.h"

namespace scancore {

int WINAPI OnEngineObject(void*, EA_WORD, EA_WORD) {
    return 4;
}
bool DecodeEngineResult(EngineJob&, void*) {
    return false;
}
bool AcceptDetection(const MalwareInfo*, AnalysisSystem&) {
    return true;
}
void HandToContainer(EngineJob&) {}
void ActOnResult(EngineJob* job) {
    FreeEngineJob(job);
}
void FreeEngineJob(EngineJob* job) {
    delete job;
}
void EngineJob::AimTexts() {}

} // namespace scancore
