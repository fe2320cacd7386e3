// Interpolation kernels: the documented examples, and a property test that
// runs each step over many rectangles of a small picture and compares every
// position it must leave (grid positions and edge carries) with a
// whole-picture reference written here, independent of the kernels.
#include "kernellevels.h"
#include "pcdpriv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

// ------------------------------------------------------------ Chroma rows

std::vector<uint8_t> expandedRef(const std::vector<uint8_t> &s) {
    const int half = int(s.size());
    std::vector<uint8_t> out(2 * half);
    for (int j = 0; j < half; ++j) {
        out[2 * j] = s[j];
        out[2 * j + 1] = j + 1 < half ? uint8_t((s[j] + s[j + 1] + 1) >> 1) : s[j];
    }
    return out;
}

TEST(ExpandChroma, MatchesRuleAndRepeatsLastSample) {
    std::mt19937 rng(3);
    for (int width : {2, 4, 192, 384, 768}) {
        std::vector<uint8_t> s(width / 2);
        for (auto &v : s) v = uint8_t(rng());
        std::vector<uint8_t> row(width, 0xEE);
        std::copy(s.begin(), s.end(), row.begin() + width / 2);
        PCDexpandChroma(row.data(), int16_t(width));
        EXPECT_EQ(row, expandedRef(s)) << "width " << width;
    }
    std::vector<uint8_t> row{0, 0, 0, 0, 10, 21, 255, 0};
    PCDexpandChroma(row.data(), 8);
    EXPECT_EQ(row, (std::vector<uint8_t>{10, 16, 21, 138, 255, 128, 0, 0}));
}

TEST(VerticalInterp, MeansOfEvenSamplesFromBeforeTheCall) {
    std::mt19937 rng(5);
    for (int width : {4, 192, 768}) {
        std::vector<uint8_t> cur(width), next(width);
        for (auto &v : cur) v = uint8_t(rng());
        for (auto &v : next) v = uint8_t(rng());
        std::vector<uint8_t> want(width);
        for (int i = 0; i + 3 < width; i += 2) {
            want[i] = uint8_t((cur[i] + next[i] + 1) >> 1);
            want[i + 1] = uint8_t((cur[i] + next[i] + cur[i + 2] + next[i + 2] + 2) >> 2);
        }
        want[width - 2] = want[width - 1] = uint8_t((cur[width - 2] + next[width - 2] + 1) >> 1);
        const auto nextBefore = next;
        PCDverticalInterp(cur.data(), next.data(), int16_t(width));
        EXPECT_EQ(cur, want) << "width " << width;
        EXPECT_EQ(next, nextBefore);
    }
}

// -------------------------------------------------- Hand-worked examples

TEST(KernelExamples, InterpEven2by2) {
    // Row 10..20, e = 2: even columns 10..50, column 19 carries 60.
    std::vector<uint8_t> row(10, 0);
    for (int i = 0; i < 5; ++i) row[2 * i] = uint8_t(10 * (i + 1));
    row[9] = 60;
    PCDinterpEven2by2(row.data(), 1, 10, 20, 2);
    EXPECT_EQ(row, (std::vector<uint8_t>{10, 15, 20, 25, 30, 35, 40, 45, 50, 55}));

    // e = 8, left 13: 13..15 carry the new position 12.
    std::vector<uint8_t> r13(16, 0);  // columns 13..28
    r13[0] = r13[1] = r13[2] = 100;   // carry of old column 8
    r13[3] = 200;                     // old column 16
    r13[11] = 50;                     // old column 24
    r13[12] = r13[13] = r13[14] = r13[15] = 30;  // carry of old column 32
    PCDinterpEven2by2(r13.data(), 1, 13, 29, 8);
    EXPECT_EQ(r13[0], 150);
    EXPECT_EQ(r13[1], 150);
    EXPECT_EQ(r13[2], 150);
    EXPECT_EQ(r13[3], 200);
    EXPECT_EQ(r13[7], 125);  // column 20
    EXPECT_EQ(r13[11], 50);
    EXPECT_EQ(r13[12], 30);  // 25..27 lie between grid columns: untouched
    EXPECT_EQ(r13[15], 40);  // new column 28, from 24 and the carried 32

    // e = 8, left 9: 9..11 carry old position 8 and stay.
    std::vector<uint8_t> r9(16, 0);  // columns 9..24
    r9[0] = r9[1] = r9[2] = 7;
    r9[7] = 77;  // old column 16
    for (int i = 8; i < 16; ++i) r9[i] = 99;  // carry of old column 24
    PCDinterpEven2by2(r9.data(), 1, 9, 25, 8);
    EXPECT_EQ(r9[0], 7);
    EXPECT_EQ(r9[1], 7);
    EXPECT_EQ(r9[2], 7);
    EXPECT_EQ(r9[3], 42);  // column 12
    EXPECT_EQ(r9[11], 88);  // column 20
}

