// Interpolation kernels: the chroma expansion of the base readers, and the
// 2x and 4x steps that rebuild the higher resolutions in place.
//
// Every step works inside a rectangle of one plane. Positions are absolute
// stored coordinates at the output resolution; the grid of spacing s is the
// set of columns (rows) that are multiples of s. The rectangle's edge pixels
// before its first grid column carry the value of the grid column just
// before the rectangle, those after its last grid column the value of the
// next one (the same for rows). A step reads the old grid with its carries
// and leaves the new, finer grid with its carries; nothing outside the
// rectangle is read or written.
#include "pcdpriv.h"

#include <cstdint>
#include <cstring>
#ifdef PCD_X86_KERNELS
#include <immintrin.h>
#endif

void PCDexpandChroma(uint8_t *row, int16_t width) {
    if (row == nullptr || width < 2) return;
    const int half = width / 2;
    const uint8_t *s = row + half;
    // Writing row[2j+1] never reaches s[j+1] (2j+1 < half+j+1 for j < half-1).
    unsigned cur = s[0];
    for (int j = 0; j < half - 1; ++j) {
        const unsigned next = s[j + 1];
        row[2 * j] = uint8_t(cur);
        row[2 * j + 1] = uint8_t((cur + next + 1) >> 1);
        cur = next;
    }
    row[2 * half - 2] = row[2 * half - 1] = uint8_t(cur);
}

void PCDverticalInterp(uint8_t *current, const uint8_t *next, int16_t width) {
    if (current == nullptr || next == nullptr || width < 2) return;
    // Only even positions are read; the running sum of the pair keeps the
    // values from before the call although current[i] is rewritten.
    unsigned sum = unsigned(current[0]) + next[0];
    int i = 0;
    for (; i + 3 < width; i += 2) {
        const unsigned sumNext = unsigned(current[i + 2]) + next[i + 2];
        current[i] = uint8_t((sum + 1) >> 1);
        current[i + 1] = uint8_t((sum + sumNext + 2) >> 2);
        sum = sumNext;
    }
    // i is now width - 2 for even widths (width - 3 for odd ones).
    current[i] = current[i + 1] = uint8_t((sum + 1) >> 1);
}

namespace {

// Geometry of one row of a step along the columns (or the rows, for the
// plane-level driver): new spacing u, old spacing ratio * u.
struct Axis {
    int lo, hi;        // [lo, hi)
    int u;             // new spacing
    int first, last;   // first and last grid position of spacing u inside
    int gFirst, gEnd;  // first and last grid position some pixel stands for

