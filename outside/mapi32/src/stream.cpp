// The memory stream.
#include "stream.h"

#include <cstring>

namespace mapi32 {

// Largest stream the stand-in keeps (as the store's largest message).
constexpr size_t kStreamCap = 64u << 20;

// committed_ is copied from bytes_ because the parameter has already been moved from. This relies
// on bytes_ being declared before committed_ in the class, since members are initialised in
// declaration order.
MemoryStream::MemoryStream(std::string bytes, CommitFn commit)
    : bytes_(std::move(bytes)), committed_(bytes_), commit_(std::move(commit)) {}

STDMETHODIMP MemoryStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    if (!pv && cb)
        return E_INVALIDARG;
    // The position may stand past the end after a Seek or a shrinking SetSize, and the test keeps
    // the unsigned subtraction from wrapping. With 10 bytes, position 8 and cb 5 give n = 2, while
    // position 12 gives 0.
    size_t n = position_ < bytes_.size() ? std::min<size_t>(cb, bytes_.size() - position_) : 0;
    if (n)
        std::memcpy(pv, bytes_.data() + position_, n);
    position_ += n;
    if (pcbRead)
        *pcbRead = ULONG(n);
    // The end of the stream is S_OK with a count of zero, which is what ReadAll waits for to stop.
    return S_OK;
}

STDMETHODIMP MemoryStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    if (pcbWritten)
        *pcbWritten = 0;
    if (!commit_)
        return MAPI_E_NO_ACCESS;
    if (!pv && cb)
        return E_INVALIDARG;
    if (position_ + cb > kStreamCap)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    // The buffer grows but is not cut here. With 3 bytes held, writing 2 at position 5 makes 7,
    // and bytes 3 and 4 become zero.
    if (bytes_.size() < position_ + cb)
        bytes_.resize(position_ + cb);
    if (cb)
        std::memcpy(bytes_.data() + position_, pv, cb);
    position_ += cb;
    if (pcbWritten)
        *pcbWritten = cb;
    return S_OK;
}

STDMETHODIMP MemoryStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
    long long base = origin == STREAM_SEEK_SET   ? 0
                     : origin == STREAM_SEEK_CUR ? (long long)position_
                     : origin == STREAM_SEEK_END ? (long long)bytes_.size()
                                                 : -1;
    if (base < 0)
        return E_INVALIDARG;
    long long target = base + move.QuadPart;
    // A target past the end is accepted up to the cap, and the bytes themselves grow only on a
    // later Write or SetSize.
    if (target < 0 || target > (long long)kStreamCap)
        return E_INVALIDARG;
    position_ = size_t(target);
    if (newPosition)
        newPosition->QuadPart = position_;
    return S_OK;
}

STDMETHODIMP MemoryStream::SetSize(ULARGE_INTEGER newSize) {
    if (!commit_)
        return MAPI_E_NO_ACCESS;
    if (newSize.QuadPart > kStreamCap)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    // Growth is filled with zero bytes. position_ stays put, even if it is now past the end.
    bytes_.resize(size_t(newSize.QuadPart));
    return S_OK;
}

STDMETHODIMP MemoryStream::CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                                  ULARGE_INTEGER* written) {
    if (!to)
        return E_INVALIDARG;
    size_t n = position_ < bytes_.size()
                   ? size_t(std::min<unsigned long long>(cb.QuadPart, bytes_.size() - position_))
                   : 0;
    ULONG put = 0;
    HRESULT r = n ? to->Write(bytes_.data() + position_, ULONG(n), &put) : S_OK;
    position_ += n;
    if (read)
        read->QuadPart = n;
    if (written)
        written->QuadPart = put;
    return r;
}

STDMETHODIMP MemoryStream::Commit(DWORD) {
    if (!commit_)
        return S_OK;
    HRESULT r = commit_(bytes_);
    // The snapshot moves only when the callback returns S_OK, so Revert goes back to the last
    // bytes it accepted.
    if (r == S_OK)
        committed_ = bytes_;
    return r;
}

STDMETHODIMP MemoryStream::Revert() {
    bytes_ = committed_;
    position_ = std::min(position_, bytes_.size());
    return S_OK;
}
STDMETHODIMP MemoryStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
    return MAPI_E_NO_SUPPORT;
}
STDMETHODIMP MemoryStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
    return MAPI_E_NO_SUPPORT;
}

STDMETHODIMP MemoryStream::Stat(STATSTG* stat, DWORD) {
    if (!stat)
        return E_INVALIDARG;
    std::memset(stat, 0, sizeof *stat);
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = bytes_.size();
    stat->grfMode = commit_ ? STGM_READWRITE : STGM_READ;
    return S_OK;
}

STDMETHODIMP MemoryStream::Clone(IStream** clone) {
    if (!clone)
        return E_INVALIDARG;
    // The clone takes the current bytes, uncommitted ones included. Having no callback, it is
    // read-only, and neither stream sees later changes to the other.
    auto* copy = new MemoryStream(bytes_, nullptr);
    copy->position_ = position_;
    *clone = copy;
    return S_OK;
}

HRESULT ReadAll(IStream* stream, std::string& out, size_t cap) {
    out.clear();
    char buffer[65536];
    for (;;) {
        ULONG got = 0;
        HRESULT r = stream->Read(buffer, sizeof buffer, &got);
        if (r != S_OK)
            return r;
        if (!got)
            return S_OK;
        // Checked before the append, so `out` never exceeds `cap`. On an error it still holds the
        // pieces read so far.
        if (out.size() + got > cap)
            return MAPI_E_NOT_ENOUGH_MEMORY;
        out.append(buffer, got);
    }
}

} // namespace mapi32
