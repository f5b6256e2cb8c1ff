// Flat report records and the collection record: the records report writers hand to
// ReportStore.dll and the ones it hands back. They cross library boundaries, so every offset is
// fixed; the records hold no pointers, the collection does (natural layout, field order kept).
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

// The value picks the record layout: FlatSizeOfType turns 1 into 304 bytes, 2 into 4848 and
// anything else into 0, which the exports take as a refusal.
enum eVQReportType : uint32_t { VQReportStatistics = 1, VQReportDetection = 2 };

// Detection types of VQ_REPORTRECORD_DETECTION::tipo_deteccion that have a record class.
enum eVQDetectionType : uint32_t {
    VQDetectionMalware = 1,
    VQDetectionSuspicious = 2,
    VQDetectionPhishing = 3,
    VQDetectionContentFilter = 4,
    // Values 5 and 6 have no class, so RecordObjectFromFlat answers null for them and such a
    // record cannot be written.
    VQDetectionNetwork = 7,
};

// Common start of both record kinds: code holds a pointer to this header and casts to the full
// record once tipo_reporte is known. It must therefore stay the first member of each.
struct VQ_REPORTRECORD_HEADER {
    // ReportStore_Report_Write refuses a record whose cbSize is not exactly the size of its type.
    uint32_t cbSize;         // 304 statistics, 4848 detection
    uint32_t header_version; // 1
    uint32_t tipo_reporte;   // eVQReportType
    // On input the text may fill all 256 bytes without a NUL; on output ToField leaves room for
    // one, so at most 255 bytes are text.
    char product_name[256];
};

// 268 header bytes, 16 date bytes and five 4-byte counters give 304 with no padding.
struct VQ_REPORTRECORD_STATISTICS {
    VQ_REPORTRECORD_HEADER header;
    uint8_t fecha_reporte[16]; // the writer's date form, kept as is
    uint32_t periodo_fin;
    uint32_t ficheros_analizados;
    uint32_t mensajes_analizados;
    uint32_t ficheros_content;
    uint32_t mensajes_content;
};

// The 8-byte qelem_size gives the record 8-byte alignment, and its size of 4848 is a multiple of
// 8, so records can stand back to back in a collection.
struct VQ_REPORTRECORD_DETECTION {
    VQ_REPORTRECORD_HEADER header;
    // Moves the date from 268 to 272; the reserved members spell out the gaps instead of leaving
    // them to compiler padding.
    uint8_t reserved1[4];
    uint8_t fecha_reporte[16];
    uint32_t unit;
    uint32_t protection;
    uint32_t num_detections;
    uint32_t action;
    char logged_on_user[256];
    char infection_source_user[256];
    uint32_t location_type;
    uint8_t is_packed;
    // Starts at the odd offset 821, right behind is_packed, because char arrays need no alignment.
    char path[1040];
    char filename[1040];
    // The file name ends at 1861 + 1040 = 2901; these three bytes bring the next 4-byte field to
    // 2904.
    uint8_t reserved2[3];
    uint32_t NV_directionType;
    // Holds 15 characters and a NUL, enough for a dotted IPv4 address; ToField cuts longer text.
    char NV_localAddressIP[16];
    uint32_t NV_localAddressPort;
    char NV_remoteAddressIP[16];
    uint32_t NV_remoteAddressPort;
    // Raw bytes here, whereas the record classes keep each one shifted by 128 in a string.
    uint8_t NV_macAddress[6];
    uint8_t reserved3[2];
    uint32_t NV_networkProtocol;
    char qelem_local_id[40];
    uint32_t qelem_type;
    char qelem_global_id[256];
    // qelem_global_id ends at 3260; four more bytes reach 3264, a multiple of 8 as qelem_size
    // needs.
    uint8_t reserved4[4];
    uint64_t qelem_size;
    char qelem_restore_path[1040];
    uint8_t qelem_is_restorable;
    uint8_t reserved5[3];
    uint32_t qreason;
    // Tells which arm of by_type is valid, so it must be checked before the union is read.
    uint32_t tipo_deteccion; // eVQDetectionType
    // Every arm is filled up to 264 bytes (4 + 4 + 256, 256 + 8, 4 + 260), so scan_type stays at
    // 4588 whichever one is used.
    union {
        struct {
            uint32_t malware_type;
            uint32_t malware_code;
            char malware_name[256];
        } malware; // malware and phishing
        struct {
            char filehash[256];
            uint8_t reserved[8];
        } suspicious;
        struct {
            uint32_t filter_reason;
            uint8_t reserved[260];
        } content;
        struct {
            uint32_t NetworkActivityType;
            uint8_t reserved[260];
        } network;
    } by_type;
    uint32_t scan_type;
    char scan_id[256];
};

// The pointer makes the offsets of records and report_type differ between 32-bit and 64-bit
// builds. When no record was collected, count is 0 and records is null.
struct VQReportRecordCollection {
    uint32_t count;
    void* records; // count records of the collection's record size, back to back
    uint32_t report_type;
};

inline constexpr uint32_t kStatisticsRecordSize = 304;
inline constexpr uint32_t kDetectionRecordSize = 4848;

// These checks stop the build when a type, an order or an alignment change moves a field that
// callers outside the library address by offset.
static_assert(sizeof(VQ_REPORTRECORD_HEADER) == 268);
static_assert(offsetof(VQ_REPORTRECORD_HEADER, tipo_reporte) == 8);
static_assert(offsetof(VQ_REPORTRECORD_HEADER, product_name) == 12);
static_assert(sizeof(VQ_REPORTRECORD_STATISTICS) == kStatisticsRecordSize);
static_assert(offsetof(VQ_REPORTRECORD_STATISTICS, fecha_reporte) == 268);
static_assert(offsetof(VQ_REPORTRECORD_STATISTICS, periodo_fin) == 284);
static_assert(offsetof(VQ_REPORTRECORD_STATISTICS, ficheros_analizados) == 288);
static_assert(offsetof(VQ_REPORTRECORD_STATISTICS, mensajes_analizados) == 292);
static_assert(offsetof(VQ_REPORTRECORD_STATISTICS, ficheros_content) == 296);
static_assert(offsetof(VQ_REPORTRECORD_STATISTICS, mensajes_content) == 300);
static_assert(sizeof(VQ_REPORTRECORD_DETECTION) == kDetectionRecordSize);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, fecha_reporte) == 272);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, unit) == 288);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, protection) == 292);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, num_detections) == 296);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, action) == 300);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, logged_on_user) == 304);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, infection_source_user) == 560);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, location_type) == 816);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, is_packed) == 820);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, path) == 821);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, filename) == 1861);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, NV_directionType) == 2904);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, NV_localAddressIP) == 2908);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, NV_localAddressPort) == 2924);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, NV_remoteAddressIP) == 2928);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, NV_remoteAddressPort) == 2944);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, NV_macAddress) == 2948);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, NV_networkProtocol) == 2956);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, qelem_local_id) == 2960);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, qelem_type) == 3000);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, qelem_global_id) == 3004);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, qelem_size) == 3264);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, qelem_restore_path) == 3272);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, qelem_is_restorable) == 4312);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, qreason) == 4316);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, tipo_deteccion) == 4320);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, by_type) == 4324);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, by_type.malware.malware_code) == 4328);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, by_type.malware.malware_name) == 4332);
static_assert(sizeof(VQ_REPORTRECORD_DETECTION::by_type) == 264);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, scan_type) == 4588);
static_assert(offsetof(VQ_REPORTRECORD_DETECTION, scan_id) == 4592);
