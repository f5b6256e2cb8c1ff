// The session's scan engine instance and the decoding of its results: the engine calls
// OnEngineObject on its own threads for every object submitted. The instance itself is
// AnalysisSystem::GetEngine (engine_instance.cpp); the engine's functions are in engine_api.h.
#pragma once

#include "engine/engine_job.h"

namespace scancore {

struct QmnEngApi;

// Class codes of the engine's result (property 7), kept in the job and handed on.
namespace klass {
inline constexpr uint32_t kM1 = 1, kM2 = 2, kM3 = 3, kS1 = 4, kS2 = 5, kS3 = 6, kG1 = 7, kG2 = 8,
                          kG3 = 9, kSuspicious = 10, kUnknown = 11;
}

// Results of the pending-results store that this module tells apart.
inline constexpr int kStoreNotOpen = 36880; // container not open / nothing ready

// Property 6 callback of every submitted engine object.
int WINAPI OnEngineObject(void* engineObject, EA_WORD, EA_WORD);
// Reads the engine object's result into the job; false when a property could not be read.
bool DecodeEngineResult(EngineJob& job, void* engineObject);
// The same through the given engine functions.
bool DecodeEngineResult(EngineJob& job, void* engineObject, const QmnEngApi& api);
// Notice code (36904..36910) of the engine's notice number (property 19); 0 for none.
uint32_t NoticeOfEngine(uint32_t value);
// The detection-type and exclusion filter of the configuration.
bool AcceptDetection(const MalwareInfo* record, AnalysisSystem& session);
// Reports a result of a member inside an open mail container (messages 2 and 128); the
// caller frees the job.
void HandToContainer(EngineJob& job);
// Builds the item and enumerator that act on a late result, runs it and frees the job.
void ActOnResult(EngineJob* job);
// Frees a job record that no one will act on.
void FreeEngineJob(EngineJob* job);

} // namespace scancore
