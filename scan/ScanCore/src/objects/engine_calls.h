// The engine access calls of the analysable objects, through the session's bindings and
// context. Each answers the layer's own result (0 success) with no exception, except where a
// binding cannot be loaded: that throws as the session's accessor does.
#pragma once

#include "core/text.h"
#include "engine_access/engine_access.h"
#include "malware/malware.h"

#include <cstdint>

// Requests of the file-trust library: open (kind 9) and verify (kind 2) in one record.
struct KltVTRequest {
    uint32_t kind = 0;
    uint32_t subKind = 0;
    uint32_t argument = 0;
    const char* path = nullptr;
    uint32_t reserved = 0;
};
static_assert(sizeof(KltVTRequest) == 32);

namespace scancore {

class AnalysisSystem;

// The 12-byte search record of the member, stream and MIME searches.
struct FindRecord {
    uint32_t size = 12;
    uint32_t status = 0; // 1 no more; members: 4 and 5 cannot be extracted
    uint32_t reserved = 0;
};

// Result of the trace detection: its first word is 1 when asked.
struct TraceResult {
    uint32_t version = 1;
    uint32_t found = 0; // non-zero when a trace was found
    uint32_t kind = 0;
    uint32_t words[2] = {};
    char name[64] = {};
    uint32_t last = 0;
};

using TrustRequest = ::KltVTRequest;

enum class Search { Packed, Streams };

namespace ea {

// Information items of a virtual file; on a refusal out stays untouched. A text longer than
// the first buffer is read again into a larger one.
int InfoInt(AnalysisSystem& s, EA_WORD vf, int id, int32_t& out);
int InfoText(AnalysisSystem& s, EA_WORD vf, int id, Text& out);
// A binary item of n bytes (read through the text form).
int InfoBytes(AnalysisSystem& s, EA_WORD vf, int id, uint8_t* out, size_t n);
int SetInfoInt(AnalysisSystem& s, EA_WORD vf, int id, int32_t value);
int LastError(AnalysisSystem& s);

// Opens a disk file by name ("rb", "r+b") or the raw boot form ("RBT") of an open file.
EA_WORD OpenDisk(AnalysisSystem& s, const Text& name, const char* mode);
EA_WORD OpenRaw(AnalysisSystem& s, EA_WORD vf);
void Close(AnalysisSystem& s, EA_WORD vf);
int64_t Length(AnalysisSystem& s, EA_WORD vf);

// AVS_DetectVirus and AVS_DisinfectVirus; a result of 1 is replaced by AVS_GetLastError.
int DetectVirus(AnalysisSystem& s, EA_WORD vf, DetectionRecord& record);
int DisinfectVirus(AnalysisSystem& s, EA_WORD vf, DetectionRecord& record);
// SCS_DetectMalwareTrace; a result of 1 is replaced by SCS_GetLastError (148: no trace).
int DetectTrace(AnalysisSystem& s, EA_WORD vf, TraceResult& result);

// Searches of the file-scanning subsystem: the first or next entry, 0 when none.
EA_WORD FindFirst(AnalysisSystem& s, Search kind, EA_WORD vf, EA_WORD& find, FindRecord& record);
EA_WORD FindNext(AnalysisSystem& s, Search kind, EA_WORD find, FindRecord& record);
void FindClose(AnalysisSystem& s, Search kind, EA_WORD find);

// SV_SaveFile of the content; only while sample saving is loaded.
int SaveSample(AnalysisSystem& s, EA_WORD vf);

// The file-trust library: open a session, verify one path, end the session.
int TrustOpen(AnalysisSystem& s, const TrustRequest& request);
int TrustVerify(AnalysisSystem& s, const TrustRequest& request);
void TrustEnd(AnalysisSystem& s);

// QMSPA_IsFileRunning of a path.
bool IsFileRunning(AnalysisSystem& s, const Text& path);

} // namespace ea

// One search of the file-scanning subsystem, closed when it goes out of scope.
class Finder {
public:
    Finder(AnalysisSystem& session, Search kind) : session_(session), kind_(kind) {}
    ~Finder() { Close(); }
    Finder(const Finder&) = delete;
    Finder& operator=(const Finder&) = delete;

    EA_WORD First(EA_WORD vf) {
        Close();
        return ea::FindFirst(session_, kind_, vf, find_, record);
    }
    EA_WORD Next() { return find_ ? ea::FindNext(session_, kind_, find_, record) : 0; }
    // The walk goes on while an entry came and the status is not "no more".
    bool Going(EA_WORD entry) const { return entry && record.status != 1; }
    void Close() noexcept {
        if (!find_)
            return;
        try {
            ea::FindClose(session_, kind_, find_);
        } catch (...) {
        }
        find_ = 0;
    }

    FindRecord record;

private:
    AnalysisSystem& session_;
    Search kind_;
    EA_WORD find_ = 0;
};

} // namespace scancore
