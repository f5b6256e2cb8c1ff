// The analysis of one object: the outer loop of passes and follow-up cycles (Analyse) and one
// detection pass (AnalyseStep) over the antiviral and trace detectors.
#include "notify/notifier.h"
#include "objects/actions.h"
#include "objects/analizable.h"
#include "objects/engine_calls.h"
#include "objects/options.h"
#include "runenv/runenv.h"
#include "session/session.h"

#include <cstring>

namespace scancore {

namespace {

// Kinds whose content may be kept as a sample when a pass found something.
bool IsSampleKind(uint32_t kind) {
    // The range takes in 0x30004, which has no name in objkind; boot sectors and mail messages
    // fall outside.
    return (kind >= objkind::kPlainFile && kind <= 0x30004) || kind == objkind::kCookieStore ||
           kind == objkind::kFromMail;
}

// Factory kinds of results that cannot be analysed, and the states they give.
int32_t NotAnalysableState(uint32_t kind) {
    // Zero means the result can be analysed. It is free for this because no state has the value 0,
    // and TakeResult tests it directly.
    switch (kind) {
    case 2:
    case 13:
        return state::kNotAnalysable2;
    case 10:
        return state::kNotAnalysable10;
    case 11:
        return state::kNotAnalysable11;
    case 12:
        return state::kNotAnalysable12;
    default:
        return 0;
    }
}

} // namespace

// Runs a first pass, then up to the configured number of cycles, each handling one detection and
// looking again, and finally reports. Exceptions do not leave the main block: they become the
// object's error, which is returned.
int Analizable::Analyse() {
    bool passed = false; // the first detection pass came back
    try {
        if (!notifier_.SetCurrentObject(currentName_) || !notifier_.ObjectBegins())
            return objopt::kStopped;
        bool sampleSaving = false;
        try {
            // Only a Win32Exception is absorbed, leaving sample saving off; any other exception
            // reaches the outer handler and ends the analysis.
            sampleSaving = session_.Sv() != nullptr;
        } catch (const Win32Exception&) {
        }

        MalwarePtr holder;
        bool goOn = AnalyseStep(holder, nullptr);
        // From here on an exception no longer counts the object as not analysed, since the first
        // pass has returned.
        passed = true;
        if (writableReopening_)
            return 0; // the creator analyses the writable reopening instead
        if (NeedsReporting())
            notifier_.CountAnalysed(*this);
        if (holder) {
            ReadCapabilities();
            if (sampleSaving && IsSampleKind(info_.kind))
                ea::SaveSample(session_, content_);
        }

        int32_t cycles = session_.OptionInt(objopt::kFollowUpCycles);
        int32_t used = 0;
        // With a limit of 1, detection A is handled, the next pass finds B, and the loop stops
        // because used is 1; B is then only added to the list below. With a limit of 0 this
        // happens to A itself.
        while (state_ != state::kPending && goOn && holder && used < cycles) {
            SetDigest(nullptr);
            // Must come before the next AnalyseStep call, which takes the front of detections_ as
            // its chain and so needs a non-empty list.
            AddDetection(holder);
            goOn = ProcessMalware(holder);
            // A false answer prevents another pass, but the current detection is still counted
            // below.
            if (!notifier_.ReportObject(&info_, &holder->Public()))
                goOn = false;
            CountActionResult(*this, 1);
            CountFound(*holder);
            if (used > 0)
                rescanned_ = true;
            ++used;
            // The list has its own MalwarePtr, so emptying the holder does not lose the detection;
            // it leaves room for what the next pass finds.
            holder.reset();
            if (goOn)
                goOn = AnalyseStep(holder, &detections_.front()->Public());
        }
        // A detection no cycle took up is still reported, unhandled.
        if (holder)
            AddDetection(holder);

        if (state_ == state::kNotAnalysed)
            SetState(state::kClean);
        // A pending object gets no final report here, as its result is still to come from the
        // engine.
        if (state_ == state::kPending) {
            if (used > 0)
                rescanned_ = true;
        } else if (NeedsReporting()) {
            ReportFinal();
        }
        bool going = notifier_.ObjectEnds();
        CloseRawReopening();
        return going ? Error() : objopt::kStopped;
    } catch (...) {
        StoreException();
        // Failed before a verdict (an engine subsystem that cannot start, a failed engine
        // call): the run learns that this object was not analysed.
        if (!passed)
            notifier_.CountNotAnalysed(Error());
        try {
            CloseRawReopening();
        } catch (...) {
        }
        return Error();
    }
}

void Analizable::AddDetection(const MalwarePtr& detection) {
    // Only the last entry is compared, which is enough to keep one holder from being added twice
    // in a row. A duplicate would make the record's next field point to itself.
    if (!detections_.empty() && detections_.back() == detection)
        return;
    if (!detections_.empty())
        detections_.back()->Public().next = &detection->Public();
    detection->Public().next = nullptr;
    detections_.push_back(detection);
}

void Analizable::CountFound(Malware& detection) {
    // The tests are in order of precedence: a special detection of severity 1 is counted as
    // flagged even if its publicType is 3.
    if (detection.IsSpecial() == 1 && detection.Public().severity == 1)
        notifier_.CountFlagged(*this);
    else if (detection.Public().publicType == 3)
        notifier_.CountNotice(*this);
    else
        notifier_.AddFound(*this, 1);
}

void Analizable::ReportFinal() {
    uint32_t count = 0;
    MalwareDetectionRecord* lastInherited = nullptr;
    for (MalwareDetectionRecord* r = inherited_; r; r = r->next) {
        ++count;
        lastInherited = r;
    }
    count += uint32_t(detections_.size());
    MalwareDetectionRecord* first = detections_.empty() ? nullptr : &detections_.front()->Public();
    // The inherited records belong to the creator: linked to the own detections only for the
    // time of the report.
    if (lastInherited)
        lastInherited->next = first;
    // The override replaces the path only during the report; the real path is put back so that
    // later readers of the record do not see the engine name.
    const char* path = info_.path;
    if (engineNameOverride_)
        info_.path = engineNameOverride_;
    info_.engineValue = engineValue_;
    const void* chain = lastInherited ? static_cast<const void*>(lastInherited) : first;
    const MalwareInfo* last = detections_.empty() ? nullptr : &detections_.back()->Info();
    notifier_.ReportResult(&info_, count, chain, mailIds_, last);
    info_.path = path;
    // The own records live in this object's detections, so a link left behind would dangle in the
    // creator's list once they are destroyed.
    if (lastInherited)
        lastInherited->next = nullptr;
}

bool Analizable::AnalyseStep(MalwarePtr& holder, MalwareDetectionRecord* chain) {
    holder.reset();
    try {
        session_.Avs();
        WaitForCpu();
        MalwareInfo result{};
        DetectionRecord record{{1, 0, 1, 0}, &result};
        // The state alone is not enough: without a stored engine result there would be nothing to
        // copy, and a normal detection is made instead.
        bool pending = state_ == state::kPending && info_.engineResultStored != 0;
        if (pending) {
            if (ExcludedPending()) {
                SetState(state::kClean);
                return false;
            }
            result = engineResult_;
            ea::SetInfoInt(session_, content_, 28, int32_t(result.engineId));
            info_.engineResultKind = engineResultKind_;
        } else {
            if (!Detect(record))
                return false;
            // A kind of 0 means nothing was found. The trace detector is only a second chance and
            // never replaces an antiviral result.
            if (result.kind == 0)
                DetectTrace(result);
        }
        if (result.kind == 0)
            return NothingFound(holder, chain);
        return TakeResult(holder, record, pending, chain);
    } catch (const MalwareFactories::NotRegistered&) {
        holder.reset();
        notifier_.SendEvent(event::kError, uint32_t(objopt::kNotRegistered));
        return false;
    }
}

bool Analizable::ExcludedPending() {
    // An empty set excludes nothing, so the engine is not asked for the text. If the text cannot
    // be read, the object is not excluded either.
    if (session_.LockConfiguration()->DetectionSetEmpty(1))
        return false;
    Text text;
    if (ea::InfoText(session_, content_, 23, text) != 0)
        return false;
    return session_.LockConfiguration()->InDetectionSet(text, 1);
}

bool Analizable::Detect(DetectionRecord& record) {
    *record.info = MalwareInfo{};
    // The same record serves again after a raw reopening, so what the earlier detection left must
    // be cleared first.
    record.words[3] = 0;
    if (ahead_) {
        *record.info = ahead_->info;
        std::memcpy(record.words, ahead_->words, sizeof record.words);
        // The result made ahead serves once; later passes, after an action or a reopening, must
        // look at the content afresh.
        ahead_.reset();
        return true;
    }
    int r = ea::DetectVirus(session_, content_, record);
    // Zero says that the call worked, not that the content is clean; the finding is in
    // record.info.
    if (r == 0)
        return true;
    SetError(r | objopt::kAccessFamily);
    notifier_.SendEvent(event::kError, info_.error);
    return false;
}

void Analizable::DetectTrace(MalwareInfo& result) {
    int32_t mode = session_.TraceMode();
    if (!session_.SystemCleaningOn() || mode == 1 || mode == 2 || IsArchiveMember() || IsMailPart())
        return;
    TraceResult trace;
    int r = ea::DetectTrace(session_, content_, trace);
    if (r == objopt::kNoTrace)
        return;
    if (r != 0) {
        // Unlike in Detect, a failure sends no event and does not stop the pass: the kind stays 0
        // and AnalyseStep goes on to NothingFound.
        SetError(r | objopt::kAccessFamily);
        return;
    }
    if (!trace.found)
        return;
    result.kind = trace.kind;
    result.subtype = trace.words[0];
    result.engineFlag = trace.words[1];
    std::memcpy(result.name, trace.name, 63);
    result.name[63] = 0;
    result.engineValue = trace.last;
}

bool Analizable::TakeResult(MalwarePtr& holder, DetectionRecord& record, bool pending,
                            MalwareDetectionRecord* chain) {
    MalwareInfo& result = *record.info;
    // The two reopening flags keep an object from being reopened again by a later pass. Members
    // and mail parts are analysed on the content they came with.
    if (!reopened_ && !writableReopening_ && !IsArchiveMember() && !IsMailPart() &&
        result.kind == 1 && result.subtype == 1) {
        int32_t select = session_.OptionInt(objopt::kReopenSelect);
        if ((select == 1 || select == 0) && GetCategoryAction(result) != action::kIgnore) {
            if (select == 1) {
                if (ReopenRaw()) {
                    // Detect overwrites the record, so result now describes the raw content. If
                    // ReopenRaw fails, the first result is used as it is.
                    if (!Detect(record))
                        return false;
                    if (result.kind == 0)
                        return NothingFound(holder, chain);
                }
            } else if (reopenMode_ == 1) {
                // If the disk file cannot be opened for writing, the detection is simply taken on
                // the present content. On success the holder stays empty, and Analyse checks
                // writableReopening_ before anything else.
                EA_WORD writable = ea::OpenDisk(session_, currentName_, "r+b");
                if (writable) {
                    writableHandle_ = writable;
                    writableReopening_ = true;
                    return true;
                }
            }
        }
    }

    if (int32_t s = NotAnalysableState(result.kind)) {
        SetState(s);
        return false;
    }

    MalwarePtr detection = MalwareFactories::Instance().Create(session_, &record);
    if (!detection)
        return false;
    if (pending)
        detection->SetDisinfectionBlocked(true);
    if (IsExtraCheckEligible()) {
        uint32_t checked = 0;
        detection->Public().hiddenMask = RunHiddenChecks(checked);
    }
    if (IsRunningOrFromMail())
        detection->Public().inUse = 1;

    holder = detection;
    if (detection->IsSpecial() == 1) {
        SetDigest(nullptr);
        // A pending result is already the engine's answer, so it is not submitted again but leaves
        // the object suspicious. A new one is submitted first, and trust is asked only if that
        // fails.
        if (pending) {
            SetState(state::kSuspicious);
        } else if (SubmitToEngine(holder, chain)) {
            SetState(state::kPending);
        } else if (IsTrustedFile(*detection)) {
            // With the holder emptied, Analyse runs no follow-up cycle for this object.
            holder.reset();
            SetState(state::kClean);
        } else {
            SetState(state::kSuspicious);
        }
        return true;
    }
    SetState(state::kInfected);
    if (!notifier_.CountDetection(*this, *detection)) {
        SetError(objopt::kStopped);
        // The holder stays filled, so Analyse runs no cycle but still adds the detection to its
        // list.
        return false;
    }
    return true;
}

bool Analizable::ReopenRaw() {
    Text form;
    if (ea::InfoText(session_, content_, 26, form) != 0 || form != "RAW")
        return false;
    // The members change only once the raw handle is open, so a failure leaves the object on its
    // old content.
    EA_WORD raw = ea::OpenRaw(session_, content_);
    if (!raw)
        return false;
    savedContent_ = content_;
    content_ = raw;
    reopened_ = true;
    return true;
}

bool Analizable::IsRunningOrFromMail() {
    if (info_.kind == objkind::kFromMail)
        return true;
    int32_t mode = session_.TraceMode();
    // The running check comes last, so it is made only for plain process files with the option on
    // and a trace mode other than 1 or 2.
    return session_.OptionInt(objopt::kRunningMark) && mode != 1 && mode != 2 &&
           info_.objectClass == objclass::kProcessFile && info_.kind == objkind::kPlainFile &&
           ea::IsFileRunning(session_, fullPath_);
}

bool Analizable::NothingFound(MalwarePtr& holder, MalwareDetectionRecord* chain) {
    bool hidden = CheckHidden(holder);
    if (!session_.OptionInt(objopt::kEngineAnalysis))
        return hidden;
    // The last argument is false after a raw reopening, because the detection then ran on other
    // content than the one first given.
    if (state_ != state::kPending && SubmitToEngine(holder, chain, !reopened_))
        SetState(state::kPending);
    // With engine analysis on, the answer is false even if a hidden object was found: no cycle
    // follows, and Analyse adds what the holder has after its loop.
    return false;
}

} // namespace scancore