    Axis(int lo_, int hi_, int u_) : lo(lo_), hi(hi_), u(u_) {
        first = (lo + u - 1) / u * u;
        last = (hi - 1) / u * u;
        gFirst = lo / u * u;
        gEnd = last < hi - 1 ? last + u : last;
    }
    bool valid() const { return lo >= 0 && hi > lo && first <= last; }
    // The pixel that holds (or carries) grid position g of a coarser grid
    // whose neighbourhood the rectangle covers.
    int pixelOf(int g) const { return g < lo ? lo : (g >= hi ? hi - 1 : g); }
};

inline int spacingFor(int v) { return v == 8 ? 4 : v == 4 ? 2 : 1; }

// Writes value v into every pixel that stands for grid position g.
inline void putGrid(uint8_t *dest, int32_t cs, const Axis &ax, int g, uint8_t v) {
    if (g < ax.first) {
        uint8_t *p = dest;
        for (int x = ax.lo; x < ax.first; ++x, p += cs) *p = v;
    } else if (g > ax.last) {
        uint8_t *p = dest + int32_t(ax.last + 1 - ax.lo) * cs;
        for (int x = ax.last + 1; x < ax.hi; ++x, p += cs) *p = v;
    } else {
        dest[int32_t(g - ax.lo) * cs] = v;
    }
}

// A run of n whole cells lying inside the rectangle, starting at an old
// column: no carries, so the loop is only the rule. CS and U are the column
// step and the new spacing when known at compile time (0: use cs and u).
// Single-source rows (the old row completed in place) write the new columns
// only; two-source rows write every grid column. The right corner of each
// cell is read before the cell is written, so dest may be a or b.
template <int R, int CS, int U>
void wholeCells(uint8_t *dest, const uint8_t *a, const uint8_t *b, int32_t cs, int u, int n,
                int wa, int wb, bool single) {
    const int32_t step = CS ? CS * (U ? U : u) : cs * (U ? U : u);
    const int32_t cell = R * step;
    // Indexed loops without a carried running value, so that the compiler
    // can vectorise them (it checks at run time whether dest overlaps).
    if (single) {
        // The source is the destination row itself; wb is 0 or R.
        const uint8_t *src = wb ? b : a;
        for (int k = 0; k < n; ++k) {
            const int32_t o = k * cell;
            const int s0 = src[o], s1 = src[o + cell];
            if (R == 2) {
                dest[o + step] = uint8_t((s0 + s1 + 1) >> 1);
            } else {
                dest[o + step] = uint8_t((3 * s0 + s1 + 2) >> 2);
                dest[o + 2 * step] = uint8_t((s0 + s1 + 1) >> 1);
                dest[o + 3 * step] = uint8_t((s0 + 3 * s1 + 2) >> 2);
            }
        }
        return;
    }
    for (int k = 0; k < n; ++k) {
        const int32_t o = k * cell;
        const int s0 = wa * a[o] + wb * b[o];
        const int s1 = wa * a[o + cell] + wb * b[o + cell];
        if (R == 2) {
            dest[o] = uint8_t((2 * s0 + 2) >> 2);
            dest[o + step] = uint8_t((s0 + s1 + 2) >> 2);
        } else {
            dest[o] = uint8_t((4 * s0 + 8) >> 4);
            dest[o + step] = uint8_t((3 * s0 + s1 + 8) >> 4);
            dest[o + 2 * step] = uint8_t((2 * s0 + 2 * s1 + 8) >> 4);
            dest[o + 3 * step] = uint8_t((s0 + 3 * s1 + 8) >> 4);
        }
    }
}

template <int R, int CS>
void wholeCellsBySpacing(uint8_t *dest, const uint8_t *a, const uint8_t *b, int32_t cs, int u,
                         int n, int wa, int wb, bool single) {
    switch (u) {
        case 1: wholeCells<R, CS, 1>(dest, a, b, cs, u, n, wa, wb, single); break;
        case 2: wholeCells<R, CS, 2>(dest, a, b, cs, u, n, wa, wb, single); break;
        default: wholeCells<R, CS, 0>(dest, a, b, cs, u, n, wa, wb, single); break;
    }
}

template <int R>
void wholeCellsByStep(uint8_t *dest, const uint8_t *a, const uint8_t *b, int32_t cs, int u, int n,
                      int wa, int wb, bool single) {
    switch (cs) {
        case 1: wholeCellsBySpacing<R, 1>(dest, a, b, cs, u, n, wa, wb, single); break;
        case 3: wholeCellsBySpacing<R, 3>(dest, a, b, cs, u, n, wa, wb, single); break;
        default: wholeCellsBySpacing<R, 0>(dest, a, b, cs, u, n, wa, wb, single); break;
    }
}

// Planes that a row step handles together: count planes, step bytes apart.
struct PlaneSet {
    int count;
    int32_t step;
};
constexpr PlaneSet kOnePlane{1, 0};
inline bool planeCountOk(int planes) { return planes >= 1 && planes <= 3; }

// The vector kernels of one level (kInterpKernels); null where the level
// has none and the plain loop serves.
struct InterpKernels {
    // Dense chunks of the 2x step (denseForward).
    void (*dense)(int pixel, int u, uint8_t *dest, const uint8_t *a, const uint8_t *b,
                  int32_t begin, int32_t end, bool single);
    // One plane of three-byte pixels, 2x step (planeRun).
    void (*plane)(int32_t step, uint8_t *dest, const uint8_t *a, const uint8_t *b, int32_t begin,
                  int32_t end, bool single);
    // Two adjacent planes, 2x and 4x steps: the cells done (planePairGroups).
    int (*pairs2)(uint8_t *dest, const uint8_t *a, const uint8_t *b, int32_t step, int n, int wa,
                  int wb, bool single);
    int (*pairs4)(uint8_t *dest, const uint8_t *a, const uint8_t *b, int32_t step, int n, int wa,
                  int wb, bool single);
};

// Dense runs of the 2x step: every byte from the run's first to its last
// belongs to a plane of the step (three interleaved planes at column step 3
// and plane step 1, or one plane at column step 1), so with P bytes a pixel
// and new spacing U a cell is 2D bytes, D = U * P: the P bytes of its old
// pixel first, those of its new pixel D bytes on, and (for U = 2) pixels
// between grid columns, whose bytes are kept. Chunks of whole cells are
// computed into a local block, each byte taking the rule of its lane (old,
// new or kept), and stored whole, so that the loop has no branch and
// vectorises; a kept byte is written back as it was, and belongs to the
// same planes inside the rectangle. A chunk reads D bytes before and D - 1
// after its own; the first cell and the cells after the last whole chunk
// (one at least for U = 2) go through the plain loop, so that nothing
// outside the run is read. When dest is a or b, a chunk reads only bytes
// that no earlier store changed, except the bytes just before it, whose
// lanes it discards.
template <int P, int U>
struct DenseLanes {
    static constexpr int kSpan = U * P;                  // D
    static constexpr int kBytes = P == 3 ? 96 : 64;      // whole cells, whole vectors
    static constexpr int kCells = kBytes / (2 * kSpan);
    uint8_t isNew[kBytes], isOld[kBytes];
    constexpr DenseLanes() : isNew(), isOld() {
        for (int j = 0; j < kBytes; ++j) {
            const int at = j % (2 * kSpan);
            isOld[j] = at < P ? 0xFF : 0;
            isNew[j] = at >= kSpan && at < kSpan + P ? 0xFF : 0;
        }
    }
};
template <int P, int U>
constexpr DenseLanes<P, U> kDenseLanes{};

PCD_INLINE uint8_t mean2(unsigned x, unsigned y) { return uint8_t((x + y + 1) >> 1); }

// Stores a chunk computed in a local block through vectors of W bytes (a
// plain copy of the block is not kept in registers by the compiler).
template <int W, int K>
PCD_INLINE void storeChunk(uint8_t *dest, const uint8_t *t) {
#ifdef PCD_VECTOR_TYPES
    typedef uint8_t Vec __attribute__((vector_size(W)));
    static_assert(K % W == 0, "whole vectors");
    for (int j = 0; j < K; j += W) {
        Vec v;
        std::memcpy(&v, t + j, W);
        std::memcpy(dest + j, &v, W);
    }
#else
    std::memcpy(dest, t, K);
#endif
}

// Chunks of K bytes from begin to end, each computed by chunk(o, t) into a
// local block and stored one chunk later: a chunk's first reads, D bytes
// before it, then never wait on the store of the chunk before (which
// partly overlaps them and cannot be forwarded), and still find bytes of
// lanes they discard.
template <int W, int K, typename Chunk>
PCD_INLINE void chunksStoredLate(uint8_t *dest, int32_t begin, int32_t end, Chunk chunk) {
    alignas(32) uint8_t t[2][K];
    int at = 0;
    int32_t last = -1;
    for (int32_t o = begin; o < end; o += K, at ^= 1) {
        chunk(o, t[at]);
        if (last >= 0) storeChunk<W, K>(dest + last, t[at ^ 1]);
        last = o;
    }
    if (last >= 0) storeChunk<W, K>(dest + last, t[at ^ 1]);
}

// The row of old positions completed in place: new lanes get the mean of
// the old pixels on either side, the others keep their bytes.
template <int P, int U, int W>
PCD_INLINE void denseChunksSingle(uint8_t *row, int32_t begin, int32_t end) {
    constexpr int K = DenseLanes<P, U>::kBytes, D = DenseLanes<P, U>::kSpan;
    const uint8_t *m = kDenseLanes<P, U>.isNew;
    chunksStoredLate<W, K>(row, begin, end, [&](int32_t o, uint8_t *t) {
        const uint8_t *s = row + o;
        for (int j = 0; j < K; ++j)
            t[j] = uint8_t((mean2(s[j - D], s[j + D]) & m[j]) | (s[j] & ~m[j]));
    });
}

// The row halfway between two rows of old positions: old lanes get the
// mean of the two, new lanes the mean of the four around them, kept lanes
// the destination's own byte. The mean of four in bytes: with x and y the
// rounded means of the two pairs, (sum of four + 2) >> 2 is the rounded
// mean of x and y, less one when x + y is odd and either pair's sum was odd.
template <int P, int U, int W>
PCD_INLINE void denseChunksPair(uint8_t *dest, const uint8_t *a, const uint8_t *b, int32_t begin,
                                int32_t end) {
    constexpr int K = DenseLanes<P, U>::kBytes, D = DenseLanes<P, U>::kSpan;
    const uint8_t *mn = kDenseLanes<P, U>.isNew, *mo = kDenseLanes<P, U>.isOld;
    auto chunk = [&](int32_t o, uint8_t *t) {
        const uint8_t *p = a + o, *q = b + o, *w = dest + o;
        for (int j = 0; j < K; ++j) {
            const uint8_t pb = p[j - D], qb = q[j - D], pa = p[j + D], qa = q[j + D];
            const uint8_t x = mean2(pb, qb), y = mean2(pa, qa);
            const uint8_t odd = uint8_t(((pb ^ qb) | (pa ^ qa)) & (x ^ y) & 1);
            const uint8_t mid = uint8_t(mean2(x, y) - odd);
            const uint8_t kept = U == 1 ? 0 : uint8_t(w[j] & ~(mn[j] | mo[j]));
            t[j] = uint8_t((mid & mn[j]) | (mean2(p[j], q[j]) & mo[j]) | kept);
        }
    };
    if (dest == a || dest == b) return chunksStoredLate<W, K>(dest, begin, end, chunk);
    // Apart from both sources, no store can hold up a read.
    for (int32_t o = begin; o < end; o += K) {
        alignas(32) uint8_t t[K];
        chunk(o, t);
        storeChunk<W, K>(dest + o, t);
    }
}

template <int P, int U, int W>
PCD_INLINE void denseChunksOf(uint8_t *dest, const uint8_t *a, const uint8_t *b, int32_t begin,
                              int32_t end, bool single) {
    if (single)
        denseChunksSingle<P, U, W>(dest, begin, end);
    else
        denseChunksPair<P, U, W>(dest, a, b, begin, end);
}

template <int W>
PCD_INLINE void denseChunks(int pixel, int u, uint8_t *dest, const uint8_t *a, const uint8_t *b,
                            int32_t begin, int32_t end, bool single) {
    if (pixel == 3 && u == 1)
        denseChunksOf<3, 1, W>(dest, a, b, begin, end, single);
    else if (pixel == 3)
        denseChunksOf<3, 2, W>(dest, a, b, begin, end, single);
    else if (u == 1)
        denseChunksOf<1, 1, W>(dest, a, b, begin, end, single);
    else
        denseChunksOf<1, 2, W>(dest, a, b, begin, end, single);
}

// The same chunks compiled for the build's own processor and, where the
// processor has it, for AVX2.
void denseChunksBaseline(int pixel, int u, uint8_t *dest, const uint8_t *a, const uint8_t *b,
                         int32_t begin, int32_t end, bool single) {
    denseChunks<16>(pixel, u, dest, a, b, begin, end, single);
}

#ifdef PCD_X86_KERNELS
PCD_TARGET("avx2")
void denseChunksAvx2(int pixel, int u, uint8_t *dest, const uint8_t *a, const uint8_t *b,
                     int32_t begin, int32_t end, bool single) {
    denseChunks<32>(pixel, u, dest, a, b, begin, end, single);
}
#endif

// Whether rows p and q of a run of span bytes are the same row or share no byte.
inline bool sameOrApart(const uint8_t *p, const uint8_t *q, int32_t span) {
    const uintptr_t x = uintptr_t(p), y = uintptr_t(q);
    return x == y || x + uintptr_t(span) <= y || y + uintptr_t(span) <= x;
}

// n dense cells from an old column, columns left to right in memory order:
// cell 0, the chunks over cells 1 .. cells * chunks, then the rest. False,
// with nothing written, when the run is too short for a chunk.
bool denseForward(const InterpKernels &k, uint8_t *dest, const uint8_t *a, const uint8_t *b,
                  int pixel, int u, int n, bool single) {
    const int cells = pixel == 3 ? (u == 1 ? DenseLanes<3, 1>::kCells : DenseLanes<3, 2>::kCells)
                                 : (u == 1 ? DenseLanes<1, 1>::kCells : DenseLanes<1, 2>::kCells);
    // A chunk's last lanes read up to D - 1 bytes past its end: with U = 2
    // that is past the next corner's bytes, so one cell at least follows.
    const int chunks = (n - (u == 1 ? 1 : 2)) / cells;
    if (chunks <= 0) return false;
    const int rest = 1 + chunks * cells;
    const int32_t cell = 2 * u * pixel;
    const int32_t begin = cell, end = cell * rest;
    const int wa = single ? 2 : 1, wb = single ? 0 : 1;
    for (int p = 0; p < pixel; ++p)
        wholeCellsByStep<2>(dest + p, a + p, b + p, pixel, u, 1, wa, wb, single);
    k.dense(pixel, u, dest, a, b, begin, end, single);
    for (int p = 0; p < pixel; ++p)
        wholeCellsByStep<2>(dest + end + p, a + end + p, b + end + p, pixel, u, n - rest, wa, wb,
                            single);
    return true;
}

// A dense run of n cells of the 2x step when the level has the chunks and
// the planes and the column step make one; false, with nothing written, when
// they do not or the run is too short for a chunk.
bool denseRun(const InterpKernels &k, uint8_t *dest, const uint8_t *a, const uint8_t *b,
              int32_t cs, int u, int n, bool single, PlaneSet planes) {
    const int pixel = planes.count == 3 && planes.step == 1 && (cs == 3 || cs == -3) ? 3
                      : planes.count == 1 && (cs == 1 || cs == -1)                    ? 1
                                                                                      : 0;
    if (k.dense == nullptr || pixel == 0 || (u != 1 && u != 2)) return false;
    const int32_t step = cs * u, cell = 2 * step;
    const int32_t back = cs < 0 ? cell * n : 0;  // to the lowest byte of the run
    const int32_t span = (cell < 0 ? -cell : cell) * n + pixel;
    if (!single && !(sameOrApart(dest + back, a + back, span) &&
                     sameOrApart(dest + back, b + back, span)))
        return false;
    if (cs > 0) return denseForward(k, dest, a, b, pixel, u, n, single);
    // Right to left: the same cells read from the run's other end (the rule
    // is symmetric). A row of old positions keeps them, so the cells from
    // the right corner write just the new columns of the run.
    if (single) return denseForward(k, dest + back, a + back, b + back, pixel, u, n, true);
    // The pair rule writes each cell's old column too: from the right, n - 1
    // cells from the old column before the corner, then the new column next
    // to the corner (first: its neighbour is rewritten) and the run's first
    // column (last: the cells read it) on their own.
    const int32_t inner = back - cell;
    const int32_t newCol = back - step;
    uint8_t keep[3];
    for (int p = 0; p < pixel; ++p) {
        const unsigned s0 = unsigned(a[inner + p]) + b[inner + p];
        const unsigned s1 = unsigned(a[back + p]) + b[back + p];
        keep[p] = uint8_t((s0 + s1 + 2) >> 2);
    }
    if (!denseForward(k, dest + inner, a + inner, b + inner, pixel, u, n - 1, false)) return false;
    for (int p = 0; p < pixel; ++p) {
        dest[newCol + p] = keep[p];
        dest[p] = mean2(a[p], b[p]);
    }
    return true;
}

// One plane of three-byte pixels (column step 3), 2x step: chunks of eight
// cells computed for every byte into local blocks, by the old rule and by
// the new one, then the plane's own bytes copied out one by one, so that
// no other byte is written. S is the distance in bytes between grid
// columns (3 or 6). A chunk reads S bytes before and S - 1 after its own,
// all inside the pixels of the run; the first cell and at least the last
// one go through the plain loop. All of a chunk is read before its bytes
// are copied out, and it writes no corner of the next chunk, so dest may
// be a or b.
//
// Each chunk's bytes are copied out after the next chunk is computed (as in
// chunksStoredLate): the bytes it read before its own then never wait on
// the stores just made. They belong to lanes it does not copy out.
template <int S>
PCD_INLINE void planeChunks(uint8_t *dest, const uint8_t *a, const uint8_t *b, int32_t begin,
                            int32_t end, bool single) {
    constexpr int K = 16 * S, kCells = 8;
    alignas(32) uint8_t fresh[2][K], old[2][K];
    int at = 0;
    int32_t last = -1;
    auto copyOut = [&](int32_t o, const uint8_t *f, const uint8_t *g) {
        uint8_t *d = dest + o;
        for (int k = 0; k < kCells; ++k) {
            if (!single) d[2 * S * k] = g[2 * S * k];
            d[2 * S * k + S] = f[2 * S * k + S];
        }
    };
    for (int32_t o = begin; o < end; o += K, at ^= 1) {
        uint8_t *f = fresh[at], *g = old[at];
        if (single) {
            const uint8_t *s = a + o;
            for (int j = 0; j < K; ++j) f[j] = mean2(s[j - S], s[j + S]);
        } else {
            const uint8_t *p = a + o, *q = b + o;
            for (int j = 0; j < K; ++j) {
                const uint8_t pb = p[j - S], qb = q[j - S], pa = p[j + S], qa = q[j + S];
                const uint8_t x = mean2(pb, qb), y = mean2(pa, qa);
                const uint8_t odd = uint8_t(((pb ^ qb) | (pa ^ qa)) & (x ^ y) & 1);
                f[j] = uint8_t(mean2(x, y) - odd);
                g[j] = mean2(p[j], q[j]);
            }
        }
        if (last >= 0) copyOut(last, fresh[at ^ 1], old[at ^ 1]);
        last = o;
    }
    if (last >= 0) copyOut(last, fresh[at ^ 1], old[at ^ 1]);
}

#ifdef PCD_X86_KERNELS
PCD_TARGET("avx2")
void planeChunksAvx2(int32_t step, uint8_t *dest, const uint8_t *a, const uint8_t *b,
                     int32_t begin, int32_t end, bool single) {
    if (step == 3)
        planeChunks<3>(dest, a, b, begin, end, single);
    else
        planeChunks<6>(dest, a, b, begin, end, single);
}
#endif

// n cells of the 2x step over one plane at column step 3 (new spacing 1 or
// 2); false, with nothing written, when the run is too short for a chunk or
// the level has no such chunks (built for the baseline processor they
// measured slower than the plain loop).
bool planeRun(const InterpKernels &k, uint8_t *dest, const uint8_t *a, const uint8_t *b, int u,
              int n, bool single) {
    if (k.plane == nullptr || (u != 1 && u != 2)) return false;
    const int chunks = (n - 2) / 8;
    if (chunks <= 0) return false;
    const int32_t step = 3 * u, cell = 2 * step;
    const int rest = 1 + chunks * 8;
    const int32_t begin = cell, end = cell * rest;
    const int wa = single ? 2 : 1, wb = single ? 0 : 1;  // a single row's source is a
    wholeCellsByStep<2>(dest, a, b, 3, u, 1, wa, wb, single);
    k.plane(step, dest, a, b, begin, end, single);
    wholeCellsByStep<2>(dest + end, a + end, b + end, 3, u, n - rest, wa, wb, single);
    return true;
}

#ifdef PCD_X86_KERNELS
// Two adjacent planes at a column step other than 1 (the chroma planes of
// three-byte pixels): the 16-bit corners of four cells are gathered into a
// vector, each plane's byte widened to a 16-bit lane, every phase of the
// four cells is computed there, and each position's two bytes are stored as
// one word. Only the grid positions' bytes are read or written. A group
// gathers its corners before it stores, and its last corner is the next
// group's first, which no phase writes, so dest may be a or b. Returns the
// cells done (whole groups of four).
inline uint16_t load16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void store16(uint8_t *p, int v) {
    const uint16_t w = uint16_t(v);
    std::memcpy(p, &w, 2);
}

struct GroupCorners {
    __m128i left, right;  // corners 0 .. 3 and 1 .. 4, both planes, widened
    PCD_TARGET("sse2") GroupCorners(const uint8_t *src, int32_t cell) {
        __m128i w = _mm_cvtsi32_si128(load16(src));
        w = _mm_insert_epi16(w, load16(src + cell), 1);
        w = _mm_insert_epi16(w, load16(src + 2 * cell), 2);
        w = _mm_insert_epi16(w, load16(src + 3 * cell), 3);
        w = _mm_insert_epi16(w, load16(src + 4 * cell), 4);
        const __m128i zero = _mm_setzero_si128();
        left = _mm_unpacklo_epi8(w, zero);
        right = _mm_unpacklo_epi8(_mm_srli_si128(w, 2), zero);
    }
};

PCD_TARGET("sse2") inline void storeGroup(uint8_t *dest, int32_t cell, __m128i v) {
    const __m128i bytes = _mm_packus_epi16(v, v);
    store16(dest, _mm_extract_epi16(bytes, 0));
    store16(dest + cell, _mm_extract_epi16(bytes, 1));
    store16(dest + 2 * cell, _mm_extract_epi16(bytes, 2));
    store16(dest + 3 * cell, _mm_extract_epi16(bytes, 3));
}

// ((R - j) * left + j * right + round) >> shift in each lane.
template <int kShift>
PCD_TARGET("sse2") inline __m128i phaseOf(__m128i left, __m128i right, int wl, int wr, __m128i round) {
    const __m128i v = _mm_add_epi16(_mm_mullo_epi16(left, _mm_set1_epi16(int16_t(wl))),
                                    _mm_mullo_epi16(right, _mm_set1_epi16(int16_t(wr))));
    return _mm_srli_epi16(_mm_add_epi16(v, round), kShift);
}

template <int R>
PCD_TARGET("sse2") int planePairGroups(uint8_t *dest, const uint8_t *a, const uint8_t *b, int32_t step, int n, int wa,
                    int wb, bool single) {
    constexpr int kShift = R == 2 ? 2 : 4;
    const int32_t cell = R * step;
    const __m128i round = _mm_set1_epi16(R * R / 2), halfRound = _mm_set1_epi16(R / 2);
    const uint8_t *src = wb ? b : a;  // a single row's only source
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        const int32_t o = k * cell;
        if (single) {
            const GroupCorners s(src + o, cell);
            for (int j = 1; j < R; ++j)
                storeGroup(dest + o + j * step, cell,
                           phaseOf<kShift / 2>(s.left, s.right, R - j, j, halfRound));
            continue;
        }
        const GroupCorners ca(a + o, cell), cb(b + o, cell);
        const __m128i weightA = _mm_set1_epi16(int16_t(wa)), weightB = _mm_set1_epi16(int16_t(wb));
        const __m128i sl = _mm_add_epi16(_mm_mullo_epi16(ca.left, weightA),
                                         _mm_mullo_epi16(cb.left, weightB));
        const __m128i sr = _mm_add_epi16(_mm_mullo_epi16(ca.right, weightA),
                                         _mm_mullo_epi16(cb.right, weightB));
        for (int j = 0; j < R; ++j)
            storeGroup(dest + o + j * step, cell, phaseOf<kShift>(sl, sr, R - j, j, round));
    }
    return k;
}
#endif

