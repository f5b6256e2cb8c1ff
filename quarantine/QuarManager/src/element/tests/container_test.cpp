// The container and component rules that a reload shows: entry numbering, the registry list,
// directories without descriptors, counted content, detection and check records.
#include "fixture.h"

namespace {

using namespace qelement;
using namespace qetest;

using QeContainer = ElementFixture;

// Fills a container, saves it and reads it back through a new element object, so the later checks
// see what was stored and not what was in memory.
TEST_F(QeContainer, EntriesSurviveAReloadAndKey64EndsTheRegistryList) {
    MakeFile("C:\\Data\\t.exe", "t");
    auto e = Create();
    ASSERT_EQ(AddFile(*e, "C:\\Data\\t.exe", kTrigger), 0);
    ElementContainer& c = *e->Container();
    RelatedDirectory d1{false, "C:\\Data\\One", ""}, d2{false, "C:\\Data\\Two", "D:(A;;FA;;;SY)"};
    uint32_t n = 0;
    ASSERT_EQ(c.AddDirectoryEntry(d1, n), 0);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(c.AddDirectoryEntry(d2, n), 0);
    EXPECT_EQ(n, 2u);
    // The same value is added twice on purpose: duplicates are not merged. They take entries 1 and
    // 2, and the key then gets 3 because keys and values share one numbering.
    RelatedRegistryValue v{false, 3, "HKLM\\Software\\X", "A", "1"};
    ASSERT_EQ(c.AddRegistryValueEntry(v, n), 0);
    ASSERT_EQ(c.AddRegistryValueEntry(v, n), 0);
    RelatedDirectory k{false, "HKLM\\Software\\X", ""};
    ASSERT_EQ(c.AddRegistryKeyEntry(k, n), 0);
    EXPECT_EQ(n, 3u);
    QELEMENT_SIGNATURE_ENTRY sig[2] = {{1, "2009-03-05 07:04:09"}, {3, "x"}};
    // Kind 3 is refused, but the kind 1 entry before it has already been stored; GetInfo finds its
    // date after the reload.
    EXPECT_EQ(c.SetSignatureDates(sig, 2), kUnknownSignatureKind);
    UUID id{};
    ASSERT_EQ(Save(*e, "C:\\Data\\t.exe", 5, &id), 0);
    // The first object has to go before the reopen, or the test would not prove that the data
    // comes from the store.
    e.reset();

    auto o = Open(id);
    ASSERT_EQ(o->OpenContainer(), 0);
    ElementContainer& l = *o->Container();
    ASSERT_EQ(l.DirectoryCount(), 2u); // the one without a descriptor is kept
    EXPECT_EQ(l.Directory(0)->path, "C:\\Data\\One");
    EXPECT_EQ(l.Directory(0)->security, "");
    EXPECT_EQ(l.Directory(1)->security, "D:(A;;FA;;;SY)");
    EXPECT_EQ(l.RegistryValueCount(), 2u);
    EXPECT_EQ(l.RegistryKeyCount(), 1u);
    std::string date;
    EXPECT_EQ(l.GetInfo(6, 1, date), 0);
    EXPECT_EQ(date, "2009-03-05 07:04:09");
    EXPECT_EQ(l.Directory(5), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(kInvalidIndex));
    o->CloseContainer(false);

    // A first registry entry of type "Key64" has no value name: the list ends there.
    MakeFile("C:\\Data\\u.exe", "u");
    auto f = Create();
    ASSERT_EQ(AddFile(*f, "C:\\Data\\u.exe", kTrigger), 0);
    // Field 33 holds the entry's type and field 35 its path, written directly because the Add
    // methods would not produce this case.
    ASSERT_EQ(f->Container()->SetInfo(33, 1, "Key64"), 0);
    ASSERT_EQ(f->Container()->SetInfo(35, 1, "HKLM\\Software\\Y"), 0);
    ASSERT_EQ(f->Container()->SetInfo(33, 2, "Key"), 0);
    ASSERT_EQ(f->Container()->SetInfo(35, 2, "HKLM\\Software\\Z"), 0);
    ASSERT_EQ(Save(*f, "C:\\Data\\u.exe", 5, &id), 0);
    f.reset();
    auto g = Open(id);
    ASSERT_EQ(g->OpenContainer(), 0);
    // Entry 2 is an ordinary key, yet it is not counted either: the load stops at entry 1 and does
    // not skip over it.
    EXPECT_EQ(g->Container()->RegistryKeyCount() + g->Container()->RegistryValueCount(), 0u);
    g->CloseContainer(false);
}

// Covers one component in three steps: detection records, check records, then the open count of
// its content.
TEST_F(QeContainer, ComponentRecordsAndCountedContent) {
    MakeFile("C:\\Data\\t.exe", "content");
    auto e = Create();
    ASSERT_EQ(AddFile(*e, "C:\\Data\\t.exe", kTrigger), 0);
    ElementComponent* c = e->GetComponent(0);
    EXPECT_EQ(c->SetRelation(3), kInvalidParameter);
    // The refused value 3 must leave the earlier relation in place.
    EXPECT_EQ(c->GetRelation(), kTrigger);
    ComponentDetection z;
    // Engine 8 needs a heuristic version, so the record is refused until the complete one below
    // supplies it.
    z.engine = 8;
    EXPECT_EQ(c->SetDetection(z), kInvalidData); // no heuristic version
    z.engine = 12345;
    EXPECT_EQ(c->SetDetection(z), kInvalidData); // no dictionary text
    ComponentDetection d;
    d.engine = 8;
    d.heuristic_version = "h1";
    d.heuristic_mode = 3;
    d.heuristic_level = 2;
    d.state = {{3, 1}, {1, 1}}; // kind 3 fails, the later one succeeds
    d.hidden = {{2, 1}};
    ASSERT_EQ(c->SetDetection(d), 0);
    ComponentDetection r;
    ASSERT_EQ(c->GetDetection(r), 0);
    EXPECT_EQ(r.engine, 8u);
    EXPECT_EQ(r.heuristic_mode, 3u);
    EXPECT_EQ(r.heuristic_level, 2u);
    EXPECT_EQ(r.heuristic_version, "h1");
    // Two states went in and one comes back: the pair of kind 3 is dropped and does not stop the
    // pair after it.
    ASSERT_EQ(r.state.size(), 1u);
    EXPECT_EQ(r.state[0], std::make_pair(1u, 1u));
    ASSERT_EQ(r.hidden.size(), 1u);
    EXPECT_EQ(r.hidden[0], std::make_pair(2u, 1u));

    ComponentCheck none;
    // A component without a check record reports kNotFound, which differs from a record that holds
    // only a status.
    EXPECT_EQ(c->GetCheck(none), kNotFound);
    ComponentCheck analysing;
    analysing.status = 2;
    ASSERT_EQ(c->SetCheck(analysing), 0);
    ComponentCheck back;
    EXPECT_EQ(c->GetCheck(back), 0);
    EXPECT_EQ(back.status, 2u);
    ComponentCheck verdict{16, 5, "Evil.A", 2, 1, 7};
    // The second SetCheck replaces the first record, whose status was 2.
    ASSERT_EQ(c->SetCheck(verdict), 0);
    ComponentCheck got;
    ASSERT_EQ(c->GetCheck(got), 0);
    EXPECT_EQ(got.name, "Evil.A");
    EXPECT_EQ(got.severity, 7u);
    EXPECT_EQ(got.type, 2u);

    void* a = c->OpenContent();
    // Opening again returns the same pointer and raises the count to 2; the last error
    // kAlreadyExists marks this and is no failure.
    void* b = c->OpenContent();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(kAlreadyExists));
    EXPECT_EQ(c->CloseContent(false), 0);
    EXPECT_EQ(c->OpenContent(), a); // still open after one close
    // The count is 2 again after the open above, so an ordinary close would leave the content
    // open; `true` closes it whatever the count.
    EXPECT_EQ(c->CloseContent(true), 0);
    EXPECT_NE(c->OpenContent(), nullptr); // a fresh one after the forced close
    c->CloseContent(false);
    // "content" has 7 bytes, and the size can be asked for after the content is closed.
    EXPECT_EQ(c->GetContentSize(), 7);
}

} // namespace
