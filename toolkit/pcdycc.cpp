// PhotoYCC to RGB conversion: the process-wide contribution tables, the row
// converters of the block readers, the in-place converter, the colour
// settings calls and the factor rules behind them.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <cstddef>
#include <cstring>

#include "defaultlut.h"
#include "pcdpriv.h"
#include "pcdthread.h"

#ifdef PCD_X86_KERNELS
#include <immintrin.h>
#endif

// Seven tables of 256 signed 16-bit entries, built from curColors: the
// exported set of tables (see pcdthread.h); a thread whose call starts while
// another holds it builds its own.
Handle ycctabshandle = nullptr;
PCDcolorRec curColors;
uint8_t curIsReal = 0;
uint8_t useSimpleMethod = 0;
Handle defaultLutH = nullptr;

namespace {

constexpr int kTableEntries = 256;
constexpr int32_t kTableBlockBytes = 7 * kTableEntries * int32_t(sizeof(int16_t));
constexpr int kLutEntries = 512;

// The built-in table is reached through a handle whose master pointer lives
// here: it is never allocated, so it can never be disposed of. Set once, by
// the first conversion of any thread.
char *defaultLutMaster = nullptr;

Handle builtInLut() { return __atomic_load_n(&defaultLutH, __ATOMIC_ACQUIRE); }

void makeBuiltInLut() {
    static const bool made = [] {
        defaultLutMaster = const_cast<char *>(reinterpret_cast<const char *>(defaultlut));
        __atomic_store_n(&defaultLutH, &defaultLutMaster, __ATOMIC_RELEASE);
        return true;
    }();
    (void)made;
}

static_assert(offsetof(PCDcolorRec, brightness) == 0 &&
                  offsetof(PCDcolorRec, sceneBalance) == 6 * sizeof(int16_t),
              "the seven colour buttons are one array at the start of the record");

enum Table { kYToRed, kYToGreen, kYToBlue, kC1ToGreen, kC1ToBlue, kC2ToRed, kC2ToGreen };

struct Factors {
    float gR = 1, gG = 1, gB = 1, s = 1, bR = 1, bG = 1, bB = 1;
};

// base^(x/10) of each of the four buttons, multiplied in double precision.
float gainOf(const double bases[4], const PCDcolorRec &c) {
    const int16_t x[4] = {c.brightness, c.redLevel, c.greenLevel, c.blueLevel};
    double g = 1.0;
    for (int k = 0; k < 4; ++k) g *= std::pow(bases[k], double(x[k]) / 10.0);
    return float(g);
}

Factors factorsOf(Handle colors) {
    Factors f;
    if (colors == nullptr || *colors == nullptr) return f;
    const PCDcolorRec &c = *colorRec(colors);
    static const double red[4] = {1.15931, 1.03128, 0.98169, 0.98169};
    static const double green[4] = {1.15931, 0.97566, 1.02494, 0.97566};
    static const double blue[4] = {1.15931, 0.99386, 0.99386, 1.04406};
    f.gR = gainOf(red, c);
    f.gG = gainOf(green, c);
    f.gB = gainOf(blue, c);
    f.s = float(double(c.saturation) * 0.005 + 1.0);
    calculateSBAAdjustments(colors, &f.bR, &f.bG, &f.bB);
    return f;
}

// round(i * k) as a table entry; products beyond 16 bits (extreme buttons)
// are held at the ends of the range.
int16_t entryOf(int i, float k) {
    const float p = std::rint(float(i) * k);
    if (p >= 32767.0f) return 32767;
    if (p <= -32768.0f) return -32768;
    return int16_t(p);
}

// ------------------------------------------------------------ Kernels
//
// The seven tables are also kept packed: for each byte value one 64-bit word
// per input plane holding its contributions to R, G and B in three 21-bit
// lanes, each lane shifted so that it is never negative. Adding the three
// words of a pixel gives all three sums at once, offset by the lowest sum the
// tables can produce; an output table over exactly that range then turns each
// lane into the delivered byte without any clamping. Both are rebuilt with
// the tables (packed) and whenever a conversion brings another output table
// (range table).

constexpr int kLaneBits = 21;
constexpr uint64_t kLaneMask = (uint64_t(1) << kLaneBits) - 1;
constexpr int32_t kMaxRange = 4096;  // wider sums (extreme buttons) clamp instead

struct PackedTables {
    uint64_t y[kTableEntries], c1[kTableEntries], c2[kTableEntries];
    int32_t lowest;  // lowest sum of any channel
    int32_t range;   // highest sum - lowest sum + 1
};

// The output table over the sums lowest .. lowest + range - 1, and what it
// was made from. Beside it, the byte of every sum 0 .. 511, for kernels
// that hold the table in registers: a sum below 0 gives entry 0, and from
// `top` on every sum gives entry `top`, so that clamping a sum into
// 0 .. top finds its byte. `clampable` says whether that holds: it fails
// only where sums pass 511 and entry count - 1, which they give, is not
// entry 511 (a record written directly).
struct RangeTable {
    bool valid;
    uint8_t lut[kLutEntries];
    int32_t n, lowest, range;
    uint8_t out[kMaxRange];
    bool clampable;
    int32_t top;
    alignas(64) uint8_t clamped[kLutEntries];
};

// Each table entry is round(i * k) of one single-precision factor per table,
// i being the byte value less the table's offset. When every entry of the
// current tables is found to follow that rule (extreme buttons that hold
// entries at the ends of the range do not), the vector kernel may compute
// the entries itself by the same products and roundings.
constexpr int kEntryOffset[7] = {0, 0, 0, 156, 156, 137, 137};

struct LinearTables {
    bool valid;
    float k[7];
};

// One set of tables and everything made from them: the exported set (the
// variables above and these) or a thread's own.
struct TableSet {
    int16_t *block;  // 7 x 256 entries; null until first built
    PCDcolorRec &cur;
    uint8_t &isReal;
    uint8_t &simple;
    PackedTables &packed;
    LinearTables &linear;
    RangeTable &range;
    uint32_t &builds;  // counts the builds of the tables and the range table
};

PackedTables packed;
LinearTables linear;
RangeTable rangeTable;
uint32_t exportedBuilds;

struct OwnTables {
    bool built;
    int16_t block[7 * kTableEntries];
    PCDcolorRec cur;
    uint8_t isReal, simple;
    PackedTables packed;
    LinearTables linear;
    RangeTable range;
    uint32_t builds;
};
thread_local OwnTables ownTables;

TableSet tablesOf(const PCDcallScope &scope) {
    if (scope.exported()) {
        int16_t *block =
            ycctabshandle != nullptr ? reinterpret_cast<int16_t *>(*ycctabshandle) : nullptr;
        return {block,  curColors, curIsReal,  useSimpleMethod,
                packed, linear,    rangeTable, exportedBuilds};
    }
    OwnTables &o = ownTables;
    return {o.built ? o.block : nullptr, o.cur, o.isReal, o.simple, o.packed, o.linear, o.range,
            o.builds};
}

// Gives the set its block of tables; false when memory ran out.
bool makeBlock(const PCDcallScope &scope, TableSet &set) {
    if (!scope.exported()) {
        ownTables.built = true;
        set.block = ownTables.block;
        return true;
    }
    Handle h = NewHandle(kTableBlockBytes);
    if (h == nullptr || *h == nullptr) {
        DisposHandle(h);
        return false;
    }
    ycctabshandle = h;
    set.block = reinterpret_cast<int16_t *>(*h);
    return true;
}

void packTables(TableSet &set, int16_t *const t[7]) {
    PackedTables &packed = set.packed;
    int32_t lo[7], hi[7];
    for (int k = 0; k < 7; ++k) {
        lo[k] = hi[k] = t[k][0];
        for (int i = 1; i < kTableEntries; ++i) {
            lo[k] = t[k][i] < lo[k] ? t[k][i] : lo[k];
            hi[k] = t[k][i] > hi[k] ? t[k][i] : hi[k];
        }
    }
    // Extremes of each channel's sum; green subtracts its chroma terms.
    const int32_t minR = lo[kYToRed] + lo[kC2ToRed], maxR = hi[kYToRed] + hi[kC2ToRed];
    const int32_t minG = lo[kYToGreen] - hi[kC2ToGreen] - hi[kC1ToGreen];
    const int32_t maxG = hi[kYToGreen] - lo[kC2ToGreen] - lo[kC1ToGreen];
    const int32_t minB = lo[kYToBlue] + lo[kC1ToBlue], maxB = hi[kYToBlue] + hi[kC1ToBlue];
    const int32_t lowest = std::min(minR, std::min(minG, minB));
    const int32_t highest = std::max(maxR, std::max(maxG, maxB));
    auto lanes = [](int64_t r, int64_t g, int64_t b) {
        return uint64_t(r) | uint64_t(g) << kLaneBits | uint64_t(b) << (2 * kLaneBits);
    };
    for (int i = 0; i < kTableEntries; ++i) {
        packed.y[i] = lanes(t[kYToRed][i] - lo[kYToRed] + (minR - lowest),
                            t[kYToGreen][i] - lo[kYToGreen] + (minG - lowest),
                            t[kYToBlue][i] - lo[kYToBlue] + (minB - lowest));
        packed.c1[i] = lanes(0, hi[kC1ToGreen] - t[kC1ToGreen][i], t[kC1ToBlue][i] - lo[kC1ToBlue]);
        packed.c2[i] = lanes(t[kC2ToRed][i] - lo[kC2ToRed], hi[kC2ToGreen] - t[kC2ToGreen][i], 0);
    }
    packed.lowest = lowest;
    packed.range = highest - lowest + 1;  // at most 6 x 32768: well inside a lane
    set.range.valid = false;
}

bool followsRule(int16_t entry, int i, float k) {
    const float p = std::rint(float(i) * k);
    return p > -32768.0f && p < 32767.0f && entry == int32_t(p);  // NaN fails too
}

void recordLinear(LinearTables &linear, int16_t *const t[7], const float k[7]) {
    linear.valid = true;
    for (int j = 0; j < 7; ++j) {
        linear.k[j] = k[j];
        for (int i = 0; i < kTableEntries; ++i)
            linear.valid = linear.valid && followsRule(t[j][i], i - kEntryOffset[j], k[j]);
    }
}

// What one conversion works with, chosen once before the pixel loop.
struct Conversion {
    const int16_t *tab;  // the seven tables, 256 entries apart
    const uint8_t *lut;  // 512 entries
    int32_t n;           // entries the caller gave (1..512)
    bool warn;
    bool ranged;  // the packed tables and the range table apply
    bool vector;  // ranged, and the vector kernel may run
    bool wide;    // vector, and the sixteen-pixel kernel may run
    bool simple;  // the three luminance tables are equal
    const PackedTables *packed;
    const LinearTables *linear;
    const RangeTable *range;
    const uint32_t *builds;  // of the set; still `built` while the tables are those chosen
    uint32_t built;
};

// Warning mode off: below 0 gives T[0], above 511 gives T[n - 1].
uint8_t outputOf(const Conversion &cv, int32_t v) {
    return v < 0 ? cv.lut[0] : v > kLutEntries - 1 ? cv.lut[cv.n - 1] : cv.lut[v];
}

void makeRangeTable(const Conversion &cv, TableSet &set) {
    const PackedTables &packed = set.packed;
    RangeTable &rt = set.range;
    if (rt.valid && rt.n == cv.n && rt.lowest == packed.lowest && rt.range == packed.range &&
        std::memcmp(rt.lut, cv.lut, kLutEntries) == 0)
        return;
    set.builds++;
    std::memcpy(rt.lut, cv.lut, kLutEntries);
    rt.n = cv.n, rt.lowest = packed.lowest, rt.range = packed.range;
    for (int32_t f = 0; f < rt.range; ++f) rt.out[f] = outputOf(cv, rt.lowest + f);
    for (int32_t v = 0; v < kLutEntries; ++v) rt.clamped[v] = outputOf(cv, v);
    const int32_t highest = rt.lowest + rt.range - 1;
    rt.clampable = highest < kLutEntries || outputOf(cv, kLutEntries) == rt.clamped[kLutEntries - 1];
    rt.top = kLutEntries - 1;
    while (rt.top > 0 && rt.clamped[rt.top - 1] == rt.clamped[kLutEntries - 1]) rt.top--;
    rt.valid = true;
}

PCDstatus tablesFor(const PCDcallScope &scope, TableSet &set, Handle colors, int16_t *tables[7]);

// The colour kernels of each level: at the AVX2 level a ranged conversion
// takes eight pixels at a time (VectorKernel), at the AVX-512 level sixteen
// (WideKernel) where the output table can be clamped; the others, one at a
// time.
struct ColorKernels {
    bool eightAtOnce, sixteenAtOnce;
};
#ifdef PCD_X86_KERNELS
constexpr ColorKernels kColorKernels[kPCDallKernelLevels] = {
    {false, false}, {false, false}, {true, false}, {true, true}};
#else
constexpr ColorKernels kColorKernels[kPCDallKernelLevels] = {
    {false, false}, {false, false}, {false, false}, {false, false}};
#endif

// Chooses the tables and kernel of one conversion; the scope must last as
// long as the conversion runs.
PCDstatus prepare(const PCDcallScope &scope, Handle colors, bool useRecord, Conversion &cv) {
    int16_t *t[7];
    TableSet set = tablesOf(scope);
    if (PCDstatus status = tablesFor(scope, set, useRecord ? colors : nullptr, t);
        status != pcdStatusOk)
        return status;
    cv.simple = set.simple == 1;
    cv.packed = &set.packed;
    cv.linear = &set.linear;
    cv.range = &set.range;
    cv.tab = t[0];
    cv.lut = defaultlut;
    cv.n = kLutEntries;
    cv.warn = false;
    if (useRecord && colors != nullptr && *colors != nullptr) {
        const PCDcolorRec &c = *colorRec(colors);
        cv.warn = (c.clipWarning & 0xFF) != 0;
        if (c.lutHandle != nullptr && *c.lutHandle != nullptr) {
            cv.lut = reinterpret_cast<const uint8_t *>(*c.lutHandle);
            // The block always holds 512 entries; a count outside 1..512
            // (only possible by writing the record directly) is held inside.
            cv.n = c.lutSize < 1 ? 1 : c.lutSize > kLutEntries ? kLutEntries : c.lutSize;
        }
    }
    cv.ranged = !cv.warn && set.packed.range <= kMaxRange;
    if (cv.ranged) makeRangeTable(cv, set);
    const ColorKernels &kernels = pcdKernelsOf(kColorKernels);
    cv.vector = cv.ranged && set.linear.valid && kernels.eightAtOnce;
    cv.wide = cv.vector && kernels.sixteenAtOnce && set.range.clampable;
    cv.builds = &set.builds;
    cv.built = set.builds;
    return pcdStatusOk;
}

// Packed tables and the range table: three lookups, two additions.
struct RangedKernel {
    const uint64_t *py, *p1, *p2;
    const uint8_t *out;
    explicit RangedKernel(const Conversion &cv)
        : py(cv.packed->y), p1(cv.packed->c1), p2(cv.packed->c2), out(cv.range->out) {}
    void operator()(unsigned y, unsigned c1, unsigned c2, uint8_t &r, uint8_t &g,
                    uint8_t &b) const {
        const uint64_t s = py[y] + p1[c1] + p2[c2];
        r = out[s & kLaneMask];
        g = out[s >> kLaneBits & kLaneMask];
        b = out[s >> (2 * kLaneBits)];
    }
};

#ifdef PCD_X86_KERNELS

// Eight pixels at a time (AVX2): the seven entries by the rule the tables
// follow and the three sums in vectors, then the range table byte by byte
// (gathers measured slower here). Gives the bytes RangedKernel gives; pixels
// one at a time still use it.
struct VectorKernel : RangedKernel {
    const LinearTables *linear;
    int32_t lowest;
    bool simple;  // the three luminance tables are equal: one entry serves
    explicit VectorKernel(const Conversion &cv)
        : RangedKernel(cv), linear(cv.linear), lowest(cv.packed->lowest), simple(cv.simple) {}
};

#define PCD_AVX2 PCD_TARGET("avx2")

struct Lanes8 {
    __m256 k[7];
    __m256i off1, off2, lowest;
    const uint8_t *out;
};

PCD_AVX2 inline Lanes8 lanes8(const VectorKernel &kernel) {
    Lanes8 l;
    for (int j = 0; j < 7; ++j) l.k[j] = _mm256_set1_ps(kernel.linear->k[j]);
    l.off1 = _mm256_set1_epi32(kEntryOffset[kC1ToGreen]);
    l.off2 = _mm256_set1_epi32(kEntryOffset[kC2ToRed]);
    l.lowest = _mm256_set1_epi32(kernel.lowest);
    l.out = kernel.out;
    return l;
}

PCD_AVX2 inline __m256i entry8(const Lanes8 &l, __m256 v, int table) {
    return _mm256_cvtps_epi32(_mm256_mul_ps(v, l.k[table]));
}

// Sum of a channel as a place in the range table (the tables' extremes bound
// every sum, so it always lies inside).
PCD_AVX2 inline __m256i output8(const Lanes8 &l, __m256i sum) {
    return _mm256_sub_epi32(sum, l.lowest);
}

// y, c1, c2: eight bytes each, widened to 32 bits; r, g, b: places in the
// range table.
template <bool Simple>
PCD_AVX2 inline void convert8(const Lanes8 &l, __m256i y, __m256i c1, __m256i c2, __m256i &r,
                              __m256i &g, __m256i &b) {
    const __m256 fy = _mm256_cvtepi32_ps(y);
    const __m256 f1 = _mm256_cvtepi32_ps(_mm256_sub_epi32(c1, l.off1));
    const __m256 f2 = _mm256_cvtepi32_ps(_mm256_sub_epi32(c2, l.off2));
    const __m256i yr = entry8(l, fy, kYToRed);
    const __m256i yg = Simple ? yr : entry8(l, fy, kYToGreen);
    const __m256i yb = Simple ? yr : entry8(l, fy, kYToBlue);
    r = output8(l, _mm256_add_epi32(yr, entry8(l, f2, kC2ToRed)));
    g = output8(l, _mm256_sub_epi32(_mm256_sub_epi32(yg, entry8(l, f2, kC2ToGreen)),
                                    entry8(l, f1, kC1ToGreen)));
    b = output8(l, _mm256_add_epi32(yb, entry8(l, f1, kC1ToBlue)));
}

PCD_AVX2 inline __m256i widen8(const uint8_t *p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
}

// The places of eight pixels, channel by channel.
struct Places8 {
    alignas(32) uint32_t at[3][8];  // unsigned: no sign extension per lookup
    PCD_AVX2 Places8(__m256i r, __m256i g, __m256i b) {
        _mm256_store_si256(reinterpret_cast<__m256i *>(at[0]), r);
        _mm256_store_si256(reinterpret_cast<__m256i *>(at[1]), g);
        _mm256_store_si256(reinterpret_cast<__m256i *>(at[2]), b);
    }
};

// Writes exactly the 24 bytes of eight pixels.
PCD_AVX2 inline void storeTriples8(const Lanes8 &l, uint8_t *p, __m256i r, __m256i g, __m256i b) {
    const Places8 x(r, g, b);
    for (int q = 0; q < 8; ++q, p += 3)
        p[0] = l.out[x.at[0][q]], p[1] = l.out[x.at[1][q]], p[2] = l.out[x.at[2][q]];
}

// Pixel-interleaved, in place; returns the pixels done (a multiple of 8).
template <bool Simple>
PCD_AVX2 uint32_t vectorTriples(const VectorKernel &k, uint8_t *p, uint32_t count) {
    const Lanes8 l = lanes8(k);
    // Lane 0 holds bytes 0..15 (pixels 0-3), lane 1 bytes 8..23 (pixels 4-7).
    const __m256i pickY = _mm256_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1,
                                           4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1, 13, -1, -1, -1);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i pick1 = _mm256_add_epi32(pickY, one), pick2 = _mm256_add_epi32(pick1, one);
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8, p += 24) {
        const __m256i v = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        __m256i r, g, b;
        convert8<Simple>(l, _mm256_shuffle_epi8(v, pickY), _mm256_shuffle_epi8(v, pick1),
                         _mm256_shuffle_epi8(v, pick2), r, g, b);
        storeTriples8(l, p, r, g, b);
    }
    return i;
}