// The kernels of each level (InterpKernels).
constexpr InterpKernels kInterpKernels[kPCDkernelLevels] = {
    {nullptr, nullptr, nullptr, nullptr},
    {denseChunksBaseline, nullptr, nullptr, nullptr},
#ifdef PCD_X86_KERNELS
    {denseChunksAvx2, planeChunksAvx2, planePairGroups<2>, planePairGroups<4>},
#else
    {denseChunksBaseline, nullptr, nullptr, nullptr},
#endif
};

// A run of n whole cells in every plane of the set.
template <int R>
void cellRun(const InterpKernels &k, uint8_t *dest, const uint8_t *a, const uint8_t *b, int32_t cs,
             int u, int n, int wa, int wb, bool single, PlaneSet planes) {
    const bool denseRule = R == 2 && (single || (wa == 1 && wb == 1));
    if (denseRule && denseRun(k, dest, a, b, cs, u, n, single, planes)) return;
    const auto pairGroups = R == 2 ? k.pairs2 : k.pairs4;
    if (pairGroups != nullptr && planes.count == 2 && planes.step == 1 && (cs >= 2 || cs <= -2)) {
        const int done = pairGroups(dest, a, b, cs * u, n, wa, wb, single);
        const int32_t o = done * R * cs * u;
        for (int p = 0; p < 2; ++p)
            wholeCellsByStep<R>(dest + o + p, a + o + p, b + o + p, cs, u, n - done, wa, wb,
                                single);
        return;
    }
    for (int p = 0; p < planes.count; ++p) {
        const int32_t po = p * planes.step;
        // Planes apart (planar layouts) may each be a dense run of their own.
        if (planes.count > 1 && denseRule &&
            denseRun(k, dest + po, a + po, b + po, cs, u, n, single, kOnePlane))
            continue;
        if (denseRule && cs == 3 && planeRun(k, dest + po, a + po, b + po, u, n, single)) continue;
        wholeCellsByStep<R>(dest + po, a + po, b + po, cs, u, n, wa, wb, single);
    }
}

