// The whole computer: system areas, every drive, and the mail stores when option 1029 asks.
#include "enumerators/fs_enumerators.h"

#include "config/config.h"
#include "enumerators/mail_client.h"
#include "enumerators/mapi_walk.h"
#include "enumerators/system_areas.h"
#include "enumerators/walk_errors.h"
#include "items/items.h"
#include "notify/notifier.h"
#include "session/session.h"

namespace scancore {
namespace {

constexpr uint32_t kOptionMailInComputerScans = 1029;
// Progress units of the parts: 100 each, the drives 600.
constexpr uint32_t kBaseUnits = 700;
constexpr uint32_t kPartUnits = 100;
constexpr uint32_t kDriveUnits = 600;

} // namespace

ComputerEnumerator::ComputerEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                                       CpuLimiterClient* cpu, ResumeRecord* resume)
    : ItemEnumerator(session, notifier, cpu, itemcode::kComputer, 0, resume) {}

bool ComputerEnumerator::Run() {
    try {
        bool mail = MailClientReady();
        session_.LockConfiguration()->SetScanScope(kScopeComputer);
        bool withMail = session_.OptionInt(kOptionMailInComputerScans) != 0;
        // The total is fixed before the first part starts, because each part's percentage is
        // computed from it.
        uint32_t units = kBaseUnits;
        if (withMail)
            units += mail ? 2 * kPartUnits : kPartUnits;

        bool goingOn = true;
        // Gives one walker its share of the progress and brackets it with begin and end events.
        // Without mail the total is 700, so the system areas get 100 * 100 / 700 = 14 percent and
        // the drives 600 * 100 / 700 = 85, rounded down. Once a walker returns false, later parts
        // still send both events but do not run.
        auto part = [&](ItemEnumerator& walker, uint32_t code, uint32_t partUnits) {
            AnalysisNotifier::Level share(notifier_, partUnits * 100 / units);
            notifier_.ItemBegin(code);
            if (goingOn)
                goingOn = walker.Run();
            notifier_.ItemEnd(code);
        };
        {
            SystemAreasEnumerator areas(session_, notifier_, cpu_, resume_);
            // Each walker needs the makers handed on; one without them falls back to the module's
            // own in MakersOf.
            areas.SetObjectMakers(makers_);
            part(areas, itemcode::kSystemAreas, kPartUnits);
        }
        {
            DrivesByTypeEnumerator drives(session_, notifier_, cpu_, 0, false, 0, resume_);
            drives.SetObjectMakers(makers_);
            part(drives, itemcode::kAllDrives, kDriveUnits);
        }
        // The profiles need both the option and a ready mail client, while the two store walkers
        // below need only the option.
        if (withMail && mail) {
            MapiProfileEnumerator profiles(session_, notifier_, cpu_, resume_);
            profiles.SetObjectMakers(makers_);
            part(profiles, itemcode::kMapiProfiles, kPartUnits);
        }
        if (withMail) {
            // The store walkers take no resume record, unlike the parts above.
            MailClientStoreEnumerator store(session_, notifier_, cpu_);
            store.SetObjectMakers(makers_);
            part(store, itemcode::kMailClientStore, kPartUnits);
            MailClientNewStoreEnumerator newStore(session_, notifier_, cpu_);
            newStore.SetObjectMakers(makers_);
            part(newStore, itemcode::kNewMailClientStore, kPartUnits);
        }
        return goingOn;
    } catch (const std::bad_alloc&) {
        // Running out of memory in any part ends the whole scan here: the event is sent and the
        // remaining parts are skipped.
        notifier_.SendEvent(kErrorEvent, kWalkOutOfMemory);
        return false;
    }
}

} // namespace scancore
