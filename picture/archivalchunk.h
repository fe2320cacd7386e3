// The archival road's stages on one chunk of pixels, for the scalar build
// (archival.cpp) and the AVX2 build (archival_avx2.cpp) of the same steps.
// Everything here has internal linkage: each build keeps its own copy.
#ifndef PICTURE_ARCHIVALCHUNK_H
#define PICTURE_ARCHIVALCHUNK_H

#include "archival.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace picture {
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

constexpr int kChunk = 256;  // pixels per pass of the stages below

// Linear light of a nonlinear value (the inverse transfer).
inline float toLinear(const ColorRoad::Tables &t, float v) {
    const float x = std::min(std::max((v - kVideoLow) * kVideoSteps, 0.0f), float(t.toLinearSize - 2));
    const int i = int(x);
    const float f = x - float(i);
    const float curve = t.toLinear[i] + f * (t.toLinear[i + 1] - t.toLinear[i]);
    return std::fabs(v) < kVideoJoin ? v * (1 / 4.5f) : curve;
}

// The code (unrounded) of linear light, clipped to [0, 1] (-0 becomes +0).
inline float toCode(const ColorRoad::Tables &t, float v) {
    const float l = std::min(std::max(0.0f, v), 1.0f);
    if (t.linearOut) return l * t.topCode;
    uint32_t bits;
    std::memcpy(&bits, &l, 4);
    if (bits < kLowBits) return t.toCode[0] * l * kTwoTo32;
    const uint32_t i = (bits - kLowBits) >> kStepShift;
    const float f = float(bits & ((1u << kStepShift) - 1)) * (1.0f / (1u << kStepShift));
    return t.toCode[i] + f * (t.toCode[i + 1] - t.toCode[i]);
}

#if defined(__AVX2__)
// The same two steps on eight values, operation for operation (no fused
// multiply-add), so the bytes match the scalar steps.
inline __m256 toLinear8(const ColorRoad::Tables &t, __m256 v) {
    __m256 x = _mm256_mul_ps(_mm256_sub_ps(v, _mm256_set1_ps(kVideoLow)), _mm256_set1_ps(float(kVideoSteps)));
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_setzero_ps()), _mm256_set1_ps(float(t.toLinearSize - 2)));
    const __m256i i = _mm256_cvttps_epi32(x);
    const __m256 f = _mm256_sub_ps(x, _mm256_cvtepi32_ps(i));
    const __m256 t0 = _mm256_i32gather_ps(t.toLinear, i, 4);
    const __m256 t1 = _mm256_i32gather_ps(t.toLinear + 1, i, 4);
    const __m256 curve = _mm256_add_ps(t0, _mm256_mul_ps(f, _mm256_sub_ps(t1, t0)));
    const __m256 straight = _mm256_mul_ps(v, _mm256_set1_ps(1 / 4.5f));
    const __m256 a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
    return _mm256_blendv_ps(curve, straight, _mm256_cmp_ps(a, _mm256_set1_ps(kVideoJoin), _CMP_LT_OQ));
}

inline __m256 toCode8(const ColorRoad::Tables &t, __m256 v) {
    const __m256 l = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
    if (t.linearOut) return _mm256_mul_ps(l, _mm256_set1_ps(t.topCode));
    const __m256i bits = _mm256_castps_si256(l);
    const __m256i low = _mm256_set1_epi32(int(kLowBits));
    const __m256i b = _mm256_max_epu32(bits, low);
    const __m256i i = _mm256_srli_epi32(_mm256_sub_epi32(b, low), kStepShift);
    const __m256 f = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(b, _mm256_set1_epi32((1 << kStepShift) - 1))),
                                   _mm256_set1_ps(1.0f / (1u << kStepShift)));
    const __m256 a0 = _mm256_i32gather_ps(t.toCode, i, 4);
    const __m256 a1 = _mm256_i32gather_ps(t.toCode + 1, i, 4);
    const __m256 above = _mm256_add_ps(a0, _mm256_mul_ps(f, _mm256_sub_ps(a1, a0)));
    const __m256 below = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(t.toCode[0]), l), _mm256_set1_ps(kTwoTo32));
    // bits < low as signed numbers: both are below 2^31.
    return _mm256_blendv_ps(above, below, _mm256_castsi256_ps(_mm256_cmpgt_epi32(low, bits)));
}
#endif

