// Submission of an object to the session's asynchronous scan engine, and the wait for its
// answer of the objects that take the answer themselves (quarantine element files).
#include "engine/engine.h"
#include "engine/engine_api.h"
#include "engine/engine_job.h"
#include "objects/actions_engine.h"
#include "objects/analizable.h"
#include "objects/engine_calls.h"
#include "objects/options.h"
#include "session/session.h"

#include <cstring>
#include <memory>
#include <new>

namespace scancore {

namespace {

// Copies the chain of public records (names included) into the job, linked in order.
void CopyChain(EngineJob& job, const MalwareDetectionRecord* chain) {
    size_t n = 0;
    for (const MalwareDetectionRecord* r = chain; r; r = r->next)
        ++n;
    job.chain.reserve(n);
    job.chainNames.reserve(n);
    for (const MalwareDetectionRecord* r = chain; r; r = r->next) {
        job.chain.push_back(*r);
        job.chainNames.emplace_back(r->name ? r->name : "");
    }
    for (size_t i = 0; i < n; ++i) {
        job.chain[i].name = job.chainNames[i].c_str();
        job.chain[i].next = i + 1 < n ? &job.chain[i + 1] : nullptr;
    }
}

// What the antiviral subsystem's detection applies now (signature files and archives), as the
// engine's object property 4 takes it; empty when the subsystem does not tell.
constexpr int kAvsAppliedNow = 1020;
constexpr int kAppliedChars = 64;

} // namespace

bool Analizable::SubmitToEngine(MalwarePtr& holder, MalwareDetectionRecord* chain, bool matched) {
    uint32_t property5 = session_.OptionInt(objopt::kEngineProperty5Off) == 0 ? 1 : 0;
    if (GetFileKind() != 2 || !session_.OptionInt(objopt::kEngineAnalysis) ||
        engineResult_.engineId != 0 || session_.EngineStopped() || session_.IsEnumerationEnded())
        return false;
    void* engine = session_.GetEngine();
    const QmnEngApi* api = EngineApi();
    if (!engine || !api)
        return false;

    std::unique_ptr<EngineJob> job(new (std::nothrow) EngineJob);
    if (!job)
        return false;
    SetDigest(nullptr);
    uint8_t digest[16] = {};
    try {
        job->session = &session_;
        job->notifier = &notifier_;
        job->runContext = runContext_;
        uint32_t klass = info_.objectClass;
        if (mailIds_ && mailIds_->bytes &&
            (klass == objclass::kMailAttachment || (klass == objclass::kMimePart && !IsDetached())))
            job->extra.assign(mailIds_->bytes, mailIds_->bytes + mailIds_->length);
        CopyChain(*job, chain);
        job->info = info_;
        job->name = displayName_;
        job->path = fullPath_;
        job->memberPath = memberPath_;
        job->ansiPath = ansiPath_;
        if (klass == objclass::kQuarantineElement) {
            std::memset(job->info.kindData.raw, 0, sizeof job->info.kindData.raw);
            job->waiting = this;
            ea::InfoBytes(session_, content_, 18, digest, sizeof digest);
        } else {
            std::memcpy(digest, info_.kindData.file.digest, sizeof digest);
        }
        job->info.name = job->name.c_str();
        job->info.path = job->path.c_str();
        job->info.memberPath = job->memberPath.empty() ? nullptr : job->memberPath.c_str();
        job->info.ansiPath = job->ansiPath.c_str();
        job->AimTexts();
        if (holder) {
            job->presetType = holder->Info().kind;
            job->presetSubtype = holder->Info().subtype;
        }
        job->block.zero1 = 0;
        job->block.callback = &OnEngineObject;
        job->block.job = job.get();
        job->block.zero2 = 0;
    } catch (const std::bad_alloc&) {
        return false;
    }

    char applied[kAppliedChars + 1] = {};
    try {
        if (matched && AvsGetConfigString(session_, kAvsAppliedNow, applied, kAppliedChars) != 0)
            applied[0] = 0;
    } catch (...) {
        applied[0] = 0; // the engine matches the object as any other
    }

    void* object = nullptr;
    if (api->CreateObject(&object) != 0 || !object)
        return false;
    // The engine reads the object by name and looks its digest up when it cannot.
    bool ok = api->SetPropertyObject(object, 1, uintptr_t(currentName_.c_str())) == 0 &&
              api->SetPropertyObject(object, 2, uintptr_t(digest)) == 0 &&
              api->SetPropertyObject(object, 3, 0) == 0;
    // The engine need not match again what the detection before found nothing with; its
    // answer is not checked: an engine that does not know the property matches everything.
    if (ok && applied[0])
        api->SetPropertyObject(object, 4, uintptr_t(applied));
    ok = ok && api->SetPropertyObject(object, 5, property5) == 0 &&
         api->SetPropertyObject(object, 6, uintptr_t(&job->block)) == 0;
    if (ok) {
        // Counted before the engine holds it: the callback may end before Analyze returns.
        session_.BeginPending();
        if (api->Analyze(engine, object) == 0) {
            job.release(); // the callback frees it
            return true;
        }
        session_.EndPending();
    }
    api->ReleaseObject(object);
    return false;
}

void Analizable::FlushAndWait(MalwarePtr& holder) {
    if (session_.HasEngine()) {
        void* engine = session_.GetEngine();
        if (const QmnEngApi* api = EngineApi(); engine && api)
            api->Flush(engine);
        session_.WaitPending();
    }
    if (engineResult_.engineId != 0)
        AnalyseStep(holder, nullptr);
    else if (engineResultKind_ == 7)
        SetState(state::kNotAnalysable2);
}

} // namespace scancore
