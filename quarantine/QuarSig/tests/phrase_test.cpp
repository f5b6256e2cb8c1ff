// The file pass phrase is a setting of the product key; it never leaves the library in an
// output stream, a log or a file of the machine root other than the registry itself.
#include "fixture.h"

namespace {

using namespace qstest;

using QuarSigPhrase = QsFixture;

TEST_F(QuarSigPhrase, NeverAppearsOutsideTheRegistry) {
    const std::string phrase = "Pass-Phrase-Never-Shown-\xA1-4711";
    testsupport::reg_sz("HKLM\\SOFTWARE\\Qimra Software\\Qimra Shield Basic",
                        kQuarSigPassPhraseValue, phrase, 32);
    Initialize();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string path = Put("Qtine.Sig", Encipher(FixtureText()));
    EXPECT_EQ(Date(path), "2026-11-30 12:34:56");
    EXPECT_EQ(Add(path, 3, {"phrase test"}), 1);
    std::string damaged = Get("Qtine.Sig");
    damaged[10] = damaged[10] == 'a' ? 'b' : 'a';
    EXPECT_NE(Date(Put("damaged.sig", damaged)), "2026-12-17 08:00:00");
    const std::string source = Put("new.sig", Encipher(WithDate("2026-08-08")));
    EXPECT_EQ(qs_.UpdateSig(source.c_str(), path.c_str()), 1);
    EXPECT_EQ(qs_.UpdateSig(Put("bad.sig", Encipher("<a/>")).c_str(), path.c_str()), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find(phrase), std::string::npos);
    EXPECT_EQ(err.find(phrase), std::string::npos);

    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path())) {
        if (!e.is_regular_file() || e.path().filename().string().rfind("registry.db", 0) == 0)
            continue;
        ++files;
        EXPECT_EQ(ReadHost(e.path().string()).find(phrase), std::string::npos) << e.path();
    }
    EXPECT_GT(files, 5);
}

} // namespace
