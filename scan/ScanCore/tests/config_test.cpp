// Tests of the option table of a session: values and their rules per option group, texts and
// lists, the exclusion and detection sets, quarantine availability and the pushes into the
// subsystems, over recording targets that stand in for the session's bindings.
#include "config/config.h"
#include "config/config_targets.h"
#include "core/errors.h"

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace scancore {
namespace {

using Calls = std::vector<std::string>;

// Shown with "|" for every NUL.
std::string Bytes(const Text& bytes) {
    // Works on a copy, so the recorded text stays as sent. The list of "a" and "b" holds a, NUL,
    // b, NUL, NUL and shows as "a|b||": the last bar is the closing NUL.
    std::string out = bytes;
    for (char& c : out)
        if (c == '\0')
            c = '|';
    return out;
}

// What the recording targets saw and how they answer.
struct Recorder {
    // In the order the calls came in, most of them as "KEY=value", so a test can compare a whole
    // push, order included, with one vector.
    Calls calls;
    std::set<std::string> failing; // "AVS 1015": the call answers 1
    // Which subsystems count as bound. A call through the targets sets its flag; a test sets it
    // beforehand to stand for a subsystem that is already loaded.
    bool avs = false, fss = false, scs = false;
    AnalysisConfig* config = nullptr;         // told Apply* when a subsystem is bound on first use
    std::map<std::string, std::string> paths; // information text 2 by object name
    std::set<std::string> unnormalisable;
    // The buffer size offered by each VfGetInfoString call, refused ones included, which makes the
    // growth of the buffer visible.
    std::vector<size_t> infoSizes;
    // Set by a refused VfGetInfoString: 2 for an unknown object or another id, 1 for a buffer that
    // is too small. A success leaves the old value standing.
    int vfError = 0;
    // Does nothing by default, which counts as a successful bind; a test puts in a function that
    // throws to act out a failure.
    std::function<void()> bindCounters = [] {};
    std::set<int> marked; // antiviral features the session is told of

    // The call is logged before the refusal is decided, so a refused call still shows in the log.
    // The key carries no value: "AVS 1016" in the failing set refuses that id whatever is sent to
    // it.
    int Note(const std::string& key, const std::string& value) {
        calls.push_back(key + "=" + value);
        return failing.count(key) ? 1 : 0;
    }
    // Hands over the log and leaves it empty, so the next Take shows just what was sent in
    // between.
    Calls Take() { return std::exchange(calls, {}); }
};

// Answers the configuration in place of the session's bindings. The setters of the three
// subsystems bind first and note afterwards, so a first use logs "bind AVS", then the load-time
// push, then the call that caused it. All state lives in the Recorder, which the test keeps after
// handing this object over.
class RecordingTargets final : public ConfigTargets {
public:
    // Keeps a reference, so the recorder has to outlive the configuration that owns these targets.
    explicit RecordingTargets(Recorder& r) : r_(r) {}

    int AvsSetInt(int id, int32_t v) override {
        Avs();
        return r_.Note("AVS " + std::to_string(id), std::to_string(v));
    }
    int AvsSetText(int id, const Text& b) override {
        Avs();
        return r_.Note("AVS text " + std::to_string(id), Bytes(b));
    }
    int AvsUpdate(const Text& path, int type) override {
        Avs();
        return r_.Note("AVS update " + std::to_string(type), path);
    }
    int FssSetInt(int id, int32_t v) override {
        Fss();
        return r_.Note("FSS " + std::to_string(id), std::to_string(v));
    }
    int FssSetText(int id, const Text& b) override {
        Fss();
        return r_.Note("FSS text " + std::to_string(id), Bytes(b));
    }
    int ScsSetInt(int id, int32_t v) override {
        Scs();
        return r_.Note("SCS " + std::to_string(id), std::to_string(v));
    }
    int ScsSetText(int id, const Text& b) override {
        Scs();
        return r_.Note("SCS text " + std::to_string(id), Bytes(b));
    }
    // Binds nothing and goes past Note, so it cannot be made to fail. The tests expect 0 or 1 from
    // the calls that lead here, so a 7 coming out of them would show that this code had leaked
    // into a result.
    int ScsLastError() override {
        r_.calls.push_back("SCS last error");
        return 7;
    }
    void BindAntiviral() override { Avs(); }
    void BindCleaning() override { Scs(); }
    // Whatever the function throws passes through to the configuration, which has to turn it into
    // the option's result.
    void BindCounters() override { r_.bindCounters(); }
    void MarkAntiviralFeature(int feature) override { r_.marked.insert(feature); }
    int VfSetInt(int id, int32_t v) override {
        return r_.Note("VF " + std::to_string(id), std::to_string(v));
    }
    // Acts like a query into a caller's buffer: the size is logged first, then an unknown name or
    // an id other than 2 is refused, then a short buffer. The buffer is written on success alone.
    int VfGetInfoString(const Text& name, int id, char* buffer, size_t size) override {
        r_.infoSizes.push_back(size);
        auto it = r_.paths.find(name);
        if (id != 2 || it == r_.paths.end()) {
            r_.vfError = 2;
            return 2;
        }
        // The NUL needs room too: a path of 5008 characters takes 5009 bytes, so a buffer of 4160
        // is refused and one of 8320 is filled.
        if (size < it->second.size() + 1) {
            r_.vfError = 1;
            return 1;
        }
        memcpy(buffer, it->second.c_str(), it->second.size() + 1);
        return 0;
    }
    int VfLastError() override { return r_.vfError; }
    int SetConfigString(int id, const Text& b) override {
        return r_.Note("AS " + std::to_string(id), Bytes(b));
    }
    // Lower case and backslashes, as the engine access layer's canonical form.
    bool Normalise(const Text& path, Text& out) override {
        // A refusal leaves the output untouched. The path is matched exactly as it was passed in,
        // before any change of case.
        if (r_.unnormalisable.count(path))
            return false;
        out = path;
        for (char& c : out)
            c = c == '/' ? '\\' : static_cast<char>(tolower(static_cast<unsigned char>(c)));
        // "C:/Temp" comes out as "c:\temp". The cast matters for UTF-8 bytes such as 0xC3: where
        // char is signed they are negative, and tolower is undefined for negative values other
        // than EOF.
        return true;
    }
    // Logged as received, without lower-casing, so the tests see the exact form the configuration
    // hands over.
    void AddSystemFile(const Text& path) override { r_.calls.push_back("system file=" + path); }

private:
    // A first call binds the subsystem, as the session's accessors do.
    void Avs() {
        // The assignment inside the condition is intended. The flag has to be up before
        // ApplyAntiviral runs, because that push comes back through AvsSetInt into this method;
        // with the flag still down it would call itself without end. Without a configuration the
        // flag is set but no push follows.
        if (!r_.avs && (r_.avs = true) && r_.config) {
            r_.calls.push_back("bind AVS");
            r_.config->ApplyAntiviral();
        }
    }
    void Fss() {
        // Raises the flag before the push for the same reason as Avs.
        if (!r_.fss && (r_.fss = true) && r_.config) {
            r_.calls.push_back("bind FSS");
            r_.config->ApplyFileScanning();
        }
    }
    void Scs() {
        // As in Avs, the flag goes up first, since ApplyCleaning returns here with each value it
        // sends.
        if (!r_.scs && (r_.scs = true) && r_.config) {
            r_.calls.push_back("bind SCS");
            r_.config->ApplyCleaning();
        }
    }
    Recorder& r_;
};

// The tests create this key without any value in it: its presence under HKEY_LOCAL_MACHINE is what
// counts.
constexpr const char* kNoCleaningKey = "SOFTWARE\\Qimra Software\\SCSNoLoad";

// Options take numbers and addresses through the same integer parameter. The bytes are not copied
// here, so they must live until the call returns; a temporary written inside the Set call does.
uintptr_t P(const char* text) {
    return reinterpret_cast<uintptr_t>(text);
}
// Uses the string's own bytes, so a list with NULs inside it arrives whole.
uintptr_t P(const std::string& bytes) {
    return reinterpret_cast<uintptr_t>(bytes.data());
}
// A caller's list: members, each with its NUL, then the closing NUL.
std::string List(std::initializer_list<std::string> members) {
    // List({"a", "b"}) gives five bytes: a, NUL, b, NUL, NUL. List({}) gives a single NUL, which
    // is not the same as an empty string.
    std::string out;
    for (const auto& m : members)
        out += m + '\0';
    return out + '\0';
}

// Runs each test against a real AnalysisConfig over recording targets. SetUp builds the first one;
// a test calls Make again to drop its options, bound flags and log, and LoadAll to go on as if
// every subsystem were loaded.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { Make(); }
    void Make() {
        // The old configuration goes first, while its own recorder content is still in place, so
        // nothing it may send on its way out can land in the fresh log.
        config_.reset();
        rec_ = Recorder{};
        config_ =
            std::make_unique<AnalysisConfig>(std::make_unique<RecordingTargets>(rec_), "C:\\Lib");
        // Set after construction, so a subsystem bound from within the constructor would raise its
        // flag without a load-time push.
        rec_.config = config_.get();
    }
    // Every subsystem bound, and what their load-time pushes sent forgotten.
    void LoadAll() {
        // The flags go up before the pushes. Otherwise the first value sent would bind the
        // subsystem and run the same push a second time inside the first.
        rec_.avs = rec_.fss = rec_.scs = true;
        config_->ApplyAntiviral();
        config_->ApplyFileScanning();
        config_->ApplyCleaning();
        rec_.Take();
    }
    // A negative number travels as its bit pattern: -1 arrives with every bit set, and the options
    // that accept it read back as -1.
    int Set(uint32_t id, uintptr_t value) { return config_->SetAnalysisOption(id, value); }
    // A failed ASSERT leaves this helper only; the test that called it carries on.
    void Exclude(const std::string& list) { ASSERT_EQ(Set(2053, P(list)), 0); }
    // The configuration is given an object name, not a path, and has to ask the targets for
    // information text 2 to get it. Each call overwrites the path of the one name "vf", so calls
    // do not affect each other.
    bool Excluded(const std::string& path) {
        rec_.paths["vf"] = path;
        return config_->IsExcluded("vf");
    }

    // Members are destroyed in reverse order: the configuration goes first, while the recorder its
    // targets refer to still exists, and the root goes last.
    testsupport::TempRoot root_;
    Recorder rec_;
    std::unique_ptr<AnalysisConfig> config_;
};

// ---- values and their rules, per group ----

enum class Where { Option, Action, Cpu, Kind, Mask, Method, Mask2002 };

// One row sets an option on a fresh configuration, checks the result code, then reads one value
// through the getter chosen by "where". A refused row therefore names the default as its stored
// value.
struct ValueCase {
    uint32_t id;
    // Signed, so that rows can hold values such as -1; the test casts it on the way into Set.
    intptr_t value;
    int result;
    Where where;
    // May differ from the option that was set: option 1 is also read through slot::kPrimary. Kind,
    // Mask, Method and Mask2002 have getters without an id and ignore it.
    uint32_t readId; // what to read back
    int32_t stored;  // the value read back afterwards
};

// The switch names every member of Where and has no default branch, so a compiler can warn when a
// new member is left out.
int32_t ReadBack(const AnalysisConfig& c, const ValueCase& t) {
    switch (t.where) {
    case Where::Option:
        return c.GetOptionInt(t.readId);
    case Where::Action:
        return c.GetActionInt(t.readId);
    case Where::Cpu:
        return c.CpuOption(t.readId);
    case Where::Kind:
        return c.AnalysisKind();
    case Where::Mask:
        return c.AnalysisKindMask();
    case Where::Method:
        return c.QuarantineMethod();
    case Where::Mask2002:
        return static_cast<int32_t>(c.MessageMask());
    }
    return 0;
}

TEST_F(ConfigTest, ValuesAreCheckedAndStoredPerGroup) {
    // An option that writes two places has a row for each: 14 set to 256 is read as option 14 and
    // as slot::kHidden. Some values are stored changed: 1795 keeps 3 for 1 and 1 for 3, and 1801
    // keeps 1 for 2 and 0 for 1. Option 0x8001 also sets a mask: 5 gives 16, which is 1 << 4, and
    // 3 gives 4, which is 1 << 2.
    const ValueCase cases[] = {
        // actions: option and working slot
        {1, 256, 0, Where::Action, slot::kPrimary, 256},
        {1, 8, 0, Where::Action, 1, 8},
        {1, 9, 4, Where::Action, slot::kPrimary, 2},
        {1, 0, 4, Where::Action, 1, 2},
        {3, 4, 0, Where::Action, slot::kSecondary, 4},
        {3, 257, 4, Where::Action, slot::kSecondary, 5},
        {4, 3, 0, Where::Action, slot::kSuspect, 3},
        {11, 7, 0, Where::Action, slot::kConfiguredFile, 7},
        {14, 256, 0, Where::Action, slot::kHidden, 256},
        {14, 256, 0, Where::Action, 14, 256},
        {2, 0, 0, Where::Action, 2, 0},
        {2, 2, 4, Where::Action, 2, 1},
        {5, 1, 0, Where::Action, 5, 1},
        {10, -1, 4, Where::Action, 10, 0},
        {12, 1, 0, Where::Action, 12, 1},
        {0, 1, 5, Where::Action, 0, 0},
        {15, 1, 5, Where::Action, 15, 0},
        {255, 1, 5, Where::Action, 255, 0},
        // notifications: no check
        {0x2002, 199, 0, Where::Mask2002, 0, 199},
        {0x2004, 1, 5, Where::Option, 0x2004, 0},
        // CPU limiter: a bad value answers 5
        {0x3001, 1, 0, Where::Cpu, 0x3001, 1},
        {0x3001, 2, 5, Where::Cpu, 0x3001, 0},
        {0x3002, -1, 5, Where::Cpu, 0x3002, 0},
        {0x3003, -7, 0, Where::Cpu, 0x3003, -7},
        {0x3006, 42, 0, Where::Cpu, 0x3006, 42},
        {0x3007, 0, 5, Where::Cpu, 0x3007, -1},
        {0x3000, 0, 5, Where::Cpu, 0x3000, -1},
        // quarantine method: the plug-in (1) is never accepted
        {0x5001, 2, 0, Where::Method, 0, 2},
        {0x5001, 1, 5, Where::Method, 0, 0},
        {0x5001, 3, 4, Where::Method, 0, 0},
        {0x5003, 0, 5, Where::Method, 0, 0},
        // counters flag
        {0x6001, 2, 4, Where::Option, 0x6001, 0},
        {0x6002, 0, 5, Where::Option, 0x6002, 0},
        // scan engine: an unknown id answers 4
        {0x7001, 5, 0, Where::Option, 0x7001, 5},
        {0x7005, -3, 0, Where::Option, 0x7005, -3},
        {0x7009, 1, 4, Where::Option, 0x7009, 0},
        {0x7000, 1, 4, Where::Option, 0x7000, 0},
        // analysis kind and its mask
        {0x8001, 5, 0, Where::Mask, 0, 16},
        {0x8001, 5, 0, Where::Kind, 0, 5},
        {0x8001, 3, 0, Where::Mask, 0, 4},
        {0x8001, 6, 4, Where::Kind, 0, 0},
        {0x8001, -1, 4, Where::Mask, 0, 4},
        {0x8002, 0, 5, Where::Kind, 0, 0},
        // run loop and run environment
        {0xF01, 1, 0, Where::Option, 0xF01, 1},
        {0xF02, 2, 4, Where::Option, 0xF02, 0},
        {0xF03, -5, 0, Where::Option, 0xF03, -5},
        {0xF04, 0, 5, Where::Option, 0xF04, 0},
        // enumerators and analysable objects
        {1026, 0, 5, Where::Option, 1026, 0},
        {1038, 1, 5, Where::Option, 1038, 0},
        {1024, 1, 5, Where::Option, 1024, 0},
        {1048, 1, 5, Where::Option, 1048, 0},
        {1032, 6, 0, Where::Option, 1032, 6},
        {1032, 7, 4, Where::Option, 1032, 1},
        {1032, 0, 4, Where::Option, 1032, 1},
        {1034, 5, 0, Where::Option, 1034, 5},
        {1034, 6, 4, Where::Option, 1034, 1},
        {1040, 2, 4, Where::Option, 1040, 0},
        {1041, 1, 0, Where::Option, 1041, 1},
        {1039, -3, 0, Where::Option, 1039, -3},
        {1044, 2, 4, Where::Option, 1044, 1},
        {1029, 0, 0, Where::Option, 1029, 0},
        // detection switches
        {1795, 1, 0, Where::Option, 1795, 3},
        {1795, 3, 0, Where::Option, 1795, 1},
        {1795, 0, 4, Where::Option, 1795, 2},
        {1795, 4, 4, Where::Option, 1795, 2},
        {1796, 0, 5, Where::Option, 1796, 0},
        {1797, 0, 5, Where::Option, 1797, 0},
        {1814, 0, 5, Where::Option, 1814, 0},
        {1793, 0, 5, Where::Option, 1793, 0},
        {1798, 2, 0, Where::Option, 1798, 2},
        {1798, 3, 4, Where::Option, 1798, 0},
        {1801, 2, 0, Where::Action, slot::kSplitKinds, 1},
        {1801, 1, 0, Where::Action, slot::kSplitKinds, 0},
        {1807, 3, 4, Where::Option, 1807, 1},
        {1809, 0x7FFFFFFF, 0, Where::Option, 1809, 0x7FFFFFFF},
        {1813, 0, 0, Where::Option, 1813, 0},
        {1794, -1, 0, Where::Option, 1794, -1},
        // list switches
        {2049, 2, 4, Where::Option, 2049, 1},
        {2058, 0, 0, Where::Option, 2058, 0},
        {2059, -1, 0, Where::Option, 2059, -1},
        {2048, 0, 5, Where::Option, 2048, 0},
        {2060, 0, 5, Where::Option, 2060, 0},
        // groups without a handler
        {0x100, 0, 5, Where::Option, 0x100, 0},
        {0x900, 0, 5, Where::Option, 0x900, 0},
        {0x1804, 0, 5, Where::Option, 0x1804, 0},
        {0x4001, 0, 5, Where::Option, 0x4001, 0},
        {0x9001, 0, 5, Where::Option, 0x9001, 0},
    };
    for (const auto& t : cases) {
        // Each row starts from the defaults, so order does not matter. After the row that sets
        // option 1 to 256, the refused 9 must read back 2, the default, and not 256.
        Make();
        // All rows share the two checks below, so the trace is what tells which row failed.
        SCOPED_TRACE(testing::Message() << "id " << t.id << " value " << t.value);
        EXPECT_EQ(Set(t.id, static_cast<uintptr_t>(t.value)), t.result);
        EXPECT_EQ(ReadBack(*config_, t), t.stored);
    }
}

TEST_F(ConfigTest, DefaultsBeforeAnyOption) {
    // The same values show up in the table above after a refusal: 1032 answers 1 here and still 1
    // after 7 was refused.
    const std::pair<uint32_t, int32_t> options[] = {
        {1025, 1}, {1029, 1},   {1030, 1},  {1032, 1},  {1034, 1},     {1039, 10},
        {1044, 1}, {1045, 1},   {1047, 1},  {1795, 2},  {1807, 1},     {1813, 1},
        {2049, 1}, {2050, 1},   {2058, 1},  {2059, 1},  {1028, 0},     {1794, 0},
        {1808, 0}, {0x7001, 0}, {0xF01, 0}, {0xF02, 0}, {0xF03, 10000}};
    for (auto [id, v] : options)
        EXPECT_EQ(config_->GetOptionInt(id), v) << id;
    // An option and its working slot need not start out equal: option 3 reads 1 while
    // slot::kSecondary reads 5. Setting option 3 to 4 is what brings the slot to 4.
    const std::pair<uint32_t, int32_t> actions[] = {{1, 2},
                                                    {2, 1},
                                                    {3, 1},
                                                    {4, 1},
                                                    {5, 0},
                                                    {10, 0},
                                                    {11, 1},
                                                    {12, 0},
                                                    {14, 1},
                                                    {slot::kPrimary, 2},
                                                    {slot::kSecondary, 5},
                                                    {slot::kSpyware, 256},
                                                    {slot::kAdware, 256},
                                                    {slot::kKind6, 256},
                                                    {slot::kConfiguredFile, 1},
                                                    {slot::kSuspect, 1},
                                                    {slot::kApplication, 256},
                                                    {slot::kHidden, 1},
                                                    {slot::kSplitKinds, 0}};
    for (auto [id, v] : actions)
        EXPECT_EQ(config_->GetActionInt(id), v) << std::hex << id;
    EXPECT_EQ(config_->CpuOption(0x3001), 0);
    EXPECT_EQ(config_->CpuOption(0x3002), 0);
    // Reads -1 until it is set, the same answer the table expects for ids the CPU limiter does not
    // know, such as 0x3007.
    EXPECT_EQ(config_->CpuOption(0x3003), -1);
    EXPECT_EQ(config_->AnalysisKind(), 0);
    // The mask starts at 4 although the kind is 0. Kind 3 gives the same mask, so the mask alone
    // does not tell whether a kind was set.
    EXPECT_EQ(config_->AnalysisKindMask(), 4);
    EXPECT_EQ(config_->QuarantineMethod(), 0);
    EXPECT_EQ(config_->Callback(), nullptr);
    EXPECT_EQ(config_->MessageMask(), 0u);
    EXPECT_EQ(config_->EngineContext(), nullptr);
    EXPECT_FALSE(config_->CountersEnabled());
    EXPECT_EQ(config_->ScanScope(), 0);
    EXPECT_TRUE(config_->CleaningAllowed());
    // A list that was never set is a text of length 0, unlike a list set to null or to no members,
    // which is stored as one NUL.
    EXPECT_EQ(config_->GetOptionText(2051), "");
    EXPECT_TRUE(rec_.calls.empty()); // without the registry key nothing is sent
}

// Not called by these tests; its address is what gets stored and compared, so the signature has to
// match the type Callback() returns.
int WINAPI Callback(int, void*, void*) {
    return 0;
}

TEST_F(ConfigTest, PointersAreKeptAsGiven) {
    int context = 0, engine = 0;
    EXPECT_EQ(Set(0x2001, reinterpret_cast<uintptr_t>(&Callback)), 0);
    EXPECT_EQ(Set(0x2003, reinterpret_cast<uintptr_t>(&context)), 0);
    EXPECT_EQ(Set(0x7008, reinterpret_cast<uintptr_t>(&engine)), 0);
    EXPECT_EQ(config_->Callback(), &Callback);
    EXPECT_EQ(config_->CallbackContext(), &context);
    EXPECT_EQ(config_->EngineContext(), &engine);
    // Zero is a valid value here and removes the callback, whereas a null text such as option 7
    // keeps what was stored.
    EXPECT_EQ(Set(0x2001, 0), 0);
    EXPECT_EQ(config_->Callback(), nullptr);
}

// ---- texts and lists ----

// A text ending right before an unreadable page.
class GuardedText {
public:
    // Maps two pages and closes the second, then puts the text at the very end of the first. With
    // pages of 4096 bytes, 260 characters start at offset 3836 and end at 4095, so reading one
    // byte more faults. No NUL is added, and the text has to fit in one page.
    explicit GuardedText(const std::string& text) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        base_ = static_cast<char*>(
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + page_, page_, PROT_NONE);
        at_ = base_ + page_ - text.size();
        memcpy(at_, text.data(), text.size());
    }
    ~GuardedText() { munmap(base_, 2 * page_); }
    uintptr_t value() const { return reinterpret_cast<uintptr_t>(at_); }
    // The first byte of the closed page, where even a read of one byte fails. For an empty text,
    // value() is the same address.
    uintptr_t unreadable() const { return reinterpret_cast<uintptr_t>(base_ + page_); }

private:
    size_t page_;
    char* base_;
    char* at_;
};

