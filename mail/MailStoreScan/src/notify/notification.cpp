// The detection packet and the two questions of the mail-client extension.
#include "mailstorescan/notification.h"

#include "common/imbridge_mod.h"
#include "common/request_packet.h"

#include <atomic>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <memory>
#include <new>

namespace mailscan {

namespace {

// Fills a fixed-layout packet describing a detection, a filter hit or a question, sends it to a
// dispatcher and turns the answer into an action number. One packet lives in each notification
// object and is reused, so fields a send does not write keep their earlier value.
// InicializarEstructuraImanager zeroes it and must therefore run before the message data is set.
// File size, versions and quarantine id are kept beside the packet and copied in when a
// notification is sent. The question about confidential data uses a buffer of its own.
std::atomic<HANDLE> gManager{nullptr};

constexpr uint32_t kTypeDetection = 7819;
constexpr uint32_t kTypeConfidential = 7840;
constexpr uint32_t kAnswerQuarantine = 0x10003;
constexpr uint32_t kAnswerDelete = 0x10005;
constexpr uint32_t kAnswerDeleteMessage = 0x20003;

// Copies at most room - 1 bytes and a terminator.
template <size_t N> void Put(char (&field)[N], const std::string& text, size_t most = N - 1) {
    // most must not exceed N - 1, or no room is left for the terminator.
    size_t n = text.size() < most ? text.size() : most;
    std::memcpy(field, text.data(), n);
    // Clears the whole remainder, not just one byte, so a shorter text leaves nothing of a longer
    // one from an earlier send.
    std::memset(field + n, 0, N - n);
}
template <size_t N> void Put(char (&field)[N], const char* text, size_t most = N - 1) {
    Put(field, std::string(text ? text : ""), most);
}

// Gives "store\folder\subject", with "\object" added on request.
std::string Location(const LocationBlock& l, bool withObject) {
    std::string s = l.store + "\\" + l.folder + "\\" + l.subject;
    if (withObject)
        s += "\\" + l.object;
    return s;
}

// A place with no code of its own, such as 4, keeps the code already in the packet.
uint32_t ObjectCode(int where, uint32_t previous) {
    switch (where) {
    case 0:
        return 3;
    case 1:
        return 4;
    case 2:
        return 5;
    case 3:
        return 2;
    case 5:
    case 6:
        return 8;
    default:
        return previous;
    }
}

uint32_t RuleKindCode(int rule) {
    switch (rule) {
    case 1000:
        return 2;
    case 1001:
        return 1;
    case 1002:
        return 3;
    default:
        return 0;
    }
}

} // namespace

void EstablecerManejadorImanager(HANDLE manager) {
    gManager.store(manager);
}
HANDLE ManejadorImanager() {
    return gManager.load();
}

// The malware type is an index into the table: 7 gives 16 and 10 gives 18. From 11 on, the result
// is 10, the category that filter notifications use as well.
uint32_t CategoriaDeTipo(uint32_t malwareType) {
    static constexpr uint32_t kMap[] = {0, 5, 3, 4, 7, 6, 1, 16, 9, 8, 18};
    return malwareType < std::size(kMap) ? kMap[malwareType] : 10;
}

// Translates the action numbers used in this module to packet codes. The two scales differ, for
// instance 2 becomes 3 and 3 becomes 2, so they must not be mixed. Unlisted actions return
// previous, which callers pass from the field they are about to set.
uint32_t CodigoAccion(int action, uint32_t previous) {
    switch (action) {
    case 1:
        return 1;
    case 2:
        return 3;
    case 3:
        return 2;
    case 4:
        return 6;
    case 5:
        return 8;
    case 6:
        return 5;
    default:
        return previous;
    }
}

// Takes what follows the last "[" and drops the final character, expected to be the closing
// bracket but not checked: "a.zip[b.txt]" gives "b.txt". A name without "[" gives an empty string.
std::string NombreMiembro(const std::string& objectName) {
    size_t open = objectName.rfind('[');
    if (open == std::string::npos)
        return {};
    std::string rest = objectName.substr(open + 1);
    if (!rest.empty())
        rest.pop_back();
    return rest;
}

// The handle is copied here, so a manager set later reaches only objects constructed after that.
CNotificacion::CNotificacion() : manager_(ManejadorImanager()) {}

void CNotificacion::SetDispatcher(DispatchFn fn, void* context) {
    dispatch_ = fn;
    dispatchContext_ = context;
}

// A dispatcher that has been set replaces the bridge entirely, and its return value is treated as
// the answer in the same way.
int CNotificacion::Dispatch(const void* packet) {
    if (dispatch_)
        return dispatch_(dispatchContext_, packet);
    return IMBRIDGE_MOD_ImDispatchRequest(manager_, packet);
}

void CNotificacion::InicializarEstructuraImanager() {
    std::memset(&packet_, 0, sizeof packet_);
    packet_.signature = common::request_packet::kSignature;
    packet_.type = kTypeDetection;
    packet_.subtype = 2;
    packet_.version = common::request_packet::kVersion;
    packet_.size = sizeof packet_;
    // Taken from the current mode; EnviarNotificacion works it out again, so a mode configured
    // after this call still counts there.
    packet_.mask = mode_ == 2 ? 15 : 14;
    packet_.three = 3;
    packet_.asking = 0;
    packet_.two = 2;
}

void CNotificacion::ConfigurarNotificaciones(int mode, int value) {
    mode_ = mode;
    value_ = value;
}

void CNotificacion::EstablecerDatosMensaje(const MessageInfo& info) {
    Put(packet_.subject, info.subject, 1023);
    packet_.date = info.date;
    Put(packet_.sender, info.sender, 255);
    Put(packet_.recipients, info.recipients, 2047);
}

void CNotificacion::SetSizeFile(uint32_t low, uint32_t high) {
    // The cast comes before the shift, since shifting a 32-bit value by 32 is undefined. High 1
    // and low 5 give 4294967301.
    size_ = (uint64_t(high) << 32) | low;
}

void CNotificacion::SetVersions(const char* engineAccess, const char* antiviral) {
    Put(engineAccessVersion_, engineAccess, 15);
    Put(antiviralVersion_, antiviral, 15);
}

// Levels outside 0 to 2 are ignored and the earlier one stays.
void CNotificacion::SetHeuristicLevel(int level) {
    if (level >= 0 && level <= 2)
        heuristicLevel_ = level;
}

void CNotificacion::SetHeuristicDescription(const char* text) {
    Put(heuristicDescription_, text, 255);
}

// Reads exactly 16 bytes. Call it before the notification it belongs to, because the id is zeroed
// after each dispatch of a notification.
void CNotificacion::SetQuarantineId(const uint8_t id[16]) {
    std::memcpy(quarantineId_, id, 16);
}

void CNotificacion::WriteQuarantineBlock(int actionDone, uint32_t malwareType,
                                         const DetectionBlock& d) {
    // For other product kinds the quarantine fields are left untouched.
    if (productKind_ != 2 && productKind_ != 4)
        return;
    if (actionDone != 3) {
        // Zeroes from quarantined to the end of the packet, so any field declared after it is
        // cleared too. Keep that in mind when changing the layout or the order of writes.
        std::memset(reinterpret_cast<char*>(&packet_) + offsetof(DetectionPacket, quarantined), 0,
                    sizeof packet_ - offsetof(DetectionPacket, quarantined));
        return;
    }
    packet_.quarantined = 1;
    std::memcpy(packet_.elementId, quarantineId_, 16);
    packet_.one6920 = 1;
    packet_.one6928 = 1;
    // Type 0 is named after the detection and type 9 after the heuristic description; other types
    // write no name here.
    if (malwareType == 0)
        Put(packet_.quarantineName, d.name, 254);
    else if (malwareType == 9)
        Put(packet_.quarantineName, heuristicDescription_, 254);
}

// Reports a detection and returns the dispatcher's raw answer. The fields are written over those
// of the previous send, so their order matters only where a later step overrides an earlier one,
// as with the mask.
int CNotificacion::EnviarNotificacion(const DetectionBlock& d, const LocationBlock& l,
                                      int actionDone, int configured, int where, bool member) {
    // Returns before anything is written or sent, so a stored quarantine id also survives.
    if (actionDone == 7 && suppress_)
        return 0;
    packet_.ruleKind = 0;
    // Set again on each send because the filter notification and the question leave other masks in
    // the shared packet.
    packet_.mask = mode_ == 2 ? 15 : 14;
    packet_.zero392 = 0;
    packet_.signatureDate = signatureDate_;
    // Type 9 is the heuristic case: it reports the antiviral version plus level and kind, while
    // the other types report the engine access version.
    if (d.malwareType == 9) {
        Put(packet_.engineVersion, antiviralVersion_, 15);
        packet_.heuristicLevel = uint32_t(heuristicLevel_);
        // Maps the stored kinds 2, 5, 6 and 10 to 0, 1, 2 and 4; another kind leaves the field as
        // it was.
        switch (heuristicKind_) {
        case 2:
            packet_.heuristicKind = 0;
            break;
        case 5:
            packet_.heuristicKind = 1;
            break;
        case 6:
            packet_.heuristicKind = 2;
            break;
        case 10:
            packet_.heuristicKind = 4;
            break;
        default:
            break;
        }
    } else {
        Put(packet_.engineVersion, engineAccessVersion_, 15);
    }
    packet_.objectCode = ObjectCode(where, packet_.objectCode);
    Put(packet_.memberName, member ? NombreMiembro(l.object) : std::string());
    // Places 5 and 6 have the location end at the subject, without the object.
    Put(packet_.location, Location(l, where != 5 && where != 6));
    if (where != 4) {
        Put(packet_.malwareName, d.name, 255);
        packet_.detectionCode = d.code;
        packet_.category = CategoriaDeTipo(d.malwareType);
    } else {
        packet_.category = 10;
    }
    packet_.sizeLow = uint32_t(size_);
    packet_.sizeHigh = uint32_t(size_ >> 32);
    // Action 7 has no entry in CodigoAccion, which would return the previous code, so it is mapped
    // to 6 here.
    packet_.done = actionDone == 7 ? 6 : CodigoAccion(actionDone, packet_.done);
    packet_.member = member ? 1 : 0;
    WriteQuarantineBlock(actionDone, d.malwareType, d);
    packet_.configured = CodigoAccion(configured, packet_.configured);
    // Overrides the mask chosen above, so a type 7 detection with action 2 goes out with 14 even
    // in mode 2.
    if (actionDone == 2 && d.malwareType == 7)
        packet_.mask = 14;
    int answer = Dispatch(&packet_);
    // The id belongs to one element; clearing it keeps the next notification from carrying it.
    std::memset(quarantineId_, 0, sizeof quarantineId_);
    return answer;
}

int CNotificacion::EnviarNotificacionFiltro(const LocationBlock& l, int actionDone, int configured,
                                            bool flag, int ruleKind) {
    // The packet may still hold the name from an earlier detection, which does not apply to a
    // filter hit.
    if (packet_.malwareName[0])
        std::memset(packet_.malwareName, 0, sizeof packet_.malwareName);
    packet_.detectionCode = 0;
    packet_.mask = 2;
    packet_.objectCode = 2;
    Put(packet_.memberName, l.object);
    Put(packet_.location, Location(l, true));
    packet_.sizeLow = uint32_t(size_);
    packet_.sizeHigh = uint32_t(size_ >> 32);
    packet_.category = 10;
    packet_.done = CodigoAccion(actionDone, packet_.done);
    // Type 10 with an empty detection makes the block carry the id but write no quarantine name.
    WriteQuarantineBlock(actionDone, 10, DetectionBlock{});
    packet_.configured = CodigoAccion(configured, packet_.configured);
    if (flag)
        packet_.filterFlag = 1;
    packet_.ruleKind = RuleKindCode(ruleKind);
    int answer = Dispatch(&packet_);
    std::memset(quarantineId_, 0, sizeof quarantineId_);
    return answer;
}

// Asks what to do with an item and returns an action number that CodigoAccion accepts: 3 to
// quarantine, 2 to delete, and 4 for any other answer, including an unknown one.
int CNotificacion::PreguntarAccion(const LocationBlock& l) {
    packet_.category = 10;
    packet_.mask = 1;
    packet_.asking = 1;
    packet_.configured = 8;
    packet_.done = 8;
    packet_.objectCode = 2;
    Put(packet_.location, Location(l, true));
    Put(packet_.memberName, l.object);
    packet_.filterFlag = 0;
    int answer = Dispatch(&packet_);
    // The packet is shared, so the mark is taken back or the next notification would go out as a
    // question.
    packet_.asking = 0;
    if (uint32_t(answer) == kAnswerQuarantine)
        return 3;
    if (uint32_t(answer) == kAnswerDelete)
        return 2;
    return 4;
}

// Returns 1 when the answer is to delete the message, 0 for any other answer and -1 when the
// buffer cannot be allocated. The shared packet is not touched.
int CNotificacion::PreguntarDatosConfidenciales(const std::vector<uint32_t>& results,
                                                const MessageInfo& info) {
    // More items than the 16-bit size describes are left out of the question.
    size_t found = results.size() < kMaxQuestionItems ? results.size() : kMaxQuestionItems;
    size_t bytes = sizeof(ConfidentialQuestionHead) + found * sizeof(ConfidentialQuestionItem);
    // The parentheses zero the buffer, so fields not set below go out as 0.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[bytes]());
    if (!buffer)
        return -1;
    auto* head = reinterpret_cast<ConfidentialQuestionHead*>(buffer.get());
    head->signature = common::request_packet::kSignature;
    head->type = kTypeConfidential;
    head->subtype = 0;
    head->version = common::request_packet::kVersion;
    // Fits 16 bits because found was limited above.
    head->size = uint16_t(bytes);
    head->mask = 15;
    head->four = 4;
    head->one = 1;
    head->two = 2;
    head->eight = 8;
    Put(head->subject, info.subject, 1023);
    head->date = info.date;
    Put(head->sender, info.sender, 255);
    Put(head->recipients, info.recipients, 2047);
    head->found = uint32_t(found);
    auto* entries = reinterpret_cast<ConfidentialQuestionItem*>(buffer.get() +
                                                                sizeof(ConfidentialQuestionHead));
    for (size_t i = 0; i < found; ++i)
        for (const ConfidentialItem& item : items_)
            if (item.id == results[i]) {
                // Entries keep the order of results. An id with no matching item stays zeroed yet
                // still counts in found, and if several items share an id the last one wins.
                entries[i].value = item.value;
                Put(entries[i].description, item.description, 255);
            }
    int answer = Dispatch(buffer.get());
    return uint32_t(answer) == kAnswerDeleteMessage ? 1 : 0;
}

} // namespace mailscan
