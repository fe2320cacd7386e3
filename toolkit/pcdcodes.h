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
    int bits;             // index bits of the decode table, at least the longest code
    uint8_t uncovered;    // length of a position that no code covers (its value is 0)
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
void pcdBuildFront(const uint8_t *table, int bits, int frontBits, bool checkEvery, uint8_t *front);

// The entry of the code that the accumulator's top bits begin with.
inline const uint8_t *pcdCodeAt(uint64_t acc, const uint8_t *front, int frontBits,
                                const uint8_t *table, int bits) {
    const uint8_t *e = front + 2 * uint32_t(acc >> (64 - frontBits));
    if (e[1] == 0) e = table + 2 * uint32_t(acc >> (64 - bits));
    return e;
}

// The unread bits of a stream, left-aligned in a 64-bit accumulator: the
// form in which every hot loop holds its reader's state in locals (loaded
// from the reader when the loop starts, saved back once when it ends).
struct PCDbitBuffer {
    uint64_t acc = 0;  // the top nbits are the stream's next bits; the ones
    int nbits = 0;     // below are zero or the stream's own next bits again

    // Whole bytes from p (8 readable, nbits below 64) until 56 to 63 bits
    // are held; returns how many. Bits of a byte taken in part are loaded
    // again next time, with the same values.
    int fillBytes(const uint8_t *p) {
        uint64_t v = 0;
        for (int k = 0; k < 8; k++) v = v << 8 | p[k];
        acc |= v >> nbits;
        const int take = (63 - nbits) >> 3;
        nbits += 8 * take;
        return take;
    }
    void skip(int n) {
        acc <<= n;
        nbits -= n;
    }
    // Takes the next code; its decode-table entry.
    const uint8_t *code(const uint8_t *front, int frontBits, const uint8_t *table, int bits) {
        const uint8_t *e = pcdCodeAt(acc, front, frontBits, table, bits);
        skip(e[1]);
        return e;
    }
};

#endif  // PCDCODES_H