// Three source rows into a pixel-interleaved destination.
template <bool Simple>
PCD_AVX2 uint32_t vectorRows(const VectorKernel &k, const uint8_t *y, const uint8_t *c1,
                             const uint8_t *c2, uint8_t *dst, uint32_t count) {
    const Lanes8 l = lanes8(k);
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8, dst += 24) {
        __m256i r, g, b;
        convert8<Simple>(l, widen8(y + i), widen8(c1 + i), widen8(c2 + i), r, g, b);
        storeTriples8(l, dst, r, g, b);
    }
    return i;
}

// Three runs of adjacent bytes, in place.
template <bool Simple>
PCD_AVX2 uint32_t vectorRuns(const VectorKernel &k, uint8_t *y, uint8_t *c1, uint8_t *c2,
                             uint32_t count) {
    const Lanes8 l = lanes8(k);
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i r, g, b;
        convert8<Simple>(l, widen8(y + i), widen8(c1 + i), widen8(c2 + i), r, g, b);
        const Places8 x(r, g, b);
        for (int q = 0; q < 8; ++q)
            y[i + q] = l.out[x.at[0][q]], c1[i + q] = l.out[x.at[1][q]],
                  c2[i + q] = l.out[x.at[2][q]];
    }
    return i;
}

// Sixteen pixels at a time (AVX-512 with byte permutes): the sums as in
// VectorKernel, clamped into 0 .. top, and their bytes looked up 64 at a time
// in the clamped table held in registers (128 entries per permute; Blocks
// permutes cover top). Simple: the three luminance tables are equal, one
// entry serves. Gives the bytes RangedKernel gives.
template <int Blocks, bool Simple>
struct WideKernel : VectorKernel {
    const uint8_t *clamped;
    int32_t top;
    explicit WideKernel(const Conversion &cv)
        : VectorKernel(cv), clamped(cv.range->clamped), top(cv.range->top) {}
};

