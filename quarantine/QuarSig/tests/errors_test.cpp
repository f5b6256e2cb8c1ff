// Bad input and errors: one table of export x case -> result and last error, the binding's
// own failures, and calls before the parser is bound.
#include "fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using namespace qstest;

constexpr const char* kProductKey = "HKLM\\SOFTWARE\\Qimra Software\\Qimra Shield Basic";

// Nothing here binds the parser: a test calls Initialize itself, or leaves it out to see how the
// exports answer unbound.
class QuarSigErrors : public QsFixture {
protected:
    // A record with its size field set.
    static QUARANTINE_CONFIG_INFO Record(uint32_t size = kQuarSigConfigSize) {
        QUARANTINE_CONFIG_INFO c;
        std::memset(&c, 0, sizeof c);
        // The size goes into the record's first bytes and the rest stays zero; the case table
        // passes 5440 to see a wrong size refused with 41005.
        std::memcpy(&c, &size, sizeof size);
        return c;
    }
    // The access list grants Everyone generic write and nothing else, so an open for reading is
    // denied. A failing ASSERT ends this helper alone; the calling test goes on.
    void MakeUnreadable(const std::string& path) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
            "D:(A;;FW;;;WD)", SDDL_REVISION_1, &sd, nullptr));
        ASSERT_TRUE(SetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, sd));
        LocalFree(sd);
    }
};

