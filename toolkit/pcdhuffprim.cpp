// Huffman tables, line pointer tables and the residual bit stream.
#include "pcdhuff.h"

#include "pcdcodes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#ifdef PCD_X86_KERNELS
#include <immintrin.h>
#endif

Handle chain = nullptr;

const uint16_t Masks[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x003F, 0x007F, 0x00FF,
                            0x01FF, 0x03FF, 0x07FF, 0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

namespace {

constexpr int16_t kHeaderBudget = 9216;  // at most 9215 line headers per search
constexpr int kSyncOnes = 23;
constexpr int kMultiValues = 6;  // values per multi-code entry (8 bytes)

// ---------------------------------------------------------------- tables

// The decode-table entry that the next `left` bits (right-aligned in bits)
// begin with; with fewer than maxLength bits the missing ones read as zero.
inline const uint8_t *entryFor(const uint8_t *table, int m, uint32_t bits, int left) {
    return table + 2 * (left >= m ? bits >> (left - m) : bits << (m - left));
}

// The multi-code front table, indexed by the next kFastBits bits whatever the
// longest code. Without overlaps every decode-table entry of length L is the
// same over its whole block of 2^(maxLength - L) entries, so a code whose
// length fits in the bits left is fixed by them.
PCD_NO_COVERAGE void buildMulti(PCDhuffHeader &h, const uint8_t *table) {
    const int m = h.maxLength;
    for (uint32_t i = 0; i < (uint32_t(1) << kFastBits); i++) {
        uint8_t *out = h.multi + 8 * i;
        uint32_t bits = i;
        int left = kFastBits, used = 0, n = 0;
        std::memset(out, 0, 8);
        while (n < kMultiValues) {
            const uint8_t *e = entryFor(table, m, bits, left);
            if (e[1] > left) break;
            out[n++] = uint8_t(e[0] ^ 0x80);  // as stored: value + 128
            used += e[1];
            left -= e[1];
            bits &= Masks[left];
        }
        out[6] = uint8_t(used);
        out[7] = uint8_t(n);
    }
}

// ---------------------------------------------------------- byte supply

// Bytes of the current window that the file really holds. A window past the
// end, or past the last sector a signed 16-bit number can name, holds none.
int32_t windowValid(const PCDcompressor &c, const PCDimageRec &r) {
    if (r.secBuf == nullptr || r.bufSector <= 0) return 0;
    int64_t v = c.fileBytes - int64_t(r.bufSector) * kSectorBytes;
    if (v <= 0) return 0;
    return v < kSecBufBytes ? int32_t(v) : kSecBufBytes;
}

// Keeps the cursor's count within the bytes the window really holds.
void clampCursor(const PCDcompressor &c, PCDimageRec &r) {
    if (r.secBuf == nullptr || r.bufPtr == nullptr || r.bufPtr < r.secBuf ||
        r.bufPtr > r.secBuf + kSecBufBytes) {
        r.bufPtr = r.secBuf;
        r.bufCount = 0;
        return;
    }
    int32_t left = windowValid(c, r) - int32_t(r.bufPtr - r.secBuf);
    if (left < 0) left = 0;
    if (r.bufCount > left) r.bufCount = int16_t(left);
    if (r.bufCount < 0) r.bufCount = 0;
}

// The residual reader's state, loaded into locals when a reader starts and
// saved once when it returns: the decoder's two stream words, the bytes fed
// past the end, and the image's window cursor. Every reader of the stream
// (the code decoder, the line search, the byte pre-search, the chroma
// hand-over) goes through loadState and saveState.
struct BitState {
    uint16_t word, next;  // next valid when haveNext
    int bitPos;           // bits of word consumed; -1 or 16: word exhausted
    bool haveNext;
    int32_t pastEnd;
    uint8_t *p;  // window cursor and the bytes left behind it
    int32_t count;
};

inline BitState loadState(const PCDcompressor &c, PCDimageRec &r) {
    clampCursor(c, r);
    return BitState{c.word, c.nextWord, c.bitPos, c.haveNext != 0, c.pastEnd, r.bufPtr, r.bufCount};
}

inline void saveWords(PCDcompressor &c, const BitState &s) {
    c.word = s.word;
    c.nextWord = s.next;
    c.bitPos = int16_t(s.bitPos);
    c.haveNext = s.haveNext;
    c.pastEnd = s.pastEnd;
}

inline void saveState(PCDcompressor &c, PCDimageRec &r, const BitState &s) {
    saveWords(c, s);
    r.bufPtr = s.p;
    r.bufCount = int16_t(s.count);
}

// One byte through the cursor: refills a full window, and past the end of
// the data feeds zeros and counts them.
uint8_t slowByte(BitState &s, PCDcompressor *c, PCDimageRec *r) {
    if (s.count > 0) {
        s.count--;
        return *s.p++;
    }
    if (windowValid(*c, *r) == kSecBufBytes) {
        uint8_t b = PCDfillbuf(c->image);
        s.p = r->bufPtr;
        int32_t valid = windowValid(*c, *r);
        if (valid > 0) {
            s.count = valid - 1;
            return b;
        }
    }
    s.count = 0;
    s.pastEnd++;
    return 0;
}

__attribute__((noinline)) uint16_t slowWord(BitState &s, PCDcompressor *c, PCDimageRec *r) {
    uint16_t hi = slowByte(s, c, r);
    return uint16_t(hi << 8 | slowByte(s, c, r));
}

// The next stream word. The slow path works on a copy, so that the caller's
// state stays in registers.
inline uint16_t takeWord(BitState &s, PCDcompressor *c, PCDimageRec *r) {
    if (s.count >= 2) {
        uint16_t w = uint16_t(s.p[0] << 8 | s.p[1]);
        s.p += 2;
        s.count -= 2;
        return w;
    }
    BitState spill{0, 0, 0, false, s.pastEnd, s.p, s.count};
    uint16_t w = slowWord(spill, c, r);
    s.p = spill.p;
    s.count = spill.count;
    s.pastEnd = spill.pastEnd;
    return w;
}

// Moves the cursor over whole words that cannot hold the start of a sync.
// Any run of 23 ones covers two whole FF bytes, and the first such pair of a
// run lies at most one byte after the run's first byte; so every word ending
// before the byte in front of the first FF FF pair can go unexamined.
inline void skipToPair(BitState &cur) {
    const uint8_t *p = cur.p;
    int32_t n = cur.count;
    int32_t j = 0;
    for (;;) {
        const void *hit = n - j > 1 ? std::memchr(p + j, 0xFF, size_t(n - j - 1)) : nullptr;
        if (hit == nullptr) {
            j = n - 1;  // a pair may straddle the window's end
            break;
        }
        j = int32_t(static_cast<const uint8_t *>(hit) - p);
        if (p[j + 1] == 0xFF) break;
        j += 2;
    }
    int32_t skip = (j - 1) & ~1;
    if (skip > 0) {
        cur.p += skip;
        cur.count -= skip;
    }
}

inline uint16_t indexAt(uint32_t pair, int bitPos, int m) {
    return uint16_t((pair << bitPos) >> (32 - m));
}

// The hot loops' form of the two words.
inline PCDbitBuffer toAccumulator(const BitState &s) {
    PCDbitBuffer b;
    if (s.bitPos >= 0 && s.bitPos < 16) {
        b.nbits = 16 - s.bitPos;
        b.acc = uint64_t(uint16_t(s.word << s.bitPos)) << 48;
    }
    if (s.haveNext) {
        b.acc |= uint64_t(s.next) << (48 - b.nbits);
        b.nbits += 16;
    }
    return b;
}

// Back to the two-word state; words read ahead beyond those two go back to
// the window (they came from the window now current, see decodeCore).
inline void fromAccumulator(BitState &s, const PCDbitBuffer &b) {
    const uint64_t acc = b.acc;
    const int nbits = b.nbits;
    if (nbits == 0) {
        s.word = 0;
        s.haveNext = false;
        s.bitPos = -1;
        return;
    }
    const int used = (16 - nbits % 16) % 16;  // consumed bits of the oldest word
    int held = (nbits + used) / 16;
    if (held > 2) {
        s.p -= 2 * (held - 2);
        s.count += 2 * (held - 2);
        held = 2;
    }
    s.word = uint16_t(acc >> (48 + used));
    s.next = held == 2 ? uint16_t(acc >> (32 + used)) : 0;
    s.haveNext = held == 2;
    s.bitPos = used;
}

// The fast loop's reader: the accumulator, the window cursor and the output.
struct GroupReader {
    PCDbitBuffer b;
    uint8_t *p;
    int8_t *o;
};

// Byte-wise refill into the accumulator, leaving 56 to 63 bits
// (PCDbitBuffer::fillBytes written out; the compiler schedules the lookups
// after it better so). 8 bytes readable at g.p, nbits below 64. The bits
// below the valid ones are the stream's own next bits, so that or-ing them
// in again changes nothing.
PCD_INLINE void fillGroup(GroupReader &g) {
    uint64_t v = 0;
    for (int k = 0; k < 8; k++) v = v << 8 | g.p[k];
    g.b.acc |= v >> g.b.nbits;
    const int take = (63 - g.b.nbits) >> 3;
    g.p += take;
    g.b.nbits += 8 * take;
}

// One refill and a group of five lookups of at most kFastBits bits, 32 bytes
// stored at most. The lookups go unchecked: an entry whose first code is
// longer has count 0 and uses no bits, so the lookups after it meet it again
// and the last one tells; that code then comes from the whole table. False
// when it needs a refill that fewer than 8 bytes before stop cannot give.
// (Shifting the accumulator at each lookup keeps the chain from one lookup
// to the next shortest: an index at the bits used so far costs an addition
// more on it.)
PCD_INLINE bool decodeGroup(GroupReader &g, const uint8_t *stop, const uint8_t *multi,
                            const uint8_t *table, int m) {
    fillGroup(g);
    const uint8_t *e = multi;
    for (int k = 0; k < 5; k++) {
        e = multi + 8 * uint32_t(g.b.acc >> (64 - kFastBits));
        std::memcpy(g.o, e, 8);
        g.o += e[7];
        g.b.skip(e[6]);
    }
    if (__builtin_expect(e[7] == 0, 0)) {
        if (g.b.nbits < m) {
            if (stop - g.p < 8) return false;
            fillGroup(g);
        }
        e = table + 2 * uint32_t(g.b.acc >> (64 - m));
        *g.o++ = int8_t(e[0] ^ 0x80);
        g.b.skip(e[1]);
    }
    return true;
}

// After the fast loop: back to whole stream words counted from where the
// reader was (from), the cursor and count in s.
PCD_INLINE void endGroups(GroupReader &g, const uint8_t *from, const uint8_t *stop, BitState &s) {
    if ((g.p - from) & 1) {
        if (g.b.nbits >= 8) {
            g.p--;
            g.b.nbits -= 8;
        } else {  // a byte remains: the last refill left at least one
            g.b.acc |= uint64_t(*g.p) << (56 - g.b.nbits);
            g.p++;
            g.b.nbits += 8;
        }
    }
    s.p = g.p;
    s.count = int32_t(stop - g.p);
}

// Decodes count values into out, as stored (value + 128).
//
// In the loop the unread bits sit left-aligned in a 64-bit accumulator, taken
// from the window in whole stream words: several at once while at least 8
// bytes remain, one at a time (only when fewer than 16 bits are left) near
// the window's end. On return the record gets the documented two-word state
// back; words read ahead beyond those two are returned to the window. They
// always lie inside it: after a one-word take at most two words are held,
// and every word taken later came from the window then current.
//
// While eight or more values are wanted, one lookup of the multi-code table
// yields up to six of them; otherwise, or for a code longer than fastBits,
// one value at a time (front table, then the whole table). Each chunk of at
// most room values goes to flush.
template <class Flush>
int32_t decodeCore(PCDcompressor *c, int8_t *buffer, int32_t room, int32_t count, Flush flush) {
    if (c == nullptr || !validHandle(c->image) || !validHandle(c->lookup) ||
        !validHandle(c->header) || count <= 0)
        return 0;
    PCDimageRec *r = imageRec(c->image);
    BitState s = loadState(*c, *r);
    const int m = c->maxLength;
    const uint8_t *table = reinterpret_cast<const uint8_t *>(*c->lookup);
    const PCDhuffHeader *hdr = huffHeader(c->header);
    const uint8_t *fast = hdr->fast;
    const uint8_t *multi = hdr->multi;
    const int fb = hdr->fastBits;

    PCDbitBuffer b = toAccumulator(s);
    auto refill = [&]() {
        if (s.count >= 8) {
            uint64_t v = 0;
            for (int k = 0; k < 8; k++) v = v << 8 | s.p[k];
            const int words = (64 - b.nbits) >> 4;
            if (words < 4) v &= ~(~uint64_t(0) >> (16 * words));
            b.acc |= v >> b.nbits;
            b.nbits += 16 * words;
            s.p += 2 * words;
            s.count -= 2 * words;
        } else {
            b.acc |= uint64_t(takeWord(s, c, r)) << (48 - b.nbits);
            b.nbits += 16;
        }
    };
    auto one = [&](int8_t *dst) { *dst = int8_t(b.code(fast, fb, table, m)[0] ^ 0x80); };
    for (int32_t done = 0; done < count;) {
        const int32_t want = count - done < room ? count - done : room;
        int8_t *const out = buffer;
        int32_t i = 0;
        // One multi-code lookup; all 8 bytes of an entry are stored, only its
        // count advance. A first code longer than kFastBits bits comes from
        // the whole table.
        auto multiStep = [&]() {
            const uint8_t *e = multi + 8 * uint32_t(b.acc >> (64 - kFastBits));
            if (__builtin_expect(e[7] == 0, 0)) {
                one(out + i++);
                return;
            }
            std::memcpy(out + i, e, 8);
            i += e[7];
            b.skip(e[6]);
        };
        if (hdr->multiCodes) {
            uint8_t *const from = s.p, *const stop = s.p + s.count;
            GroupReader g{b, s.p, out + i};
            int8_t *const last = out + want - 32;  // a group stores at most 32 bytes
            while (g.o <= last && stop - g.p >= 8)
                if (!decodeGroup(g, stop, multi, table, m)) break;
            endGroups(g, from, stop, s);
            b = g.b;
            i = int32_t(g.o - out);
            while (want - i >= 8) {
                if (b.nbits < 16) refill();
                multiStep();
            }
        }
        for (; i < want; i++) {
            if (b.nbits < 16) refill();
            one(out + i);
        }
        flush(buffer, want);
        done += want;
    }
    fromAccumulator(s, b);
    saveState(*c, *r, s);
    c->index = uint16_t(b.acc >> (64 - m));
    return count;
}

constexpr int32_t kChunk = 4096;  // values decoded per flush of apply and skip

#ifdef PCD_X86_KERNELS
// Adds 16 stored residuals to the samples 0, S, 2S, ... 15S of px (16 S bytes,
// rewriting the ones in between as they are): each vector of S takes the
// positive and the negative parts of its residuals with saturation.
template <int S>
PCD_TARGET("ssse3")
void addSixteenStrided(uint8_t *px, const uint8_t *stored, int32_t blocks) {
    alignas(16) static const struct Lanes {
        int8_t m[S][16];
        constexpr Lanes() : m() {
            for (int v = 0; v < S; v++)
                for (int lane = 0; lane < 16; lane++)
                    m[v][lane] = int8_t((16 * v + lane) % S == 0 ? (16 * v + lane) / S : -1);
        }
    } masks;
    const __m128i half = _mm_set1_epi8(char(0x80));
    for (int32_t b = 0; b < blocks; b++, px += 16 * S, stored += 16) {
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i *>(stored));
        const __m128i pos = _mm_subs_epu8(u, half), neg = _mm_subs_epu8(half, u);
        for (int v = 0; v < S; v++) {
            const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i *>(masks.m[v]));
            __m128i *at = reinterpret_cast<__m128i *>(px + 16 * v);
            __m128i p = _mm_loadu_si128(at);
            p = _mm_subs_epu8(_mm_adds_epu8(p, _mm_shuffle_epi8(pos, m)), _mm_shuffle_epi8(neg, m));
            _mm_storeu_si128(at, p);
        }
    }
}

