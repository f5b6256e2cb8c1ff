// What happens to an engine result: the engine calls OnEngineObject on its own thread for
// each submitted object; a detection is acted on at once, handed to its open mail container,
// or queued until its container closes; anything else is counted and reported as clean.
#include "engine/engine.h"

#include "engine/engine_api.h"
#include "enumerators/enumerator.h"
#include "items/items.h"
#include "session/session.h"

#include <memory>

namespace scancore {

namespace {

// Item types built to act on a late result.
constexpr uint32_t kObjectItem = 0x11003;
constexpr uint32_t kMapiMessageItem = 0x30001;
constexpr uint32_t kMailClientMessageItem = 0x40001;
// Source types of members of mail containers.
constexpr uint32_t kArchiveMemberSource = 0x30003;
constexpr uint32_t kMailMemberSource = 0x30004;
constexpr uint32_t kCompressedSource = 0x30002;
// Counter blocks of clean results: disk files, everything else.
constexpr uint32_t kDiskFileBlock = 123;
constexpr uint32_t kOtherBlock = 3;
constexpr int32_t kInstantMessagingScan = 5;

struct JobFree {
    void operator()(EngineJob* job) const { FreeEngineJob(job); }
};
using JobPtr = std::unique_ptr<EngineJob, JobFree>;

bool IsMailKind(uint32_t kind) {
    return kind == objclass::kMailStoreMember || kind == objclass::kMailAttachment ||
           kind == objclass::kMimePart;
}

// Every job that became ready since its container closed.
void DrainReady(AnalysisSystem& session) {
    for (;;) {
        EngineJob* ready = nullptr;
        if (session.TakeNextQueued(&ready) != 0)
            return;
        if (ready)
            ActOnResult(ready);
    }
}

void CountClean(EngineJob& job) {
    uint32_t kind = job.info.objectClass;
    uint32_t block = kind == objclass::kDiskFile ? kDiskFileBlock : kOtherBlock;
    uint32_t code = 0;
    if (job.notifier->ScanType() == kInstantMessagingScan)
        code = 3;
    else if (kind == objclass::kDiskFile)
        code = 1;
    else if (kind == objclass::kMailAttachment || kind == objclass::kMimePart)
        code = 2;
    job.notifier->CountAnalysedAt(block, code);
    ExtraData extra = job.Extra();
    job.ShowStatus();
    job.notifier->ReportResult(&job.info, uint32_t(job.chain.size()), job.FirstResult(), &extra,
                               nullptr);
}

// A detection outside the objects that wait for it: act now, hand it to its open container
// or queue it under the container.
void RouteDetection(JobPtr job) {
    AnalysisSystem& session = *job->session;
    DrainReady(session);
    uint32_t source = job->info.kind, kind = job->info.objectClass;
    bool memberSource = source == kArchiveMemberSource || source == kMailMemberSource;
    if (!memberSource && !IsMailKind(kind)) {
        ActOnResult(job.release());
        return;
    }
    Text container;
    bool open = false;
    if (memberSource) {
        container = job->memberPath;
        open = !container.empty() && session.IsContainerOpen(container);
    } else {
        size_t slash = job->path.rfind('\\');
        if (slash != Text::npos)
            container = job->path.substr(0, slash);
    }
    if (container.empty())
        return; // no container to wait for: the result is dropped
    if (open) {
        HandToContainer(*job);
        return;
    }
    if (session.QueueUnderContainer(container, job.get()) == 0)
        job.release(); // the store keeps it until the container closes
    else
        ActOnResult(job.release());
}

void HandleResult(JobPtr job, void* engineObject) {
    job->AimTexts();
    if (job->status == 0)
        job->status = job->info.result; // the result the object reported at submission
    bool ok = DecodeEngineResult(*job, engineObject);
    job->resultReceived = true;
    if (job->info.objectClass == objclass::kQuarantineElement) {
        if (job->waiting)
            job->waiting->SetKnownResult(job->detection, job->noticeCode, job->classCode);
        return;
    }
    if (ok && job->detection.kind != 0)
        RouteDetection(std::move(job));
    else
        CountClean(*job);
}

} // namespace

int WINAPI OnEngineObject(void* engineObject, EA_WORD, EA_WORD) {
    const QmnEngApi* api = EngineApi();
    if (!api)
        return 4; // not called before an engine was made
    int code = 0;
    AnalysisSystem* session = nullptr;
    try {
        const void* value = nullptr;
        code = api->GetPropertyObject(engineObject, 6, &value);
        EngineJob* job = nullptr;
        if (code == 0) {
            auto* block = static_cast<const EngineJob::Block*>(value);
            job = block ? block->job : nullptr;
            if (!job)
                code = 4;
        }
        if (code == 0) {
            JobPtr owned(job);
            session = job->session;
            // A result that arrives while the session takes none is released unread.
            if (session && session->IsAccepting() && job->notifier)
                HandleResult(std::move(owned), engineObject);
        }
    } catch (...) {
    }
    api->ReleaseObject(engineObject);
    if (session)
        session->EndPending();
    return code;
}

void HandToContainer(EngineJob& job) {
    MalwareDetectionRecord* last = job.chain.empty() ? nullptr : &job.chain.back();
    try {
        DetectionRecord record{{0, 0, 0, 0}, &job.detection};
        MalwarePtr malware = MalwareFactories::Instance().Create(*job.session, &record);
        if (!malware)
            return;
        MalwareDetectionRecord& detail = malware->Public();
        detail.actionState = 2;
        detail.extra[1] = 1; // handled
        job.status = 2;
        job.ShowStatus();
        job.notifier->ReportObject(&job.info, &detail);
        detail.next = nullptr;
        if (last)
            last->next = &detail;
        MalwareDetectionRecord* first = last ? job.FirstResult() : &detail;
        ExtraData extra = job.Extra();
        job.notifier->ReportResult(&job.info, uint32_t(job.chain.size() + 1), first, &extra,
                                   nullptr);
    } catch (...) {
    }
    if (last)
        last->next = nullptr;
}

void ActOnResult(EngineJob* raw) {
    JobPtr job(raw);
    if (!job || !job->session || !job->notifier)
        return;
    try {
        job->AimTexts();
        // The descriptor names the object by its second name; the container name goes along.
        AnalizableItemData descriptor{};
        descriptor.size = sizeof descriptor;
        descriptor.szPath = job->ansiPath.c_str();
        if (!job->memberPath.empty())
            descriptor.szName = job->memberPath.c_str();
        else if (job->info.kind == kCompressedSource)
            descriptor.szName = job->ansiPath.c_str();
        uint32_t kind = job->info.objectClass;
        bool pathHandedOn = false;
        if ((kind == objclass::kDiskFile || kind == objclass::kProcessFile) &&
            job->path != job->ansiPath) {
            kind = objclass::kProcessFile;
            pathHandedOn = true;
        }
        ExtraData ids = job->Extra();
        uint32_t type;
        switch (kind) {
        case objclass::kDiskFile:
        case objclass::kProcessFile:
            type = kObjectItem;
            break;
        case objclass::kMailStoreMember:
        case objclass::kMailAttachment:
            type = kMapiMessageItem;
            descriptor.pData = &ids;
            break;
        case objclass::kMimePart:
            type = kMailClientMessageItem;
            descriptor.oeVersion = int32_t(job->oeMessageValue);
            descriptor.pData = &ids;
            break;
        default:
            return;
        }
        AnalizableItemPtr item = AnalizableFactories::Instance().Create(type, &descriptor);
        if (!item)
            return;
        std::unique_ptr<ItemEnumerator> walker =
            item->CreateEnumerator(*job->session, *job->notifier, job->runContext);
        if (!walker)
            return;
        KnownResult known;
        known.chain = &job->chain;
        known.detection = job->detection;
        if (pathHandedOn)
            known.path = ToUtf8(job->path);
        known.noticeCode = job->noticeCode;
        known.classCode = job->classCode;
        known.kind = kind;
        known.oeMessageValue = job->oeMessageValue;
        walker->SetKnownResult(known);
        walker->Run();
    } catch (...) {
    }
}

void FreeEngineJob(EngineJob* job) {
    delete job;
}

} // namespace scancore
