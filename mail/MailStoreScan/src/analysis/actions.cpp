// Configured actions on a message part: disinfect, delete, quarantine (the quarantine manager
// for the managed products, else a local container), report.
#include "mailstorescan/analyzer.h"

#include "mailstorescan/bindings.h"
#include "utf8.h"
#include "PLGCLIN.h"
#include "quarantine/element_records.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace mailscan {

namespace {

// The engine and quarantine calls take pointer arguments as pointer-wide integers, so handles,
// strings and out parameters alike pass through here.
intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

// Item numbers for AS_VFGetInfoInt, AS_VFGetInfoString and AS_VFSetInfoString, in that order.
constexpr int kInfoModifiable = 204;
constexpr int kInfoMemberName = 2;
constexpr int kInfoQuarantineHeader = 21;

// Writes at most `most` bytes and ends the field with a NUL; snprintf's bound of N holds even if
// `most` is too large.
template <size_t N> void Put(char (&field)[N], const std::string& text, size_t most = N - 1) {
    std::snprintf(field, N, "%.*s", int(text.size() < most ? text.size() : most), text.c_str());
}

#pragma pack(push, 1)
// Header of a local quarantine container (869 bytes).
struct LocalHeader {
    // The structure is written raw at the head of the container file, so its offsets are the file
    // format. Without the packing, `kind` would move from 558 (298 + 260) to 560 and shift what
    // follows.
    uint32_t magic;         // 0
    uint16_t four;          // 4
    SYSTEMTIME time;        // 6
    uint8_t zero22[16];     // 22
    char name[260];         // 38
    char nameAgain[260];    // 298
    uint32_t kind;          // 558
    uint32_t signatureDate; // 562
    uint16_t four566;       // 566
    char user[256];         // 568
    uint8_t zero824;        // 824
    char engineVersion[16]; // 825
    uint32_t level;         // 841
    char heuristic[16];     // 845
    uint32_t four861;       // 861
    uint32_t heuristicKind; // 865
};
#pragma pack(pop)
static_assert(sizeof(LocalHeader) == 869);
static_assert(offsetof(LocalHeader, kind) == 558 && offsetof(LocalHeader, user) == 568);
static_assert(offsetof(LocalHeader, engineVersion) == 825);

constexpr char kClinicKey[] = "Software\\Qimra Software\\Qimra Virus Clinic";

// False until EstablecerPluginCuarentena sets it; until then a product of kind 3 quarantines into
// a local container.
std::atomic<bool> gPluginAvailable{false};

} // namespace

void EstablecerPluginCuarentena(bool available) {
    gPluginAvailable = available;
}

// Passes on the engine's answer, which the callers read as 0 for deleted. A null file throws
// instead of returning a code.
int CAnalizador::BorrarFichero(void* file) {
    if (!file)
        throw AnalyzerError{1};
    return int(AS_VFDelete(W(context_), W(file)));
}

// Returns what was done, which can differ from the action asked for: 1 disinfected, 2 deleted, 3
// quarantined, 4 report only, 7 a member that cannot be changed, 0 nothing done or a failed step.
// The member test comes before the switch, so even action 4 gives 7 for such a member.
int CAnalizador::RealizarAccionConfigurada(void* file, DetectionRecord* verdict, int action,
                                           bool filter, bool member) {
    if (member) {
        int modifiable = 0;
        // A query that fails counts the same as a member that is not modifiable.
        if (AS_VFGetInfoInt(W(context_), W(file), kInfoModifiable, W(&modifiable)) != 0 ||
            modifiable == 0)
            return 7;
    }
    switch (action) {
    case 1: {
        if (!verdict)
            return 0;
        if (AVS_DetectAndDisinfectAll(W(context_), W(file), W(verdict)) != 0) {
            AVS_GetLastError(W(context_));
            return 0;
        }
        // Index of the last stored detection. `found` may exceed what the array holds, so it is
        // clamped first: 0 gives index 0, 3 gives 2, and anything above kDetectionCapacity gives
        // the final slot.
        uint32_t last =
            verdict->found
                ? (verdict->found < kDetectionCapacity ? verdict->found : kDetectionCapacity) - 1
                : 0;
        // Outcome 2 on the last detection turns disinfection into deletion. A whole part is
        // deleted here; for a member only the 2 is returned and BorrarFichero is not called.
        if (verdict->entries && verdict->entries[last].outcome == 2) {
            if (member)
                return 2;
            return BorrarFichero(file) == 0 ? 2 : 0;
        }
        return 1;
    }
    case 2:
        return BorrarFichero(file) == 0 ? 2 : 0;
    case 3:
        // A part that did not reach quarantine stays where it is.
        return EnviarACuarentena(file, filter, member) == 0 ? 3 : 0;
    case 4:
        return 4;
    default:
        return 0;
    }
}

