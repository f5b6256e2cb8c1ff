// A stream over bytes held in memory: property streams of messages and attachments, and the
// plain side of a wrapped compressed RTF. A writable stream hands its bytes to `commit` on
// Commit; one that was never committed changes nothing.
#pragma once

#include "mapi32.h"
#include "ref_counted.h"

#include <atomic>
#include <functional>
#include <string>

namespace mapi32 {

class MemoryStream final : public RefCounted<IStream> {
public:
    using CommitFn = std::function<HRESULT(const std::string&)>;
    // A read-only stream when `commit` is empty.
    MemoryStream(std::string bytes, CommitFn commit);

    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override;
    STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
    STDMETHOD(SetSize)(ULARGE_INTEGER newSize) override;
    STDMETHOD(CopyTo)
    (IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override;
    STDMETHOD(Commit)(DWORD flags) override;
    STDMETHOD(Revert)() override;
    STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override;
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override;
    STDMETHOD(Stat)(STATSTG* stat, DWORD flags) override;
    STDMETHOD(Clone)(IStream** clone) override;

protected:
    bool Accepts(REFIID riid) const override { return riid == IID_IStream; }

private:
    std::string bytes_;
    std::string committed_;
    size_t position_ = 0;
    CommitFn commit_;
};

// Every byte of a stream from its current position.
HRESULT ReadAll(IStream* stream, std::string& out, size_t cap);

} // namespace mapi32