// One destination row of a step of ratio R (2 or 4) with new spacing u:
// every grid column of spacing u and every carry column, by the rule
// ((R-j)((R-i)A0 + iB0) + j((R-i)A1 + iB1) + R*R/2) / (R*R), where A and B
// are the old rows above and below (phase i of R) and j the column phase.
// Phase 0 reads only a, phase R only b. When dest is the row read alone
// its old columns already hold their values and are not rewritten. dest
// may be a or b: each old value is read before any pixel it feeds is
// written, and kept in hand afterwards.
template <int R>
void stepRow(const InterpKernels &kernels, uint8_t *dest, const uint8_t *a, const uint8_t *b,
             int32_t cs, int left, int right, int u, int phase, PlaneSet planes = kOnePlane) {
    const Axis ax(left, right, u);
    if (!ax.valid() || phase < 0 || phase > R || planes.count < 1 || planes.count > 3) return;
    constexpr int kShift = R == 2 ? 2 : 4;
    constexpr int kRound = R * R / 2;
    const int E = R * u;
    const int wb = phase, wa = R - phase;
    if (wb == 0) b = a;  // never read; keeps every pointer valid
    if (wa == 0) a = b;
    const bool skipOld = (phase == 0 && dest == a) || (phase == R && dest == b);
    auto colSum = [&](int c, int32_t po) -> int {
        const int32_t off = int32_t(ax.pixelOf(c) - left) * cs + po;
        return wa * a[off] + wb * b[off];
    };
    // The planes are disjoint: each keeps its own old sum in hand.
    int s0[3];
    int c = ax.gFirst / E * E;
    for (int p = 0; p < planes.count; ++p) s0[p] = colSum(c, p * planes.step);
    while (c <= ax.gEnd) {
        if (c >= left && c + E <= ax.last) {
            const int n = (ax.last - c) / E;
            const int32_t off = int32_t(c - left) * cs;
            cellRun<R>(kernels, dest + off, a + off, b + off, cs, u, n, wa, wb, skipOld, planes);
            c += n * E;
            for (int p = 0; p < planes.count; ++p) s0[p] = colSum(c, p * planes.step);
            continue;
        }
        const int c1 = c + E;
        const int gLo = c < ax.gFirst ? ax.gFirst : c;
        const int gHi = c1 - u < ax.gEnd ? c1 - u : ax.gEnd;
        for (int p = 0; p < planes.count; ++p) {
            const int32_t po = p * planes.step;
            const int s1 = c < ax.gEnd ? colSum(c1, po) : s0[p];
            for (int g = gLo; g <= gHi; g += u) {
                const int j = (g - c) / u;
                if (j == 0 && skipOld) continue;
                putGrid(dest + po, cs, ax, g, uint8_t(((R - j) * s0[p] + j * s1 + kRound) >> kShift));
            }
            s0[p] = s1;
        }
        c = c1;
    }
}