#define PCD_AVX512 PCD_TARGET("avx512f,avx512bw,avx512vbmi,avx2")

// GCC 12's AVX-512 headers start results from an undefined vector, which
// its uninitialised-use warning takes for a read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

struct Lanes16 {
    __m512 k[7];
    __m512i off1, off2, top;
    __m512i table[8];  // the clamped table, 64 entries each; those past top unused
};

template <int Blocks, bool Simple>
PCD_AVX512 inline Lanes16 lanes16(const WideKernel<Blocks, Simple> &kernel) {
    Lanes16 l;
    for (int j = 0; j < 7; ++j) l.k[j] = _mm512_set1_ps(kernel.linear->k[j]);
    l.off1 = _mm512_set1_epi32(kEntryOffset[kC1ToGreen]);
    l.off2 = _mm512_set1_epi32(kEntryOffset[kC2ToRed]);
    l.top = _mm512_set1_epi32(kernel.top);
    for (int b = 0; b < 8; ++b) l.table[b] = _mm512_load_si512(kernel.clamped + 64 * b);
    return l;
}

PCD_AVX512 inline __m512i entry16(const Lanes16 &l, __m512 v, int table) {
    return _mm512_cvtps_epi32(_mm512_mul_ps(v, l.k[table]));
}

PCD_AVX512 inline __m512i clamp16(const Lanes16 &l, __m512i sum) {
    return _mm512_min_epi32(_mm512_max_epi32(sum, _mm512_setzero_si512()), l.top);
}

