// Elements over real containers: the inventory record and its source table, saving and
// reopening, element files, the summary, size limits, discarding and recovering, removal and
// the component rules.
#include "fixture.h"

#include <cstring>
#include <vector>

namespace {

using namespace qelement;
using namespace qetest;

// ---- the inventory record ----

TEST(QeInventoryRecord, SourceNumbersToBitsAndLabels) {
    // Each row holds a source, its bit and the expected label. Sources 1 to 3 take the label from
    // the detection name, 7 to 9 share bit 1 and take it from a mail value, and 4, 0 and 10 have
    // no bits.
    struct Row {
        uint32_t source;
        uint32_t bits;
        const char* label;
    } rows[] = {{1, 8, "Eicar.Test"},
                {2, 16, "Eicar.Test"},
                {3, 32, "Eicar.Test"},
                {4, 0, ""},
                {5, 4, ""},
                {6, 2, ""},
                {7, 1, "55"},
                {8, 1, "55"},
                {9, 1, "55"},
                {0, 0, ""},
                {10, 0, ""}};
    for (const auto& r : rows) {
        QELEMENT_INFO info = ElementInfo("C:\\Data\\evil.exe", r.source);
        // The label of the mail sources is this number written as text, so 55 must come out as
        // "55".
        if (r.bits == 1)
            info.mail.mail_values[4] = 55;
        InventoryRecord rec;
        FillFromInfo(info, rec);
        EXPECT_EQ(SourceBits(r.source), r.bits) << r.source;
        EXPECT_EQ(rec.source_bits, r.bits) << r.source;
        EXPECT_STREQ(rec.label, r.label) << r.source;
    }
}

// Checks the round trip byte for byte, then breaks one rule at a time: the length, the digits and
// the size field.
TEST(QeInventoryRecord, ElementInfoTextIsReadBackOrRefused) {
    QELEMENT_INFO info = ElementInfo("C:\\Data\\evil.exe", 7), back{};
    std::string text = ElementInfoText(info);
    ASSERT_EQ(text.size(), 2 * sizeof(info));
    ASSERT_TRUE(ParseElementInfoText(text, back));
    EXPECT_EQ(memcmp(&back, &info, sizeof(info)), 0);
    // One digit short, 13527 in place of 13528, so the length check refuses it.
    EXPECT_FALSE(ParseElementInfoText(text.substr(1), back));
    std::string bad = text;
    // 'x' is no hexadecimal digit; the length is still right, so only the digit check can refuse
    // this text.
    bad[100] = 'x';
    EXPECT_FALSE(ParseElementInfoText(bad, back));
    bad = text;
    // 6764 is 0x1A6C and its low byte 6C is stored first, so a '0' as the first digit gives a
    // different size while the text stays valid hexadecimal.
    bad[0] = '0'; // the size field no longer 6764
    EXPECT_FALSE(ParseElementInfoText(bad, back));
}

// Builds the expected 7936 bytes by hand at fixed offsets and compares the whole record, so a
// moved field or a stray byte in a reserved area fails the test.
TEST(QeInventoryRecord, GoldenBytesOfAVantorElement) {
    QELEMENT_INFO info = ElementInfo("C:\\Data\\evil.exe", 1);
    info.user_flag = 9;
    info.details.location_kind = 3;
    // Left uninitialised on purpose of the comparison: FillFromInfo has to set the reserved and
    // zero fields too, not only those with data.
    InventoryRecord rec;
    FillFromInfo(info, rec);
    // Wider than 32 bits, so both halves of the size field are checked: low 0x23456789, high 1.
    rec.container_size = 0x123456789ull;
    for (int i = 0; i < 16; ++i)
        rec.digest[i] = static_cast<uint8_t>(i + 1);
    // The save time is cleared so that the comparison does not depend on it; the expected bytes
    // hold zeros there.
    memset(&rec.save_time, 0, sizeof(rec.save_time));

    std::vector<uint8_t> want(7936, 0);
    auto u32 = [&](size_t at, uint32_t v) { memcpy(&want[at], &v, 4); };
    auto text = [&](size_t at, const char* t) { memcpy(&want[at], t, strlen(t)); };
    u32(0, 7936);
    u32(4, 3);
    u32(24, 8);
    uint64_t size = 0x123456789ull;
    memcpy(&want[40], &size, 8);
    text(48, "evil.exe");
    // The path is split for the record: the file name stands alone and the folder has no backslash
    // at its end.
    text(1088, "C:\\Data");
    for (int i = 0; i < 16; ++i)
        want[2128 + i] = static_cast<uint8_t>(i + 1);
    text(2144, "Eicar.Test");
    u32(2208, 3); // the details block, location kind first
    u32(6820, 1);
    // The origin block starts with the code 77, followed at 6828 by the detection name.
    u32(6824, 77);
    text(6828, "Eicar.Test");
    u32(7904, 0x11223344);
    SYSTEMTIME t = {2009, 3, 4, 5, 7, 4, 9, 0};
    memcpy(&want[7908], &t, 16);
    // The information carried 9, but the record holds 1: the flag is stored as yes or no and the
    // number is not kept.
    u32(7924, 1);
    u32(7928, 1);
    ASSERT_EQ(sizeof(rec), want.size());
    EXPECT_EQ(memcmp(&rec, want.data(), want.size()), 0);
}

// ---- elements ----

using QeElement = ElementFixture;

// Follows an element through its whole life: two files and a directory go in, it is saved and
// dropped, and a new object must give back the same information, file list, contents and summary.
TEST_F(QeElement, SavedElementReopensWithItsFilesAndSummary) {
    std::string original = Bytes(3000, 1), second = Bytes(500, 2);
    MakeFile("C:\\Data\\evil.exe", original);
    MakeFile("C:\\Data\\evil.dll", second);
    auto e = Create();
    std::string id = e->IdText();
    ASSERT_EQ(AddFile(*e, "C:\\Data\\evil.exe", kAssociated), 0); // the first is the Trigger
    ASSERT_EQ(AddFile(*e, "C:\\Data\\evil.dll", kAssociated), 0);
    QELEMENT_COMPONENT_INFO dir{};
    dir.type = QELEMENT_COMPONENT_DIRECTORY;
    dir.dirdata.path = "C:\\Data\\Sub";
    ASSERT_EQ(AddEntry(*e, dir), 0);
    UUID saved{};
    ASSERT_EQ(Save(*e, "C:\\Data\\evil.exe", 1, &saved), 0);
    EXPECT_TRUE(e->IsSaved());
    // The identifier handed out by the save is the one the element had from its creation.
    EXPECT_EQ(memcmp(&saved, &e->GetIdentifier(), sizeof(UUID)), 0);
    e.reset();

    auto o = Open(saved);
    ASSERT_TRUE(o->IsUsable());
    // The size comes from the inventory record, so it is known before the container is opened.
    EXPECT_EQ(o->ElementSize(), o->InventoryCopy().container_size);
    // The container keeps the element information it was saved with.
    QELEMENT_INFO kept{}, given = ElementInfo("C:\\Data\\evil.exe", 1);
    ASSERT_EQ(o->ReadElementInformation(kept), 0);
    // Compares all bytes of the information, which must equal a second block built from the same
    // arguments.
    EXPECT_EQ(memcmp(&kept, &given, sizeof(kept)), 0);
    EXPECT_GT(o->ElementSize(), 0u);

    // Element files: references, content, information.
    std::string ref;
    intptr_t cursor = o->FindFirstFile(ref);
    ASSERT_NE(cursor, -1);
    std::vector<std::string> refs = {ref};
    // The first reference comes from FindFirstFile, so the list is started with it and the loop
    // adds only the later ones.
    while (o->FindNextFile(cursor, ref) == 0)
        refs.push_back(ref);
    // The end is reported again on a further call, and the cursor stays valid until CloseFind.
    EXPECT_EQ(o->FindNextFile(cursor, ref), kNoMoreItems);
    // Three components were added, but the directory is not an element file and has no reference.
    ASSERT_EQ(refs.size(), 2u);
    // A reference ends in a colon and the component's index, so the first file ends in ":0".
    EXPECT_EQ(refs[0].substr(refs[0].size() - 2), ":0");
    QELEMENT_FILE_INFO* info = nullptr;
    ASSERT_EQ(o->GetElementFileInfo(refs[0].c_str(), &info), 0);
    EXPECT_EQ(info->relation, kTrigger);
    EXPECT_STREQ(info->name, "evil.exe");
    EXPECT_STREQ(info->path, "C:\\Data\\evil.exe");
    EXPECT_EQ(info->engine, 1u);
    // The trigger carries the version of the detection; the associated file below has an empty
    // one.
    EXPECT_STREQ(info->version, "9.9");
    EXPECT_STREQ(info->label, "Eicar.Test");
    EXPECT_EQ(QuarantineElement::FreeElementFileInfo(&info), 0);
    // The block belongs to the caller and must be given back; the call also clears the pointer, so
    // it cannot be used again by mistake.
    EXPECT_EQ(info, nullptr);
    ASSERT_EQ(o->GetElementFileInfo(refs[1].c_str(), &info), 0);
    EXPECT_EQ(info->relation, kAssociated);
    EXPECT_STREQ(info->version, "");
    QuarantineElement::FreeElementFileInfo(&info);
    void* vf = o->OpenFileContent(refs[1].c_str());
    ASSERT_NE(vf, nullptr);
    // Each OpenFileContent is paired with a CloseFileContent for the same reference.
    EXPECT_EQ(o->CloseFileContent(refs[1].c_str()), 0);
    // Bad references.
    EXPECT_EQ(o->ResolveFileReference("Foo:7"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(kNotFound));
    // Keeps the identifier part and changes only the index from 0 to 7. With two files there is no
    // such component, so the reference is not found.
    std::string moved = refs[0].substr(0, refs[0].size() - 1) + "7";
    EXPECT_EQ(o->ResolveFileReference(moved.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(kNotFound));
    EXPECT_EQ(o->ResolveFileReference("no colon"), nullptr);
    // A text without a colon cannot be split at all and gives a different error from a well-formed
    // reference that finds nothing.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(kUnexpected));
    EXPECT_EQ(o->FindNextFile(-1, ref), kInvalidParameter);
    // Closing the invalid cursor -1 succeeds, while searching on with it is an error, so cleanup
    // code needs no check of its own.
    EXPECT_EQ(o->CloseFind(-1), 0);
    EXPECT_EQ(o->CloseFind(cursor), 0);

    // The summary.
    QELEMENT_SUMMARY_INFO s{};
    // The caller states the size of the structure before the call.
    s.size = sizeof(s);
    ASSERT_EQ(o->FillSummary(&s), 0);
    EXPECT_EQ(std::string(s.identifier), id);
    EXPECT_STREQ(s.file_name, "evil.exe");
    // Unlike the record, the summary's folder ends in a backslash.
    EXPECT_STREQ(s.folder, "C:\\Data\\");
    EXPECT_STREQ(s.label, "Eicar.Test");
    uint8_t digest[16];
    // The digest is that of the trigger's original bytes, not of the container, and is given as
    // upper-case hexadecimal.
    ComputeMD5(original.data(), original.size(), digest);
    EXPECT_EQ(std::string(s.digest), HexUpper(digest, 16));
    EXPECT_EQ(s.element_size, o->ElementSize());
    uint32_t source = 0;
    // The source data is a plain byte area, so its first four bytes are copied out and not read
    // through a cast pointer.
    memcpy(&source, s.source_data, 4);
    EXPECT_EQ(source, 1u);
    EXPECT_EQ(s.analysis_status, 4u); // a source 1 element's main check: status 4
    EXPECT_EQ(s.code, 77u);
}

// Bad input returns a null handle with the reason in the last error; the second half checks
// relations and entry numbers of components that are accepted.
TEST_F(QeElement, ComponentRulesAndBadInput) {
    MakeFile("C:\\Data\\a.exe", "aaaa");
    MakeFile("C:\\Data\\b.exe", "bbbb");
    auto e = Create();
    EXPECT_EQ(e->AddComponent(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(kInvalidParameter));
    QELEMENT_COMPONENT_INFO c{};
    // Both 0 and 5 lie outside the known types and must be refused before any of the type's data
    // is looked at.
    for (uint32_t type : {0u, 5u}) {
        c.type = type;
        EXPECT_EQ(e->AddComponent(&c), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(kUnknownComponentType));
    }
    c.type = QELEMENT_COMPONENT_FILE; // no path and no virtual file
    EXPECT_EQ(e->AddComponent(&c), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(kInvalidParameter));
    c.type = QELEMENT_COMPONENT_DIRECTORY; // null path
    EXPECT_EQ(e->AddComponent(&c), nullptr);
    // A directory without a path fails with kUnexpected, where a file without a source gives
    // kInvalidParameter.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(kUnexpected));

    EXPECT_EQ(AddFile(*e, "C:\\Data\\a.exe", kInfo), 0);
    // The bad relation 3 does not take the component out again: the count below is 2 and its
    // relation reads 0.
    EXPECT_EQ(AddFile(*e, "C:\\Data\\b.exe", 3), kInvalidParameter); // handle still returned
    ASSERT_EQ(e->GetComponentCount(), 2u);
    // The first file was added as kInfo but becomes the trigger, and so the main component.
    EXPECT_EQ(e->GetComponent(0)->GetRelation(), kTrigger);
    EXPECT_EQ(e->GetComponent(1)->GetRelation(), 0u);
    EXPECT_EQ(e->GetMainComponent(), e->GetComponent(0));
    // Keys and values share one numbering.
    QELEMENT_COMPONENT_INFO v{};
    v.type = QELEMENT_COMPONENT_VALUE;
    v.valuedata.key = "HKLM\\Software\\Evil";
    v.valuedata.type = 3;
    v.valuedata.name = "Run";
    v.valuedata.content = "x";
    ComponentHandle* h1 = e->AddComponent(&v);
    ComponentHandle* h2 = e->AddComponent(&v);
    QELEMENT_COMPONENT_INFO k{};
    k.type = QELEMENT_COMPONENT_KEY;
    k.keydata.path = "HKLM\\Software\\Evil";
    ComponentHandle* h3 = e->AddComponent(&k);
    ASSERT_TRUE(h1 && h2 && h3);
    // Two values took entries 1 and 2, equal content or not, so the key gets 3.
    EXPECT_EQ(h3->entry, 3u);
    for (auto* h : {h1, h2, h3}) {
        // Each handle is committed first and closed afterwards; closing ends its use.
        EXPECT_EQ(e->CommitComponent(h), 0);
        EXPECT_EQ(e->CloseComponent(h), 0);
    }
    EXPECT_EQ(e->CloseComponent(nullptr), kInvalidParameter);
}

// Counts the container's information calls to prove that a component reads each field once and
// answers later questions from its own copy.
TEST_F(QeElement, ComponentFieldsAreReadOnce) {
    MakeFile("C:\\Data\\a.exe", "some content");
    auto e = Create();
    ASSERT_EQ(AddFile(*e, "C:\\Data\\a.exe", kTrigger), 0);
    UUID id{};
    ASSERT_EQ(Save(*e, "C:\\Data\\a.exe", 5, &id), 0);
    e.reset();
    auto o = Open(id);
    ASSERT_EQ(o->OpenContainer(), 0);
    ElementComponent* c = o->GetComponent(0);
    // Taken after GetComponent, so that calls made during loading do not count.
    uint64_t before = o->Container()->SampleInfoCalls(); // the load read the relation
    c->GetId();
    c->GetName();
    c->GetContentType();
    uint8_t d[16];
    c->GetDigest(d);
    uint64_t once = o->Container()->SampleInfoCalls() - before;
    // Three rounds of six getters must add no call; GetRelation and IsTrigger are free even the
    // first time, as the load already read the relation.
    for (int i = 0; i < 3; ++i) {
        c->GetId();
        c->GetName();
        c->GetRelation();
        c->IsTrigger();
        c->GetContentType();
        c->GetDigest(d);
    }
    EXPECT_EQ(o->Container()->SampleInfoCalls() - before, once);
    EXPECT_EQ(once, 4u); // ID, Name, ContentType, and ID again for the digest
    o->CloseContainer(false);
}

TEST_F(QeElement, ContentAtTheSizeLimitIsRefusedBeforeItEnters) {
    host_->max_element_mib = 1;
    // Exactly 1 MiB against a limit of 1 MiB: the limit itself already counts as too large.
    MakeFile("C:\\Data\\big.bin", Bytes(1024 * 1024, 3));
    auto e = Create();
    EXPECT_EQ(AddFile(*e, "C:\\Data\\big.bin", kTrigger), kTooLarge);
    // The refusal comes before the component is made, so no half-filled entry is left behind.
    EXPECT_EQ(e->GetComponentCount(), 0u);
    // With room for 0 elements even a 1-byte file is refused, now for the inventory and not for
    // its size.
    host_->max_elements = 0;
    MakeFile("C:\\Data\\small.bin", "x");
    EXPECT_EQ(AddFile(*e, "C:\\Data\\small.bin", kTrigger), kInventoryFull);
}

// Runs the same failing save twice. With the original still on disk the element is discarded; with
// it deleted the container is the last copy and must be kept.
TEST_F(QeElement, FailedSaveDiscardsOnlyWhenTheOriginalIsInPlace) {
    // Source 4 has no source bits: the save fails with 13.
    MakeFile("C:\\Data\\keep.exe", "present");
    auto e = Create();
    std::string id = e->IdText();
    ASSERT_EQ(AddFile(*e, "C:\\Data\\keep.exe", kTrigger), 0);
    EXPECT_EQ(Save(*e, "C:\\Data\\keep.exe", 4), kInvalidData);
    EXPECT_FALSE(ContainerExists(id)); // the original is there: discarded
    // Neither container nor record remains after the discard.
    EXPECT_EQ(host_->InventoryCount(), 0u);

    MakeFile("C:\\Data\\gone.exe", "the only copy");
    auto g = Create();
    std::string gid = g->IdText();
    ASSERT_EQ(AddFile(*g, "C:\\Data\\gone.exe", kTrigger), 0);
    ASSERT_TRUE(DeleteFileA("C:\\Data\\gone.exe")); // the caller deleted it
    EXPECT_EQ(Save(*g, "C:\\Data\\gone.exe", 4), kInvalidData);
    EXPECT_TRUE(ContainerExists(gid)); // kept as recovered
    InventoryRecord rec{};
    ASSERT_EQ(host_->ReadInventory(gid, rec), 0);
    EXPECT_EQ(rec.recovered, 1u);
    // The record keeps the error of the failed save, here 13, so the reason can still be read
    // later.
    EXPECT_EQ(rec.recovered_error, static_cast<uint32_t>(kInvalidData));
    UUID u = g->GetIdentifier();
    g.reset();
    auto o = Open(u);
    ASSERT_TRUE(o->IsUsable());
    ASSERT_EQ(o->OpenContainer(), 0);
    void* vf = o->GetComponent(0)->OpenContent();
    // Opening the content shows that the kept copy can be read, not just that the container
    // exists.
    ASSERT_NE(vf, nullptr);
    o->GetComponent(0)->CloseContent(true);
    o->CloseContainer(false);
}

TEST_F(QeElement, ContainerOverTheLimitFailsTheSave) {
    MakeFile("C:\\Data\\mid.bin", Noise(700 * 1024, 4));
    auto e = Create();
    std::string id = e->IdText();
    ASSERT_EQ(AddFile(*e, "C:\\Data\\mid.bin", kTrigger), 0);
    MakeFile("C:\\Data\\mid2.bin", Noise(700 * 1024, 5));
    ASSERT_EQ(AddFile(*e, "C:\\Data\\mid2.bin", kAssociated), 0);
    // Lowered only after both files of 700 KiB are in, so the refusal comes from the save and not
    // from AddFile.
    host_->max_element_mib = 1; // the container now holds more than 1 MiB
    EXPECT_EQ(Save(*e, "C:\\Data\\mid.bin", 5), kTooLarge);
    // Both originals are still on disk, so the failed save may discard the container.
    EXPECT_FALSE(ContainerExists(id));
}

// Discard compares the file on disk with the stored one: an unchanged original lets the container
// go, a changed one does not.
TEST_F(QeElement, UnsavedCloseDiscardsOrRecovers) {
    MakeFile("C:\\Data\\x.exe", "x content");
    auto e = Create();
    std::string id = e->IdText();
    ASSERT_EQ(AddFile(*e, "C:\\Data\\x.exe", kTrigger), 0);
    EXPECT_EQ(e->Discard(), 0);
    EXPECT_FALSE(ContainerExists(id));

    MakeFile("C:\\Data\\y.exe", "y content");
    auto g = Create();
    std::string gid = g->IdText();
    ASSERT_EQ(AddFile(*g, "C:\\Data\\y.exe", kTrigger), 0);
    // Same path, other content: a check for existence alone would wrongly treat this as the
    // original and lose the first content.
    MakeFile("C:\\Data\\y.exe", "changed since"); // a different file at the place
    // Returns 0 although the container is kept, so a caller cannot take 0 to mean that it is gone.
    EXPECT_EQ(g->Discard(), 0);
    EXPECT_TRUE(ContainerExists(gid));
    InventoryRecord rec{};
    ASSERT_EQ(host_->ReadInventory(gid, rec), 0);
    EXPECT_EQ(rec.recovered, 1u);
    EXPECT_STREQ(rec.file_name, "y.exe");
}

TEST_F(QeElement, RemoveTwiceAndRemoveWithoutContainer) {
    MakeFile("C:\\Data\\r.exe", "r");
    auto e = Create();
    ASSERT_EQ(AddFile(*e, "C:\\Data\\r.exe", kTrigger), 0);
    UUID id{};
    ASSERT_EQ(Save(*e, "C:\\Data\\r.exe", 5, &id), 0);
    uint64_t total = host_->u64[0x10000003];
    EXPECT_GT(total, 0u);
    std::string text = e->IdText();
    EXPECT_EQ(e->Remove(), 0);
    // The second removal reports kNotFound and must not lower the stored total again.
    EXPECT_EQ(e->Remove(), kNotFound);
    EXPECT_FALSE(ContainerExists(text));
    EXPECT_EQ(host_->InventoryCount(), 0u);
    // This was the only element, so the total returns to 0.
    EXPECT_EQ(host_->u64[0x10000003], 0u);
    EXPECT_FALSE(Open(id)->IsUsable());

    // A record whose container is gone: the record goes too.
    MakeFile("C:\\Data\\s.exe", "s");
    auto f = Create();
    ASSERT_EQ(AddFile(*f, "C:\\Data\\s.exe", kTrigger), 0);
    ASSERT_EQ(Save(*f, "C:\\Data\\s.exe", 5, &id), 0);
    f.reset();
    // Deletes the container through the store, behind the element's back, so that only the
    // inventory record is left.
    ASSERT_EQ(store_->Delete(qelement::FieldText(
                  QuarantineElement::OpenExisting(*host_, *store_, id)->IdText().c_str(), 64)),
              0);
    auto o = Open(id);
    // The record alone makes the element usable, which is what lets Remove clear a record without
    // a container.
    ASSERT_TRUE(o->IsUsable());
    EXPECT_EQ(o->Remove(), 0);
    EXPECT_EQ(host_->InventoryCount(), 0u);
}

} // namespace
