// What the configuration reaches outside itself: the subsystems of the engine access layer
// through the session's bindings, the engine access handle, and the session's path
// normalisation and system-file set. A session's configuration uses MakeSessionTargets; tests
// give recording targets.
#pragma once

#include "core/text.h"

#include <cstdint>
#include <memory>

namespace scancore {

class AnalysisSystem;

class ConfigTargets {
public:
    virtual ~ConfigTargets() = default;

    // Subsystem calls. Each goes through the subsystem's binding accessor, so it binds the
    // subsystem on first use and throws what the accessor throws (Win32Exception,
    // AnalysisException). Text calls hand over bytes.data() and bytes.size().
    virtual int AvsSetInt(int id, int32_t value) = 0;
    virtual int AvsSetText(int id, const Text& bytes) = 0;
    virtual int AvsUpdate(const Text& path, int type) = 0;
    virtual int FssSetInt(int id, int32_t value) = 0;
    virtual int FssSetText(int id, const Text& bytes) = 0;
    virtual int ScsSetInt(int id, int32_t value) = 0;
    virtual int ScsSetText(int id, const Text& bytes) = 0;
    virtual int ScsLastError() = 0;
    virtual void BindAntiviral() = 0;
    virtual void BindCleaning() = 0;
    virtual void BindCounters() = 0;
    // Records in the session that antiviral feature 1015 or 1016 was switched on, so that the
    // session switches it off before it frees the subsystem.
    virtual void MarkAntiviralFeature(int feature) = 0;

    // Engine access layer with the session's handle (bound with the session; never throws).
    virtual int VfSetInt(int id, int32_t value) = 0;
    virtual int VfGetInfoString(const Text& name, int id, char* buffer, size_t size) = 0;
    virtual int VfLastError() = 0;
    // AS_SetConfigString with the text and its length including the NUL.
    virtual int SetConfigString(int id, const Text& text) = 0;

    // The session's path normalisation (UTF-8 in and out); false when it fails.
    virtual bool Normalise(const Text& path, Text& out) = 0;
    // Adds a UTF-8 path to the session's system-file set (normalised there).
    virtual void AddSystemFile(const Text& path) = 0;
};

// Targets over the session's bindings and services.
std::unique_ptr<ConfigTargets> MakeSessionTargets(AnalysisSystem& session);

} // namespace scancore
