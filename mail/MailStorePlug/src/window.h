// The scan window behind the mail progress library: the DemandScanUI binding and the messages
// built from the extension's progress record (1933 bytes, read by offset; it holds no pointers).
#pragma once

#include "common/demandscan_api.h"
#include "common/dll_loaders.h"

#include <cstdint>
#include <memory>
#include <string>

namespace mailplug {

// Offsets of the progress record the extension passes.
inline constexpr size_t kRecordSize = 1933;
inline constexpr size_t kPercentAt = 4, kInfectedAt = 8, kActionAt = 9;
inline constexpr size_t kStoreAt = 17, kFolderAt = 529, kSubjectAt = 1041, kFileAt = 1553;
inline constexpr size_t kMalwareTypeAt = 1817, kMalwareNameAt = 1821, kCountersAt = 1885;

// Window messages.
enum : uint32_t {
    kMsgStart = 1,
    kMsgEnd = 2,
    kMsgPause = 3,
    kMsgObject = 4,
    kMsgPercent = 5,
    kMsgCounters = 6,
    kMsgRecord = 7
};

// The 348-byte record of message 7.
inline constexpr size_t kWindowRecordSize = 348;

// Mail malware type and mail action to the window's codes (0 outside the maps).
uint32_t WindowMalwareCode(uint32_t mailType);
uint32_t WindowActionCode(uint32_t mailAction);
// The window's counters from the mail counters at 1885.
DEMANDSCAN_CONTADORES WindowCounters(const uint8_t* record);
// "store\folder\subject\file" of the record's item texts (each bounded by its field).
std::string ObjectText(const uint8_t* record);
// A start or end record (type 1, `end` 0 or 1) or a detection record, stamped with local time.
void StartEndRecord(uint8_t (&out)[kWindowRecordSize], uint32_t end);
void DetectionRecord(uint8_t (&out)[kWindowRecordSize], const uint8_t* record,
                     const std::string& object);

using UserActionCallback = void(WINAPI*)(int);

// DemandScanUI bound from a folder; every name required. Throws DllException when the library
// or a name is missing.
class ScanWindowBinding {
public:
    explicit ScanWindowBinding(const std::string& folder);
    ~ScanWindowBinding();
    ScanWindowBinding(const ScanWindowBinding&) = delete;
    ScanWindowBinding& operator=(const ScanWindowBinding&) = delete;

    int Inicializar();
    void Finalizar();
    int EstablecerElementos();
    int EstablecerCallback(UserActionCallback callback);
    int ProcesarMsg(uint32_t code, const void* payload);

private:
    HMODULE module_ = nullptr;
    int (*init_)() = nullptr;
    void (*finish_)() = nullptr;
    int (*items_)(uint32_t, uint32_t, const DEMANDSCAN_ITEM*, uint32_t) = nullptr;
    int (*message_)(uint32_t, const void*) = nullptr;
    int (*callback_)(UserActionCallback) = nullptr;
    int (*ask_)(int) = nullptr; // resolved, never called
};

} // namespace mailplug
