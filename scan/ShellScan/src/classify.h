// What the Explorer extension decides without a shell: the kind of scan item a path gives,
// whether it is a network path, whether it is offered, and the request a selection becomes.
// The drive facts come through a probe, so that tests give their own.
#pragma once

#include "common/demandscan_api.h"

#include "platform/win32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace shellscan {

inline constexpr uint32_t kUnclassified = 0, kDriveRoot = 2, kPathItem = 3;
// A removable drive that is not a floppy drive.
inline constexpr unsigned kDriveUnknownMedia = 99;

struct DriveProbe {
    unsigned (*driveType)(const std::string& root); // GetDriveType of "X:\"
    bool (*floppy)(char letter);                    // media types read, first not removable
    bool (*holdsFile)(const std::string& root);     // a file somewhere below the root
};
DriveProbe SystemProbe();

struct ScanItem {
    uint32_t kind = kUnclassified;
    std::string path;
};

// The drive class of a path's first three characters (99 for a removable drive without
// floppy media).
unsigned DriveClass(const std::string& path, const DriveProbe& probe);
uint32_t KindOfPath(const std::string& path, const DriveProbe& probe);
bool IsNetworkPath(const std::string& path, const DriveProbe& probe);
// Whether a classified object is taken: a file-system object that is a local classified path,
// or any file-system object when network items are allowed.
bool Accepted(const ScanItem& item, bool fileSystem, bool networkAllowed, const DriveProbe& probe);
// Whether an accepted object counts for the menu: drive roots only when readable and holding a
// file.
bool CountsForMenu(const ScanItem& item, const DriveProbe& probe);
// The ANSI form of an object's wide parsing name: the name itself when the ANSI code page holds
// it, else its short path (from `shortPath`, empty when there is none) when that one is held.
// False (refused) when the last component, in ANSI, shows the code page's default character
// within its first six characters, or when no ANSI form names the object.
bool AnsiParsingName(const WCHAR* name, std::string (*shortPath)(const WCHAR* name),
                     std::string* out);
// Appends unless the same path (exact comparison) is there.
void AddUnique(std::vector<ScanItem>* items, const ScanItem& item);

// The request of a selection and what is added to it.
struct ScanPlan {
    DEMANDSCAN_DATOS_ANALISIS request{};
    std::vector<ScanItem> items;
    bool wholeComputer = false; // then compound item 50 follows the items
};
ScanPlan BuildPlan(const std::vector<ScanItem>& items, bool wholeComputer, const DriveProbe& probe);

} // namespace shellscan
