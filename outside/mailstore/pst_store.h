// A personal store file (".pst") of the mail stand-ins: a zip archive of a store folder (its
// mail folders, ".eml" messages and side files). Opening unpacks it into a private working
// folder, which the messaging stand-in then serves as a store; closing packs the folder again
// when anything in it changed, into a temporary file beside the store file that is flushed and
// renamed over it (a reader, or a scanner killed meanwhile, leaves the old or the new file,
// never a torn one), and removes the working folder. Paths are Windows paths.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace mailstore {

// Largest store file read, and bounds on what it may unpack to.
inline constexpr uint64_t kMaxStoreFile = 256u << 20;
inline constexpr uint64_t kMaxStoreContent = 1024ull << 20;
inline constexpr size_t kMaxStoreEntries = 65536;

// Win32 errors the store answers that the layer's headers do not name.
inline constexpr uint32_t kErrorFileCorrupt = 1392;   // ERROR_FILE_CORRUPT
inline constexpr uint32_t kErrorFileTooLarge = 223;   // ERROR_FILE_TOO_LARGE
inline constexpr uint32_t kErrorFileCheckedOut = 220; // ERROR_FILE_CHECKED_OUT
inline constexpr uint32_t kErrorInternal = 1359;      // ERROR_INTERNAL_ERROR

class PstStore {
public:
    PstStore() = default;
    ~PstStore(); // removes the working folder; nothing is written back without Close
    PstStore(const PstStore&) = delete;
    PstStore& operator=(const PstStore&) = delete;

    // 0, or the Win32 error: ERROR_FILE_NOT_FOUND and the like when the file cannot be read,
    // kErrorFileTooLarge past the bounds, kErrorFileCorrupt when it is not a whole archive
    // of plain names.
    uint32_t Open(const std::string& storeFile);
    // The working folder the store is unpacked in (empty before Open).
    const std::string& Folder() const { return folder_; }
    // Packs back a changed store and removes the working folder; 0 or the Win32 error (the
    // store file then stays as it was). kErrorFileCheckedOut: the file was changed by someone
    // else since it was opened, and is left to them.
    uint32_t Close();
    // Whether the last Close wrote the store file.
    bool Rewritten() const { return rewritten_; }

private:
    // Relative names ('\\' separated) of the folder's files and folders and a digest of each
    // file's content ("" for folders).
    using Snapshot = std::map<std::string, std::string>;
    bool TakeSnapshot(Snapshot& out) const;
    uint32_t Pack(const Snapshot& now, std::string& archive) const;
    void RemoveFolder();

    std::string file_;
    std::string folder_;
    std::string fileDigest_; // of the store file as it was read
    Snapshot opened_;
    bool rewritten_ = false;
};

} // namespace mailstore
