// The DemandScanUI binding and the window messages of a progress record.
#include "window.h"

#include <cstring>

namespace mailplug {

namespace {

// Copied byte by byte because fields sit at odd offsets, such as the action at 9 and the malware
// type at 1817.
uint32_t U32At(const uint8_t* record, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, record + at, 4);
    return v;
}

// Stops at the first zero or at the end of the field, so a text that fills its field needs no
// terminator and does not run into the next one.
std::string TextAt(const uint8_t* record, size_t at, size_t room) {
    const char* p = reinterpret_cast<const char*>(record + at);
    return std::string(p, strnlen(p, room));
}

// Fills bytes 8 to 15 with the local time as a FILETIME, without converting it to UTC.
void Stamp(uint8_t (&out)[kWindowRecordSize]) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    FILETIME time{};
    SystemTimeToFileTime(&now, &time);
    std::memcpy(out + 8, &time, sizeof time);
}

// The last error is replaced when it is 0, so the exception never carries a success code.
template <class F> void Resolve(HMODULE module, F& f, const char* name) {
    FARPROC p = GetProcAddress(module, name);
    if (!p)
        throw DllException(GetLastError() ? GetLastError() : ERROR_PROC_NOT_FOUND);
    f = reinterpret_cast<F>(p);
}

} // namespace

// The two numberings are unrelated, so each type is mapped by hand: 6 becomes 10 and 8 becomes 2.
// A new mail type shows as 0 until it gets a case.
uint32_t WindowMalwareCode(uint32_t mailType) {
    switch (mailType) {
    case 1:
        return 4;
    case 2:
        return 1;
    case 3:
        return 3;
    case 4:
        return 7;
    case 5:
        return 5;
    case 6:
        return 10;
    case 7:
        return 12;
    case 8:
        return 2;
    case 9:
        return 9;
    case 10:
        return 6;
    default:
        return 0;
    }
}

uint32_t WindowActionCode(uint32_t mailAction) {
    switch (mailAction) {
    case 1:
        return 1;
    case 2:
        return 2;
    case 3:
        return 4;
    case 6:
        return 3;
    default:
        return 0;
    }
}

// Counters outside the map stay 0. Window counter 13, for example, takes mail counter 6, read at
// 1885 + 4 * 6 = 1909; mail counter 3 feeds both 20 and 21.
DEMANDSCAN_CONTADORES WindowCounters(const uint8_t* record) {
    DEMANDSCAN_CONTADORES c{};
    // Window index <- mail counter (mail counters 0 and 2 are not shown).
    static constexpr struct {
        size_t window, mail;
    } kMap[] = {{13, 6}, {14, 7}, {15, 8}, {16, 11}, {17, 10}, {18, 9},
                {19, 1}, {20, 3}, {21, 3}, {23, 5},  {24, 4}};
    for (const auto& m : kMap)
        c.value[m.window] = U32At(record, kCountersAt + 4 * m.mail);
    return c;
}

// The three separators are written even around empty parts, so an empty folder gives
// "store\\subject\file" with two backslashes in a row.
std::string ObjectText(const uint8_t* record) {
    return TextAt(record, kStoreAt, 512) + "\\" + TextAt(record, kFolderAt, 512) + "\\" +
           TextAt(record, kSubjectAt, 512) + "\\" + TextAt(record, kFileAt, 256);
}

void StartEndRecord(uint8_t (&out)[kWindowRecordSize], uint32_t end) {
    std::memset(out, 0, sizeof out);
    uint32_t type = 1;
    std::memcpy(out, &type, 4);
    std::memcpy(out + 4, &end, 4);
    Stamp(out);
}

// The leading type stays 0 from the memset, which sets this record apart from a start or end
// record with type 1. Name at 16, object at 80 and action at 340 fill the 348 bytes.
void DetectionRecord(uint8_t (&out)[kWindowRecordSize], const uint8_t* record,
                     const std::string& object) {
    std::memset(out, 0, sizeof out);
    uint32_t code = WindowMalwareCode(U32At(record, kMalwareTypeAt));
    std::memcpy(out + 4, &code, 4);
    Stamp(out);
    std::string name = TextAt(record, kMalwareNameAt, 64);
    // At most 63 bytes go into the 64-byte name field and 259 into the 260-byte object field, so
    // the zeroed last byte of each still ends the text.
    std::memcpy(out + 16, name.data(), name.size() < 63 ? name.size() : 63);
    std::memcpy(out + 80, object.data(), object.size() < 259 ? object.size() : 259);
    uint32_t action = WindowActionCode(U32At(record, kActionAt));
    std::memcpy(out + 340, &action, 4);
}

ScanWindowBinding::ScanWindowBinding(const std::string& folder) {
    int r =
        LoadLibraryFromDir(&module_, folder.empty() ? nullptr : folder.c_str(), "DemandScanUI.dll");
    if (r != 0)
        throw DllException(DWORD(r));
    try {
        Resolve(module_, init_, "DemandScanUI_Inicializar");
        Resolve(module_, finish_, "DemandScanUI_Finalizar");
        Resolve(module_, items_, "DemandScanUI_EstablecerElementosAnalisis");
        Resolve(module_, message_, "DemandScanUI_ProcesarMsg");
        Resolve(module_, callback_, "DemandScanUI_EstablecerCallbackAccionesUsuario");
        Resolve(module_, ask_, "DemandScanUI_SacarMensaje");
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the library has
        // to be released here.
        FreeLibrary(module_);
        throw;
    }
}

// Only drops the library. Finalizar is a separate call and must come before this, since the bound
// pointers are useless afterwards.
ScanWindowBinding::~ScanWindowBinding() {
    FreeLibrary(module_);
}

int ScanWindowBinding::Inicializar() {
    return init_();
}

void ScanWindowBinding::Finalizar() {
    finish_();
}

int ScanWindowBinding::EstablecerElementos() {
    // One mail-store item of kind 2, in the window's mail-scan mode.
    DEMANDSCAN_ITEM item{};
    item.type = kItemMailStore;
    item.path = nullptr;
    item.mailKind = 2;
    return items_(3, 1, &item, 1);
}

// A null callback clears the one set before; the teardown does this before finishing the window.
int ScanWindowBinding::EstablecerCallback(UserActionCallback callback) {
    return callback_(callback);
}

// Callers pass addresses of their own locals, so the payload is good only for the duration of the
// call.
int ScanWindowBinding::ProcesarMsg(uint32_t code, const void* payload) {
    return message_(code, payload);
}

} // namespace mailplug
