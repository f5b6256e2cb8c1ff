// Report files through the library's exports: element dumps of every kind opened as the
// laboratory, the answer skeleton, a signed answer merged back, tampered reports refused and
// the kind conversions.
#include "fixture.h"

#include "outside_libs.h"
#include "report.h"
#include "standin_control.h"

#include "support/install.h"

#include <cstring>
#include <map>

namespace {

using namespace qhtest;

// One row of the fixture element. The key is both the short name used in expected strings such as
// "ABD" and the tail of the content, so "A" stores "content of A". A null engine or status leaves
// that field unset.
struct Sample {
    const char* key;
    const char* type;
    const char* engine;
    const char* status; // null: no Check
};

// The fixture element: what each kind of dump carries differs by sample.
const Sample kSamples[] = {
    {"A", "Trigger", "Kernel (1N Signature)", "Unavailable"},
    {"B", "Trigger", "Kernel (Genetic Heuristic)", "Analyzing"},
    {"C", "Info", nullptr, nullptr},
    {"D", "Other", nullptr, nullptr},
    {"E", "Trigger", "Application (Infected)", nullptr},
};

// Holds the two sides of an exchange: an owner with a 1024-bit key pair made for the test, and a
// laboratory with a 2048-bit pair read from data files. The different sizes let a test tell from a
// report's first word whose key it was written for. The element `e_` stays open for the whole
// test.
class QhReport : public QhFixture {
protected:
    void SetUp() override {
        QhFixture::SetUp();
        // Setting integer option 4 makes the owner's key pair, which string options 3 (public) and
        // 4 (private) then return. Integer and string options are numbered separately, so the same
        // number means different things in the two calls.
        ASSERT_EQ(QHSSetConfigInt(h_, 4, 1024), 0);
        owner_public_ = config(3);
        owner_private_ = config(4);
        ASSERT_FALSE(owner_private_.empty());
        // The public key goes in as string option 2 and its size as integer option 3, so the two
        // must be changed together.
        ASSERT_EQ(QHSSetConfigString(h_, 2, owner_public_.c_str(), int(owner_public_.size())), 0);
        ASSERT_EQ(QHSSetConfigInt(h_, 3, 1024), 0);
        lab_private_ = data_file("lab_test_private.txt");
        lab_public_ = data_file("lab_test_public.txt");

        e_ = QHSQE_Open(h_, kName, 0);
        ASSERT_NE(e_, nullptr);
        for (const Sample& s : kSamples) {
            QHS_SAMPLE_ID* id = nullptr;
            ASSERT_EQ(QHSQE_AddSample(h_, e_, mem(std::string("content of ") + s.key), &id), 0);
            // Ids come from the library, so this map is what turns them back into the one-letter
            // keys that the tests compare.
            ids_[s.key] = id->id;
            QHSQE_SetSampleInfo(h_, e_, id, 2, 1, s.type);
            if (s.engine)
                QHSQE_SetSampleInfo(h_, e_, id, 4, 1, s.engine);
            if (s.status)
                QHSQE_SetSampleInfo(h_, e_, id, 11, 1, s.status);
            QHSQE_SetSampleInfo(h_, e_, id, 7, 1, "O:BAG:SY");
            QHSQE_FreeSampleID(h_, e_, &id);
        }
        // Two element fields with opposite fates: 13 must be missing from every dump, while 9 is
        // expected in the QESI and QESD ones.
        QHSQE_SetInfo(h_, e_, 13, 1, "sender@example.org");
        QHSQE_SetInfo(h_, e_, 9, 1, "Windows");
    }
    void TearDown() override {
        // TearDown also runs after a failed ASSERT in SetUp, when `e_` may still be null. The
        // element is closed before the base class tears down, while `h_` is still usable.
        if (e_)
            QHSQE_Close(h_, e_);
        QhFixture::TearDown();
    }
    // Returns an empty string when the option can't be read, which SetUp relies on to detect a
    // missing private key.
    std::string config(int option) {
        char buffer[4096];
        int size = sizeof(buffer);
        return QHSGetConfigString(h_, option, buffer, &size) == 0 ? buffer : "";
    }
    // The nulls and zeros leave the keys to the library's settings; tests that need a certain key
    // fill in those fields afterwards. Kind 0 is used for answers, kinds 1 to 5 for element dumps.
    QHS_QER_REQUEST request(uint32_t kind, void* handle) {
        return QHS_QER_REQUEST{sizeof(QHS_QER_REQUEST), kind, handle, nullptr, 0, 0, nullptr, 0};
    }
    // Purpose 1 opens a file with the private key alone and accepts it unsigned. Purpose 4 opens
    // it as an answer and also demands a valid signature, checked against `signer` or, when that
    // is null, against the laboratory's key.
    void* open(const std::string& file, intptr_t purpose, const std::string& priv,
               const char* signer = nullptr) {
        return QHSQER_Open(h_, sizeof(QHS_QER_OPEN_REQUEST), purpose, priv.c_str(), 0, 0, signer, 0,
                           mem(file));
    }
    // The element dumped as a report for the laboratory.
    std::string dump(uint32_t kind) {
        QHS_QER_REQUEST r = request(kind, e_);
        void* out = mem("");
        EXPECT_EQ(QHSQE_GenerateQERDump(h_, &r, out), 0) << kind;
        return content(out);
    }
    // The keys of the samples listed in a report, and of those whose entry it carries.
    std::string listed(void* report) {
        // Keys appear in the report's own order, and an id that the fixture didn't add shows as
        // "?", so an unexpected sample fails the comparison instead of vanishing.
        std::string out;
        void* walk = nullptr;
        for (QHS_SAMPLE_ID* id = QHSQER_FindFirstSampleID(h_, report, &walk); id;
             id = QHSQER_FindNextSampleID(h_, walk)) {
            out += key_of(id->id);
            QHSQER_FreeSampleID(h_, report, &id);
        }
        QHSQER_FindCloseSampleID(h_, walk);
        return out;
    }
    // Asks for the content of every known sample and keeps the keys for which the fetch succeeds.
    // The map is walked in key order, so the result is alphabetical whatever the order in the
    // file. A sample can be listed but not carried: for kind 2, B is in listed() and missing here.
    std::string carried(void* report) {
        std::string out;
        for (const auto& [key, id] : ids_) {
            void* f = mem("");
            if (QHSQER_FetchContent(h_, report, id.c_str(), f) == 0) {
                EXPECT_EQ(content(f), "content of " + key);
                out += key;
            }
        }
        return out;
    }
    std::string key_of(const std::string& id) {
        for (const auto& [key, value] : ids_)
            if (value == id)
                return key;
        return "?";
    }
    std::string report_info(void* r, int number) {
        char buffer[4096];
        int size = sizeof(buffer);
        return QHSQER_GetInfo(h_, r, number, 1, buffer, &size) == 0 ? buffer : "<none>";
    }
    // The caller owns what comes back: it frees the id and closes `walk`, in that order. Ids that
    // don't match are freed on the way.
    QHS_SAMPLE_ID* find(void* report, const std::string& key, void** walk) {
        for (QHS_SAMPLE_ID* id = QHSQER_FindFirstSampleID(h_, report, walk); id;
             id = QHSQER_FindNextSampleID(h_, *walk)) {
            if (key_of(id->id) == key)
                return id;
            QHSQER_FreeSampleID(h_, report, &id);
        }
        return nullptr;
    }

