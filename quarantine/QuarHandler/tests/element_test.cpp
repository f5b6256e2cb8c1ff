// Elements through the library's exports: the container round trip, the QEINFO document, the
// information numbers, the entry encoding and damaged containers.
#include "fixture.h"

#include "byte_reader.h"
#include "crypto.h"
#include "entry_codec.h"
#include "standin_control.h"
#include "zip_box.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <cstdio>
#include <map>

namespace {

using namespace qhtest;
namespace fs = std::filesystem;

// The text at an XPath of the document, "<none>" when the path selects nothing.
std::string xpath(const std::string& doc, const std::string& path) {
    xmlDocPtr d = xmlReadMemory(doc.data(), int(doc.size()), "x", nullptr, XML_PARSE_NONET);
    if (!d)
        return "<bad>";
    xmlXPathContextPtr c = xmlXPathNewContext(d);
    xmlXPathObjectPtr o = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path.c_str()), c);
    std::string out = "<none>";
    if (o && o->nodesetval && o->nodesetval->nodeNr > 0) {
        xmlChar* t = xmlNodeGetContent(o->nodesetval->nodeTab[0]);
        out = t ? reinterpret_cast<const char*>(t) : "";
        xmlFree(t);
    }
    // The node set points into the document's tree, so the document is freed last.
    xmlXPathFreeObject(o);
    xmlXPathFreeContext(c);
    xmlFreeDoc(d);
    return out;
}