// Thirty-two at once at step S (32 S bytes, S 32-byte vectors) for planes
// with `planes` adjacent bytes (1, or 2 at step 6: the second plane's
// residuals from stored2 go to the bytes after the first's). The lane
// patterns of the 16-byte kernels continue; a 128-bit lane of a vector
// takes its residuals from one half of the 32 (16 S bytes is a whole number
// of lanes), so each vector shuffles the low half, the high half or both.
template <int S, int planes>
struct WideLanes {
    int8_t m[planes][S][32];
    uint8_t half[S];  // lanes 0 and 1 from: 0 the low half, 1 each its own, 2 the high half
    constexpr WideLanes() : m(), half() {
        for (int v = 0; v < S; v++) {
            int lane0 = -1, lane1 = -1;
            for (int plane = 0; plane < planes; plane++)
                for (int lane = 0; lane < 32; lane++) {
                    const int at = 32 * v + lane - plane;
                    const bool sample = at >= 0 && at % S == 0;
                    m[plane][v][lane] = int8_t(sample ? (at / S) % 16 : -1);
                    if (sample) (lane < 16 ? lane0 : lane1) = at / S / 16;
                }
            if (lane0 < 0) lane0 = lane1;
            if (lane1 < 0) lane1 = lane0;
            half[v] = uint8_t(lane0 + lane1);
        }
    }
};

