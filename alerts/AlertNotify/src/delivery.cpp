/*
 * Hands composed alerts to the bound AlertSend library. Mail goes out on the calling thread, one
 * send per address, between the library's init and finish calls. A network message travels as a
 * heap-allocated NetJob that its thread takes over, together with one module reference on
 * AlertSend.dll and one on this library, so both stay loaded until the thread is done. The job
 * count in the binding module has to go up before such a thread starts and down when it ends or
 * fails to start.
 */
#include "delivery.h"

#include "binding.h"
#include "encoding.h"

#include <memory>

namespace alertnotify {
namespace {

// One mail's converted texts and the fixed parameters of its sends.
struct Mail {
    const ImAlertContext& ctx;
    std::string charset;
    std::string subject;
    std::string text;
};

// `fromMessage`: an address taken from the scanned message, mailed only as an SMTP mailbox
// (AlertSend checks it) and never resolved as a MAPI display name. True when a mail was
// handed to AlertSend.
bool SendMailToAddress(const Sender& s, const Mail& m, const std::string& address, int flags,
                       bool fromMessage = false) {
    if (address.empty() || (fromMessage && address.find('@') == std::string::npos))
        return false;
    const std::string user = field_text(m.ctx.smtpUser);
    const std::string password = field_text(m.ctx.smtpPassword);
    if (address.find('@') != std::string::npos) {
        const std::string server = field_text(m.ctx.smtpServer);
        if (server.empty())
            return false;
        s.send(4, m.subject.c_str(), m.text.c_str(), flags, address.c_str(), server.c_str(),
               nullptr, nullptr, 3, m.charset.c_str(), user.c_str(), password.c_str());
        return true;
    }
    s.send(2, m.subject.c_str(), m.text.c_str(), flags, "AURUMMAPI", "DisplayName", address.c_str(),
           nullptr, 3, m.charset.c_str(), user.c_str(), password.c_str());
    return true;
}

// The limit counts mails handed over, not names read. With limit 1 and addresses from a message,
// "a;b@x;c@x" skips "a", mails "b@x" and stops.
void SendMailToList(const Sender& s, const Mail& m, const std::string& list, int flags,
                    size_t limit = SIZE_MAX, bool fromMessage = false) {
    size_t sent = 0;
    for (const std::string& address : SplitRecipients(list)) {
        if (sent == limit)
            break;
        if (SendMailToAddress(s, m, address, flags, fromMessage))
            ++sent;
    }
}

// Owns copies of all its texts, since the caller's strings may be gone before the thread reads
// them. Each of the two module handles stands for one reference that must be given back with
// FreeLibrary.
struct NetJob {
    Sender sender;
    HMODULE sendModule;
    HMODULE selfModule;
    std::string charset;
    std::string title;
    std::string text;
    std::string recipient;
};

DWORD WINAPI NetJobThread(LPVOID parameter) {
    DWORD code = DWORD(-1);
    // Copied out of the job because it is needed after the job is deleted. The inner block deletes
    // the job in time: FreeLibraryAndExitThread does not return, so nothing still alive at that
    // call would be destroyed.
    HMODULE self = nullptr;
    {
        std::unique_ptr<NetJob> job(static_cast<NetJob*>(parameter));
        self = job->selfModule;
        try {
            // When the binding was released before the thread got here, nothing is sent and the
            // exit code stays -1.
            if (AlertSendBound())
                code = DWORD(job->sender.send(8, job->title.c_str(), job->text.c_str(), 0,
                                              job->recipient.c_str(), nullptr, nullptr, nullptr, 3,
                                              job->charset.c_str(), "", ""));
        } catch (...) {
        }
        FreeLibrary(job->sendModule);
    }
    // Runs while this thread still holds its reference on this library, whose code and counter it
    // uses. The last reference then goes in one system call, because a plain FreeLibrary could
    // return into unloaded code.
    JobEnded();
    FreeLibraryAndExitThread(self, code);
    return code;
}

// Without the flag that leaves the count unchanged, GetModuleHandleExA adds a reference to the
// module containing the address, and the caller has to free it.
HMODULE ReferenceOf(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCSTR>(address),
                            &module))
        return nullptr;
    return module;
}

} // namespace

