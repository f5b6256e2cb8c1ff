/*
 * Condenses a run of 64-bit words into one 64-bit digest: jenkins_hash2 reads three words a round
 * through word_at and stirs them with mix64, then folds in the length and the one or two words
 * left over.
 */
#include "digest.h"

namespace sharewatch {

namespace {

uint64_t word_at(const uint8_t* p) {
    uint64_t v = 0;
    // Starts at the highest byte, so p[0] ends up lowest whatever the host's byte order or the
    // pointer's alignment.
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// clang-format off
void mix64(uint64_t& a, uint64_t& b, uint64_t& c) {
    a -= b; a -= c; a ^= (c >> 43);
    b -= c; b -= a; b ^= (a << 9);
    c -= a; c -= b; c ^= (b >> 8);
    a -= b; a -= c; a ^= (c >> 38);
    b -= c; b -= a; b ^= (a << 23);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 35);
    b -= c; b -= a; b ^= (a << 49);
    c -= a; c -= b; c ^= (b >> 11);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 18);
    c -= a; c -= b; c ^= (b >> 22);
}
// clang-format on

} // namespace

uint64_t jenkins_hash2(const uint8_t* k, size_t words, uint64_t level) {
    uint64_t a = level, b = level, c = 0x9e3779b97f4a7c13ULL;
    size_t len = words;
    while (len >= 3) {
        a += word_at(k);
        b += word_at(k + 8);
        c += word_at(k + 16);
        mix64(a, b, c);
        k += 24;
        len -= 3;
    }
    // Adds the length in bytes: five words add 40, and two of them are left for a and b below.
    c += uint64_t(words) << 3;
    if (len == 2)
        b += word_at(k + 8);
    if (len >= 1)
        a += word_at(k);
    mix64(a, b, c);
    return c;
}

} // namespace sharewatch