// Chooses the route; on each of them 0 means the part was stored and then deleted. Kind 3 without
// the plugin or its setting falls through to the local container, as do the kinds not named here.
int CAnalizador::EnviarACuarentena(void* file, bool filter, bool member) {
    if (!file)
        throw AnalyzerError{1};
    if (productKind_ == 3 && gPluginAvailable && settings_.pluginQuarantine)
        return CuarentenaPlugin(file);
    if (productKind_ == 2 || productKind_ == 4)
        return CuarentenaCorporativa(file, filter, member);
    return CuarentenaLocal(file, filter);
}

int CAnalizador::CuarentenaCorporativa(void* file, bool filter, bool member) {
    static QELEMENT_INFO info;
    // The block is static and still holds the previous call's values. The clearing also supplies
    // the terminators, because `copy` below writes none.
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    info.user_flag = member ? 1 : 0;
    auto* bytes = reinterpret_cast<char*>(&info);
    *reinterpret_cast<uint32_t*>(bytes + 1048) = 1;
    // `room` counts the terminator, so a room of 254 lets at most 253 bytes through. `most` is the
    // size of the source array and stops the scan when that array has no NUL.
    auto copy = [&](size_t at, size_t room, const char* text, size_t most) {
        size_t n = strnlen(text, most);
        n = n < room - 1 ? n : room - 1;
        std::memcpy(bytes + at, text, n);
    };
    copy(1052, 254, info_.sender, sizeof info_.sender);
    copy(1307, 4095, info_.recipients, sizeof info_.recipients);
    copy(5403, 254, info_.subject, sizeof info_.subject);
    // A filter match takes precedence over the malware type. Only kind 1 goes on to carry a
    // detection code and a malware name.
    uint32_t kind = filter                               ? 5
                    : record_.malwareType == kSuspicious ? 6
                    : record_.malwareType == kVirus      ? 1
                                                         : 0;
    info.source = kind;
    if (kind == 1) {
        info.origin.source_code = record_.detectionCode;
        copy(5668, 63, record_.malwareName, sizeof record_.malwareName);
    }
    info.before_detection = 1;
    GetLocalTime(&info.detected_at);
    LocationBlock l = Location();
    std::string location = l.store + "\\" + l.folder + "\\" + l.subject + "\\" + l.object;
    // This cut counts bytes in the message's code page. The UTF-8 form can be longer, so the
    // snprintf below cuts again to the size of the field.
    if (location.size() > 259)
        location.resize(259);
    std::string utf8;
    // Failing here leaves before any element exists, with the part untouched. A member name that
    // cannot be converted is milder: the component then goes without a path.
    if (!ConvertirAUtf8(location, codePage_, utf8))
        return 1;
    std::snprintf(info.location, sizeof info.location, "%s", utf8.c_str());

    std::string name(record_.object, strnlen(record_.object, sizeof record_.object)), nameUtf8;
    bool named = ConvertirAUtf8(name, codePage_, nameUtf8);
    // Zeroed, with 15 of 16 bytes offered, so the texts stay terminated. The component holds
    // pointers to these buffers and to nameUtf8, which therefore must outlive its use.
    char accessVersion[16] = {}, engineVersion[16] = {};
    AS_GetConfigString(W(context_), 1, W(accessVersion), 15);
    AVS_GetConfigString(W(context_), 1002, W(engineVersion), 15);
    QELEMENT_COMPONENT_INFO component;
    std::memset(&component, 0, sizeof component);
    component.type = QELEMENT_COMPONENT_FILE;
    component.filedata.vfile = W(file);
    component.filedata.path = named ? nameUtf8.c_str() : nullptr;
    component.filedata.relation = 1;
    bool heuristic = record_.malwareType == kSuspicious;
    uint32_t engine = 1;
    if (heuristic)
        engine = heuristicKind_ == 5    ? 512
                 : heuristicKind_ == 6  ? 1024
                 : heuristicKind_ == 10 ? 16384
                                        : 8;
    // Detections other than kSuspicious keep engine 1 and carry accessVersion; suspicious ones
    // take a code from heuristicKind_ (5 gives 512, 10 gives 16384, unlisted kinds 8) and carry
    // engineVersion instead.
    component.filedata.engine_data.engine = engine;
    component.filedata.engine_data.engine_version = heuristic ? nullptr : accessVersion;
    component.filedata.engine_data.heuristic_data.zephyn_version =
        heuristic ? engineVersion : nullptr;
    component.filedata.engine_data.heuristic_data.mode = 2;
    int level = settings_.heuristicLevel;
    // Maps the configured level to the quarantine's scale: 0 becomes 1, 2 becomes 3, and every
    // other value 2.
    component.filedata.engine_data.heuristic_data.level = level == 0 ? 1 : level == 2 ? 3 : 2;

    // Stays 1 until the save succeeds, so a failure at any earlier step keeps the part from being
    // deleted.
    int result = 1;
    void* element = reinterpret_cast<void*>(mailbind::MGC_QE_Create());
    if (element) {
        void* part =
            reinterpret_cast<void*>(mailbind::MGC_QE_AddComponent(W(element), W(&component)));
        if (part && mailbind::MGC_QE_CommitComponent(W(part)) == 0 &&
            mailbind::MGC_QE_CloseComponent(W(part)) == 0) {
            uint8_t id[16] = {};
            if (mailbind::MGC_QE_Save(W(element), W(&info), W(id)) == 0) {
                // Handed over only after a successful save, so a failed one does not replace the
                // identifier the notification holds.
                notification_.SetQuarantineId(id);
                result = 0;
            }
        }
        // An element that was created is always closed, saved or not.
        mailbind::MGC_QE_Close(W(element));
    }
    // The part goes only once the quarantine holds it.
    if (result != 0)
        return 1;
    return BorrarFichero(file);
}