template <int S, int planes>
PCD_TARGET("avx2")
void addThirtyTwoStrided(uint8_t *px, const uint8_t *stored, const uint8_t *stored2,
                         int32_t blocks) {
    alignas(32) static constexpr WideLanes<S, planes> lanes{};
    const __m256i centre = _mm256_set1_epi8(char(0x80));
    for (int32_t b = 0; b < blocks; b++, px += 32 * S, stored += 32, stored2 += 32) {
        __m256i from[2][3][planes];  // positive and negative parts, by half
        for (int plane = 0; plane < planes; plane++) {
            const __m256i u = _mm256_loadu_si256(
                reinterpret_cast<const __m256i *>(plane == 0 ? stored : stored2));
            const __m256i parts[2] = {_mm256_subs_epu8(u, centre), _mm256_subs_epu8(centre, u)};
            for (int sign = 0; sign < 2; sign++) {
                from[sign][0][plane] = _mm256_permute2x128_si256(parts[sign], parts[sign], 0x00);
                from[sign][1][plane] = parts[sign];
                from[sign][2][plane] = _mm256_permute2x128_si256(parts[sign], parts[sign], 0x11);
            }
        }
        for (int v = 0; v < S; v++) {
            const int h = lanes.half[v];
            __m256i up = _mm256_setzero_si256(), down = _mm256_setzero_si256();
            for (int plane = 0; plane < planes; plane++) {
                const __m256i m =
                    _mm256_load_si256(reinterpret_cast<const __m256i *>(lanes.m[plane][v]));
                up = _mm256_or_si256(up, _mm256_shuffle_epi8(from[0][h][plane], m));
                down = _mm256_or_si256(down, _mm256_shuffle_epi8(from[1][h][plane], m));
            }
            __m256i *at = reinterpret_cast<__m256i *>(px + 32 * v);
            const __m256i p = _mm256_adds_epu8(_mm256_loadu_si256(at), up);
            _mm256_storeu_si256(at, _mm256_subs_epu8(p, down));
        }
    }
}

