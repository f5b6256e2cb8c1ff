// Placeholder bodies of the follow-up, action and quarantine slots until the real ones land.
#include "objects/analizable.h"

namespace scancore {

// The bodies here ignore their arguments and return a constant, false or, for GetCategoryAction,
// 1, so they change no object or detection. The false from ProcessMalware steers the caller:
// Analyse keeps it as its go-on flag, so for a kind that uses this body the follow-up loop ends
// after one reported cycle, without another detection pass.
bool Analizable::ProcessMalware(MalwarePtr&) {
    return false;
}
bool Analizable::PerformAction(MalwarePtr&, int, uint32_t (Malware::*)(), void (Malware::*)(int),
                               bool) {
    return false;
}
bool Analizable::AskAction(MalwarePtr&, uint32_t (Malware::*)(), void (Malware::*)(int)) {
    return false;
}
bool Analizable::Disinfect(MalwarePtr&, bool) {
    return false;
}
bool Analizable::Delete(MalwarePtr&, bool) {
    return false;
}
bool Analizable::Rename(MalwarePtr&, bool) {
    return false;
}
bool Analizable::Move(MalwarePtr&, bool) {
    return false;
}
bool Analizable::MoveToQuarantine(MalwarePtr&) {
    return false;
}
bool Analizable::CopyToQuarantine(MalwarePtr&) {
    return false;
}
bool Analizable::Copy(MalwarePtr&, bool) {
    return false;
}
bool Analizable::QuarantineToFile(MalwarePtr&) {
    return false;
}
bool Analizable::QuarantineToManager(MalwarePtr&) {
    return false;
}
bool Analizable::CopyToQuarantineFile(MalwarePtr&) {
    return false;
}
bool Analizable::CopyToQuarantineManager(MalwarePtr&) {
    return false;
}
bool Analizable::Backup(MalwarePtr&) {
    return false;
}
bool Analizable::BackupToFile() {
    return false;
}
bool Analizable::BackupToManager(MalwarePtr&) {
    return false;
}
// TakeResult compares this answer with action::kIgnore before it reopens a content; here the
// answer is the same whatever the result holds.
int Analizable::GetCategoryAction(const MalwareInfo&) {
    return 1;
}
bool Analizable::AllowsRename() {
    return false;
}

} // namespace scancore