// The 2x step from spacing 2u to u (u = 2 for f = 8, else 1) over a
// rectangle of the given planes.
void linear2(uint8_t *start, int32_t colStep, int32_t rowStep, const PCDrect &rect, int16_t f,
             PlaneSet planes) {
    const InterpKernels &kernels = pcdKernelsOf(kInterpKernels);
    const int u = f == 8 ? 2 : 1;  // new spacing; the old one is 2u
    const int e = 2 * u;
    const Axis rows(rect.top, rect.bottom, u);
    const Axis cols(rect.left, rect.right, u);
    if (!rows.valid() || !cols.valid()) return;
    const int top = rect.top;
    auto rowAt = [&](int y) { return start + int32_t(y - top) * rowStep; };
    // Old row g as seen from pixel row y: a carry row of g serves itself.
    auto oldRow = [&](int g, int y) {
        const bool yCarriesG = (g < top && y < rows.first) || (g >= rect.bottom && y > rows.last);
        return rowAt(yCarriesG ? y : rows.pixelOf(g));
    };
    auto forRowsOf = [&](int g, auto &&fn) {
        if (g < rows.first) {
            for (int y = top; y < rows.first; ++y) fn(y);
        } else if (g > rows.last) {
            for (int y = rows.last + 1; y < rect.bottom; ++y) fn(y);
        } else {
            fn(g);
        }
    };
    // Old row c feeds the new rows c - u and c + u; it is completed in
    // place only after both have read it.
    for (int c = rows.gFirst / e * e; c <= rows.gEnd; c += e) {
        const int g = c + u;
        if (g >= rows.gFirst && g <= rows.gEnd) {
            forRowsOf(g, [&](int y) {
                stepRow<2>(kernels, rowAt(y), oldRow(c, y), oldRow(c + e, y), colStep, rect.left,
                           rect.right, u, 1, planes);
            });
        }
        if (c >= rows.gFirst) {
            forRowsOf(c, [&](int y) {
                uint8_t *r = rowAt(y);
                stepRow<2>(kernels, r, r, nullptr, colStep, rect.left, rect.right, u, 0, planes);
            });
        }
    }
}

}  // namespace