// Rounded codes of a chunk into the output samples.
inline void storeCodes(const ColorRoad::Tables &t, const uint32_t code[3][kChunk], int n, uint8_t *out) {
    if (t.depth == 8) {
        for (int p = 0; p < n; ++p)
            for (int k = 0; k < 3; ++k) out[3 * p + k] = uint8_t(code[k][p]);
    } else if (t.bigEndian) {
        for (int p = 0; p < n; ++p)
            for (int k = 0; k < 3; ++k) {
                out[6 * p + 2 * k] = uint8_t(code[k][p] >> 8);
                out[6 * p + 2 * k + 1] = uint8_t(code[k][p]);
            }
    } else {
        uint16_t *o = reinterpret_cast<uint16_t *>(out);
        for (int p = 0; p < n; ++p)
            for (int k = 0; k < 3; ++k) o[3 * p + k] = uint16_t(code[k][p]);
    }
}

// The rounded codes of linear light, by the space's transfer curve.
template <bool Vector>
__attribute__((always_inline)) inline void codesOf(const ColorRoad::Tables &t, const float v[3][kChunk], int n,
                                                   uint32_t code[3][kChunk]) {
    for (int k = 0; k < 3; ++k) {
        int p = 0;
#if defined(__AVX2__)
        if constexpr (Vector)
            for (; p + 8 <= n; p += 8) {
                const __m256 c = _mm256_add_ps(toCode8(t, _mm256_loadu_ps(&v[k][p])), _mm256_set1_ps(0.5f));
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(&code[k][p]), _mm256_cvttps_epi32(c));
            }
#endif
        for (; p < n; ++p) code[k][p] = uint32_t(int32_t(toCode(t, v[k][p]) + 0.5f));
    }
}

// The display rendering of a chunk, in integers (so that every build gives
// the same bytes): each sum is the 8-bit table's sum moved towards the exact
// one by at most half a step, in 1/256 of a unit; the output table is
// interpolated there, which keeps every sample within one level of the
// table's byte. sRGB as it comes; other spaces through linear light.
template <bool Vector>
__attribute__((always_inline)) inline void displayChunk(const ColorRoad::Tables &t, const uint8_t *ycc, int n,
                                                        uint8_t *out) {
    uint64_t w[kChunk];
    for (int p = 0; p < n; ++p)
        w[p] = t.sumWords[0][ycc[3 * p]] + t.sumWords[1][ycc[3 * p + 1]] + t.sumWords[2][ycc[3 * p + 2]];
    int32_t s[3][kChunk];
    for (int k = 0; k < 3; ++k) {
        const int shift = 21 * k;
        const int32_t bias = t.sumBias[k];
        for (int p = 0; p < n; ++p) {
            const int32_t v = int32_t((w[p] >> shift) & 0x1FFFFF) - bias;
            const int32_t rounded = (v + 512) >> 10;  // the remainders add up to less than 512
            const int32_t rest = std::min(std::max(v - rounded * 1024, -128), 128);
            s[k][p] = rounded * 256 + rest;
        }
    }
    if (t.compress)
        for (int p = 0; p < n; ++p) {
            // Below the knee d is 0 and the scale exactly 1.
            const float m = std::max(float(std::max(std::max(s[0][p], s[1][p]), s[2][p])) / 256, t.sumKnee);
            if (m <= t.sumKnee) continue;
            const float d = std::min(m, t.sumTop) - t.sumKnee;
            const float scale = (t.sumKnee + d / (1 + d / t.sumScale)) / m;
            for (int k = 0; k < 3; ++k) s[k][p] = int32_t(float(s[k][p]) * scale + 0.5f);
        }
    // The output table interpolated: 8-bit levels in 1/256.
    for (int k = 0; k < 3; ++k)
        for (int p = 0; p < n; ++p) {
            const int32_t x = std::min(std::max(s[k][p], 0), 511 * 256);
            const int32_t i = x >> 8, f = x & 255;
            s[k][p] = t.output[i] * 256 + (t.output[i + 1] - t.output[i]) * f;
        }
    uint32_t code[3][kChunk];
    if (t.identity) {
        for (int k = 0; k < 3; ++k)
            for (int p = 0; p < n; ++p)
                code[k][p] = t.depth == 8 ? uint32_t(s[k][p] + 128) >> 8 : uint32_t(s[k][p] * 257 + 128) >> 8;
        return storeCodes(t, code, n, out);
    }
    float v[3][kChunk];
    for (int k = 0; k < 3; ++k)
        for (int p = 0; p < n; ++p) v[k][p] = t.srgbToLinear[s[k][p]];
    float x[3][kChunk];
    for (int p = 0; p < n; ++p)
        for (int k = 0; k < 3; ++k) x[k][p] = t.m[k][0] * v[0][p] + t.m[k][1] * v[1][p] + t.m[k][2] * v[2][p];
    codesOf<Vector>(t, x, n, code);
    storeCodes(t, code, n, out);
}