TEST_F(ConfigTest, TextsAreValidWithTheirNulWithin260Bytes) {
    // 259 characters and their NUL make exactly 260 bytes and fit; 260 characters need 261 and do
    // not.
    const std::string longest(259, 'a'), tooLong(260, 'b');
    for (uint32_t id : {7u, 0x1801u, 1033u, 0x5002u}) {
        SCOPED_TRACE(id);
        Make();
        auto text = [&] {
            // Of the four ids, 7 is the one kept among the actions; the others are read as option
            // texts.
            return id < 0x100 ? config_->GetActionText(id) : config_->GetOptionText(id);
        };
        EXPECT_EQ(Set(id, P("C:\\Quarantine")), 0);
        EXPECT_EQ(text(), "C:\\Quarantine");
        EXPECT_EQ(Set(id, P(longest.c_str())), 0);
        EXPECT_EQ(text(), longest);
        GuardedText noNul(tooLong); // 260 characters, then an unreadable page
        // The search for the NUL has to stop after 260 bytes: one byte further lies the closed
        // page.
        EXPECT_EQ(Set(id, noNul.value()), 4);
        // An address that cannot be read at all is answered with 4 instead of bringing the process
        // down.
        EXPECT_EQ(Set(id, noNul.unreadable()), 4);
        // Here the NUL exists and is readable, as byte 261. The refusal therefore comes from the
        // limit itself and not from a failed read.
        EXPECT_EQ(Set(id, P((tooLong + '\0').c_str())), 4);
        EXPECT_EQ(text(), longest);
        EXPECT_EQ(Set(id, 0), 0); // null keeps the text
        EXPECT_EQ(text(), longest);
    }
    // The last id of the loop was 0x5002, set on its own configuration, so this shows that option
    // to be what QuarantineFolder returns.
    EXPECT_EQ(config_->QuarantineFolder(), longest);
}

