// The base actions on an object's content: disinfect, delete, rename, move, copy, and the
// quarantine, copy-to-quarantine and backup dispatch by quarantine mode.
#include "config/config.h"
#include "malware/malware_kinds.h"
#include "objects/actions_engine.h"
#include "objects/actions_internal.h"
#include "runenv/runenv.h"
#include "session/session.h"

namespace scancore {

namespace {

// Quarantine modes of option 20481.
constexpr int32_t kQuarantineByFile = 0;
// Mode 1 has no constant here; like any other value it reaches the default branches below and ends
// with the unserved-mode error.
constexpr int32_t kQuarantineByManager = 2;
// Error of a quarantine, copy to quarantine or backup in a mode the objects do not serve.
constexpr uint32_t kUnservedQuarantineMode = 1;
// Antiviral setting switched off around the disinfection of an attached mail part.
constexpr int kAvsSystemCleaning = 1001;

// The configuration is read afresh on each call, through a temporary that lasts until the value
// has been fetched.
int32_t QuarantineMode(AnalysisSystem& session) {
    return session.LockConfiguration()->QuarantineMethod();
}

// Removes the empty file that reserved a name when the action did not happen.
void RemovePlaceholder(const Text& utf8Name) {
    DeleteFileA(FromUtf8(utf8Name).c_str());
}

} // namespace

// Goes from permission checks to backup, engine call, optional complete clean and final state.
// Each failure returns before SetState, so the state changes only when the whole chain has
// succeeded.
bool Analizable::Disinfect(MalwarePtr& detection, bool) {
    return GuardedAction(*this, [&] {
        Malware& d = *detection;
        // Either permission is enough, because the engine may end by removing the object instead
        // of cleaning it.
        if (!(canDisinfect_ || canDelete_) || !d.CanDisinfect())
            return false;
        // The backup has to precede the engine call, which alters the content. If it fails the
        // disinfection is given up, and the content is left as it was.
        if (!noBackup_ && d.NeedsBackup() && !Backup(detection))
            return false;
        bool attached = IsAttachedMailPart(*this);
        // Read before the setting is switched off, since this value decides what is restored
        // afterwards.
        bool cleaning = session_.SystemCleaningOn();
        if (attached)
            AvsSetConfigInt(session_, kAvsSystemCleaning, 0);
        if (session_.OptionInt(actopt::kCpuLimiter) != 0 && runContext_)
            runContext_->WaitUntilAllowed();
        int r;
        try {
            r = AvsDisinfectVirus(session_, content_, d.EngineRecord());
            if (r == 1)
                r = AvsLastError(session_);
        } catch (...) {
            // The setting belongs to the session and would stay off for later objects, so it is
            // restored here as well as on the normal path; the rethrow lets GuardedAction store
            // the error.
            if (attached)
                AvsSetConfigInt(session_, kAvsSystemCleaning, cleaning ? 1 : 0);
            throw;
        }
        if (attached)
            AvsSetConfigInt(session_, kAvsSystemCleaning, cleaning ? 1 : 0);
        bool removed = r == kDisinfectRemoved;
        if (r != 0 && !removed) {
            info_.error = AccessError(r);
            return false;
        }
        // The engine's outcome for the detection: below, 2 leads to removed and 1 to disinfected;
        // 0 is a failure unless the complete clean has vouched for the object.
        uint32_t outcome = d.Info().reserved;
        int32_t next;
        // Here the complete clean decides success and the outcome only picks the state: with r 0,
        // outcome 0 and a successful clean the object becomes disinfected. An attached mail part
        // skips this and relies on the outcome alone.
        if (cleaning && !attached) {
            if (!CompleteClean(*this, d))
                return false;
            next = removed || outcome == 2 ? state::kRemoved : state::kDisinfected;
        } else if (removed || outcome == 2) {
            next = state::kRemoved;
        } else if (outcome == 1) {
            next = state::kDisinfected;
        } else {
            return false;
        }
        SetState(next);
        MarkActionDone(d, action::kDisinfect);
        return true;
    });
}

// The removal itself is left to CompleteClean. For kinds that do not allow restart operations that
// makes no call and only checks the outcome already held by the detection.
bool Analizable::Delete(MalwarePtr& detection, bool insteadOfDisinfection) {
    return GuardedAction(*this, [&] {
        Malware& d = *detection;
        if (!canDelete_ || !d.CanDelete())
            return false;
        if (!noBackup_ && d.NeedsBackup() && !Backup(detection))
            return false;
        if (!CompleteClean(*this, d))
            return false;
        // The removed state and the kDisinfect mark make CountActionResult and the client's record
        // agree that this was a disinfection.
        if (insteadOfDisinfection) {
            SetState(state::kRemoved);
            MarkActionDone(d, action::kDisinfect);
        } else {
            SetState(state::kDeleted);
            MarkActionDone(d, action::kDelete);
        }
        return true;
    });
}

// Tries a direct rename first and falls back to a restart-time operation. Scheduling it is enough
// for the renamed state.
bool Analizable::Rename(MalwarePtr& detection, bool) {
    return GuardedAction(*this, [&] {
        Malware& d = *detection;
        if (!canRename_)
            return false;
        // A mail attachment keeps its name; the rename counts as done.
        if (!(info_.objectClass == objclass::kMailAttachment && !IsArchiveMember())) {
            if (!d.CanRename() || !AllowsRename())
                return false;
            int r = VfRename(session_, content_, nullptr);
            if (r != 0) {
                // An attached mail part gets no restart-time attempt; the -1 makes it fail with
                // the rename's own error.
                int later = IsAttachedMailPart(*this) ? -1 : RestartOperation(*this, &d);
                if (!RestartSucceeded(later)) {
                    // Any other failing code has already been stored by RestartOperation, and r
                    // must not overwrite it.
                    if (later == -1)
                        info_.error = AccessError(r);
                    return false;
                }
            }
        }
        SetState(state::kRenamed);
        MarkActionDone(d, action::kRename);
        return true;
    });
}

bool Analizable::Move(MalwarePtr& detection, bool) {
    return GuardedAction(*this, [&] {
        Malware& d = *detection;
        if (!canDelete_ || !d.CanMove())
            return false;
        Text folder = d.GetMoveFolder();
        Text placeholder;
        // The name is reserved before the move, so a folder where no file can be made ends the
        // action with the object untouched.
        if (!TempFileIn(folder, placeholder))
            return false;
        int r = VfMove(session_, content_, folder.c_str());
        if (r != 0) {
            int later = RestartOperation(*this, &d);
            if (!RestartSucceeded(later)) {
                // Neither the move nor its restart-time form: the reserved name goes.
                if (later == -1)
                    info_.error = AccessError(r);
                RemovePlaceholder(placeholder);
                return false;
            }
        }
        SetState(state::kMoved);
        MarkActionDone(d, action::kMove);
        return true;
    });
}

// Writes the content to a file in the copy folder, closes it, then reopens that file to rename it.
// The object itself is only read, which is why no delete permission is checked.
bool Analizable::Copy(MalwarePtr& detection, bool) {
    return GuardedAction(*this, [&] {
        Malware& d = *detection;
        if (!d.CanCopy())
            return false;
        Text target = JoinPath(d.GetCopyFolder(), displayName_);
        EA_WORD copy = VfOpen(session_, "DIS", reinterpret_cast<EA_WORD>(target.c_str()),
                              reinterpret_cast<EA_WORD>("wb"));
        if (!copy) {
            info_.error = AccessError(VfLastError(session_));
            return false;
        }
        int r = VfCopy(session_, copy, content_);
        if (r != 0) {
            int later = RestartOperation(*this, &d);
            // Stricter than Rename and Move: only 0 goes on. A scheduled operation (65 or 66) has
            // put nothing in the target yet, so there is no copy to rename.
            if (later != 0) {
                // Nothing was copied: the empty copy goes.
                if (later == -1 || RestartSucceeded(later))
                    info_.error = AccessError(r);
                // Deleting works through the open handle, so it comes before the close.
                VfDelete(session_, copy);
                VfClose(session_, copy);
                return false;
            }
        }
        // The writing handle is closed before the file is opened again by name for the rename.
        VfClose(session_, copy);
        copy = VfOpen(session_, "DIS", reinterpret_cast<EA_WORD>(target.c_str()),
                      reinterpret_cast<EA_WORD>("r"));
        if (!copy) {
            info_.error = AccessError(VfLastError(session_));
            return false;
        }
        // A null name leaves the choice of the new name to the virtual file layer.
        r = VfRename(session_, copy, nullptr);
        VfClose(session_, copy);
        if (r != 0) {
            info_.error = AccessError(r);
            return false;
        }
        SetState(state::kCopied);
        MarkActionDone(d, action::kCopy);
        return true;
    });
}

// A quarantine or a copy to quarantine by the session's quarantine mode, inside the kind's
// steps around it (a compressed file opens its members first and closes a raw reopening after).
bool Analizable::QuarantineBy(MalwarePtr& detection, bool (Analizable::*byFile)(MalwarePtr&),
                              bool (Analizable::*byManager)(MalwarePtr&)) {
    BeforeQuarantine();
    bool done = false;
    switch (QuarantineMode(session_)) {
    case kQuarantineByFile:
        done = (this->*byFile)(detection);
        break;
    case kQuarantineByManager:
        done = (this->*byManager)(detection);
        break;
    default:
        info_.error = kUnservedQuarantineMode;
        break;
    }
    // Reached after a failed or unserved quarantine too, which is why the result is kept in done
    // instead of being returned from the switch.
    AfterQuarantine();
    return done;
}

bool Analizable::MoveToQuarantine(MalwarePtr& detection) {
    return GuardedAction(*this, [&] {
        // When the detection refuses, the && stops before QuarantineBy, so the steps around the
        // quarantine do not run either.
        return detection->CanQuarantine() && QuarantineBy(detection, &Analizable::QuarantineToFile,
                                                          &Analizable::QuarantineToManager);
    });
}

bool Analizable::CopyToQuarantine(MalwarePtr& detection) {
    return GuardedAction(*this, [&] {
        return detection->CanCopyToQuarantine() &&
               QuarantineBy(detection, &Analizable::CopyToQuarantineFile,
                            &Analizable::CopyToQuarantineManager);
    });
}

// Called from inside Disinfect and Delete, yet guarded on its own: an exception here becomes a
// false answer with the error stored, and the outer action then stops. Unlike QuarantineBy it runs
// no steps around the copy.
bool Analizable::Backup(MalwarePtr& detection) {
    return GuardedAction(*this, [&] {
        switch (QuarantineMode(session_)) {
        case kQuarantineByFile:
            return BackupToFile();
        case kQuarantineByManager:
            return BackupToManager(detection);
        default:
            info_.error = kUnservedQuarantineMode;
            return false;
        }
    });
}

} // namespace scancore