template <int S>
void addThirtyTwoBy(uint8_t *px, const uint8_t *stored, int32_t blocks) {
    addThirtyTwoStrided<S, 1>(px, stored, stored, blocks);
}

// The same for two planes with adjacent bytes: stored to the samples 0, 6,
// 12, ... of px, stored2 to the bytes after them, in one pass.
PCD_TARGET("ssse3")
void addSixteenPairs(uint8_t *px, const uint8_t *stored, const uint8_t *stored2, int32_t blocks) {
    constexpr int S = 6;
    alignas(16) static const struct Lanes {
        int8_t m[2][S][16];
        constexpr Lanes() : m() {
            for (int plane = 0; plane < 2; plane++)
                for (int v = 0; v < S; v++)
                    for (int lane = 0; lane < 16; lane++) {
                        const int at = 16 * v + lane - plane;
                        m[plane][v][lane] = int8_t(at >= 0 && at % S == 0 ? at / S : -1);
                    }
        }
    } masks;
    const __m128i half = _mm_set1_epi8(char(0x80));
    for (int32_t b = 0; b < blocks; b++, px += 16 * S, stored += 16, stored2 += 16) {
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i *>(stored));
        const __m128i u2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(stored2));
        const __m128i pos = _mm_subs_epu8(u, half), neg = _mm_subs_epu8(half, u);
        const __m128i pos2 = _mm_subs_epu8(u2, half), neg2 = _mm_subs_epu8(half, u2);
        for (int v = 0; v < S; v++) {
            const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i *>(masks.m[0][v]));
            const __m128i m2 = _mm_load_si128(reinterpret_cast<const __m128i *>(masks.m[1][v]));
            const __m128i up = _mm_or_si128(_mm_shuffle_epi8(pos, m), _mm_shuffle_epi8(pos2, m2));
            const __m128i down =
                _mm_or_si128(_mm_shuffle_epi8(neg, m), _mm_shuffle_epi8(neg2, m2));
            __m128i *at = reinterpret_cast<__m128i *>(px + 16 * v);
            _mm_storeu_si128(at, _mm_subs_epu8(_mm_adds_epu8(_mm_loadu_si128(at), up), down));
        }
    }
}
#endif

// The residual kernels of each level, whole blocks of stored values at a
// time; null where the level has none and pcdAddStored serves.
struct ResidualKernels {
    void (*thirtyTwoByThree)(uint8_t *px, const uint8_t *stored, int32_t blocks);
    void (*thirtyTwoBySix)(uint8_t *px, const uint8_t *stored, int32_t blocks);
    void (*thirtyTwoPairs)(uint8_t *px, const uint8_t *stored, const uint8_t *stored2,
                           int32_t blocks);
    void (*sixteenByThree)(uint8_t *px, const uint8_t *stored, int32_t blocks);
    void (*sixteenBySix)(uint8_t *px, const uint8_t *stored, int32_t blocks);
    void (*sixteenPairs)(uint8_t *px, const uint8_t *stored, const uint8_t *stored2,
                         int32_t blocks);
};
constexpr ResidualKernels kResidualKernels[kPCDkernelLevels] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
#ifdef PCD_X86_KERNELS
    {addThirtyTwoBy<3>, addThirtyTwoBy<6>, addThirtyTwoStrided<6, 2>, addSixteenStrided<3>,
     addSixteenStrided<6>, addSixteenPairs},
#else
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
#endif
};

// One run with the kernels of the call (pcdAddStoredRun).
void addStoredRun(const ResidualKernels &k, uint8_t *px, const uint8_t *stored, int32_t n,
                  int32_t jump) {
    // Whole blocks only while a later sample follows them, so that every
    // byte rewritten lies between two samples of the run.
    const auto thirtyTwo = jump == 3 ? k.thirtyTwoByThree : jump == 6 ? k.thirtyTwoBySix : nullptr;
    if (n > 32 && thirtyTwo != nullptr) {
        const int32_t wide = (n - 1) / 32;
        thirtyTwo(px, stored, wide);
        px += 32 * jump * wide;
        stored += 32 * wide;
        n -= 32 * wide;
    }
    const int32_t blocks = n > 16 ? (n - 1) / 16 : 0;
    const auto sixteen = jump == 3 ? k.sixteenByThree : jump == 6 ? k.sixteenBySix : nullptr;
    if (blocks > 0 && sixteen != nullptr) {
        sixteen(px, stored, blocks);
        px += 16 * blocks * jump;
        stored += 16 * blocks;
        n -= 16 * blocks;
    }
    pcdAddStored(px, stored, n, jump);
}

