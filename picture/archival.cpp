// The archival colour road. Every pixel takes a few table look-ups with
// linear interpolation and one 3x3 matrix; the tables are filled once from
// the exact curves, finely enough that 16-bit codes come out within a
// fraction of a step of the curves themselves.
#include "archival.h"

#include "archivalchunk.h"

#include "pcdpriv.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace picture {

namespace {

// Solves kKnee + d / (1 + d / s) = 1 at d = top - kKnee for s. With top about 2 and the knee at
// 0.8, s is about 0.24: d = 1.2 gives 1.2 / 6 = 0.2, which lands on 1.
double highlightScale() {
    const double top = encodingMaximum();
    return (top - kKnee) * (1 - kKnee) / (top - 1);
}

}  // namespace

void yccToVideo(int y, int c1, int c2, double rgb[3]) {
    const double yp = 1.402 * y / 255.0;
    const double cb = (c1 - 156) / 111.40;
    const double cr = (c2 - 137) / 135.64;
    // Codes 156 and 137 are neutral, so red and blue equal yp there, and green follows by solving
    // the luma equation for it.
    rgb[0] = yp + cr;
    rgb[2] = yp + cb;
    rgb[1] = (yp - 0.299 * rgb[0] - 0.114 * rgb[2]) / 0.587;
}

double linearFromVideo(double v) {
    if (v >= 0.081) return std::pow((v + 0.099) / 1.099, 1 / 0.45);
    if (v > -0.081) return v / 4.5;
    return -std::pow((0.099 - v) / 1.099, 1 / 0.45);
}

double encodingMaximum() { return linearFromVideo(1.402); }

double compressHighlight(double linear) {
    if (linear <= kKnee) return linear;
    // Beyond the maximum the curve would pass 1, so it is cut here. Between the two, linear 1.04
    // has d = 0.24 and gives about 0.8 + 0.12 = 0.92.
    if (linear >= encodingMaximum()) return 1.0;
    const double d = linear - kKnee;
    return kKnee + d / (1 + d / highlightScale());
}

// An unknown name returns false and leaves rendering as the caller set it; the match is
// case-sensitive.
bool renderingFromName(const std::string &name, Rendering &rendering) {
    if (name == "display") rendering = Rendering::Display;
    else if (name == "scene") rendering = Rendering::Scene;
    else return false;
    return true;
}

const char *renderingName(Rendering rendering) {
    return rendering == Rendering::Display ? "display" : "scene";
}

Rendering renderingOf(const ArchivalOptions &o) {
    return o.depth == 32 || o.space == ColorSpace::Linear ? Rendering::Scene : o.rendering;
}

namespace {

// The display rendering's tables, from the toolkit's own conversion.
void fillDisplay(ColorRoad::Tables &t, std::vector<float> &srgbToLinear) {
    int16_t table[7][256];
    float exact[7][256];
    uint8_t output[512];
    PCDgetConversionTables(table, exact, output);
    enum { yR, yG, yB, c1G, c1B, c2R, c2G };
    // Which table feeds each plane's part of each sum, and with which sign.
    struct Part {
        int table, sign;
    };
    const Part parts[3][3] = {{{yR, 1}, {yG, 1}, {yB, 1}},      // Y: red, green, blue
                              {{-1, 0}, {c1G, -1}, {c1B, 1}},   // C1
                              {{c2R, 1}, {c2G, -1}, {-1, 0}}};  // C2
    int32_t fixed[3][3][256];  // plane, sum, byte
    int32_t lowest[3][3];
    for (int plane = 0; plane < 3; ++plane)
        for (int sum = 0; sum < 3; ++sum) {
            const Part &q = parts[plane][sum];
            // Starting at 0 keeps the minimum at or below zero, so every stored lane is
            // non-negative and adding words never borrows from the next lane.
            lowest[plane][sum] = 0;
            for (int i = 0; i < 256; ++i) {
                int32_t v = 0;
                if (q.table >= 0) {
                    const int32_t r = q.sign * table[q.table][i];
                    const float rest = q.sign * exact[q.table][i] - float(r);
                    // An entry of 10 with exact value 10.3 becomes 10 * 1024 + 77. Three
                    // remainders of at most 128 stay under 512, so displayChunk can still round
                    // back to the table's integer sum.
                    v = r * 1024 + int32_t(std::lround(std::min(std::max(rest * 256, -128.0f), 128.0f)));
                }
                fixed[plane][sum][i] = v;
                lowest[plane][sum] = std::min(lowest[plane][sum], v);
            }
        }
    for (int sum = 0; sum < 3; ++sum)
        t.sumBias[sum] = -(lowest[0][sum] + lowest[1][sum] + lowest[2][sum]);
    for (int plane = 0; plane < 3; ++plane)
        for (int i = 0; i < 256; ++i) {
            // Sums 0, 1 and 2 start at bits 0, 21 and 42. A lane's total over the three planes
            // must stay below 2^21, or it would carry into its neighbour.
            uint64_t w = 0;
            for (int sum = 0; sum < 3; ++sum)
                w |= uint64_t(fixed[plane][sum][i] - lowest[plane][sum]) << (21 * sum);
            t.sumWords[plane][i] = w;
        }
    for (int i = 0; i < 512; ++i) t.output[i] = output[i];
    // Interpolation at the last sum, 511, also reads entry 512; the repeated value keeps that read
    // in bounds.
    t.output[512] = output[511];
    srgbToLinear.resize(255 * 256 + 1);
    for (size_t i = 0; i < srgbToLinear.size(); ++i)
        srgbToLinear[i] = float(decodeLight(ColorSpace::Srgb, double(i) / (255 * 256)));
    t.srgbToLinear = srgbToLinear.data();
    // The table's own roll-off ends where it first gives 255.
    int white = 511;
    while (white > 0 && output[white - 1] == 255) --white;
    t.sumKnee = 255;
    t.sumTop = exact[yR][255];
    t.sumWhite = float(white);
    // The same solution as highlightScale, with sumKnee for the knee and sumWhite in place of 1;
    // it needs sumTop above sumWhite.
    t.sumScale = (t.sumTop - t.sumKnee) * (t.sumWhite - t.sumKnee) / (t.sumTop - t.sumWhite);
}

}  // namespace

