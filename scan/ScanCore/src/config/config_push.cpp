// Pushes of the configuration into the subsystems of the engine access layer: once right
// after a subsystem is initialised (the Apply* calls of the binding accessors), and on every
// later change of an option while the subsystem is loaded. The results of the pushes are not
// looked at: a subsystem that refuses a value keeps its own.
#include "config/config.h"

#include "config/config_targets.h"
#include "config/option_values.h"
#include "core/errors.h"

#include <initializer_list>

namespace scancore {

namespace {

// Options whose push belongs to the load-time push only.
bool PushedAtLoadOnly(uint32_t id) {
    // These ids are dropped by PushOnSet, so a later set changes only the stored value. It reaches
    // the subsystem at the next Apply* call; for 1810 that includes the ApplyAntiviral run by
    // LeaveQuarantineMode.
    switch (id) {
    case 1025:
    case 1042:
    case 1043:
    case 1044:
    case 1810:
        return true;
    default:
        return false;
    }
}

// Runs one subsystem call; a binding that cannot be made counts as a refused push.
template <class F> int Attempt(F&& call) {
    // Only the two exception types that the binding accessors throw become -1; std::bad_alloc
    // still passes through. The -1 is non-zero, so a caller testing for 0 sees it as a refusal.
    try {
        return call();
    } catch (const Win32Exception&) {
        return -1;
    } catch (const AnalysisException&) {
        return -1;
    }
}

} // namespace

int AnalysisConfig::AvsInt(int id, int32_t value) {
    return Attempt([&] { return targets_->AvsSetInt(id, value); });
}
int AnalysisConfig::FssInt(int id, int32_t value) {
    return Attempt([&] { return targets_->FssSetInt(id, value); });
}
int AnalysisConfig::ScsInt(int id, int32_t value) {
    return Attempt([&] {
        // The last error is fetched only after a refusal and its value is dropped; the caller gets
        // r.
        int r = targets_->ScsSetInt(id, value);
        if (r != 0)
            targets_->ScsLastError();
        return r;
    });
}
int AnalysisConfig::AvsText(int id, const Text& list) {
    return Attempt([&] { return targets_->AvsSetText(id, ListForSubsystem(list)); });
}
int AnalysisConfig::FssText(int id, const Text& list) {
    return Attempt([&] { return targets_->FssSetText(id, ListForSubsystem(list)); });
}
int AnalysisConfig::ScsText(int id, const Text& list) {
    return Attempt([&] { return targets_->ScsSetText(id, ListForSubsystem(list)); });
}

// One option can go to several subsystems: 2055 reaches the antiviral one as text 2 and the
// cleaning one as text 1. The switches in the Push* methods ignore ids that are not theirs, so
// each loaded subsystem can simply be offered every id.
void AnalysisConfig::PushOnSet(uint32_t id) {
    if (PushedAtLoadOnly(id))
        return;
    if (avsLoaded_)
        PushAvs(id);
    if (fssLoaded_)
        PushFss(id);
    if (scsLoaded_ && cleaningAllowed_)
        PushScs(id);
}

void AnalysisConfig::PushAvs(uint32_t id) {
    const int32_t v = GetOptionInt(id);
    switch (id) {
    case 1794:
        // -1 sets only the catch-all 8. Any other value clears 8 and spreads its low three bits: 5
        // (binary 101) gives 14 = 1, 18 = 0, 20 = 1.
        if (v == -1) { // every kind
            AvsInt(8, 1);
        } else {
            AvsInt(8, 0);
            AvsInt(14, v & 1);        // WinPE
            AvsInt(18, (v >> 1) & 1); // traces
            AvsInt(20, (v >> 2) & 1); // 1N
        }
        break;
    case 1795:
        AvsInt(9, v);
        break;
    case 1806: {
        Text path = GetOptionText(id);
        if (!path.empty())
            Attempt([&] { return targets_->AvsUpdate(path, 3); });
        break;
    }
    case 1798:
        AvsInt(40, v != 0);
        break;
    case 1799:
        AvsInt(37, v);
        break;
    case 1800:
        AvsInt(38, v);
        break;
    case 1801:
        // Any non-zero value arrives here as 1, whereas PushScs passes the stored value of 1801 on
        // unchanged.
        AvsInt(39, v != 0);
        break;
    case 1802:
        AvsInt(41, v);
        break;
    case 1805:
        AvsInt(68, v);
        break;
    case 1807:
        AvsInt(1007, v);
        break;
    case 1810:
        // GetOptionInt answers 0 for an option that was never set, so 0 sends nothing and the
        // subsystem keeps its own value.
        if (v != 0)
            AvsInt(1011, v);
        break;
    case 2055:
        AvsText(2, GetOptionText(id));
        break;
    case 2056:
        AvsInt(69, v);
        break;
    case 2057:
        // One call per member, each with its NUL.
        for (const Text& m : SplitList(GetOptionText(id)))
            Attempt([&] { return targets_->AvsSetText(5, m + '\0'); });
        break;
    default:
        break;
    }
}

void AnalysisConfig::PushFss(uint32_t id) {
    const int32_t v = GetOptionInt(id);
    switch (id) {
    // Both ids lead here because the two options only make sense together: a change of either one
    // sends the mode again and, when 2049 is 0, the extension list with it.
    case 2049:
    case 2051:
        // Every file, or only the extensions of list 2051.
        if (GetOptionInt(2049) != 0) {
            FssInt(4, 0);
        } else {
            FssInt(4, 1);
            FssText(1, GetOptionText(2051));
        }
        break;
    case 2050:
        FssInt(11, v);
        break;
    case 2052:
        FssText(2, GetOptionText(id));
        break;
    case 2053:
        FssText(4, GetOptionText(id));
        break;
    case 2054:
        FssText(3, GetOptionText(id));
        break;
    case 1804:
        FssInt(10, v);
        break;
    case 1808:
        FssInt(14, v);
        break;
    case 1042:
        if (v != 0)
            FssInt(2, v);
        break;
    case 1043:
        if (v != 0)
            FssInt(7, v);
        break;
    case 1044:
        FssInt(6, v);
        break;
    case 1025:
        FssInt(1, v);
        break;
    case 1047:
        FssInt(19, v);
        break;
    default:
        break;
    }
}

// Does not test cleaningAllowed_ itself; PushOnSet and ApplyCleaning do so before they call it,
// and a new caller must do the same.
void AnalysisConfig::PushScs(uint32_t id) {
    const int32_t v = GetOptionInt(id);
    switch (id) {
    case 2054:
        ScsText(0, GetOptionText(id));
        break;
    case 2055:
        ScsText(1, GetOptionText(id));
        break;
    case 1799:
        ScsInt(3, v);
        break;
    case 1800:
        ScsInt(4, v);
        break;
    case 1801:
        ScsInt(5, v);
        break;
    case 1798:
        ScsInt(6, v);
        break;
    case 1805:
        ScsInt(7, v);
        break;
    case 1802:
        ScsInt(8, v);
        break;
    case 1811:
        ScsInt(11, v);
        break;
    case 1808:
        ScsInt(17, v);
        break;
    default:
        break;
    }
}

// Features of option 1794 that the session switches on once (bit 0: 1015, bit 1: 1016 and
// the cleaning subsystem) and never off while it lives. Switching binds the antiviral
// subsystem, whose load-time push may already have switched them.
void AnalysisConfig::SwitchAntiviralFeatures(int32_t value) {
    // -1 has both bits set, so it asks for both features. A feature already on is left out, which
    // makes repeated calls with the same value cheap.
    const bool winPe = (value & 1) != 0 && !winPeOn_;
    const bool traces = (value & 2) != 0 && !tracesOn_;
    if (!winPe && !traces)
        return;
    if (!avsLoaded_)
        Attempt([&] {
            targets_->BindAntiviral();
            return 0;
        });
    // The flag is tested again instead of using winPe, because BindAntiviral may have run
    // ApplyAntiviral, which calls this method for the stored 1794. On a refusal the flag stays
    // false, so a later call tries again.
    if ((value & 1) && !winPeOn_ && AvsInt(1015, 1) == 0) {
        winPeOn_ = true;
        targets_->MarkAntiviralFeature(1015);
    }
    if ((value & 2) && !tracesOn_) {
        if (AvsInt(1016, 1) == 0) {
            tracesOn_ = true;
            targets_->MarkAntiviralFeature(1016);
        }
        // Runs whether or not 1016 was accepted.
        Attempt([&] {
            targets_->BindCleaning();
            return 0;
        });
    }
}

void AnalysisConfig::ApplyAntiviral() {
    // Must come first: with the flag set, SwitchAntiviralFeatures does not bind the subsystem
    // again from inside its own load-time push.
    avsLoaded_ = true;
    AvsInt(42, 1);
    AvsInt(1009, 1);
    AvsInt(1008, 1);
    AvsInt(1001, cleaningAllowed_ ? 1 : 0);
    SwitchAntiviralFeatures(GetOptionInt(1794));
    for (uint32_t id :
         {1794, 1795, 1806, 1799, 1800, 1801, 1798, 1802, 1805, 2055, 2056, 2057, 1807, 1810})
        PushAvs(id);
}

void AnalysisConfig::ApplyFileScanning() {
    fssLoaded_ = true;
    FssInt(9, 1);
    FssInt(12, 1);
    FssInt(5, 1);
    for (uint32_t id :
         {2051, 2049, 2052, 2053, 2054, 2050, 1804, 1808, 1042, 1043, 1044, 1025, 1047})
        PushFss(id);
}

void AnalysisConfig::ApplyCleaning() {
    // Set even when cleaning is not allowed; PushOnSet therefore checks cleaningAllowed_ as well
    // as this flag.
    scsLoaded_ = true;
    if (!cleaningAllowed_)
        return;
    for (int id : {2, 13, 14, 15, 16})
        ScsInt(id, 1);
    for (uint32_t id : {2055, 2054, 1799, 1800, 1801, 1798, 1802, 1808, 1811})
        PushScs(id);
}

void AnalysisConfig::RegisterLibraryPath(const Text& fileName) {
    // The stored folder has no trailing backslash, so exactly one separator is added: "C:\Scan"
    // and "a.dat" give "C:\Scan\a.dat".
    targets_->SetConfigString(1, libraryFolder_ + '\\' + fileName);
}

int AnalysisConfig::SendContextValue(int target, int32_t value) {
    // A non-zero 1808 stops the push and is itself the result; the last sent values stay as they
    // were.
    if (int32_t suppressed = GetOptionInt(1808))
        return suppressed;
    if (target == 0) {
        // lastFss_ starts at 0, so a first value of 0 is answered without a call.
        if (value == lastFss_)
            return 0;
        // Not wrapped in Attempt: an exception from the binding accessor reaches the caller and
        // leaves lastFss_ unchanged.
        int r = targets_->FssSetInt(18, value);
        lastFss_ = value;
        return r;
    }
    if (target == 1) {
        if (!cleaningAllowed_ || value == lastScs_)
            return 0;
        int r = targets_->ScsSetInt(23, value);
        if (r != 0)
            targets_->ScsLastError();
        lastScs_ = value;
        return r;
    }
    return 0;
}

void AnalysisConfig::EnterQuarantineMode() {
    // Needs no avsLoaded_ check, since the call binds the subsystem on first use. The load-time
    // pushes then run before the zeros below, which therefore take effect last. The stored option
    // 1794 is not touched.
    AvsInt(70, 1);
    AvsInt(14, 0);
    AvsInt(18, 0);
    AvsInt(20, 0);
    actionInts_[2] = 0;
}

void AnalysisConfig::LeaveQuarantineMode() {
    AvsInt(70, 0);
    actionInts_[2] = 1;
    // Pushes the stored options again over the values set by EnterQuarantineMode. If the subsystem
    // is not loaded there is nothing to restore, and a later binding makes these pushes itself.
    if (avsLoaded_)
        ApplyAntiviral();
}

} // namespace scancore
