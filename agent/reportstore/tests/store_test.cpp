// Report files through the exports: current files, the Sent folder, delivery GUIDs, reading
// record by record and as a collection, and files that end early.
#include "store_fixture.h"

#include <cstring>
#include <thread>

#include <signal.h>
#include <sys/resource.h>

namespace {

using namespace rstest;

// Drives the report store through its exports inside a temporary machine root. Most tests append
// sample records, open the current file, read it or move it to the Sent folder, and then compare
// with rebuilt samples or look at the files on disk. An open handle keeps the mutex of its file
// until it is closed, so the tests about waiting try the second open from another thread. Two
// further tests limit the file size to make a write fail and read the access list of a mutex.
class RsStore : public StoreFixture {};

TEST_F(RsStore, ReadOpenOfAMissingFileCreatesNothing) {
    EXPECT_EQ(ReportStore_ReportFile_OpenLast(2, kReportOpenRead, 0), nullptr);
    // A caller must be able to tell a missing file from one that is held by somebody else, which
    // is reported as a timeout.
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_FALSE(exists("C:\\Qimra\\Rpt"));
    EXPECT_EQ(ReportStore_ReportFile_OpenLast(3, kReportOpenAppend, 1), nullptr) << "no such type";
    // The append flag is enough to create the file, even with 0 as the last argument.
    void* f = ReportStore_ReportFile_OpenLast(1, kReportOpenAppend, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(exists("C:\\Qimra\\Rpt\\Statistics.rpt"));
    // A new file has no header of its own; it stays empty until the first record.
    EXPECT_EQ(std::filesystem::file_size(host("C:\\Qimra\\Rpt\\Statistics.rpt")), 0u);
    ReportStore_ReportFile_Close(f);
}

TEST_F(RsStore, RecordByRecordAndAsACollection) {
    Append(1, "ss");
    void* f = ReportStore_ReportFile_OpenLast(1, kReportOpenRead, 0);
    ASSERT_NE(f, nullptr);
    VQ_REPORTRECORD_HEADER* r = nullptr;
    for (unsigned i = 0; i < 2; ++i) {
        // Each call returns the next record in file order. The caller gives it back with
        // ReportStore_Report_Free, which also clears the pointer.
        ASSERT_EQ(ReportStore_Report_Read(f, &r), 0u);
        VQ_REPORTRECORD_STATISTICS expected = SampleStatistics(i);
        EXPECT_EQ(0, std::memcmp(r, &expected, sizeof expected));
        ReportStore_Report_Free(&r);
        EXPECT_EQ(r, nullptr);
    }
    // A marker value that is never dereferenced. At the end of the file the call fails and leaves
    // the output pointer alone, so a caller has to check the result before using the pointer.
    VQ_REPORTRECORD_HEADER* untouched = reinterpret_cast<VQ_REPORTRECORD_HEADER*>(0x1234);
    EXPECT_EQ(ReportStore_Report_Read(f, &untouched), kUnexpected);
    EXPECT_EQ(untouched, reinterpret_cast<VQ_REPORTRECORD_HEADER*>(0x1234));
    ReportStore_ReportFile_Close(f);

    // A detection written into the statistics file is not an element of the collection.
    Append(1, "m", 7);
    // This record lies behind the detection, so finding it proves that the collection skips an
    // element of another type and reads on.
    Append(1, "s", 2);
    f = ReportStore_ReportFile_OpenLast(1, kReportOpenRead, 0);
    VQReportRecordCollection* c = nullptr;
    ASSERT_EQ(ReportStore_Report_ReadCollection(f, &c), 0u);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->report_type, 1u);
    ASSERT_EQ(c->count, 3u);
    for (unsigned i = 0; i < 3; ++i) {
        VQ_REPORTRECORD_STATISTICS expected = SampleStatistics(i);
        // The records lie back to back, 304 bytes each, so record 2 begins at byte 608.
        EXPECT_EQ(0, std::memcmp(static_cast<uint8_t*>(c->records) + i * 304, &expected, 304)) << i;
    }
    ReportStore_Report_FreeCollection(c);
    ReportStore_ReportFile_Close(f);

    // A record whose type the caller changed is not freed, but the pointer is cleared.
    VQ_REPORTRECORD_STATISTICS local = SampleStatistics(0);
    // The record lives on the stack, so an actual release would be an error; type 0 keeps the call
    // from trying it.
    local.header.tipo_reporte = 0;
    VQ_REPORTRECORD_HEADER* p = &local.header;
    ReportStore_Report_Free(&p);
    EXPECT_EQ(p, nullptr);
}

TEST_F(RsStore, EmptyAndGuidFilesGiveEmptyCollections) {
    // With 1 as the last argument even a read open succeeds when there is no file yet.
    void* f = ReportStore_ReportFile_OpenLast(2, kReportOpenRead, 1);
    ASSERT_NE(f, nullptr);
    VQReportRecordCollection* c = nullptr;
    ASSERT_EQ(ReportStore_Report_ReadCollection(f, &c), 0u);
    EXPECT_EQ(c->count, 0u);
    // An empty collection has no record array, but the collection itself is still allocated and
    // must be freed.
    EXPECT_EQ(c->records, nullptr);
    ReportStore_Report_FreeCollection(c);
    ReportStore_ReportFile_Close(f);

    GUID g;
    ASSERT_TRUE(GuidFromText("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", &g));
    // Its mutex is named by the lower-case text without braces: a held one keeps others out.
    HANDLE held =
        CreateMutexA(nullptr, TRUE, "Global\\RPTFILE_ACCESS_0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    ASSERT_NE(held, nullptr);
    // A Windows mutex can be taken again by the thread that owns it, so the open has to come from
    // another thread to be kept out.
    std::thread([&] {
        EXPECT_EQ(ReportStore_ReportFile_Open(g, kReportOpenAppend), nullptr);
        // The fixture sets ReportLockWaitMs to 500, which keeps this wait short.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    }).join();
    ReleaseMutex(held);
    CloseHandle(held);

    f = ReportStore_ReportFile_Open(g, kReportOpenAppend | kReportOpenRead);
    ASSERT_NE(f, nullptr);
    VQ_REPORTRECORD_STATISTICS s = SampleStatistics(1);
    ASSERT_EQ(ReportStore_Report_Write(f, &s.header), 0u);
    ReportStore_ReportFile_Close(f);
    EXPECT_TRUE(exists("C:\\Qimra\\Rpt\\0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9.rpt"));
    // The GUID is recovered from the name of the file just written in the report folder.
    GUID last = ReportStore_ReportFile_GetLast();
    EXPECT_EQ(0, std::memcmp(&last, &g, sizeof g));

    f = ReportStore_ReportFile_Open(g, kReportOpenRead);
    ASSERT_EQ(ReportStore_Report_ReadCollection(f, &c), 0u);
    // One record was written above, yet the count is zero, because elements are chosen by report
    // type and type 0 matches none.
    EXPECT_EQ(c->count, 0u) << "a file opened by GUID has no report type";
    EXPECT_EQ(c->report_type, 0u);
    ReportStore_Report_FreeCollection(c);
    GUID out{};
    // The filler proves that the call itself writes the zero GUID and does not just leave the
    // output as it was.
    std::memset(&out, 0xEE, sizeof out);
    ASSERT_EQ(ReportStore_ReportFile_MoveToSent(f, &out), 0u);
    EXPECT_EQ(GuidText(out), "00000000-0000-0000-0000-000000000000");
    ReportStore_ReportFile_Close(f);
    EXPECT_TRUE(exists("C:\\Qimra\\Rpt\\Sent\\0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9.rpt"));

    Append(1, "s");
    // The GUID file is in Sent by now, and the name of the remaining file is no GUID.
    last = ReportStore_ReportFile_GetLast();
    EXPECT_EQ(GuidText(last), "00000000-0000-0000-0000-000000000000") << "only Statistics.rpt";
}

TEST_F(RsStore, DeliveryGuidsConfirmTheirOwnSentFile) {
    Append(1, "ss");
    Append(2, "mn");
    // Indexed by report type, 1 or 2, so slot 0 stays unused.
    GUID delivery[3] = {};
    for (uint32_t type : {1u, 2u}) {
        void* f = ReportStore_ReportFile_OpenLast(type, kReportOpenRead, 0);
        ASSERT_NE(f, nullptr);
        // A handle opened for reading is enough for the move, and it still has to be closed
        // afterwards.
        ASSERT_EQ(ReportStore_ReportFile_MoveToSent(f, &delivery[type]), 0u);
        ReportStore_ReportFile_Close(f);
    }
    // The delivery GUID is kept in this file under the base name of the report, which is how a
    // later confirmation finds the right sent file.
    const std::string ini = ReadHost(host("C:\\Qimra\\rptmngmnt.ini"));
    EXPECT_NE(ini.find("Statistics=" + GuidText(delivery[1])), std::string::npos) << ini;
    EXPECT_NE(ini.find("Detection=" + GuidText(delivery[2])), std::string::npos) << ini;

    EXPECT_EQ(ReportStore_ReportFile_DeleteSent(delivery[1]), 0u);
    EXPECT_FALSE(exists("C:\\Qimra\\Rpt\\Sent\\Statistics.rpt"));
    EXPECT_TRUE(exists("C:\\Qimra\\Rpt\\Sent\\Detection.rpt"));
    // The first confirmation used the GUID up, so it now gets the same answer, 2, as one that was
    // never issued.
    EXPECT_EQ(ReportStore_ReportFile_DeleteSent(delivery[1]), 2u) << "a second confirmation";
    GUID never;
    UuidCreate(&never);
    EXPECT_EQ(ReportStore_ReportFile_DeleteSent(never), 2u);
}

TEST_F(RsStore, UnconfirmedSentFileComesBackBeforeNewerRecords) {
    Append(2, "mu", 0);
    void* f = ReportStore_ReportFile_OpenLast(2, kReportOpenRead, 0);
    GUID first{};
    ASSERT_EQ(ReportStore_ReportFile_MoveToSent(f, &first), 0u);
    ReportStore_ReportFile_Close(f);

    // Only the sent file: the open moves it back.
    f = ReportStore_ReportFile_OpenLast(2, kReportOpenRead, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(exists("C:\\Qimra\\Rpt\\Sent\\Detection.rpt"));
    GUID second{};
    // The second move issues a new GUID for the same records, and it takes the place of the first.
    ASSERT_EQ(ReportStore_ReportFile_MoveToSent(f, &second), 0u);
    ReportStore_ReportFile_Close(f);

    // A writer appends while the sent file waits: the next open joins them, older first.
    Append(2, "pc", 2);
    // Append opens through OpenLast as well, so the sent records are already back in the current
    // file when it returns.
    EXPECT_FALSE(exists("C:\\Qimra\\Rpt\\Sent\\Detection.rpt"));
    f = ReportStore_ReportFile_OpenLast(2, kReportOpenRead, 0);
    VQReportRecordCollection* c = nullptr;
    ASSERT_EQ(ReportStore_Report_ReadCollection(f, &c), 0u);
    ASSERT_EQ(c->count, 4u);
    const char kinds[] = "mupc";
    for (unsigned i = 0; i < 4; ++i) {
        VQ_REPORTRECORD_DETECTION expected = SampleDetection(kinds[i], i);
        // Indices 0 and 1 were sent and came back, 2 and 3 were appended later. The order m, u, p,
        // c shows that the older records stay in front.
        EXPECT_EQ(0, std::memcmp(static_cast<uint8_t*>(c->records) + i * 4848, &expected, 4848))
            << i;
    }
    ReportStore_Report_FreeCollection(c);
    ReportStore_ReportFile_Close(f);
    EXPECT_NE(ReportStore_ReportFile_DeleteSent(first), 0u)
        << "superseded deliveries confirm nothing";
}

TEST_F(RsStore, ReadingEndsAtTheFirstBadObject) {
    Append(1, "sss");
    const std::string path = host("C:\\Qimra\\Rpt\\Statistics.rpt");
    std::string bytes = ReadHost(path);
    // The three samples differ in values but not in text lengths, so each object takes a third of
    // the file.
    const size_t one = bytes.size() / 3;
    // The XOR with 0x20 switches the case of one letter, so the name no longer matches a class.
    bytes[one + 4 + 5] ^= 0x20; // the class name of the second object
    // The temporary stream is flushed and closed at the end of this statement, before the store
    // opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    void* f = ReportStore_ReportFile_OpenLast(1, kReportOpenRead, 0);
    VQReportRecordCollection* c = nullptr;
    ASSERT_EQ(ReportStore_Report_ReadCollection(f, &c), 0u);
    // The third object is intact but is not reached. Reading still reports success and returns
    // what came before the damage, unlike an element of another type, which is skipped.
    EXPECT_EQ(c->count, 1u);
    ReportStore_Report_FreeCollection(c);
    ReportStore_ReportFile_Close(f);
}

TEST_F(RsStore, HeldCurrentFileTimesOutOnlyItsOwnType) {
    void* writer = ReportStore_ReportFile_OpenLast(1, kReportOpenAppend, 1);
    ASSERT_NE(writer, nullptr);
    // The writer's handle belongs to the main thread, which could take its own mutex again; a
    // second thread really has to wait.
    std::thread([&] {
        EXPECT_EQ(ReportStore_ReportFile_OpenLast(1, kReportOpenRead, 0), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
        void* other = ReportStore_ReportFile_OpenLast(2, kReportOpenAppend, 1);
        EXPECT_NE(other, nullptr) << "the detection file has its own mutex";
        ReportStore_ReportFile_Close(other);
    }).join();
    ReportStore_ReportFile_Close(writer);
}

} // namespace

namespace {

using namespace rstest;

// A full disk, made with the file-size limit: the write answers E_UNEXPECTED, the file keeps
// the whole records written before, and a later write works again.
TEST_F(RsStore, FailedWriteIsReportedAndCutBack) {
    Append(2, "m");
    const std::string path = host("C:\\Qimra\\Rpt\\Detection.rpt");
    const auto before = std::filesystem::file_size(path);
    void* f = ReportStore_ReportFile_OpenLast(2, kReportOpenAppend, 0);
    ASSERT_NE(f, nullptr);
    struct sigaction ignore {
    }, old{};
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Once it is
    // ignored, the write fails with an error instead.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Leaves room for 100 bytes, less than one detection object, so the write can start but not
    // finish.
    small.rlim_cur = before + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    VQ_REPORTRECORD_DETECTION r = SampleDetection('n', 1);
    const uint32_t result = ReportStore_Report_Write(f, &r.header);
    // The limit applies to the whole process, so it is lifted before the checks and before the
    // second write.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(result, kUnexpected);
    EXPECT_EQ(std::filesystem::file_size(path), before) << "no half object stays";
    // The same handle works again once there is room; no new open is needed.
    EXPECT_EQ(ReportStore_Report_Write(f, &r.header), 0u);
    ReportStore_ReportFile_Close(f);

    f = ReportStore_ReportFile_OpenLast(2, kReportOpenRead, 0);
    VQReportRecordCollection* c = nullptr;
    ASSERT_EQ(ReportStore_Report_ReadCollection(f, &c), 0u);
    // One record from Append and one from the repeated write; the failed attempt adds none.
    EXPECT_EQ(c->count, 2u);
    ReportStore_Report_FreeCollection(c);
    ReportStore_ReportFile_Close(f);
}

} // namespace

namespace {

using namespace rstest;

// The report mutexes are "Global\" objects whose DACL lets LocalSystem do everything and
// everyone else only wait.
TEST_F(RsStore, ReportMutexesGrantEveryoneOnlySynchronize) {
    void* f = ReportStore_ReportFile_OpenLast(1, kReportOpenAppend, 1);
    ASSERT_NE(f, nullptr);
    HANDLE m = OpenMutexA(READ_CONTROL, FALSE, "Global\\RPTFILE_ACCESS_Statistics");
    ASSERT_NE(m, nullptr) << GetLastError();
    DWORD needed = 0;
    // Called without a buffer just to learn the size; the second call fetches the descriptor.
    GetKernelObjectSecurity(m, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<uint8_t> sd(needed);
    ASSERT_TRUE(GetKernelObjectSecurity(m, DACL_SECURITY_INFORMATION, sd.data(), needed, &needed));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(dacl, nullptr) << "not a NULL DACL";
    ASSERT_EQ(dacl->AceCount, 2);
    std::vector<std::pair<std::string, DWORD>> grants;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        char* text = nullptr;
        // ACCESS_ALLOWED_ACE holds the first word of the SID, and the rest follows it in memory.
        // The text is allocated by the system, so it is copied into grants before LocalFree.
        ASSERT_TRUE(ConvertSidToStringSidA(&ace->SidStart, &text));
        grants.emplace_back(text, ace->Mask);
        LocalFree(text);
    }
    // S-1-5-18 is LocalSystem and S-1-1-0 is Everyone, whose 0x100000 is SYNCHRONIZE. The vectors
    // are compared in order, so LocalSystem's entry must come first.
    EXPECT_EQ(grants, (std::vector<std::pair<std::string, DWORD>>{{"S-1-5-18", 0x101FFFFF},
                                                                  {"S-1-1-0", 0x100000}}));
    CloseHandle(m);
    ReportStore_ReportFile_Close(f);
}

} // namespace
