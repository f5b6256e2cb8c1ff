// The benchmarks' scan corpus, one definition for every program that writes it (the folder
// benchmark and `scandemo corpus`), so that each scanner they compare reads the same files:
// pseudo-random text in `small` files of about 0.5-2 KiB under d<n>\ (a pattern in every
// 2,000th) and `large` files of 1 MiB under large\ (a pattern in every 50th).
#pragma once

#include "test_patterns.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace testpatterns {

// Writes the corpus below `top` through write(path, content) (false stops it); answers the
// number of files carrying a pattern, or -1 when a write failed.
template <class Write>
int WriteCorpus(const std::filesystem::path& top, int small, int large, Write&& write) {
    uint32_t seed = 12345;
    auto text = [&](size_t n) {
        std::string s(n, ' ');
        for (char& c : s) {
            seed = seed * 1103515245u + 12345u;
            c = char('a' + (seed >> 16) % 26);
        }
        return s;
    };
    int planted = 0;
    for (int i = 0; i < small; ++i) {
        std::string content = text(512 + (i % 7) * 300);
        if (i % 2000 == 1) {
            content += kHarmlessOne;
            ++planted;
        }
        if (!write(top / ("d" + std::to_string(i / 500)) / ("f" + std::to_string(i) + ".txt"),
                   content))
            return -1;
    }
    const std::string big = text(1 << 20);
    for (int i = 0; i < large; ++i) {
        std::string content = big;
        if (i % 50 == 7) {
            content.replace(content.size() / 2, std::strlen(kHarmlessTwo), kHarmlessTwo);
            ++planted;
        }
        if (!write(top / "large" / ("big" + std::to_string(i) + ".bin"), content))
            return -1;
    }
    return planted;
}

} // namespace testpatterns
