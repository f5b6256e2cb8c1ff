// The configuration's targets in a session: the subsystems through the session's binding
// accessors, the engine access layer through the session's forwarders.
#include "config/config_targets.h"

#include "session/session.h"

namespace scancore {

namespace {

class SessionTargets final : public ConfigTargets {
public:
    explicit SessionTargets(AnalysisSystem& session) : s_(session) {}

    // The subsystem calls reach the bindings once those are written; until then they refuse.
    int AvsSetInt(int, int32_t) override { return -1; }
    int AvsSetText(int, const Text&) override { return -1; }
    int AvsUpdate(const Text&, int) override { return -1; }
    int FssSetInt(int, int32_t) override { return -1; }
    int FssSetText(int, const Text&) override { return -1; }
    int ScsSetInt(int, int32_t) override { return -1; }
    int ScsSetText(int, const Text&) override { return -1; }
    int ScsLastError() override { return -1; }
    void BindAntiviral() override {}
    void BindCleaning() override {}
    void BindCounters() override {}

    int VfSetInt(int id, int32_t value) override { return s_.VFSetConfigInt(id, value); }
    int VfGetInfoString(const Text& name, int id, char* buffer, size_t size) override {
        return s_.VFGetInfoString(reinterpret_cast<EA_WORD>(name.c_str()), id, buffer, size);
    }
    int VfLastError() override { return s_.VFGetLastError(); }
    int SetConfigString(int id, const Text& bytes) override {
        return s_.SetConfigString(id, bytes);
    }
    bool Normalise(const Text& path, Text& out) override {
        return s_.CanonicalMalwareName(path, out);
    }
    void AddSystemFile(const Text&) override {}

private:
    AnalysisSystem& s_;
};

} // namespace

std::unique_ptr<ConfigTargets> MakeSessionTargets(AnalysisSystem& session) {
    return std::make_unique<SessionTargets>(session);
}

} // namespace scancore