TEST_F(ConfigTest, TextsAndListsAreKeptInUtf8) {
    // The byte E9 is e with an acute accent in code page 1252, and becomes the two bytes C3 A9 in
    // UTF-8.
    EXPECT_EQ(Set(7, P("C:\\Caf\xE9")), 0); // the ANSI code page 1252
    EXPECT_EQ(config_->GetActionText(7), "C:\\Caf\xC3\xA9");
    EXPECT_EQ(Set(2052, P(List({"\xE9t\xE9", "exe"}))), 0);
    EXPECT_EQ(config_->GetOptionText(2052), List({"\xC3\xA9t\xC3\xA9", "exe"}));
    // Extensions compare in the ANSI code page.
    EXPECT_TRUE(Excluded("C:\\Caf\xC3\xA9\\r\xC3\xA9sum\xC3\xA9.\xC3\xA9t\xC3\xA9"));
    // The stored extension is "exe"; the match ignores case, and the accented folder name does not
    // get in the way.
    EXPECT_TRUE(Excluded("C:\\Caf\xC3\xA9.EXE"));
}

TEST_F(ConfigTest, EngineTextHasNoLengthLimitAndNullEmptiesIt) {
    // Well past the 260 bytes that limit the texts of the previous tests.
    const std::string longText(1000, 'x');
    EXPECT_EQ(Set(0x7006, P(longText.c_str())), 0);
    EXPECT_EQ(config_->GetOptionText(0x7006), longText);
    GuardedText unreadable("");
    // No length limit does not mean no check: an unreadable address is refused and the earlier
    // text stays.
    EXPECT_EQ(Set(0x7006, unreadable.unreadable()), 4);
    EXPECT_EQ(config_->GetOptionText(0x7006), longText);
    EXPECT_EQ(Set(0x7006, 0), 0);
    EXPECT_EQ(config_->GetOptionText(0x7006), "");
}