inline uint8_t clampAdd(uint8_t pixel, int v) {
    int s = pixel + v;
    return uint8_t(s < 0 ? 0 : s > 255 ? 255 : s);
}

}  // namespace

// ------------------------------------------------------------- tables

int64_t pcdFileBytes(int32_t fileDesc) {
    struct stat st;
    if (fstat(fileDesc, &st) != 0 || st.st_size < 0) return 0;
    return int64_t(st.st_size);
}

int16_t memcmpi(const void *a, const void *b, int32_t n) {
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    for (int32_t i = 0; i < n; i++)
        if (x[i] != y[i]) return 1;
    return 0;
}

namespace {

// Guards the chain, every header's users and next: headers are found, bound,
// released and freed under it. A header's tables are built before it joins
// the chain and never change while it is there.
std::mutex chainLock;

// The header of the chain whose stored table equals h's and that can take
// one more user, or null.
Handle findShared(const PCDhuffHeader &h) {
    for (Handle at = chain; at != nullptr; at = huffHeader(at)->next) {
        const PCDhuffHeader *known = huffHeader(at);
        if (known->users < INT16_MAX && known->storedLength == h.storedLength &&
            memcmpi(known->stored, h.stored, h.storedLength) == 0)
            return at;
    }
    return nullptr;
}

// Binds one more user to a header of the chain equal to fresh's table and
// disposes of fresh; null when there is none.
Handle shareKnown(Handle fresh) {
    Handle known = findShared(*huffHeader(fresh));
    if (known == nullptr) return nullptr;
    huffHeader(known)->users++;
    DisposHandle(fresh);
    return known;
}

}  // namespace

Handle compareHuffTables(Handle fresh) {
    if (!validHandle(fresh)) return nullptr;
    {
        const std::lock_guard<std::mutex> hold(chainLock);
        if (Handle known = shareKnown(fresh)) return known;
    }
    // Built outside the lock: another thread's opens and closes go on.
    PCDhuffHeader *h = huffHeader(fresh);
    h->maxLength = int16_t(pcdLongestCode(h->stored));
    if (h->maxLength == 0) {  // codes beyond 16 bits: refused, never shared
        DisposHandle(fresh);
        return nullptr;
    }
    Handle lookup = NewHandle(int32_t(2) << h->maxLength);
    if (!validHandle(lookup)) {
        if (lookup != nullptr) DisposHandle(reinterpret_cast<Handle>(lookup));
        DisposHandle(fresh);
        return nullptr;
    }
    const uint8_t *table = reinterpret_cast<const uint8_t *>(*lookup);
    // Positions no code covers read as value 0 of maxLength bits, so that
    // the decoder always moves on.
    const PCDcodeRules rules{h->maxLength, uint8_t(h->maxLength), false};
    const bool overlaps = pcdParseCodes(h->stored, rules, reinterpret_cast<uint8_t *>(*lookup));
    h->multiCodes = !overlaps;
    h->fastBits = int16_t(h->maxLength < kFastBits ? h->maxLength : kFastBits);
    pcdBuildFront(table, h->maxLength, h->fastBits, overlaps, h->fast);
    if (h->multiCodes) buildMulti(*h, table);
    h->lookup = lookup;
    h->users = 1;
    h->next = nullptr;
    const std::lock_guard<std::mutex> hold(chainLock);
    // Another thread may have added the same table meanwhile: use its header.
    if (Handle known = findShared(*h)) {
        huffHeader(known)->users++;
        DisposHandle(lookup);
        DisposHandle(fresh);
        return known;
    }
    Handle *link = &chain;
    while (*link != nullptr) link = &huffHeader(*link)->next;
    *link = fresh;
    return fresh;
}

Handle pcdOpenCompressor(PCDimage image, PCDstatus *status) {
    *status = pcdStatusNoMemory;
    if (!validHandle(image)) {
        *status = pcdStatusBadArgument;
        return nullptr;
    }
    PCDimageRec *r = imageRec(image);
    Handle dh = NewHandle(sizeof(PCDcompressor));
    if (!validHandle(dh)) {
        if (dh) DisposHandle(dh);
        return nullptr;
    }
    Handle hh = NewHandle(sizeof(PCDhuffHeader));
    if (!validHandle(hh)) {
        if (hh) DisposHandle(hh);
        DisposHandle(dh);
        return nullptr;
    }
    PCDhuffHeader *h = huffHeader(hh);
    std::memset(h, 0, sizeof *h);
    // The table may lie near the end of a damaged file: measure what the file
    // still holds and seek to the table's end directly.
    off_t at = lseek(r->fileDesc, 0, SEEK_CUR);
    int64_t available = at < 0 ? 0 : pcdFileBytes(r->fileDesc) - int64_t(at);
    PCDreadSome(image, h->stored, kStoredTableMax);
    h->storedLength = int16_t(4 * (h->stored[0] + 1) + 1);
    PCDsetMark(image, int32_t(at < 0 ? 0 : at) + h->storedLength, 0);
    if (available < h->storedLength) {
        *status = pcdStatusEndOfFile;
        DisposHandle(hh);
        DisposHandle(dh);
        return nullptr;
    }
    if (pcdLongestCode(h->stored) == 0) {
        *status = pcdStatusBadFormat;
        DisposHandle(hh);
        DisposHandle(dh);
        return nullptr;
    }
    Handle shared = compareHuffTables(hh);
    if (shared == nullptr) {
        DisposHandle(dh);
        return nullptr;
    }
    PCDcompressor *c = compressorRec(dh);
    std::memset(c, 0, sizeof *c);
    c->image = image;
    c->maxLength = huffHeader(shared)->maxLength;
    c->lookup = huffHeader(shared)->lookup;
    c->header = shared;
    c->fileBytes = pcdFileBytes(r->fileDesc);
    *status = pcdStatusOk;
    return dh;
}

Handle PCDHopenCompressor(PCDimage image) {
    PCDstatus status;
    return pcdOpenCompressor(image, &status);
}