TEST(KernelExamples, InterpOdd2by2AnyDestination) {
    const std::vector<uint8_t> upper{0, 9, 255, 9}, lower{255, 9, 255, 9};
    for (int dest = 0; dest < 3; ++dest) {
        std::vector<uint8_t> up = upper, lo = lower, sep(4, 1);
        uint8_t *d = dest == 0 ? sep.data() : dest == 1 ? up.data() : lo.data();
        PCDinterpOdd2by2(d, up.data(), lo.data(), 1, 0, 4, 2);
        EXPECT_EQ(d[0], 128) << dest;
        EXPECT_EQ(d[1], 191) << dest;
        EXPECT_EQ(d[2], 255) << dest;
        EXPECT_EQ(d[3], (510 + 18 + 2) >> 2) << dest;  // from column 2 and the carried 4
    }
}

TEST(KernelExamples, Interp4by4Cell) {
    // f = 2: one cell 0..4 wide, corners P00 = P01 = P10 = 0, P11 = 255.
    // Rows 0..4, columns 0..4 with column 4 and row 4 the next samples.
    std::vector<uint8_t> plane(5 * 5, 0);
    plane[4 * 5 + 4] = 255;
    PCDinterp4by4(plane.data(), 5, 1, 0, 5, 2);
    EXPECT_EQ(plane[1 * 5 + 1], 16);
    EXPECT_EQ(plane[1 * 5 + 3], 48);
    EXPECT_EQ(plane[3 * 5 + 3], 143);
    EXPECT_EQ(plane[2 * 5 + 2], 64);
    EXPECT_EQ(plane[4 * 5 + 3], 0);  // the lower sample row is not written
}

TEST(KernelExamples, One4by4PhaseFourKeepsOldColumns) {
    // f = 4 (u = 2, old spacing 8), columns 3..21: 3..7 carry old 0, 8 and 16
    // old, 17..20 new or carries, 21 carries new column 22.
    std::vector<uint8_t> row(19);
    for (auto &v : row) v = 0xAB;
    for (int x = 3; x < 8; ++x) row[x - 3] = 40;
    row[8 - 3] = 80;
    row[16 - 3] = 120;
    for (int x = 17; x < 22; ++x) row[x - 3] = 200;  // carry of old column 24
    const auto before = row;
    PCDone4by4(row.data(), nullptr, row.data(), 1, 3, 22, 4, 4);
    EXPECT_EQ(row[8 - 3], before[8 - 3]);
    EXPECT_EQ(row[16 - 3], before[16 - 3]);
    EXPECT_EQ(row[3 - 3], (3 * 40 + 80 + 2) >> 2);  // carries new column 2
    EXPECT_EQ(row[10 - 3], (3 * 80 + 120 + 2) >> 2);
    EXPECT_EQ(row[18 - 3], (3 * 120 + 200 + 2) >> 2);
    EXPECT_EQ(row[21 - 3], (1 * 120 + 3 * 200 + 2) >> 2);  // carries column 22
}