TEST_F(ConfigTest, ListsAreStoredWithTheirNulsAndCheckedMemberByMember) {
    const std::string extensions = List({"exe", "com", "dll"});
    EXPECT_EQ(Set(2051, P(extensions)), 0);
    EXPECT_EQ(config_->GetOptionText(2051), extensions);
    EXPECT_EQ(Set(2051, P(List({}))), 0);
    // A list without members is stored as its closing NUL, so its length is 1.
    EXPECT_EQ(config_->GetOptionText(2051), std::string(1, '\0'));

    EXPECT_EQ(Set(2052, P(extensions)), 0);
    // The second member needs 261 bytes with its NUL. The valid "exe" before it is not kept
    // either: one bad member refuses the whole list.
    const std::string bad = List({"exe", std::string(260, 'y')});
    EXPECT_EQ(Set(2052, P(bad)), 4);
    EXPECT_EQ(config_->GetOptionText(2052), extensions);
    // The length of 7 is needed because a string built from the bare literal would end at the
    // first NUL. The text stops right after "com", so the reader meets the closed page while
    // looking for that member's NUL.
    GuardedText cut(std::string("exe\0com", 7)); // no closing NUL before the unreadable page
    EXPECT_EQ(Set(2052, cut.value()), 4);
    EXPECT_EQ(config_->GetOptionText(2052), extensions);
    // The limit counts per member: this list takes 263 bytes in all (2 + 260 + 1) and is accepted.
    EXPECT_EQ(Set(2052, P(List({"a", std::string(259, 'z')}))), 0);
    EXPECT_EQ(Set(2052, 0), 0); // null stores an empty list
    EXPECT_EQ(config_->GetOptionText(2052), std::string(1, '\0'));
}