// The bytes of places 0 .. 511: bits 0-6 of each byte pick within a block
// of 128, bit 7 and `high` (bit 8) the block.
template <int Blocks>
PCD_AVX512 inline __m512i lookup64(const Lanes16 &l, __m512i at, __mmask64 high) {
    const __m512i first = _mm512_permutex2var_epi8(l.table[0], at, l.table[1]);
    if (Blocks == 1) return first;
    const __mmask64 bit7 = _mm512_movepi8_mask(at);
    const __m512i low = _mm512_mask_blend_epi8(
        bit7, first, _mm512_permutex2var_epi8(l.table[2], at, l.table[3]));
    if (Blocks == 2) return low;
    __m512i upper = _mm512_permutex2var_epi8(l.table[4], at, l.table[5]);
    if (Blocks == 4)
        upper = _mm512_mask_blend_epi8(bit7, upper,
                                       _mm512_permutex2var_epi8(l.table[6], at, l.table[7]));
    return _mm512_mask_blend_epi8(high, low, upper);
}

// Where the bytes of the three channels' places go: pixel-interleaved
// (Triples) or as three runs of sixteen (red in bytes 0-15, green in 16-31,
// blue in 32-47). Two two-source permutes, red with green, then that with
// blue, take byte `of` of each 32-bit place.
struct PlacePicks {
    alignas(64) uint8_t redGreen[64], blue[64];
    constexpr PlacePicks(bool triples, int of) : redGreen(), blue() {
        for (int q = 0; q < 64; ++q) blue[q] = uint8_t(q);
        for (int i = 0; i < 16; ++i) {
            const int r = triples ? 3 * i : i, g = triples ? 3 * i + 1 : 16 + i,
                      b = triples ? 3 * i + 2 : 32 + i;
            redGreen[r] = uint8_t(4 * i + of);
            redGreen[g] = uint8_t(64 + 4 * i + of);
            blue[b] = uint8_t(64 + 4 * i + of);
        }
    }
};
template <bool Triples>
constexpr PlacePicks kLowBytes{Triples, 0};
template <bool Triples>
constexpr PlacePicks kHighBytes{Triples, 1};

template <bool Triples>
PCD_AVX512 inline __m512i gatherPlaces(const PlacePicks &picks, __m512i r, __m512i g, __m512i b) {
    const __m512i redGreen = _mm512_load_si512(picks.redGreen);
    const __m512i blue = _mm512_load_si512(picks.blue);
    return _mm512_permutex2var_epi8(_mm512_permutex2var_epi8(r, redGreen, g), blue, b);
}

// y, c1, c2: sixteen bytes each, widened to 32 bits. Gives the delivered
// bytes of the sixteen pixels, interleaved (Triples) or as three runs.
template <int Blocks, bool Simple, bool Triples>
PCD_AVX512 inline __m512i convert16(const Lanes16 &l, __m512i y, __m512i c1, __m512i c2) {
    const __m512 fy = _mm512_cvtepi32_ps(y);
    const __m512 f1 = _mm512_cvtepi32_ps(_mm512_sub_epi32(c1, l.off1));
    const __m512 f2 = _mm512_cvtepi32_ps(_mm512_sub_epi32(c2, l.off2));
    const __m512i yr = entry16(l, fy, kYToRed);
    const __m512i yg = Simple ? yr : entry16(l, fy, kYToGreen);
    const __m512i yb = Simple ? yr : entry16(l, fy, kYToBlue);
    const __m512i r = clamp16(l, _mm512_add_epi32(yr, entry16(l, f2, kC2ToRed)));
    const __m512i g = clamp16(
        l, _mm512_sub_epi32(_mm512_sub_epi32(yg, entry16(l, f2, kC2ToGreen)), entry16(l, f1, kC1ToGreen)));
    const __m512i b = clamp16(l, _mm512_add_epi32(yb, entry16(l, f1, kC1ToBlue)));
    const __m512i at = gatherPlaces<Triples>(kLowBytes<Triples>, r, g, b);
    __mmask64 high = 0;
    if (Blocks > 2) {
        // Bit 8 of each place: its second byte is 0 or 1.
        const __m512i second = gatherPlaces<Triples>(kHighBytes<Triples>, r, g, b);
        high = _mm512_test_epi8_mask(second, second);
    }
    return lookup64<Blocks>(l, at, high);
}

PCD_AVX512 inline __m512i widen16(const uint8_t *p) {
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// 48 bytes as two stores that touch no byte past them (a masked store of
// 64 would hold up the load of the next 48 in place).
PCD_AVX512 inline void store48(uint8_t *p, __m512i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm512_castsi512_si256(v));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 32), _mm512_extracti32x4_epi32(v, 2));
}

PCD_AVX512 inline __m512i load48(const uint8_t *p) {
    return _mm512_inserti32x4(
        _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)), 2);
}

