// The archival colour road. Every pixel takes a few table look-ups with
// linear interpolation and one 3x3 matrix; the tables are filled once from
// the exact curves, finely enough that 16-bit codes come out within a
// fraction of a step of the curves themselves.
#include "archival.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pcdtool {

namespace {

// The nonlinear values a pixel can reach lie within [-1.6, 2.4]; the grid
// of the inverse transfer covers a little more.
constexpr float kVideoLow = -2.0f;
constexpr float kVideoHigh = 2.5f;
constexpr int kVideoSteps = 4096;  // per unit of V
constexpr float kVideoJoin = 0.081f;  // the linear segment lies within +-kVideoJoin
// The transfer's grid: 256 steps per octave of L, from 2^-32 up to 1 (and one
// step beyond, for the interpolation at 1).
constexpr int kLowExponent = 127 - 32;
constexpr int kStepShift = 15;  // 23 mantissa bits, 8 of them index a step
constexpr uint32_t kLowBits = uint32_t(kLowExponent) << 23;
constexpr float kTwoTo32 = 4294967296.0f;

// Solves the roll-off kKnee + d / (1 + d / s) for the s that makes it reach exactly 1 at
// encodingMaximum(). With a top near 2.0 and the knee at 0.8 this is 1.2 * 0.2 / 1.0, about 0.24.
double highlightScale() {
    const double top = encodingMaximum();
    return (top - kKnee) * (1 - kKnee) / (top - 1);
}

}  // namespace

// Neutral is c1 = 156 and c2 = 137, where all three components equal yp. Green comes last because
// it is solved from the luma sum 0.299 R + 0.587 G + 0.114 B = yp. Nothing is clamped, so results
// may be negative or above 1.
void yccToVideo(int y, int c1, int c2, double rgb[3]) {
    const double yp = 1.402 * y / 255.0;
    const double cb = (c1 - 156) / 111.40;
    const double cr = (c2 - 137) / 135.64;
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
    // Past the top the curve below would go on rising above 1. For an input of 1.0, d is 0.2 and
    // the result about 0.909.
    if (linear >= encodingMaximum()) return 1.0;
    const double d = linear - kKnee;
    return kKnee + d / (1 + d / highlightScale());
}

ColorRoad::ColorRoad(const ArchivalOptions &o)
    : depth_(o.depth), bigEndian_(o.bigEndian), compress_(o.highlights == Highlights::Compress),
      identity_(o.space == ColorSpace::Srgb || o.space == ColorSpace::Linear),
      linearOut_(o.space == ColorSpace::Linear), top_(o.depth == 8 ? 255.0f : 65535.0f) {
    for (int i = 0; i < 256; ++i) {
        double v[3];
        yccToVideo(i, 156, 137, v);
        y_[i] = float(v[0]);
        const double cb = (i - 156) / 111.40, cr = (i - 137) / 135.64;
        c1b_[i] = float(cb);
        c2r_[i] = float(cr);
        c1g_[i] = float(-0.114 / 0.587 * cb);
        c2g_[i] = float(-0.299 / 0.587 * cr);
    }
    const int n = int((kVideoHigh - kVideoLow) * kVideoSteps) + 2;
    toLinear_.resize(size_t(n));
    // The power segments only, each continued to zero: values within the linear
    // segment are computed apart, so no interpolation spans the joins.
    for (int i = 0; i < n; ++i) {
        const double v = kVideoLow + double(i) / kVideoSteps;
        toLinear_[size_t(i)] = float(v >= 0 ? std::pow((v + 0.099) / 1.099, 1 / 0.45)
                                            : -std::pow((0.099 - v) / 1.099, 1 / 0.45));
    }
    if (!linearOut_) {
        const int steps = (32 << (23 - kStepShift)) + 2;
        toCode_.resize(size_t(steps));
        for (int i = 0; i < steps; ++i) {
            const uint32_t bits = kLowBits + (uint32_t(i) << kStepShift);
            float l;
            std::memcpy(&l, &bits, 4);
            toCode_[size_t(i)] = float(encodeLight(o.space, l) * top_);
        }
    }
    double m[3][3];
    matrixFrom709(o.space, m);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m_[r][c] = float(m[r][c]);
}

void ColorRoad::linearPixel(const uint8_t *ycc, float rgb[3]) const {
    const float y = y_[ycc[0]];
    const float v[3] = {y + c2r_[ycc[2]], y + c1g_[ycc[1]] + c2g_[ycc[2]], y + c1b_[ycc[1]]};
    const float last = float(toLinear_.size() - 2);
    for (int k = 0; k < 3; ++k) {
        if (std::fabs(v[k]) < kVideoJoin) {
            rgb[k] = v[k] * (1 / 4.5f);
            continue;
        }
        const float x = std::min(std::max((v[k] - kVideoLow) * kVideoSteps, 0.0f), last);
        const int i = int(x);
        const float f = x - float(i);
        rgb[k] = toLinear_[size_t(i)] + f * (toLinear_[size_t(i) + 1] - toLinear_[size_t(i)]);
    }
    if (!identity_) {
        const float r = rgb[0], g = rgb[1], b = rgb[2];
        for (int k = 0; k < 3; ++k) rgb[k] = m_[k][0] * r + m_[k][1] * g + m_[k][2] * b;
    }
}

// Code value (0..top) of linear light already within [0, 1].
float ColorRoad::encode(float l) const {
    if (linearOut_) return l * top_;
    uint32_t bits;
    std::memcpy(&bits, &l, 4);
    if (bits < kLowBits) return toCode_[0] * l * kTwoTo32;
    const uint32_t i = (bits - kLowBits) >> kStepShift;
    const float f = float(bits & ((1u << kStepShift) - 1)) * (1.0f / (1u << kStepShift));
    return toCode_[i] + f * (toCode_[i + 1] - toCode_[i]);
}

void ColorRoad::convert(const uint8_t *ycc, size_t pixels, uint8_t *out) const {
    const float knee = float(kKnee), top = float(encodingMaximum()), s = float(highlightScale());
    for (size_t p = 0; p < pixels; ++p, ycc += 3) {
        float rgb[3];
        linearPixel(ycc, rgb);
        if (depth_ == 32) {
            std::memcpy(out, rgb, sizeof rgb);
            out += sizeof rgb;
            continue;
        }
        if (compress_) {
            const float m = std::max(rgb[0], std::max(rgb[1], rgb[2]));
            if (m > knee) {
                const float d = std::min(m, top) - knee;
                const float scale = (knee + d / (1 + d / s)) / m;
                for (float &c : rgb) c *= scale;
            }
        }
        for (int k = 0; k < 3; ++k) {
            const float code = encode(std::min(std::max(rgb[k], 0.0f), 1.0f)) + 0.5f;
            const unsigned v = unsigned(code);
            if (depth_ == 8) {
                *out++ = uint8_t(v);
            } else if (bigEndian_) {
                *out++ = uint8_t(v >> 8);
                *out++ = uint8_t(v);
            } else {
                const uint16_t w = uint16_t(v);
                std::memcpy(out, &w, 2);
                out += 2;
            }
        }
    }
}

}  // namespace pcdtool
