/*
 * Turns paths into scan items and a selection into a scan request, without touching the shell. A
 * path is reduced to its three-character root, the probe gives the drive type of that root, and
 * the type together with the path length decides the kind. The acceptance and menu tests build on
 * that kind and on the network test, and BuildPlan chooses the request's options from the items
 * that were kept. The functions hold no state between calls; facts about drives come from the
 * probe passed in, and SystemProbe supplies the one that asks Windows.
 */
#include "classify.h"

#include "common/drive_media.h"

#include "platform/win32.h"

#include <cctype>
#include <cstring>

namespace shellscan {
namespace {

unsigned SystemDriveType(const std::string& root) {
    return GetDriveTypeA(root.c_str());
}

bool SystemFloppy(char letter) {
    return DriveHasFloppyMedia(letter);
}

// Depth-first search that stops at the first entry that is not a directory. `folder` must end in a
// backslash. An unreadable folder counts as empty, and the depth limit ends the descent where
// directory links lead back to a parent.
bool Holds(const std::string& folder, int depth) {
    if (depth > 64)
        return false;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((folder + "*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    bool found = false;
    do {
        // Following "." or ".." would search the same folders again until the depth limit.
        if (!std::strcmp(data.cFileName, ".") || !std::strcmp(data.cFileName, ".."))
            continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            found = Holds(folder + data.cFileName + "\\", depth + 1);
        else
            found = true;
    } while (!found && FindNextFileA(find, &data));
    FindClose(find);
    return found;
}

bool SystemHoldsFile(const std::string& root) {
    std::string folder = root;
    if (folder.empty() || folder.back() != '\\')
        folder += '\\';
    return Holds(folder, 0);
}

// "c:\docs\a.txt" gives "C:\", and \\srv\share gives the two backslashes and "s". A shorter path
// is returned whole, an empty one stays empty.
std::string Root(const std::string& path) {
    std::string root = path.substr(0, 3);
    if (!root.empty())
        root[0] = char(std::toupper(static_cast<unsigned char>(root[0])));
    return root;
}

} // namespace

DriveProbe SystemProbe() {
    return DriveProbe{SystemDriveType, SystemFloppy, SystemHoldsFile};
}

// A USB stick reported as removable but without floppy media becomes kDriveUnknownMedia, while a
// floppy drive keeps DRIVE_REMOVABLE. The media is queried only for removable drives.
unsigned DriveClass(const std::string& path, const DriveProbe& probe) {
    const std::string root = Root(path);
    unsigned type = probe.driveType(root);
    if (type == DRIVE_REMOVABLE && !probe.floppy(root.empty() ? 'A' : root[0]))
        return kDriveUnknownMedia;
    return type;
}

uint32_t KindOfPath(const std::string& path, const DriveProbe& probe) {
    switch (DriveClass(path, probe)) {
    case DRIVE_REMOVABLE:
    case DRIVE_FIXED:
    case DRIVE_CDROM:
    case DRIVE_RAMDISK:
    case kDriveUnknownMedia:
        // "C:\" has three characters and is a drive root; "C:\a" has four and is an item.
        return path.size() <= 3 ? kDriveRoot : kPathItem;
    case DRIVE_NO_ROOT_DIR:
    case DRIVE_REMOTE:
        return kPathItem;
    default:
        // For a type not listed above, a double backslash within the first three characters still
        // marks a network name such as \\srv\share as an item.
        return path.substr(0, 3).find("\\\\") != std::string::npos ? kPathItem : kUnclassified;
    }
}

// The double backslash counts anywhere in the path, not just at its start. The drive type is asked
// only when there is none, which catches mapped network drives.
bool IsNetworkPath(const std::string& path, const DriveProbe& probe) {
    return path.find("\\\\") != std::string::npos || probe.driveType(Root(path)) == DRIVE_REMOTE;
}

bool Accepted(const ScanItem& item, bool fileSystem, bool networkAllowed, const DriveProbe& probe) {
    if (!fileSystem)
        return false;
    // With network items allowed even an unclassified item passes here; AddUnique drops it later.
    return networkAllowed || (!IsNetworkPath(item.path, probe) && item.kind != kUnclassified);
}

// The file search runs for drive roots only, so an empty drive or one without a disc does not
// count.
bool CountsForMenu(const ScanItem& item, const DriveProbe& probe) {
    return item.kind != kDriveRoot || probe.holdsFile(item.path);
}

namespace {

// The ANSI text of a wide one; *lost when a character had no ANSI form.
std::string ToAnsi(const WCHAR* wide, bool* lost) {
    BOOL usedDefault = FALSE;
    *lost = false;
    // This first call only measures. The length -1 makes the count include the terminator, so
    // "abc" gives 4 and the text is cut back to 3 after the conversion.
    int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, &usedDefault);
    if (n <= 0) {
        *lost = true;
        return std::string();
    }
    std::string text(size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide, -1, text.data(), n, nullptr, &usedDefault);
    text.resize(size_t(n - 1));
    *lost = usedDefault != FALSE;
    return text;
}

} // namespace

bool AnsiParsingName(const WCHAR* name, std::string (*shortPath)(const WCHAR* name),
                     std::string* out) {
    if (!name || !out)
        return false;
    bool lost = false;
    std::string text = ToAnsi(name, &lost);
    if (!lost) {
        *out = text;
        return true;
    }
    // The default character of the ANSI code page: what a lost character became.
    CPINFO info{};
    const char substitute =
        GetCPInfo(CP_ACP, &info) && info.DefaultChar[0] ? char(info.DefaultChar[0]) : '?';
    const size_t slash = text.find_last_of('\\');
    const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    // With '?' as substitute, a lost character at the start of the last component refuses the name
    // at once; one after "report-" lies beyond the sixth character and lets the short path be
    // tried.
    if (last.substr(0, 6).find(substitute) != std::string::npos)
        return false;
    std::string shortened = shortPath ? shortPath(name) : std::string();
    if (shortened.empty() || shortened.find(substitute) != std::string::npos)
        return false;
    *out = shortened;
    return true;
}

void AddUnique(std::vector<ScanItem>* items, const ScanItem& item) {
    if (item.kind == kUnclassified)
        return;
    for (auto& have : *items)
        if (have.path == item.path)
            return;
    items->push_back(item);
}

// A plain selection is passed on unchanged. With the whole computer selected, local items and
// drive roots are left out and only network path items stay: My Computer alone gives window option
// 1, scan type 0 and no items, while My Computer plus \\srv\share gives 2, 10 and the share.
ScanPlan BuildPlan(const std::vector<ScanItem>& items, bool wholeComputer,
                   const DriveProbe& probe) {
    ScanPlan plan;
    plan.request.origin = 0;
    plan.request.hidden = 0;
    plan.request.agentTask = 0;
    plan.wholeComputer = wholeComputer;
    if (!wholeComputer) {
        plan.request.windowOption = 2;
        plan.request.scanType = 10;
        plan.items = items;
        return plan;
    }
    plan.request.windowOption = 1;
    plan.request.scanType = 0;
    for (auto& item : items)
        if (item.kind == kPathItem && IsNetworkPath(item.path, probe)) {
            plan.request.windowOption = 2;
            plan.request.scanType = 10;
            plan.items.push_back(item);
        }
    return plan;
}

} // namespace shellscan