// Pixel-interleaved, in place; returns the pixels done (a multiple of 16).
template <int Blocks, bool Simple>
PCD_AVX512 uint32_t wideTriples(const WideKernel<Blocks, Simple> &k, uint8_t *p, uint32_t count) {
    const Lanes16 l = lanes16(k);
    // Channel c of pixel q into the low byte of 32-bit lane q.
    alignas(64) static const uint8_t pick[3][64] = {
        {0,  0, 0, 0, 3,  0, 0, 0, 6,  0, 0, 0, 9,  0, 0, 0, 12, 0, 0, 0, 15, 0,
         0,  0, 18, 0, 0, 0, 21, 0, 0, 0, 24, 0, 0, 0, 27, 0, 0, 0, 30, 0, 0, 0,
         33, 0, 0, 0, 36, 0, 0, 0, 39, 0, 0, 0, 42, 0, 0, 0, 45, 0, 0, 0},
        {1,  0, 0, 0, 4,  0, 0, 0, 7,  0, 0, 0, 10, 0, 0, 0, 13, 0, 0, 0, 16, 0,
         0,  0, 19, 0, 0, 0, 22, 0, 0, 0, 25, 0, 0, 0, 28, 0, 0, 0, 31, 0, 0, 0,
         34, 0, 0, 0, 37, 0, 0, 0, 40, 0, 0, 0, 43, 0, 0, 0, 46, 0, 0, 0},
        {2,  0, 0, 0, 5,  0, 0, 0, 8,  0, 0, 0, 11, 0, 0, 0, 14, 0, 0, 0, 17, 0,
         0,  0, 20, 0, 0, 0, 23, 0, 0, 0, 26, 0, 0, 0, 29, 0, 0, 0, 32, 0, 0, 0,
         35, 0, 0, 0, 38, 0, 0, 0, 41, 0, 0, 0, 44, 0, 0, 0, 47, 0, 0, 0}};
    const __m512i pickY = _mm512_load_si512(pick[0]), pick1 = _mm512_load_si512(pick[1]),
                  pick2 = _mm512_load_si512(pick[2]);
    constexpr __mmask64 lowBytes = 0x1111111111111111;
    uint32_t i = 0;
    for (; i + 16 <= count; i += 16, p += 48) {
        const __m512i v = load48(p);
        store48(p, convert16<Blocks, Simple, true>(l, _mm512_maskz_permutexvar_epi8(lowBytes, pickY, v),
                                                   _mm512_maskz_permutexvar_epi8(lowBytes, pick1, v),
                                                   _mm512_maskz_permutexvar_epi8(lowBytes, pick2, v)));
    }
    return i;
}

// Three source rows into a pixel-interleaved destination.
template <int Blocks, bool Simple>
PCD_AVX512 uint32_t wideRows(const WideKernel<Blocks, Simple> &k, const uint8_t *y, const uint8_t *c1,
                             const uint8_t *c2, uint8_t *dst, uint32_t count) {
    const Lanes16 l = lanes16(k);
    uint32_t i = 0;
    for (; i + 16 <= count; i += 16, dst += 48) {
        store48(dst, convert16<Blocks, Simple, true>(l, widen16(y + i), widen16(c1 + i), widen16(c2 + i)));
    }
    return i;
}

// Three runs of adjacent bytes, in place.
template <int Blocks, bool Simple>
PCD_AVX512 uint32_t wideRuns(const WideKernel<Blocks, Simple> &k, uint8_t *y, uint8_t *c1, uint8_t *c2,
                             uint32_t count) {
    const Lanes16 l = lanes16(k);
    uint32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512i runs =
            convert16<Blocks, Simple, false>(l, widen16(y + i), widen16(c1 + i), widen16(c2 + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(y + i), _mm512_castsi512_si128(runs));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c1 + i), _mm512_extracti32x4_epi32(runs, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c2 + i), _mm512_extracti32x4_epi32(runs, 2));
    }
    return i;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// The seven tables, sums in 32 bits, either mode. Simple: one luminance term
// serves all three channels (the three luminance tables are equal).
template <bool Warn, bool Simple>
struct TableKernel {
    const Conversion &cv;
    void operator()(unsigned y, unsigned c1, unsigned c2, uint8_t &r, uint8_t &g,
                    uint8_t &b) const {
        const int16_t *t = cv.tab;
        const int32_t ly = t[kYToRed * kTableEntries + y];
        const int32_t R = ly + t[kC2ToRed * kTableEntries + c2];
        const int32_t G = (Simple ? ly : int32_t(t[kYToGreen * kTableEntries + y])) -
                          t[kC2ToGreen * kTableEntries + c2] - t[kC1ToGreen * kTableEntries + c1];
        const int32_t B = (Simple ? ly : int32_t(t[kYToBlue * kTableEntries + y])) +
                          t[kC1ToBlue * kTableEntries + c1];
        if (Warn) {
            // Too high is tested first, over all three channels.
            if (R >= cv.n || G >= cv.n || B >= cv.n) {
                r = 0, g = 0, b = 255;
            } else if (R < 0 || G < 0 || B < 0) {
                r = 255, g = 0, b = 0;
            } else {
                r = cv.lut[R], g = cv.lut[G], b = cv.lut[B];
            }
            return;
        }
        r = outputOf(cv, R), g = outputOf(cv, G), b = outputOf(cv, B);
    }
};

// ------------------------------------------------------------ Loops

// The general loop: any source and destination layout, in place allowed.
template <typename K>
void convertStrided(const K &k, const uint8_t *y, const uint8_t *c1, const uint8_t *c2,
                    ptrdiff_t srcColumn, uint8_t *dst, ptrdiff_t dstPlane, ptrdiff_t dstColumn,
                    uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t r, g, b;
        k(*y, *c1, *c2, r, g, b);
        dst[0] = r, dst[dstPlane] = g, dst[2 * dstPlane] = b;
        y += srcColumn, c1 += srcColumn, c2 += srcColumn, dst += dstColumn;
    }
}

// Three source rows of adjacent bytes, pixel-interleaved destination.
template <typename K>
void convertRows(const K &k, const uint8_t *y, const uint8_t *c1, const uint8_t *c2, uint8_t *dst,
                 ptrdiff_t dstColumn, uint32_t count) {
    uint32_t i = 0;
    if (dstColumn == 3) {
        // Four pixels into twelve bytes, stored as three words.
        for (; i + 4 <= count; i += 4, dst += 12) {
            uint8_t b[12];
            for (int q = 0; q < 4; ++q)
                k(y[i + q], c1[i + q], c2[i + q], b[3 * q], b[3 * q + 1], b[3 * q + 2]);
            std::memcpy(dst, b, 12);
        }
    }
    for (; i < count; ++i, dst += dstColumn) k(y[i], c1[i], c2[i], dst[0], dst[1], dst[2]);
}

// In place, pixel-interleaved: three adjacent bytes per pixel.
template <typename K>
void convertTriples(const K &k, uint8_t *p, uint32_t count) {
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4, p += 12) {
        uint8_t b[12];
        std::memcpy(b, p, 12);
        for (int q = 0; q < 12; q += 3) k(b[q], b[q + 1], b[q + 2], b[q], b[q + 1], b[q + 2]);
        std::memcpy(p, b, 12);
    }
    for (; i < count; ++i, p += 3) k(p[0], p[1], p[2], p[0], p[1], p[2]);
}

// In place, column bytes 1: three runs of adjacent bytes, one per plane.
template <typename K>
void convertRuns(const K &k, uint8_t *y, uint8_t *c1, uint8_t *c2, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) k(y[i], c1[i], c2[i], y[i], c1[i], c2[i]);
}

