// Stored Huffman tables parsed into decode tables and their fronts.
#include "pcdcodes.h"

#include <cstring>

#include "pcdpriv.h"

namespace {

// Stored code lists become direct lookup tables: measuring the longest code gives the least index
// width, parsing repeats each code's value and length over every index that begins with it, and
// the front condenses the parsed table to a shorter index. No state is kept between calls, so the
// front must be built after the table it reads is filled.
inline uint32_t be16At(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t lowBits(int n) { return (uint32_t(1) << n) - 1; }

}  // namespace

// There is at least one entry and each length is at least 1, so 0 can only mean a code over 16
// bits.
int pcdLongestCode(const uint8_t *stored) {
    const int entries = stored[0] + 1;
    int longest = 0;
    for (int i = 0; i < entries; i++) {
        const int len = stored[1 + 4 * i] + 1;
        if (len > kLongestCode) return 0;
        if (len > longest) longest = len;
    }
    return longest;
}

PCD_NO_COVERAGE bool pcdParseCodes(const uint8_t *stored, const PCDcodeRules &rules,
                                   uint8_t *table) {
    const int m = rules.bits;
    const uint32_t size = uint32_t(1) << m;
    std::memset(table, 0, size_t(size) * 2);  // length 0: not yet covered
    uint8_t covered = 0;                      // any length already set where a code lands
    const int entries = stored[0] + 1;
    for (int i = 0; i < entries; i++) {
        const uint8_t *e = stored + 1 + 4 * i;
        const int len = e[0] + 1;
        const uint32_t code = be16At(e + 1);
        const uint32_t start = rules.fromStoredBits ? code : code & ~lowBits(16 - len);
        // With an 8-bit index, the 3-bit code 0xA000 fills entries 160 (0xA000 >> 8) to 191
        // (0xBFFF >> 8).
        const uint32_t first = start >> (16 - m);
        const uint32_t last = (code | lowBits(16 - len)) >> (16 - m);
        uint8_t *at = table + 2 * first;
        for (uint32_t k = first; k <= last; k++, at += 2) {
            covered |= at[1];
            at[0] = e[3];
            at[1] = uint8_t(len);
        }
    }
    // Comes after all codes: length 0 marks a gap, and filling earlier would count as an overlap.
    if (rules.uncovered != 0)
        for (uint32_t k = 0; k < size; k++)
            if (table[2 * k + 1] == 0) table[2 * k + 1] = rules.uncovered;
    return covered != 0;
}

PCD_NO_COVERAGE void pcdBuildFront(const uint8_t *table, int bits, int frontBits, bool checkEvery,
                                   uint8_t *front) {
    const uint32_t span = uint32_t(1) << (bits - frontBits);
    for (uint32_t i = 0; i < (uint32_t(1) << frontBits); i++) {
        const uint8_t *first = table + 2 * (i * span);
        // A gap of length 0 passes too, and its front entry stays 0.
        bool usable = first[1] <= frontBits;
        // All pairs alike exactly when the run equals itself one pair on.
        if (usable && checkEvery && span > 1)
            usable = std::memcmp(first, first + 2, 2 * size_t(span - 1)) == 0;
        front[2 * i] = usable ? first[0] : 0;
        front[2 * i + 1] = usable ? first[1] : 0;
    }
}
