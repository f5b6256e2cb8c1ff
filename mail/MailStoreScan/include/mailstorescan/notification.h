// Detection notifications of the mail-client extension: the 7819 detection packet (reused by
// one analyser from notification to notification: fields one call does not write keep what an
// earlier call wrote) and the 7840 confidential-data question, both handed to the interface
// manager. Neither packet holds a pointer; their layouts are fixed and asserted.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mailscan {

#pragma pack(push, 1)
// Type 7819, subtype 2: 7764 bytes including the 12-byte header.
struct DetectionPacket {
    uint32_t signature;
    uint16_t type, subtype, version, size;
    uint8_t pad12[24];
    uint32_t mask;   // 36
    uint32_t three;  // 40
    uint32_t asking; // 44
    uint8_t pad48[68];
    char malwareName[256];  // 116
    uint32_t detectionCode; // 372
    uint32_t category;      // 376
    uint32_t two;           // 380
    uint32_t configured;    // 384
    uint32_t done;          // 388
    uint32_t zero392;       // 392
    uint8_t pad396[4];
    char engineVersion[16]; // 400
    uint8_t pad416[32];
    uint32_t heuristicLevel; // 448
    uint8_t pad452[4];
    uint32_t ruleKind; // 456
    uint8_t pad460[256];
    uint32_t heuristicKind; // 716
    FILETIME signatureDate; // 720
    uint8_t pad728[244];
    uint32_t objectCode;   // 972
    char memberName[256];  // 976
    char location[2048];   // 1232
    char subject[1024];    // 3280
    FILETIME date;         // 4304
    char sender[256];      // 4312
    char recipients[2048]; // 4568
    uint8_t pad6616[4];
    uint32_t filterFlag; // 6620
    uint32_t member;     // 6624
    uint8_t pad6628[84];
    uint32_t sizeLow;  // 6712
    uint32_t sizeHigh; // 6716
    uint8_t pad6720[180];
    uint32_t quarantined;  // 6900
    uint8_t elementId[16]; // 6904
    uint32_t one6920;      // 6920
    uint8_t pad6924[4];
    uint32_t one6928;         // 6928
    char quarantineName[255]; // 6932
    uint8_t tail[577];
};

// Type 7840, subtype 0: 3724 bytes of header and fields, then 260 bytes per item found.
struct ConfidentialQuestionHead {
    uint32_t signature;
    uint16_t type, subtype, version, size;
    uint8_t pad12[24];
    uint32_t mask; // 36
    uint32_t four; // 40
    uint32_t one;  // 44
    uint8_t pad48[68];
    uint32_t two;   // 116
    uint32_t eight; // 120
    uint8_t pad124[260];
    char subject[1024];    // 384
    FILETIME date;         // 1408
    char sender[256];      // 1416
    char recipients[2048]; // 1672
    uint32_t found;        // 3720
};
struct ConfidentialQuestionItem {
    uint32_t value;
    char description[256];
};
#pragma pack(pop)

static_assert(sizeof(DetectionPacket) == 7764);
static_assert(offsetof(DetectionPacket, mask) == 36 && offsetof(DetectionPacket, asking) == 44);
static_assert(offsetof(DetectionPacket, malwareName) == 116);
static_assert(offsetof(DetectionPacket, detectionCode) == 372);
static_assert(offsetof(DetectionPacket, done) == 388 && offsetof(DetectionPacket, zero392) == 392);
static_assert(offsetof(DetectionPacket, engineVersion) == 400);
static_assert(offsetof(DetectionPacket, heuristicLevel) == 448);
static_assert(offsetof(DetectionPacket, ruleKind) == 456);
static_assert(offsetof(DetectionPacket, heuristicKind) == 716);
static_assert(offsetof(DetectionPacket, signatureDate) == 720);
static_assert(offsetof(DetectionPacket, objectCode) == 972);
static_assert(offsetof(DetectionPacket, memberName) == 976);
static_assert(offsetof(DetectionPacket, location) == 1232);
static_assert(offsetof(DetectionPacket, subject) == 3280 &&
              offsetof(DetectionPacket, date) == 4304);
static_assert(offsetof(DetectionPacket, sender) == 4312);
static_assert(offsetof(DetectionPacket, recipients) == 4568);
static_assert(offsetof(DetectionPacket, filterFlag) == 6620);
static_assert(offsetof(DetectionPacket, member) == 6624);
static_assert(offsetof(DetectionPacket, sizeLow) == 6712);
static_assert(offsetof(DetectionPacket, quarantined) == 6900);
static_assert(offsetof(DetectionPacket, elementId) == 6904);
static_assert(offsetof(DetectionPacket, one6920) == 6920 &&
              offsetof(DetectionPacket, one6928) == 6928);
