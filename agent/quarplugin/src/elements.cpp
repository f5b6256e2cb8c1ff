/*
 * Reads quarantine elements through a QuarManagerBinding, turns them into records for the caller,
 * and restores or deletes single elements. ReadSummary is the common entry: it opens an element,
 * copies the raw summary into a Summary and closes the element again. FillRecord maps that Summary
 * to a record, while RestoreElement and DeleteElement use its kind to refuse a request or choose
 * the answer. No state is kept here between calls; records and lists are malloc or calloc blocks
 * that pass to the caller.
 */
#include "elements.h"

#include "common/imbridge_mod.h"
#include "common/trace.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace agentquar {
namespace {

constexpr uint32_t kSummarySize = 7976;
// Win32's ERROR_NO_MORE_ITEMS, the normal end of an enumeration.
constexpr int kNoMoreItems = 259;

// Copies byte by byte, so the offset needs no alignment for T.
template <class T> T At(const uint8_t* base, size_t offset) {
    T v;
    std::memcpy(&v, base + offset, sizeof v);
    return v;
}
// Stops at width when the field is full and has no terminator.
std::string TextAt(const uint8_t* base, size_t offset, size_t width) {
    const char* p = reinterpret_cast<const char*>(base + offset);
    return std::string(p, strnlen(p, width));
}
// Cuts the text to the field and terminates it: a 64-character name put into malwareName[64] keeps
// 63 characters.
template <size_t N> void Put(char (&field)[N], const std::string& text) {
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

std::string WithBackslash(std::string s) {
    if (s.empty() || s.back() != '\\')
        s += '\\';
    return s;
}

// Folders compared without regard to case; one trailing backslash does not make another folder.
bool SameFolder(const std::string& a, const std::string& b) {
    return lstrcmpiA(WithBackslash(a).c_str(), WithBackslash(b).c_str()) == 0;
}

// Goes through UTF-16, as Win32 has no direct conversion. The length -1 makes both counts include
// the terminator: "a.txt" gives 6 and 6, and the final resize brings it back to 5. When a
// conversion fails, the text comes back unchanged.
std::string Utf8ToAnsi(const std::string& text) {
    const int wide = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (wide <= 0)
        return text;
    std::vector<WCHAR> w(static_cast<size_t>(wide));
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, w.data(), wide);
    const int n = WideCharToMultiByte(CP_ACP, 0, w.data(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return text;
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, w.data(), -1, out.data(), n, nullptr, nullptr);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Tells the interface manager about a finished restoration. It returns nothing, so a failure here
// does not change the answer of RestoreElement. The manager is terminated before the module is
// finalised, and a module that did not initialise is not finalised.
void ReportRestoration(const UUID& id, const std::string& restoredPath, bool sameFolder) {
    const std::string folder = InstallFolder();
    if (IMBRIDGE_MOD_Inicializar(nullptr, folder.c_str(), 0, nullptr) != 0)
        return;
    if (HANDLE manager = IMBRIDGE_MOD_ImInitializeInterfaceManager()) {
        uint8_t packet[980];
        BuildRestorePacket(id, restoredPath, sameFolder, packet);
        IMBRIDGE_MOD_ImDispatchRequest(manager, packet);
        IMBRIDGE_MOD_ImTerminateInterfaceManager(manager);
    }
    IMBRIDGE_MOD_Finalizar();
}

} // namespace

// Error 2 (Win32's file not found) becomes 4, no such element; other errors become -1. Callers
// pass only non-zero errors, since 0 would also give -1.
int CommonResult(int error) {
    return error == 2 ? 4 : -1;
}

// Answers 0 with out filled, or a non-zero error with out untouched.
int ReadSummary(QuarManagerBinding& m, const UUID& id, Summary* out) {
    void* element = m.Open(&id);
    if (!element) {
        const int error = static_cast<int>(GetLastError());
        // A failed open without a last error must not look like success, hence -1 in place of 0.
        return error ? error : -1;
    }
    std::vector<uint8_t> raw(kSummarySize, 0);
    auto* info = reinterpret_cast<QELEMENT_SUMMARY_INFO*>(raw.data());
    info->size = kSummarySize;
    const int result = m.GetSummaryInfo(element, info);
    // Closed before the result is looked at, so a failed summary does not leave the element open.
    m.Close(element);
    if (result != 0)
        return result;
    const uint8_t* b = raw.data();
    out->id = TextAt(b, 4, 40);
    out->kind = At<int32_t>(b, 4656);
    // The number read next lies inside these 64 bytes (4676 is 12 past 4664), so the kind decides
    // which of the two has a meaning; FillRecord uses one or the other.
    out->detectionName = TextAt(b, 4664, 64);
    out->detectionNumber = At<int32_t>(b, 4676);
    out->date = At<SYSTEMTIME>(b, 5744);
    out->size = At<uint64_t>(b, 5760);
    out->text64 = TextAt(b, 5768, 64);
    out->storedName = TextAt(b, 5865, 1040);
    out->sourceFolder = TextAt(b, 6905, 1040);
    out->inContainer = (b[7948] & 1) != 0;
    out->analysisStatus = At<int32_t>(b, 7952);
    return 0;
}

// Kinds without a case, such as 4, 8 and 9, become type 0.
int32_t TypeOfKind(int32_t kind) {
    switch (kind) {
    case 1:
        return 3;
    case 2:
        return 4;
    case 3:
        return 5;
    case 5:
        return 6;
    case 6:
        return 1;
    case 7:
        return 2;
    default:
        return 0;
    }
}

// Overwrites the whole record, so the caller may pass uninitialised memory.
void FillRecord(const Summary& s, QTINE_ELEMENT_INFO& r) {
    std::memset(&r, 0, sizeof r);
    r.size = sizeof r;
    r.version = 1;
    r.restorable = s.kind == 1 ? 0 : 1;
    Put(r.elementId, s.id);
    r.type = TypeOfKind(s.kind);
    r.size32 = static_cast<uint32_t>(s.size);
    if (r.type == 3 || r.type == 4 || r.type == 5) {
        Put(r.detectionText, s.detectionName);
        Put(r.malwareName, s.detectionName);
    } else if (r.type == 2) {
        Put(r.detectionText, std::to_string(s.detectionNumber));
    } else if (r.type == 1) {
        Put(r.detectionText, s.text64);
    }
    r.quarantineDate = s.date;
    r.inContainer = s.inContainer ? 1 : 0;
    const std::string folder = WithBackslash(s.sourceFolder);
    if (!s.inContainer) {
        Put(r.fileName, s.storedName);
        Put(r.restorePath, folder);
    } else {
        // A contained element's stored name has the form "a.zip[b.txt]": the part after the last
        // '[' is "b.txt]", and dropping its last character leaves "b.txt". Without a '[' fileName
        // stays empty. restorePath below keeps the full form behind the folder.
        const size_t open = s.storedName.find_last_of('[');
        if (open != std::string::npos) {
            std::string inner = s.storedName.substr(open + 1);
            if (!inner.empty())
                inner.pop_back();
            Put(r.fileName, inner);
        }
        Put(r.restorePath, folder + s.storedName);
    }
}

// The out pointer is nulled before any work, so a failed call leaves null there. On success the
// record is a malloc block owned by the caller.
int GetElementInfo(QuarManagerBinding& m, const char* id, QTINE_ELEMENT_INFO** out) {
    if (!out)
        return 3;
    *out = nullptr;
    Summary s;
    const int error = ReadSummary(m, IdFromText(id), &s);
    if (error != 0) {
        traza(10, "Error calling GetQESummaryInfo. Cod.Error: %d", error);
        return CommonResult(error);
    }
    auto* r = static_cast<QTINE_ELEMENT_INFO*>(std::malloc(sizeof(QTINE_ELEMENT_INFO)));
    if (!r)
        return 2;
    FillRecord(s, *r);
    *out = r;
    return 0;
}

// Collects the summaries first and allocates only when the enumeration has ended, so an error on
// the way has no list to undo. A null out gives -1 here, where GetElementInfo gives 3.
int GetAllElementsInfo(QuarManagerBinding& m, QTINE_ELEMENT_INFO_LIST** out) {
    traza(35, "BEGIN:  %s(%p)", "AgentQuar_GetAllQElementsInfo", static_cast<void*>(out));
    if (!out)
        return -1;
    *out = nullptr;
    uint8_t filter[136] = {};
    const uint32_t filterSize = sizeof filter;
    // The filter starts with its own size, 136; the rest stays zero.
    std::memcpy(filter, &filterSize, 4);
    UUID id{};
    std::vector<Summary> found;
    int error = 0;
    const intptr_t find = m.FindFirstQE(filter, &id);
    if (find == -1) {
        error = static_cast<int>(GetLastError());
    } else {
        // Reads the current element, then steps to the next. Both calls share error: a failed read
        // ends the loop just as the end of the enumeration does, and only 259 or 0 counts as a
        // good end. Another error on one element therefore fails the whole listing.
        for (;;) {
            Summary s;
            error = ReadSummary(m, id, &s);
            if (error != 0)
                break;
            found.push_back(std::move(s));
            error = m.FindNextQE(find, &id);
            if (error != 0)
                break;
        }
        m.FindQEClose(find);
    }
    if (error != 0 && error != kNoMoreItems) {
        traza(10, "Error calling MGC_FindFirstElem(). Cod.Error: %d", error);
        return -1;
    }
    auto* list =
        static_cast<QTINE_ELEMENT_INFO_LIST*>(std::calloc(1, sizeof(QTINE_ELEMENT_INFO_LIST)));
    if (!list)
        return 2; // no memory: not a successful empty answer
    // An empty quarantine is a success: the list is returned with count 0 and, from calloc, null
    // records.
    if (found.empty()) {
        traza(40, "There are no elements in quarantine");
    } else {
        list->records =
            static_cast<QTINE_ELEMENT_INFO*>(std::calloc(found.size(), sizeof(QTINE_ELEMENT_INFO)));
        if (!list->records) {
            std::free(list);
            return 2;
        }
        for (size_t i = 0; i < found.size(); ++i)
            FillRecord(found[i], list->records[i]);
        list->count = static_cast<uint32_t>(found.size());
    }
    *out = list;
    traza(35, "END: %s(). nRetVal = %d", "AgentQuar_GetAllQElementsInfo", 0);
    return 0;
}

// Fills a fixed 980-byte packet by offset; the caller must provide all 980 bytes. What is not set
// below stays 0.
void BuildRestorePacket(const UUID& id, const std::string& restoredPath, bool sameFolder,
                        uint8_t p[980]) {
    std::memset(p, 0, 980);
    auto u32 = [&](size_t at, uint32_t v) { std::memcpy(p + at, &v, 4); };
    auto u16 = [&](size_t at, uint16_t v) { std::memcpy(p + at, &v, 2); };
    u32(0, 0x1ACA64A);
    u16(4, 7841);
    u16(6, 0);
    u16(8, 8);
    u16(10, 980);
    u32(36, 1);
    u32(40, 3);
    u32(44, 1);
    SYSTEMTIME now{};
    // The stamp is local time, as SystemTimeToFileTime does no zone conversion.
    GetLocalTime(&now);
    FILETIME when{};
    SystemTimeToFileTime(&now, &when);
    std::memcpy(p + 76, &when, 8);
    u32(116, 1);
    std::memcpy(p + 120, &id, 16);
    u32(136, 3);
    u32(144, 2);
    const std::string ansi = Utf8ToAnsi(restoredPath);
    // At most 259 bytes are copied, up to offset 662, so the zeroed byte at 663 ends the text
    // ahead of the field at 668.
    std::memcpy(p + 404, ansi.data(), ansi.size() < 259 ? ansi.size() : 259);
    u32(668, sameFolder ? 1 : 0);
}

// folder is both input and output and must have 1040 writable bytes: it goes to the manager's
// restore call and on success comes back as the full path of the restored file. sameFolder may be
// null.
int RestoreElement(QuarManagerBinding& m, const char* idText, char* folder, int* sameFolder) {
    traza(35, "BEGIN: %s( %s )", "AgentQuar_Restore", idText ? idText : "NULL");
    if (!folder)
        return 3;
    const UUID id = IdFromText(idText);
    Summary s;
    const int error = ReadSummary(m, id, &s);
    if (error != 0) {
        traza(10, "Error in GetQESummaryInfo. ErrorCode: %d", error);
        return CommonResult(error);
    }
    // Refused before the manager is asked, so nothing is restored; it is the same kind that
    // FillRecord marks as not restorable.
    if (s.kind == 1) {
        traza(10, "A manual restoration of a malware that can not be disinfected has been manually "
                  "required");
        return kAgentQuarNotRestorable;
    }
    traza(40, "Before calling MGC_QE_Restore()");
    const int restored = m.Restore(&id, folder, 1040);
    traza(40, "After calling MGC_QE_Restore(). Error Code: %d", restored);
    int result = 0;
    // For kind 7 error 2 still counts as success, but no restoration is reported because restored
    // is not 0. Error 87, Win32's invalid parameter, becomes 3.
    if (restored == 2)
        result = s.kind == 7 ? 0 : 4;
    else if (restored == 87)
        result = 3;
    else if (restored != 0)
        result = -1;
    // Reported before folder is rewritten below, so the packet names the folder as the restore
    // call left it.
    if (restored == 0) {
        const std::string restoreFolder(folder, strnlen(folder, 1040));
        ReportRestoration(id, WithBackslash(restoreFolder) + s.storedName,
                          SameFolder(s.sourceFolder, restoreFolder));
    }
    // Kind 7 answers with its source folder, even when the restore failed; sameFolder is then
    // computed from that folder.
    if (s.kind == 7) {
        const size_t n = s.sourceFolder.size() < 1039 ? s.sourceFolder.size() : 1039;
        std::memcpy(folder, s.sourceFolder.data(), n);
        folder[n] = 0;
    }
    // The comparison needs the bare folder, so it comes before the name is joined on: "C:\Docs"
    // and "a.txt" give "C:\Docs\a.txt". The path is cut at 1039 bytes to keep room for the
    // terminator.
    if (result == 0) {
        const std::string now(folder, strnlen(folder, 1040));
        if (sameFolder)
            *sameFolder = SameFolder(s.sourceFolder, now) ? 1 : 0;
        const std::string full = WithBackslash(now) + s.storedName;
        const size_t n = full.size() < 1039 ? full.size() : 1039;
        std::memcpy(folder, full.data(), n);
        folder[n] = 0;
    }
    traza(35, "END %s(). Result Code: %d", "AgentQuar_Restore", result);
    return result;
}

// The summary is read first because the kind decides whether the element may go: 7, 8 and 9 are
// refused without calling Remove. An element that is not found gives 4, whether the read or the
// removal notices it.
int DeleteElement(QuarManagerBinding& m, const char* idText) {
    traza(35, "BEGIN: %s(%s)", "AgentQuar_Delete", idText ? idText : "NULL");
    const UUID id = IdFromText(idText);
    Summary s;
    int result = 0;
    const int error = ReadSummary(m, id, &s);
    if (error != 0) {
        traza(10, "Error in GetQESummaryInfo. ErrorCode: %d", error);
        result = CommonResult(error);
    } else if (s.kind == 7 || s.kind == 8 || s.kind == 9) {
        result = kAgentQuarNotDeletable;
    } else if (const int removed = m.Remove(&id); removed != 0) {
        traza(10, "Error in MGC_Remove. ErrorCode: %d", removed);
        result = CommonResult(removed);
    }
    traza(35, "END: %s(). Result Code: %d", "AgentQuar_Delete", result);
    return result;
}

} // namespace agentquar