// ---- excluded paths and extensions ----

TEST_F(ConfigTest, ExcludedPathCoversItselfAndWhatIsBelowIt) {
    // Covers the three forms of entry: a folder without a final backslash, one with it, and a
    // folder on a share.
    Exclude(List({"C:\\Temp", "D:\\Cache\\", "\\\\srv\\share\\Data"}));
    const std::pair<const char*, bool> cases[] = {
        {"C:\\Temp", true},
        {"C:\\Temp\\x.exe", true},
        {"c:\\TEMP\\sub\\y.dll", true},
        {"C:\\TempFiles\\x.exe", false},
        {"C:\\Temp.exe", false},
        {"C:\\Tem", false},
        {"\\\\?\\C:\\Temp\\x.exe", true},
        {"\\??\\C:\\Temp", true},
        {"\\\\?\\C:\\TempFiles\\x.exe", false},
        {"D:\\Cache\\a", true},
        {"D:\\Cache", false}, // the entry names the folder's contents only
        {"D:\\CacheX\\a", false},
        {"\\\\srv\\share\\Data\\f", true},
        {"\\\\srv\\share\\DataX", false},
        {"E:\\Temp\\x.exe", false},
    };
    for (auto [path, excluded] : cases)
        EXPECT_EQ(Excluded(path), excluded) << path;
}

TEST_F(ConfigTest, ExcludedExtensionsMatchTheFileNamesExtensionWithoutCase) {
    // "abcdefghi" is accepted into the list without an error although it can match no file;
    // "abcdefgh", with 8 characters, still does.
    ASSERT_EQ(Set(2052, P(List({"exe", "TXT", "abcdefghi", "abcdefgh"}))), 0);
    // What counts is the part after the last dot of the file name: "b.tar.exe" has the extension
    // exe, while the dot in "C:\a.exe\b" belongs to a folder and gives the file none.
    const std::pair<const char*, bool> cases[] = {
        {"C:\\a\\b.EXE", true},        {"C:\\a\\b.txt", true},
        {"C:\\a\\b.tar.exe", true},    {"C:\\a.exe\\b", false},
        {"C:\\a\\b", false},           {"C:\\a\\b.exe1", false},
        {"C:\\a\\b.", false},          {"C:\\a\\b.abcdefgh", true},
        {"C:\\a\\b.abcdefghi", false}, // longer than 8 characters: never
    };
    for (auto [path, excluded] : cases)
        EXPECT_EQ(Excluded(path), excluded) << path;
}

TEST_F(ConfigTest, ExclusionAsksForThePathWithAGrowingBuffer) {
    Exclude(List({"C:\\Deep"}));
    // 8 characters of folder and 5000 more make 5008, so 5009 bytes are needed with the NUL.
    std::string deep = "C:\\Deep\\" + std::string(5000, 'd');
    EXPECT_TRUE(Excluded(deep));
    // The first buffer of 4160 is too small and is doubled once; 8320 is enough, so there is no
    // third call.
    EXPECT_EQ(rec_.infoSizes, (std::vector<size_t>{4160, 8320}));

    rec_.unnormalisable.insert("C:\\Deep\\x");
    // The path lies below the excluded folder, but a path that cannot be normalised is not
    // compared and counts as not excluded.
    EXPECT_FALSE(Excluded("C:\\Deep\\x"));
    EXPECT_FALSE(config_->IsExcluded("unknown object")); // no path: not excluded
}

TEST_F(ConfigTest, SettingExcludedPathsAgainReplacesThem) {
    Exclude(List({"C:\\One"}));
    Exclude(List({"C:\\Two"}));
    EXPECT_FALSE(Excluded("C:\\One\\f"));
    EXPECT_TRUE(Excluded("C:\\Two\\f"));
    // A null list keeps the stored list and pushes it again, but empties the set.
    LoadAll();
    EXPECT_EQ(Set(2053, 0), 0);
    EXPECT_EQ(config_->GetOptionText(2053), List({"C:\\Two"}));
    EXPECT_EQ(rec_.Take(), (Calls{"FSS text 4=C:\\Two||"}));
    EXPECT_FALSE(Excluded("C:\\Two\\f"));
}

TEST_F(ConfigTest, ExcludedPathMembersAreMadeCanonical) {
    LoadAll();
    // A ".." takes away the folder before it and a "." just drops out: "C:\A\B\..\..\C" loses B,
    // then A, and becomes "C:\C". The pattern "*.tmp" has nothing to resolve and stays as it is.
    Exclude(List({"C:\\Temp\\..\\Data\\.\\Sub", "*.tmp", "C:\\A\\B\\..\\..\\C"}));
    EXPECT_EQ(config_->GetOptionText(2053), List({"C:\\Data\\Sub", "*.tmp", "C:\\C"}));
    // File scanning gets the resolved members, the same text that is stored, and not what the
    // caller passed.
    EXPECT_EQ(rec_.Take(), (Calls{"FSS text 4=C:\\Data\\Sub|*.tmp|C:\\C||"}));
    EXPECT_TRUE(Excluded("C:\\Data\\Sub\\f"));
    EXPECT_TRUE(Excluded("C:\\C"));
    EXPECT_FALSE(Excluded("C:\\Temp\\f"));
}

TEST_F(ConfigTest, AListWithAMemberThatCannotBeMadeCanonicalIsRejected) {
    LoadAll();
    const std::string first = List({"C:\\Keep"});
    Exclude(first);
    rec_.Take();
    // In each of these a ".." would climb above the root: that of a drive, of a path without a
    // drive, and of a share, where "\\srv\share" is the part that cannot be left.
    for (const char* member : {"C:\\..\\Up", "\\..\\x", "\\\\srv\\share\\..\\x"}) {
        SCOPED_TRACE(member);
        // The good member comes first on purpose: if members were taken over one by one, "C:\Fine"
        // would already be excluded when the second one is refused.
        EXPECT_EQ(Set(2053, P(List({"C:\\Fine", member}))), 4);
        EXPECT_EQ(config_->GetOptionText(2053), first);
        EXPECT_FALSE(Excluded("C:\\Fine\\f"));
        EXPECT_EQ(Set(2054, P(List({"C:\\pagefile.sys", member}))), 4);
        EXPECT_EQ(config_->GetOptionText(2054), "");
    }
    EXPECT_TRUE(rec_.Take().empty()); // nothing pushed, nothing added to the system files
}

