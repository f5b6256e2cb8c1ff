// The element files, updates and report packs of QuarManager.dll: listing an element's files
// through filters, their in-memory copies and information, update transactions, and packs of
// element reports.
#include "mgc_fixture.h"

#include <filesystem>

namespace {

using namespace qmtest;

struct FileFilter {
    uint32_t size = 32;
    uint32_t flags = 0;
    uint32_t kind_mask = 0;
    uint32_t reserved = 0;
    uint64_t low = 0;
    uint64_t high = 0;
};
static_assert(sizeof(FileFilter) == 32);

class QmElementFiles : public MgcFixture {
protected:
    // Names of the files that `filter` lists in `element`; the last answer in `last`.
    std::string Names(void* element, const FileFilter& filter, int& last) {
        std::string names;
        void* file = nullptr;
        intptr_t find = m.FindFirstFile(element, &filter, &file);
        if (find == -1) {
            last = static_cast<int>(GetLastError());
            return names;
        }
        do {
            QELEMENT_FILE_INFO* info = nullptr;
            int r = m.GetElementFileInfo(file, &info);
            names += (r == 0 || r == 0x20000C09) && info ? std::string(info->name) + ";" : "?;";
            m.CloseFile(file);
        } while ((last = m.FindNextFile(find, &file)) == 0);
        EXPECT_EQ(m.FindFileClose(find), 0);
        return names;
    }
};

TEST_F(QmElementFiles, FiltersContentAndInformation) {
    Init();
    const std::string bytes = "MZ the body of the file";
    ASSERT_TRUE(MakeFile("C:\\Scan\\test.com", bytes));
    UUID id{};
    ASSERT_EQ(Quarantine("C:\\Scan\\test.com", id), 0);
    void* e = m.Open(&id);
    ASSERT_NE(e, nullptr);

    struct Row {
        uint32_t size, flags, mask;
        uint64_t low, high;
        const char* names;
        int last;
    } rows[] = {
        {32, 0, 0, 0, 0, "test.com;", 259},      // every file
        {32, 2, 1, 0, 0, "test.com;", 259},      // the main file
        {32, 2, 8, 0, 0, "", 259},               // no file of that kind
        {32, 1, 0, 0, 1000, "test.com;", 259},   // its size inside the bounds
        {32, 1, 0, bytes.size(), 1000, "", 259}, // lower bound exclusive
        {16, 2, 1, 0, 0, "", 259},               // a filter of the wrong size
    };
    for (const Row& r : rows) {
        FileFilter f;
        f.size = r.size;
        f.flags = r.flags;
        f.kind_mask = r.mask;
        f.low = r.low;
        f.high = r.high;
        int last = 0;
        EXPECT_EQ(Names(e, f, last), r.names) << r.flags << " " << r.mask << " " << r.low;
        EXPECT_EQ(last, r.last) << r.flags << " " << r.mask << " " << r.low;
    }

    // The content: one in-memory copy per handle, given again on the second call.
    FileFilter all;
    void* file = nullptr;
    intptr_t find = m.FindFirstFile(e, &all, &file);
    ASSERT_NE(find, -1);
    void* content = m.GetElementFile(file);
    ASSERT_NE(content, nullptr) << GetLastError();
    EXPECT_EQ(m.GetElementFile(file), content);
    QELEMENT_FILE_INFO* info = nullptr;
    int r = m.GetElementFileInfo(file, &info);
    EXPECT_TRUE(r == 0 || r == 0x20000C09) << r;
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->path, "C:\\Scan\\test.com");
    QELEMENT_FILE_INFO* again = nullptr;
    m.GetElementFileInfo(file, &again);
    EXPECT_EQ(again, info);
    EXPECT_EQ(m.CloseFile(file), 0);
    EXPECT_EQ(m.CloseFile(file), 87); // closed twice
    EXPECT_EQ(m.FindFileClose(find), 0);
    EXPECT_EQ(m.FindFileClose(find), 87);

