// The session's scan engine instance and the decoding of its results: the engine calls
// OnEngineObject on its own threads for every object submitted.
#pragma once

#include "engine/engine_job.h"

namespace scancore {

// Property 6 callback of every submitted engine object.
int WINAPI OnEngineObject(void* engineObject, EA_WORD, EA_WORD);
// Reads the engine object's result into the job; false when a property could not be read.
bool DecodeEngineResult(EngineJob& job, void* engineObject);
// The detection-type and exclusion filter of the configuration.
bool AcceptDetection(const MalwareInfo* record, AnalysisSystem& session);
// Reports a result of a member inside an open mail container.
void HandToContainer(EngineJob& job);
// Builds the item and enumerator that act on a late result, runs it and frees the job.
void ActOnResult(EngineJob* job);
// Frees a job record that no one will act on.
void FreeEngineJob(EngineJob* job);

} // namespace scancore
