// The extension's entry over recording companions: the process-wide load by missing library
// (a stopped load leaves nothing bound, the next object loads once and afresh), the unload of
// the last object, the interfaces, Install by context and client build, and the events of an
// object whose load failed.
#include "mailstorescan/bindings.h"
#include "mailstorescan/exchext.h"
#include "mailstorescan/translation.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
// Ends with a backslash so file names can be appended directly; the registry values written in
// SetUp name the same folder without it.
const std::string kFolder = "C:\\Shield\\";

// One companion: `variant` is the subfolder of testlibs/mail it is copied from, and `file` is both
// its name in the product folder and the module name looked up afterwards.
struct Library {
    const char* variant;
    const char* file;
};
// Shared by InstallAllBut and ExpectNothingBound, so a library added here is both installed and
// checked for unloading. MailStorePlug.DLL is not in the list; the button test installs it itself.
const std::vector<Library> kLibraries = {
    {"mailapi", "Kltexcom.dll"}, {"engine", "EngineAccess.dll"}, {"aurexch", "AUREXCH.DLL"},
    {"excfg", "KLTEXCFG.DLL"},   {"lingo", "Lingo5.dll"},        {"mbldr", "vrxmbldr.dll"},
    {"counters", "KltCntrs.dll"}};

// A client callback of a given build version; everything else fails.
class Callback : public IExchExtCallback {
public:
    // The tests keep this object on the stack. AddRef and Release answer a constant 1 and free
    // nothing, so it has to outlive the calls that receive it.
    explicit Callback(ULONG version) : version_(version) {}
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // The flags are ignored: the same version comes back whichever kind is asked for.
    STDMETHODIMP GetVersion(ULONG* version, ULONG) override {
        *version = version_;
        return S_OK;
    }
    STDMETHODIMP GetWindow(HWND*) override { return E_FAIL; }
    STDMETHODIMP GetMenu(HMENU*) override { return E_FAIL; }
    STDMETHODIMP GetToolbar(ULONG, HWND*) override { return E_FAIL; }
    STDMETHODIMP GetSession(void**, void**) override { return E_FAIL; }
    // Counts the request and then refuses it. An event that tries to scan therefore shows up as
    // one more in `objects`, with no real message needed.
    STDMETHODIMP GetObject(void**, void**) override {
        ++objects;
        return E_FAIL;
    }
    STDMETHODIMP GetSelectionCount(ULONG*) override { return E_FAIL; }
    STDMETHODIMP GetSelectionItem(ULONG, ULONG*, void**, ULONG*, char*, ULONG, ULONG*,
                                  ULONG) override {
        return E_FAIL;
    }
    // Succeeds for command 134 alone, and only after a test has set `menu`. The other outputs are
    // left unwritten.
    STDMETHODIMP GetMenuPos(ULONG command, HMENU* m, ULONG*, ULONG*, ULONG) override {
        if (command != 134 || !menu || !m)
            return E_FAIL;
        *m = menu;
        return S_OK;
    }
    STDMETHODIMP GetSharedExtsDir(char*, ULONG, ULONG) override { return E_FAIL; }
    STDMETHODIMP GetRecipients(void**) override { return E_FAIL; }
    STDMETHODIMP SetRecipients(void*) override { return E_FAIL; }
    STDMETHODIMP GetNewMessageSite(ULONG, void*, void*, void**, void**, void**, ULONG) override {
        return E_FAIL;
    }
    STDMETHODIMP RegisterModeless(void*, ULONG*) override { return E_FAIL; }
    STDMETHODIMP ChooseFolder(void**, void**, ULONG*, char*, ULONG, ULONG) override {
        return E_FAIL;
    }
    int objects = 0;
    // Owned by the test, which creates it before InstallCommands and destroys it afterwards; while
    // it is null, GetMenuPos fails.
    HMENU menu = nullptr;

private:
    ULONG version_;
};

