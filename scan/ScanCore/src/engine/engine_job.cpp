/*
 * Keeps the raw pointers in a job's records aimed at the strings and vectors the job owns, which
 * is why anything that reallocates those needs another AimTexts before the records are used.
 */
#include "engine/engine_job.h"

namespace scancore {

void EngineJob::AimTexts() {
    info.name = name.c_str();
    info.path = path.c_str();
    info.memberPath = memberPath.empty() ? nullptr : memberPath.c_str();
    info.ansiPath = ansiPath.c_str();
    // Records beyond the end of chainNames keep the name pointer they had.
    for (size_t i = 0; i < chain.size(); ++i) {
        chain[i].next = i + 1 < chain.size() ? &chain[i + 1] : nullptr;
        if (i < chainNames.size())
            chain[i].name = chainNames[i].c_str();
    }
}

ExtraData EngineJob::Extra() const {
    return ExtraData{uint32_t(extra.size()), extra.empty() ? nullptr : extra.data()};
}

MalwareDetectionRecord* EngineJob::FirstResult() {
    return chain.empty() ? nullptr : &chain[0];
}

void EngineJob::ShowStatus() {
    if (status != 0)
        info.result = status;
}

} // namespace scancore