void PCDinterpEven2by2(uint8_t *row, int32_t colStep, int16_t left, int16_t right, int16_t e) {
    if (row == nullptr) return;
    const InterpKernels &kernels = pcdKernelsOf(kInterpKernels);
    stepRow<2>(kernels, row, row, nullptr, colStep, left, right, spacingFor(e), 0);
}

void PCDinterpOdd2by2(uint8_t *dest, const uint8_t *upper, const uint8_t *lower, int32_t colStep,
                      int16_t left, int16_t right, int16_t e) {
    if (dest == nullptr || upper == nullptr || lower == nullptr) return;
    const InterpKernels &kernels = pcdKernelsOf(kInterpKernels);
    stepRow<2>(kernels, dest, upper, lower, colStep, left, right, spacingFor(e), 1);
}

PCDstatus PCDlinear2(uint8_t *start, int32_t colStep, int32_t rowStep, const PCDrect *rect,
                     int16_t f) {
    if (start == nullptr || rect == nullptr) return pcdStatusBadArgument;
    linear2(start, colStep, rowStep, *rect, f, kOnePlane);
    return pcdStatusOk;
}

PCDstatus PCDlinear2Planes(uint8_t *start, int32_t colStep, int32_t rowStep, int32_t planeStep,
                           int16_t planes, const PCDrect *rect, int16_t f) {
    if (start == nullptr || rect == nullptr || !planeCountOk(planes)) return pcdStatusBadArgument;
    linear2(start, colStep, rowStep, *rect, f, PlaneSet{planes, planeStep});
    return pcdStatusOk;
}

