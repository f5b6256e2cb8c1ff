// The extension object of one context and its three companions (commands, session events,
// message events). Every method catches what it raises; the client never sees an exception.
#include "entry/extension.h"

#include "entry/process_state.h"
#include "mailstorescan/client.h"
#include "mailstorescan/file_cache.h"

#include <cstring>

namespace mailentry {

namespace {

bool Same(REFIID a, const IID& b) {
    return IsEqualGUID(a, b) != FALSE;
}

// One message of a message event through a real-time client; the client says whether the
// read or the send is to be cancelled.
bool AnalizarEvento(IExchExtCallback* callback, int mode) {
    // A false result lets the read or send go on. It is also the answer when the callback, the
    // analysis system, the configuration or the message object is missing.
    auto& p = Process();
    if (!callback || !p.system || !p.config)
        return false;
    void* store = nullptr;
    void* object = nullptr;
    if (FAILED(callback->GetObject(&store, &object)) || !object)
        return false;
    auto block = std::make_unique<mailcfg::MailClientConfig>();
    // A true result from the configuration read empties the file cache before the scan, so results
    // kept from earlier scans are not reused for this message.
    if (p.config->ObtenerConfiguracionAnalisis(block.get(), true))
        Cache().ResetearCache();
    mailscan::CCliente client(p.system, mailscan::kRealTime, mode, block->bytes, p.productCode);
    // Version and confidential patterns have to be set before AnalizarIncomingDoc, which runs with
    // what the client holds at that moment.
    client.SetClientVersion(p.clientVersion);
    std::vector<mailscan::ConfidentialPattern> confidential = p.config->DatosConfidenciales();
    if (!confidential.empty())
        client.SetConfidentialData(confidential);
    // The store may be missing even when the object was found; an empty string then takes its
    // place, because a std::string cannot be built from a null pointer.
    client.AnalizarIncomingDoc(static_cast<KltexMessageRef*>(object),
                               store ? static_cast<const char*>(store) : "", "");
    return client.Deleted();
}

} // namespace

// ---- extension object ----

CKLTExch::CKLTExch() {
    // Remembers whether this object holds one of the process-wide loads. After a failed load the
    // object still exists, and its destructor must not give back a load it never took.
    loaded_ = CargarLibrerias() == 1;
    messages_ = new CKLTExchMessageEvents();
    session_ = new CKLTExchSessionEvents();
    commands_ = new CKLTExchCommands();
    // The object holds one reference on each companion, so none outlives the last holder.
    messages_->AddRef();
    session_->AddRef();
    commands_->AddRef();
}

// The companions are released before the libraries go. A companion that the client still holds
// survives this, because Release gives up only the reference taken in the constructor.
CKLTExch::~CKLTExch() {
    messages_->Release();
    session_->Release();
    commands_->Release();
    if (loaded_)
        DescargarLibrerias();
}

STDMETHODIMP CKLTExch::QueryInterface(REFIID iid, void** out) {
    try {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        // The four interfaces live on four separate objects. The reference is therefore taken on
        // the object found, not on this one.
        IUnknown* found = nullptr;
        if (Same(iid, IID_IUnknown) || Same(iid, IID_IExchExt))
            found = static_cast<IExchExt*>(this);
        else if (Same(iid, IID_IExchExtMessageEvents))
            found = messages_;
        else if (Same(iid, IID_IExchExtSessionEvents))
            found = session_;
        else if (Same(iid, IID_IExchExtCommands))
            found = commands_;
        if (!found)
            return E_NOINTERFACE;
        found->AddRef();
        *out = found;
        return S_OK;
    } catch (...) {
        return E_NOINTERFACE;
    }
}

STDMETHODIMP_(ULONG) CKLTExch::AddRef() {
    return ++references_;
}

STDMETHODIMP_(ULONG) CKLTExch::Release() {
    try {
        // The new count is kept in a local because the member is gone after delete this.
        ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    } catch (...) {
        return 0;
    }
}

STDMETHODIMP CKLTExch::Install(IExchExtCallback* callback, ULONG context, ULONG) {
    try {
        ULONG version = 0;
        // Only the high word of the build version counts: 0x000D0005 passes, 0x000C0005 is refused
        // and the extension is not installed in that context.
        if (!callback || FAILED(callback->GetVersion(&version, EECBGV_GETBUILDVERSION)) ||
            (version >> 16) != 0x000D)
            return S_FALSE;
        // The commands object is told its context here, and its methods answer S_FALSE outside a
        // viewer.
        commands_->context_ = context;
        if (context == EECONTEXT_SESSION)
            IniciarSpamEnArranque(callback);
        // Contexts 1, 2 and 6 to 12 are accepted; 3, 4, 5 and 13 get S_FALSE.
        return context == 1 || context == 2 || (context >= 6 && context <= 12) ? S_OK : S_FALSE;
    } catch (...) {
        return S_FALSE;
    }
}

// ---- session events ----

STDMETHODIMP CKLTExchSessionEvents::QueryInterface(REFIID, void** out) {
    if (out)
        *out = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP CKLTExchSessionEvents::OnDelivery(IExchExtCallback* callback) {
    try {
        // The cancel answer is dropped: a delivered message has no pending read or send to stop.
        AnalizarEvento(callback, mailscan::kDelivered);
    } catch (...) {
    }
    return S_FALSE;
}

// ---- message events ----

STDMETHODIMP CKLTExchMessageEvents::QueryInterface(REFIID iid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!Same(iid, IID_IUnknown) && !Same(iid, IID_IExchExtMessageEvents))
        return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IExchExtMessageEvents*>(this);
    return S_OK;
}

STDMETHODIMP CKLTExchMessageEvents::OnRead(IExchExtCallback* callback) {
    auto& p = Process();
    long idle = 0;
    // One gate for the whole process: the first read changes 0 to 1 and goes on, while a read that
    // arrives during its analysis returns at once without one.
    if (!p.reading.compare_exchange_strong(idle, 1))
        return S_OK;
    bool cancel = false;
    try {
        cancel = AnalizarEvento(callback, mailscan::kOpened);
    } catch (...) {
    }
    // Placed after the catch so that a failed analysis also reopens the gate; otherwise later
    // reads would return early for good.
    p.reading.store(0);
    return cancel ? MAPI_E_USER_CANCEL : S_FALSE;
}

STDMETHODIMP CKLTExchMessageEvents::OnWriteComplete(IExchExtCallback* callback, ULONG flags) {
    if (flags == EEME_FAILED || flags == EEME_COMPLETE_FAILED)
        return S_OK;
    // Reads and clears the mark of OnSubmit in one step, so one submit leads to one analysis. A
    // write without a submit, such as saving a draft, finds false and passes.
    if (!Process().submitting.exchange(false))
        return S_FALSE;
    try {
        return AnalizarEvento(callback, mailscan::kSending) ? MAPI_E_USER_CANCEL : S_FALSE;
    } catch (...) {
        return S_FALSE;
    }
}

// Only marks that a send is under way. The analysis waits for OnWriteComplete, when the message
// has been written.
STDMETHODIMP CKLTExchMessageEvents::OnSubmit(IExchExtCallback*) {
    Process().submitting.store(true);
    return S_FALSE;
}

} // namespace mailentry

extern "C" IExchExt* ExchEntryPoint() {
    try {
        // A new object starts with a count of 1, and that reference belongs to the caller. Null
        // tells the client that no extension was created.
        return new mailentry::CKLTExch();
    } catch (...) {
        return nullptr;
    }
}

// Has to run before the first load, which uses the module to find the install folder and passes it
// to two of the companion libraries.
void EstablecerModuloExtension(HMODULE module) {
    mailentry::Process().module = module;
}
