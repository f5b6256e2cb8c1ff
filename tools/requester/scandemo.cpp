// scandemo: the main job's test data on the host.
//   scandemo sigfile <host file>   the signature file "klt.sig" detecting the test patterns
//   scandemo tree <host folder>    a demo tree: files carrying the test patterns (one inside a
//                                  zip archive) and clean files
//   scandemo clamdb <host folder>  the same signatures as the matcher's database files
//   scandemo corpus <host folder> <small> <large>
//                                  the benchmarks' corpus: pseudo-random text in `small` files
//                                  of about 0.5-2 KiB (a pattern in every 2,000th) and `large`
//                                  files of 1 MiB (a pattern in every 50th)
#include "test_corpus.h"
#include "test_patterns.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

bool Write(const std::filesystem::path& path, const std::string& content) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // Written beside, then renamed into place.
    std::filesystem::path temp = path;
    temp += ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << content;
        out.flush();
        if (!out)
            return false;
    }
    std::filesystem::rename(temp, path, ec);
    return !ec;
}

// The corpus of the benchmarks; the number of files carrying a pattern, -1 on a failed write.
int Corpus(const std::filesystem::path& top, int small, int large) {
    return testpatterns::WriteCorpus(top, small, large, Write);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 5 && std::strcmp(argv[1], "corpus") == 0)) {
        std::fprintf(stderr, "usage: scandemo sigfile <file> | tree <folder> | clamdb <folder> | "
                             "corpus <folder> <small> <large>\n");
        return 2;
    }
    const std::string what = argv[1];
    const std::filesystem::path target = argv[2];
    if (what == "sigfile")
        return Write(target, testpatterns::test_sigfile()) ? 0 : 1;
    if (what == "clamdb")
        return Write(target / "bench.ndb", testpatterns::test_ndb()) &&
                       Write(target / "bench.hdb", testpatterns::test_hdb())
                   ? 0
                   : 1;
    if (what == "corpus") {
        const int planted = Corpus(target, std::atoi(argv[3]), std::atoi(argv[4]));
        if (planted < 0)
            return 1;
        std::printf("%d\n", planted);
        return 0;
    }
    if (what != "tree")
        return 2;
    const struct {
        const char* name;
        std::string content;
    } files[] = {
        {"eicar.com", testpatterns::test_file()},
        {"documents/report.txt", std::string("quarterly figures\n") + testpatterns::kHarmlessOne},
        {"downloads/archive.zip",
         testpatterns::zip_store("inside.txt", testpatterns::kHarmlessTwo)},
        {"readme.txt", "a clean file\n"},
        {"documents/notes.txt", "nothing to see here\n"},
        {"downloads/clean.zip", testpatterns::zip_store("plain.txt", "plain words\n")},
    };
    for (auto& f : files)
        if (!Write(target / f.name, f.content)) {
            std::fprintf(stderr, "scandemo: cannot write %s\n", (target / f.name).c_str());
            return 1;
        }
    return 0;
}