// Gives each test its own machine root with an empty product folder and the registry values that
// point to it. The load count belongs to the process rather than the fixture, so it has to be
// brought back to zero between tests.
class MailEntry : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root.host(kFolder));
        testsupport::reg_sz("HKLM\\Software\\Qimra Software\\Qimra Mail Shield", "PATH",
                            "C:\\Shield");
        // The translation library is found in the product's folder.
        testsupport::reg_sz("HKLM\\Software\\Qimra Software\\Setup", "Path", "C:\\Shield");
    }
    // A failed ASSERT leaves a test before its Release calls. Undoing the remaining loads one by
    // one keeps them from being counted in the next test of the same process.
    void TearDown() override {
        while (CuentaCargas())
            DescargarLibrerias();
    }
    void Install(const Library& l) {
        fs::copy_file(testsupport::tests_bin_dir() + "/testlibs/mail/" + l.variant + "/" + l.file,
                      root.host(kFolder + l.file), fs::copy_options::overwrite_existing);
    }
    // A null `missing` installs the whole list. The comparison is case-sensitive, so the name must
    // be spelled as in kLibraries. Files already in the folder are not removed, which is why
    // callers clear it before leaving one out.
    void InstallAllBut(const char* missing) {
        for (const auto& l : kLibraries)
            if (!missing || std::string(l.file) != missing)
                Install(l);
    }
    // Nothing of a load stays: no companion module, no progress reference, no translation.
    void ExpectNothingBound(const std::string& label) {
        for (const auto& l : kLibraries)
            EXPECT_EQ(GetModuleHandleA(l.file), nullptr) << label << ": " << l.file;
        EXPECT_EQ(KltExReferences(), 0u) << label;
        EXPECT_EQ(ManejadorTraduccion(), 0) << label;
        EXPECT_EQ(SistemaAnalisis(), nullptr) << label;
    }
    // Asks the recording library itself how many calls it has noted. The answer is -1 when the
    // module is not loaded or lacks the export, which keeps that apart from a loaded library with
    // 0 calls. GetModuleHandleA adds no reference, so asking does not keep the module loaded.
    static int Count(const char* file) {
        HMODULE m = GetModuleHandleA(file);
        auto count =
            m ? reinterpret_cast<int (*)()>(GetProcAddress(m, "Recording_Count")) : nullptr;
        return count ? count() : -1;
    }

    testsupport::TempRoot root;
};

TEST_F(MailEntry, AStoppedLoadUnbindsWhatItBoundAndTheNextObjectLoadsOnce) {
    // Each library whose absence stops the load; the counters library does not.
    const std::vector<std::pair<const char*, int>> cases = {
        {"Kltexcom.dll", 0}, {"EngineAccess.dll", 0}, {"AUREXCH.DLL", 0}, {"KLTEXCFG.DLL", 0},
        {"Lingo5.dll", 0},   {"vrxmbldr.dll", 0},     {"KltCntrs.dll", 1}};
    for (const auto& [missing, loaded] : cases) {
        // Without this, the library left out now would still be there from the previous case, and
        // the load would not stop.
        fs::remove_all(root.host(kFolder));
        fs::create_directories(root.host(kFolder));
        InstallAllBut(missing);
        EXPECT_EQ(CargarLibrerias(), loaded) << missing;
        if (loaded) {
            EXPECT_EQ(CuentaCargas(), 1u);
            EXPECT_NE(SistemaAnalisis(), nullptr);
            // One unload balances the one successful load; the stopped loads in the other branch
            // are not counted and need none.
            DescargarLibrerias();
        } else {
            EXPECT_EQ(CuentaCargas(), 0u) << missing;
        }
        ExpectNothingBound(missing);
    }

    // A first object whose load stops at the message builder, then a second with it present:
    // one load, one initialisation of the configuration library, one progress reference.
    fs::remove_all(root.host(kFolder));
    fs::create_directories(root.host(kFolder));
    InstallAllBut("vrxmbldr.dll");
    // The entry still hands out an object when its load stops, so the client gets a valid pointer
    // while the load count stays 0.
    IExchExt* first = ExchEntryPoint();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(CuentaCargas(), 0u);
    Install({"mbldr", "vrxmbldr.dll"});
    IExchExt* second = ExchEntryPoint();
    IExchExt* third = ExchEntryPoint();
    // The second and third objects are counted, the first is not: three objects, count 2. The
    // third only raises the count, so the progress reference and the initialisation count below
    // stay at 1.
    EXPECT_EQ(CuentaCargas(), 2u);
    EXPECT_EQ(KltExReferences(), 1u);
    EXPECT_EQ(Count("KLTEXCFG.DLL"), 1) << "KLTEXCFG_Initialize once";
    // The failed object's release takes nothing from the loaded ones.
    EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(CuentaCargas(), 2u);
    EXPECT_NE(GetModuleHandleA("EngineAccess.dll"), nullptr);
    // Takes the count from 2 to 1, so the companions must stay bound; the third release takes it
    // to 0 and unbinds them.
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_NE(GetModuleHandleA("EngineAccess.dll"), nullptr);
    EXPECT_EQ(third->Release(), 0u);
    EXPECT_EQ(CuentaCargas(), 0u);
    ExpectNothingBound("after the last release");
}

