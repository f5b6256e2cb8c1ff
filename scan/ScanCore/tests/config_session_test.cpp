// The configuration inside a real session: its pushes travel through the session's bindings
// and the real EngineAccess.dll to the recording analysis libraries, and its paths are
// normalised by the real utility library.
#include "session_fixture.h"

#include "config/config.h"

#include <cstring>

using namespace sessiontest;

namespace {

constexpr const char* kNoCleaningKey = "SOFTWARE\\Qimra Software\\SCSNoLoad";

uintptr_t P(const std::string& bytes) {
    return reinterpret_cast<uintptr_t>(bytes.data());
}
std::string List(std::initializer_list<std::string> members) {
    std::string out;
    for (const auto& m : members)
        out += m + '\0';
    return out + '\0';
}

// The handle, id and value (or text size) of the last call of an outside function.
struct Last {
    intptr_t handle = 0, id = -1, value = -1, size = -1;
};
Last LastCall(const char* name) {
    intptr_t a[9] = {};
    Last l;
    if (ea_rec_last(name, a)) {
        l.handle = a[0];
        l.id = a[1];
        l.value = a[2];
        l.size = a[3];
    }
    return l;
}

class ConfigSessionTest : public SessionTest {
protected:
    int Set(scancore::AnalysisSystem& s, uint32_t id, uintptr_t value) {
        return s.LockConfiguration()->SetAnalysisOption(id, value);
    }
};

TEST_F(ConfigSessionTest, ASessionPushesFileScanningAndCleaningWhenItIsBuilt) {
    auto s = Make();
    // Their load-time pushes: file scanning 3 fixed values and 8 options, cleaning 5 fixed
    // values and 7 options; the antiviral subsystem is not bound yet.
    EXPECT_EQ(ea_rec_count("FSSSetConfigInt"), 11);
    EXPECT_EQ(ea_rec_count("SCSSetConfigInt"), 12);
    EXPECT_EQ(ea_rec_count("AVSSetConfigInt"), 0);
    Last fss = LastCall("FSSSetConfigInt");
    EXPECT_EQ(fss.handle, ea_rec_handle("FSS"));
    EXPECT_EQ(fss.id, 19); // option 1047, the last of the push
    EXPECT_EQ(fss.value, 1);
    EXPECT_EQ(LastCall("SCSSetConfigInt").id, 11); // option 1811
}

TEST_F(ConfigSessionTest, OptionsWaitForTheAntiviralAndThenFollowEveryChange) {
    auto s = Make();
    ASSERT_EQ(Set(*s, 1795, 1), 0);
    EXPECT_EQ(ea_rec_count("AVSSetConfigInt"), 0);
    s->Avs();
    EXPECT_EQ(ea_rec_count("AVSSetConfigInt"), 17);
    Last avs = LastCall("AVSSetConfigInt");
    EXPECT_EQ(avs.handle, ea_rec_handle("AVS"));
    EXPECT_EQ(avs.id, 1007);
    ASSERT_EQ(Set(*s, 1795, 3), 0);
    avs = LastCall("AVSSetConfigInt");
    EXPECT_EQ(avs.id, 9);
    EXPECT_EQ(avs.value, 1);
    ASSERT_EQ(Set(*s, 1799, 1), 0);
    EXPECT_EQ(LastCall("AVSSetConfigInt").id, 37);
    Last scs = LastCall("SCSSetConfigInt");
    EXPECT_EQ(scs.id, 3);
    EXPECT_EQ(scs.value, 1);
}

TEST_F(ConfigSessionTest, ListsReachTheSubsystemsAndTheSetsAreNormalised) {
    auto s = Make();
    ASSERT_EQ(Set(*s, 2053, P(List({"C:\\Temp\\..\\Data"}))), 0);
    Last fss = LastCall("FSSSetConfigString");
    EXPECT_EQ(fss.id, 4);
    EXPECT_EQ(fss.size, 9); // "C:\Data", its NUL and the closing NUL
    ASSERT_EQ(Set(*s, 2055, P(List({"Trojan.Test"}))), 0);
    Last scs = LastCall("SCSSetConfigString");
    EXPECT_EQ(scs.id, 1);
    EXPECT_EQ(scs.size, 13);
    EXPECT_TRUE(s->LockConfiguration()->IsMalwareNameExcluded("trojan.test"));
    ASSERT_EQ(Set(*s, 2054, P(List({"C:\\Windows\\..\\Swap.bin"}))), 0);
    EXPECT_TRUE(s->SystemFiles().count("c:\\swap.bin"));
}

TEST_F(ConfigSessionTest, ContextValuesReachFileScanning) {
    auto s = Make();
    EXPECT_EQ(s->LockConfiguration()->SendContextValue(0, 3), 0);
    Last fss = LastCall("FSSSetConfigInt");
    EXPECT_EQ(fss.id, 18);
    EXPECT_EQ(fss.value, 3);
    EXPECT_EQ(s->LockConfiguration()->SendContextValue(1, 4), 0);
    EXPECT_EQ(LastCall("SCSSetConfigInt").id, 23);
}

TEST_F(ConfigSessionTest, CountersOptionAnswersWhatTheBindingFound) {
    auto s = Make();
    EXPECT_EQ(Set(*s, 0x6001, 1), 0x2000007E); // no counters library in the folder
    EXPECT_FALSE(s->LockConfiguration()->CountersEnabled());
    InstallStandIn("KLTCNTRS.DLL", "kltcntrs.dll");
    EXPECT_EQ(Set(*s, 0x6001, 1), 0);
    EXPECT_TRUE(s->LockConfiguration()->CountersEnabled());
}

TEST_F(ConfigSessionTest, NoCleaningKeySendsNothingToCleaning) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kNoCleaningKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    auto s = Make();
    EXPECT_FALSE(s->LockConfiguration()->CleaningAllowed());
    EXPECT_EQ(ea_rec_count("SCSInitializePurgixSystem"), 1); // still bound
    EXPECT_EQ(ea_rec_count("SCSSetConfigInt"), 0);
    Last vf = LastCall("VFSSetConfigInt");
    EXPECT_EQ(vf.id, 1);
    EXPECT_EQ(vf.value, 1);
    ASSERT_EQ(Set(*s, 1799, 1), 0);
    EXPECT_EQ(ea_rec_count("SCSSetConfigInt"), 0);
}

TEST_F(ConfigSessionTest, FeaturesSwitchedOnAreSwitchedOffWithTheSession) {
    auto s = Make();
    ASSERT_EQ(Set(*s, 1794, 1), 0); // binds the antiviral subsystem
    EXPECT_EQ(ea_rec_count("AVSInitializeAntiviralSubsystem"), 1);
    EXPECT_TRUE(s->AntiviralFeatureSet(1015));
    s.reset();
    Last avs = LastCall("AVSSetConfigInt");
    EXPECT_EQ(avs.id, 1015);
    EXPECT_EQ(avs.value, 0);
}

} // namespace