void PCDHcloseCompressor(Handle decoder) {
    if (!validHandle(decoder)) return;
    PCDcompressor *c = compressorRec(decoder);
    if (validHandle(c->header)) {
        const std::lock_guard<std::mutex> hold(chainLock);
        huffHeader(c->header)->users--;
    }
    DisposHandle(decoder);
}

PCDstatus PCDskipHuffTable(PCDimage image) {
    uint8_t head[4];
    PCDstatus st = PCDreadSome(image, head, 4);
    if (st != pcdStatusOk) return st;
    return PCDsetMark(image, 4 * (head[0] + 1) - 3, 1);
}

void PCDHdeleteHuffHeaders() {
    const std::lock_guard<std::mutex> hold(chainLock);
    Handle *link = &chain;
    while (*link != nullptr) {
        PCDhuffHeader *h = huffHeader(*link);
        if (h->users != 0) {
            link = &h->next;
            continue;
        }
        Handle gone = *link;
        *link = h->next;
        if (h->lookup != nullptr) DisposHandle(h->lookup);
        DisposHandle(gone);
    }
}

int16_t PCDloadLpt(PCDimage image, int16_t resolution) {
    PCDimageRec *r = imageRec(image);
    const bool four = resolution == 4;
    const int32_t entries = four ? k4BaseLptEntries : k16BaseLptEntries;
    uint16_t *lpt = static_cast<uint16_t *>(std::malloc(size_t(entries) * 2));
    if (lpt == nullptr) return 0;
    // A short read leaves zeros: such entries point at the section's start.
    uint8_t *raw = reinterpret_cast<uint8_t *>(lpt);
    std::memset(raw, 0, size_t(entries) * 2);
    uint16_t base;
    if (four) {
        PCDsetMark(image, k4BaseLptOffset, 0);
        PCDreadSome(image, raw, entries * 2);
        base = uint16_t(k4BaseFirstSector);
        PCDaddInterleave(&base, 1, r->interleaveImage, r->interleaveOther);
    } else {
        PCDsetMark(image, (int32_t(r->start16Base) + k16BaseLptSector) * kSectorBytes, 0);
        PCDreadSome(image, raw, entries * 2);
        base = uint16_t(r->start16BaseRaw);
    }
    for (int32_t i = 0; i < entries; i++) lpt[i] = uint16_t(be16(raw + 2 * i) + base);
    PCDremoveInterleave(lpt, entries, r->interleaveImage, r->interleaveOther);
    if (four)
        r->lpt4Base = lpt;
    else
        r->lpt16Base = lpt;
    return 1;
}

// ---------------------------------------------------------- bit stream

void PCDHpreDecode(PCDcompressor *c) {
    c->word = c->nextWord = c->index = 0;
    c->bitPos = 0;
    c->haveNext = 0;
    c->pastEnd = 0;
    c->fileBytes = validHandle(c->image) ? pcdFileBytes(imageRec(c->image)->fileDesc) : 0;
}

void pcdAddStoredRun(uint8_t *px, const uint8_t *stored, int32_t n, int32_t jump) {
    addStoredRun(pcdKernelsOf(kResidualKernels), px, stored, n, jump);
}

void pcdAddStoredPair(uint8_t *px, const uint8_t *stored, const uint8_t *stored2, int32_t other,
                      int32_t n, int32_t jump) {
    const ResidualKernels &k = pcdKernelsOf(kResidualKernels);
    // As for one run: whole blocks only while a later sample follows them.
    if (n > 32 && jump == 6 && other == 1 && k.thirtyTwoPairs != nullptr) {
        const int32_t wide = (n - 1) / 32;
        k.thirtyTwoPairs(px, stored, stored2, wide);
        px += 32 * wide * jump;
        stored += 32 * wide;
        stored2 += 32 * wide;
        n -= 32 * wide;
    }
    const int32_t blocks = n > 16 ? (n - 1) / 16 : 0;
    if (blocks > 0 && jump == 6 && other == 1 && k.sixteenPairs != nullptr) {
        k.sixteenPairs(px, stored, stored2, blocks);
        px += 16 * blocks * jump;
        stored += 16 * blocks;
        stored2 += 16 * blocks;
        n -= 16 * blocks;
    }
    addStoredRun(k, px, stored, n, jump);
    addStoredRun(k, px + other, stored2, n, jump);
}

void pcdAddStoredValues(uint8_t *pixel, const uint8_t *stored, int32_t n, int32_t step) {
    if (step == 1) {  // contiguous: lets the compiler work on many at once
        for (int32_t i = 0; i < n; i++) pixel[i] = clampAdd(pixel[i], int(stored[i]) - 128);
    } else {
        addStoredRun(pcdKernelsOf(kResidualKernels), pixel, stored, n, step);
    }
}

int32_t PCDHapply(PCDcompressor *c, uint8_t *pixel, int32_t step, int32_t count) {
    int8_t values[kChunk];
    return decodeCore(c, values, kChunk, count, [&](int8_t *v, int32_t n) {
        pcdAddStoredValues(pixel, reinterpret_cast<const uint8_t *>(v), n, step);
        pixel += n * step;
    });
}

int32_t PCDHdecode(PCDcompressor *c, uint8_t *out, int32_t count) {
    return decodeCore(c, reinterpret_cast<int8_t *>(out), count, count, [](int8_t *, int32_t) {});
}

int32_t PCDHskip(PCDcompressor *c, int32_t count) {
    int8_t values[kChunk];
    return decodeCore(c, values, kChunk, count, [](const int8_t *, int32_t) {});
}