TEST_F(ConfigTest, ObjectsNeverAnalysedGoToTheSystemFiles) {
    LoadAll();
    EXPECT_EQ(Set(2054, P(List({"C:\\x\\..\\hiberfil.sys", "swap.bin"}))), 0);
    // The resolved list goes to file scanning as text 3 and to cleaning as text 0, and then each
    // member goes singly to the system files, in list order.
    EXPECT_EQ(rec_.Take(), (Calls{"FSS text 3=C:\\hiberfil.sys|swap.bin||",
                                  "SCS text 0=C:\\hiberfil.sys|swap.bin||",
                                  "system file=C:\\hiberfil.sys", "system file=swap.bin"}));
}

// ---- detection sets ----

TEST_F(ConfigTest, DetectionSetsAccumulateAndAnInvalidListEmptiesThem) {
    EXPECT_TRUE(config_->DetectionSetEmpty(0));
    EXPECT_EQ(Set(2055, P(List({"Trojan.Foo"}))), 0);
    EXPECT_EQ(Set(2055, P(List({"Worm.Bar"}))), 0);
    // Set 0 holds names in lower case, but the name asked for is not converted: "worm.bar" is
    // found and "Worm.Bar" is not. A caller has to pass the lower-case form.
    EXPECT_TRUE(config_->InDetectionSet("trojan.foo", 0)); // normalised
    EXPECT_TRUE(config_->IsMalwareNameExcluded("worm.bar"));
    EXPECT_FALSE(config_->IsMalwareNameExcluded("Worm.Bar"));
    // The set has gathered both lists by now, while the stored text is just the latest one.
    EXPECT_EQ(config_->GetOptionText(2055), List({"Worm.Bar"}));

    EXPECT_EQ(Set(2057, P(List({"0123ABCD", "ffee"}))), 0);
    EXPECT_TRUE(config_->InDetectionSet("0123ABCD", 1)); // as given
    EXPECT_FALSE(config_->InDetectionSet("0123abcd", 1));
    EXPECT_FALSE(config_->DetectionSetEmpty(1));

    // Null stores an empty list and leaves the set.
    EXPECT_EQ(Set(2055, 0), 0);
    EXPECT_EQ(config_->GetOptionText(2055), std::string(1, '\0'));
    EXPECT_TRUE(config_->IsMalwareNameExcluded("trojan.foo"));

    const std::string bad = List({"ok", std::string(260, 'n')});
    EXPECT_EQ(Set(2057, P(bad)), 4);
    // A refused list treats the two differently: the set is emptied, but the stored text keeps the
    // last list that was accepted.
    EXPECT_TRUE(config_->DetectionSetEmpty(1));
    EXPECT_EQ(config_->GetOptionText(2057), List({"0123ABCD", "ffee"}));
    EXPECT_EQ(Set(2055, P(bad)), 4);
    EXPECT_TRUE(config_->DetectionSetEmpty(0));
}

// ---- quarantine availability and the registry key ----

TEST_F(ConfigTest, QuarantineIsAvailableByMethod) {
    // Method 0 depends on a folder, which option 7 supplies below. Method 2 goes by whether
    // cleaning is allowed.
    EXPECT_FALSE(config_->IsQuarantineAvailable()); // method 0 without a folder
    ASSERT_EQ(Set(7, P("C:\\Q")), 0);
    EXPECT_TRUE(config_->IsQuarantineAvailable());
    ASSERT_EQ(Set(0x5001, 2), 0);
    EXPECT_TRUE(config_->IsQuarantineAvailable()); // cleaning allowed
}

TEST_F(ConfigTest, NoCleaningKeyKeepsEverythingAwayFromTheCleaningSubsystem) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kNoCleaningKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The configuration from SetUp was built before the key existed, so a new one is needed to see
    // it.
    Make();
    EXPECT_FALSE(config_->CleaningAllowed());
    EXPECT_EQ(rec_.Take(), (Calls{"VF 1=1"}));
    ASSERT_EQ(Set(0x5001, 2), 0);
    EXPECT_FALSE(config_->IsQuarantineAvailable());

    // Cleaning is marked as bound so that the silence checked below comes from the key and not
    // from a subsystem that is not loaded.
    rec_.avs = rec_.scs = true;
    config_->ApplyCleaning();
    EXPECT_TRUE(rec_.calls.empty());
    config_->ApplyAntiviral();
    // The fourth value of the load-time push is 1 when cleaning is allowed and 0 with the key
    // present.
    EXPECT_EQ(rec_.calls[3], "AVS 1001=0");
    rec_.Take();
    EXPECT_EQ(Set(1799, 1), 0);
    EXPECT_EQ(Set(2055, P(List({"a"}))), 0);
    EXPECT_EQ(config_->SendContextValue(1, 5), 0);
    // Without the key, 1799 and 2055 would reach cleaning as well, as "SCS 3" and "SCS text 1".
    // The context value for cleaning is dropped silently, with the result 0.
    EXPECT_EQ(rec_.Take(), (Calls{"AVS 37=1", "AVS text 2=a||"}));
}

// ---- pushes ----

TEST_F(ConfigTest, AntiviralLoadTimePush) {
    // Raised by hand, because ApplyAntiviral is called directly here; otherwise its first value
    // would bind the subsystem and push everything twice.
    rec_.avs = true;
    config_->ApplyAntiviral();
    // Order is part of the check. A list that was never set goes out as two NULs, hence "AVS text
    // 2=||", and no call for text 5 is made while option 2057 has no members.
    EXPECT_EQ(rec_.Take(), (Calls{"AVS 42=1", "AVS 1009=1", "AVS 1008=1", "AVS 1001=1", "AVS 8=0",
                                  "AVS 14=0", "AVS 18=0", "AVS 20=0", "AVS 9=2", "AVS 37=0",
                                  "AVS 38=0", "AVS 39=0", "AVS 40=0", "AVS 41=0", "AVS 68=0",
                                  "AVS text 2=||", "AVS 69=0", "AVS 1007=1"}));
    // Values set while unloaded wait for the load-time push.
    Make();
    ASSERT_EQ(Set(1806, P("C:\\Upd\\base.sig")), 0);
    ASSERT_EQ(Set(1810, 4096), 0);
    ASSERT_EQ(Set(2057, P(List({"m1", "m2"}))), 0);
    ASSERT_EQ(Set(1798, 2), 0);
    EXPECT_TRUE(rec_.calls.empty());
    rec_.avs = true;
    config_->ApplyAntiviral();
    Calls calls = rec_.Take();
    // Looks for the entry anywhere in the log, since the exact order was checked on the defaults
    // above.
    auto has = [&](const std::string& c) {
        return std::find(calls.begin(), calls.end(), c) != calls.end();
    };
    EXPECT_TRUE(has("AVS update 3=C:\\Upd\\base.sig"));
    EXPECT_TRUE(has("AVS 1011=4096"));
    EXPECT_TRUE(has("AVS text 5=m1|"));
    EXPECT_TRUE(has("AVS text 5=m2|"));
    EXPECT_TRUE(has("AVS 40=1"));
}

