#include "notify/notifier.h"

namespace scancore {

AnalysisNotifier::AnalysisNotifier(AnalysisSystem& session) : session_(session) {}
AnalysisNotifier::~AnalysisNotifier() = default;

int AnalysisNotifier::Notify(int, void*) {
    return 0;
}
bool AnalysisNotifier::SendEvent(int, uint32_t) {
    return !stop_;
}
bool AnalysisNotifier::ItemBegin(uint32_t) {
    return !stop_;
}
bool AnalysisNotifier::ItemEnd(uint32_t) {
    return !stop_;
}
bool AnalysisNotifier::ItemDone() {
    return !stop_;
}
void AnalysisNotifier::SetItemCount(uint32_t) {}
bool AnalysisNotifier::ObjectBegins() {
    return !stop_;
}
bool AnalysisNotifier::ObjectEnds() {
    return !stop_;
}
bool AnalysisNotifier::SetCurrentObject(const Text&) {
    return !stop_;
}
bool AnalysisNotifier::CountAnalysed(Analizable&) {
    return !stop_;
}
bool AnalysisNotifier::CountAnalysedAt(uint32_t, uint32_t) {
    return !stop_;
}
bool AnalysisNotifier::CountNotice(Analizable&) {
    return !stop_;
}
bool AnalysisNotifier::CountDetection(Analizable&, Malware&) {
    return !stop_;
}
bool AnalysisNotifier::AddFound(Analizable&, uint32_t) {
    return !stop_;
}
bool AnalysisNotifier::CountFlagged(Analizable&) {
    return !stop_;
}
bool AnalysisNotifier::CountAction(Analizable&, int, uint32_t) {
    return !stop_;
}
bool AnalysisNotifier::CountByIndex(Analizable&, uint32_t) {
    return !stop_;
}
bool AnalysisNotifier::ReportObject(const AnalizableInfo*, const void*) {
    return !stop_;
}
bool AnalysisNotifier::Ask(const AnalizableInfo*, const void*, uint32_t, uint32_t, uint32_t&,
                           bool&) {
    return !stop_;
}
bool AnalysisNotifier::AskYesNo() {
    return false;
}
void AnalysisNotifier::Notice(uint32_t) {}
bool AnalysisNotifier::ReportResult(const AnalizableInfo*, uint32_t, const void*, const ExtraData*,
                                    const MalwareInfo*) {
    return !stop_;
}
void AnalysisNotifier::PushLevel(uint32_t) {}
bool AnalysisNotifier::SetLevelProgress(uint32_t) {
    return !stop_;
}
void AnalysisNotifier::PopLevel() {}
AnalysisNotifier::Level::Level(AnalysisNotifier& n, uint32_t) : n_(n), active_(false) {}
AnalysisNotifier::Level::~Level() {}

} // namespace scancore
