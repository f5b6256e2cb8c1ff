// The commands object: the menu entry and toolbar buttons of a viewer, the commands they run,
// their help texts and button records.
#include "entry/extension.h"
#include "entry/process_state.h"
#include "entry/workers.h"

#include "mailstorescan/bindings.h"
#include "mailstorescan/client.h"
#include "mailstorescan/product_values.h"
#include "mailstorescan/translation.h"

#include <cstdio>
#include <cstring>

namespace mailentry {

namespace {

// These values index kBitmaps, kDescriptions, kHelp and buttons_ alike, so a new command needs an
// entry at the same place in each, and the literal 4 in the loops below must grow with them.
enum { kScan, kConfigure, kSpam, kNotSpam };
// Bounds of what the viewer's selection may hand over: items, and bytes of one entry ID.
constexpr ULONG kMaxSelection = 100000, kMaxEntryId = 4096;
// Bitmaps by mail-client version code: code 1, code 6, any other.
const int kBitmaps[4][3] = {{131, 137, 104}, {133, 140, 106}, {134, 139, 110}, {132, 138, 111}};
// QueryButtonInfo hands these out. The scan button gets this fixed text there, while the menu
// entry and the help text name the product through ScanText.
const char* const kDescriptions[4] = {"Lanzar analisis inmediato", "Configurar antivirus",
                                      "Clasificar como SPAM.", "Clasificar como no SPAM"};
// The scan entry is null because QueryHelpText builds that text with ScanText. Passing
// kHelp[kScan] to the translation would pass a null pointer.
const char* const kHelp[4] = {nullptr, "Configurar antivirus", "Clasificar como SPAM",
                              "Clasificar como no SPAM"};

// Writes nothing when the caller gives no buffer or a size of 0. A longer value is cut to size - 1
// characters and stays NUL-ended.
void Copy(char* text, UINT size, const char* value) {
    if (text && size)
        std::snprintf(text, size, "%s", value);
}

// Gives an empty string for a missing key, a missing value, another type than REG_SZ or a value
// that does not fit, so the caller needs only one test before it falls back to a fixed name.
std::string RegistryText(const char* keyName, const char* value) {
    HKEY key = nullptr;
    char buffer[260] = "";
    // One byte is held back and the buffer starts zeroed, so a registry string stored without its
    // NUL still ends inside the buffer.
    DWORD size = sizeof buffer - 1, type = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::string();
    bool ok = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                               &size) == ERROR_SUCCESS &&
              type == REG_SZ;
    RegCloseKey(key);
    return ok ? std::string(buffer) : std::string();
}

bool ProductIdIsOne() {
    HKEY key = nullptr;
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMailProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    // The type is tested as well as the number: a PRODUCT_ID stored as the string "1" does not
    // count.
    bool ok = RegQueryValueExA(key, "PRODUCT_ID", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                               &size) == ERROR_SUCCESS &&
              type == REG_DWORD && value == 1;
    RegCloseKey(key);
    return ok;
}

// "Analizar con <product>"; false when the product code has no name.
bool ScanText(char* out, size_t size) {
    const char* name = NombreProducto();
    // Null and empty both mean that no name is configured. Codes 1, 2 and 4 then use a fallback,
    // while code 3 ignores the configured name.
    bool named = name && *name;
    std::string product;
    switch (Process().productCode) {
    case 1:
        product = named ? name : "Antivirus";
        break;
    case 2:
        product = named ? name : "Qimra Workplace Shield";
        break;
    case 3:
        product = "Nyra";
        break;
    case 4:
        // Three sources in order: the configured name, the registry value, then a fixed name. An
        // empty registry result leads to the last one.
        product = named ? name : RegistryText(kSoftwareSetupKey, "LProductName");
        if (product.empty())
            product = "Qimra Fleet Shield";
        break;
    default:
        return false;
    }
    char format[260];
    const char* translated = TraducirTexto("Analizar con %s", format, sizeof format);
    // The translation is data, never a format: only its first "%s" is replaced.
    std::string text = translated;
    // With the product "Antivirus" the text "Analizar con %s" becomes "Analizar con Antivirus". A
    // translation without "%s" is used unchanged, and a "%s" inside the product name is not
    // expanded.
    size_t at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, product);
    std::snprintf(out, size, "%s", text.c_str());
    return true;
}

