// Registration with the security centre over the bridge stand-in, whose registry store and
// "supported" setting the tests read and set in this process.
#include "wsc.h"

#include "common/klt2wsc_mod.h"
#include "standin_control.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

namespace {

using namespace guardsvc::wsc;
using Control = int (*)(int, const char*, long long, char*, unsigned);

// The trailing backslash lets a GUID be appended directly, so each product is one subkey named by
// its GUID.
constexpr char kStore[] = "SOFTWARE\\Qimra Software\\Klt2WSC\\Products\\";
constexpr char kAv[] = "{208F4477-D1F0-411A-8D21-0367EC0D3D43}";
constexpr char kSpy[] = "{FE6602D3-1E71-4EBB-B4E3-D1C9CBDAF0A1}";
constexpr char kFw[] = "{7B090DC0-8905-4BAF-8040-FD98A41C8FB8}";

// The fixture keeps its own load of the bridge for a whole test. Controllers created inside a test
// can come and go without resetting what was set through control.
class GsSecurityCentre : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("GUARDSVC_TEST_TIMES", "wsc_retry=10", 1);
        folder = testsupport::install_build();
        // Held here, so the stand-in's settings live across the controller's loads.
        ASSERT_TRUE(KLT2WSC_Inicializar(folder.c_str()));
        // GetModuleHandleA adds no reference, so this handle and the control pointer taken from it
        // are good only until TearDown gives up the load made above.
        HMODULE m = GetModuleHandleA("Klt2WSC.Dll");
        ASSERT_NE(m, nullptr);
        control = reinterpret_cast<Control>(GetProcAddress(m, "Klt2WSC_TestControl"));
        ASSERT_NE(control, nullptr);
    }
    void TearDown() override {
        KLT2WSC_Finalizar();
        unsetenv("GUARDSVC_TEST_TIMES");
    }
    // Only the key's existence counts here; Value looks at what is stored in it.
    static bool Registered(const char* guid) {
        HKEY k;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kStore) + guid).c_str(), 0, KEY_READ,
                          &k) != ERROR_SUCCESS)
            return false;
        RegCloseKey(k);
        return true;
    }
    static DWORD Value(const char* guid, const char* name) {
        // 99 stands for "not there": it is returned when the key is missing and stays in v when
        // the value is. The tests expect 0 or 1, so neither case can pass as a real state.
        DWORD v = 99, size = sizeof v;
        HKEY k;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kStore) + guid).c_str(), 0, KEY_READ,
                          &k) != ERROR_SUCCESS)
            return 99;
        RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
        RegCloseKey(k);
        return v;
    }
    // The texts are fixed, so two controllers given Basic with the same arguments describe the
    // same product. A test that needs a mismatch changes one field afterwards.
    static Product Basic(bool av, bool fw, uint32_t os) {
        Product p;
        p.antivirusInstalled = av;
        p.firewallInstalled = fw;
        p.osCode = os;
        p.company = "Qimra Security";
        p.version = "1.2.3";
        p.application = "Qimra Shield Basic";
        p.firewallApplication = "Qimra Shield Basic Firewall";
        return p;
    }

    testsupport::TempRoot root;
    std::string folder;
    Control control = nullptr;
    // Controllers receive the address of this flag, not its value, so a test sets it before the
    // calls that should see it.
    std::atomic<bool> stop{false};
};

TEST_F(GsSecurityCentre, RegistersThenRefreshesAndAQueryFindsItAgain) {
    control(STANDIN_SET, "supported", 7, nullptr, 0);
    SecurityCentre c(folder, &stop);
    EXPECT_FALSE(c.Ready());
    c.IniciarWSC(Basic(true, true, 1024));
    ASSERT_TRUE(c.Ready());
    for (const char* g : {kAv, kSpy, kFw}) {
        EXPECT_TRUE(Registered(g)) << g;
        EXPECT_EQ(Value(g, "Enabled"), 1u) << g;
    }
    // Only the second state is true, and only the antivirus entry's Enabled stays 1. Its UpToDate
    // falls to 0 independently of that.
    c.RefrescarWSC(States{false, true, false, false});
    EXPECT_EQ(Value(kAv, "UpToDate"), 0u);
    EXPECT_EQ(Value(kAv, "Enabled"), 1u);
    EXPECT_EQ(Value(kSpy, "Enabled"), 0u);
    EXPECT_EQ(Value(kFw, "Enabled"), 0u);
    // The same texts registered: a query answers registered.
    EXPECT_EQ(c.AccionWSC(1, 3), eWSCRegistrado);
    // Another version: registered badly.
    SecurityCentre newer(folder, &stop);
    Product p = Basic(true, true, 1024);
    p.version = "2.0";
    newer.IniciarWSC(p); // updates the states
    EXPECT_EQ(newer.AccionWSC(1, 3), eWSCMalRegistrado);
}

TEST_F(GsSecurityCentre, FirewallOnlyProductRegistersTheFirewallAlone) {
    control(STANDIN_SET, "supported", 7, nullptr, 0);
    SecurityCentre c(folder, &stop);
    c.IniciarWSC(Basic(false, true, 1024));
    EXPECT_FALSE(Registered(kAv));
    EXPECT_FALSE(Registered(kSpy));
    EXPECT_TRUE(Registered(kFw));
}

TEST_F(GsSecurityCentre, NothingSupportedOrStoppedRegistersNothing) {
    control(STANDIN_SET, "supported", 0, nullptr, 0);
    SecurityCentre c(folder, &stop);
    c.IniciarWSC(Basic(true, true, 1024));
    EXPECT_FALSE(Registered(kAv));
    // A refresh must not create entries that the first registration left out.
    c.RefrescarWSC(States{true, true, true, true});
    EXPECT_FALSE(Registered(kAv));
    // Support is switched back on so that the stop flag is the only thing left that can prevent
    // registration.
    control(STANDIN_SET, "supported", 7, nullptr, 0);
    stop = true;
    SecurityCentre stopped(folder, &stop);
    stopped.IniciarWSC(Basic(true, true, 1024));
    EXPECT_FALSE(Registered(kAv));
}

TEST(GsSecurityCentreDate, UpToDateStrictlyBelowThreeDays) {
    // Times are in seconds: three days are 3 * 86400 = 259200, so an age of 259199 still passes
    // and 259200 does not. A date of 0 gives an age of the whole of now, far over the limit.
    const uint64_t now = 13350000000ull;
    EXPECT_TRUE(UpToDate(now - 259199, now));
    EXPECT_FALSE(UpToDate(now - 259200, now));
    EXPECT_TRUE(UpToDate(now, now));
    EXPECT_FALSE(UpToDate(0, now));
}

} // namespace
