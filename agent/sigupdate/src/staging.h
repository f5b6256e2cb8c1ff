// Where downloaded files are unpacked and checked before they are installed, and how an
// installed file is replaced.
#pragma once

#include <string>

namespace sigupdate {

// A folder made for one installation under the temporary folder, readable only by LocalSystem
// and Administrators; removed with its files when the object goes.
class StagingFolder {
public:
    StagingFolder();
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    bool ok() const { return !path_.empty(); }
    // The folder with a trailing backslash.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

enum class Replaced { Now, AtReboot, Failed };

// Replaces target by a copy of source: the copy is written beside the target and renamed over
// it, so the target is either the old or the new file. With atReboot, a target that cannot
// be renamed over (in use) gets the copy at the next reboot instead.
Replaced ReplaceInstalledFile(const std::string& source, const std::string& target,
                              bool atReboot = false);

// Reads a whole file (at most limit bytes); false when it cannot.
bool ReadWholeFile(const std::string& path, std::string& out, size_t limit);

} // namespace sigupdate
