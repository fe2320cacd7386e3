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

// Whole cells of three interleaved planes at new spacing 1 (column step 3,
// plane step 1): a cell is six bytes, its old pixel first, then its new
// one. Chunks of eight cells are computed into a local block, each byte
// taking the rule of its lane (old or new), and stored whole, so that the
// loop has no branch and vectorises. A chunk reads three bytes before and
// after its own; the first cell and the cells after the last whole chunk
// go through the plain loop, so that nothing outside the run is read. When
// dest is a or b, a chunk reads only bytes that no earlier store changed,
// except the new bytes just before it, whose lanes it discards.
constexpr int kChunkBytes = 48;
constexpr int kCellsPerChunk = kChunkBytes / 6;
constexpr uint8_t kNewLane[kChunkBytes] = {
    0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255,
    0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255};

void interleavedChunksSingle(uint8_t *dest, const uint8_t *src, int32_t begin, int32_t end) {
    for (int32_t o = begin; o < end; o += kChunkBytes) {
        const uint8_t *s = src + o;
        uint8_t t[kChunkBytes];
        for (int j = 0; j < kChunkBytes; ++j) {
            const uint8_t mean = uint8_t((s[j - 3] + s[j + 3] + 1) >> 1);
            t[j] = uint8_t((mean & kNewLane[j]) | (s[j] & ~kNewLane[j]));
        }
        std::memcpy(dest + o, t, kChunkBytes);
    }
}

void interleavedChunksPair(uint8_t *dest, const uint8_t *a, const uint8_t *b, int32_t begin,
                           int32_t end) {
    for (int32_t o = begin; o < end; o += kChunkBytes) {
        const uint8_t *p = a + o, *q = b + o;
        uint8_t t[kChunkBytes];
        for (int j = 0; j < kChunkBytes; ++j) {
            const unsigned before = unsigned(p[j - 3]) + q[j - 3];
            const unsigned after = unsigned(p[j + 3]) + q[j + 3];
            const uint8_t mid = uint8_t((before + after + 2) >> 2);
            const uint8_t mean = uint8_t((unsigned(p[j]) + q[j] + 1) >> 1);
            t[j] = uint8_t((mid & kNewLane[j]) | (mean & ~kNewLane[j]));
        }
        std::memcpy(dest + o, t, kChunkBytes);
    }
}

// A run of n whole cells in every plane of the set.
template <int R>
void cellRun(uint8_t *dest, const uint8_t *a, const uint8_t *b, int32_t cs, int u, int n, int wa,
             int wb, bool single, PlaneSet planes) {
    const int chunks = (n - 1) / kCellsPerChunk;
    if (R == 2 && planes.count == 3 && planes.step == 1 && cs == 3 && u == 1 &&
        (single || (wa == 1 && wb == 1)) && chunks > 0) {
        // Cell 0, then the chunks over cells 1 .. 8 * chunks, then the rest.
        const int rest = 1 + chunks * kCellsPerChunk;
        const int32_t end = 6 * rest;
        for (int p = 0; p < 3; ++p)
            wholeCells<R, 3, 1>(dest + p, a + p, b + p, 3, 1, 1, wa, wb, single);
        if (single)
            interleavedChunksSingle(dest, wb ? b : a, 6, end);
        else
            interleavedChunksPair(dest, a, b, 6, end);
        for (int p = 0; p < 3; ++p)
            wholeCells<R, 3, 1>(dest + end + p, a + end + p, b + end + p, 3, 1, n - rest, wa, wb,
                                single);
        return;
    }
    for (int p = 0; p < planes.count; ++p) {
        const int32_t po = p * planes.step;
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
void stepRow(uint8_t *dest, const uint8_t *a, const uint8_t *b, int32_t cs, int left, int right,
             int u, int phase, PlaneSet planes = kOnePlane) {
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
            cellRun<R>(dest + off, a + off, b + off, cs, u, n, wa, wb, skipOld, planes);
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
                stepRow<2>(rowAt(y), oldRow(c, y), oldRow(c + e, y), colStep, rect.left,
                           rect.right, u, 1, planes);
            });
        }
        if (c >= rows.gFirst) {
            forRowsOf(c, [&](int y) {
                uint8_t *r = rowAt(y);
                stepRow<2>(r, r, nullptr, colStep, rect.left, rect.right, u, 0, planes);
            });
        }
    }
}

}  // namespace

void PCDinterpEven2by2(uint8_t *row, int32_t colStep, int16_t left, int16_t right, int16_t e) {
    if (row == nullptr) return;
    stepRow<2>(row, row, nullptr, colStep, left, right, spacingFor(e), 0);
}

void PCDinterpOdd2by2(uint8_t *dest, const uint8_t *upper, const uint8_t *lower, int32_t colStep,
                      int16_t left, int16_t right, int16_t e) {
    if (dest == nullptr || upper == nullptr || lower == nullptr) return;
    stepRow<2>(dest, upper, lower, colStep, left, right, spacingFor(e), 1);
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
    stepRow<4>(dest, upper, lower, colStep, left, right, spacingFor(f), phase, planes);
}

void interp4by4(uint8_t *row, int32_t rowStep, int32_t colStep, int16_t left, int16_t right,
                int16_t f, PlaneSet planes) {
    if (row == nullptr) return;
    const int u = spacingFor(f);
    const int32_t bandStep = rowStep * u;
    const uint8_t *lower = row + 4 * bandStep;
    // The rows below read the sample row's carried columns: they go first.
    for (int i = 1; i <= 3; ++i)
        stepRow<4>(row + i * bandStep, row, lower, colStep, left, right, u, i, planes);
    stepRow<4>(row, row, nullptr, colStep, left, right, u, 0, planes);
}

void partial4by4(uint8_t *row, int32_t rowStep, int32_t colStep, int16_t left, int16_t right,
                 int16_t f, int16_t count, int16_t atTop, PlaneSet planes) {
    if (row == nullptr || count < 0 || count > 4) return;
    const int u = spacingFor(f);
    const int32_t bandStep = rowStep * u;
    if (atTop) {
        // row carries the sample row above; the next sample row is count
        // steps below. Rows at phases 4 - count .. 3; row itself last.
        if (count == 0) return;
        const uint8_t *lower = row + count * bandStep;
        for (int k = count - 1; k >= 0; --k)
            stepRow<4>(row + k * bandStep, row, lower, colStep, left, right, u, 4 - count + k,
                       planes);
        return;
    }
    // row is the last sample row; the row count steps below carries the
    // next one. Phases 1 .. count (that carry row in place), then row's own
    // new columns.
    uint8_t *carry = row + count * bandStep;
    for (int k = 1; k < count; ++k)
        stepRow<4>(row + k * bandStep, row, carry, colStep, left, right, u, k, planes);
    if (count > 0) stepRow<4>(carry, row, carry, colStep, left, right, u, count, planes);
    stepRow<4>(row, row, nullptr, colStep, left, right, u, 0, planes);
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
