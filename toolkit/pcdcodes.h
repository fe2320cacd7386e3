// Stored Huffman tables: the one parser into the one decode-table layout,
// used by the pack's residual decoder and the extension's segment reader.
#ifndef PCDCODES_H
#define PCDCODES_H

#include <cstdint>

// A stored table is byte 0, the entry count N - 1, then N entries of four
// bytes: the code's length - 1, the code left-aligned in 16 bits
// (big-endian), its value (signed). A decode table has 2^bits entries of two
// bytes, indexed by the stream's next `bits` bits: the value, then the
// length of the code those bits begin with.
constexpr int kLongestCode = 16;

// What a reader makes of a table outside the format's rules. The readers
// have always differed there, and each keeps the bytes it delivers.
struct PCDcodeRules {
    int bits;            // index bits of the decode table, at least the longest code
    uint8_t uncovered;   // length of a position that no code covers (its value is 0)
    bool fromStoredBits;  // a code whose stored bits go on past its length covers its
                          // block from those bits on, not from the block's start
};

// The longest code of a stored table, or 0 when one is longer than 16 bits.
int pcdLongestCode(const uint8_t *stored);

// Fills table (2 << rules.bits bytes) from stored, whose codes must fit in
// rules.bits; a later code wins where codes overlap. Returns whether any do.
bool pcdParseCodes(const uint8_t *stored, const PCDcodeRules &rules, uint8_t *table);

// The front of a decode table (2 << frontBits bytes, frontBits <= bits),
// indexed by the next frontBits bits: the entry those bits fix, or length 0
// where a longer code needs the whole table. Without checkEvery each code of
// at most frontBits bits is taken to fill its whole block (true when no codes
// overlap and each starts at its block's start).
void pcdBuildFront(const uint8_t *table, int bits, int frontBits, bool checkEvery,
                   uint8_t *front);

// The entry of the code that the accumulator's top bits begin with.
inline const uint8_t *pcdCodeAt(uint64_t acc, const uint8_t *front, int frontBits,
                                const uint8_t *table, int bits) {
    const uint8_t *e = front + 2 * uint32_t(acc >> (64 - frontBits));
    return e[1] != 0 ? e : table + 2 * uint32_t(acc >> (64 - bits));
}

#endif  // PCDCODES_H