namespace {

void one4by4(uint8_t *dest, const uint8_t *upper, const uint8_t *lower, int32_t colStep,
             int16_t left, int16_t right, int16_t f, int16_t phase, PlaneSet planes) {
    if (dest == nullptr) return;
    if ((phase != 4 && upper == nullptr) || (phase != 0 && lower == nullptr)) return;
    const InterpKernels &kernels = pcdKernelsOf(kInterpKernels);
    stepRow<4>(kernels, dest, upper, lower, colStep, left, right, spacingFor(f), phase, planes);
}

void interp4by4(uint8_t *row, int32_t rowStep, int32_t colStep, int16_t left, int16_t right,
                int16_t f, PlaneSet planes) {
    if (row == nullptr) return;
    const InterpKernels &kernels = pcdKernelsOf(kInterpKernels);
    const int u = spacingFor(f);
    const int32_t bandStep = rowStep * u;
    const uint8_t *lower = row + 4 * bandStep;
    // The rows below read the sample row's carried columns: they go first.
    for (int i = 1; i <= 3; ++i)
        stepRow<4>(kernels, row + i * bandStep, row, lower, colStep, left, right, u, i, planes);
    stepRow<4>(kernels, row, row, nullptr, colStep, left, right, u, 0, planes);
}

void partial4by4(uint8_t *row, int32_t rowStep, int32_t colStep, int16_t left, int16_t right,
                 int16_t f, int16_t count, int16_t atTop, PlaneSet planes) {
    if (row == nullptr || count < 0 || count > 4) return;
    const InterpKernels &kernels = pcdKernelsOf(kInterpKernels);
    const int u = spacingFor(f);
    const int32_t bandStep = rowStep * u;
    if (atTop) {
        // row carries the sample row above; the next sample row is count
        // steps below. Rows at phases 4 - count .. 3; row itself last.
        if (count == 0) return;
        const uint8_t *lower = row + count * bandStep;
        for (int k = count - 1; k >= 0; --k)
            stepRow<4>(kernels, row + k * bandStep, row, lower, colStep, left, right, u, 4 - count + k,
                       planes);
        return;
    }
    // row is the last sample row; the row count steps below carries the
    // next one. Phases 1 .. count (that carry row in place), then row's own
    // new columns.
    uint8_t *carry = row + count * bandStep;
    for (int k = 1; k < count; ++k)
        stepRow<4>(kernels, row + k * bandStep, row, carry, colStep, left, right, u, k, planes);
    if (count > 0) stepRow<4>(kernels, carry, row, carry, colStep, left, right, u, count, planes);
    stepRow<4>(kernels, row, row, nullptr, colStep, left, right, u, 0, planes);
}

}  // namespace

