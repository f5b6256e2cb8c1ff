// The engine access calls of the analysable objects over the session's bindings.
#include "objects/engine_calls.h"

#include "session/bindings.h"
#include "session/session.h"

#include <cstring>
#include <vector>

namespace scancore::ea {

namespace {

// Only the address is passed on, so the object behind it must live until the call returns.
template <class T> EA_WORD W(T* p) {
    return reinterpret_cast<EA_WORD>(p);
}

// First size of a text read; a longer text is read again into a buffer of its size.
constexpr size_t kTextChars = 512;
constexpr size_t kTextLimit = 64 * 1024;

} // namespace

// On failure out keeps its value, so callers can set a default beforehand, as
// CompressedFile::Analyse does with format.
int InfoInt(AnalysisSystem& s, EA_WORD vf, int id, int32_t& out) {
    int32_t value = 0;
    int r = s.As().AS_VFGetInfoInt(s.Context(), vf, id, W(&value));
    if (r == 0)
        out = value;
    return r;
}

int InfoText(AnalysisSystem& s, EA_WORD vf, int id, Text& out) {
    // The sizes tried are 512, 2048, 8192 and 32768; the next, 131072, is over the limit of 65536
    // and ends the loop.
    for (size_t size = kTextChars; size <= kTextLimit; size *= 4) {
        // The extra zero byte lies beyond the size given to the call, and strnlen stops at that
        // size even if the text fills it.
        std::vector<char> buffer(size + 1, 0);
        int r = s.As().AS_VFGetInfoString(s.Context(), vf, id, W(buffer.data()), EA_WORD(size));
        if (r == 0) {
            out.assign(buffer.data(), strnlen(buffer.data(), size));
            return 0;
        }
        // Only a result of 1 together with a last error of 1 leads to a larger buffer; other
        // failures are returned at once.
        if (r != 1 || s.As().AS_VFGetLastError(s.Context()) != 1)
            return r;
    }
    return 1;
}

// The scratch buffer has one byte more than the caller asked for, so a 16-byte digest is read with
// a size of 17 and exactly 16 bytes reach out. They are copied whole, zeros included, and out is
// untouched on failure.
int InfoBytes(AnalysisSystem& s, EA_WORD vf, int id, uint8_t* out, size_t n) {
    std::vector<char> buffer(n + 1, 0);
    int r = s.As().AS_VFGetInfoString(s.Context(), vf, id, W(buffer.data()), EA_WORD(n + 1));
    if (r == 0)
        std::memcpy(out, buffer.data(), n);
    return r;
}

int SetInfoInt(AnalysisSystem& s, EA_WORD vf, int id, int32_t value) {
    return s.As().AS_VFSetInfoInt(s.Context(), vf, id, value);
}

int LastError(AnalysisSystem& s) {
    return s.As().AS_VFGetLastError(s.Context());
}

EA_WORD OpenDisk(AnalysisSystem& s, const Text& name, const char* mode) {
    return W(s.As().AS_VFOpen(s.Context(), W("DIS"), W(name.c_str()), W(mode)));
}

// The third argument is an open handle, where OpenDisk passes the address of a name, and no mode
// is given.
EA_WORD OpenRaw(AnalysisSystem& s, EA_WORD vf) {
    return W(s.As().AS_VFOpen(s.Context(), W("RBT"), vf, 0));
}

// A zero handle is ignored, so the result of a failed open may be passed here.
void Close(AnalysisSystem& s, EA_WORD vf) {
    if (vf)
        s.As().AS_VFClose(s.Context(), vf);
}

int64_t Length(AnalysisSystem& s, EA_WORD vf) {
    return s.As().AS_VFFilelength(s.Context(), vf);
}

int DetectVirus(AnalysisSystem& s, EA_WORD vf, DetectionRecord& record) {
    AvsBinding& avs = s.Avs();
    int r = avs.AVS_DetectVirus(s.Context(), vf, W(&record), 0);
    // A result of 1 only says that the call failed; the last error replaces it, so callers get the
    // specific code. DisinfectVirus and DetectTrace do the same.
    return r == 1 ? avs.AVS_GetLastError(s.Context()) : r;
}

int DisinfectVirus(AnalysisSystem& s, EA_WORD vf, DetectionRecord& record) {
    AvsBinding& avs = s.Avs();
    int r = avs.AVS_DisinfectVirus(s.Context(), vf, W(&record), 0);
    return r == 1 ? avs.AVS_GetLastError(s.Context()) : r;
}

int DetectTrace(AnalysisSystem& s, EA_WORD vf, TraceResult& result) {
    ScsBinding& scs = s.Scs();
    int r = scs.SCS_DetectMalwareTrace(s.Context(), vf, W(&result), 0);
    return r == 1 ? scs.SCS_GetLastError(s.Context()) : r;
}

// The same kind must go to FindNext and FindClose, since packed and ADS searches use separate
// functions. The find handle is zeroed first, so no earlier value survives a search that does not
// start.
EA_WORD FindFirst(AnalysisSystem& s, Search kind, EA_WORD vf, EA_WORD& find, FindRecord& record) {
    FssBinding& fss = s.Fss();
    find = 0;
    void* entry = kind == Search::Packed
                      ? fss.FSS_FindFirstPacked(s.Context(), vf, W(&find), W(&record))
                      : fss.FSS_FindFirstADS(s.Context(), vf, W(&find), W(&record));
    return W(entry);
}

EA_WORD FindNext(AnalysisSystem& s, Search kind, EA_WORD find, FindRecord& record) {
    FssBinding& fss = s.Fss();
    void* entry = kind == Search::Packed ? fss.FSS_FindNextPacked(s.Context(), find, W(&record))
                                         : fss.FSS_FindNextADS(s.Context(), find, W(&record));
    return W(entry);
}

void FindClose(AnalysisSystem& s, Search kind, EA_WORD find) {
    FssBinding& fss = s.Fss();
    if (kind == Search::Packed)
        fss.FSS_FindClosePacked(s.Context(), find);
    else
        fss.FSS_FindCloseADS(s.Context(), find);
}

int SaveSample(AnalysisSystem& s, EA_WORD vf) {
    SvBinding* sv = s.Sv();
    // The binding is optional. Without it the result is also 0, so 0 alone does not prove that a
    // sample was saved.
    return sv ? sv->SV_SaveFile(s.Context(), vf, 0, 0, 0) : 0;
}

int TrustOpen(AnalysisSystem& s, const TrustRequest& request) {
    return s.Trust().InitEx(&request);
}

int TrustVerify(AnalysisSystem& s, const TrustRequest& request) {
    return s.Trust().VerifyFileTrustEx(&request);
}

void TrustEnd(AnalysisSystem& s) {
    s.Trust().EndEx();
}

bool IsFileRunning(AnalysisSystem& s, const Text& path) {
    return s.Spa().QMSPA_IsFileRunning(path.c_str()) != 0;
}

} // namespace scancore::ea