static_assert(offsetof(DetectionPacket, quarantineName) == 6932);
static_assert(sizeof(ConfidentialQuestionHead) == 3724);
static_assert(offsetof(ConfidentialQuestionHead, two) == 116);
static_assert(offsetof(ConfidentialQuestionHead, subject) == 384);
static_assert(offsetof(ConfidentialQuestionHead, date) == 1408);
static_assert(offsetof(ConfidentialQuestionHead, sender) == 1416);
static_assert(offsetof(ConfidentialQuestionHead, recipients) == 1672);
static_assert(offsetof(ConfidentialQuestionHead, found) == 3720);
static_assert(sizeof(ConfidentialQuestionItem) == 260);

// Most items one confidential-data question carries: more would overflow its 16-bit size.
inline constexpr uint32_t kMaxQuestionItems = (0xFFFF - sizeof(ConfidentialQuestionHead)) / 260;
static_assert(kMaxQuestionItems == 237);

// The message information block (1036 bytes) the analyser completes from the message.
struct MessageInfo {
    char subject[256] = {};
    FILETIME date = {};
    char sender[256] = {};
    char recipients[512] = {};
};

// A configured confidential-data item as the notification side reads it.
struct ConfidentialItem {
    uint16_t id = 0;
    uint32_t value = 0;
    std::string description;
};

// The parts of the progress record a notification reads.
struct DetectionBlock {
    uint32_t code = 0;
    uint32_t malwareType = 0;
    std::string name;
};
struct LocationBlock {
    std::string store, folder, subject, object;
};

// The dispatcher of the packets; the default calls the interface manager through the
// common binding with the handle given.
using DispatchFn = int (*)(void* context, const void* packet);

class CNotificacion {
public:
    CNotificacion();
    virtual ~CNotificacion() = default;

    void InicializarEstructuraImanager();
    void ConfigurarNotificaciones(int mode, int value);
    void EstablecerDatosMensaje(const MessageInfo& info);
    void SetSizeFile(uint32_t low, uint32_t high);
    void SetVersions(const char* engineAccess, const char* antiviral);
    void SetSignatureDate(const FILETIME& date) { signatureDate_ = date; }
    void SetHeuristicLevel(int level);
    void SetHeuristicKind(uint32_t kind) { heuristicKind_ = kind; }
    void SetHeuristicDescription(const char* text);
    void SetQuarantineId(const uint8_t id[16]);
    void SetSuppressNotProcessable(bool on) { suppress_ = on; }
    void SetConfidentialItems(const std::vector<ConfidentialItem>& items) { items_ = items; }
    void SetProductKind(int kind) { productKind_ = kind; }
    // Where the packets go (tests); null restores the interface manager.
    void SetDispatcher(DispatchFn fn, void* context);

    // The dispatch answer, or 0 when nothing was sent.
    int EnviarNotificacion(const DetectionBlock& detection, const LocationBlock& location,
                           int actionDone, int configured, int where, bool member);
    int EnviarNotificacionFiltro(const LocationBlock& location, int actionDone, int configured,
                                 bool flag, int ruleKind);
    // 2 delete, 3 quarantine, 4 report.
    int PreguntarAccion(const LocationBlock& location);
    // results: the item identifiers found. 1 delete the message, 0 keep it, -1 no memory.
    int PreguntarDatosConfidenciales(const std::vector<uint32_t>& results, const MessageInfo& info);

    const DetectionPacket& Packet() const { return packet_; }

private:
    int Dispatch(const void* packet);
    void WriteQuarantineBlock(int actionDone, uint32_t malwareType, const DetectionBlock& d);

    HANDLE manager_ = nullptr;
    DispatchFn dispatch_ = nullptr;
    void* dispatchContext_ = nullptr;
    DetectionPacket packet_{};
    char engineAccessVersion_[16] = {};
    char antiviralVersion_[16] = {};
    FILETIME signatureDate_{};
    uint32_t heuristicKind_ = 0;
    int heuristicLevel_ = 0;
    char heuristicDescription_[256] = {};
    uint64_t size_ = 0;
    uint8_t quarantineId_[16] = {};
    int mode_ = 0, value_ = 0;
    bool suppress_ = false;
    int productKind_ = 0;
    std::vector<ConfidentialItem> items_;
};

// The process-wide interface-manager handle the extension's start-up obtained.
void EstablecerManejadorImanager(HANDLE manager);
HANDLE ManejadorImanager();

// Field maps of the packet.
uint32_t CategoriaDeTipo(uint32_t malwareType);
uint32_t CodigoAccion(int action, uint32_t previous);
// The member's name inside a container object name "archive[dir/a.exe]" -> "dir/a.exe".
std::string NombreMiembro(const std::string& objectName);

} // namespace mailscan
