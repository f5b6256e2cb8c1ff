// PolicyConf.dll: management policies (one XML file per kind) turned into settings-store items,
// copies kept in the Works folder, firewall and system-shield policies merged, white labels
// applied, and the what-to-analyse part of on-demand scan policies read.
#pragma once

#include "platform/win32.h"

#include <cstddef>

// One produced policy file of a merge.
struct MergeInfoEntry {
    int configType;
    char path[260];
};
static_assert(sizeof(MergeInfoEntry) == 264);

struct MergeInfo {
    int count;
    MergeInfoEntry* entries; // null when count is 0
};

// A folder to analyse: kind 3, a lower-cased path in a 1040-byte buffer.
struct ODSItem {
    int kind;
    char* path;
    unsigned char reserved[8]; // not set
};

struct ODSItemList {
    void* unused;
    ODSItem** first;
    ODSItem** last;  // one past the last element
    ODSItem** limit; // end of the allocated space
};

inline constexpr size_t kODSItemPathSize = 1040;

extern "C" {
int PolicyConf_Initialize();
// 0 converted and saved; 3 bad type, no converter, unloadable or untrusted XML, converter
// failed; 8 null path or missing file; 9 the store could not be saved; -1 exception or failed
// white label.
int PolicyConf_ParseConfigFile(int configType, const char* xmlPath, const char* storePath);
// 0 merged (*out set); -1 the merge failed; 2 no memory.
int PolicyConf_MergePolicyFiles(MergeInfo** out);
int PolicyConf_FreeMergeInfo(MergeInfo* info);
// 0 when anything was selected, -1 otherwise. The flags are only ever set to 1.
int PolicyConf_ParseODSItemsToAnalyse(const char* xmlPath, ODSItemList** items, char* allDisks,
                                      char* system, char* mail);
int PolicyConf_FreeODSItemsToAnalyse(ODSItemList* items);
int PolicyConf_Finalize();
}
