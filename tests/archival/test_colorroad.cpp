// The archival colour road and its profiles as units: the decoding against
// the forward PhotoYCC equations, the tables against the exact curves, the
// sRGB road against lcms2's own transform, and each profile against an
// independent colorimetric reference.
#include "archival.h"
#include "colorref.h"
#include "pcdpriv.h"
#include "profiles.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace picture;
using namespace colorref;

namespace {

std::vector<float> linearOf(const std::vector<uint8_t> &ycc) {
    ArchivalOptions o;
    o.on = true;
    o.space = ColorSpace::Linear;
    o.depth = 32;
    std::vector<float> out(ycc.size());
    ColorRoad(o).convert(ycc.data(), ycc.size() / 3, reinterpret_cast<uint8_t *>(out.data()));
    return out;
}

std::vector<uint16_t> road16(ColorSpace space, Highlights h, const std::vector<uint8_t> &ycc,
                             Rendering rendering = Rendering::Scene) {
    ArchivalOptions o;
    o.on = true;
    o.space = space;
    o.depth = 16;
    o.highlights = h;
    o.rendering = rendering;
    std::vector<uint16_t> out(ycc.size());
    ColorRoad(o).convert(ycc.data(), ycc.size() / 3, reinterpret_cast<uint8_t *>(out.data()));
    return out;
}

// Every luma code with a spread of chroma codes.
std::vector<uint8_t> spreadOfCodes(int chromaStep) {
    std::vector<uint8_t> ycc;
    for (int y = 0; y < 256; ++y)
        for (int c1 = 0; c1 < 256; c1 += chromaStep)
            for (int c2 = 0; c2 < 256; c2 += chromaStep) ycc.insert(ycc.end(), {uint8_t(y), uint8_t(c1), uint8_t(c2)});
    return ycc;
}

void invert3(const double m[3][3], double inv[3][3]) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inv[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
        }
}

const ColorSpace kSpaces[] = {ColorSpace::Srgb, ColorSpace::Linear, ColorSpace::AdobeRgb,
                              ColorSpace::ProPhoto, ColorSpace::Rec2020};

}  // namespace

// Colours in and beyond the 709 gamut, above reference white and near black,
// encoded by the forward equations, decode to colours whose own encoding
// lies within half a code of the original's.
TEST(ColorRoad, ForwardEncodedColoursDecodeBackWithinQuantisation) {
    const double colours[][3] = {{0.18, 0.18, 0.18}, {1, 1, 1},       {1.8, 1.7, 1.9},  {0.9, 0.1, 0.05},
                                 {0.05, 0.6, 0.1},   {0.02, 0.03, 0.5}, {0.003, 0.002, 0.004},
                                 {0.4, 0.3, -0.02}, {-0.01, 0.2, 0.3}, {1.3, 0.8, 0.4}, {0, 0, 0}};
    for (const auto &c : colours) {
        SCOPED_TRACE(testing::Message() << c[0] << " " << c[1] << " " << c[2]);
        double code[3];
        forwardCodes(c, code);
        std::vector<uint8_t> ycc(3);
        for (int k = 0; k < 3; ++k) {
            ASSERT_GE(code[k], -0.5);
            ASSERT_LT(code[k], 255.5);
            ycc[size_t(k)] = uint8_t(std::lround(code[k]));
        }
        std::vector<float> lin = linearOf(ycc);
        const double back[3] = {lin[0], lin[1], lin[2]};
        double again[3];
        forwardCodes(back, again);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(again[k], code[k], 0.5 + 1e-3) << "plane " << k;
    }
}

