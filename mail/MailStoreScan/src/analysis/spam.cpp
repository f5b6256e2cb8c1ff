// The spam verdict and the spam filter's training, over a message's MIME text.
#include "mailstorescan/analyzer.h"

#include "mailstorescan/bindings.h"

namespace mailscan {

bool MailshellListo();

namespace {

intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

struct Verdict {
    uint32_t size = 20, kind = 0, reserved = 0, ratio = 0, reserved2 = 0;
};

// The text as a memory virtual file of the analysis system.
void* Open(void* context, const std::string& text) {
    uint32_t length = uint32_t(text.size());
    return reinterpret_cast<void*>(AS_VFOpen(W(context), W("MEM"), W(text.data()), W(&length)));
}

} // namespace

bool CAnalizador::IsSpam(const std::string& mimeText) {
    if (mode_ != 5 && !(settings_.detect.antiSpam && MailshellListo()))
        return false;
    if (mimeText.empty())
        return false;
    void* file = Open(context_, mimeText);
    if (!file)
        return false;
    intptr_t message = 0;
    Verdict verdict;
    bool judged = false;
    if (MFS_FilterMsgContentFull(W(context_), W(file), W(&message)) != 0) {
        MFS_GetLastError(W(context_));
    } else {
        if (MFS_DetectMaliciousMsg(W(context_), message, W(&verdict)) == 0) {
            judged = MFS_FilterMsgContentClose(W(context_), message) == 0;
            message = 0;
        } else {
            MFS_GetLastError(W(context_));
        }
        if (message)
            MFS_FilterMsgContentClose(W(context_), message);
    }
    AS_VFClose(W(context_), W(file));
    return judged && EsSpamPorRatio(verdict.ratio, sensitivity_);
}

int CAnalizador::EntrenarSpam(const std::string& mimeText, bool valid) {
    void* file = Open(context_, mimeText);
    if (!file)
        return 1;
    intptr_t message = 0;
    int r = int(MFS_FilterMsgContentFull(W(context_), W(file), W(&message)));
    if (r == 0) {
        r = int(MFS_ClassifyMsgAs(W(context_), message, 2, valid ? -150 : 150));
        MFS_FilterMsgContentClose(W(context_), message);
    }
    AS_VFClose(W(context_), W(file));
    return r;
}

} // namespace mailscan
