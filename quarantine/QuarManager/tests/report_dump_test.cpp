// Element reports by kind: kinds 1 and 2 carry only the triggers whose detection the laboratory
// still has to judge, so an element found by the signature engine alone has nothing to send in
// them and its dump is refused; kind 3 lists every trigger.
#include "mgc_fixture.h"

#include <cstring>
#include <string>

namespace {

using namespace qmtest;

class QmReportDump : public MgcFixture {};

TEST_F(QmReportDump, KindsOneAndTwoCarryOnlyUnjudgedDetections) {
    Init();
    ASSERT_EQ(m.SetConfigString(5, DataFile("lab_test_public.txt").c_str()), 0);
    ASSERT_EQ(m.SetConfigInt(6, 2048), 0);
    ASSERT_TRUE(CreateDirectoryA("C:\\Out", nullptr));
    const struct {
        uint32_t engine; // 1 the signature engine, 16 a heuristic one
        int kind;
        int result;
    } rows[] = {{1, 1, 0x20000806}, {1, 2, 0x20000806}, {1, 3, 0},
                {16, 1, 0},         {16, 2, 0},         {16, 3, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE("engine " + std::to_string(row.engine) + " kind " + std::to_string(row.kind));
        ASSERT_TRUE(MakeFile("C:\\Scan\\test.com", "MZ reported"));
        void* e = m.Create();
        ASSERT_NE(e, nullptr);
        QELEMENT_COMPONENT_INFO c{};
        c.type = QELEMENT_COMPONENT_FILE;
        c.filedata.path = "C:\\Scan\\test.com";
        c.filedata.relation = 1;
        c.filedata.engine_data.engine = row.engine;
        c.filedata.engine_data.engine_version = "9.9";
        void* comp = m.AddComponent(e, &c);
        ASSERT_NE(comp, nullptr);
        m.CommitComponent(comp);
        m.CloseComponent(comp);
        QELEMENT_INFO info{};
        info.size = sizeof(info);
        strncpy(info.location, "C:\\Scan\\test.com", sizeof(info.location) - 1);
        info.details.location_kind = 4;
        info.source = 6;
        UUID id{};
        ASSERT_EQ(m.Save(e, &info, &id), 0);
        m.Close(e);
        DeleteFileA("C:\\Out\\r.qer");
        e = m.Open(&id);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(m.GenerateQERDump(e, "C:\\Out\\r.qer", row.kind), row.result);
        m.Close(e);
        EXPECT_EQ(ReadBytes("C:\\Out\\r.qer").empty(), row.result != 0);
        ASSERT_EQ(m.Remove(&id), 0);
    }
}

} // namespace
