// The reference reconstruction: whole planes rebuilt with the format's
// arithmetic rules, independent of the toolkit's in-place kernels.
// Test data generation runs in every test program: keep it optimised in
// unoptimised (sanitizer) builds too.
#if defined(__GNUC__) && !defined(__clang__) && !defined(__OPTIMIZE__)
#pragma GCC optimize("O2")
#endif
#include <stdexcept>

#include "writerpriv.h"

#if __has_include("refcolor.h")
#include "refcolor.h"
// Lets delivered() convert format 11 to RGB; without it that branch is left out and the samples
// stay Y, C1, C2.
#define PCDTEST_HAVE_REFCOLOR 1
#endif

namespace pcdtest {
namespace detail {

// Copies the samples, so the caller can change the result and leave p as it was.
Plane planeOf(const Planes &p, int which) {
    Plane out;
    out.w = p.width;
    out.h = p.height;
    out.v = which == 0 ? p.y : which == 1 ? p.c1 : p.c2;
    return out;
}

// Takes the planes by value and moves their samples out. The size comes from y alone, so both
// chroma planes must already have that size.
Planes planesOf(Plane y, Plane c1, Plane c2) {
    Planes out;
    out.width = y.w;
    out.height = y.h;
    out.y = std::move(y.v);
    out.c1 = std::move(c1.v);
    out.c2 = std::move(c2.v);
    return out;
}

// Each output sample is the mean of a 2x2 block, with halves rounded up: 10, 10, 11, 11 gives 44
// >> 2 = 11. An odd last row or column of p is dropped.
Plane halved(const Plane &p) {
    Plane out(p.w / 2, p.h / 2);
    for (int r = 0; r < out.h; r++) {
        const uint8_t *a = &p.v[size_t(2 * r) * p.w];
        const uint8_t *b = a + p.w;
        uint8_t *o = &out.v[size_t(r) * out.w];
        for (int c = 0; c < out.w; c++) o[c] = uint8_t((a[2 * c] + a[2 * c + 1] + b[2 * c] + b[2 * c + 1] + 2) >> 2);
    }
    return out;
}

Plane doubled(const Plane &p) {
    Plane out(p.w * 2, p.h * 2);
    const int w = p.w;
    for (int r = 0; r < p.h; r++) {
        const uint8_t *a = &p.v[size_t(r) * w];
        // The last row serves as its own lower neighbour, so nothing is read past the plane.
        const uint8_t *b = &p.v[size_t(r + 1 < p.h ? r + 1 : r) * w];
        uint8_t *even = &out.v[size_t(2 * r) * out.w];
        uint8_t *odd = even + out.w;
        for (int c = 0; c + 1 < w; c++) {
            unsigned p00 = a[c], p01 = a[c + 1], p10 = b[c], p11 = b[c + 1];
            even[2 * c] = uint8_t(p00);
            even[2 * c + 1] = uint8_t((p00 + p01 + 1) >> 1);
            odd[2 * c] = uint8_t((p00 + p10 + 1) >> 1);
            // The four samples are summed and rounded once. For 10, 13 over 20, 21 this gives 66
            // >> 2 = 16, whereas averaging the two rounded row means, 12 and 21, would give 17.
            odd[2 * c + 1] = uint8_t((p00 + p01 + p10 + p11 + 2) >> 2);
        }
        // The last column stands in for the one beyond the right edge.
        unsigned p00 = a[w - 1], p10 = b[w - 1];
        even[2 * w - 2] = even[2 * w - 1] = uint8_t(p00);
        odd[2 * w - 2] = odd[2 * w - 1] = uint8_t((p00 + p10 + 1) >> 1);
    }
    return out;
}

// Bilinear 4x enlargement: the four weights add up to 16 and the 8 rounds halves up. Stored
// samples survive unchanged at i = j = 0. With p00 = 10 and p01 = 20, i = 0 and j = 1 give (120 +
// 80 + 8) >> 4 = 13. In the last row and column the edge sample is its own neighbour.
Plane quadrupled(const Plane &p) {
    Plane out(p.w * 4, p.h * 4);
    for (int r = 0; r < p.h; r++) {
        const uint8_t *a = &p.v[size_t(r) * p.w];
        const uint8_t *b = &p.v[size_t(r + 1 < p.h ? r + 1 : r) * p.w];
        for (int c = 0; c < p.w; c++) {
            int n = c + 1 < p.w ? c + 1 : c;
            int p00 = a[c], p01 = a[n], p10 = b[c], p11 = b[n];
            for (int i = 0; i < 4; i++) {
                uint8_t *o = &out.v[size_t(4 * r + i) * out.w + 4 * c];
                for (int j = 0; j < 4; j++)
                    o[j] = uint8_t(((4 - i) * (4 - j) * p00 + (4 - i) * j * p01 + i * (4 - j) * p10 + i * j * p11 + 8) >> 4);
            }
        }
    }
    return out;
}

// One stored half-width chroma row expanded to full width.
static std::vector<uint8_t> expandedRow(const Plane &c, int k) {
    int half = c.w, w = 2 * c.w;
    std::vector<uint8_t> e(static_cast<size_t>(w));
    const uint8_t *s = &c.v[size_t(k) * half];
    for (int j = 0; j + 1 < half; j++) {
        e[2 * j] = s[j];
        e[2 * j + 1] = uint8_t((s[j] + s[j + 1] + 1) >> 1);
    }
    // The last sample has no right neighbour and is repeated: a row of 10, 13 becomes 10, 12, 13,
    // 13.
    e[w - 2] = e[w - 1] = s[half - 1];
    return e;
}

// The odd row between two expanded pair rows (reads their even positions).
static std::vector<uint8_t> betweenRows(const std::vector<uint8_t> &cur, const std::vector<uint8_t> &next) {
    int w = int(cur.size());
    std::vector<uint8_t> v(cur.size());
    // The even positions hold stored samples; the odd ones are already rounded, and averaging them
    // would round twice. The loop stops before the last pair, as i + 2 would lie past the end
    // there.
    for (int i = 0; i + 4 <= w; i += 2) {
        v[i] = uint8_t((cur[i] + next[i] + 1) >> 1);
        v[i + 1] = uint8_t((cur[i] + next[i] + cur[i + 2] + next[i + 2] + 2) >> 2);
    }
    v[w - 2] = v[w - 1] = uint8_t((cur[w - 2] + next[w - 2] + 1) >> 1);
    return v;
}

// The chroma planes have half the width and height of y, whose height must be even. The result
// equals doubled() on each chroma plane, last row included, because (2a + 2b + 2) >> 2 is the same
// as (a + b + 1) >> 1.
Planes baseReaderPicture(const Plane &y, const Plane &c1, const Plane &c2) {
    Planes out(y.w, y.h);
    out.y = y.v;
    const Plane *chroma[2] = {&c1, &c2};
    for (int p = 0; p < 2; p++) {
        std::vector<uint8_t> &dst = p == 0 ? out.c1 : out.c2;
        for (int k = 0; k < y.h / 2; k++) {
            std::vector<uint8_t> cur = expandedRow(*chroma[p], k);
            std::copy(cur.begin(), cur.end(), dst.begin() + long(size_t(2 * k) * y.w));
            // The last odd row has no pair row below it and repeats the current one; expanding row
            // k + 1 there would read past the plane.
            std::vector<uint8_t> odd = 2 * k + 1 == y.h - 1 ? cur : betweenRows(cur, expandedRow(*chroma[p], k + 1));
            std::copy(odd.begin(), odd.end(), dst.begin() + long(size_t(2 * k + 1) * y.w));
        }
    }
    return out;
}

// Changes predicted as well as returning the residuals: afterwards it holds prediction plus
// residual, which is what a decoder arrives at, not the target. Where clampResidual cuts a
// difference, the rest stays in predicted as an error. Both planes must have the same size.
std::vector<int8_t> residualsAgainst(const Plane &target, Plane &predicted) {
    std::vector<int8_t> r(target.v.size());
    const uint8_t *t = target.v.data();
    uint8_t *p = predicted.v.data();
    int8_t *o = r.data();
    for (size_t i = 0, n = r.size(); i < n; i++) {
        int d = clampResidual(int(t[i]) - p[i]);
        o[i] = int8_t(d);
        p[i] = uint8_t(clampByte(p[i] + d));
    }
    return r;
}

}  // namespace detail

using namespace detail;

Planes interpolated2x(const Planes &lower) {
    return planesOf(doubled(planeOf(lower, 0)), doubled(planeOf(lower, 1)), doubled(planeOf(lower, 2)));
}

// Bit 4 is the quarter turn, bit 1 reverses the output rows and bit 2 the output columns, so 3 is
// a half turn. The reversals act on the turned picture. For a 192x128 picture, transform 4 gives
// 128x192, and its top left pixel is stored row 0, column 191; with transform 5 it is stored row
// 0, column 0.
Planes turned(const Planes &stored, int transform) {
    bool quarter = (transform & 4) != 0;
    int w = quarter ? stored.height : stored.width;
    int h = quarter ? stored.width : stored.height;
    Planes out(w, h);
    for (int r = 0; r < h; r++) {
        int rr = (transform & 1) ? h - 1 - r : r;
        for (int c = 0; c < w; c++) {
            int cc = (transform & 2) ? w - 1 - c : c;
            // The quarter turn counter-clockwise: turned (r, c) is stored (c, W - 1 - r).
            int sr = quarter ? cc : rr;
            int sc = quarter ? stored.width - 1 - rr : cc;
            size_t from = size_t(sr) * stored.width + sc, to = size_t(r) * w + c;
            out.y[to] = stored.y[from];
            out.c1[to] = stored.c1[from];
            out.c2[to] = stored.c2[from];
        }
    }
    return out;
}

std::vector<uint8_t> delivered(const Pack &pack, int res, int format, int transform) {
    if (res < 1 || res > 6 || transform < 0 || transform > 7) throw std::invalid_argument("delivered: resolution or transform");
    if (format != 10 && format != 11 && format != 12) throw std::invalid_argument("delivered: format");
    const Planes *stored = &pack.reference[size_t(res)];
    Planes computed;
    // Resolution 6 is rebuilt from 5 when the pack was made without it. The result lives in
    // computed, declared outside this block so that stored stays valid below.
    if (stored->width == 0 && res == 6 && pack.reference[5].width != 0) {
        computed = interpolated2x(pack.reference[5]);
        stored = &computed;
    }
    if (stored->width == 0) throw std::invalid_argument("delivered: the pack does not hold that resolution");
    Planes t = turned(*stored, transform);
    size_t n = t.y.size();
    // Luminance alone is one byte per pixel, so it leaves before the 3-byte buffer is made.
    if (format == 10) return t.y;
    std::vector<uint8_t> out(3 * n);
    for (size_t i = 0; i < n; i++) {
        if (format == 11) {
#ifdef PCDTEST_HAVE_REFCOLOR
            referenceYccToRgb(t.y[i], t.c1[i], t.c2[i], &out[3 * i]);
            continue;
#endif
        }
        out[3 * i] = t.y[i];
        out[3 * i + 1] = t.c1[i];
        out[3 * i + 2] = t.c2[i];
    }
    return out;
}

}  // namespace pcdtest