TEST(KernelExamples, ClearItInterleaved) {
    // 6 x 5 picture of 3-byte pixels; clear rows 1..3, columns 2..4.
    std::vector<uint8_t> buf(5 * 18, 0x5A);
    const PCDrect r{1, 2, 4, 5};
    ASSERT_EQ(PCDclearIt(buf.data() + 1 * 18 + 2 * 3, 3, 18, 1, &r, 3), 0);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
            for (int k = 0; k < 3; ++k) {
                const bool in = y >= 1 && y < 4 && x >= 2 && x < 5;
                EXPECT_EQ(buf[y * 18 + x * 3 + k], in ? 0 : 0x5A) << y << "," << x << "," << k;
            }
    EXPECT_EQ(PCDclearIt(buf.data(), 3, 18, 1, &r, 0), 0);
    EXPECT_EQ(PCDclearIt(buf.data(), 3, 18, 1, nullptr, 1), pcdStatusBadArgument);
    EXPECT_EQ(PCDlinear2(buf.data(), 3, 18, nullptr, 4), pcdStatusBadArgument);
}

TEST(KernelArguments, UnusualFactorsActLikeTheSmallestAndBadOnesWriteNothing) {
    std::mt19937 rng(9);
    std::vector<uint8_t> src(40);
    for (auto &v : src) v = uint8_t(rng());
    // Factors other than 4 and 8 behave like 2 in the row and band kernels.
    for (int16_t odd : {0, 1, 3, 16, -2}) {
        auto a = src, b = src;
        PCDinterpEven2by2(a.data(), 1, 3, 37, odd);
        PCDinterpEven2by2(b.data(), 1, 3, 37, 2);
        EXPECT_EQ(a, b) << odd;
        a = src, b = src;
        PCDone4by4(a.data(), src.data(), src.data() + 1, 1, 3, 37, odd, 2);
        PCDone4by4(b.data(), src.data(), src.data() + 1, 1, 3, 37, 2, 2);
        EXPECT_EQ(a, b) << odd;
    }
    // Out-of-range phases and counts, null rows, empty or negative spans.
    struct Bad {
        const char *name;
        std::function<void(uint8_t *)> call;
    };
    const Bad bad[] = {
        {"phase 5", [](uint8_t *p) { PCDone4by4(p, p, p + 1, 1, 0, 40, 2, 5); }},
        {"phase -1", [](uint8_t *p) { PCDone4by4(p, p, p + 1, 1, 0, 40, 2, -1); }},
        {"null upper", [](uint8_t *p) { PCDone4by4(p, nullptr, p, 1, 0, 40, 2, 2); }},
        {"count 5", [](uint8_t *p) { PCDpartial4by4(p, 1, 1, 0, 8, 2, 5, 0); }},
        {"count -1", [](uint8_t *p) { PCDpartial4by4(p, 1, 1, 0, 8, 2, -1, 1); }},
        {"empty span", [](uint8_t *p) { PCDinterpEven2by2(p, 1, 9, 9, 2); }},
        {"reversed span", [](uint8_t *p) { PCDinterpOdd2by2(p, p, p, 1, 20, 4, 2); }},
        {"negative left", [](uint8_t *p) { PCDinterp4by4(p, 1, 1, -4, 4, 2); }},
        {"null lower", [](uint8_t *p) { PCDinterpOdd2by2(p, p, nullptr, 1, 0, 8, 2); }},
    };
    for (const auto &c : bad) {
        auto buf = src;
        c.call(buf.data());
        EXPECT_EQ(buf, src) << c.name;
    }
}

// ------------------------------------------------------- Property test

constexpr int kW = 160, kH = 96;  // the picture: multiples of every old spacing

