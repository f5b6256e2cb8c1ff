// The record an analysable object hands to the asynchronous engine with each submission, read
// back by the engine's result callback and freed there (or when a queued record is acted on).
// It owns copies of everything it names, so the object may be gone when the result arrives.
#pragma once

#include "core/text.h"
#include "malware/malware.h"
#include "notify/notifier.h"
#include "objects/analizable.h"

#include <cstdint>
#include <vector>

namespace scancore {

class AnalysisSystem;
class AnalysisNotifier;
class CpuLimiterClient;
class Analizable;

struct EngineJob {
    AnalysisSystem* session = nullptr;
    AnalysisNotifier* notifier = nullptr;
    CpuLimiterClient* runContext = nullptr;
    std::vector<uint8_t> extra;                // the engine's extra bytes (mail ids)
    std::vector<MalwareDetectionRecord> chain; // copied detection chain, first result first
    std::vector<Text> chainNames;              // names the copied records point at
    AnalizableInfo info{};                     // copy; its texts point into the strings below
    // The object's texts as its record shows them (ANSI code page): display name, full path,
    // container (member) name, second (ANSI) name.
    Text name, path, memberPath, ansiPath;
    uint32_t status = 0;    // reported result: 0x3001 goodware; 4096 becomes 4097 after decoding
    uint32_t classCode = 0; // M1..UNKNOWN as 1..11
    bool resultReceived = false;
    uint32_t noticeCode = 0;
    uint32_t presetType = 3; // factory kind and subtype of the holder's detection
    uint32_t presetSubtype = 5;
    MalwareInfo detection{};
    uint32_t oeMessageValue = 0;
    Text containerPath;
    Analizable* waiting = nullptr; // class 0x80000008: the object that waits for the result
    // The block given to the engine as property 6: {0, callback, job, 0}; the engine keeps a
    // copy and hands the job back through it.
    struct Block {
        uintptr_t zero1;
        int(WINAPI* callback)(void* engineObject, EA_WORD, EA_WORD);
        EngineJob* job;
        uintptr_t zero2;
    } block{};

    // Points info's texts at the owned strings (memberPath null when empty), links the chain
    // in vector order and points each record's name at chainNames[i]; call it after the
    // strings and records were filled or copied.
    void AimTexts();
    // The extra bytes as the reports take them (null bytes when there are none).
    ExtraData Extra() const;
    // The first chained result, or null.
    MalwareDetectionRecord* FirstResult();
    // Puts the status word into the record's result before a report (a status of 0 leaves it).
    void ShowStatus();
};

} // namespace scancore