TEST_F(QuarSigErrors, ExportCaseTable) {
    Initialize();
    const std::string fixture = FixtureText();
    const std::string good = Put("good.sig", Encipher(fixture));
    const std::string hex = Encipher(fixture);
    std::string damaged = hex;
    // Swaps one hex digit for another: '0' becomes '1', anything else becomes '0'. Length and
    // digits stay valid, so the damage gets past the hex check and is reported as 41009, not
    // 41008. Digit 40 lies in the second 16-byte block, which covers digits 32 to 63.
    damaged[40] = damaged[40] == '0' ? '1' : '0';
    const std::string unreadable = Put("locked.sig", fixture);
    MakeUnreadable(unreadable);
    {
        // A file one byte over the limit, refused before it is read (sparse, never written).
        int fd = ::open(Host("huge.sig").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(kQuarSigMaxFileBytes) + 1), 0);
        ::close(fd);
    }
    QuarSigExclusionEntry one{"x"};
    const QUARSIG_EXCLUSION_LIST entries{&one, 1}, none{nullptr, 0}, noCount{&one, 0};
    const char* date = "2026-12-17";

    using Call = std::function<int()>;
    // The path is taken and captured by value, because the call runs after the temporary string
    // handed in here is gone.
    auto date_of = [&](std::string path) -> Call {
        return [this, path] {
            SYSTEMTIME st;
            return qs_.GetSigDate(path.c_str(), &st);
        };
    };
    auto config = [&](std::string path, int index, uint32_t size) -> Call {
        return [this, path, index, size] {
            QUARANTINE_CONFIG_INFO c = Record(size);
            return qs_.GetConfiguration(path.c_str(), index, &c);
        };
    };
    // Takes a raw pointer instead of a std::string so that a row can pass null; the other pointers
    // come from strings that outlive the table.
    auto list = [&](const char* path, int kind) -> Call {
        return [this, path, kind] {
            // Starts with a bogus pointer and a count of 5, so that a failing export that leaves
            // the list alone is caught: after a failure both must be cleared.
            QUARSIG_EXCLUSION_LIST l{reinterpret_cast<QuarSigExclusionEntry*>(8), 5};
            const int r = qs_.GetExclusionList(path, kind, &l);
            EXPECT_TRUE(r == 1 || (l.entries == nullptr && l.count == 0)) << "cleared on failure";
            // Runs before the loop reads the last error, so the list rows also show that a release
            // leaves that error as it was.
            qs_.ReleaseExclusionList(&l);
            return r;
        };
    };
    auto add = [&](std::string path, int kind, const QUARSIG_EXCLUSION_LIST* l,
                   const char* d) -> Call {
        return
            [this, path, kind, l, d] { return qs_.AddTmpExclusionList(path.c_str(), kind, l, d); };
    };
    auto put = [&](const std::string& name, const std::string& bytes) { return Put(name, bytes); };

    // The cut files differ in where they end: 33 and 15 digits are odd counts, 64 digits are two
    // whole blocks, and 40 digits are 20 bytes, ending inside a block. All four give 41008, while
    // files of 3 and 0 bytes give 41012.
    struct Case {
        const char* name;
        Call call;
        int result;
        uint32_t error;
    } cases[] = {
        {"date: good", date_of(good), 1, 0},
        {"date: null path",
         [this] {
             SYSTEMTIME st;
             return qs_.GetSigDate(nullptr, &st);
         },
         0, 41005},
        {"date: empty path", date_of(""), 0, 41005},
        {"date: null output", [&] { return qs_.GetSigDate(good.c_str(), nullptr); }, 0, 41005},
        {"date: missing file", date_of(Path("none.sig")), 0, 41006},
        {"date: missing folder", date_of("C:\\NoSuch\\x.sig"), 0, 41006},
        {"date: unreadable", date_of(unreadable), 0, 41007},
        {"date: 3 bytes", date_of(put("short.sig", "<?x")), 0, 41012},
        {"date: empty file", date_of(put("empty.sig", "")), 0, 41012},
        {"date: over 64 MiB", date_of(Path("huge.sig")), 0, 41011},
        {"date: odd hex", date_of(put("odd.sig", hex.substr(0, 33))), 0, 41008},
        {"date: non-hex", date_of(put("nonhex.sig", "0123456789abcdefg123456789abcdef")), 0, 41008},
        {"date: 15 hex digits", date_of(put("15.sig", std::string(15, 'a'))), 0, 41008},
        {"date: truncated, whole blocks", date_of(put("cut.sig", hex.substr(0, 64))), 0, 41008},
        {"date: truncated, half a block", date_of(put("cut2.sig", hex.substr(0, 40))), 0, 41008},
        {"date: damaged digit", date_of(put("damaged.sig", damaged)), 0, 41009},
        {"date: plain, truncated", date_of(put("plaincut.sig", fixture.substr(0, 500))), 0, 41009},
        {"date: random bytes", date_of(put("random.sig", "\x01\x02\x03\xff\xfe<>\x7f\x80")), 0,
         41008},
        {"date: no DateFile", date_of(put("nodate.sig", "<?xml version=\"1.0\"?><a/>")), 0, 41009},
        {"date: DOCTYPE with an entity",
         date_of(put("doctype.sig", "<?xml version=\"1.0\"?><!DOCTYPE S [<!ENTITY d "
                                    "\"2026-01-01\">]>" +
                                        fixture.substr(fixture.find("<QuarantineSignature>")))),
         0, 41009},
        {"config: good", config(good, 12, kQuarSigConfigSize), 1, 0},
        {"config: index 13", config(good, 13, kQuarSigConfigSize), 0, 41005},
        {"config: index -1", config(good, -1, kQuarSigConfigSize), 0, 41005},
        {"config: record 5440", config(good, 0, 5440), 0, 41005},
        {"config: null record", [&] { return qs_.GetConfiguration(good.c_str(), 0, nullptr); }, 0,
         41005},
        {"config: empty path", config("", 0, kQuarSigConfigSize), 0, 41005},
        {"config: missing", config(Path("none.sig"), 0, kQuarSigConfigSize), 0, 41006},
        {"config: no such product",
         config(put("noproduct.sig",
                    [&] {
                        // Replaces the first match by a name of the same length. If the fixture no
                        // longer held the name, find would give npos and replace would throw, so
                        // the row cannot pass by accident.
                        std::string t = fixture;
                        return t.replace(t.find("QSAGENT"), 7, "QSOTHER");
                    }()),
                12, kQuarSigConfigSize),
         0, 41009},
        {"list: good", list(good.c_str(), 3), 1, 0},
        {"list: kind 0", list(good.c_str(), 0), 0, 41005},
        {"list: kind 4", list(good.c_str(), 4), 0, 41005},
        {"list: null path", list(nullptr, 1), 0, 41005},
        {"list: null output", [&] { return qs_.GetExclusionList(good.c_str(), 1, nullptr); }, 0,
         41005},
        {"list: unreadable", list(unreadable.c_str(), 1), 0, 41007},
        {"add: kind 0", add(good, 0, &entries, date), 0, 41005},
        {"add: kind 4", add(good, 4, &entries, date), 0, 41005},
        {"add: empty list", add(good, 1, &none, date), 0, 41005},
        {"add: no count", add(good, 1, &noCount, date), 0, 41005},
        {"add: null list", add(good, 1, nullptr, date), 0, 41005},
        {"add: empty date", add(good, 1, &entries, ""), 0, 41005},
        {"add: null date", add(good, 1, &entries, nullptr), 0, 41005},
        {"add: empty path", add("", 1, &entries, date), 0, 41005},
        {"add: missing", add(Path("none.sig"), 1, &entries, date), 0, 41006},
        {"add: damaged", add(Path("damaged.sig"), 1, &entries, date), 0, 41009},
        {"update: null source", [&] { return qs_.UpdateSig(nullptr, good.c_str()); }, 0, 41005},
        {"update: empty target", [&] { return qs_.UpdateSig(good.c_str(), ""); }, 0, 41005},
        {"update: missing source",
         [&] { return qs_.UpdateSig(Path("none.sig").c_str(), Path("t.sig").c_str()); }, 0, 41006},
        {"update: unreadable source",
         [&] { return qs_.UpdateSig(unreadable.c_str(), Path("t.sig").c_str()); }, 0, 41007},
        {"update: missing target folder",
         [&] { return qs_.UpdateSig(good.c_str(), "C:\\NoSuch\\t.sig"); }, 0, 41001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.result);
        // Read right after the call. Good rows that follow failing ones expect 0 here, so a
        // success has to reset the last error.
        EXPECT_EQ(qs_.GetLastDLLError(), c.error);
    }
    EXPECT_EQ(Get("good.sig"), hex) << "no failure changed a file";
    EXPECT_EQ(Get("damaged.sig"), damaged);
    // t.sig was the target of the updates whose source was missing or unreadable; a failed read
    // must not create it.
    EXPECT_FALSE(std::filesystem::exists(root_.host("C:\\Sig\\t.sig")));

    // Releasing an empty list does nothing, not even to the last error.
    QUARSIG_EXCLUSION_LIST empty{nullptr, 0};
    qs_.ReleaseExclusionList(&empty);
    qs_.ReleaseExclusionList(nullptr);
    // 41001 is what the last row of the table left behind; a different row at the end changes the
    // number expected here.
    EXPECT_EQ(qs_.GetLastDLLError(), 41001u);
}