#ifdef PCD_X86_KERNELS
// The vector kernel over whole groups of eight, the packed tables for the rest.
void convertRows(const VectorKernel &k, const uint8_t *y, const uint8_t *c1, const uint8_t *c2,
                 uint8_t *dst, ptrdiff_t dstColumn, uint32_t count) {
    const uint32_t done = dstColumn != 3 ? 0
                          : k.simple     ? vectorRows<true>(k, y, c1, c2, dst, count)
                                         : vectorRows<false>(k, y, c1, c2, dst, count);
    convertRows(static_cast<const RangedKernel &>(k), y + done, c1 + done, c2 + done,
                dst + done * dstColumn, dstColumn, count - done);
}

void convertTriples(const VectorKernel &k, uint8_t *p, uint32_t count) {
    const uint32_t done = k.simple ? vectorTriples<true>(k, p, count) : vectorTriples<false>(k, p, count);
    convertTriples(static_cast<const RangedKernel &>(k), p + 3 * done, count - done);
}

void convertRuns(const VectorKernel &k, uint8_t *y, uint8_t *c1, uint8_t *c2, uint32_t count) {
    const uint32_t done =
        k.simple ? vectorRuns<true>(k, y, c1, c2, count) : vectorRuns<false>(k, y, c1, c2, count);
    convertRuns(static_cast<const RangedKernel &>(k), y + done, c1 + done, c2 + done,
                count - done);
}

// The wide kernel over whole groups of sixteen, the vector kernel for the rest.
template <int Blocks, bool Simple>
void convertRows(const WideKernel<Blocks, Simple> &k, const uint8_t *y, const uint8_t *c1,
                 const uint8_t *c2, uint8_t *dst, ptrdiff_t dstColumn, uint32_t count) {
    const uint32_t done = dstColumn == 3 ? wideRows(k, y, c1, c2, dst, count) : 0;
    convertRows(static_cast<const VectorKernel &>(k), y + done, c1 + done, c2 + done,
                dst + done * dstColumn, dstColumn, count - done);
}

template <int Blocks, bool Simple>
void convertTriples(const WideKernel<Blocks, Simple> &k, uint8_t *p, uint32_t count) {
    const uint32_t done = wideTriples(k, p, count);
    convertTriples(static_cast<const VectorKernel &>(k), p + 3 * done, count - done);
}

template <int Blocks, bool Simple>
void convertRuns(const WideKernel<Blocks, Simple> &k, uint8_t *y, uint8_t *c1, uint8_t *c2,
                 uint32_t count) {
    const uint32_t done = wideRuns(k, y, c1, c2, count);
    convertRuns(static_cast<const VectorKernel &>(k), y + done, c1 + done, c2 + done,
                count - done);
}
#endif

#ifdef PCD_X86_KERNELS
template <bool Simple, typename Fn>
void withWideKernel(const Conversion &cv, Fn fn) {
    switch (cv.range->top / 128) {
        case 0: return fn(WideKernel<1, Simple>(cv));
        case 1: return fn(WideKernel<2, Simple>(cv));
        case 2: return fn(WideKernel<3, Simple>(cv));
        default: return fn(WideKernel<4, Simple>(cv));
    }
}

template <typename Fn>
void withWideKernel(const Conversion &cv, Fn fn) {
    return cv.simple ? withWideKernel<true>(cv, fn) : withWideKernel<false>(cv, fn);
}
#endif

// Runs fn with the kernel that fits the conversion.
template <typename Fn>
void withKernel(const Conversion &cv, bool simple, Fn fn) {
#ifdef PCD_X86_KERNELS
    if (cv.wide) return withWideKernel(cv, fn);
    if (cv.vector) return fn(VectorKernel(cv));
#endif
    if (cv.ranged)
        fn(RangedKernel(cv));
    else if (cv.warn)
        simple ? fn(TableKernel<true, true>{cv}) : fn(TableKernel<true, false>{cv});
    else
        simple ? fn(TableKernel<false, true>{cv}) : fn(TableKernel<false, false>{cv});
}

// Converts count pixels of any layout with the given settings.
PCDstatus convertLayout(Handle colors, bool useRecord, const uint8_t *src, int32_t srcPlane,
                        int16_t srcColumn, uint8_t *dst, int32_t dstPlane, int16_t dstColumn,
                        uint32_t count) {
    const PCDcallScope scope;
    Conversion cv;
    PCDstatus st = prepare(scope, colors, useRecord, cv);
    if (st != pcdStatusOk) return st;
    const uint8_t *c1 = src + srcPlane, *c2 = src + 2 * ptrdiff_t(srcPlane);
    withKernel(cv, false, [&](const auto &k) {
        convertStrided(k, src, c1, c2, srcColumn, dst, dstPlane, dstColumn, count);
    });
    return pcdStatusOk;
}

Handle colorsOfImage(PCDimage image) {
    return validHandle(image) ? imageRec(image)->yccTables : nullptr;
}

Handle colorsOfOverview(PCDoverview overview) {
    return validHandle(overview) ? overviewRec(overview)->yccTables : nullptr;
}

}  // namespace

// ------------------------------------------------------------ Tables

namespace {

// The largest entry, in size, of a table with coefficient k (the byte values
// run from 0 to 255, less the table's offset).
double largestEntry(int table, float k) {
    static const double reach[7] = {255, 255, 255, 156, 156, 137, 137};
    return reach[table] * std::fabs(double(k));
}

// A channel whose tables would pass the 16-bit range takes the largest gain
// they hold: its coefficients, luminance and chroma alike, scaled down
// together. Cut one by one instead, a held luminance entry beside a held
// chroma entry of the other sign cancels into a dark sum, so that a brighter
// setting gave a darker picture.
void holdChannel(float k[7], std::initializer_list<int> tables, std::initializer_list<double> relative) {
    double largest = 0;
    for (int t : tables) largest = std::max(largest, largestEntry(t, k[t]));
    if (largest <= 32767.0) return;  // also false for an infinite or undefined gain
    double reach = 0;
    const double *r = relative.begin();
    for (int t : tables) reach = std::max(reach, largestEntry(t, float(*r++)));
    r = relative.begin();
    for (int t : tables) k[t] = float(32767.0 / reach * *r++);
}

// The seven coefficients of the tables, in table order.
void coefficientsOf(const Factors &f, float k[7]) {
    const float sR = f.s * f.gR, sG = f.s * f.gG, sB = f.s * f.gB;
    k[kYToRed] = float(double(f.gR) * 1.3584 * double(f.bR));
    k[kYToGreen] = float(double(f.gG) * 1.3584 * double(f.bG));
    k[kYToBlue] = float(double(f.gB) * 1.3584 * double(f.bB));
    k[kC1ToGreen] = float(double(sG) * 0.4302726 * double(f.bG));
    k[kC1ToBlue] = float(double(sB) * 2.2179 * double(f.bB));
    k[kC2ToRed] = float(double(sR) * 1.8215 * double(f.bR));
    k[kC2ToGreen] = float(double(sG) * 0.9271435 * double(f.bG));
    // The gains (always positive) cancel out of each channel's proportions.
    const double s = f.s;
    holdChannel(k, {kYToRed, kC2ToRed}, {1.3584, s * 1.8215});
    holdChannel(k, {kYToGreen, kC1ToGreen, kC2ToGreen}, {1.3584, s * 0.4302726, s * 0.9271435});
    holdChannel(k, {kYToBlue, kC1ToBlue}, {1.3584, s * 2.2179});
}

// The byte value at which table k contributes nothing.
int offsetOf(int k) { return k <= kYToBlue ? 0 : k <= kC1ToBlue ? 156 : 137; }

void fillTables(TableSet &set, Handle colors, int16_t *tables[7]) {
    float k[7];
    coefficientsOf(factorsOf(colors), k);
    for (int j = 0; j < 7; ++j)
        for (int i = 0; i < kTableEntries; ++i) tables[j][i] = entryOf(i - offsetOf(j), k[j]);
    set.simple = (k[kYToRed] == k[kYToGreen] && k[kYToGreen] == k[kYToBlue]) ? 1 : 0;
    set.builds++;
    packTables(set, tables);
    recordLinear(set.linear, tables, k);
}

PCDstatus tablesFor(const PCDcallScope &scope, TableSet &set, Handle colors, int16_t *tables[7]) {
    bool rebuild = false;
    if (colors != nullptr && *colors != nullptr) {
        if (std::memcmp(*colors, &set.cur, sizeof set.cur) != 0) {
            std::memcpy(&set.cur, *colors, sizeof set.cur);
            rebuild = true;
        }
        set.isReal = 1;
    } else {
        colors = nullptr;
        if (set.isReal == 1) {
            std::memset(&set.cur, 0, sizeof set.cur);
            set.isReal = 0;
            rebuild = true;
        }
    }
    if (set.block == nullptr) {
        if (!makeBlock(scope, set)) return pcdStatusNoMemory;
        rebuild = true;
    }
    for (int k = 0; k < 7; ++k) tables[k] = set.block + k * kTableEntries;
    if (rebuild) fillTables(set, colors, tables);
    makeBuiltInLut();
    return pcdStatusOk;
}

}  // namespace