int CAnalizador::CuarentenaPlugin(void* file) {
    int64_t length = AS_VFFilelength(W(context_), W(file));
    // A negative length is a failed query. The limit of 256 MiB, itself still accepted, also keeps
    // the length within the 32-bit field of the plugin's object.
    if (length < 0 || length > int64_t(256u << 20))
        return 1;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size_t(length) + 1]);
    if (!bytes)
        return 1;
    // The part is read from its start, wherever earlier work left the position. A short read is a
    // failure, and an empty part skips the read.
    if (AS_VFSeek(W(context_), W(file), 0, 0) != 0 ||
        (length > 0 &&
         AS_VFRead(W(context_), W(bytes.get()), 1, intptr_t(length), W(file)) != intptr_t(length)))
        return 1;
    // The object only borrows `bytes` and the message fields, so both must stay valid during the
    // send.
    PlgClinObject object{};
    object.size = sizeof object;
    object.bytes = bytes.get();
    object.length = uint32_t(length);
    object.three = 3;
    // Part kinds 1, 2 and 3 become codes 3, 5 and 4; any other kind becomes 2.
    object.partCode = partKind_ == 1 ? 3 : partKind_ == 2 ? 5 : partKind_ == 3 ? 4 : 2;
    object.reference = "";
    object.subject = info_.subject;
    object.date = &info_.date;
    object.sender = info_.sender;
    object.recipients = info_.recipients;
    void* kept = nullptr;
    // The plugin may set `kept` even when it reports failure, so the handle is released on that
    // path too.
    if (mailbind::plgClin_SendToQuarantine(W(&object), W(&kept)) != 0) {
        if (kept)
            mailbind::plgClin_FreeObjClin(W(kept));
        return 1;
    }
    // Deletion comes after the plugin has accepted the object. If it fails, the stored object is
    // removed again while its handle is still valid, and only then is the handle freed.
    int deleted = BorrarFichero(file);
    // A part is never left both in place and in quarantine.
    if (deleted != 0 && kept)
        mailbind::plgClin_DeleteObjClin(W(kept));
    if (kept)
        mailbind::plgClin_FreeObjClin(W(kept));
    return deleted;
}