// The tables follow the exact curves: linear light over every luma code and a
// spread of chroma codes, and 16-bit codes in every space.
TEST(ColorRoad, TablesFollowTheExactCurves) {
    std::vector<uint8_t> ycc;
    for (int y = 0; y < 256; ++y)
        for (int c1 = 0; c1 < 256; c1 += 17)
            for (int c2 = 0; c2 < 256; c2 += 15) ycc.insert(ycc.end(), {uint8_t(y), uint8_t(c1), uint8_t(c2)});
    const std::vector<float> lin = linearOf(ycc);
    for (size_t p = 0; p < ycc.size() / 3; ++p) {
        double v[3];
        yccToVideo(ycc[3 * p], ycc[3 * p + 1], ycc[3 * p + 2], v);
        for (int k = 0; k < 3; ++k) {
            const double want = linearFromVideo(v[k]);
            ASSERT_NEAR(lin[3 * p + size_t(k)], want, 2e-6 + 2e-6 * std::fabs(want)) << "pixel " << p;
        }
    }
    for (ColorSpace s : kSpaces) {
        SCOPED_TRACE(colorSpaceName(s));
        double m[3][3];
        matrixFrom709(s, m);
        const std::vector<uint16_t> out = road16(s, Highlights::Clip, ycc);
        for (size_t p = 0; p < ycc.size() / 3; ++p) {
            double v[3], l[3];
            yccToVideo(ycc[3 * p], ycc[3 * p + 1], ycc[3 * p + 2], v);
            for (int k = 0; k < 3; ++k) l[k] = linearFromVideo(v[k]);
            for (int k = 0; k < 3; ++k) {
                const double x = m[k][0] * l[0] + m[k][1] * l[1] + m[k][2] * l[2];
                const double want = 65535 * encodeLight(s, std::min(std::max(x, 0.0), 1.0));
                ASSERT_NEAR(out[3 * p + size_t(k)], want, 0.51 + 1e-4 * want) << "pixel " << p << " channel " << k;
            }
        }
    }
}

// A neutral ramp in 16-bit sRGB is what lcms2 makes of its linear values
// (in doubles: its own 16-bit output path is up to 2 codes off near black).
TEST(ColorRoad, NeutralRampMatchesLcms) {
    std::vector<uint8_t> ycc;
    for (int y = 0; y < 256; ++y) ycc.insert(ycc.end(), {uint8_t(y), 156, 137});
    const std::vector<uint16_t> out = road16(ColorSpace::Srgb, Highlights::Clip, ycc);
    cmsToneCurve *gamma1 = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve *curves[3] = {gamma1, gamma1, gamma1};
    cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE p709 = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
    cmsHPROFILE linear = cmsCreateRGBProfile(&d65, &p709, curves);
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(linear, TYPE_RGB_DBL, srgb, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    ASSERT_NE(t, nullptr);
    for (int y = 0; y < 256; ++y) {
        double v[3];
        yccToVideo(y, 156, 137, v);
        double l = std::min(linearFromVideo(v[0]), 1.0);
        double in[3] = {l, l, l};
        double want[3];
        cmsDoTransform(t, in, want, 1);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[size_t(3 * y + k)], 65535 * want[k], 0.6) << "Y " << y;
    }
    cmsDeleteTransform(t);
    cmsCloseProfile(linear);
    cmsCloseProfile(srgb);
    cmsFreeToneCurve(gamma1);
}

TEST(ColorRoad, CompressedHighlightsKeepEveryStepClipFlattensThem) {
    EXPECT_DOUBLE_EQ(compressHighlight(0.5), 0.5);
    EXPECT_NEAR(compressHighlight(encodingMaximum()), 1.0, 1e-12);
    EXPECT_NEAR((compressHighlight(kKnee + 1e-6) - kKnee) / 1e-6, 1.0, 1e-4);  // smooth at the knee
    for (double l = kKnee; l < encodingMaximum(); l += 0.01)
        EXPECT_LT(compressHighlight(l), compressHighlight(l + 0.01));
    std::vector<uint8_t> ycc;
    for (int y = 180; y < 256; ++y) ycc.insert(ycc.end(), {uint8_t(y), 156, 137});
    const std::vector<uint16_t> clip = road16(ColorSpace::Srgb, Highlights::Clip, ycc);
    const std::vector<uint16_t> soft = road16(ColorSpace::Srgb, Highlights::Compress, ycc);
    int flat = 0;
    for (size_t i = 3; i < ycc.size(); i += 3) {
        EXPECT_LT(soft[i - 3], soft[i]) << "Y " << 180 + i / 3;
        flat += clip[i] == 65535;
    }
    EXPECT_GT(flat, 30);  // reference white is Y 182: clip flattens the rest
    EXPECT_EQ(soft.back(), 65535);
}

