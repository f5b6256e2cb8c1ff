// Housekeeping of the store in the process that runs the management services: the size index
// built at start, the size purge with its warning, the age purge on the timer and after
// saves, and the reactions to the records of every process. Records are hints: an element's
// size and date are read from the store by its identifier, so a forged record purges nothing.
#include "manager.h"

#include "codes.h"

#include <cstring>

namespace qmanager {
namespace {

// 24 x 3600 seconds x 10,000,000 units a second, the scale of Now() and of the dates in the index.
constexpr uint64_t kDay = 864000000000ull; // 100 ns units
constexpr uint32_t kWarningFlag = 0x10000001;

uint64_t Now() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

} // namespace

// Goes through Describe so that size and date follow the same rules as in notifications. `out` is
// written only on success.
bool QuarantineManager::Stored(const UUID& id, SizeEntry& out) {
    auto e = qelement::QuarantineElement::OpenExisting(host_, *containers_, id);
    if (!e || !e->IsUsable())
        return false;
    qnotify::MgcNotification n;
    if (!Describe(*e, qnotify::kSaved, 0, n))
        return false;
    out.id = id;
    out.size = n.size;
    out.date = n.date;
    return true;
}

// Rebuilds the index from nothing, skipping elements that cannot be opened. The result of the age
// purge is dropped, so a failed purge does not stop the services from starting.
int QuarantineManager::OnServicesStart() {
    sizes_.Clear();
    std::vector<UUID> ids;
    if (int r = host_.Elements().List(ids))
        return r;
    for (const UUID& id : ids) {
        SizeEntry e;
        if (Stored(id, e))
            sizes_.Add(e);
    }
    AgePurge();
    return 0;
}

void QuarantineManager::OnTimer() {
    AgePurge();
}

void QuarantineManager::OnRecord(const qnotify::MgcNotification& r) {
    UUID id{};
    memcpy(&id, r.id, sizeof(id));
    switch (r.kind) {
    case qnotify::kSaved: {
        SizeEntry e;
        if (!Stored(id, e))
            return; // not in the store: nothing to account for
        // Both purges run before the new element joins the index, so they do not pick it as a
        // candidate. The store is then read again, since the element may have gone in the
        // meantime.
        SizePurge();
        AgePurge();
        if (Stored(id, e))
            sizes_.Add(e);
        return;
    }
    case qnotify::kRemoved:
    case qnotify::kRestored: {
        SizeEntry e;
        if (Stored(id, e))
            return; // still stored
        if (sizes_.Remove(id))
            WarningCheck();
        return;
    }
    case qnotify::kSettingChanged: {
        // SettingChanged writes the setting's number into the first four bytes of the identifier
        // field. Setting 4 is the age limit in days.
        uint32_t setting = 0;
        memcpy(&setting, r.id, sizeof(setting));
        if (setting == 4)
            AgePurge();
        return;
    }
    default:
        return;
    }
}

uint64_t QuarantineManager::StoreUsage() {
    return sizes_.Total() + host_.Elements().SizeOnDisk();
}

// Setting 2 is the maximum in MiB, setting 3 the warning level in percent. With 100 and 80,
// maximum is 104857600 and target 83886080 bytes; a usage of 110 MiB asks for the oldest 30 MiB. A
// maximum of 0 turns the purge off.
int QuarantineManager::SizePurge() {
    uint32_t mib = 0, percent = 0;
    if (int r = host_.Config().GetInt(2, mib))
        return r;
    uint64_t maximum = uint64_t{mib} * 0x100000;
    if (host_.Config().GetInt(3, percent) != 0 || maximum == 0)
        return 0;
    uint64_t target = maximum * percent / 100;
    uint64_t usage = StoreUsage();
    if (usage > maximum) {
        // AddComponent holds the same mutex, so no component enters while elements are being
        // removed.
        qelement::MutexHold serial(*store_mutex_);
        if (serial.result != 0)
            return serial.result;
        std::vector<SizeEntry> taken;
        {
            qstore::Inventory& inv = host_.Elements();
            if (int r = inv.Lock())
                return r;
            taken = sizes_.TakeOldestBySize(usage - target);
            inv.Unlock();
        }
        for (const SizeEntry& e : taken) {
            int r = RemoveWithReason(e.id, qnotify::kSizeLimit);
            if (r != 0 && r != qelement::kNotFound)
                sizes_.Add(e); // tried again at the next purge
        }
        return 0;
    }
    uint32_t flag = 0;
    if (int r = host_.Config().GetInt(kWarningFlag, flag))
        return r;
    bool over = usage > target;
    // The stored flag is written and announced only when the level is crossed. This keeps repeated
    // purges above the level from sending the warning below again.
    if ((flag != 0) != over && host_.Config().SetInt(kWarningFlag, over ? 1 : 0) == 0)
        SettingChanged(kWarningFlag);
    if (flag == 0 && over) {
        // This kind of record has no element, so the identifier holds usage and maximum, eight
        // bytes each, and the size field holds the percentage.
        qnotify::MgcNotification n{};
        n.kind = qnotify::kStoreSize;
        memcpy(n.id, &usage, 8);
        memcpy(n.id + 8, &maximum, 8);
        memcpy(&n.size, &percent, 4);
        Send(n);
    }
    return 0;
}

int QuarantineManager::AgePurge() {
    uint32_t days = 0;
    if (int r = host_.Config().GetInt(4, days))
        return r;
    if (days == 0)
        return 0;
    uint64_t now = Now(), span = uint64_t{days} * kDay;
    // Clamped to 0 because the unsigned subtraction would wrap when the span exceeds the current
    // time.
    uint64_t limit = now > span ? now - span : 0;
    std::vector<SizeEntry> taken;
    {
        qstore::Inventory& inv = host_.Elements();
        if (int r = inv.Lock())
            return r;
        taken = sizes_.TakeOlderThan(limit);
        inv.Unlock();
    }
    int result = 0;
    // Taken entries have already left the index; one whose removal fails goes back, so a later
    // purge finds it again.
    for (const SizeEntry& e : taken) {
        int r = RemoveWithReason(e.id, qnotify::kAgeLimit);
        if (r != 0 && r != qelement::kNotFound)
            sizes_.Add(e);
        result = r == qelement::kNotFound ? 0 : r;
    }
    return result;
}

// Can only clear the flag, once usage is at or below the level; raising it is left to SizePurge.
void QuarantineManager::WarningCheck() {
    uint32_t mib = 0, percent = 0, flag = 0;
    if (host_.Config().GetInt(2, mib) || host_.Config().GetInt(3, percent) ||
        host_.Config().GetInt(kWarningFlag, flag))
        return;
    uint64_t target = uint64_t{mib} * 0x100000 * percent / 100;
    if (flag && StoreUsage() <= target && host_.Config().SetInt(kWarningFlag, 0) == 0)
        SettingChanged(kWarningFlag);
}

} // namespace qmanager
