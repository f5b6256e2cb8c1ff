// The extension object of one context and its companions; the client reaches them through
// the interfaces of mailstorescan/exchext.h.
#pragma once

#include "mailstorescan/exchext.h"

#include <atomic>

namespace mailentry {

// A companion object: its own count from 0, deleted when the count returns to 0.
template <class Interface> class Counted : public Interface {
public:
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    STDMETHODIMP_(ULONG) Release() override {
        // The decrement and the read are one atomic step, so two threads releasing together cannot
        // both see 0 and delete twice.
        ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }
    // Virtual because Release deletes through this base, and the derived object must be destroyed
    // whole.
    virtual ~Counted() = default;

private:
    // Unlike CKLTExch, a new companion belongs to nobody: whoever creates it must call AddRef
    // before any Release, or the unsigned count wraps below 0.
    std::atomic<ULONG> references_{0};
};

class CKLTExchCommands : public Counted<IExchExtCommands> {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP InstallCommands(IExchExtCallback* callback, HWND window, HMENU menu,
                                 UINT* firstCommand, TBENTRY* toolbars, UINT count,
                                 ULONG flags) override;
    STDMETHODIMP_(void) InitMenu(IExchExtCallback*) override {}
    STDMETHODIMP DoCommand(IExchExtCallback* callback, UINT command) override;
    STDMETHODIMP Help(IExchExtCallback*, UINT) override { return S_OK; }
    STDMETHODIMP QueryHelpText(UINT command, ULONG flags, char* text, UINT size) override;
    STDMETHODIMP QueryButtonInfo(ULONG toolbarId, UINT button, TBBUTTON* record, char* text,
                                 UINT size, ULONG flags) override;
    STDMETHODIMP ResetToolbar(ULONG, ULONG) override { return S_OK; }

    // Written by CKLTExch::Install. At 0 the command methods treat the object as not belonging to
    // a viewer.
    ULONG context_ = 0;
    HWND toolbar_ = nullptr;
    // Scan, configure, spam, not spam: command id, button index, bitmap index (0: absent).
    struct Button {
        // The client names a button by command in DoCommand and QueryHelpText but by index in
        // QueryButtonInfo, so both are kept.
        UINT command = 0;
        UINT index = 0;
        int bitmap = 0;
        // Tells a real button from an unused slot, whose zero values could equal a valid id or
        // index.
        bool present = false;
    } buttons_[4];
};

// Acts on delivery alone. The extension object hands it out when asked for the session events
// interface.
class CKLTExchSessionEvents : public Counted<IExchExtSessionEvents> {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP OnDelivery(IExchExtCallback* callback) override;
};

class CKLTExchMessageEvents : public Counted<IExchExtMessageEvents> {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP OnRead(IExchExtCallback* callback) override;
    // S_FALSE in these events leaves the work to the client.
    STDMETHODIMP OnReadComplete(IExchExtCallback*, ULONG) override { return S_FALSE; }
    STDMETHODIMP OnWrite(IExchExtCallback*) override { return S_FALSE; }
    STDMETHODIMP OnWriteComplete(IExchExtCallback* callback, ULONG flags) override;
    STDMETHODIMP OnCheckNames(IExchExtCallback*) override { return S_FALSE; }
    STDMETHODIMP OnCheckNamesComplete(IExchExtCallback*, ULONG) override { return S_FALSE; }
    // Pairs with OnWriteComplete through the process-wide submitting flag, not through a field of
    // this object.
    STDMETHODIMP OnSubmit(IExchExtCallback* callback) override;
    STDMETHODIMP_(void) OnSubmitComplete(IExchExtCallback*, ULONG) override {}
};

class CKLTExch : public IExchExt {
public:
    CKLTExch();
    virtual ~CKLTExch();
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP Install(IExchExtCallback* callback, ULONG context, ULONG flags) override;

private:
    // Starts at 1 for the caller of ExchEntryPoint, so the object lives until that caller releases
    // it.
    std::atomic<ULONG> references_{1};
    bool loaded_ = false;
    // Plain pointers, each backed by one counted reference: give them up with Release, not with
    // delete, since the client may hold the companion too.
    CKLTExchMessageEvents* messages_;
    CKLTExchSessionEvents* session_;
    CKLTExchCommands* commands_;
};

// The start-up spam pass of a session context.
void IniciarSpamEnArranque(IExchExtCallback* callback);

} // namespace mailentry