// One chunk of pixels through the road, stage by stage over plain arrays;
// Vector, eight values at a time through toLinear8 and toCode8.
template <bool Vector>
__attribute__((always_inline)) inline void convertChunk(const ColorRoad::Tables &t, const uint8_t *ycc,
                                                        int n, uint8_t *out) {
    if (t.display) return displayChunk<Vector>(t, ycc, n, out);
    float v[3][kChunk];
    for (int p = 0; p < n; ++p) {
        const float y = t.y[ycc[3 * p]];
        const uint8_t c1 = ycc[3 * p + 1], c2 = ycc[3 * p + 2];
        v[0][p] = y + t.c2r[c2];
        v[1][p] = y + t.c1g[c1] + t.c2g[c2];
        v[2][p] = y + t.c1b[c1];
    }
    for (int k = 0; k < 3; ++k) {
        int p = 0;
#if defined(__AVX2__)
        if constexpr (Vector)
            for (; p + 8 <= n; p += 8) _mm256_storeu_ps(&v[k][p], toLinear8(t, _mm256_loadu_ps(&v[k][p])));
#endif
        for (; p < n; ++p) v[k][p] = toLinear(t, v[k][p]);
    }
    if (!t.identity)
        for (int p = 0; p < n; ++p) {
            const float r = v[0][p], g = v[1][p], b = v[2][p];
            v[0][p] = t.m[0][0] * r + t.m[0][1] * g + t.m[0][2] * b;
            v[1][p] = t.m[1][0] * r + t.m[1][1] * g + t.m[1][2] * b;
            v[2][p] = t.m[2][0] * r + t.m[2][1] * g + t.m[2][2] * b;
        }
    if (t.depth == 32) {
        float *o = reinterpret_cast<float *>(out);
        for (int p = 0; p < n; ++p)
            for (int k = 0; k < 3; ++k) o[3 * p + k] = v[k][p];
        return;
    }
    if (t.compress)
        for (int p = 0; p < n; ++p) {
            // Up to the knee d is 0 and the scale exactly 1.
            const float m = std::max(std::max(std::max(v[0][p], v[1][p]), v[2][p]), t.knee);
            const float d = std::min(m, t.top) - t.knee;
            const float scale = (t.knee + d / (1 + d / t.scale)) / m;
            for (int k = 0; k < 3; ++k) v[k][p] *= scale;
        }
    uint32_t code[3][kChunk];
    codesOf<Vector>(t, v, n, code);
    storeCodes(t, code, n, out);
}

}  // namespace

// Converts pixels (a multiple of nothing; out advances step bytes a pixel).
void convertScalar(const ColorRoad::Tables &t, const uint8_t *ycc, size_t pixels, uint8_t *out, size_t step);
void convertAvx2(const ColorRoad::Tables &t, const uint8_t *ycc, size_t pixels, uint8_t *out, size_t step);

}  // namespace picture

#endif