    void* e_ = nullptr;
    std::map<std::string, std::string> ids_;
    std::string owner_public_, owner_private_, lab_private_, lab_public_;
};

// Reads the leading length word of a report, which gives the size of the key block behind it. The
// file must have at least four bytes; an empty dump would be read out of bounds.
uint32_t first_word(const std::string& file) {
    uint32_t n = 0;
    memcpy(&n, file.data(), 4);
    return n;
}

// Samples of the macro and script engines leave only converted; the conversion libraries
// answer "not available", so the laboratory gets their elements without their content.
TEST_F(QhReport, UnconvertedSamplesStayHome) {
    // The two samples differ only in the engine text, which decides the conversion library each
    // one is sent to.
    for (const char* key : {"M", "S"}) {
        QHS_SAMPLE_ID* id = nullptr;
        ASSERT_EQ(QHSQE_AddSample(h_, e_, mem(std::string("content of ") + key), &id), 0);
        ids_[key] = id->id;
        QHSQE_SetSampleInfo(h_, e_, id, 2, 1, "Trigger");
        QHSQE_SetSampleInfo(h_, e_, id, 4, 1,
                            *key == 'M' ? "Kernel (Makro Heuristic)" : "Kernel (Script Heuristic)");
        QHSQE_FreeSampleID(h_, e_, &id);
    }
    using Control = int (*)(int, const char*, long long, char*, unsigned);
    struct Library {
        const char* file;
        const char* control;
        const char* call;
    } libraries[] = {{"VRXPACK.dll", "VRXPACK_TestControl", "VrxPack_ConvertMacros"},
                     {"VRXHTML.dll", "VRXHTML_TestControl", "VrxHtml_ConvertScripts"}};
    for (const Library& l : libraries) {
        HMODULE m = quarhandler::outside_library(l.file);
        ASSERT_NE(m, nullptr) << l.file;
        auto control = reinterpret_cast<Control>(GetProcAddress(m, l.control));
        ASSERT_NE(control, nullptr);
        // The call counters live in the loaded libraries and outlast a test, so they are reset
        // before the dump; the count of 1 checked at the end then belongs to this dump alone.
        control(STANDIN_RESET, nullptr, 0, nullptr, 0);
    }
    void* r = open(dump(2), 1, lab_private_);
    ASSERT_NE(r, nullptr);
    // E is left out of a kind 2 dump altogether, while M and S stay listed although their
    // conversion failed.
    EXPECT_EQ(listed(r), "ABCDMS");
    // B, M and S are listed without content: B because of its genetic engine, the other two
    // because nothing converted could be sent.
    EXPECT_EQ(carried(r), "ACD");
    EXPECT_EQ(QHSQER_Close(h_, r), 0);
    for (const Library& l : libraries) {
        auto control = reinterpret_cast<Control>(
            GetProcAddress(quarhandler::outside_library(l.file), l.control));
        // Exactly one call shows that each conversion was really tried and not repeated after its
        // failure.
        EXPECT_EQ(control(STANDIN_CALL_COUNT, l.call, 0, nullptr, 0), 1) << l.file;
    }
}

TEST_F(QhReport, DumpKindsCarryTheirEntriesAndElements) {
    struct Row {
        uint32_t kind;
        const char* qer;
        const char* files;
        const char* entries;
    };
    // Kinds 4 and 5 are kinds 1 and 2 without the Info sample: 1 carries "C" and 4 nothing, 2
    // carries "ACD" and 5 only "AD". Kind 3 carries no content at all and is the one that lists E,
    // while C and D drop out of it.
    const Row rows[] = {
        {1, "QESI", "ABCD", "C"}, {2, "QESD", "ABCD", "ACD"}, {3, "QESQ", "ABE", ""},
        {4, "QESI", "ABCD", ""},  {5, "QESD", "ABCD", "AD"},
    };
    for (const Row& row : rows) {
        std::string file = dump(row.kind);
        EXPECT_EQ(first_word(file), 349u) << "2048-bit laboratory key";
        void* r = open(file, 1, lab_private_);
        ASSERT_NE(r, nullptr) << row.kind;
        EXPECT_EQ(report_info(r, 43), row.qer) << row.kind;
        EXPECT_EQ(listed(r), row.files) << row.kind;
        EXPECT_EQ(carried(r), row.entries) << row.kind;
        EXPECT_EQ(report_info(r, 13), "<none>") << "mail data stays home";
        if (row.kind != 3) {
            EXPECT_EQ(report_info(r, 9), "Windows");
            void* walk = nullptr;
            QHS_SAMPLE_ID* a = find(r, "A", &walk);
            ASSERT_NE(a, nullptr);
            char buffer[64];
            int size = sizeof(buffer);
            // The size argument is both input and output, so it is set again before each read. A
            // reused value could make a later call fail for lack of room and look like a removed
            // field.
            EXPECT_EQ(QHSQER_GetSampleInfo(h_, r, a, 11, 1, buffer, &size), 1) << "Check gone";
            size = sizeof(buffer);
            EXPECT_EQ(QHSQER_GetSampleInfo(h_, r, a, 7, 1, buffer, &size), 1) << "SecDesc gone";
            QHSQER_FreeSampleID(h_, r, &a);
            QHSQER_FindCloseSampleID(h_, walk);
            // `walk` is used again for a new search, which is allowed only because the first
            // search was closed just before.
            QHS_SAMPLE_ID* b = find(r, "B", &walk);
            ASSERT_NE(b, nullptr);
            size = sizeof(buffer);
            EXPECT_EQ(QHSQER_GetSampleInfo(h_, r, b, 11, 1, buffer, &size), 0) << "genetic keeps";
            EXPECT_STREQ(buffer, "Analyzing");
            QHSQER_FreeSampleID(h_, r, &b);
            QHSQER_FindCloseSampleID(h_, walk);
        }
        EXPECT_EQ(QHSQER_Close(h_, r), 0);
    }
    // Kinds end at 5, so 6 is the first value past the range.
    QHS_QER_REQUEST bad = request(6, e_);
    EXPECT_EQ(QHSQE_GenerateQERDump(h_, &bad, mem("")), 1);
    bad = request(2, e_);
    bad.size = 32;
    EXPECT_EQ(QHSQE_GenerateQERDump(h_, &bad, mem("")), 1) << "the 32-bit size";
}

TEST_F(QhReport, SignedAnswerMergesAndTamperedAnswersAreRefused) {
    void* report = open(dump(2), 1, lab_private_);
    ASSERT_NE(report, nullptr);
    QHS_QER_REQUEST skeleton = request(0, report);
    void* answer = QHSQER_GenerateQER(h_, &skeleton);
    ASSERT_NE(answer, nullptr);
    // The report lists ABCD, but the answer skeleton keeps only A and B, the two Trigger samples
    // in it.
    EXPECT_EQ(listed(answer), "AB");
    EXPECT_EQ(report_info(answer, 43), "QEAR");
    void* walk = nullptr;
    QHS_SAMPLE_ID* a = find(answer, "A", &walk);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(QHSQER_SetSampleInfo(h_, answer, a, 11, 1, "Infected"), 0);
    EXPECT_EQ(QHSQER_SetSampleInfo(h_, answer, a, 12, 1, "Test.Malware"), 0);
    EXPECT_EQ(QHSQER_SetSampleInfo(h_, answer, a, 3, 1, "name"), 1) << "not a verdict field";
    // The id is one that the answer accepts, so the refusal comes from the handle being a report.
    EXPECT_EQ(QHSQER_SetSampleInfo(h_, report, a, 11, 1, "x"), 1) << "not an answer";
    QHSQER_FreeSampleID(h_, answer, &a);
    QHSQER_FindCloseSampleID(h_, walk);

    // The laboratory signs the answer; it goes to the owner's key of the report.
    QHS_QER_REQUEST write = request(0, answer);
    // This key only signs. The recipient's key comes from the report itself, which is why the
    // first word below is 178 and not the 349 of the 2048-bit signing key.
    write.key = lab_private_.c_str();
    write.keyBits = 2048;
    void* out = mem("");
    ASSERT_EQ(QHSQER_GenerateQERDump(h_, &write, out), 0);
    const std::string signed_answer = content(out);
    EXPECT_EQ(first_word(signed_answer), 178u) << "1024-bit owner key";
    EXPECT_EQ(QHSQER_Close(h_, answer), 0);
    EXPECT_EQ(QHSQER_Close(h_, report), 0);

    // Tampered answers never open as answers.
    uint32_t s = 0;
    // A signed file is laid out as the 4-byte length, the 178-byte key block, the payload, a
    // signature of `s` bytes and a final word holding `s`. If the file had 1000 bytes and `s` were
    // 256, the payload would fill offsets 182 to 739 and the signature 740 to 995.
    memcpy(&s, signed_answer.data() + signed_answer.size() - 4, 4);
    std::string payload_flip = signed_answer, signature_flip = signed_answer;
    // Offset 185 is the fourth payload byte, just past the length word and the key block.
    payload_flip[4 + 178 + 3] ^= 0x01;
    // This lands in the middle of the signature, leaving the payload and the final length word
    // intact.
    signature_flip[signed_answer.size() - 4 - s / 2] ^= 0x01;
    std::string no_trailer = signed_answer;
    // A final word of zero claims a signature of no length; an answer must not pass as unsigned
    // that way.
    memset(no_trailer.data() + no_trailer.size() - 4, 0, 4);
    for (const std::string* bad : {&payload_flip, &signature_flip, &no_trailer})
        EXPECT_EQ(open(*bad, 4, owner_private_, lab_public_.c_str()), nullptr);
    EXPECT_EQ(open(signed_answer, 4, owner_private_, owner_public_.c_str()), nullptr)
        << "another signer";
    // Cutting nine bytes removes the final word and five bytes of the signature, so the last four
    // bytes now read as a length are signature data.
    EXPECT_EQ(open(signed_answer.substr(0, signed_answer.size() - 9), 4, owner_private_,
                   lab_public_.c_str()),
              nullptr);
    // A changed payload also fails the session cipher's tag when no signature is checked.
    EXPECT_EQ(open(payload_flip.substr(0, payload_flip.size() - 4 - s), 1, owner_private_),
              nullptr);

    // Without a signer key an answer is checked against the laboratory's key (the default one
    // here, whose private half signed it).
    void* byLab = open(signed_answer, 4, owner_private_);
    EXPECT_NE(byLab, nullptr);
    QHSQER_Close(h_, byLab);
    // The default laboratory key must refuse the same damage as an explicitly given one.
    EXPECT_EQ(open(payload_flip, 4, owner_private_), nullptr);

    void* opened = open(signed_answer, 4, owner_private_, lab_public_.c_str());
    ASSERT_NE(opened, nullptr);
    // The merge writes into the open element, and the values are read back after the answer is
    // closed, so they must not depend on its handle.
    EXPECT_EQ(QHSQE_MergeQERInfo(h_, e_, opened), 0);
    EXPECT_EQ(QHSQER_Close(h_, opened), 0);
    void* ew = nullptr;
    for (QHS_SAMPLE_ID* id = QHSQE_FindFirstSampleID(h_, e_, &ew); id;
         id = QHSQE_FindNextSampleID(h_, ew)) {
        if (key_of(id->id) == "A") {
            EXPECT_EQ(sample_info(e_, id, 11), "Infected");
            EXPECT_EQ(sample_info(e_, id, 12), "Test.Malware");
        }
        // B got no verdict in the answer, yet it doesn't keep its old state: the merge turns
        // "Analyzing" into "Unavailable". A's "Unavailable" becomes "Infected" in the same pass.
        if (key_of(id->id) == "B") {
            EXPECT_EQ(sample_info(e_, id, 11), "Unavailable");
        }
        QHSQE_FreeSampleID(h_, e_, &id);
    }
    QHSQE_FindCloseSampleID(h_, ew);
}

TEST_F(QhReport, SignatureOptionOffWritesNoTrailerButAnswersAreStillChecked) {
    void* report = open(dump(2), 1, lab_private_);
    ASSERT_NE(report, nullptr);
    QHS_QER_REQUEST skeleton = request(0, report);
    void* answer = QHSQER_GenerateQER(h_, &skeleton);
    ASSERT_NE(answer, nullptr);
    // Integer option 6 turns signing off. It is set before the dump, and the request therefore
    // needs no signing key.
    ASSERT_EQ(QHSSetConfigInt(h_, 6, 0), 0);
    QHS_QER_REQUEST write = request(0, answer);
    void* out = mem("");
    ASSERT_EQ(QHSQER_GenerateQERDump(h_, &write, out), 0);
    std::string unsigned_answer = content(out);
    // Behind the length word and the key block only whole 8-byte cipher blocks remain: a payload
    // of 1024 bytes would give a file of 1206.
    EXPECT_EQ((unsigned_answer.size() - 4 - 178) % 8, 0u) << "no trailer";
    EXPECT_EQ(open(unsigned_answer, 4, owner_private_, lab_public_.c_str()), nullptr);
    // The same bytes that purpose 4 has just refused open with purpose 1, so the missing signature
    // was the reason and not a damaged payload.
    void* plain = open(unsigned_answer, 1, owner_private_);
    EXPECT_NE(plain, nullptr);
    QHSQER_Close(h_, plain);
    QHSQER_Close(h_, answer);
    QHSQER_Close(h_, report);
}

TEST_F(QhReport, ConversionsFollowTheTable) {
    struct Row {
        uint32_t dump; // the source report: 1 QESI, 2 QESD, 3 QESQ
        uint32_t target;
        bool allowed;
        const char* files;
    };
    // A conversion can only narrow what the source lists. E survives 3->3 because a QESQ report
    // already has it, but 2->3 gives "AB", since a QESD report never listed E. Converting to the
    // same kind is allowed for 2 and 3 and refused for 1.
    const Row rows[] = {
        {2, 1, true, "ABCD"}, {2, 2, true, "ABCD"}, {2, 3, true, "AB"},
        {1, 1, false, ""},    {1, 2, true, "ABCD"}, {1, 3, true, "AB"},
        {3, 1, false, ""},    {3, 2, false, ""},    {3, 3, true, "ABE"},
    };
    for (const Row& row : rows) {
        // ConvertType changes the opened report in place, so each row starts from a new dump.
        void* r = open(dump(row.dump), 1, lab_private_);
        ASSERT_NE(r, nullptr);
        QHS_QER_CONVERT_REQUEST c{sizeof(QHS_QER_CONVERT_REQUEST), row.target, 0, nullptr, 0};
        EXPECT_EQ(QHSQER_ConvertType(h_, r, &c), row.allowed ? 0 : 1)
            << row.dump << "->" << row.target;
        if (row.allowed) {
            EXPECT_EQ(listed(r), row.files) << row.dump << "->" << row.target;
            // Info entries go without the keep flag; QESI keeps no other samples.
            std::string expect = row.target == 1 && row.dump == 2 ? "AD" : "";
            // A QESD source carries "ACD". Converted to kind 1 it loses the Info sample C and
            // keeps "AD"; converted to 2 or 3 it is expected to carry nothing. A QESI source
            // carries only C, which goes in every conversion.
            EXPECT_EQ(carried(r), expect) << row.dump << "->" << row.target;
        }
        c.size = 20;
        EXPECT_EQ(QHSQER_ConvertType(h_, r, &c), 1) << "the 32-bit size";
        QHSQER_Close(h_, r);
    }
}

TEST_F(QhReport, KeySizesAndBlockLengths) {
    EXPECT_EQ(quarhandler::session_block_size(1024), 178);
    EXPECT_EQ(quarhandler::session_block_size(2048), 349);
    EXPECT_EQ(QHSSetConfigInt(h_, 4, 128), 1) << "weak keys are not made";
    QHS_QER_REQUEST r = request(2, e_);
    // A public key in the request replaces the laboratory's key for this one dump. Its bit count
    // is checked too: 128 is refused with the same key that works at 1024.
    r.publicKey = owner_public_.c_str();
    r.publicBits = 128;
    EXPECT_EQ(QHSQE_GenerateQERDump(h_, &r, mem("")), 1);
    r.publicBits = 1024;
    void* out = mem("");
    ASSERT_EQ(QHSQE_GenerateQERDump(h_, &r, out), 0);
    std::string file = content(out);
    EXPECT_EQ(first_word(file), 178u);
    EXPECT_EQ((file.size() - 4 - 178) % 8, 0u);
    // A first word of 0x4000 is refused before anything is deciphered.
    std::string big = file;
    // The word is little-endian: 178 is stored as B2 00 00 00, and these two bytes turn it into 00
    // 40 00 00, which is 16384.
    big[0] = 0;
    big[1] = 0x40;
    EXPECT_EQ(open(big, 1, owner_private_), nullptr);
    // The unchanged file opens, which shows that the refusal above came from the altered length
    // alone.
    void* ok = open(file, 1, owner_private_);
    EXPECT_NE(ok, nullptr);
    QHSQER_Close(h_, ok);
    EXPECT_EQ(open(file, 1, lab_private_), nullptr) << "another recipient";
    QHS_QER_OPEN_REQUEST small{};
    EXPECT_EQ(QHSQER_Open(h_, 28, 1, owner_private_.c_str(), 0, 0, nullptr, 0, mem(file)), nullptr)
        << "the 32-bit size";
    (void)small;
}

} // namespace

namespace {

using QhLabKey = QhReport;

// The alias reuses the whole fixture while the test is reported under its own suite name.
TEST_F(QhLabKey, TheLaboratoryKeyIsASetting) {
    // The value is written after SetUp has already used the library, so the dump below passes only
    // if the setting takes effect on a running handle. The owner's key serves as the laboratory's
    // here because its private half is at hand.
    testsupport::reg_sz("HKLM\\SOFTWARE\\Qimra Software\\Qimra Shield Basic", "QuarLabPublicKey",
                        owner_public_);
    std::string file = dump(2);
    EXPECT_EQ(first_word(file), 178u) << "the size follows the key";
    void* r = open(file, 1, owner_private_);
    EXPECT_NE(r, nullptr);
    QHSQER_Close(h_, r);
    // The default laboratory key no longer opens the report, so the setting replaces that key and
    // doesn't add a second recipient.
    EXPECT_EQ(open(file, 1, lab_private_), nullptr);
}

} // namespace
