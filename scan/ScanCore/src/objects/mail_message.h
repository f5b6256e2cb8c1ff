// A message of a mail store (kind 0x20004): it has no content of its own; its attachments are
// analysed as files and embedded messages as messages, each written back into the store after
// its own analysis through the mail helper library.
#pragma once

#include "KLTEXCOM.h"
#include "objects/analizable.h"

#include <vector>

namespace scancore {

class MailMessageAnalizable : public Analizable {
public:
    // record: the helper's message record (not owned); path: the message path in UTF-8
    // (folder path, a backslash and the message's name).
    MailMessageAnalizable(AnalysisSystem& session, AnalysisNotifier& notifier,
                          CpuLimiterClient* runContext, uint32_t objectClass, uint32_t origin,
                          KltexMessage* record, const Text& path);

    uint32_t GetCounterBase() override { return 63; }
    uint32_t GetObjectAnswers() override { return 0; }
    uint32_t GetReportCategory() override { return 2; }
    int Analyse() override;

    // The identity a client can name the message by again (handed to its attachments).
    void SetIdentity(std::vector<uint8_t> identity);
    // True when an attachment was written back into the message.
    bool Changed() const { return changed_; }

private:
    // False when the client stopped the walk.
    bool WalkAttachments();
    // One file attachment: analysed, merged and written back; false when the walk ends.
    bool AnalyseFile(KltexAttachment& attachment);
    bool AnalyseEmbedded(KltexAttachment& attachment);

    KltexMessage* record_;
    std::vector<uint8_t> identity_;
    ExtraData ids_{};
    bool changed_ = false;
};

// The write-back operation for an attachment's reported result: 6 removed (4), 5 renamed,
// 7 unchanged (4096 to 4099), 4 new content otherwise.
int WriteBackOperation(uint32_t reportedResult);

} // namespace scancore
