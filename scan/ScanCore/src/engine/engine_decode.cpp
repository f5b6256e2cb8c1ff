// Reading the engine's result into the job: the notice, the class code, the detection type
// and subtype, the name and the engine's words; then the configuration's filter.
#include "engine/engine.h"

#include "engine/engine_api.h"
#include "session/session.h"

#include <algorithm>
#include <cstring>

namespace scancore {

namespace {

// Engine properties read in the result.
enum Property : int {
    kBlock = 6,
    kClass = 7,
    kKind = 12,
    kIdentifier = 13,
    kName = 14,
    kValue = 15,
    kFlag = 16,
    kNotice = 19
};

constexpr uint32_t kGoodwareStatus = 0x3001;
constexpr uint32_t kKindLimit = 13; // property 12 values that decide a type

// Class bit of property 7 → class code 1..11; 0 for any other value.
uint32_t ClassCode(uint32_t bit) {
    // The value is matched whole, not tested bit by bit: a combination such as 3 (bits 1 and 2)
    // falls to the default and gives 0, which the caller takes as leaving job.classCode alone.
    switch (bit) {
    case 1:
        return klass::kM1;
    case 4096:
        return klass::kM2;
    case 2048:
        return klass::kM3;
    case 256:
        return klass::kS1;
    case 512:
        return klass::kS2;
    case 1024:
        return klass::kS3;
    case 2:
        return klass::kG1;
    case 64:
        return klass::kG2;
    case 128:
        return klass::kG3;
    case 4:
        return klass::kSuspicious;
    case 8:
        return klass::kUnknown;
    default:
        return 0;
    }
}

// Type and subtype of an M1 result by the engine's detection kind; false leaves them.
bool TypeOfKind(uint32_t kind, uint32_t& type, uint32_t& subtype) {
    // Kinds 1, 2, 3, 4 and 10 share type 1 and differ only in subtype (1, 2, 8, 32 and 4); the
    // other known kinds set a type of their own with subtype 0. Both outputs are written together
    // or not at all.
    switch (kind) {
    case 1:
        type = 1, subtype = 1;
        return true;
    case 2:
        type = 1, subtype = 2;
        return true;
    case 3:
        type = 1, subtype = 8;
        return true;
    case 4:
        type = 1, subtype = 32;
        return true;
    case 10:
        type = 1, subtype = 4;
        return true;
    case 5:
        type = 5, subtype = 0;
        return true;
    case 6:
        type = 4, subtype = 0;
        return true;
    case 7:
        type = 8, subtype = 0;
        return true;
    case 8:
    case 9:
        type = 7, subtype = 0;
        return true;
    case 11:
        type = 9, subtype = 0;
        return true;
    case 0:
    case 12:
    case 13:
        type = 6, subtype = 0;
        return true;
    default:
        return false;
    }
}

// One property of the result: read, absent or failed.
struct Read {
    int code = -1;
    const void* value = nullptr;
    bool present() const { return code == engres::kOk && value; }
    // Call this only after present() returned true, since it copies four bytes from value without
    // a null check. The memcpy spares the engine's pointer any alignment demand.
    uint32_t word() const {
        uint32_t v;
        std::memcpy(&v, value, sizeof v);
        return v;
    }
};

} // namespace

// Zero means no notice. Values 29 to 34 map in order to 36905 to 36910, so 31 gives 36905 + 2 =
// 36907; any other value becomes the general code 36904.
uint32_t NoticeOfEngine(uint32_t value) {
    if (value == 0)
        return 0;
    if (value >= 29 && value <= 34)
        return 36905 + (value - 29);
    return 36904;
}

// Without a bound engine library the result is false and the job stays untouched.
bool DecodeEngineResult(EngineJob& job, void* engineObject) {
    const QmnEngApi* api = EngineApi();
    return api && DecodeEngineResult(job, engineObject, *api);
}

bool DecodeEngineResult(EngineJob& job, void* engineObject, const QmnEngApi& api) {
    auto read = [&](int id) {
        Read r;
        r.code = api.GetPropertyObject(engineObject, id, &r.value);
        return r;
    };
    // Collects failures without stopping: later properties are still read and stored, and only the
    // class code below depends on it.
    bool ok = true;

    Read notice = read(kNotice);
    if (notice.present() && notice.word() != 0) {
        job.noticeCode = NoticeOfEngine(notice.word());
        if (job.notifier)
            job.notifier->SendEvent(event::kError, job.noticeCode);
    }

    Read cls = read(kClass);
    if (!cls.present())
        ok = false;
    // Properties 8, 9 and 10 must be readable for the result to count as complete, though their
    // values are not used here.
    for (int id : {8, 9, 10})
        if (!read(id).present())
            ok = false;
    // An optional property may be missing with kAbsent. Any other failure, and also kOk with a
    // null value, clears ok.
    Read optional[5];
    const int optionalIds[5] = {kKind, kIdentifier, kName, kValue, kFlag};
    for (int i = 0; i < 5; ++i) {
        optional[i] = read(optionalIds[i]);
        if (!optional[i].present() && optional[i].code != engres::kAbsent)
            ok = false;
    }
    // These names follow the order of optionalIds; change both together.
    const Read &kind = optional[0], &identifier = optional[1], &name = optional[2],
               &value = optional[3], &flag = optional[4];

    // An incomplete result or an unmatched class value keeps the class code the job already had.
    if (ok) {
        if (uint32_t code = ClassCode(cls.word()))
            job.classCode = code;
    }

    MalwareInfo& d = job.detection;
    if (cls.present()) {
        switch (uint32_t bit = cls.word()) {
        case 1:
            // Kinds above 13 leave the detection as it was. Kind 10, for instance, sets type 1 and
            // subtype 4.
            if (kind.present() && kind.word() <= kKindLimit)
                TypeOfKind(kind.word(), d.kind, d.subtype);
            break;
        case 2:
            job.status = kGoodwareStatus;
            break;
        case 4:
        case 2048:
            d.kind = 3, d.subtype = 5;
            break;
        case 8:
        case 64:
        case 128:
        case 256:
        case 512:
        case 1024:
        case 4096:
            // The job's defaults, type 3 and subtype 5, fail this test and leave the detection
            // alone; a preset of 3 and 7 would be copied as it stands.
            if (job.presetType == 3 && job.presetSubtype != 5)
                d.kind = 3, d.subtype = job.presetSubtype;
            break;
        default:
            (void)bit;
            break;
        }
    }

    if (name.present()) {
        Text ansi;
        Text folder = job.session ? job.session->LibraryFolder() : Text();
        if (EngineWideToAnsi(folder, static_cast<const char16_t*>(name.value), ansi)) {
            // A long name is cut to leave room for the terminator, so d.name is a valid C string
            // in every case.
            size_t n = std::min(ansi.size(), sizeof d.name - 1);
            std::memcpy(d.name, ansi.data(), n);
            d.name[n] = '\0';
        } else {
            ok = false;
        }
    }

    if (identifier.present())
        d.engineId = identifier.word();
    if (value.present() && value.word() <= 2)
        d.engineValue = value.word();
    // The stored flag is the inverse of the engine's: 0 becomes 1, while 1 and 2 become 0. Larger
    // values change nothing.
    if (flag.present()) {
        if (flag.word() == 0)
            d.engineFlag = 1;
        else if (flag.word() <= 2)
            d.engineFlag = 0;
    }
    d.reserved = 0;

    // The filter runs after the fields are filled, so it sees the complete detection. A refusal
    // clears the whole detection but keeps the class code, notice and status; a detection of kind
    // 0 or a job without a session is not filtered.
    if (d.kind != 0 && job.session && !AcceptDetection(&d, *job.session))
        d = MalwareInfo{};
    // Only a status still at its "not analysed" value moves on to clean, so the goodware status
    // set above survives.
    if (job.status == uint32_t(state::kNotAnalysed))
        job.status = uint32_t(state::kClean);
    return ok;
}

} // namespace scancore
