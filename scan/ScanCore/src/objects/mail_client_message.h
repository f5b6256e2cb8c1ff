// A message of the mail client's stores (kind of its creator, class 0x80000005): a MIME message
// on a virtual file. It has no content of its own to analyse: its MIME parts are analysed as
// files; a part its action deleted is left out of the message, and a part cleaned in place
// keeps its new content, when the file-scanning library closes the part walk.
#pragma once

#include "objects/analizable.h"

#include <vector>

namespace scancore {

class AnalizableMailMessage : public Analizable {
public:
    // content: the message's virtual file (not owned); path: the message path in UTF-8 (the
    // folder path, a backslash and the message's name).
    AnalizableMailMessage(EA_WORD content, AnalysisSystem& session, AnalysisNotifier& notifier,
                          CpuLimiterClient* runContext, uint32_t objectClass, uint32_t origin,
                          const Text& path);

    uint32_t GetCounterBase() override { return 63; }
    uint32_t GetObjectAnswers() override { return 0; }
    uint32_t GetReportCategory() override { return 2; }
    int Analyse() override;

    // The identity a client can name the message by again (handed to its parts).
    void SetIdentity(std::vector<uint8_t> identity);
    void SetStoreKind(int32_t kind) { storeKind_ = kind; }
    // Only the part of this path (compared without case) is analysed; the walk ends after it.
    void SetPartFilter(const Text& path) { filter_ = path; }
    int32_t StoreKind() const { return storeKind_; }
    // 0x1001 when every part ended clean, else the result of the last part that did not (a
    // part still pending in the engine included).
    uint32_t Status() const { return status_; }
    // True when a part was left out of the message or rewritten: the message's content is
    // to be handed back although the analysis may have ended clean.
    bool KeptMessage() const { return kept_; }

private:
    // False when the client stopped the walk.
    bool WalkParts();

    std::vector<uint8_t> identity_;
    ExtraData ids_{};
    int32_t storeKind_ = 0;
    bool kept_ = false;
    uint32_t status_ = 0x1001;
    Text filter_;
};

} // namespace scancore
