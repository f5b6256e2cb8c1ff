// The on-demand scans with the progress window: the items selected in the mail client's viewer
// (messages opened by their entry identifiers, folders walked with their subfolders) or the
// messages of the folder it shows.
#include "mailstorescan/client.h"

#include "KLTEXCOM.h"
#include "mailstorescan/bindings.h"
#include "mailstorescan/message_notice.h"
#include "mailstorescan/statistics.h"

#include <cstring>

namespace mailscan {

namespace {

intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

// Copies at most N - 1 characters and zeroes the rest, so the field stays terminated and keeps
// nothing of a longer earlier text. A null text empties the field.
template <size_t N> void Put(char (&field)[N], const char* text) {
    size_t n = text ? strnlen(text, N - 1) : 0;
    std::memcpy(field, text ? text : "", n);
    std::memset(field + n, 0, N - n);
}

constexpr DWORD kPausePollMs = 75;
constexpr int kCountDepth = 2; // folder levels counted for the percentage
constexpr int kMaxDepth = 64;  // folder levels walked
// With deferred errors an open can succeed and the failure show up only at a later call on the
// object, so later results need checking too.
constexpr ULONG kOpenFlags = MAPI_BEST_ACCESS | MAPI_DEFERRED_ERRORS;

// Takes over one reference and gives it back at the end of the scope. It must not be copied,
// because both copies would release the same pointer.
template <class T> struct Released {
    T* p = nullptr;
    ~Released() {
        if (p)
            p->Release();
    }
};

// The rows of a folder's contents or hierarchy table with the given columns; false when the
// table cannot be read.
bool Rows(const MapiCalls& mapi, IMAPIFolder* folder, bool subfolders, LPSPropTagArray columns,
          LPSRowSet* rows) {
    Released<IMAPITable> table;
    HRESULT r =
        subfolders ? folder->GetHierarchyTable(0, &table.p) : folder->GetContentsTable(0, &table.p);
    if (r != S_OK || !table.p)
        return false;
    return mapi.queryAllRows(table.p, columns, nullptr, nullptr, 0, rows) == S_OK && *rows;
}

std::string Binary(const SPropValue& v) {
    if (PROP_TYPE(v.ulPropTag) != PT_BINARY || !v.Value.bin.lpb)
        return {};
    // Built with its length because an entry identifier may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb);
}

// Copies all identifiers before the caller opens the first entry, so the walk does not hold a
// table that changes while messages are being saved. An unreadable identifier becomes an empty
// string, which Open turns into null.
std::vector<std::string> EntryIds(const MapiCalls& mapi, IMAPIFolder* folder, bool subfolders) {
    SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    std::vector<std::string> ids;
    if (!Rows(mapi, folder, subfolders, reinterpret_cast<LPSPropTagArray>(&columns), &rows))
        return ids;
    for (ULONG i = 0; i < rows->cRows; ++i)
        if (rows->aRow[i].cValues)
            ids.push_back(Binary(rows->aRow[i].lpProps[0]));
    mapi.freeRows(rows);
    return ids;
}

// Opens an entry of the folder's store; null when it cannot be opened or is of another type.
IUnknown* Open(IMAPIFolder* folder, const std::string& id, ULONG expected) {
    ULONG type = 0;
    IUnknown* object = nullptr;
    if (id.empty() ||
        folder->OpenEntry(ULONG(id.size()),
                          reinterpret_cast<LPENTRYID>(const_cast<char*>(id.data())), nullptr,
                          kOpenFlags, &type, &object) != S_OK ||
        !object)
        return nullptr;
    // Callers cast the result straight to IMessage or IMAPIFolder, so an object of another type
    // must be dropped here. A returned object carries a reference that the caller releases.
    if (type != expected) {
        object->Release();
        return nullptr;
    }
    return object;
}

// Adds the folder's own count to those of its subfolders. The start folder has depth 0 and depth 2
// no longer descends, so two levels below the start are counted. Deeper messages are scanned but
// not counted, and MostrarProgreso caps the percentage for that case.
uint32_t Messages(const MapiCalls& mapi, IMAPIFolder* folder, int depth) {
    uint32_t n = 0;
    LPSPropValue value = nullptr;
    if (mapi.getOneProp(folder, PR_CONTENT_COUNT, &value) == S_OK && value) {
        n = uint32_t(value->Value.l > 0 ? value->Value.l : 0);
        mapi.freeBuffer(value);
    }
    if (depth < kCountDepth)
        for (const std::string& id : EntryIds(mapi, folder, true)) {
            Released<IMAPIFolder> sub{static_cast<IMAPIFolder*>(Open(folder, id, MAPI_FOLDER))};
            if (sub.p)
                n += Messages(mapi, sub.p, depth + 1);
        }
    return n;
}

std::string DisplayName(const MapiCalls& mapi, IMAPIProp* object) {
    std::string name;
    LPSPropValue value = nullptr;
    if (mapi.getOneProp(object, PR_DISPLAY_NAME, &value) == S_OK && value) {
        if (value->Value.lpszA)
            name = value->Value.lpszA;
        mapi.freeBuffer(value);
    }
    return name;
}

} // namespace

// The flag is set before the analyzer is told, and the scan loops test it between messages.
// MostrarProgreso passes false so that the window stays open for the closing call with the final
// record.
void CCliente::CancelarAnalisis(bool closeWindow) {
    cancelled_ = true;
    if (analyzer_)
        analyzer_->CancelarAnalisis();
    if (closeWindow && window_)
        mailbind::KLTEX_CerrarVentanaAnalisis(window_);
}

// Walks the folder twice through the same interface, first to count and then to scan. Step 1
// starts a walk, step 2 goes on and step 3 ends it.
void CCliente::AnalizarCarpeta(const char* folder, const char* profileName) {
    if (!analyzer_ || !folder)
        return;
    std::memset(counters_, 0, sizeof counters_);
    // The window reads the progress record (its item texts, the percentage at 4, the last
    // detection and the counters).
    record_.size = sizeof record_;
    record_.locationSize = 1796;
    Put(record_.store, profileName);
    Put(record_.folder, folder);
    // The opening call gets the address of locationSize inside the record, while the progress and
    // closing calls get the record from its start.
    window_ = mailbind::KLTEX_IniciarAnalisis(W(&record_.locationSize));

    // Messages to scan, for the percentage.
    uint32_t total = 0;
    KltexWalk walk;
    KltexMessageRef* ref = nullptr;
    for (int step = 1; _Ex_ObtenerMensajesEnCarpeta(W(folder), step, W(&walk), W(&ref)) == 0;
         step = 2)
        ++total;
    // The counting walk is closed before walk is used again for the scan.
    _Ex_ObtenerMensajesEnCarpeta(0, 3, W(&walk), 0);

    uint32_t done = 0;
    for (int step = 1;
         !cancelled_ && _Ex_ObtenerMensajesEnCarpeta(W(folder), step, W(&walk), W(&ref)) == 0;
         step = 2) {
        Put(record_.store, profileName);
        Put(record_.folder, folder);
        AnalizarMensajeSeleccionado(ref);
        ++done;
        MostrarProgreso(done * 100, total);
    }
    // Reached after a cancel as well, so the walk is closed, the counters are saved and the window
    // gets its final record in either case.
    _Ex_ObtenerMensajesEnCarpeta(0, 3, W(&walk), 0);
    CEstadisticas().GuardarContadores(counters_);
    if (window_)
        mailbind::KLTEX_FinalizarAnalisis(window_, W(&record_));
}

// done arrives already multiplied by 100, so 5 messages of 8 come in as 500 and give 500 / 8 = 62.
// A total of zero shows 100. The result is false only once the scan is cancelled, and callers stop
// on it; without a window the scan simply goes on.
bool CCliente::MostrarProgreso(uint32_t done, uint32_t total) {
    if (!window_ || cancelled_)
        return !cancelled_;
    uint32_t percent = total ? done / total : 100;
    percent = percent > 100 ? 100 : percent;
    std::memcpy(record_.pad4, &percent, 4);
    std::memcpy(record_.pad1885, counters_, sizeof record_.pad1885);
    intptr_t answer = mailbind::KLTEX_MostrarProgresoAnalisis(window_, W(&record_));
    // Answer 2 holds the scan here, asking again every 75 ms. Answer 1, also when it comes out of
    // a pause, cancels.
    while (answer == 2 && !cancelled_) { // paused
        Sleep(kPausePollMs);
        answer = mailbind::KLTEX_MostrarProgresoAnalisis(window_, W(&record_));
    }
    if (answer == 1)
        CancelarAnalisis(false);
    return !cancelled_;
}

// Builds the message structure, analyses it and frees it. A message that cannot be built is
// skipped without a report.
void CCliente::AnalizarMensajeSeleccionado(KltexMessageRef* message) {
    KltexMessage* m = nullptr;
    if (_Ex_GenerarMensageStr(W(message), W(&m)) != 0 || !m)
        return;
    // Cleared for each message, since a value left from the one before would save and count this
    // one as changed.
    changed_ = false;
    AnalizarMensaje(m);
    if (changed_) {
        ++counters_[2];
        _Ex_GuardarFicheroMensaje(W(m));
    }
    // Copied into the record before the structure is freed, so that the next progress call can
    // show it.
    Put(record_.subject, m->subject);
    _Ex_LiberarMensageStr(W(m));
}

// Scans the folder's messages first and then its subfolders. A cancel at any depth also stops the
// callers, because each loop tests cancelled_ before its next entry.
void CCliente::AnalizarDocumentosRec(IMAPIFolder* folder, const std::string& name, int depth) {
    // GetModuleHandleA neither loads the library nor adds a reference. The caller gets here only
    // with a root folder opened through the same library.
    MapiCalls mapi = BindMapiCalls(GetModuleHandleA("MAPI32.dll"));
    Put(record_.folder, name.c_str());
    if (!MostrarProgreso(counters_[6] * 100, toScan_))
        return;
    for (const std::string& id : EntryIds(mapi, folder, false)) {
        if (cancelled_)
            return;
        Released<IMessage> message{static_cast<IMessage*>(Open(folder, id, MAPI_MESSAGE))};
        if (!message.p)
            continue; // gone since the folder was listed
        AnalizarMensajeSeleccionado(message.p);
        if (!MostrarProgreso(counters_[6] * 100, toScan_))
            return;
    }
    // Messages at depth 64 are still scanned, but the folders below are not entered. This bounds
    // the recursion.
    if (depth >= kMaxDepth)
        return;
    for (const std::string& id : EntryIds(mapi, folder, true)) {
        if (cancelled_)
            return;
        Released<IMAPIFolder> sub{static_cast<IMAPIFolder*>(Open(folder, id, MAPI_FOLDER))};
        if (sub.p)
            AnalizarDocumentosRec(sub.p, DisplayName(mapi, sub.p), depth + 1);
    }
}

// Scans the selected items in order, messages directly and folders with their subfolders. Items of
// another type are passed over.
void CCliente::AnalizarDocsExchange(const char* session, const char* viewedFolder,
                                    const char* profileName,
                                    const std::vector<SelectedItem>& items) {
    if (!analyzer_ || !session)
        return;
    std::memset(counters_, 0, sizeof counters_);
    record_.size = sizeof record_;
    record_.locationSize = 1796;
    Put(record_.store, profileName);
    Put(record_.folder, viewedFolder);
    Put(record_.subject, "");
    Put(record_.object, "");
    window_ = mailbind::KLTEX_IniciarAnalisis(W(&record_.locationSize));

    MapiCalls mapi = BindMapiCalls(GetModuleHandleA("MAPI32.dll"));
    Released<IMAPIFolder> root;
    // If the library is not bound or the folder does not open, root stays null, the loop does not
    // run and the window is still finished below.
    if (mapi.bound() && mapi.openFolderByPath)
        mapi.openFolderByPath(session, &root.p);
    toScan_ = uint32_t(items.size());
    for (size_t i = 0; root.p && i < items.size() && !cancelled_; ++i) {
        const SelectedItem& item = items[i];
        if (item.type == MAPI_MESSAGE) {
            Released<IMessage> message{
                static_cast<IMessage*>(Open(root.p, item.entryId, MAPI_MESSAGE))};
            if (!message.p)
                break; // a selected message that cannot be opened ends the scan
            AnalizarMensajeSeleccionado(message.p);
            // The position in the selection serves as progress: item index 1 of 4 passes 200,
            // which shows as 50 percent.
            if (!MostrarProgreso(uint32_t(i) * 100 + 100, toScan_))
                break;
        } else if (item.type == MAPI_FOLDER) {
            Released<IMAPIFolder> folder{
                static_cast<IMAPIFolder*>(Open(root.p, item.entryId, MAPI_FOLDER))};
            // Unlike a message, a folder that cannot be opened is skipped and the scan goes on
            // with the next item.
            if (!folder.p)
                continue;
            // The total becomes this folder's message count, because the recursive scan reports
            // counters_[6] against it.
            toScan_ = Messages(mapi, folder.p, 0);
            AnalizarDocumentosRec(folder.p, DisplayName(mapi, folder.p), 0);
        }
    }
    CEstadisticas().GuardarContadores(counters_);
    if (window_)
        mailbind::KLTEX_FinalizarAnalisis(window_, W(&record_));
}

} // namespace mailscan