void fillYCCtables(Handle colors, int16_t *tables[7]) {
    const PCDcallScope scope;
    TableSet set = tablesOf(scope);
    fillTables(set, colors, tables);
}

PCDstatus getYCCtables(Handle colors, int16_t *tables[7]) {
    const PCDcallScope scope;
    TableSet set = tablesOf(scope);
    return tablesFor(scope, set, colors, tables);
}

// ------------------------------------------------------------ Scene balance

void do1SBA(const uint8_t *value, float *factor) {
    const int16_t v = int16_t(be16(value));
    // Magnitude taken in 32 bits: -32768 gives 32768, the value's own size.
    const float a = float(v < 0 ? -int32_t(v) : int32_t(v));
    const float t = (a / 120.0f) * 0.147825f;
    const float t2 = t * t;
    const float t3 = t2 * t;
    const float e = ((1.0f + t) + t2 / 2.0f) + t3 / 6.0f;
    *factor = v <= 0 ? e : 1.0f / e;
}

void calculateSBAAdjustments(Handle colors, float *bR, float *bG, float *bB) {
    *bR = *bG = *bB = 1.0f;
    if (colors == nullptr || *colors == nullptr) return;
    const PCDcolorRec &c = *colorRec(colors);
    if (c.sceneBalance == 0 || !PCDstrneq(c.sbaSignature, "SBA", 3)) return;
    do1SBA(c.sbaValues, bR);
    do1SBA(c.sbaValues + 2, bG);
    do1SBA(c.sbaValues + 4, bB);
}

// ------------------------------------------------------------ Row converters

PCDstatus PCDiYCCtoRGB(Handle colors, const uint8_t *y, const uint8_t *c1, const uint8_t *c2,
                       int16_t first, uint8_t *dst, int32_t dstPlane, int16_t dstColumn,
                       uint32_t count) {
    const PCDcallScope scope;
    Conversion cv;
    PCDstatus st = prepare(scope, colors, true, cv);
    if (st != pcdStatusOk) return st;
    y += first, c1 += first, c2 += first;
    withKernel(cv, false, [&](const auto &k) {
        if (dstPlane == 1)
            convertRows(k, y, c1, c2, dst, dstColumn, count);
        else
            convertStrided(k, y, c1, c2, 1, dst, dstPlane, dstColumn, count);
    });
    return pcdStatusOk;
}

PCDstatus PCDiYCCtoYCC(const uint8_t *y, const uint8_t *c1, const uint8_t *c2, int16_t first,
                       uint8_t *dst, int32_t dstPlane, int16_t dstColumn, uint32_t count) {
    y += first, c1 += first, c2 += first;
    if (dstColumn == 1) {
        std::memcpy(dst, y, count);
        std::memcpy(dst + dstPlane, c1, count);
        std::memcpy(dst + 2 * ptrdiff_t(dstPlane), c2, count);
    } else if (dstPlane == 1) {
        for (uint32_t k = 0; k < count; ++k, dst += dstColumn)
            dst[0] = y[k], dst[1] = c1[k], dst[2] = c2[k];
    } else {
        const ptrdiff_t p = dstPlane;
        for (uint32_t k = 0; k < count; ++k, dst += dstColumn)
            dst[0] = y[k], dst[p] = c1[k], dst[2 * p] = c2[k];
    }
    return pcdStatusOk;
}

PCDstatus PCDiOnetoOne(const uint8_t *row, int16_t first, uint8_t *dst, int16_t dstColumn,
                       uint32_t count) {
    row += first;
    if (dstColumn == 1) {
        std::memcpy(dst, row, count);
    } else {
        for (uint32_t k = 0; k < count; ++k, dst += dstColumn) *dst = row[k];
    }
    return pcdStatusOk;
}

// ------------------------------------------------------------ In place

PCDstatus PCDimageToRGB(PCDimage image, uint8_t *start, const PCDrect *rect, int32_t columnBytes,
                        int32_t rowBytes, int32_t planeBytes) {
    if (!validHandle(image) || start == nullptr || rect == nullptr) return pcdStatusBadArgument;
    const int32_t rows = int32_t(rect->bottom) - rect->top;
    const int32_t width = int32_t(rect->right) - rect->left;
    if (rows <= 0 || width <= 0) return pcdStatusOk;
    const PCDcallScope scope;
    Conversion cv;
    PCDstatus st = prepare(scope, imageRec(image)->yccTables, true, cv);
    if (st != pcdStatusOk) return st;
    const ptrdiff_t column = columnBytes, plane = planeBytes;
    for (int32_t j = 0; j < rows; ++j) {
        st = PCDdoCallbacks(image, 1);
        // A callback's own conversions may have rebuilt this thread's tables.
        if (st == pcdStatusOk && *cv.builds != cv.built)
            st = prepare(scope, imageRec(image)->yccTables, true, cv);
        if (st != pcdStatusOk) return st;
        uint8_t *row = start + ptrdiff_t(j) * rowBytes;
        withKernel(cv, cv.simple, [&](const auto &k) {
            if (column == 1)
                convertRuns(k, row, row + plane, row + 2 * plane, uint32_t(width));
            else if (plane == 1 && column == 3)
                convertTriples(k, row, uint32_t(width));
            else
                convertStrided(k, row, row + plane, row + 2 * plane, column, row, plane, column,
                               uint32_t(width));
        });
    }
    return pcdStatusOk;
}

