// A library handle in disk mode over a quarantine folder of a temporary machine root, and
// virtual memory files for samples and outputs.
#pragma once

#include "outside_libs.h"
#include "quarhandler/quarhandler.h"
#include "vfile.h"

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include "support/tree_path.h"

namespace qhtest {

// The library's objects are linked into the tests: its outside libraries come from the build.
inline const bool kOutsideLibraries = [] {
    // The variable is inline, so the folder is set once per program however many test files
    // include this header. The returned true only gives the initializer a value.
    quarhandler::set_library_folder(testsupport::build_bin_dir() + "/");
    return true;
}();

// A file that cannot be opened reads as an empty string, just like an empty file, and data_file
// passes that result on.
inline std::string read_host(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_host(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string data_file(const char* name) {
    std::string text = read_host(std::string(QUARHANDLER_TEST_DATA) + "/" + name);
    // Line ends at the tail are not part of the value: "abc\r\n" becomes "abc", while line breaks
    // inside the text stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

class QhFixture : public ::testing::Test {
protected:
    static constexpr const char* kFolder = "C:\\Quar";
    static constexpr const char* kName = "0123456789abcdef0123456789abcdef";

    void SetUp() override {
        std::filesystem::create_directories(root_.host("C:\\Quar"));
        h_ = QHSInitializeQuarantineHandlingSystem(0, QHS_STORAGE_DISK);
        ASSERT_NE(h_, nullptr);
        // The 8 counts the seven characters of C:\Quar plus the terminating null, so it must
        // change together with kFolder.
        ASSERT_EQ(QHSSetConfigString(h_, 1, kFolder, 8), 0);
    }
    void TearDown() override { QHSFreeQuarantineHandlingSystem(h_); }

    // A virtual memory file holding `bytes` (kept until the test ends).
    void* mem(const std::string& bytes) {
        // The vector owns the file and the caller gets a plain pointer. That pointer stays valid
        // when the vector grows, because only the unique_ptr moves, not the file it owns.
        files_.push_back(vrx::open_memory(bytes.data(), bytes.size()));
        return files_.back().get();
    }
    static std::string content(void* file) {
        std::string out;
        EXPECT_TRUE(vrx::read_all(*static_cast<vrx::VirtualFile*>(file), out));
        return out;
    }
    std::string fetch(void* e, const char* entry) {
        void* out = mem("");
        EXPECT_EQ(QHSQE_FetchContent(h_, e, entry, out), 0) << (entry ? entry : "QEINFO");
        return content(out);
    }
    std::string info(void* e, int number, int occurrence = 1) {
        char buffer[4096];
        int size = sizeof(buffer);
        if (QHSQE_GetInfo(h_, e, number, occurrence, buffer, &size) != 0)
            return "<none>";
        return buffer;
    }
    std::string sample_info(void* e, QHS_SAMPLE_ID* id, int number, int occurrence = 1) {
        char buffer[4096];
        int size = sizeof(buffer);
        if (QHSQE_GetSampleInfo(h_, e, id, number, occurrence, buffer, &size) != 0)
            return "<none>";
        return buffer;
    }
    std::string host(const std::string& name) {
        return root_.host(std::string(kFolder) + "\\" + name);
    }

    // Declared first and so destroyed last: the machine root outlives the files below, and
    // TearDown has already freed the handle by then.
    testsupport::TempRoot root_;
    void* h_ = nullptr;
    std::vector<std::unique_ptr<vrx::VirtualFile>> files_;
};

} // namespace qhtest