std::vector<std::string> SplitRecipients(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    // The bound includes the end position, so an empty list or a trailing ";" takes one more round
    // that yields an empty name and adds nothing. " a ;; b" gives "a" and "b".
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos)
            end = list.size();
        size_t a = start, b = end;
        while (a < b && (list[a] == ' ' || list[a] == '\t'))
            ++a;
        while (b > a && (list[b - 1] == ' ' || list[b - 1] == '\t'))
            --b;
        if (b > a)
            out.push_back(list.substr(a, b - a));
        start = end + 1;
    }
    return out;
}

int MessageAddressFlags(const ImAlertContext& ctx) {
    if (ctx.productKindValid != 1)
        return 2;
    return ctx.productKind == 3 || ctx.productKind == 5 ? 288 : 256;
}

void DeliverMail(const ImAlertContext& ctx, const char* charset, const std::u16string& subject,
                 const std::u16string& text) {
    DeliverMailWithMessageAddresses(ctx, charset, subject, text, {}, {});
}

void DeliverMailWithMessageAddresses(const ImAlertContext& ctx, const char* charset,
                                     const std::u16string& subject, const std::u16string& text,
                                     const std::string& sender, const std::string& others) {
    if (!AlertSendBound())
        return;
    const Sender s = BoundSender();
    // Converted before init, so an exception from the conversion cannot leave the bracket open.
    const Mail m{ctx, charset, ToCharset(subject, charset), ToCharset(text, charset)};
    s.init();
    SendMailToList(s, m, field_text(ctx.mailRecipients), 0);
    const int flags = MessageAddressFlags(ctx);
    if (ctx.mailToMessageSender == 1 && !sender.empty())
        SendMailToAddress(s, m, sender, flags, true);
    if (ctx.mailToMessageOthers == 1 && !others.empty())
        SendMailToList(s, m, others, flags, kMaxMessageAddresses, true);
    s.finish();
}

HANDLE StartNetMessage(const char* charset, const std::u16string& title, const std::u16string& text,
                       const std::string& recipient) {
    if (recipient.empty() || !AlertSendBound())
        return nullptr;
    auto job = std::make_unique<NetJob>();
    job->sender = BoundSender();
    job->charset = charset;
    job->title = ToCharset(title, charset);
    job->text = ToCharset(text, charset);
    job->recipient = recipient;
    // Both references are taken before the thread exists, so a release between here and the
    // thread's first step cannot unload the code it will run.
    job->sendModule = ReferenceOf(reinterpret_cast<const void*>(job->sender.send));
    job->selfModule = ReferenceOf(reinterpret_cast<const void*>(&NetJobThread));
    if (!job->sendModule || !job->selfModule) {
        if (job->sendModule)
            FreeLibrary(job->sendModule);
        if (job->selfModule)
            FreeLibrary(job->selfModule);
        return nullptr;
    }
    JobStarted();
    NetJob* raw = job.release();
    // Once the thread is created the job belongs to it and may already be deleted. Only when
    // creation fails are the references, the job and the count undone here.
    HANDLE thread = CreateThread(nullptr, 0, NetJobThread, raw, 0, nullptr);
    if (!thread) {
        FreeLibrary(raw->sendModule);
        FreeLibrary(raw->selfModule);
        delete raw;
        JobEnded();
    }
    return thread;
}

void DeliverNetMessages(const ImAlertContext& ctx, const char* charset, const std::u16string& title,
                        const std::u16string& text) {
    if (!AlertSendBound())
        return;
    const Sender s = BoundSender();
    s.init();
    if (ctx.netToList != 0) {
        std::vector<HANDLE> threads;
        for (const std::string& name : SplitRecipients(field_text(ctx.netRecipients))) {
            // 64 is also the largest number of handles one WaitForMultipleObjects call accepts.
            // Names for which no thread started do not count.
            if (threads.size() == kMaxNetThreads)
                break;
            if (HANDLE h = StartNetMessage(charset, title, text, name))
                threads.push_back(h);
        }
        // The call rejects a count of zero, hence the test. The time limit covers the whole list,
        // not each name.
        if (!threads.empty())
            WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, NetWaitMs());
        // A thread still running keeps its own references and ends on its own.
        for (HANDLE h : threads)
            CloseHandle(h);
    }
    if (ctx.netToSingle != 0)
        if (HANDLE h = StartNetMessage(charset, title, text, field_text(ctx.netSingleName)))
            CloseHandle(h);
    s.finish();
}

} // namespace alertnotify
