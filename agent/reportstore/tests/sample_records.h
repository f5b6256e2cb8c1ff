// Flat records made from a kind and an index, the same in the tests and in ReportWriter.exe, so
// a test knows what a writer in another process appended.
#pragma once

#include "reportstore/report_records.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace rstest {

// Kinds: 's' statistics, 'm' malware, 'u' suspicious, 'p' phishing, 'c' content filter,
// 'n' network.
inline const char kDetectionKinds[] = "mupcn";

// Builds flat records whose values derive from an index, so a test can rebuild the expected record
// and compare it byte by byte. Put clears a text field before it copies, which keeps the bytes
// after the text equal in both copies; a text of N bytes or more is cut at N and gets no
// terminator. SampleDetection takes the detection type from DetectionTypeOfKind and then fills the
// union member for the same letter. Nothing is shared between calls.
template <size_t N> void Put(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

inline VQ_REPORTRECORD_STATISTICS SampleStatistics(unsigned i) {
    VQ_REPORTRECORD_STATISTICS r{};
    r.header = {kStatisticsRecordSize, 1, VQReportStatistics, {}};
    Put(r.header.product_name, "Shield " + std::to_string(i));
    // Index 2 gives the bytes 32 to 47. The cast wraps at 256, so index 16 repeats the bytes of
    // index 0.
    for (unsigned b = 0; b < 16; ++b)
        r.fecha_reporte[b] = static_cast<uint8_t>(i * 16 + b);
    // The counters lie a thousand apart, so two swapped fields show up: index 4 gives 1004, 2004,
    // 3004 and so on.
    r.periodo_fin = 1000 + i;
    r.ficheros_analizados = 2000 + i;
    r.mensajes_analizados = 3000 + i;
    r.ficheros_content = 4000 + i;
    r.mensajes_content = 5000 + i;
    return r;
}

inline uint32_t DetectionTypeOfKind(char kind) {
    switch (kind) {
    case 'm':
        return VQDetectionMalware;
    case 'u':
        return VQDetectionSuspicious;
    case 'p':
        return VQDetectionPhishing;
    case 'c':
        return VQDetectionContentFilter;
    // An unknown letter counts as network, and the default branch in SampleDetection fills the
    // network member to match.
    default:
        return VQDetectionNetwork;
    }
}

// Every field set; the texts are ASCII so they come back unchanged.
inline VQ_REPORTRECORD_DETECTION SampleDetection(char kind, unsigned i) {
    VQ_REPORTRECORD_DETECTION r{};
    r.header = {kDetectionRecordSize, 1, VQReportDetection, {}};
    const std::string n = std::to_string(i);
    Put(r.header.product_name, "VQC");
    for (unsigned b = 0; b < 16; ++b)
        r.fecha_reporte[b] = static_cast<uint8_t>(0xA0 + i + b);
    r.unit = 1;
    r.protection = 2 + i;
    r.num_detections = 3 + i;
    r.action = 4 + i;
    Put(r.logged_on_user, "user" + n);
    Put(r.infection_source_user, "source" + n);
    r.location_type = 5;
    r.is_packed = 1;
    Put(r.path, "C:\\Users\\user" + n + "\\Downloads");
    Put(r.filename, "sample" + n + ".exe");
    r.NV_directionType = 2;
    Put(r.NV_localAddressIP, "10.0.0." + n);
    r.NV_localAddressPort = 1024 + i;
    Put(r.NV_remoteAddressIP, "192.0.2." + n);
    r.NV_remoteAddressPort = 443;
    // The last byte is the index. Keep it below 0x80 where the address must come back unchanged,
    // because the stored text ends at such a byte.
    const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, uint8_t(i)};
    std::memcpy(r.NV_macAddress, mac, 6);
    r.NV_networkProtocol = 6;
    Put(r.qelem_local_id, "local-" + n);
    r.qelem_type = 1;
    Put(r.qelem_global_id, "{global-" + n + "}");
    // Lies above 32 bits, so a cut to 32 bits would show: index 9 gives 0x100000009.
    r.qelem_size = 0x100000000ull + i;
    Put(r.qelem_restore_path, "C:\\Restore\\" + n);
    r.qelem_is_restorable = 1;
    r.qreason = 7;
    r.tipo_deteccion = DetectionTypeOfKind(kind);
    switch (kind) {
    // Both kinds use the malware member and differ in the name: index 2 gives W32/Test.2 or
    // Phish.2.
    case 'm':
    case 'p':
        r.by_type.malware.malware_type = 11;
        r.by_type.malware.malware_code = 12345 + i;
        Put(r.by_type.malware.malware_name, std::string(kind == 'm' ? "W32/Test." : "Phish.") + n);
        break;
    case 'u':
        Put(r.by_type.suspicious.filehash, "0123456789abcdef" + n);
        break;
    case 'c':
        r.by_type.content.filter_reason = 9;
        break;
    default:
        r.by_type.network.NetworkActivityType = 3;
        break;
    }
    r.scan_type = 10;
    Put(r.scan_id, "scan-" + n);
    return r;
}

} // namespace rstest