// A wrong pass phrase deciphers to noise: refused by the cut or by the parser.
TEST_F(QuarSigErrors, WrongPassPhrase) {
    Initialize();
    const std::string path = Put("Qtine.Sig", Encipher(FixtureText()));
    // The file was enciphered before this change and the parser stays bound, so the new phrase has
    // to take effect without another Initialize.
    testsupport::reg_sz(kProductKey, kQuarSigPassPhraseValue, "another phrase", 32);
    EXPECT_NE(Date(path).find("error 4100"), std::string::npos);
    const uint32_t e = qs_.GetLastDLLError();
    EXPECT_TRUE(e == 41008 || e == 41009) << e;
    // The same phrase on both sides reads again.
    EXPECT_EQ(Date(Put("again.sig", Encipher(FixtureText()))), "2026-11-30 12:34:56");
}

// Two rounds make the same calls: the first before any binding, the second after the Initialize
// and FinalizeDll that end the first round. One call passes a null path and still expects 41003,
// not 41005, so the binding has to be checked before the arguments.
TEST_F(QuarSigErrors, EveryFileOperationBeforeTheBindingAnswers41003) {
    const std::string path = Put("Qtine.Sig", FixtureText());
    QuarSigExclusionEntry one{"x"};
    const QUARSIG_EXCLUSION_LIST entries{&one, 1};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "never bound" : "after FinalizeDll");
        SYSTEMTIME st;
        QUARANTINE_CONFIG_INFO c = Record();
        QUARSIG_EXCLUSION_LIST l{};
        const std::function<int()> calls[] = {
            [&] { return qs_.GetSigDate(path.c_str(), &st); },
            [&] { return qs_.GetSigDate(nullptr, &st); },
            [&] { return qs_.UpdateSig(path.c_str(), Path("t.sig").c_str()); },
            [&] { return qs_.GetConfiguration(path.c_str(), 0, &c); },
            [&] { return qs_.GetExclusionList(path.c_str(), 1, &l); },
            [&] { return qs_.AddTmpExclusionList(path.c_str(), 1, &entries, "d"); },
        };
        for (const auto& call : calls) {
            EXPECT_EQ(call(), 0);
            EXPECT_EQ(qs_.GetLastDLLError(), 41003u);
        }
        Initialize();
        EXPECT_EQ(Date(path), "2026-11-30 12:34:56");
        EXPECT_EQ(qs_.FinalizeDll(), 0);
    }
    EXPECT_EQ(Get("Qtine.Sig"), FixtureText());
}

