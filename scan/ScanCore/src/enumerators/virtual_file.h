// Virtual files the walkers open through the session, closed when their holder ends.
#pragma once

#include "session/session.h"

#include <type_traits>

namespace scancore {

template <class T> EA_WORD Word(T value) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<EA_WORD>(value);
    else
        return static_cast<EA_WORD>(value);
}

// Open modes of the "DIS" and "DIR" kinds by access mode (1 read, 2 update).
inline const char* OpenMode(int accessMode) {
    return accessMode == 2 ? "r+b" : "rb";
}

class OpenedFile {
public:
    OpenedFile(AnalysisSystem& session, EA_WORD vf) : session_(session), vf_(vf) {}
    ~OpenedFile() { Close(); }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    EA_WORD Get() const { return vf_; }
    explicit operator bool() const { return vf_ != 0; }
    void Close() {
        if (vf_)
            session_.VFClose(vf_);
        vf_ = 0;
    }

private:
    AnalysisSystem& session_;
    EA_WORD vf_;
};

} // namespace scancore
