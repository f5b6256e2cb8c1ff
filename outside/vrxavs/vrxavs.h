// Antiviral library vrxavs.dll: detection by the matching engine against the databases of the
// signature files handed to AVSUpdateSystem.
//
// Update types: 1 and 10 the main file, 2 the extra file, 3 a further file; a file that is not
// a valid signature file, or whose databases do not compile, is refused (22, 23) and the
// engine built before stays in force.
// Test signatures: a name whose second word is "Curable" ("Virus.Curable.Three") is one that
// AVSDisinfectVirus repairs, removing every occurrence of its pattern from the object (outcome
// 1); any other detection only removing the object cures (outcome 2). A name whose first word
// is "Unanalysable" marks an object the engine cannot analyse (detection type 2).
// Configuration integers: 1000 detections can be disinfected (always 0); 1001 open archives
// (default 1); 1003 signatures loaded (read-only); 1004 number of the main file (read-only); 1014
// use the extra file (default 1; takes effect at the next update); 1016 kept. Texts: 10 identity 2,
// 11 identity 1, 12 signature folder; 1002
// "<main number>.<extra number>" (read-only); 1020 what a detection applies now (read-only):
// "<main>.<extra>.<further>:<archives>", the numbers of the signature files the engine in force
// was built from (0: none, or the extra file unused) and 1 when detection opens archives.
// Results: 0 success, 1 failure (AVSGetLastError tells), 3 bad handle or argument.
// Last errors: 3 bad argument, 5 file unreadable, 22 file refused, 23 databases refused,
// 24 no signatures loaded, 150 buffer too small.
#pragma once

#include <cstdint>

// Detection request (AVSDetectVirus and friends).
struct AvsDetectionEntry {
    uint32_t type; // 0 none; 1 virus family ... (see detection_type)
    uint32_t subtype;
    uint32_t engine_flag; // 1
    char name[64];        // signature name, terminated
    uint32_t identifier;  // stable number of the name
    uint32_t outcome;     // 2: disinfection removes the object
    uint32_t value;       // 0
};
static_assert(sizeof(AvsDetectionEntry) == 88);

struct AvsDetectionRecord {
    uint32_t one; // 1
    uint32_t reserved;
    int32_t capacity; // entries available, above 0
    uint32_t found;   // written: entries filled
    AvsDetectionEntry* entries;
};
static_assert(sizeof(AvsDetectionRecord) == 16 + sizeof(void*));

// Memory scan request (AVSDetectVirusMemory).
struct AvsMemoryRequest {
    uint32_t one;
    uint32_t zero;
    uint32_t one_again;
    int32_t found; // written
    AvsDetectionEntry* entry;
};

extern "C" {
void* AVSInitializeAntiviralSubsystem(void* reserved, int flags);
int AVSFreeAntiviralSubsystem(void* handle);
int AVSSetConfigInt(void* handle, int item, int value);
int AVSGetConfigInt(void* handle, int item);
int AVSSetConfigString(void* handle, int item, const char* text);
int AVSGetConfigString(void* handle, int item, char* buffer, int size);
int AVSUpdateSystem(void* handle, void* file, int type);
int AVSDetectVirus(void* handle, void* file, AvsDetectionRecord* record);
int AVSDisinfectVirus(void* handle, void* file, AvsDetectionRecord* record);
int AVSDetectAndDisinfectAll(void* handle, void* file, AvsDetectionRecord* record);
int AVSDetectVirusMemory(void* handle, void* progress, void* context, AvsMemoryRequest* request);
int AVSGetLastError(void* handle);
int vrxavs_TestControl(int command, const char* name, long long value, char* buffer, unsigned size);
}