PCDstatus eateolline(PCDcompressor *c, int16_t row, int16_t type) {
    if (c == nullptr || !validHandle(c->image)) return pcdStatusBadArgument;
    PCDimageRec *r = imageRec(c->image);
    BitState s = loadState(*c, *r);
    const int m = c->maxLength;

    auto store = [&]() { saveState(*c, *r, s); };
    // A word holding bytes fed past the end ends the search: the newest
    // pastEnd bytes taken are fake, and the word taken last is the newest.
    auto newWord = [&]() -> bool {
        if (s.haveNext) {
            s.word = s.next;
            s.haveNext = false;
        } else {
            s.word = takeWord(s, c, r);
        }
        s.bitPos = 0;
        return s.pastEnd == 0;
    };
    if (s.bitPos < 0 || s.bitPos >= 16) {
        if (!newWord()) return store(), pcdStatusEndOfFile;
    } else if (s.pastEnd >= (s.haveNext ? 3 : 1)) {
        return store(), pcdStatusEndOfFile;
    }

    for (int16_t budget = kHeaderBudget;;) {
        if (--budget == 0) return store(), pcdStatusBadFormat;
        // Sync: 23 or more ones, then a zero.
        int ones = 0;
        for (;;) {
            if (s.bitPos >= 16) {
                if (ones == 0 && !s.haveNext) skipToPair(s);
                if (!newWord()) return store(), pcdStatusEndOfFile;
            }
            // A run of equal bits at a time, never past the word: the bits
            // below the word's rest are zeros.
            const uint32_t rest = uint32_t(uint16_t(s.word << s.bitPos)) << 16;
            if (rest >> 31) {
                const int run = __builtin_clz(~rest);
                ones = ones + run < kSyncOnes ? ones + run : kSyncOnes;
                s.bitPos += run;
                continue;
            }
            if (ones >= kSyncOnes) {  // the zero that ends a sync
                s.bitPos++;
                break;
            }
            ones = 0;
            s.bitPos = rest == 0 ? 16 : s.bitPos + __builtin_clz(rest);  // zeros up to the next one
        }
        // Header: type (2 bits), 1 unused, row (12 bits), 1 unused.
        if (s.bitPos >= 16 && !newWord()) return store(), pcdStatusEndOfFile;
        uint16_t h = uint16_t(s.word << s.bitPos);
        if (s.bitPos > 0) {
            const int have = 16 - s.bitPos;
            if (!newWord()) return store(), pcdStatusEndOfFile;
            h = uint16_t(h | s.word >> have);
            s.bitPos = 16 - have;
        } else {
            s.bitPos = 16;
        }
        int htype = h >> 14;
        int hrow = (h >> 1) & 0xFFF;
        if (hrow < row) continue;
        if (hrow == row) {
            if (type == -1 || type == htype) break;
            continue;
        }
        if (htype != 0 || (type != 2 && type != 3)) return store(), pcdStatusBadFormat;
    }
    // Ready for the line's first code (bytes past the end decode as zeros).
    if (s.bitPos >= 16) newWord();
    if (s.bitPos > 16 - m && !s.haveNext) {
        s.next = takeWord(s, c, r);
        s.haveNext = true;
    }
    store();
    c->index = s.haveNext ? indexAt(uint32_t(s.word) << 16 | s.next, s.bitPos, m)
                          : uint16_t((s.word >> (16 - m - s.bitPos)) & Masks[m]);
    return pcdStatusOk;
}

void preSearchEol(PCDimage image, PCDcompressor *c) {
    if (!validHandle(image) || c == nullptr) return;
    PCDimageRec *r = imageRec(image);
    BitState s = loadState(*c, *r);
    // The decoder's words are at most the four bytes before the cursor. With
    // fewer in the buffer they are held only in the decoder: keep it as it
    // is, so that a sync starting in them is still found by the bit search.
    if (s.p - r->secBuf < 4) return;
    s.p -= 4;
    s.count += 4;
    auto restart = [&]() {
        s.word = s.next = 0;
        s.haveNext = false;
        s.bitPos = -1;
        s.pastEnd = 0;
    };
    restart();
    c->index = 0;
    for (int buffers = 0;; buffers++) {
        uint8_t *p = s.p;
        uint8_t *end = p + s.count;  // end of the bytes the window holds
        // An FF followed by another, or ending the window; FF bytes found a
        // few at a time.
        for (; p < end; p++) {
            p = static_cast<uint8_t *>(std::memchr(p, 0xFF, size_t(end - p)));
            if (p == nullptr) break;
            if (p + 1 < end && p[1] != 0xFF) continue;
            if (p - r->secBuf < 3) {
                s.p = r->secBuf;
                s.count = int32_t(end - r->secBuf);
            } else {
                s.p = p - 3;
                s.count = int32_t(end - (p - 3));
                restart();
            }
            saveState(*c, *r, s);
            return;
        }
        // Nothing here: hold the last four bytes, then move on.
        int32_t n = int32_t(end - r->secBuf);
        uint8_t last[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4; i++)
            if (n - 4 + i >= 0) last[i] = r->secBuf[n - 4 + i];
        s.word = be16(last);
        s.next = be16(last + 2);
        s.haveNext = true;
        s.bitPos = 0;
        s.p = end;
        s.count = 0;
        if (windowValid(*c, *r) != kSecBufBytes) break;  // no more data
        PCDfillbuf(image);
        s.p = r->secBuf;
        s.count = windowValid(*c, *r);
        if (buffers == 2 || s.count == 0) break;
    }
    saveState(*c, *r, s);
}

