// The interface manager's request packets of an on-demand scan: detections (from a detection
// and from a result), goodware reclassifications, scan start and end, the scan's summary, and
// the scan window's 348-byte event record of a detection. The builders read what the scanning
// library reports through the plain views below.
#pragma once

#include "common/demandscan_api.h"

#include <cstdint>
#include <string>
#include <vector>

namespace demandscan {

// The scanned object as the scanning library's object record describes it.
struct ObjectView {
    uint32_t code = 0, secondCode = 0;
    std::string name, location, folder, formerPath, altName, longText;
    uint8_t quarantineIdentity[16] = {};
    uint8_t engineData[16] = {};
    uint8_t secondIdentity[16] = {};
    uint32_t exclusionId = 0;
    uint32_t value124 = 0;
    uint32_t disinfectionState = 0;
    uint32_t restart = 0;
    uint32_t cloudExclusion = 0;
};

// The malware record of a detection.
struct MalwareView {
    uint32_t kind = 0;
    std::string name;
    uint32_t detectionId = 0;
    std::string shortText;
    uint32_t actionTaken = 0;
    uint32_t result = 0;
    uint32_t restartPending = 0;
};

// What a packet takes from the task that sends it.
struct PacketContext {
    bool hidden = false;
    bool agentTask = false;
    std::string scanId;
    bool server = false;
    uint32_t session = 0;      // the task process's session
    uint32_t shellSession = 0; // the interactive user's session
    uint32_t taskId = 555;     // the interface-manager configuration id
    uint32_t heuristicLevel = 0;
    bool localAlert = false;
};

inline constexpr size_t kDetectionPacketSize = 5452;
inline constexpr size_t kGoodwarePacketSize = 980;
inline constexpr size_t kScanEventPacketSize = 420;
inline constexpr size_t kSummaryPacketSize = 552;
inline constexpr size_t kWindowEventSize = 348;

// Code maps of the scanning library's values.
int32_t DetectorKind(uint32_t malwareKind);
uint32_t ActionCode(uint32_t action);
uint32_t QuarantineOperation(uint32_t malwareResult);
uint32_t ObjectCategory(uint32_t code, uint32_t secondCode);
int32_t WindowDetectorKind(uint32_t malwareKind);
uint32_t WindowResult(uint32_t malwareResult);
// Whether a detection of that malware kind is reported to the interface manager.
bool ReportedKind(uint32_t malwareKind);

// Empty when the packet cannot be built.
std::vector<uint8_t> DetectionPacket(const PacketContext& c, const ObjectView& o,
                                     const MalwareView* m);
std::vector<uint8_t> ResultPacket(const PacketContext& c, const ObjectView& o,
                                  const MalwareView& m);
std::vector<uint8_t> GoodwarePacket(const PacketContext& c, const ObjectView& o);
std::vector<uint8_t> ScanEventPacket(const PacketContext& c, bool end);
std::vector<uint8_t> SummaryPacket(const PacketContext& c, const DEMANDSCAN_CONTADORES& counters);
// The window's event record of a detection, with the local time as FILETIME.
std::vector<uint8_t> WindowEventRecord(const MalwareView& m, const ObjectView& o,
                                       uint64_t localTime);

} // namespace demandscan