ColorRoad::ColorRoad(const ArchivalOptions &o) {
    Tables &t = t_;
    t.display = renderingOf(o) == Rendering::Display;
    if (t.display) fillDisplay(t, srgbToLinear_);
    t.depth = o.depth;
    t.bigEndian = o.bigEndian;
    t.compress = o.highlights == Highlights::Compress;
    t.identity = o.space == ColorSpace::Srgb || o.space == ColorSpace::Linear;
    t.linearOut = o.space == ColorSpace::Linear;
    t.topCode = o.depth == 8 ? 255.0f : 65535.0f;
    t.knee = float(kKnee);
    t.top = float(encodingMaximum());
    t.scale = float(highlightScale());
    for (int i = 0; i < 256; ++i) {
        double v[3];
        // Neutral chroma leaves only the luma part. Luma and chroma add linearly, so convertChunk
        // can rebuild each component from these separate tables.
        yccToVideo(i, 156, 137, v);
        t.y[i] = float(v[0]);
        const double cb = (i - 156) / 111.40, cr = (i - 137) / 135.64;
        t.c1b[i] = float(cb);
        t.c2r[i] = float(cr);
        t.c1g[i] = float(-0.114 / 0.587 * cb);
        t.c2g[i] = float(-0.299 / 0.587 * cr);
    }
    // 4.5 * 4096 + 2 = 18434 entries: toLinear clamps its position to 18432 and still reads the
    // entry after it.
    const int n = int((kVideoHigh - kVideoLow) * kVideoSteps) + 2;
    toLinear_.resize(size_t(n));
    t.toLinearSize = n;
    // The power segments only, each continued to zero: values within the linear
    // segment are computed apart, so no interpolation spans the joins.
    for (int i = 0; i < n; ++i) {
        const double v = kVideoLow + double(i) / kVideoSteps;
        toLinear_[size_t(i)] = float(v >= 0 ? std::pow((v + 0.099) / 1.099, 1 / 0.45)
                                            : -std::pow((0.099 - v) / 1.099, 1 / 0.45));
    }
    if (!t.linearOut) {
        // 32 octaves of 256 steps, plus two: light of exactly 1 falls on index 8192 and
        // interpolation reads 8193.
        const int steps = (32 << (23 - kStepShift)) + 2;
        toCode_.resize(size_t(steps));
        for (int i = 0; i < steps; ++i) {
            // Stepping the bit pattern spaces the grid evenly within each octave: i = 256 adds one
            // to the exponent and gives 2^-31. toCode must use the same kLowBits and kStepShift.
            const uint32_t bits = kLowBits + (uint32_t(i) << kStepShift);
            float l;
            std::memcpy(&l, &bits, 4);
            toCode_[size_t(i)] = float(encodeLight(o.space, l) * t.topCode);
        }
    }
    double m[3][3];
    matrixFrom709(o.space, m);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) t.m[r][c] = float(m[r][c]);
    // Taken after the last resize, since growing a vector would move its storage. For linear
    // output toCode_ stays empty, and toCode returns before reading it.
    t.toLinear = toLinear_.data();
    t.toCode = toCode_.data();
}

void convertScalar(const ColorRoad::Tables &t, const uint8_t *ycc, size_t pixels, uint8_t *out, size_t step) {
    for (size_t p = 0; p < pixels; p += kChunk) {
        const int n = int(std::min<size_t>(kChunk, pixels - p));
        // The stages use stack arrays of kChunk pixels, so no pass may exceed that: 600 pixels go
        // as 256, 256 and 88.
        convertChunk<false>(t, ycc + 3 * p, n, out + p * step);
    }
}

void ColorRoad::convert(const uint8_t *ycc, size_t pixels, uint8_t *out) const {
    // A pixel takes 3, 6 or 12 output bytes, so out must hold pixels * step bytes.
    const size_t step = size_t(3) * sampleBytes();
#if defined(__x86_64__)
    if (pcdKernelLevel() >= PCDkernelLevel::avx2) return convertAvx2(t_, ycc, pixels, out, step);
#endif
    convertScalar(t_, ycc, pixels, out, step);
}

}  // namespace picture