// What xmllint says for an XPath over the file.
std::string xmllint(const std::string& file, const std::string& path) {
    // The path stands between single quotes in the shell command, so an XPath passed here must
    // quote its literals with double quotes.
    std::string cmd = "xmllint --xpath '" + path + "' '" + file + "' 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (size_t n = fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Byte i is (i * 131 + 7) mod 256: 7, 138, 13 and so on. As 131 is odd, 256 bytes in a row hold
// each value once, NUL and 0xff included, so 5000 bytes cover the full range many times.
std::string binary_bytes() {
    std::string b;
    for (int i = 0; i < 5000; ++i)
        b.push_back(char((i * 131 + 7) & 0xff));
    return b;
}

using QhElement = QhFixture;

// Writes three samples and one text field, closes, reopens and reads them back, first through the
// exports and then with xmllint as an independent reader of the document.
TEST_F(QhElement, RoundTripOnDiskKeepsEverySampleByteForByte) {
    void* e = QHSQE_Open(h_, kName, 0);
    ASSERT_NE(e, nullptr);
    // CR LF text, a run with every byte value and an empty sample: they would show newline
    // translation, a stop at the first NUL, or zero length taken for a failure.
    const std::vector<std::string> samples = {"plain text sample\r\n", binary_bytes(), ""};
    std::vector<std::string> ids;
    for (const auto& s : samples) {
        QHS_SAMPLE_ID* id = nullptr;
        ASSERT_EQ(QHSQE_AddSample(h_, e, mem(s), &id), 0);
        EXPECT_EQ(std::string(id->id), quarhandler::crypto::md5_hex(s));
        // Copied now, because the free below releases the record and sets the pointer to null.
        ids.push_back(id->id);
        EXPECT_EQ(QHSQE_SetSampleInfo(h_, e, id, 2, 1, "Trigger"), 0);
        EXPECT_EQ(QHSQE_FreeSampleID(h_, e, &id), 0);
        EXPECT_EQ(id, nullptr);
    }
    // Until its first save the created element is a ".part" file, durable per sample.
    EXPECT_TRUE(fs::exists(host(std::string(kName) + ".part")));
    EXPECT_FALSE(fs::exists(host(kName)));
    EXPECT_EQ(QHSQE_SetInfo(h_, e, 13, 1, "a&b <c@d>"), 0);
    EXPECT_EQ(QHSQE_Close(h_, e), 0);
    // The close did the first save: the element went from its ".part" name to its own name, and
    // the reads after the reopening come from that finished file.
    EXPECT_TRUE(fs::exists(host(kName)));
    EXPECT_FALSE(fs::exists(host(std::string(kName) + ".part")));

    e = QHSQE_Open(h_, kName, 1);
    ASSERT_NE(e, nullptr);
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(fetch(e, ids[i].c_str()), samples[i]) << i;
    EXPECT_EQ(info(e, 13), "a&b <c@d>");
    EXPECT_EQ(info(e, 1), kName);
    EXPECT_EQ(info(e, 42), "1.2");
    // The sample walk gives the ids in order of addition.
    void* walk = nullptr;
    std::vector<std::string> seen;
    // Each id is freed inside the loop. The step to the next one takes the walk handle and not the
    // id, so it still works after the free has set id to null.
    for (QHS_SAMPLE_ID* id = QHSQE_FindFirstSampleID(h_, e, &walk); id;
         id = QHSQE_FindNextSampleID(h_, walk)) {
        seen.push_back(id->id);
        EXPECT_EQ(sample_info(e, id, 2), "Trigger");
        QHSQE_FreeSampleID(h_, e, &id);
    }
    EXPECT_EQ(seen, ids);
    EXPECT_EQ(QHSQE_FindCloseSampleID(h_, walk), 0);

    // The document as written: instruction, version, id, escaped text.
    std::string doc = fetch(e, nullptr);
    std::string file = root_.path() + "/qeinfo.xml";
    write_host(file, doc);
    EXPECT_EQ(xmllint(file, "string(/processing-instruction(\"xml-stylesheet\"))"),
              "type=\"text/xsl\" href=\"QHS_1.0.xsl\"");
    EXPECT_EQ(xmllint(file, "string(/QEInfo/QEVersion)"), "1.2");
    EXPECT_EQ(xmllint(file, "string(/QEInfo/ID)"), kName);
    EXPECT_EQ(xmllint(file, "string(/QEInfo/Mail/From)"), "a&b <c@d>");
    // xmllint prints the decoded value, so this looks at the raw bytes to see that the markup
    // characters were stored escaped.
    EXPECT_NE(doc.find("a&amp;b &lt;c@d&gt;"), std::string::npos);
    EXPECT_EQ(doc.find("\n  <"), std::string::npos) << "no indentation";
    EXPECT_EQ(QHSQE_Close(h_, e), 0);
}

// Sets the numbers of both tables first and compares the document afterwards. Because each number
// gets its own text, two numbers that shared a path, or one written to the wrong place, would show
// as a mismatch.
TEST_F(QhElement, InformationNumbersReachTheirPaths) {
    // Number to path below /QEInfo. Numbers 33 to 41 belong to repeated Registry and Directory
    // entries, and their paths name the second one, which the loop below adds.
    const std::map<int, std::string> element = {{2, "Product/Ref"},
                                                {3, "Product/Version"},
                                                {4, "Product/LicenceID"},
                                                {5, "Product/Resident"},
                                                {6, "Sig/Kltsig/Date"},
                                                {7, "Sig/Kltexp/Date"},
                                                {8, "Sig/Vtsig/Date"},
                                                {9, "OS/Name"},
                                                {10, "OS/Version"},
                                                {11, "OS/Spack"},
                                                {12, "Exchange/Server"},
                                                {13, "Mail/From"},
                                                {14, "Mail/To"},
                                                {15, "Mail/Subject"},
                                                {16, "Mail/CC"},
                                                {17, "Mail/CCO"},
                                                {18, "Mail/Date"},
                                                {19, "Mail/ContentType"},
                                                {20, "Web/IP"},
                                                {21, "Web/Server"},
                                                {22, "Web/Url"},
                                                {23, "MAPI/LocationType"},
                                                {24, "MAPI/Mailbox/DisplayName"},
                                                {25, "MAPI/Mailbox/EntryID"},
                                                {26, "MAPI/Folder/DisplayName"},
                                                {27, "MAPI/Folder/EntryID"},
                                                {28, "MAPI/Profile"},
                                                {29, "Notes/Server"},
                                                {30, "Notes/Database"},
                                                {31, "Notes/Document"},
                                                {32, "Notes/Type"},
                                                {33, "RelatedRegs/Registry[2]/Type"},
                                                {34, "RelatedRegs/Registry[2]/Content"},
                                                {35, "RelatedRegs/Registry[2]/Path"},
                                                {36, "RelatedRegs/Registry[2]/SecDesc"},
                                                {37, "RelatedRegs/Registry[2]/Value"},
                                                {38, "RelatedDirs/Directory[2]/Path"},
                                                {39, "RelatedDirs/Directory[2]/SecDesc"},
                                                {40, "RelatedDirs/Directory[2]/Error"},
                                                {41, "RelatedRegs/Registry[2]/Error"},
                                                {44, "MUID"},
                                                {45, "Product/Type"},
                                                {46, "AUID"},
                                                {47, "Repetition"}};
    // Number to path below the sample's File node. The gaps at 1, 8 and 28 are covered by the next
    // test.
    const std::map<int, std::string> sample = {{2, "Type"},
                                               {3, "Name"},
                                               {4, "Detection/Engine"},
                                               {5, "Detection/Version"},
                                               {6, "Disk/Path"},
                                               {7, "Disk/SecDesc"},
                                               {9, "MailHeader/ContentType"},
                                               {10, "Disk/Error"},
                                               {11, "Check/Status"},
                                               {12, "Check/Malware/Name"},
                                               {13, "Check/Malware/Code"},
                                               {14, "Check/Malware/Type"},
                                               {15, "Check/Malware/Subtype"},
                                               {16, "Disk/State/Process"},
                                               {17, "Disk/State/Encrypted"},
                                               {18, "Disk/State/Blocked"},
                                               {19, "Disk/Hidden/Scan"},
                                               {20, "Disk/Hidden/Open"},
                                               {21, "Disk/Hidden/Redirected"},
                                               {22, "Disk/Hidden/Process"},
                                               {23, "Detection/Heuristic/Mode"},
                                               {24, "Detection/Heuristic/Level"},
                                               {25, "Detection/Heuristic/Version"},
                                               {26, "Check/Malware/IdVirus"},
                                               {27, "Check/Malware/Severity"}};
    void* e = QHSQE_Open(h_, kName, 0);
    ASSERT_NE(e, nullptr);
    QHS_SAMPLE_ID* id = nullptr;
    ASSERT_EQ(QHSQE_AddSample(h_, e, mem("x"), &id), 0);
    for (const auto& [n, path] : element) {
        // A counted number is written at occurrence 1 and then 2: 33 leaves its "first" text in
        // Registry[1] and "v33" in Registry[2]. The others are written twice at occurrence 1, so
        // reading "v13" for number 13 shows that the second text replaced the first.
        bool counted = n >= 33 && n <= 41;
        // Registry and Directory entries: the first, then one past the last appends.
        EXPECT_EQ(QHSQE_SetInfo(h_, e, n, 1, ("first " + path).c_str()), 0) << n;
        if (counted)
            EXPECT_EQ(QHSQE_SetInfo(h_, e, n, 2, ("v" + std::to_string(n)).c_str()), 0) << n;
        else
            EXPECT_EQ(QHSQE_SetInfo(h_, e, n, 1, ("v" + std::to_string(n)).c_str()), 0) << n;
    }
    for (const auto& [n, path] : sample)
        EXPECT_EQ(QHSQE_SetSampleInfo(h_, e, id, n, 1, ("s" + std::to_string(n)).c_str()), 0) << n;
    std::string doc = fetch(e, nullptr);
    for (const auto& [n, path] : element)
        EXPECT_EQ(xpath(doc, "/QEInfo/" + path), "v" + std::to_string(n)) << n;
    for (const auto& [n, path] : sample)
        EXPECT_EQ(xpath(doc, "/QEInfo/File[1]/" + path), "s" + std::to_string(n)) << n;
    EXPECT_EQ(xpath(doc, "/QEInfo/File[1]/ID"), id->id);
    QHSQE_FreeSampleID(h_, e, &id);
    QHSQE_Close(h_, e);
}

TEST_F(QhElement, OccurrencesReadOnlyNumbersAndUnknownNumbersFail) {
    void* e = QHSQE_Open(h_, kName, 0);
    ASSERT_NE(e, nullptr);
    QHS_SAMPLE_ID* id = nullptr;
    ASSERT_EQ(QHSQE_AddSample(h_, e, mem("y"), &id), 0);
    // Number 14 now has one value, so occurrence 2 is the highest that may be written; 0 is
    // refused because occurrences count from 1.
    EXPECT_EQ(QHSQE_SetInfo(h_, e, 14, 1, "one"), 0);
    EXPECT_EQ(QHSQE_SetInfo(h_, e, 14, 3, "three"), 1) << "beyond count + 1";
    EXPECT_EQ(QHSQE_SetInfo(h_, e, 14, 0, "zero"), 1);
    EXPECT_EQ(QHSQE_SetInfo(h_, e, 14, 2, "two"), 0) << "count + 1 appends";
    EXPECT_EQ(info(e, 14, 2), "two");
    EXPECT_EQ(info(e, 14, 3), "<none>");
    for (int n : {0, 1, 42, 43, 49, -1})
        EXPECT_EQ(QHSQE_SetInfo(h_, e, n, 1, "x"), 1) << n;
    for (int n : {0, 1, 8, 29})
        EXPECT_EQ(QHSQE_SetSampleInfo(h_, e, id, n, 1, "x"), 1) << n;
    EXPECT_EQ(sample_info(e, id, 8), "<none>");
    // 28 keeps the file's attribute word (Disk/Attributes).
    EXPECT_EQ(QHSQE_SetSampleInfo(h_, e, id, 28, 1, "21"), 0);
    EXPECT_EQ(sample_info(e, id, 28), "21");
    // The needed size: a buffer of exactly the text length has no room for the NUL.
    char small[3];
    int size = 3;
    // "one" needs four bytes with its NUL, and the buffer has three. The call fails and replaces
    // size with the needed 4, which a caller can use for a second try.
    EXPECT_EQ(QHSQE_GetInfo(h_, e, 14, 1, small, &size), 1);
    EXPECT_EQ(size, 4);
    // A null buffer gets the same answer even though size is now 4, so a caller can ask for the
    // length before it allocates.
    EXPECT_EQ(QHSQE_GetInfo(h_, e, 14, 1, nullptr, &size), 1);
    EXPECT_EQ(size, 4);
    // The fixed engine version needs the exact name.
    EXPECT_EQ(QHSQE_SetSampleInfo(h_, e, id, 4, 1, "Kernel (Hidden) "), 0);
    EXPECT_EQ(sample_info(e, id, 5), "<none>");
    // Writing field 4 with this exact text also fills field 5. The earlier value with a trailing
    // blank left field 5 unset, so the comparison does not trim.
    EXPECT_EQ(QHSQE_SetSampleInfo(h_, e, id, 4, 1, "Kernel (Hidden)"), 0);
    EXPECT_EQ(sample_info(e, id, 5), "1.4.7.x");
    QHSQE_FreeSampleID(h_, e, &id);
    QHSQE_Close(h_, e);
}

// Passes handles that were not given out, are already closed, or do not fit the call. The expected
// answer is 1 or null, which rests on a handle being looked up before anything behind it is used.
TEST_F(QhElement, UnknownFreedAndNullHandlesFail) {
    void* e = QHSQE_Open(h_, kName, 0);
    ASSERT_NE(e, nullptr);
    int local = 0;
    EXPECT_EQ(QHSQE_SetInfo(nullptr, e, 13, 1, "x"), 1);
    // The address of a local variable is a valid pointer that was not registered as a handle,
    // tried here in the element's place and next in the library's place.
    EXPECT_EQ(QHSQE_SetInfo(h_, &local, 13, 1, "x"), 1);
    EXPECT_EQ(QHSQE_SetInfo(&local, e, 13, 1, "x"), 1);
    QHS_SAMPLE_ID fake{};
    EXPECT_EQ(QHSQE_SetSampleInfo(h_, e, &fake, 2, 1, "x"), 1);
    QHS_SAMPLE_ID* null_id = nullptr;
    EXPECT_EQ(QHSQE_FreeSampleID(h_, e, &null_id), 1);
    EXPECT_EQ(QHSQE_Close(h_, e), 0);
    EXPECT_EQ(QHSQE_Close(h_, e), 1) << "freed";
    EXPECT_EQ(QHSQE_Open(h_, kName, 2), nullptr);
    EXPECT_EQ(QHSQE_Open(h_, "..\\escape", 0), nullptr);
    // Memory storage creates but never opens; mode 3 has no elements.
    void* m = QHSInitializeQuarantineHandlingSystem(0, QHS_STORAGE_MEMORY);
    EXPECT_EQ(QHSQE_Open(m, kName, 1), nullptr);
    void* me = QHSQE_Open(m, kName, 0);
    EXPECT_NE(me, nullptr);
    EXPECT_EQ(QHSQE_Close(m, me), 0);
    QHSFreeQuarantineHandlingSystem(m);
    void* none = QHSInitializeQuarantineHandlingSystem(0, QHS_STORAGE_NONE);
    EXPECT_EQ(QHSQE_Open(none, kName, 0), nullptr);
    QHSFreeQuarantineHandlingSystem(none);
    EXPECT_EQ(QHSSetConfigInt(h_, 7, 1), 1);
}

TEST_F(QhElement, FolderOptionGetsOneFinalBackslash) {
    // Both forms reach the same folder: an element made under one opens under the other.
    ASSERT_EQ(QHSSetConfigString(h_, 1, "C:\\Quar\\", 8), 0);
    void* e = QHSQE_Open(h_, kName, 0);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(QHSQE_Close(h_, e), 0);
    // The length argument leaves out the NUL: 7 here, 8 with the final backslash above. If the
    // separator were not added, the folder and the element name would run together and the open
    // below would find nothing.
    ASSERT_EQ(QHSSetConfigString(h_, 1, "C:\\Quar", 7), 0);
    e = QHSQE_Open(h_, kName, 1);
    EXPECT_NE(e, nullptr);
    QHSQE_Close(h_, e);
}

TEST(QhEntryCodec, PaddingLengthsAndDamagedPadding) {
    // Pairs of length and padding, p = 8 - n % 8: 13 gives 3 and a total of 16, 7 gives 1, while
    // 16 and 800 are already multiples of 8 and get a full block. At least one byte is added, so
    // the last byte can tell the padding's length.
    const std::vector<std::pair<size_t, unsigned>> cases = {{16, 8}, {13, 3}, {800, 8}, {7, 1}};
    for (auto [n, p] : cases) {
        std::string b(n, 'a');
        quarhandler::add_padding(b);
        EXPECT_EQ(b.size(), n + p) << n;
        EXPECT_EQ(uint8_t(b.back()), p) << n;
        std::string_view back;
        EXPECT_TRUE(quarhandler::strip_padding(b, back));
        EXPECT_EQ(back.size(), n);
    }
    std::string_view out;
    // The last byte claims 9, more than a block; then 0, which no padding has; then 2, although
    // the byte before it is 1; then 5 in a text of one byte. Explicit lengths keep the NUL bytes
    // in the strings.
    for (std::string bad : {std::string("abc\x09", 4), std::string("\x00\x00", 2),
                            std::string("ab\x01\x02", 4), std::string("\x05", 1)})
        EXPECT_FALSE(quarhandler::strip_padding(bad, out));
}

// The entry name takes part in the decoding, so an entry read under another name is refused and
// not returned as wrong content.
TEST(QhEntryCodec, EntriesDecodeOnlyUnderTheirOwnName) {
    testsupport::TempRoot root; // the cipher library is loaded through the Windows layer
    std::string stored, back;
    ASSERT_TRUE(quarhandler::encode_entry("QEINFO", "<QEInfo/>", stored));
    EXPECT_EQ(stored.size() % 8, 0u);
    EXPECT_TRUE(quarhandler::decode_entry("QEINFO", stored, back));
    EXPECT_EQ(back, "<QEInfo/>");
    EXPECT_FALSE(quarhandler::decode_entry("OTHER", stored, back));
}

// Damages one good element in three ways: the file cut short, the stored entry changed inside a
// sound archive, and the archive's bytes changed without a matching CRC.
TEST_F(QhElement, DamagedContainersAndEntriesAreRefused) {
    void* e = QHSQE_Open(h_, kName, 0);
    ASSERT_NE(e, nullptr);
    QHS_SAMPLE_ID* id = nullptr;
    // Random content does not pack smaller, so the middle of the stored entry, where a bit is
    // flipped later, lies within the sample's data.
    std::string sample(3000, '\0');
    quarhandler::crypto::random_bytes(reinterpret_cast<unsigned char*>(sample.data()), 3000);
    ASSERT_EQ(QHSQE_AddSample(h_, e, mem(sample), &id), 0);
    std::string sid = id->id;
    QHSQE_FreeSampleID(h_, e, &id);
    ASSERT_EQ(QHSQE_Close(h_, e), 0);
    const std::string good = read_host(host(kName));

    // A truncated container never opens.
    for (size_t cut : {size_t(0), size_t(10), good.size() / 2, good.size() - 1}) {
        // The cuts leave nothing, a fragment of 10 bytes, half of the file, and all but the last
        // byte; the last case shows that even one lost byte is noticed.
        write_host(host(kName), good.substr(0, cut));
        EXPECT_EQ(QHSQE_Open(h_, kName, 1), nullptr) << cut;
    }
    // A flipped byte in the stored sample: the container or the fetch refuses it.
    quarhandler::Entries entries;
    ASSERT_TRUE(quarhandler::read_container(good, entries));
    // Flips one bit in the sample's entry. write_container then builds a new archive around it,
    // with check values that match the damaged bytes, so the open succeeds and the damage first
    // shows when the sample is decoded.
    for (auto& [name, bytes] : entries)
        if (name == sid)
            bytes[bytes.size() / 2] ^= 0x20;
    std::string flipped;
    ASSERT_TRUE(quarhandler::write_container(entries, flipped));
    write_host(host(kName), flipped);
    e = QHSQE_Open(h_, kName, 1);
    ASSERT_NE(e, nullptr) << "the archive itself is sound";
    // The output starts with old bytes, so an empty result proves that the failed fetch cleared
    // it.
    void* out = mem("stale bytes");
    EXPECT_EQ(QHSQE_FetchContent(h_, e, sid.c_str(), out), 1);
    EXPECT_EQ(content(out), "") << "a refused sample leaves nothing in the output";
    EXPECT_EQ(QHSQE_FetchContent(h_, e, "ffffffffffffffffffffffffffffffff", out), 1);
    QHSQE_Close(h_, e);
    // A byte flipped inside the archive's stored member fails its CRC.
    std::string raw = good;
    size_t at = raw.find("QEINFO");
    ASSERT_NE(at, std::string::npos);
    // The name is 6 bytes long, so this byte lies 34 bytes past its end, outside the name itself.
    raw[at + 40] ^= 0x01;
    write_host(host(kName), raw);
    // Two outcomes are accepted: the open refuses the archive, or it gives an element whose
    // document cannot be read, in which case number 1 yields no value.
    e = QHSQE_Open(h_, kName, 1);
    if (e) {
        EXPECT_EQ(info(e, 1), "<none>");
        QHSQE_Close(h_, e);
    }
}

// A fetch deciphers the stored entry in place and enciphers it again: fetches repeat, and an
// element saved after them keeps its entries byte for byte.
TEST_F(QhElement, FetchesLeaveTheStoredEntriesAsTheyWere) {
    void* e = QHSQE_Open(h_, kName, 0);
    ASSERT_NE(e, nullptr);
    std::string sample(200000, '\0');
    quarhandler::crypto::random_bytes(reinterpret_cast<unsigned char*>(sample.data()),
                                      sample.size());
    sample += std::string(100000, 'z'); // deflated in part
    QHS_SAMPLE_ID* id = nullptr;
    ASSERT_EQ(QHSQE_AddSample(h_, e, mem(sample), &id), 0);
    const std::string sid = id->id;
    QHSQE_FreeSampleID(h_, e, &id);
    ASSERT_EQ(QHSQE_Close(h_, e), 0);
    // Both lists are read straight from the saved file, so they hold the stored, enciphered bytes
    // and not decoded content.
    quarhandler::Entries before, after;
    ASSERT_TRUE(quarhandler::read_container(read_host(host(kName)), before));

    e = QHSQE_Open(h_, kName, 1);
    ASSERT_NE(e, nullptr);
    // Two fetches follow each other: the second works only if the first put the enciphered entry
    // back.
    EXPECT_EQ(fetch(e, sid.c_str()), sample);
    void* out = mem(std::string(400000, 'x')); // longer than the sample: replaced whole
    EXPECT_EQ(QHSQE_FetchContent(h_, e, sid.c_str(), out), 0);
    EXPECT_EQ(content(out), sample);
    ASSERT_EQ(QHSQE_SetInfo(h_, e, 13, 1, "changed"), 0); // the close writes the container
    ASSERT_EQ(QHSQE_Close(h_, e), 0);
    ASSERT_TRUE(quarhandler::read_container(read_host(host(kName)), after));
    // Picks the sample's entry by name instead of comparing whole lists, because the changed field
    // makes the QEINFO entry differ on purpose.
    auto entry = [&](const quarhandler::Entries& list) {
        for (const auto& [name, bytes] : list)
            if (name == sid)
                return bytes;
        return std::string("<none>");
    };
    EXPECT_EQ(entry(after), entry(before));
    e = QHSQE_Open(h_, kName, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(fetch(e, sid.c_str()), sample);
    QHSQE_Close(h_, e);
}

// Two element names, one of 32 digits and one in braces, are created through the library; four
// other files are put beside them, and the walk must pass over these.
TEST_F(QhElement, EnumerationFindsOnlyElementNames) {
    const char* names[] = {"11111111111111111111111111111111",
                           "{22222222-2222-2222-2222-222222222222}"};
    for (const char* n : names) {
        void* e = QHSQE_Open(h_, n, 0);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(QHSQE_Close(h_, e), 0);
    }
    write_host(host("QMQ.CFG"), "cfg");
    write_host(host("Invent.QCF"), "inv");
    // This file and the next carry an element-style name with a suffix added, so matching the
    // start of a name would not be enough to leave them out.
    write_host(host("33333333333333333333333333333333.part"), "part");
    write_host(host("11111111111111111111111111111111.99999.tmp"), "tmp");
    void* walk = nullptr;
    std::vector<std::string> found;
    for (void* e = QHSQE_FindFirstQE(h_, &walk); e; e = QHSQE_FindNextQE(h_, walk))
        found.push_back(info(e, 1));
    EXPECT_EQ(QHSQE_FindCloseQE(h_, walk), 0);
    EXPECT_EQ(found, (std::vector<std::string>{names[0], names[1]}));
}

} // namespace

namespace {

using namespace qhtest;
namespace fs = std::filesystem;

// The outside libraries' exports, from the copies the library itself loaded.
template <class F> F outside(const char* file, const char* name) {
    return reinterpret_cast<F>(GetProcAddress(quarhandler::outside_library(file), name));
}

using QhOutside = QhFixture;

// Every element is a virtual file of the library's file system with its state in slot 300;
// samples are packed by the container library with its fixed parameter; a file deleted under
// an element is not written again, and its close says the change was lost.
TEST_F(QhOutside, ElementsAreVirtualFilesOfTheOutsideLibraries) {
    auto state = outside<void* (*)(void*, int)>("VRXVFILE.dll", "VFILE_GetUserData");
    auto control = outside<int (*)(int, const char*, long long, char*, unsigned)>(
        "VRXCMP.dll", "VRXCMP_TestControl");
    ASSERT_NE(state, nullptr);
    ASSERT_NE(control, nullptr);
    control(STANDIN_RESET, nullptr, 0, nullptr, 0);

    void* e = QHSQE_Open(h_, kName, 0);
    ASSERT_NE(e, nullptr);
    vrx::VirtualFile* f = vrx::as_virtual_file(e);
    ASSERT_NE(f, nullptr) << "the handle is the element's virtual file";
    EXPECT_STREQ(f->kind(), "DIS");
    // The created element has not been saved yet, so its file still has the ".part" name; after
    // the close below the plain name exists instead.
    EXPECT_EQ(f->path, std::string(kFolder) + "\\" + kName + ".part");
    EXPECT_NE(state(e, 300), nullptr);
    QHS_SAMPLE_ID* id = nullptr;
    ASSERT_EQ(QHSQE_AddSample(h_, e, mem("packed sample"), &id), 0);
    QHSQE_FreeSampleID(h_, e, &id);
    char record[64] = {};
    ASSERT_GT(control(STANDIN_RECORD_COUNT, "CMP_Pack", 0, nullptr, 0), 0);
    // The record joins the method and parameter of a pack call in one text, the values of
    // kPackMethod and kPackParameter in zip_box.cpp. The count test before it makes sure there is
    // a record to read.
    control(STANDIN_RECORD, "CMP_Pack", 0, record, sizeof record);
    EXPECT_STREQ(record, "9 MBLEK");
    ASSERT_EQ(QHSQE_Close(h_, e), 0);
    EXPECT_TRUE(fs::exists(host(kName)));
    EXPECT_FALSE(fs::exists(host(std::string(kName) + ".part")));

    // Deleted under an opened element: the close writes nothing and answers 1.
    e = QHSQE_Open(h_, kName, 1);
    ASSERT_NE(e, nullptr);
    // The change gives the close something to save, so it has to notice that the file is gone and
    // report the loss.
    ASSERT_EQ(QHSQE_SetInfo(h_, e, 13, 1, "changed"), 0);
    fs::remove(host(kName));
    EXPECT_EQ(QHSQE_Close(h_, e), 1);
    EXPECT_FALSE(fs::exists(host(kName))) << "not written again";
    EXPECT_EQ(QHSQE_Close(h_, e), 1) << "the state went with the file";

    // A memory element is a memory file of the file system's memory back end; one left open
    // is released with the library's handle.
    void* memory = QHSInitializeQuarantineHandlingSystem(0, QHS_STORAGE_MEMORY);
    ASSERT_NE(memory, nullptr);
    void* m = QHSQE_Open(memory, kName, 0);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(vrx::as_virtual_file(m), nullptr);
    EXPECT_STREQ(vrx::as_virtual_file(m)->kind(), "MEM");
    EXPECT_EQ(QHSQE_AddSample(memory, m, mem("in memory"), &id), 0);
    QHSQE_FreeSampleID(memory, m, &id);
    // Freed while m is still open: the call succeeds and takes the element with it, so both
    // handles are dead afterwards and the close below is refused with 1.
    EXPECT_EQ(QHSFreeQuarantineHandlingSystem(memory), 0);
    EXPECT_EQ(QHSQE_Close(memory, m), 1);
}

} // namespace
