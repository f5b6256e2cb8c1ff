// Verdicts on a whole message: phishing and hoaxes, and confidential data in outgoing mail.
#include "mailstorescan/analyzer.h"

#include "mailstorescan/bindings.h"

#include <cstring>
#include <memory>
#include <new>

namespace mailscan {

namespace {

intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

struct MaliciousRecord {
    uint32_t size = 20, kind = 0, reserved = 0, ratio = 0, reserved2 = 0;
};

struct SuspiciousRecord {
    uint32_t size = 16, capacity = 0, found = 0;
    uint8_t* results = nullptr;
};

constexpr int kWherePhishing = 5, kWhereHoax = 6;

} // namespace

int CAnalizador::DetectarMensajeMalicioso() {
    if (!settings_.detect.hoax && !settings_.detect.phishing)
        return 0;
    MaliciousRecord verdict;
    if (MFS_DetectMaliciousMsg(W(context_), filterMessage_, W(&verdict)) != 0) {
        MFS_GetLastError(W(context_));
        return 0;
    }
    if (verdict.kind == 7 && settings_.detect.phishing) {
        KLTCOUNT_IncrCounter(2, 8);
        return 2;
    }
    if (verdict.kind == 4 && settings_.detect.hoax) {
        KLTCOUNT_IncrCounter(2, 7);
        return 1;
    }
    return 0;
}

void CAnalizador::RealizarTratamientoPhishing(ProgressRecord* caller) {
    record_.malwareType = kPhishing;
    ++record_.detections;
    record_.infected = 1;
    if (caller) {
        caller->malwareType = kPhishing;
        caller->infected = 1;
    }
    if (settings_.phishing == 2) {
        Notify(2, 2, kWherePhishing, false);
        ++record_.phishingDeleted;
    } else {
        record_.actionDone = 4;
        if (caller)
            caller->actionDone = 4;
        if (progress_)
            mailbind::KLTEX_MostrarProgresoAnalisis(progress_, W(&record_));
        Notify(4, settings_.phishing, kWherePhishing, false);
    }
    if (caller) {
        caller->detections = record_.detections;
        caller->phishingDeleted = record_.phishingDeleted;
    }
}

void CAnalizador::RealizarTratamientoHoax(ProgressRecord* caller) {
    record_.malwareType = kHoax;
    ++record_.detections;
    record_.infected = 1;
    record_.actionDone = 4;
    if (caller) {
        caller->malwareType = kHoax;
        caller->infected = 1;
        caller->actionDone = 4;
        caller->detections = record_.detections;
    }
    if (progress_ && mailbind::KLTEX_MostrarProgresoAnalisis(progress_, W(&record_)) == 1)
        cancelled_ = true;
    Notify(4, 4, kWhereHoax, false);
}

int CAnalizador::DetectarDatosConfidenciales() {
    size_t items = confidentialCount_;
    std::unique_ptr<uint8_t[]> results(new (std::nothrow) uint8_t[16 * (items ? items : 1)]());
    if (!results)
        return -1;
    SuspiciousRecord record;
    record.capacity = uint32_t(items);
    record.results = results.get();
    if (!filterMessage_)
        IniciarMensajeFiltradoVacio();
    if (MFS_DetectSuspiciousMsg(W(context_), filterMessage_, W(&record)) != 0)
        return 0;
    uint32_t found = record.found < record.capacity ? record.found : record.capacity;
    if (found == 0)
        return 0;
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < found; ++i) {
        uint32_t id = 0;
        std::memcpy(&id, results.get() + 16 * i + 12, 4);
        ids.push_back(id);
    }
    return notification_.PreguntarDatosConfidenciales(ids, info_);
}

} // namespace mailscan
