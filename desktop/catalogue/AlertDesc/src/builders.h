// The alert builders: each turns one family's packet into an alert window or a message and
// answers the window's or message's result (0x65103 when it has nothing to show).
#pragma once

#include "alerts/vam_context.h"
#include "common/request_packet.h"
#include "dispatch.h"

#include <cstdint>
#include <string>

namespace alertdesc {

using common::request_packet::RequestPacketReader;

struct BuildInput {
    const VAM_ALERT_CONTEXT* context;
    uint8_t* packet; // the caller's bytes
    const RequestPacketReader& reader;
};

typedef int32_t (*Builder)(const BuildInput& in);

// The builder of a family, or null when the catalogue has none.
Builder BuilderFor(Family family);

int32_t BuildVirusFile(const BuildInput& in);
int32_t BuildNetworkVirus(const BuildInput& in);
int32_t BuildBufferOverflow(const BuildInput& in);
int32_t BuildConfidentialData(const BuildInput& in);
int32_t BuildQuarantineRestore(const BuildInput& in);
int32_t BuildUpdate(const BuildInput& in);
int32_t BuildSelfDiagnosis(const BuildInput& in);
int32_t BuildAttachment(const BuildInput& in);
int32_t BuildBrowserRule(const BuildInput& in);
int32_t BuildScriptBlocked(const BuildInput& in);
int32_t BuildFirewall(const BuildInput& in);
int32_t BuildDialerConnection(const BuildInput& in);
int32_t BuildInsecureAccess(const BuildInput& in);
int32_t BuildUnknownThreat(const BuildInput& in);
int32_t BuildGeneric(const BuildInput& in);
int32_t BuildVulnerability(const BuildInput& in);
// The seven non-virus malware kinds share one engine.
int32_t BuildMalwareKind(const BuildInput& in, Family family);

// Runs a builder body, catching every exception: the result held so far is answered.
template <class F> int32_t Guarded(int32_t* result, F body) {
    try {
        body();
    } catch (...) {
    }
    return *result;
}

} // namespace alertdesc

namespace alertdesc {
// Shared texts of the builders.
std::string GetProtocolName(uint32_t code);
std::string GetConfidentialDataKindName(uint32_t kind);
// Longest program description shown (characters).
inline constexpr size_t kMaxFileDescription = 256;
// The FileDescription of a program's version resource, cut to kMaxFileDescription; empty when
// it has none.
std::string ReadFileDescription(const char* path);
} // namespace alertdesc