namespace {

std::atomic<bool> linesAhead{true};

// The stream's position in the window, in bits: the cursor less the bits the
// decoder holds.
int64_t windowBits(const PCDcompressor &c, const PCDimageRec &r, const uint8_t *cursor) {
    int held = c.haveNext ? 16 : 0;
    if (c.bitPos >= 0 && c.bitPos < 16) held += 16 - c.bitPos;
    return int64_t(cursor - r.secBuf) * 8 - held;
}

// The fast loop over two lines at once (a and b read the same window, b's
// cursor given apart, each with its tables); the chains of lookups of the
// two are independent.
// Returns the values each has decoded; both decoders are left as after a
// decoding call.
void decodeTwo(PCDcompressor *a, PCDcompressor *b, uint8_t *&bCursor, int32_t &bCount,
               uint8_t *line, uint8_t *next, int32_t n, int32_t *doneA, int32_t *doneB) {
    PCDimageRec *r = imageRec(a->image);
    const int ma = a->maxLength, mb = b->maxLength;
    const uint8_t *tableA = reinterpret_cast<const uint8_t *>(*a->lookup);
    const uint8_t *tableB = reinterpret_cast<const uint8_t *>(*b->lookup);
    const uint8_t *multiA = huffHeader(a->header)->multi, *multiB = huffHeader(b->header)->multi;
    BitState sa = loadState(*a, *r);
    BitState sb{b->word, b->nextWord, b->bitPos, b->haveNext != 0, b->pastEnd, bCursor, bCount};
    uint8_t *const fromA = sa.p, *const stopA = sa.p + sa.count;
    uint8_t *const fromB = sb.p, *const stopB = sb.p + sb.count;
    GroupReader ga{toAccumulator(sa), sa.p, reinterpret_cast<int8_t *>(line)};
    GroupReader gb{toAccumulator(sb), sb.p, reinterpret_cast<int8_t *>(next)};
    int8_t *const lastA = reinterpret_cast<int8_t *>(line) + n - 32;
    int8_t *const lastB = reinterpret_cast<int8_t *>(next) + n - 32;
    while (ga.o <= lastA && gb.o <= lastB && stopA - ga.p >= 8 && stopB - gb.p >= 8) {
        if (!decodeGroup(ga, stopA, multiA, tableA, ma)) break;
        if (!decodeGroup(gb, stopB, multiB, tableB, mb)) break;
    }
    endGroups(ga, fromA, stopA, sa);
    endGroups(gb, fromB, stopB, sb);
    fromAccumulator(sa, ga.b);
    fromAccumulator(sb, gb.b);
    saveState(*a, *r, sa);
    a->index = uint16_t(ga.b.acc >> (64 - ma));
    saveWords(*b, sb);
    b->index = uint16_t(gb.b.acc >> (64 - mb));
    bCursor = sb.p;
    bCount = sb.count;
    *doneA = int32_t(ga.o - reinterpret_cast<int8_t *>(line));
    *doneB = int32_t(gb.o - reinterpret_cast<int8_t *>(next));
}

}  // namespace

void pcdAllowLinesAhead(bool allowed) { linesAhead.store(allowed, std::memory_order_relaxed); }

void pcdDecodeAhead(PCDcompressor *c, int16_t row, int16_t type, uint8_t *line, uint8_t *next,
                    int32_t n, PCDlineAhead *ahead, const PCDcompressor *nextDecoder) {
    ahead->found = false;
    const PCDcompressor *d = nextDecoder != nullptr ? nextDecoder : c;
    if (c == nullptr || !validHandle(c->image) || !validHandle(c->lookup) ||
        !validHandle(c->header) || n < 64 || !huffHeader(c->header)->multiCodes ||
        d->image != c->image || !validHandle(d->lookup) || !validHandle(d->header) ||
        !huffHeader(d->header)->multiCodes || !linesAhead.load(std::memory_order_relaxed)) {
        PCDHdecode(c, line, n);
        return;
    }
    PCDimageRec *r = imageRec(c->image);
    clampCursor(*c, *r);
    const int32_t valid = windowValid(*c, *r);
    uint8_t *const cursor = r->bufPtr;
    const int16_t count = r->bufCount;
    // The search ahead on a copy that takes the window's last byte for the
    // end of the data: it never refills the window, and a line that would
    // need the next one is not taken (its bytes past the end are counted).
    // The next line's decoder, taking over the reader's state.
    PCDcompressor b = *d;
    b.word = c->word;
    b.nextWord = c->nextWord;
    b.bitPos = c->bitPos;
    b.haveNext = c->haveNext;
    b.pastEnd = c->pastEnd;
    b.fileBytes = int64_t(r->bufSector) * kSectorBytes + (valid > 0 ? valid - 1 : 0);
    const PCDstatus found = eateolline(&b, row, type);
    uint8_t *bCursor = r->bufPtr;
    int32_t bCount = r->bufCount;
    r->bufPtr = cursor;
    r->bufCount = count;
    // Not where the line ahead would likely run past the window: its
    // search and its decoding would go to waste.
    ahead->at = windowBits(b, *r, bCursor);
    const int64_t lineBytes = (ahead->at - windowBits(*c, *r, cursor)) / 8;
    if (found != pcdStatusOk || b.pastEnd != 0 || bCount < lineBytes + lineBytes / 4 + 64) {
        PCDHdecode(c, line, n);
        return;
    }
    ahead->sector = r->bufSector;
    int32_t doneA, doneB;
    decodeTwo(c, &b, bCursor, bCount, line, next, n, &doneA, &doneB);
    // The rest of the line ahead before the current line's: this line may
    // refill the window.
    uint8_t *const aCursor = r->bufPtr;
    const int16_t aCount = r->bufCount;
    r->bufPtr = bCursor;
    r->bufCount = int16_t(bCount);
    for (int32_t k; doneB < n && b.pastEnd == 0; doneB += k) {  // given up past the window
        k = n - doneB < 256 ? n - doneB : 256;
        PCDHdecode(&b, next + doneB, k);
    }
    ahead->cursor = r->bufPtr;
    r->bufPtr = aCursor;
    r->bufCount = aCount;
    PCDHdecode(c, line + doneA, n - doneA);
    ahead->after = b;
    ahead->found = b.pastEnd == 0;
}

bool pcdTakeAhead(PCDcompressor *c, const PCDlineAhead &ahead) {
    if (!ahead.found || c == nullptr || !validHandle(c->image)) return false;
    PCDimageRec *r = imageRec(c->image);
    if (r->bufSector != ahead.sector || c->pastEnd != 0 ||
        windowBits(*c, *r, r->bufPtr) != ahead.at)
        return false;
    const int64_t fileBytes = c->fileBytes;
    *c = ahead.after;
    c->fileBytes = fileBytes;
    // The copy saw one byte less of the window.
    r->bufPtr = ahead.cursor;
    r->bufCount = int16_t(windowValid(*c, *r) - int32_t(ahead.cursor - r->secBuf));
    return true;
}

void pcdHandOver(const PCDcompressor *from, PCDcompressor *to) {
    PCDimageRec *r = imageRec(from->image);
    saveState(*to, *r, loadState(*from, *r));
}

void PCDHapplyC(const uint8_t *line, uint8_t *pixel, int16_t left, int16_t right, int32_t step,
                int16_t factor) {
    PCD4on1664(pixel, line, left, right, step, factor);
}