int CAnalizador::CuarentenaLocal(void* file, bool filter) {
    char folder[260] = {};
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClinicKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 1;
    // One byte less than the buffer: a registry value may be stored without a terminator, and the
    // zeroed last byte then ends it.
    DWORD type = 0, size = sizeof folder - 1;
    LONG read =
        RegQueryValueExA(key, "Quarantine", nullptr, &type, reinterpret_cast<BYTE*>(folder), &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || type != REG_SZ || !folder[0])
        return 1;

    LocalHeader header;
    // The fields set only for suspicious parts reach the file as zeros in the other cases.
    std::memset(&header, 0, sizeof header);
    header.magic = 0xBB01;
    header.four = 4;
    GetLocalTime(&header.time);
    char name[256] = {};
    AS_VFGetInfoString(W(context_), W(file), kInfoMemberName, W(name), 256);
    Put(header.name, name, 259);
    Put(header.nameAgain, name, 259);
    header.kind = filter ? 24 : 0x80000000u;
    int date = 0;
    MDFS_GetInfoInt(W(context_), 2, W(&date));
    header.signatureDate = uint32_t(date);
    header.four566 = 4;
    DWORD userSize = sizeof header.user;
    GetUserNameA(header.user, &userSize);
    if (record_.malwareType == kSuspicious) {
        AVS_GetConfigString(W(context_), 1002, W(header.engineVersion), 15);
        header.level = uint32_t(settings_.heuristicLevel);
        AS_VFGetInfoString(W(context_), W(file), 18, W(header.heuristic), 16);
        header.four861 = 4;
        // Kinds 2, 5 and 6 are stored as 1, 2 and 3, anything else as 0; this numbering is
        // separate from the engine codes in CuarentenaCorporativa.
        header.heuristicKind = heuristicKind_ == 2   ? 1
                               : heuristicKind_ == 5 ? 2
                               : heuristicKind_ == 6 ? 3
                                                     : 0;
    }

    char temp[MAX_PATH] = {};
    // With 0 as its number the call also creates the empty file, so each later failure has to
    // delete it.
    if (!GetTempFileNameA(folder, "klt", 0, temp))
        return -1;
    std::string utf8;
    if (!ConvertirAUtf8(temp, codePage_, utf8))
        utf8 = temp;
    void* container =
        reinterpret_cast<void*>(AS_VFOpen(W(context_), W("QRT"), W(utf8.c_str()), W("w+b")));
    if (!container) {
        DeleteFileA(temp);
        return -1;
    }
    int result = -1;
    int64_t length = AS_VFFilelength(W(context_), W(file));
    // The header goes in first and the part is copied behind it. The final length must be exactly
    // both together: a part of 1000 bytes needs a container of 1869.
    if (AS_VFSetInfoString(W(context_), W(container), kInfoQuarantineHeader, W(&header),
                           int(sizeof header)) == 0 &&
        AS_VFCopy(W(context_), W(container), W(file)) == 0 && length >= 0 &&
        AS_VFFilelength(W(context_), W(container)) == int64_t(sizeof header) + length)
        result = 0;
    // Closed before the result is examined, because Windows normally refuses to delete a file that
    // is still open.
    AS_VFClose(W(context_), W(container));
    // A container that does not hold the whole part is no quarantine: it goes, the part stays.
    if (result != 0) {
        DeleteFileA(temp);
        return -1;
    }
    return BorrarFichero(file);
}

} // namespace mailscan
