// Huffman tables, line pointer tables and the residual bit-stream decoder.
#ifndef PCDHUFF_H
#define PCDHUFF_H

#include "pcdpriv.h"

#include <cstdint>

// A stored table: count byte N - 1, then N entries of 4 bytes.
constexpr int32_t kStoredTableMax = pcdStoredTableBytes;

constexpr int kFastBits = pcdFastBits;

// Masks[k] = 2^k - 1.
extern const uint16_t Masks[17];

// Clamped sums: kClampSum.v[i] = i - 128 clamped to 0..255. A pixel plus a
// stored residual (value + 128) indexes it directly.
struct PCDclampSums {
    uint8_t v[512];
    constexpr PCDclampSums() : v() {
        for (int i = 0; i < 512; i++) v[i] = uint8_t(i < 128 ? 0 : i > 383 ? 255 : i - 128);
    }
};
inline constexpr PCDclampSums kClampSum{};

// Adds stored residuals (value + 128) to n pixels jump bytes apart.
inline void pcdAddStored(uint8_t *px, const uint8_t *stored, int32_t n, int32_t jump) {
    int32_t i = 0;
    for (; i + 4 <= n; i += 4, px += 4 * jump) {
        const uint8_t s0 = stored[i], s1 = stored[i + 1], s2 = stored[i + 2], s3 = stored[i + 3];
        const uint8_t p0 = px[0], p1 = px[jump], p2 = px[2 * jump], p3 = px[3 * jump];
        px[0] = kClampSum.v[p0 + s0];
        px[jump] = kClampSum.v[p1 + s1];
        px[2 * jump] = kClampSum.v[p2 + s2];
        px[3 * jump] = kClampSum.v[p3 + s3];
    }
    for (; i < n; i++, px += jump) *px = kClampSum.v[*px + stored[i]];
}

// As pcdAddStored, with vector kernels for the steps of interleaved
// three-byte pixels (3, and 6 for every other one) where they may run.
void pcdAddStoredRun(uint8_t *px, const uint8_t *stored, int32_t n, int32_t jump);
// Two runs at once: stored to px, stored2 to the plane `other` bytes on; one
// pass over the row where the planes' bytes are adjacent (other 1, jump 6).
void pcdAddStoredPair(uint8_t *px, const uint8_t *stored, const uint8_t *stored2, int32_t other,
                      int32_t n, int32_t jump);

// Adds n stored values to pixels step bytes apart, as PCDHapply does.
void pcdAddStoredValues(uint8_t *pixel, const uint8_t *stored, int32_t n, int32_t step);

inline PCDhuffHeader *huffHeader(Handle h) { return reinterpret_cast<PCDhuffHeader *>(*h); }
inline PCDcompressor *compressorRec(Handle h) { return reinterpret_cast<PCDcompressor *>(*h); }

// Tables (pcdhuffprim; the exported calls are in pcdtoolkit.h).
// As PCDHopenCompressor; *status says why it gave null: 3000 for a table
// with codes longer than 16 bits, 5 when the table runs past the file,
// 5000 when memory ran out.
Handle pcdOpenCompressor(PCDimage image, PCDstatus *status);
// The chroma decoders of 16Base read one stream: to takes over from's
// reader state (its words, bytes fed past the end; the window is shared).
void pcdHandOver(const PCDcompressor *from, PCDcompressor *to);
// The next line decoded beside the current one. A line's chain of table
// lookups waits on each lookup; two lines' chains run side by side. The
// next line is found ahead by a line search on a copy of the decoder, within
// the window; it is taken only where the line search from the end of the
// current line stands at the same place, so that the values are those the
// lines decoded one after the other give.
struct PCDlineAhead {
    bool found = false;
    int16_t sector = 0;   // the window's sector
    int64_t at = 0;       // where the line's first code lies in the window, in bits
    PCDcompressor after;  // the decoder after the line's values
    uint8_t *cursor = nullptr;  // and its window cursor
};
// Decodes n values (as stored) of the line the decoder stands at into line
// and, where the line (row, type) follows in the window, n of that one into
// next, with nextDecoder's tables (null: the same decoder's).
void pcdDecodeAhead(PCDcompressor *c, int16_t row, int16_t type, uint8_t *line, uint8_t *next,
                    int32_t n, PCDlineAhead *ahead, const PCDcompressor *nextDecoder = nullptr);
// After the line search for that line found it (by the decoder that reads
// it): whether next holds its values; that decoder then stands after them.
bool pcdTakeAhead(PCDcompressor *c, const PCDlineAhead &ahead);
// The tests' switch: false decodes one line at a time.
void pcdAllowLinesAhead(bool allowed);

// Length of the open file, or 0 when it cannot be told.
int64_t pcdFileBytes(int32_t fileDesc);

#endif  // PCDHUFF_H