TEST_F(ConfigTest, FileScanningLoadTimePush) {
    rec_.fss = true;
    config_->ApplyFileScanning();
    // "FSS 4=0" comes twice because options 2049 and 2051 each send the switch. Nothing is sent
    // for ids 2 and 7 while options 1042 and 1043 are unset.
    EXPECT_EQ(rec_.Take(), (Calls{"FSS 9=1", "FSS 12=1", "FSS 5=1", "FSS 4=0", "FSS 4=0",
                                  "FSS text 2=||", "FSS text 4=||", "FSS text 3=||", "FSS 11=1",
                                  "FSS 10=0", "FSS 14=0", "FSS 6=1", "FSS 1=1", "FSS 19=1"}));
    Make();
    ASSERT_EQ(Set(2049, 0), 0);
    ASSERT_EQ(Set(2051, P(List({"exe"}))), 0);
    ASSERT_EQ(Set(1042, 3), 0);
    ASSERT_EQ(Set(1043, 4), 0);
    rec_.fss = true;
    config_->ApplyFileScanning();
    Calls calls = rec_.Take();
    ASSERT_GE(calls.size(), 8u);
    // Skips the three fixed values at the start. With 2049 at 0 the switch turns to 1 and brings
    // the extension list along, once for 2049 and once for 2051.
    EXPECT_EQ(Calls(calls.begin() + 3, calls.begin() + 7),
              (Calls{"FSS 4=1", "FSS text 1=exe||", "FSS 4=1", "FSS text 1=exe||"}));
    EXPECT_NE(std::find(calls.begin(), calls.end(), "FSS 2=3"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "FSS 7=4"), calls.end());
}

TEST_F(ConfigTest, CleaningLoadTimePush) {
    rec_.scs = true;
    config_->ApplyCleaning();
    // The five fixed values come first, then the two lists, then the options. Text 1 carries
    // option 2055 and text 0 option 2054.
    EXPECT_EQ(rec_.Take(), (Calls{"SCS 2=1", "SCS 13=1", "SCS 14=1", "SCS 15=1", "SCS 16=1",
                                  "SCS text 1=||", "SCS text 0=||", "SCS 3=0", "SCS 4=0", "SCS 5=0",
                                  "SCS 6=0", "SCS 8=0", "SCS 17=0", "SCS 11=0"}));
}

// Sets one option with every subsystem loaded and names the complete log that must follow. An
// empty list of calls means the value is accepted but not sent at that moment.
struct PushCase {
    uint32_t id;
    uintptr_t value;
    Calls calls;
};

TEST_F(ConfigTest, ChangesReachTheLoadedSubsystems) {
    // The cases hold bare addresses into these strings, so the strings have to outlive the loop;
    // temporaries would be gone after the table is built.
    static const std::string exe = List({"exe"}), ab = List({"a", "b"}), none = List({});
    // One option can reach two subsystems with different values: 1801 set to 2 sends 1 to the
    // antiviral and 2 to cleaning. For 1794, bit 1 stands behind id 14, bit 2 behind 18 and bit 4
    // behind 20, so 4 sends "AVS 20=1" and zeros for the others; -1 sends "AVS 8=1" in their
    // place.
    const PushCase cases[] = {
        {1795, 1, {"AVS 9=3"}},
        {1798, 2, {"AVS 40=1", "SCS 6=2"}},
        {1799, 1, {"AVS 37=1", "SCS 3=1"}},
        {1800, 1, {"AVS 38=1", "SCS 4=1"}},
        {1801, 2, {"AVS 39=1", "SCS 5=2"}},
        {1802, 1, {"AVS 41=1", "SCS 8=1"}},
        {1803, 1, {}},
        {1804, 1, {"FSS 10=1"}},
        {1805, 1, {"AVS 68=1", "SCS 7=1"}},
        {1806, P("C:\\u.sig"), {"AVS update 3=C:\\u.sig"}},
        {1807, 2, {"AVS 1007=2"}},
        {1808, 1, {"FSS 14=1", "SCS 17=1"}},
        {1810, 9, {}}, // at load only
        {1811, 1, {"SCS 11=1"}},
        {1025, 0, {}}, // at load only
        {1042, 7, {}},
        {1044, 0, {}},
        {1046, 1, {"VF 2=1"}},
        {1047, 5, {"FSS 19=5"}},
        {2049, 0, {"FSS 4=1", "FSS text 1=||"}},
        {2049, 1, {"FSS 4=0"}},
        {2050, 0, {"FSS 11=0"}},
        {2051, P(exe), {"FSS 4=0"}},
        {2052, P(exe), {"FSS text 2=exe||"}},
        {2055, P(exe), {"AVS text 2=exe||", "SCS text 1=exe||"}},
        {2056, 1, {"AVS 69=1"}},
        {2057, P(ab), {"AVS text 5=a|", "AVS text 5=b|"}},
        {2057, P(none), {}},
        {2058, 0, {}},
        {1794, uintptr_t(-1), {"AVS 1015=1", "AVS 1016=1", "AVS 8=1"}},
        {1794, 4, {"AVS 8=0", "AVS 14=0", "AVS 18=0", "AVS 20=1"}},
    };
    for (const auto& t : cases) {
        // A fresh configuration per row matters most for 1794, whose features, once on, are not
        // sent again.
        Make();
        LoadAll();
        SCOPED_TRACE(testing::Message() << "id " << t.id << " value " << t.value);
        EXPECT_EQ(Set(t.id, t.value), 0);
        EXPECT_EQ(rec_.Take(), t.calls);
    }
}

TEST_F(ConfigTest, ANullUpdatePathStartsNoUpdate) {
    LoadAll();
    ASSERT_EQ(Set(1806, P("C:\\u.sig")), 0);
    rec_.Take();
    EXPECT_EQ(Set(1806, 0), 0);
    // The stored path stays and is not sent a second time, which would start the same update
    // again.
    EXPECT_TRUE(rec_.calls.empty());
    EXPECT_EQ(config_->GetOptionText(1806), "C:\\u.sig");
}

TEST_F(ConfigTest, NothingIsPushedToASubsystemNotYetLoaded) {
    rec_.fss = true;
    config_->ApplyFileScanning();
    rec_.Take();
    EXPECT_EQ(Set(1799, 1), 0);
    EXPECT_EQ(Set(1808, 1), 0);
    // With everything loaded, 1808 would also send "SCS 17=1", and 1799 would reach both the
    // antiviral and cleaning.
    EXPECT_EQ(rec_.Take(), (Calls{"FSS 14=1"}));
    // The recorder binds on any call, so a push to a subsystem that is not loaded would have
    // raised its flag and logged a "bind" entry.
    EXPECT_FALSE(rec_.avs);
    EXPECT_FALSE(rec_.scs);
}

TEST_F(ConfigTest, CleaningFailuresAskForTheLastErrorAndAreIgnored) {
    LoadAll();
    // Both calls are refused, yet one question for the last error follows: the antiviral failure
    // is passed over without asking.
    rec_.failing = {"SCS 3", "AVS 37"};
    EXPECT_EQ(Set(1799, 1), 0);
    EXPECT_EQ(rec_.Take(), (Calls{"AVS 37=1", "SCS 3=1", "SCS last error"}));
    EXPECT_EQ(config_->GetOptionInt(1799), 1);
}