// Which grid position of spacing s pixel p of [lo, hi) holds: itself on the
// grid, the grid position before lo for the leading edge pixels, the one
// after the last grid position inside for the trailing ones; -1 for pixels
// between two grid positions inside.
int standsFor(int p, int lo, int hi, int s) {
    const int first = (lo + s - 1) / s * s, last = (hi - 1) / s * s;
    if (p < first) return lo / s * s;
    if (p > last) return last + s;
    return p % s == 0 ? p : -1;
}

// Values of the old grid (spacing E) over the whole picture, and the new
// grid (spacing E / ratio) by the reference rule. Beyond the right and
// bottom edges the last old sample stands in.
struct Reference {
    int E, ratio;
    std::vector<uint8_t> old;  // kW x kH, only grid positions used

    int oldAt(int y, int x) const {
        y = std::min(y, kH - E);
        x = std::min(x, kW - E);
        return old[size_t(y) * kW + x];
    }
    int newAt(int y, int x) const {
        const int u = E / ratio;
        const int y0 = y / E * E, x0 = x / E * E;
        const int i = (y - y0) / u, j = (x - x0) / u;
        const int R = ratio;
        const int p00 = oldAt(y0, x0), p01 = oldAt(y0, x0 + E);
        const int p10 = oldAt(y0 + E, x0), p11 = oldAt(y0 + E, x0 + E);
        if (R == 2) {
            if (i == 0 && j == 0) return p00;
            if (i == 0) return (p00 + p01 + 1) >> 1;
            if (j == 0) return (p00 + p10 + 1) >> 1;
            return (p00 + p01 + p10 + p11 + 2) >> 2;
        }
        return ((R - i) * (R - j) * p00 + (R - i) * j * p01 + i * (R - j) * p10 + i * j * p11 + 8) >>
               4;
    }
};

// A buffer layout for a rectangle: plane k of pixel (dy, dx) at
// base + dy * rowStep + dx * colStep + k * planeStep. Layouts with several
// planes run the kernels over all of them at once where a kernel takes
// planes (each plane with a picture of its own); bytes of no stepped plane
// (row padding, the first byte of each pixel of "two of three") must stay.
struct Layout {
    const char *name;
    int32_t colStep, rowStep, base;
    int planes;
    int32_t planeStep;
    size_t size;
};

constexpr int kLayoutKinds = 11;

Layout makeLayout(int kind, int w, int h) {
    Layout l{};
    switch (kind) {
        case 0: l = {"rows", 1, w, 0, 1, 0, 0}; break;
        case 1: l = {"interleaved+pad", 3, 3 * w + 7, 0, 1, 0, 0}; break;
        case 2: l = {"mirrored", -1, w + 3, w - 1, 1, 0, 0}; break;
        case 3: l = {"columns", h + 2, 1, 0, 1, 0, 0}; break;
        case 4: l = {"upside-down", 3, -(3 * w + 1), (h - 1) * (3 * w + 1), 1, 0, 0}; break;
        case 5: l = {"pixels", 3, 3 * w + 5, 0, 3, 1, 0}; break;
        case 6: l = {"mirrored pixels", -3, 3 * w, 3 * (w - 1), 3, 1, 0}; break;
        case 7: l = {"planar", 1, w + 1, 0, 3, h * (w + 1) + 5, 0}; break;
        case 8: l = {"two of three", 3, 3 * w + 2, 1, 2, 1, 0}; break;
        case 9: l = {"mirrored two of three", -3, 3 * w, 3 * (w - 1) + 1, 2, 1, 0}; break;
        default: l = {"half-turned pixels", -3, -3 * w, (h - 1) * 3 * w + 3 * (w - 1), 3, 1, 0}; break;
    }
    int32_t maxOff = 0;
    for (int dy : {0, h - 1})
        for (int dx : {0, w - 1})
            maxOff = std::max(maxOff, l.base + dy * l.rowStep + dx * l.colStep +
                                          (l.planes - 1) * l.planeStep);
    l.size = size_t(maxOff) + 1 + (kind == 8 || kind == 9 ? 1 : 0);
    return l;
}

