// Replays fuzz inputs without libFuzzer: every file named, or found in a folder named, on the
// command line goes through LLVMFuzzerTestOneInput once, with every prefix of it truncated at a
// few lengths. Exits 0 when all ran.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void Run(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    for (size_t cut : {size_t(0), size_t(4), size_t(88), bytes.size() / 2, bytes.size() - 1})
        if (cut < bytes.size()) {
            std::vector<uint8_t> part(bytes.begin(), bytes.begin() + cut);
            LLVMFuzzerTestOneInput(part.data(), part.size());
        }
    std::printf("%s: %zu bytes\n", file.filename().c_str(), bytes.size());
}

} // namespace

int main(int argc, char** argv) {
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file())
                    Run(e.path()), ++files;
        } else {
            Run(p), ++files;
        }
    }
    std::printf("%d inputs replayed\n", files);
    return files > 0 ? 0 : 1;
}