    // Null arguments and closed handles.
    EXPECT_EQ(m.FindFirstFile(e, nullptr, &file), -1);
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_EQ(m.GetElementFile(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_EQ(m.Close(e), 0);
    EXPECT_EQ(m.FindFirstFile(e, &all, &file), -1);
    EXPECT_EQ(GetLastError(), 87u);
}

TEST_F(QmElementFiles, UpdatesReplaceOrLeaveTheStoredElement) {
    Init();
    ASSERT_TRUE(MakeFile("C:\\Scan\\test.com", "MZ update me"));
    UUID id{};
    ASSERT_EQ(Quarantine("C:\\Scan\\test.com", id), 0);
    UUID unknown{};
    unknown.Data1 = 7;
    EXPECT_EQ(m.InitUpdate(&unknown, 1), nullptr);
    EXPECT_EQ(GetLastError(), 2u);

    QELEMENT_INFO info{};
    info.size = sizeof(info);
    strcpy(info.location, "C:\\Scan\\test.com");
    info.details.location_kind = 4;
    info.source = 5;

    void* u = m.InitUpdate(&id, 1);
    ASSERT_NE(u, nullptr) << GetLastError();
    info.size = 100;
    EXPECT_EQ(m.CommitUpdate(u, &info), 13);
    info.size = sizeof(info);
    info.user_flag = 1;
    EXPECT_EQ(m.CommitUpdate(u, &info), 0);
    EXPECT_EQ(m.Close(u), 0);

    void* c = m.InitUpdate(&id, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(m.CancelUpdate(c), 0);
    EXPECT_EQ(m.Close(c), 0);

    // One element, and no working copy left behind in the store.
    int count = 0;
    EXPECT_EQ(ListAll(m, count), IdText(id) + "\n");
    size_t containers = 0;
    for (const auto& f : std::filesystem::directory_iterator(Host(kStoreFolder))) {
        std::string n = f.path().filename().string();
        containers += n.size() == 36 ? 1 : 0;
        EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
    }
    EXPECT_EQ(containers, 1u);
    void* e = m.Open(&id);
    ASSERT_NE(e, nullptr);
    QELEMENT_SUMMARY_INFO s{};
    s.size = sizeof(s);
    ASSERT_EQ(m.GetSummaryInfo(e, &s), 0);
    EXPECT_EQ(s.user_flag, 1u); // the committed information
    m.Close(e);
    char place[1040];
    ASSERT_EQ(m.Restore(&id, place, sizeof(place)), 0);
    EXPECT_EQ(ReadBytes("C:\\Scan\\test.com"), "MZ update me");
}

TEST_F(QmElementFiles, PacksOfReports) {
    Init();
    EXPECT_EQ(m.PackFirst(1, 1, "C:\\Packs\\p1.zip"), nullptr);
    EXPECT_EQ(GetLastError(), 259u); // nothing to pack
    UUID ids[3];
    for (int i = 0; i < 3; ++i) {
        std::string path = "C:\\Scan\\f" + std::to_string(i) + ".com";
        ASSERT_TRUE(MakeFile(path, "MZ packed " + std::to_string(i)));
        // Packs take the elements of sources 1 to 3, 6 to 9 that were not analysed yet.
        ASSERT_EQ(Quarantine(path, ids[i], 4, nullptr, 6), 0);
    }
    EXPECT_EQ(m.PackFirst(1, 0, "C:\\Packs\\p1.zip"), nullptr);
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_EQ(m.PackFirst(1, 1, "C:\\Missing\\p1.zip"), nullptr); // no such folder
    EXPECT_NE(GetLastError(), 0u);

    ASSERT_TRUE(CreateDirectoryA("C:\\Packs", nullptr));
    // Reports are sealed for the store owner's key (setting 5).
    EXPECT_EQ(m.SetConfigString(5, "owner public key text"), 0);
    EXPECT_EQ(m.SetConfigInt(6, 1024), 0);
    // Kind 3: the short reports of the trigger samples.
    void* p = m.PackFirst(3, 1, "C:\\Packs\\p1.zip");
    ASSERT_NE(p, nullptr) << GetLastError();
    EXPECT_EQ(m.PackNext(p, "C:\\Packs\\p2.zip"), 0);
    EXPECT_EQ(m.PackNext(p, "C:\\Packs\\p3.zip"), 0);
    EXPECT_EQ(m.PackNext(p, "C:\\Packs\\p4.zip"), 259);
    EXPECT_EQ(m.PackClose(p), 0);
    EXPECT_EQ(m.PackClose(p), 87);
    for (int i = 1; i <= 3; ++i) {
        std::string pack = ReadBytes("C:\\Packs\\p" + std::to_string(i) + ".zip");
        EXPECT_EQ(pack.rfind("PK\x03\x04", 0), 0u) << i;
        // One entry, named after its element.
        EXPECT_NE(pack.find(IdText(ids[i - 1])), std::string::npos) << i;
    }
    int names = 0;
    for (const auto& f : std::filesystem::directory_iterator(Host("C:\\Packs")))
        names += f.path().filename().string() != "" ? 1 : 0;
    EXPECT_EQ(names, 3); // no p4, no temporary file

    UUID out{};
    out.Data1 = 5;
    EXPECT_EQ(m.MergeFirst("C:\\Packs\\none.zip", nullptr, &out), nullptr);
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_EQ(out.Data1, 0u);
    EXPECT_EQ(m.MergeQERInfo("C:\\Packs\\none.qer", nullptr, &out), 2);
}

} // namespace