using StepRunner = std::function<void(uint8_t *start, const Layout &, const PCDrect &)>;

struct StepCase {
    const char *name;
    int E, ratio, f;  // old spacing, ratio, minimum size 2f
    StepRunner run;
};

// Runs the step over a rectangle set up with the old grid and its carries
// (plane k from refs[k]); returns a description of the first mismatch, or "".
std::string checkRect(const StepCase &sc, const std::vector<Reference> &refs, const PCDrect &r,
                      int layoutKind, std::mt19937 &rng) {
    const int w = r.right - r.left, h = r.bottom - r.top;
    const Layout l = makeLayout(layoutKind, w, h);
    std::vector<uint8_t> buf(l.size);
    for (auto &v : buf) v = uint8_t(rng());
    auto at = [&](int y, int x, int k) -> uint8_t & {
        return buf[size_t(l.base + (y - r.top) * l.rowStep + (x - r.left) * l.colStep +
                          k * l.planeStep)];
    };
    for (int k = 0; k < l.planes; ++k)
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) {
                const int gy = standsFor(y, r.top, r.bottom, sc.E);
                const int gx = standsFor(x, r.left, r.right, sc.E);
                if (gy >= 0 && gx >= 0) at(y, x, k) = uint8_t(refs[k].oldAt(gy, gx));
            }
    const auto before = buf;
    sc.run(buf.data() + l.base, l, r);
    const int u = sc.E / sc.ratio;
    std::vector<bool> inRect(buf.size(), false);
    for (int k = 0; k < l.planes; ++k)
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) {
                const size_t off = size_t(&at(y, x, k) - buf.data());
                inRect[off] = true;
                const int gy = standsFor(y, r.top, r.bottom, u);
                const int gx = standsFor(x, r.left, r.right, u);
                const int want = gy >= 0 && gx >= 0 ? refs[k].newAt(gy, gx) : before[off];
                if (buf[off] != want)
                    return "plane " + std::to_string(k) + " pixel (" + std::to_string(y) + "," +
                           std::to_string(x) + ") is " + std::to_string(buf[off]) + ", want " +
                           std::to_string(want) + (gy >= 0 && gx >= 0 ? "" : " (untouched)");
            }
    for (size_t i = 0; i < buf.size(); ++i)
        if (!inRect[i] && buf[i] != before[i]) return "wrote outside the rectangle's planes";
    return "";
}

// The 2x step over a rectangle with the row kernels, one plane at a time:
// new rows first (those computed in place from their own carried values
// last), then the rows of old positions.
void rowKernels2xPlane(uint8_t *start, const Layout &l, const PCDrect &r, int e) {
    const int u = e / 2;
    auto row = [&](int y) { return start + (y - r.top) * l.rowStep; };
    auto pix = [&](int g) { return std::min(std::max(g, int(r.top)), r.bottom - 1); };
    std::vector<int> oldRows, newRows, inPlace;
    for (int y = r.top; y < r.bottom; ++y) {
        const int g = standsFor(y, r.top, r.bottom, u);
        if (g < 0) continue;
        if (g % e == 0) {
            oldRows.push_back(y);
            continue;
        }
        const bool self = pix(g - u) == y || pix(g + u) == y;
        (self ? inPlace : newRows).push_back(y);
    }
    newRows.insert(newRows.end(), inPlace.begin(), inPlace.end());
    for (int y : newRows) {
        const int g = standsFor(y, r.top, r.bottom, u);
        PCDinterpOdd2by2(row(y), row(pix(g - u)), row(pix(g + u)), l.colStep, r.left, r.right,
                         int16_t(e));
    }
    for (int y : oldRows) PCDinterpEven2by2(row(y), l.colStep, r.left, r.right, int16_t(e));
}

