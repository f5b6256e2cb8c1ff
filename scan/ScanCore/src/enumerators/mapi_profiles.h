// The profiles of the system's messaging library and the one a MAPI store walk opens.
#pragma once

#include "core/text.h"

#include <cstdint>
#include <vector>

namespace scancore {

// The profile names in the order of the profile table, and the default profile's name (empty
// when none is marked as default).
struct MapiProfileList {
    std::vector<Text> names;
    Text defaultName;
};

// Lists the profiles through "mapi32.dll" (loaded by name for the time of the listing and
// freed after it). A missing library or a missing one of its five functions lists nothing; a
// failure on the way leaves the list as far as it got.
MapiProfileList ListMapiProfiles();

// What one store walk opens for a session mode (option 1032) other than 4.
struct MapiProfileChoice {
    Text profile;            // the profile name handed to the session open (empty: none)
    int32_t openMode = 0;    // the session's open mode
    bool walk = false;       // whether anything is walked
    bool storesName = false; // mode 3 with one profile: `profile` becomes option 1033
};
// `named` is option 1033.
MapiProfileChoice ChooseMapiProfile(int32_t mode, const MapiProfileList& profiles,
                                    const Text& named);

} // namespace scancore
