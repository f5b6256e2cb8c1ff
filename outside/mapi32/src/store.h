// The store behind a logon: its folder, its identity, entry identifiers, profiles and the
// store's named-property table.
#pragma once

#include "mapi32.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mapi32 {

// Profiles of the current user (subkeys of the messaging profiles key with a "StoreFolder").
struct Profile {
    std::string name;
    std::string storeFolder;
    bool isDefault = false;
};
std::vector<Profile> ReadProfiles();

// Kinds of entry identifier.
inline constexpr char kStoreEntry = 'S';
inline constexpr char kFolderEntry = 'F';
inline constexpr char kMessageEntry = 'M';

class Store {
public:
    Store(std::string profile, std::string folder);

    const std::string& profile() const { return profile_; }
    const std::string& folder() const { return folder_; }
    // The Windows path of a relative path ("" is the store folder).
    std::string PathOf(const std::string& relative) const;
    // Entry identifier of a store object; its kind and relative path back (false when it is not
    // this store's or is malformed).
    std::string EntryId(char kind, const std::string& relative) const;
    bool ParseEntryId(const void* bytes, size_t size, char& kind, std::string& relative) const;

    // Named properties: the identifier (0x8000 and up) of a name, made on first use when
    // `create`; 0 when unknown. The name of an identifier ("" when unknown). Kept in the file
    // ".names" of the store folder.
    ULONG IdOfName(const std::string& name, bool create);
    std::string NameOfId(ULONG id);

    // Answers GetProps gives inline at most this many bytes of a text or binary value.
    size_t maxInline = 32768;

private:
    void LoadNames();
    std::string profile_;
    std::string folder_;
    std::array<unsigned char, 16> id_{};
    std::mutex namesMu_;
    bool namesLoaded_ = false;
    std::vector<std::string> names_;
};

// The parent of a relative path ("a\b\c.eml" -> "a\b"; "x" -> "").
std::string ParentOf(const std::string& relative);
// The last part of a relative path.
std::string LeafOf(const std::string& relative);
// A name usable as one part of a path (no separators, no "." or "..", no control characters).
bool IsPlainName(const std::string& name);

} // namespace mapi32