void rowKernels2x(uint8_t *start, const Layout &l, const PCDrect &r, int e) {
    for (int k = 0; k < l.planes; ++k) rowKernels2xPlane(start + k * l.planeStep, l, r, e);
}

// PCDlinear2 over the layout's planes: all at once when there are several.
void linear2(uint8_t *start, const Layout &l, const PCDrect &r, int16_t f) {
    const PCDstatus st =
        l.planes == 1 ? PCDlinear2(start, l.colStep, l.rowStep, &r, f)
                      : PCDlinear2Planes(start, l.colStep, l.rowStep, l.planeStep,
                                         int16_t(l.planes), &r, f);
    ASSERT_EQ(st, 0);
}

// The 4x step over a rectangle with the band kernels, in the order of the
// interpolated road: leading carry rows, the partial band at the top, whole
// bands, trailing carry rows, the partial band at the bottom. Several planes
// go through the kernels that take planes, one plane through the others.
void bandKernels4x(uint8_t *start, const Layout &l, const PCDrect &r, int f) {
    const int u = f / 2, P = 2 * f;
    const int32_t ps = l.planeStep;
    const int16_t np = int16_t(l.planes), ff = int16_t(f);
    auto row = [&](int y) { return start + (y - r.top) * l.rowStep; };
    auto one = [&](uint8_t *d, const uint8_t *a, const uint8_t *b, int phase) {
        if (np == 1)
            PCDone4by4(d, a, b, l.colStep, r.left, r.right, ff, int16_t(phase));
        else
            PCDone4by4Planes(d, a, b, l.colStep, r.left, r.right, ff, int16_t(phase), ps, np);
    };
    auto partial = [&](uint8_t *d, int count, int atTop) {
        if (np == 1)
            PCDpartial4by4(d, l.rowStep, l.colStep, r.left, r.right, ff, int16_t(count),
                           int16_t(atTop));
        else
            PCDpartial4by4Planes(d, l.rowStep, l.colStep, r.left, r.right, ff, int16_t(count),
                                 int16_t(atTop), ps, np);
    };
    auto band = [&](uint8_t *d) {
        if (np == 1)
            PCDinterp4by4(d, l.rowStep, l.colStep, r.left, r.right, ff);
        else
            PCDinterp4by4Planes(d, l.rowStep, l.colStep, r.left, r.right, ff, ps, np);
    };
    const int firstU = (r.top + u - 1) / u * u, lastU = (r.bottom - 1) / u * u;
    const int s1 = (r.top + P - 1) / P * P, sLast = (r.bottom - 1) / P * P;
    const int gFirst = r.top / u * u;
    for (int y = r.top; y < firstU; ++y) one(row(y), row(y), row(s1), (gFirst % P) / u);
    if (firstU < s1) partial(row(firstU), (s1 - firstU) / u, 1);
    for (int y = s1; y + P <= sLast; y += P) band(row(y));
    for (int y = lastU + 1; y < r.bottom; ++y)
        one(row(y), row(sLast), row(y), (lastU + u - sLast) / u);
    partial(row(sLast), (lastU - sLast) / u, 0);
}

// Rectangles of the picture: every phase modulo 16 of top and bottom (and,
// by the random draw, of left and right), sizes from the minimum up to the
// whole picture, often touching the picture's edges.
std::vector<PCDrect> rectangles(int minSize, std::mt19937 &rng) {
    std::vector<PCDrect> out;
    auto pick = [&](int extent, int phaseLo, int phaseHi, int &lo, int &hi) {
        for (int tries = 0; tries < 100; ++tries) {
            const int a = int(rng() % (extent / 16)) * 16 + phaseLo;
            int b = int(rng() % (extent / 16 + 1)) * 16 + phaseHi;
            if (rng() % 6 == 0) b = extent;
            if (b > extent || b - a < minSize) continue;
            lo = a, hi = b;
            return true;
        }
        return false;
    };
    for (int tp = 0; tp < 16; ++tp)
        for (int bp = 0; bp < 16; ++bp) {
            int t, b, le, ri;
            if (!pick(kH, rng() % 5 == 0 ? 0 : tp, bp, t, b)) continue;
            if (!pick(kW, int(rng() % 16), int(rng() % 16), le, ri)) continue;
            out.push_back(PCDrect{int16_t(t), int16_t(le), int16_t(b), int16_t(ri)});
        }
    out.push_back(PCDrect{0, 0, kH, kW});
    out.push_back(PCDrect{int16_t(kH - minSize), int16_t(kW - minSize), kH, kW});
    return out;
}