// Column 0 is for version code 1, column 1 for code 6 and column 2 for the rest, including 0 for
// an unknown version. The configure button (row 1) thus gets 140 with code 6 and 106 with code 4.
int BitmapFor(int button) {
    int code = Process().clientVersion;
    return kBitmaps[button][code == 1 ? 0 : code == 6 ? 1 : 2];
}

} // namespace

STDMETHODIMP CKLTExchCommands::QueryInterface(REFIID iid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IExchExtCommands))
        return E_NOINTERFACE;
    // The reference is taken before the pointer is handed out, so the caller owns one and must
    // release it.
    AddRef();
    *out = static_cast<IExchExtCommands*>(this);
    return S_OK;
}

STDMETHODIMP CKLTExchCommands::InstallCommands(IExchExtCallback* callback, HWND, HMENU,
                                               UINT* firstCommand, TBENTRY* toolbars, UINT count,
                                               ULONG) {
    try {
        // context_ is set by CKLTExch::Install, which must therefore run first; until then it is 0
        // and the viewer test fails.
        if (context_ != EECONTEXT_VIEWER || !callback || !firstCommand)
            return S_FALSE;
        auto& p = Process();
        HMENU menu = nullptr;
        // Asks for the menu that holds command 134, so the entry is appended to that menu. The
        // result is kept because it is also what this method returns at the end.
        HRESULT result = callback->GetMenuPos(134, &menu, nullptr, nullptr, 0);
        if (SUCCEEDED(result) && menu) {
            char text[260] = "";
            ScanText(text, sizeof text);
            AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
            // The id is used here but not yet taken. When the buttons are added, add(kScan) takes
            // the same number, so the menu entry and the scan button reach the same case in
            // DoCommand.
            AppendMenuA(menu, MF_STRING, *firstCommand, text);
        }
        TBENTRY* standard = nullptr;
        // Searches from the end, so the last standard toolbar wins if several are listed. Counting
        // down to i > 0 and reading i - 1 keeps the unsigned index from wrapping when count is 0.
        for (UINT i = count; toolbars && i > 0; --i)
            if (toolbars[i - 1].tbid == EETBID_STANDARD) {
                standard = &toolbars[i - 1];
                break;
            }
        p.productIdOne = ProductIdIsOne();
        // Product code 3 gets the menu entry but no buttons. The same exit serves a viewer without
        // a standard toolbar.
        if (!standard || p.productCode == 3)
            return result;
        toolbar_ = standard->hwnd;
        p.toolbar = standard->hwnd;
        // Takes the next command id and button index and advances the client's own counters.
        // Starting from id 100 and index 5, scan gets 100 and 5, the next button added gets 101
        // and 6, and the client finds the counters past the last one used.
        auto add = [&](int which) {
            Button& b = buttons_[which];
            b.command = (*firstCommand)++;
            b.index = standard->itbbBase++;
            TBADDBITMAP bitmap{reinterpret_cast<HINSTANCE>(p.module), UINT_PTR(BitmapFor(which))};
            // TB_ADDBITMAP returns the index of the new image in the toolbar's list. That index,
            // not the resource number, is what QueryButtonInfo must report.
            b.bitmap = int(SendMessageA(toolbar_, TB_ADDBITMAP, 1, LPARAM(&bitmap)));
            b.present = true;
        };
        add(kScan);
        // Product code 4 ends up with the scan button alone. Code 1 gets four buttons, or three
        // without configure when PRODUCT_ID is 1.
        if (!p.productIdOne && p.productCode != 4)
            add(kConfigure);
        if (p.productCode != 4) {
            add(kSpam);
            add(kNotSpam);
        }
        return result;
    } catch (...) {
        return S_FALSE;
    }
}

