// The configuration's targets in a session: the subsystems through the session's binding
// accessors (which bind on first use), the engine access layer through the session's
// forwarders.
#include "config/config_targets.h"

#include "session/bindings.h"
#include "session/session.h"

namespace scancore {

namespace {

// The string calls take pointers as EA_WORD numbers. The number keeps nothing alive, so the Text
// behind it must last until the call returns.
EA_WORD W(const void* p) {
    return reinterpret_cast<EA_WORD>(p);
}

// Holds only the session reference: context and binding are fetched anew on each call, and the
// subsystems' result codes go back to the caller unchanged.
class SessionTargets final : public ConfigTargets {
public:
    explicit SessionTargets(AnalysisSystem& session) : s_(session) {}

    int AvsSetInt(int id, int32_t value) override {
        return s_.Avs().AVS_SetConfigInt(s_.Context(), id, value);
    }
    int AvsSetText(int id, const Text& bytes) override {
        // The byte count travels with the address and leaves out the terminator, so a NUL inside
        // the text does not shorten what is announced.
        return s_.Avs().AVS_SetConfigString(s_.Context(), id, W(bytes.data()),
                                            static_cast<EA_WORD>(bytes.size()));
    }
    int AvsUpdate(const Text& path, int type) override {
        // Unlike the setters, this hands over a plain C string, so the path ends at its first NUL.
        return s_.Avs().AVS_UpdateSubsystem(s_.Context(), path.c_str(), type);
    }
    int FssSetInt(int id, int32_t value) override {
        return s_.Fss().FSS_SetConfigInt(s_.Context(), id, value);
    }
    int FssSetText(int id, const Text& bytes) override {
        return s_.Fss().FSS_SetConfigString(s_.Context(), id, W(bytes.data()),
                                            static_cast<EA_WORD>(bytes.size()));
    }
    int ScsSetInt(int id, int32_t value) override {
        return s_.Scs().SCS_SetConfigInt(s_.Context(), id, value);
    }
    int ScsSetText(int id, const Text& bytes) override {
        return s_.Scs().SCS_SetConfigString(s_.Context(), id, W(bytes.data()),
                                            static_cast<EA_WORD>(bytes.size()));
    }
    // Goes through the same accessor as the setters, so asking for the error binds the subsystem
    // if nothing has done so yet.
    int ScsLastError() override { return s_.Scs().SCS_GetLastError(s_.Context()); }
    // The accessor is called only for its side effect, binding on first use; the returned object
    // is dropped.
    void BindAntiviral() override { s_.Avs(); }
    void BindCleaning() override { s_.Scs(); }
    void BindCounters() override { s_.Counters(); }
    void MarkAntiviralFeature(int feature) override { s_.MarkAntiviralFeature(feature); }

    int VfSetInt(int id, int32_t value) override { return s_.VFSetConfigInt(id, value); }
    int VfGetInfoString(const Text& name, int id, char* buffer, size_t size) override {
        return s_.VFGetInfoString(W(name.c_str()), id, buffer, size);
    }
    int VfLastError() override { return s_.VFGetLastError(); }
    int SetConfigString(int id, const Text& text) override { return s_.SetConfigString(id, text); }
    bool Normalise(const Text& path, Text& out) override { return s_.NormalizePath(path, out); }
    void AddSystemFile(const Text& path) override { s_.AddSystemFileUtf8(path); }

private:
    // Borrowed, not owned: the session must outlive this object.
    AnalysisSystem& s_;
};

} // namespace

// The caller owns the returned object, but must destroy it or stop using it before the session
// goes away.
std::unique_ptr<ConfigTargets> MakeSessionTargets(AnalysisSystem& session) {
    return std::make_unique<SessionTargets>(session);
}

} // namespace scancore