// ------------------------------------------------------------ Caller's data

PCDstatus PCDiconvertYCCtoRGB(Handle colors, const uint8_t *src, int32_t srcPlane,
                              int16_t srcColumn, uint8_t *dst, int32_t dstPlane, int16_t dstColumn,
                              uint32_t count) {
    if (src == nullptr || dst == nullptr) return pcdStatusBadArgument;
    return convertLayout(colors, true, src, srcPlane, srcColumn, dst, dstPlane, dstColumn, count);
}

PCDstatus PCDYCCtoRGB(const uint8_t *src, int32_t srcPlane, int16_t srcColumn, uint8_t *dst,
                      int32_t dstPlane, int16_t dstColumn, uint32_t count) {
    if (src == nullptr || dst == nullptr) return pcdStatusBadArgument;
    return convertLayout(nullptr, false, src, srcPlane, srcColumn, dst, dstPlane, dstColumn, count);
}

PCDstatus PCDgetConversionTables(int16_t tables[7][256], float exact[7][256], uint8_t output[512]) {
    float k[7];
    coefficientsOf(Factors{}, k);
    for (int j = 0; j < 7; ++j)
        for (int i = 0; i < kTableEntries; ++i) {
            if (tables) tables[j][i] = entryOf(i - offsetOf(j), k[j]);
            if (exact) exact[j][i] = float(i - offsetOf(j)) * k[j];
        }
    if (output) std::memcpy(output, defaultlut, sizeof defaultlut);
    return pcdStatusOk;
}

PCDstatus PCDconvertYCCtoRGB(PCDimage image, const uint8_t *src, int32_t srcPlane,
                             int16_t srcColumn, uint8_t *dst, int32_t dstPlane, int16_t dstColumn,
                             uint32_t count) {
    if (!validHandle(image)) return pcdStatusBadArgument;
    return PCDiconvertYCCtoRGB(imageRec(image)->yccTables, src, srcPlane, srcColumn, dst, dstPlane,
                               dstColumn, count);
}

PCDstatus PCDOconvertYCCtoRGB(PCDoverview overview, const uint8_t *src, int32_t srcPlane,
                              int16_t srcColumn, uint8_t *dst, int32_t dstPlane, int16_t dstColumn,
                              uint32_t count) {
    if (!validHandle(overview)) return pcdStatusBadArgument;
    return PCDiconvertYCCtoRGB(overviewRec(overview)->yccTables, src, srcPlane, srcColumn, dst,
                               dstPlane, dstColumn, count);
}

// ------------------------------------------------------------ Colour settings record

Handle pcdNewColorRec() {
    Handle h = NewHandle(int32_t(sizeof(PCDcolorRec)));
    if (h == nullptr || *h == nullptr) {
        DisposHandle(h);
        return nullptr;
    }
    // Records are compared whole: padding included, every byte is defined.
    std::memset(*h, 0, sizeof(PCDcolorRec));
    return h;
}

void pcdDisposeColorRec(Handle colors) {
    if (colors == nullptr) return;
    if (*colors != nullptr) {
        Handle lut = colorRec(colors)->lutHandle;
        if (lut != nullptr && lut != builtInLut()) DisposHandle(lut);
    }
    DisposHandle(colors);
}

PCDstatus pcdGetColorButtons(Handle colors, int16_t buttons[7]) {
    if (!validHandle(colors) || buttons == nullptr) return pcdStatusBadArgument;
    std::memcpy(buttons, *colors, pcdColorButtonCount * sizeof(int16_t));
    return pcdStatusOk;
}

PCDstatus pcdSetColorButtons(Handle colors, const int16_t buttons[7]) {
    if (!validHandle(colors) || buttons == nullptr) return pcdStatusBadArgument;
    std::memcpy(*colors, buttons, pcdColorButtonCount * sizeof(int16_t));
    return pcdStatusOk;
}

PCDstatus pcdSetLutHandle(Handle colors, Handle table, int16_t count) {
    if (!validHandle(colors)) return pcdStatusBadArgument;
    PCDcolorRec *c = colorRec(colors);
    Handle fresh = nullptr;
    if (table != nullptr) {
        // The block holds 512 entries and the fill repeats entry count - 1.
        if (*table == nullptr || count < 1 || count > kLutEntries) return pcdStatusBadArgument;
        fresh = NewHandle(kLutEntries);
        if (fresh == nullptr || *fresh == nullptr) {
            DisposHandle(fresh);
            return pcdStatusNoMemory;
        }
        std::memcpy(*fresh, *table, size_t(count));
        std::memset(*fresh + count, (*table)[count - 1], size_t(kLutEntries - count));
    }
    if (c->lutHandle != nullptr && c->lutHandle != builtInLut()) DisposHandle(c->lutHandle);
    c->lutHandle = fresh;
    c->lutSize = fresh != nullptr ? count : 0;
    return pcdStatusOk;
}

PCDstatus pcdGetLutHandle(Handle colors, Handle *table, int16_t *count) {
    if (!validHandle(colors) || table == nullptr) return pcdStatusBadArgument;
    const PCDcolorRec *c = colorRec(colors);
    if (c->lutHandle == nullptr || c->lutHandle == builtInLut() || *c->lutHandle == nullptr) {
        *table = nullptr;
        return pcdStatusOk;
    }
    if (count == nullptr) return pcdStatusBadArgument;
    const int16_t n = c->lutSize < 1 ? 1 : c->lutSize > kLutEntries ? kLutEntries : c->lutSize;
    Handle copy = NewHandle(n);
    if (copy == nullptr || *copy == nullptr) {
        DisposHandle(copy);
        return pcdStatusNoMemory;
    }
    std::memcpy(*copy, *c->lutHandle, size_t(n));
    *table = copy;
    *count = n;
    return pcdStatusOk;
}

// ------------------------------------------------------------ Exported settings calls

PCDstatus PCDgetColorButtons(PCDimage image, int16_t buttons[7]) {
    return pcdGetColorButtons(colorsOfImage(image), buttons);
}

PCDstatus PCDsetColorButtons(PCDimage image, const int16_t buttons[7]) {
    return pcdSetColorButtons(colorsOfImage(image), buttons);
}

PCDstatus PCDOgetColorButtons(PCDoverview overview, int16_t buttons[7]) {
    return pcdGetColorButtons(colorsOfOverview(overview), buttons);
}

PCDstatus PCDOsetColorButtons(PCDoverview overview, const int16_t buttons[7]) {
    return pcdSetColorButtons(colorsOfOverview(overview), buttons);
}

PCDstatus PCDsetLutHandle(PCDimage image, Handle table, int16_t count) {
    return pcdSetLutHandle(colorsOfImage(image), table, count);
}

PCDstatus PCDgetLutHandle(PCDimage image, Handle *table, int16_t *count) {
    return pcdGetLutHandle(colorsOfImage(image), table, count);
}

PCDstatus PCDOsetLutHandle(PCDoverview overview, Handle table, int16_t count) {
    return pcdSetLutHandle(colorsOfOverview(overview), table, count);
}

PCDstatus PCDOgetLutHandle(PCDoverview overview, Handle *table, int16_t *count) {
    return pcdGetLutHandle(colorsOfOverview(overview), table, count);
}