STDMETHODIMP CKLTExchCommands::DoCommand(IExchExtCallback* callback, UINT command) {
    try {
        if (context_ != EECONTEXT_VIEWER || !callback)
            return S_FALSE;
        auto& p = Process();
        int which = -1;
        // The present flag is needed because an absent button keeps command 0 and would otherwise
        // match a command of 0.
        for (int i = 0; i < 4; ++i)
            if (buttons_[i].present && buttons_[i].command == command)
                which = i;
        switch (which) {
        case kScan: {
            // Cleared before the worker is started: clearing it afterwards could wipe out a signal
            // already given, and the wait below would not end.
            p.scanStarted = false;
            auto request = std::make_unique<Request>();
            void* session = nullptr;
            void* store = nullptr;
            void* object = nullptr;
            if (SUCCEEDED(callback->GetSession(&session, nullptr)) && session)
                request->session = static_cast<const char*>(session);
            if (SUCCEEDED(callback->GetObject(&store, &object)) && object)
                request->object = static_cast<const char*>(object);
            if (store)
                request->store = static_cast<const char*>(store);
            ULONG count = 0;
            // Items past the first 100000 are left out. An item that cannot be read, has no ID or
            // has an ID over 4096 bytes is skipped, and the rest of the selection still goes
            // through.
            if (SUCCEEDED(callback->GetSelectionCount(&count)))
                for (ULONG i = 0; i < count && i < kMaxSelection; ++i) {
                    ULONG size = 0, type = 0;
                    void* id = nullptr;
                    if (FAILED(callback->GetSelectionItem(i, &size, &id, &type, nullptr, 0, nullptr,
                                                          0)) ||
                        !id || size == 0 || size > kMaxEntryId)
                        continue;
                    // Entry IDs are binary, so the string is built from pointer and size; a zero
                    // byte inside the ID does not cut it short.
                    request->selection.push_back(
                        {uint32_t(type), std::string(static_cast<const char*>(id), size)});
                }
            request->kind = 1;
            request->command = command;
            // When no worker could be started nobody else would raise the flag, so it is raised
            // here to let the wait loop end.
            if (!IniciarHiloAnalizar(std::move(request)))
                p.scanStarted = true;
            // Holds the client's call until the flag is up, looking every 50 ms.
            while (!p.scanStarted)
                Sleep(50);
            return S_OK;
        }
        case kConfigure:
            mailbind::KLTEX_MostrarConfiguracion(0);
            return S_OK;
        case kSpam:
        case kNotSpam: {
            // Both are null while no load is in place, and the client below needs both.
            if (!p.system || !p.config)
                return S_FALSE;
            void* store = nullptr;
            void* object = nullptr;
            if (FAILED(callback->GetObject(&store, &object)) || !object)
                return S_FALSE;
            // Declared before the client, so it is destroyed after it and block->bytes stays valid
            // for the client's whole life.
            auto block = std::make_unique<mailcfg::MailClientConfig>();
            p.config->ObtenerConfiguracionAnalisis(block.get(), false);
            mailscan::CCliente client(p.system, mailscan::kSpamCommand, mailscan::kNoEvent,
                                      block->bytes, p.productCode);
            auto* message = static_cast<KltexMessageRef*>(object);
            if (which == kSpam)
                client.ClassifyAsSPAM(message);
            else
                client.ClassifyAsValid(message);
            return S_FALSE;
        }
        default:
            return S_FALSE;
        }
    } catch (...) {
        return S_FALSE;
    }
}

STDMETHODIMP CKLTExchCommands::QueryHelpText(UINT command, ULONG, char* text, UINT size) {
    try {
        if (context_ != EECONTEXT_VIEWER)
            return S_FALSE;
        for (int i = 0; i < 4; ++i) {
            if (!buttons_[i].present || buttons_[i].command != command)
                continue;
            char buffer[260] = "";
            // Only the scan text depends on the product. If its code has no name, ScanText returns
            // false and the caller's buffer is left as it was.
            if (i != kScan)
                Copy(text, size, TraducirTexto(kHelp[i], buffer, sizeof buffer));
            else if (ScanText(buffer, sizeof buffer))
                Copy(text, size, buffer);
        }
        return S_OK;
    } catch (...) {
        return S_FALSE;
    }
}

STDMETHODIMP CKLTExchCommands::QueryButtonInfo(ULONG toolbarId, UINT button, TBBUTTON* record,
                                               char* text, UINT size, ULONG) {
    try {
        if (context_ != EECONTEXT_VIEWER || toolbarId != EETBID_STANDARD || !record)
            return S_FALSE;
        // Matches on the toolbar position given out by InstallCommands, not on the command id.
        // S_FALSE after the loop says that the button is not one of these.
        for (int i = 0; i < 4; ++i) {
            const Button& b = buttons_[i];
            if (!b.present || b.index != button)
                continue;
            std::memset(record, 0, sizeof *record);
            record->iBitmap = b.bitmap;
            record->idCommand = int(b.command);
            record->fsState = TBSTATE_ENABLED;
            record->fsStyle = TBSTYLE_BUTTON;
            // -1 stands for no label string, since index 0 would name the toolbar's first string.
            record->iString = -1;
            char buffer[260];
            Copy(text, size, TraducirTexto(kDescriptions[i], buffer, sizeof buffer));
            return S_OK;
        }
        return S_FALSE;
    } catch (...) {
        return S_FALSE;
    }
}

} // namespace mailentry