// The order of the steps matters, since each builds on the state the one before leaves: no parser
// file gives 41003, a library without its functions gives 41004, the real parser put back binds,
// and a missing "Dir" value gives 41002.
TEST_F(QuarSigErrors, BindingFailures) {
    const std::string install = install_.substr(0, install_.size() - 1);
    const std::string parser = root_.host(install_ + "PolicyParse.dll");
    const std::string kept = parser + ".kept";
    std::filesystem::rename(parser, kept);
    EXPECT_EQ(qs_.InitializeDll(), 0);
    EXPECT_EQ(qs_.GetLastDLLError(), 41003u) << "no library";

    // A library without the parser's functions: it stays loaded until FinalizeDll.
    std::filesystem::copy_file(root_.host(install_ + "CipherKit.dll"), parser);
    EXPECT_EQ(qs_.InitializeDll(), 0);
    EXPECT_EQ(qs_.GetLastDLLError(), 41004u);
    // Lets go of the wrong library first; its file is then removed and the real one renamed back.
    EXPECT_EQ(qs_.FinalizeDll(), 0);
    std::filesystem::remove(parser);
    std::filesystem::rename(kept, parser);

    // "Dir" is read in the 32-bit view; without a backslash one is added.
    testsupport::reg_sz(kProductKey, "Dir", install, 32);
    EXPECT_EQ(qs_.InitializeDll(), 1);
    EXPECT_EQ(qs_.InitializeDll(), 1) << "bound already";
    // One FinalizeDll has to undo both calls above: were the parser still bound, the InitializeDll
    // after the value's removal would answer 1.
    EXPECT_EQ(qs_.FinalizeDll(), 0);
    HKEY key = nullptr;
    // Opens the 32-bit view, where the value was written; a 64-bit process would otherwise open a
    // different key.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\Qimra Shield Basic", 0,
                            KEY_SET_VALUE | KEY_WOW64_32KEY, &key),
              ERROR_SUCCESS);
    RegDeleteValueA(key, "Dir");
    RegCloseKey(key);
    EXPECT_EQ(qs_.InitializeDll(), 0);
    EXPECT_EQ(qs_.GetLastDLLError(), 41002u);
}

} // namespace

namespace {

using namespace qstest;

// Unbinding waits for running operations: reads on other threads answer the date or 0, never
// a call into an unloaded parser.
TEST_F(QuarSigErrors, BindAndUnbindWhileOtherThreadsRead) {
    Initialize();
    const std::string path = Put("Qtine.Sig", Encipher(FixtureText()));
    std::atomic<bool> stop{false};
    std::atomic<int> dated{0}, refused{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                SYSTEMTIME st{};
                if (qs_.GetSigDate(path.c_str(), &st) == 1)
                    (st.wYear == 2026 && st.wSecond == 56 ? dated : wrong)++;
                else
                    refused++;
            }
        });
    // The pauses give the readers time to meet both states, unbound and bound; each round ends
    // with a new binding.
    for (int i = 0; i < 40; ++i) {
        qs_.FinalizeDll();
        Sleep(1);
        qs_.InitializeDll();
        Sleep(1);
    }
    stop = true;
    for (auto& r : readers)
        r.join();
    // The counters are read after the join, when they no longer change. refused has no check,
    // since how often a reader meets the unbound state depends on scheduling; dated must be above
    // zero, or the test would have shown nothing.
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(dated, 0);
}

} // namespace
