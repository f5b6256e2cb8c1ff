// The change record of a quarantine store: every change (element saved, removed, restored, the
// store passing its size warning, a setting changed) travels as these 3160 bytes to the
// process that serves the store.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qnotify {

enum Kind : uint32_t {
    kSaved = 1,
    kRemoved = 2,
    kRestored = 4,
    kStoreSize = 8,
    kSettingChanged = 16,
};
enum RemoveReason : uint32_t { kByRequest = 1, kSizeLimit = 2, kAgeLimit = 3 };

struct MgcNotification {
    uint32_t kind;
    uint32_t value;
    uint8_t id[16]; // kinds 1, 2, 4; kind 8: u64 usage at 8, u64 maximum at 16; kind 16: id
    uint64_t size;  // kind 8: u32 percentage at 24
    uint64_t date;  // FILETIME, UTC
    char folder[1040];
    char name[1040];
    char text[1040]; // kind 4: where the element went
};
static_assert(sizeof(MgcNotification) == 3160);
static_assert(offsetof(MgcNotification, id) == 8);
static_assert(offsetof(MgcNotification, size) == 24);
static_assert(offsetof(MgcNotification, date) == 32);
static_assert(offsetof(MgcNotification, folder) == 40);
static_assert(offsetof(MgcNotification, name) == 1080);
static_assert(offsetof(MgcNotification, text) == 2120);

inline constexpr uint32_t kRecordSize = sizeof(MgcNotification);
// The one message kind the service takes.
inline constexpr int kMessageRecord = 1;

} // namespace qnotify
