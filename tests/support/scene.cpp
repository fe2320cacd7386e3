// Deterministic synthetic scenes: smooth areas, hard edges, fine detail and
// noise, laid out by a seed and scaled to any picture size.
// Test data generation runs in every test program: keep it optimised in
// unoptimised (sanitizer) builds too.
#if defined(__GNUC__) && !defined(__clang__) && !defined(__OPTIMIZE__)
#pragma GCC optimize("O2")
#endif
#include <algorithm>
#include <cmath>

#include "writerpriv.h"

namespace pcdtest {

namespace {

using detail::mix;

struct Shape {
    int x0, y0, x1, y1;  // box
    int dy, dc1, dc2;    // offsets inside
    bool disc;
};

}  // namespace

Planes syntheticScene(int width, int height, uint32_t seed) {
    Planes out(width, height);
    uint32_t state = mix(seed * 0x9e3779b9U + 1);
    auto next = [&state](int n) {
        state = mix(state + 0x6d2b79f5U);
        return int(state % uint32_t(n));
    };
    // Smooth areas: separable low-frequency waves.
    std::vector<int> wx(static_cast<size_t>(width)), wy(static_cast<size_t>(height)), cx(static_cast<size_t>(width)),
        cy(static_cast<size_t>(height));
    double fx = 1.0 + next(3), fy = 1.0 + next(2), phase = next(628) / 100.0;
    for (int x = 0; x < width; x++) {
        double u = double(x) / width;
        wx[size_t(x)] = int(70 * u + 25 * std::sin(6.2832 * fx * u + phase));
        cx[size_t(x)] = int(20 * std::cos(6.2832 * u + phase));
    }
    for (int y = 0; y < height; y++) {
        double v = double(y) / height;
        wy[size_t(y)] = int(40 * v + 20 * std::cos(6.2832 * fy * v));
        cy[size_t(y)] = int(15 * std::sin(6.2832 * v + phase));
    }
    // Hard edges: a few boxes and discs with their own colour.
    std::vector<Shape> shapes;
    for (int i = 0; i < 5; i++) {
        Shape s;
        int sw = width / 8 + next(width / 4 + 1), sh = height / 8 + next(height / 4 + 1);
        s.x0 = next(width - sw + 1);
        s.y0 = next(height - sh + 1);
        s.x1 = s.x0 + sw;
        s.y1 = s.y0 + sh;
        s.dy = next(161) - 80;
        s.dc1 = next(81) - 40;
        s.dc2 = next(81) - 40;
        s.disc = (i & 1) != 0;
        shapes.push_back(s);
    }
    // Fine detail: a patch of one-pixel stripes and checks; noise: a patch
    // of strong noise, and faint noise everywhere.
    int px0 = next(width / 2), py0 = next(height / 2), px1 = px0 + width / 5, py1 = py0 + height / 5;
    int nx0 = next(width / 2), ny0 = next(height / 2), nx1 = nx0 + width / 4, ny1 = ny0 + height / 4;
    uint32_t noiseSeed = mix(seed ^ 0xabcdef01U);
    std::vector<int> rowY(static_cast<size_t>(width)), rowC1(static_cast<size_t>(width)),
        rowC2(static_cast<size_t>(width));
    int *ry = rowY.data(), *rc1 = rowC1.data(), *rc2 = rowC2.data();
    const int *pwx = wx.data(), *pcx = cx.data();
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            ry[x] = 50 + pwx[x] + wy[size_t(y)];
            rc1[x] = 156 + pcx[x] + cy[size_t(y)];
            rc2[x] = 137 - pcx[x] + cy[size_t(y)] / 2;
        }
        for (const Shape &s : shapes) {
            if (y < s.y0 || y >= s.y1) continue;
            int xa = s.x0, xb = s.x1;
            if (s.disc) {  // the span of an ellipse inscribed in the box
                double ry = (s.y1 - s.y0) / 2.0, dy = (y + 0.5 - (s.y0 + s.y1) / 2.0) / ry;
                double half = (s.x1 - s.x0) / 2.0 * std::sqrt(std::max(0.0, 1.0 - dy * dy));
                xa = int(std::lround((s.x0 + s.x1) / 2.0 - half));
                xb = int(std::lround((s.x0 + s.x1) / 2.0 + half));
            }
            for (int x = xa; x < xb; x++) {
                ry[x] += s.dy;
                rc1[x] += s.dc1;
                rc2[x] += s.dc2;
            }
        }
        if (y >= py0 && y < py1)
            for (int x = px0; x < px1; x++) {
                bool stripes = x < (px0 + px1) / 2;
                ry[x] += stripes ? ((x & 1) ? 40 : -40) : (((x ^ y) & 1) ? 30 : -30);
                rc1[x] += (y & 1) ? 12 : -12;
            }
        size_t row = size_t(y) * width;
        bool noisyRow = y >= ny0 && y < ny1;
        uint8_t *oy = out.y.data() + row, *oc1 = out.c1.data() + row, *oc2 = out.c2.data() + row;
        for (int x = 0; x < width; x++) {
            uint32_t h = mix(noiseSeed + uint32_t(row + x));
            int Y = ry[x], C2 = rc2[x];
            if (noisyRow && x >= nx0 && x < nx1) {
                Y += int(h & 63) - 32;
                C2 += int((h >> 8) & 31) - 16;
            } else {
                Y += int(h & 3) - 1;
            }
            oy[x] = uint8_t(detail::clampByte(Y));
            oc1[x] = uint8_t(detail::clampByte(rc1[x]));
            oc2[x] = uint8_t(detail::clampByte(C2));
        }
    }
    return out;
}

}  // namespace pcdtest
