// Deterministic synthetic scenes: smooth areas, hard edges, fine detail and
// noise, laid out by a seed and scaled to any picture size.
#include <cmath>

#include "writerpriv.h"

namespace pcdtest {

namespace {

uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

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
    for (int y = 0; y < height; y++) {
        size_t row = size_t(y) * width;
        for (int x = 0; x < width; x++) {
            int Y = 50 + wx[size_t(x)] + wy[size_t(y)];
            int C1 = 156 + cx[size_t(x)] + cy[size_t(y)];
            int C2 = 137 - cx[size_t(x)] + cy[size_t(y)] / 2;
            for (const Shape &s : shapes) {
                if (x < s.x0 || x >= s.x1 || y < s.y0 || y >= s.y1) continue;
                if (s.disc) {
                    long ax = 2L * x - s.x0 - s.x1 + 1, ay = 2L * y - s.y0 - s.y1 + 1;
                    long rx = s.x1 - s.x0, ry = s.y1 - s.y0;
                    if (ax * ax * ry * ry + ay * ay * rx * rx > rx * rx * ry * ry) continue;
                }
                Y += s.dy;
                C1 += s.dc1;
                C2 += s.dc2;
            }
            uint32_t h = mix(noiseSeed + uint32_t(row + x));
            if (x >= px0 && x < px1 && y >= py0 && y < py1) {
                bool stripes = x < (px0 + px1) / 2;
                Y += stripes ? ((x & 1) ? 40 : -40) : (((x ^ y) & 1) ? 30 : -30);
                C1 += (y & 1) ? 12 : -12;
            }
            if (x >= nx0 && x < nx1 && y >= ny0 && y < ny1) {
                Y += int(h & 63) - 32;
                C2 += int((h >> 8) & 31) - 16;
            } else {
                Y += int(h & 3) - 1;
            }
            out.y[row + x] = uint8_t(detail::clampByte(Y));
            out.c1[row + x] = uint8_t(detail::clampByte(C1));
            out.c2[row + x] = uint8_t(detail::clampByte(C2));
        }
    }
    return out;
}

}  // namespace pcdtest