TEST_F(MailEntry, InterfacesAndInstallByContextAndClientBuild) {
    InstallAllBut(nullptr);
    IExchExt* ext = ExchEntryPoint();
    ASSERT_NE(ext, nullptr);
    struct Iface {
        const IID* iid;
        bool offered;
    };
    for (const Iface& c :
         {Iface{&IID_IUnknown, true}, Iface{&IID_IExchExt, true},
          Iface{&IID_IExchExtCommands, true}, Iface{&IID_IExchExtSessionEvents, true},
          Iface{&IID_IExchExtMessageEvents, true}, Iface{&IID_IExchExtPropertySheets, false},
          Iface{&IID_IExchExtCallback, false}}) {
        // Starts as a non-null value so that the check below proves a refused query clears the
        // pointer, rather than finding a null that was there before.
        void* out = reinterpret_cast<void*>(1);
        HRESULT hr = ext->QueryInterface(*c.iid, &out);
        EXPECT_EQ(hr, c.offered ? S_OK : E_NOINTERFACE);
        EXPECT_EQ(out != nullptr, c.offered);
        if (out)
            static_cast<IUnknown*>(out)->Release();
    }
    // The session events answer no interface at all.
    IExchExtSessionEvents* session = nullptr;
    ASSERT_EQ(ext->QueryInterface(IID_IExchExtSessionEvents, reinterpret_cast<void**>(&session)),
              S_OK);
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(session->QueryInterface(IID_IUnknown, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    session->Release();

    // `version` is what the callback reports and `context` is what Install is given; both must be
    // acceptable for S_OK.
    struct Case {
        ULONG version, context;
        HRESULT result;
    };
    // Only the high word, 0x000D, has to match: 0x000DFFFF is accepted in context 2, while
    // 0x000C1234 and 0x000E0000 are refused there. With a matching build, contexts 2, 6, 7 and 12
    // are accepted and 0, 3, 4, 5 and 13 refused.
    const ULONG build = 0x000D0000u;
    for (const Case& c :
         {Case{0x000C1234u, 2, S_FALSE}, Case{0x000E0000u, 2, S_FALSE},
          Case{build | 0xFFFFu, 2, S_OK}, Case{build, 0, S_FALSE}, Case{build, 3, S_FALSE},
          Case{build, 4, S_FALSE}, Case{build, 5, S_FALSE}, Case{build, 6, S_OK},
          Case{build, 7, S_OK}, Case{build, 12, S_OK}, Case{build, 13, S_FALSE}}) {
        // A new callback for each case, but the same extension object throughout, so an earlier
        // refusal or success must not influence a later Install.
        Callback callback(c.version);
        EXPECT_EQ(ext->Install(&callback, c.context, 0), c.result)
            << std::hex << c.version << " context " << c.context;
    }
    ext->Release();
    EXPECT_EQ(CuentaCargas(), 0u);
}

TEST_F(MailEntry, EventsOfAnObjectWhoseLoadFailedScanNothing) {
    IExchExt* ext = ExchEntryPoint(); // an empty install folder
    ASSERT_NE(ext, nullptr);
    IExchExtMessageEvents* events = nullptr;
    ASSERT_EQ(ext->QueryInterface(IID_IExchExtMessageEvents, reinterpret_cast<void**>(&events)),
              S_OK);
    Callback callback(0x000D0000u);
    EXPECT_EQ(events->OnRead(&callback), S_FALSE);
    EXPECT_EQ(events->OnSubmit(&callback), S_FALSE);
    EXPECT_EQ(events->OnWriteComplete(&callback, 0), S_FALSE);
    // A non-zero flag is answered S_OK even without a load, so this result does not depend on the
    // analysis system.
    EXPECT_EQ(events->OnWriteComplete(&callback, 1), S_OK);
    EXPECT_EQ(callback.objects, 0) << "no analysis system: the message is not even asked for";
    events->Release();
    ext->Release();
}

// Runs the events in one sequence on one object, because the answer to a write completion depends
// on whether a submit came before it.
TEST_F(MailEntry, EventTableOfALoadedObject) {
    InstallAllBut(nullptr);
    IExchExt* ext = ExchEntryPoint();
    ASSERT_EQ(CuentaCargas(), 1u);
    IExchExtMessageEvents* events = nullptr;
    IExchExtSessionEvents* session = nullptr;
    ASSERT_EQ(ext->QueryInterface(IID_IExchExtMessageEvents, reinterpret_cast<void**>(&events)),
              S_OK);
    ASSERT_EQ(ext->QueryInterface(IID_IExchExtSessionEvents, reinterpret_cast<void**>(&session)),
              S_OK);
    // The callback gives no message, so each scanning event shows as one object request.
    Callback cb(0x000D0000u);
    struct Step {
        const char* name;
        // The lambdas capture the interfaces and the callback by reference, so the interfaces may
        // be released only after the loop has run all steps.
        std::function<HRESULT()> call;
        HRESULT result;
        int objects; // requests so far
    };
    // The order matters. The submit makes no request by itself, and the two failed completions
    // leave it pending. The next completion with flag 0 uses it up and brings the total to 1, so
    // the one after stays at 1. Two reads make 3 and the delivery makes 4.
    const std::vector<Step> steps = {
        {"write complete without a submit", [&] { return events->OnWriteComplete(&cb, 0); },
         S_FALSE, 0},
        {"submit", [&] { return events->OnSubmit(&cb); }, S_FALSE, 0},
        {"write failed", [&] { return events->OnWriteComplete(&cb, EEME_FAILED); }, S_OK, 0},
        {"write complete failed",
         [&] { return events->OnWriteComplete(&cb, EEME_COMPLETE_FAILED); }, S_OK, 0},
        {"write complete after the submit", [&] { return events->OnWriteComplete(&cb, 0); },
         S_FALSE, 1},
        {"the submit is consumed", [&] { return events->OnWriteComplete(&cb, 0); }, S_FALSE, 1},
        {"read", [&] { return events->OnRead(&cb); }, S_FALSE, 2},
        {"read again", [&] { return events->OnRead(&cb); }, S_FALSE, 3},
        {"read complete", [&] { return events->OnReadComplete(&cb, 0); }, S_FALSE, 3},
        {"write", [&] { return events->OnWrite(&cb); }, S_FALSE, 3},
        {"check names", [&] { return events->OnCheckNames(&cb); }, S_FALSE, 3},
        {"check names complete", [&] { return events->OnCheckNamesComplete(&cb, 0); }, S_FALSE, 3},
        {"delivery", [&] { return session->OnDelivery(&cb); }, S_FALSE, 4},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.call(), s.result) << s.name;
        EXPECT_EQ(cb.objects, s.objects) << s.name;
    }
    events->Release();
    session->Release();
    ext->Release();
}

// The standard toolbar: records the bitmap of each TB_ADDBITMAP and answers its index.
std::vector<UINT_PTR> gBitmaps;
// A window procedure has no access to the fixture, so the bitmaps go to a global that the test
// clears before each case.
LRESULT CALLBACK ToolbarProc(HWND w, UINT message, WPARAM wp, LPARAM lp) {
    if (message == TB_ADDBITMAP) {
        gBitmaps.push_back(reinterpret_cast<const TBADDBITMAP*>(lp)->nID);
        // The size is taken after the push, so the first bitmap is answered with 41, the second
        // with 42, and so on. Starting away from 0 shows that buttons use the returned index.
        return LRESULT(gBitmaps.size() + 40);
    }
    return DefWindowProcA(w, message, wp, lp);
}

TEST_F(MailEntry, ButtonsAndBitmapsByProductCode) {
    InstallAllBut(nullptr);
    Install({"plug", "MailStorePlug.DLL"});
    WNDCLASSA wc{};
    wc.lpfnWndProc = ToolbarProc;
    wc.lpszClassName = "MailEntryToolbar";
    RegisterClassA(&wc);
    HWND toolbar = CreateWindowExA(0, "MailEntryToolbar", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   nullptr, nullptr);
    ASSERT_NE(toolbar, nullptr);
    // `bitmaps` and `descriptions` run in parallel: entry i of both belongs to the same button.
    struct Case {
        int productId; // -1: no value
        std::vector<UINT_PTR> bitmaps;
        std::vector<std::string> descriptions;
    };
    // The case without a value must come first. Later cases write PRODUCT_ID and nothing deletes
    // it, so a -1 placed after them would run with the previous code.
    const std::vector<Case> cases = {
        {-1,
         {104, 106, 110, 111},
         {"Lanzar analisis inmediato", "Configurar antivirus", "Clasificar como SPAM.",
          "Clasificar como no SPAM"}},
        {1,
         {104, 110, 111},
         {"Lanzar analisis inmediato", "Clasificar como SPAM.", "Clasificar como no SPAM"}},
        {2, {}, {}}, // the web-administered product: the menu entry alone
        {8, {104}, {"Lanzar analisis inmediato"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.productId);
        const std::string key = "HKLM\\Software\\Qimra Software\\Qimra Shield Basic";
        if (c.productId >= 0)
            testsupport::reg_dword(key, "PRODUCT_ID", unsigned(c.productId));
        gBitmaps.clear();
        IExchExt* ext = ExchEntryPoint();
        ASSERT_EQ(CuentaCargas(), 1u);
        Callback cb(0x000D0000u);
        cb.menu = CreateMenu();
        IExchExtCommands* commands = nullptr;
        ASSERT_EQ(ext->QueryInterface(IID_IExchExtCommands, reinterpret_cast<void**>(&commands)),
                  S_OK);
        // Passed in as the first free command and moved on by one per button: 1004 in the first
        // case, 1003 for code 1, 1000 for code 2 and 1001 for code 8.
        UINT first = 1000;
        // The first entry has no toolbar window and must add nothing. The standard toolbar's
        // buttons start at index 20, which the queries below build on.
        TBENTRY bars[2] = {{nullptr, 2, 0, 0}, {toolbar, EETBID_STANDARD, 0, 20}};
        // This refused call must also leave no trace: a bitmap added or a command taken here would
        // break the exact checks after the second call.
        EXPECT_EQ(commands->InstallCommands(&cb, nullptr, nullptr, &first, bars, 2, 0), S_FALSE)
            << "outside the viewer context";
        ASSERT_EQ(ext->Install(&cb, EECONTEXT_VIEWER, 0), S_OK);
        EXPECT_EQ(commands->InstallCommands(&cb, nullptr, nullptr, &first, bars, 2, 0), S_OK);
        EXPECT_EQ(gBitmaps, c.bitmaps);
        EXPECT_EQ(first, 1000u + c.bitmaps.size());
        ASSERT_EQ(GetMenuItemCount(cb.menu), 2) << "a separator and the scan entry";
        EXPECT_EQ(GetMenuItemID(cb.menu, 1), 1000u);
        for (size_t i = 0; i < c.descriptions.size(); ++i) {
            TBBUTTON button{};
            char text[128] = "";
            ASSERT_EQ(commands->QueryButtonInfo(EETBID_STANDARD, UINT(20 + i), &button, text,
                                                sizeof text, 0),
                      S_OK);
            // For i = 1, button 21 has image 42 and command 1001, which ties toolbar position,
            // recorded bitmap and command number together.
            EXPECT_EQ(button.iBitmap, int(41 + i));
            EXPECT_EQ(button.idCommand, int(1000 + i));
            EXPECT_EQ(button.iString, -1);
            // The recording translation library brackets what it translates.
            EXPECT_EQ(std::string(text), "[" + c.descriptions[i] + "]");
        }
        TBBUTTON button{};
        // One past the last button is refused; for code 2, which has no buttons, that is already
        // index 20.
        EXPECT_EQ(commands->QueryButtonInfo(EETBID_STANDARD, UINT(20 + c.descriptions.size()),
                                            &button, nullptr, 0, 0),
                  S_FALSE);
        commands->Release();
        DestroyMenu(cb.menu);
        ext->Release();
        // The next case needs a count of 0 here, so that its object starts a new load under its
        // own product code.
        ASSERT_EQ(CuentaCargas(), 0u);
    }
    DestroyWindow(toolbar);
}

TEST(MailEntryVersion, ClientVersionCodeByProductVersion) {
    struct Case {
        DWORD ms, ls;
        int code;
    };
    // The high word of `ms` selects the code. For 12, the high word of `ls` decides as well:
    // 0x1843 gives 6, and from 0x1844 on it is 7. The values 7 and 13 on either side give 0.
    for (const Case& c : {Case{0x00080000u, 0, 1}, Case{0x00090000u, 0, 3}, Case{0x000A0000u, 0, 4},
                          Case{0x000B0000u, 0, 5}, Case{0x000C0000u, 0x18430000u, 6},
                          Case{0x000C0000u, 0x18440000u, 7}, Case{0x000C0000u, 0x20000000u, 7},
                          Case{0x000D0000u, 0, 0}, Case{0x00070000u, 0, 0}})
        EXPECT_EQ(VersionDesdeProducto(c.ms, c.ls), c.code) << std::hex << c.ms << " " << c.ls;
}

} // namespace