void PCDone4by4(uint8_t *dest, const uint8_t *upper, const uint8_t *lower, int32_t colStep,
                int16_t left, int16_t right, int16_t f, int16_t phase) {
    one4by4(dest, upper, lower, colStep, left, right, f, phase, kOnePlane);
}

void PCDinterp4by4(uint8_t *row, int32_t rowStep, int32_t colStep, int16_t left, int16_t right,
                   int16_t f) {
    interp4by4(row, rowStep, colStep, left, right, f, kOnePlane);
}

void PCDpartial4by4(uint8_t *row, int32_t rowStep, int32_t colStep, int16_t left, int16_t right,
                    int16_t f, int16_t count, int16_t atTop) {
    partial4by4(row, rowStep, colStep, left, right, f, count, atTop, kOnePlane);
}

void PCDone4by4Planes(uint8_t *dest, const uint8_t *upper, const uint8_t *lower, int32_t colStep,
                      int16_t left, int16_t right, int16_t f, int16_t phase, int32_t planeStep,
                      int16_t planes) {
    if (planeCountOk(planes))
        one4by4(dest, upper, lower, colStep, left, right, f, phase, PlaneSet{planes, planeStep});
}

void PCDinterp4by4Planes(uint8_t *row, int32_t rowStep, int32_t colStep, int16_t left,
                         int16_t right, int16_t f, int32_t planeStep, int16_t planes) {
    if (planeCountOk(planes))
        interp4by4(row, rowStep, colStep, left, right, f, PlaneSet{planes, planeStep});
}

void PCDpartial4by4Planes(uint8_t *row, int32_t rowStep, int32_t colStep, int16_t left,
                          int16_t right, int16_t f, int16_t count, int16_t atTop,
                          int32_t planeStep, int16_t planes) {
    if (planeCountOk(planes))
        partial4by4(row, rowStep, colStep, left, right, f, count, atTop,
                    PlaneSet{planes, planeStep});
}

PCDstatus PCDclearIt(uint8_t *start, int32_t colStep, int32_t rowStep, int32_t planeStep,
                     const PCDrect *rect, int16_t planes) {
    if (start == nullptr || rect == nullptr) return pcdStatusBadArgument;
    const int rowsN = rect->bottom - rect->top;
    const int colsN = rect->right - rect->left;
    if (rowsN <= 0 || colsN <= 0) return pcdStatusOk;
    for (int p = 0; p < planes; ++p) {
        uint8_t *rowPtr = start + int32_t(p) * planeStep;
        for (int y = 0; y < rowsN; ++y, rowPtr += rowStep) {
            uint8_t *px = rowPtr;
            for (int x = 0; x < colsN; ++x, px += colStep) *px = 0;
        }
    }
    return pcdStatusOk;
}