TEST_F(ConfigTest, AntiviralFeaturesAreSwitchedOnOncePerSession) {
    LoadAll();
    EXPECT_EQ(Set(1794, 5), 0);
    // 5 is 1 + 4. Bit 1 switches feature 1015 on and sets id 14, bit 4 sets id 20; bit 2 is clear,
    // so 1016 is left alone and 18 gets 0.
    EXPECT_EQ(rec_.Take(), (Calls{"AVS 1015=1", "AVS 8=0", "AVS 14=1", "AVS 18=0", "AVS 20=1"}));
    EXPECT_TRUE(config_->AntiviralFeatureOn(1015));
    EXPECT_FALSE(config_->AntiviralFeatureOn(1016));
    EXPECT_EQ(rec_.marked, (std::set<int>{1015}));
    // Clearing the option sends zeros for the four ids but does not switch 1015 off; the feature
    // stays on and is therefore not sent again by the next call.
    EXPECT_EQ(Set(1794, 0), 0);
    EXPECT_EQ(Set(1794, 1), 0); // already on: not again
    EXPECT_EQ(rec_.Take(), (Calls{"AVS 8=0", "AVS 14=0", "AVS 18=0", "AVS 20=0", "AVS 8=0",
                                  "AVS 14=1", "AVS 18=0", "AVS 20=0"}));
    EXPECT_TRUE(config_->AntiviralFeatureOn(1015));

    // A refused switch is tried again by the next change.
    rec_.failing = {"AVS 1016"};
    EXPECT_EQ(Set(1794, 2), 0);
    // The feature counts as on after a successful call only, which is what lets the next change
    // try it again.
    EXPECT_FALSE(config_->AntiviralFeatureOn(1016));
    rec_.failing.clear();
    rec_.Take();
    EXPECT_EQ(Set(1794, 2), 0);
    EXPECT_EQ(rec_.Take()[0], "AVS 1016=1");
    EXPECT_TRUE(config_->AntiviralFeatureOn(1016));
    EXPECT_EQ(rec_.marked, (std::set<int>{1015, 1016}));
}

TEST_F(ConfigTest, TracesFeatureBindsTheAntiviralAndCleaningSubsystems) {
    EXPECT_EQ(Set(1794, 2), 0);
    Calls calls = rec_.Take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "bind AVS");
    auto at = [&](const std::string& c) { return std::count(calls.begin(), calls.end(), c); };
    // Binding runs the load-time push in the middle of setting the option, so the feature could be
    // reached by either path; it must go out once.
    EXPECT_EQ(at("AVS 1016=1"), 1);
    EXPECT_EQ(at("bind SCS"), 1);
    EXPECT_EQ(at("SCS 2=1"), 1); // the cleaning subsystem got its load-time push
    EXPECT_TRUE(config_->AntiviralFeatureOn(1016));
}

TEST_F(ConfigTest, ContextValuesGoOutOnlyWhenTheyChange) {
    // Nothing is bound yet, so this call also binds file scanning and logs its load-time push.
    // That is why the entries are counted below and the log is not compared as a whole.
    EXPECT_EQ(config_->SendContextValue(0, 5), 0);
    EXPECT_EQ(config_->SendContextValue(0, 5), 0);
    EXPECT_EQ(config_->LastContextSent(0), 5);
    rec_.failing = {"SCS 23"};
    EXPECT_EQ(config_->SendContextValue(1, 6), 1);
    // The value is remembered although cleaning refused it and the call answered 1.
    EXPECT_EQ(config_->LastContextSent(1), 6);
    EXPECT_EQ(config_->SendContextValue(2, 7), 0);
    Calls calls = rec_.Take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "FSS 18=5"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SCS 23=6"), 1);
    // The call for 2 came after this entry, so it sent nothing although it answered 0.
    EXPECT_EQ(calls.back(), "SCS last error");

    ASSERT_EQ(Set(1808, 1), 0);
    rec_.Take();
    EXPECT_EQ(config_->SendContextValue(0, 9), 1); // suppressed: the option's value
    EXPECT_EQ(config_->SendContextValue(1, 9), 1);
    EXPECT_TRUE(rec_.calls.empty());
    // A suppressed value is not remembered: the last one sent is still 5 and not 9.
    EXPECT_EQ(config_->LastContextSent(0), 5);
}

TEST_F(ConfigTest, QuarantineModeSwitchesTheAntiviralAndRestoresIt) {
    LoadAll();
    // 6 is 2 + 4, so ids 18 and 20 are on and 14 is off before the mode is entered.
    ASSERT_EQ(Set(1794, 6), 0);
    rec_.Take();
    config_->EnterQuarantineMode();
    // Entering the mode turns the three ids off without changing option 1794, from which leaving
    // the mode restores them.
    EXPECT_EQ(rec_.Take(), (Calls{"AVS 70=1", "AVS 14=0", "AVS 18=0", "AVS 20=0"}));
    EXPECT_EQ(config_->GetActionInt(2), 0);
    config_->LeaveQuarantineMode();
    Calls calls = rec_.Take();
    // Guards the range below, which would run past the end of a shorter log. What follows the
    // first nine entries is not checked.
    ASSERT_GE(calls.size(), 9u);
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + 9),
              (Calls{"AVS 70=0", "AVS 42=1", "AVS 1009=1", "AVS 1008=1", "AVS 1001=1", "AVS 8=0",
                     "AVS 14=0", "AVS 18=1", "AVS 20=1"}));
    EXPECT_EQ(config_->GetActionInt(2), 1);
}

TEST_F(ConfigTest, LibraryPathsAreRegisteredWithTheEngineAccessLayer) {
    config_->RegisterLibraryPath("memstrm.dll");
    // The folder is the one given to the constructor in Make; the separator is added when the two
    // are joined.
    EXPECT_EQ(rec_.Take(), (Calls{"AS 1=C:\\Lib\\memstrm.dll"}));
}

TEST_F(ConfigTest, CountersBindingFailuresBecomeTheOptionsResult) {
    rec_.bindCounters = [] { throw Win32Exception(127); };
    // The Win32 code is put into 0x20000000: 127 is 0x7F, which gives 0x2000007F.
    EXPECT_EQ(Set(0x6001, 1), 0x2000007F);
    EXPECT_FALSE(config_->CountersEnabled());
    rec_.bindCounters = [] { throw AnalysisException{0x50000003}; };
    // A code thrown as AnalysisException becomes the result unchanged.
    EXPECT_EQ(Set(0x6001, 1), 0x50000003);
    EXPECT_FALSE(config_->CountersEnabled());
    rec_.bindCounters = [] {};
    // An earlier failure leaves nothing behind: as soon as the bind succeeds, the same call turns
    // the counters on.
    EXPECT_EQ(Set(0x6001, 1), 0);
    EXPECT_TRUE(config_->CountersEnabled());
    EXPECT_EQ(Set(0x6001, 0), 0);
    EXPECT_FALSE(config_->CountersEnabled());
}

} // namespace
} // namespace scancore