void PrintTo(const StepCase &sc, std::ostream *os) { *os << sc.name; }

class StepProperty : public ::testing::TestWithParam<StepCase> {};

// Each rectangle in two layouts, at every kernel level the processor has:
// every path must give the reference bytes.
TEST_P(StepProperty, RectanglesMatchWholePicture) {
    const StepCase &sc = GetParam();
    std::mt19937 rng(uint32_t(sc.E * 31 + sc.ratio * 7 + sc.f));
    std::vector<Reference> refs;
    for (int k = 0; k < 3; ++k) {
        refs.push_back(Reference{sc.E, sc.ratio, std::vector<uint8_t>(size_t(kW) * kH)});
        for (auto &v : refs.back().old) v = uint8_t(rng());
    }
    const auto rects = rectangles(2 * sc.f, rng);
    ASSERT_GT(rects.size(), 200u);
    int failures = 0;
    atEveryKernelLevel([&](PCDkernelLevel level) {
        for (size_t i = 0; i < rects.size() && failures < 5; ++i) {
            const PCDrect &r = rects[i];
            for (int kind : {int(i % kLayoutKinds), int((i + 5) % kLayoutKinds)}) {
                const std::string err = checkRect(sc, refs, r, kind, rng);
                if (err.empty()) continue;
                ++failures;
                ADD_FAILURE() << sc.name << ", " << kernelLevelName(level)
                              << " rect (" << r.top << "," << r.left << "," << r.bottom << ","
                              << r.right << ") layout " << makeLayout(kind, 1, 1).name << ": "
                              << err;
            }
        }
    });
}

const StepCase kSteps[] = {
    {"linear2 f4 (4Base to 16Base positions)", 2, 2, 4,
     [](uint8_t *s, const Layout &l, const PCDrect &r) { linear2(s, l, r, 4); }},
    {"linear2 f8", 4, 2, 8, [](uint8_t *s, const Layout &l, const PCDrect &r) { linear2(s, l, r, 8); }},
    {"row kernels e2", 2, 2, 2, [](uint8_t *s, const Layout &l, const PCDrect &r) { rowKernels2x(s, l, r, 2); }},
    {"row kernels e4", 4, 2, 4, [](uint8_t *s, const Layout &l, const PCDrect &r) { rowKernels2x(s, l, r, 4); }},
    {"row kernels e8", 8, 2, 8, [](uint8_t *s, const Layout &l, const PCDrect &r) { rowKernels2x(s, l, r, 8); }},
    {"4x f2", 4, 4, 2, [](uint8_t *s, const Layout &l, const PCDrect &r) { bandKernels4x(s, l, r, 2); }},
    {"4x f4", 8, 4, 4, [](uint8_t *s, const Layout &l, const PCDrect &r) { bandKernels4x(s, l, r, 4); }},
    {"4x f8", 16, 4, 8, [](uint8_t *s, const Layout &l, const PCDrect &r) { bandKernels4x(s, l, r, 8); }},
};

INSTANTIATE_TEST_SUITE_P(Kernels, StepProperty, ::testing::ValuesIn(kSteps),
                         [](const ::testing::TestParamInfo<StepCase> &info) {
                             std::string out;
                             for (char c : std::string(info.param.name))
                                 if (std::isalnum(static_cast<unsigned char>(c))) out += c;
                             return out;
                         });

}  // namespace