// White stays white (relative colorimetric), the profiles open in lcms2 and
// a 16-bit colour of the road, read through its space's profile, is the
// reference colour within a fraction of a just-noticeable difference.
TEST(Profiles, EachSpaceRoundTripsAKnownColour) {
    const uint8_t colours[][3] = {{120, 130, 160}, {90, 170, 120}, {182, 156, 137}, {30, 150, 140}};
    for (ColorSpace s : kSpaces) {
        SCOPED_TRACE(colorSpaceName(s));
        double m[3][3];
        matrixFrom709(s, m);
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(m[r][0] + m[r][1] + m[r][2], 1.0, 1e-4);
        const std::string &icc = iccProfile(s);
        cmsHPROFILE p = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(cmsGetColorSpace(p), cmsSigRgbData);
        EXPECT_GE(cmsGetProfileVersion(p), 4.0);
        cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
        cmsHTRANSFORM t = cmsCreateTransform(p, TYPE_RGB_16, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
        ASSERT_NE(t, nullptr);
        for (const auto &c : colours) {
            std::vector<uint8_t> ycc(c, c + 3);
            std::vector<uint16_t> px = road16(s, Highlights::Clip, ycc);
            cmsCIELab got;
            cmsDoTransform(t, px.data(), &got, 1);
            double v[3], l[3];
            yccToVideo(c[0], c[1], c[2], v);
            for (int k = 0; k < 3; ++k) l[k] = linearFromVideo(v[k]);
            cmsCIELab want = labOf709(l);
            EXPECT_LT(cmsDeltaE(&got, &want), 0.5) << int(c[0]) << " " << int(c[1]) << " " << int(c[2]);
        }
        cmsDeleteTransform(t);
        cmsCloseProfile(lab);
        cmsCloseProfile(p);
    }
}

// The vector road gives the scalar road's bytes, at every depth and in every
// space, over all codes and a length that is no multiple of a vector.
TEST(ColorRoad, VectorAndScalarGiveTheSameBytes) {
    std::vector<uint8_t> ycc;
    uint32_t seed = 12345;
    for (int i = 0; i < 3 * 70001; ++i) {
        seed = seed * 1103515245 + 12345;
        ycc.push_back(uint8_t(seed >> 16));
    }
    for (ColorSpace s : kSpaces)
        for (int depth : {8, 16, 32})
            for (Highlights h : {Highlights::Clip, Highlights::Compress})
            for (Rendering rendering : {Rendering::Display, Rendering::Scene}) {
                SCOPED_TRACE(testing::Message() << colorSpaceName(s) << " " << depth << " " << int(h) << " "
                                                << renderingName(rendering));
                ArchivalOptions o;
                o.on = true;
                o.space = s;
                o.depth = depth;
                o.highlights = h;
                o.rendering = rendering;
                o.bigEndian = depth == 16 && h == Highlights::Compress;
                ColorRoad road(o);
                std::vector<uint8_t> vec(ycc.size() * size_t(road.sampleBytes())), scalar(vec.size());
                road.convert(ycc.data(), ycc.size() / 3, vec.data());
                pcdAllowVectorKernels(false);
                road.convert(ycc.data(), ycc.size() / 3, scalar.data());
                pcdAllowVectorKernels(true);
                EXPECT_TRUE(vec == scalar);
            }
}

// The display rendering is the toolkit's 8-bit picture with more bits: in
// 16-bit sRGB each sample lies within one 8-bit level of the table's byte,
// everywhere with clipped highlights and below the table's roll-off (229)
// with compressed ones; at 8 bits too.
TEST(DisplayRendering, SixteenBitSrgbIsTheEightBitPictureWithinALevel) {
    const std::vector<uint8_t> ycc = spreadOfCodes(3);
    const size_t n = ycc.size() / 3;
    std::vector<uint8_t> table(ycc.size());
    ASSERT_EQ(PCDYCCtoRGB(ycc.data(), 1, 3, table.data(), 1, 3, uint32_t(n)), pcdStatusOk);
    for (Highlights h : {Highlights::Clip, Highlights::Compress}) {
        SCOPED_TRACE(int(h));
        const std::vector<uint16_t> out = road16(ColorSpace::Srgb, h, ycc, Rendering::Display);
        double sum = 0, worst = 0;
        size_t counted = 0;
        for (size_t i = 0; i < ycc.size(); ++i) {
            if (h == Highlights::Compress &&
                std::max({table[i - i % 3], table[i - i % 3 + 1], table[i - i % 3 + 2]}) >= 229)
                continue;
            const double d = std::fabs(out[i] / 257.0 - table[i]);
            worst = std::max(worst, d);
            sum += d;
            ++counted;
        }
        EXPECT_LE(worst, 1.0 + 0.5 / 257) << "sample furthest from the table's byte";
        EXPECT_LT(sum / double(counted), 0.25) << "mean difference";
    }
    ArchivalOptions o;
    o.on = true;
    std::vector<uint8_t> eight(ycc.size());
    ColorRoad(o).convert(ycc.data(), n, eight.data());
    for (size_t i = 0; i < ycc.size(); ++i) ASSERT_LE(std::abs(eight[i] - table[i]), 1) << "sample " << i;
}

// The other spaces start from the same rendering: their codes, taken back
// through their curve and matrix, are the sRGB rendering's light.
TEST(DisplayRendering, OtherSpacesCarryTheSrgbPicture) {
    const std::vector<uint8_t> ycc = spreadOfCodes(15);
    const std::vector<uint16_t> srgb = road16(ColorSpace::Srgb, Highlights::Clip, ycc, Rendering::Display);
    for (ColorSpace s : {ColorSpace::AdobeRgb, ColorSpace::ProPhoto, ColorSpace::Rec2020}) {
        SCOPED_TRACE(colorSpaceName(s));
        double m[3][3], inv[3][3];
        matrixFrom709(s, m);
        invert3(m, inv);
        const std::vector<uint16_t> out = road16(s, Highlights::Clip, ycc, Rendering::Display);
        for (size_t p = 0; p < ycc.size() / 3; ++p) {
            double l[3];
            for (int k = 0; k < 3; ++k) l[k] = decodeLight(s, out[3 * p + size_t(k)] / 65535.0);
            for (int k = 0; k < 3; ++k) {
                const double back = inv[k][0] * l[0] + inv[k][1] * l[1] + inv[k][2] * l[2];
                const double want = decodeLight(ColorSpace::Srgb, srgb[3 * p + size_t(k)] / 65535.0);
                ASSERT_NEAR(back, want, 2e-4 + 2e-3 * want) << "pixel " << p << " channel " << k;
            }
        }
    }
    // Linear light stays scene-referred whatever is asked.
    ArchivalOptions o;
    o.space = ColorSpace::Linear;
    o.depth = 16;
    EXPECT_EQ(renderingOf(o), Rendering::Scene);
    o.space = ColorSpace::Srgb;
    o.depth = 32;
    EXPECT_EQ(renderingOf(o), Rendering::Scene);
    o.depth = 16;
    EXPECT_EQ(renderingOf(o), Rendering::Display);
}
