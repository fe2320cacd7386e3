// Reference colour conversion; see refcolor.h.
#include "refcolor.h"

#include <algorithm>
#include <cmath>

namespace pcdtest {
namespace {

// Entries 0..327 of the built-in output table; every later entry is 255.
// clang-format off
const uint8_t kToneCurve[328] = {
    2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 23, 24,
    25, 26, 27, 28, 29, 30, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 42, 43, 44, 45, 46, 47, 48,
    49, 50, 51, 52, 53, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 68, 69, 70,
    71, 72, 73, 74, 74, 75, 76, 77, 78, 79, 80, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 90, 91,
    92, 93, 94, 95, 96, 97, 98, 98, 99, 100, 101, 102, 103, 104, 105, 106, 106, 107, 108, 109, 110, 111, 112, 113,
    113, 114, 115, 116, 117, 118, 119, 119, 120, 121, 122, 123, 124, 125, 126, 126, 127, 128, 129, 130, 131, 132, 132, 133,
    134, 135, 136, 137, 138, 139, 139, 140, 141, 142, 143, 144, 145, 145, 146, 147, 148, 149, 150, 151, 152, 152, 153, 154,
    155, 156, 157, 158, 158, 159, 160, 161, 162, 163, 164, 164, 165, 166, 167, 168, 169, 170, 170, 171, 172, 173, 174, 175,
    176, 176, 177, 178, 179, 180, 181, 182, 182, 183, 184, 185, 186, 187, 188, 188, 189, 190, 191, 192, 193, 194, 195, 195,
    196, 197, 198, 199, 200, 201, 202, 202, 203, 204, 205, 206, 207, 208, 208, 209, 210, 211, 212, 213, 214, 214, 215, 216,
    217, 218, 219, 219, 220, 221, 222, 223, 224, 224, 225, 226, 227, 227, 228, 229, 230, 230, 231, 232, 233, 234, 234, 235,
    235, 236, 237, 237, 238, 239, 239, 240, 240, 241, 242, 242, 243, 243, 244, 244, 245, 245, 245, 246, 246, 247, 247, 247,
    248, 248, 249, 249, 249, 250, 250, 250, 250, 251, 251, 251, 251, 251, 252, 252, 252, 252, 252, 252, 253, 253, 253, 253,
    253, 253, 253, 253, 254, 254, 254, 254, 254, 254, 254, 254, 254, 254, 254, 254,
};
// clang-format on

struct Coefficients {
    float yr, yg, yb;  // luminance to red, green, blue
    // Each name gives the source channel, then the target. The two green factors are kept positive
    // here, and sums subtracts their terms.
    float c2r, c1g, c2g, c1b;
};

// base^(x/10) for each of the four buttons, multiplied in column order.
float gain(const double bases[4], const int16_t buttons[4]) {
    // A button at 10 multiplies by its base, at -10 divides by it, and at 0 changes nothing. The
    // product is kept in double and narrowed once at the end; another order or an earlier
    // narrowing could change the last bit.
    double g = 1.0;
    for (int k = 0; k < 4; ++k) g *= std::pow(bases[k], double(buttons[k]) / 10.0);
    return float(g);
}

Coefficients coefficients(const PCDcolorRec *colors) {
    const ReferenceFactors f = referenceFactors(colors);
    Coefficients k;
    k.yr = float(double(f.gR) * 1.3584 * double(f.bR));
    k.yg = float(double(f.gG) * 1.3584 * double(f.bG));
    k.yb = float(double(f.gB) * 1.3584 * double(f.bB));
    // Saturation scales only the chroma factors, and this product is rounded to single precision
    // before the double arithmetic below. Folding it into those lines could change the last bit.
    const float sr = f.s * f.gR, sg = f.s * f.gG, sb = f.s * f.gB;
    k.c2r = float(double(sr) * 1.8215 * double(f.bR));
    k.c1g = float(double(sg) * 0.4302726 * double(f.bG));
    k.c2g = float(double(sg) * 0.9271435 * double(f.bG));
    k.c1b = float(double(sb) * 2.2179 * double(f.bB));
    // A channel whose largest entry would pass 32767 (or whose gain is not
    // finite) takes the gain that brings its largest entry to 32767, its
    // proportions kept: the entries are never cut one by one.
    auto hold = [](float *const ks[], const double reach[], const double rel[], int n) {
        double largest = 0, relLargest = 0;
        for (int j = 0; j < n; ++j) {
            // largest is the biggest entry the actual factors can give, while relLargest is the
            // same measure without channel gain and scene balance, which scale a whole channel
            // alike. It therefore stays usable when a gain is infinite.
            largest = std::max(largest, reach[j] * std::fabs(double(*ks[j])));
            relLargest = std::max(relLargest, reach[j] * std::fabs(rel[j]));
        }
        if (largest <= 32767.0) return;
        // For red at saturation 1, relLargest is 255 * 1.3584 = 346.392, so yr becomes about
        // 128.498 and its entry for 255 comes to 32767.
        for (int j = 0; j < n; ++j) *ks[j] = float(32767.0 / relLargest * rel[j]);
    };
    const double s = f.s;
    float *red[] = {&k.yr, &k.c2r}, *green[] = {&k.yg, &k.c1g, &k.c2g}, *blue[] = {&k.yb, &k.c1b};
    // The largest distance of each input from its zero point: 255 for luminance, 156 for C1 (range
    // -156 to 99) and 137 for C2 (range -137 to 118).
    const double redReach[] = {255, 137}, greenReach[] = {255, 156, 137}, blueReach[] = {255, 156};
    const double redRel[] = {1.3584, s * 1.8215}, greenRel[] = {1.3584, s * 0.4302726, s * 0.9271435},
                 blueRel[] = {1.3584, s * 2.2179};
    hold(red, redReach, redRel, 2);
    hold(green, greenReach, greenRel, 3);
    hold(blue, blueReach, blueRel, 2);
    return k;
}

// One table entry: the single-precision product, rounded half to even,
// held to the 16-bit range.
int32_t term(int value, float k) {
    float p = std::rint(float(value) * k);
    if (p > 32767.0f) return 32767;
    if (p < -32768.0f) return -32768;
    return int32_t(p);
}

// Each term is rounded before the addition, as a table lookup would have it. Without settings, y =
// 100 and c2 = 139 give red 136 + 4 = 140, where rounding the total of 139.483 would give 139. At
// c1 = 156 and c2 = 137 the chroma terms vanish.
void sums(const Coefficients &k, uint8_t y, uint8_t c1, uint8_t c2, int32_t out[3]) {
    out[0] = term(y, k.yr) + term(c2 - 137, k.c2r);
    out[1] = term(y, k.yg) - term(c2 - 137, k.c2g) - term(c1 - 156, k.c1g);
    out[2] = term(y, k.yb) + term(c1 - 156, k.c1b);
}

struct Output {
    const uint8_t *custom = nullptr;  // 512 entries, or null: built-in
    // Serves both as the limit for the high warning and, less one, as the entry for sums above
    // 511.
    int n = 512;
    bool warn = false;
};

Output output(const PCDcolorRec *colors) {
    Output o;
    if (colors == nullptr) return o;
    // Only the low byte counts, so a value of 256 leaves warning mode off.
    o.warn = (colors->clipWarning & 0xFF) != 0;
    if (colors->lutHandle != nullptr && *colors->lutHandle != nullptr) {
        // The table is borrowed, not copied, so the memory behind the handle must stay in place
        // while this Output is in use.
        o.custom = reinterpret_cast<const uint8_t *>(*colors->lutHandle);
        o.n = colors->lutSize;
    }
    return o;
}

uint8_t entry(const Output &o, int v) {
    return o.custom != nullptr ? o.custom[v] : referenceDefaultLut(v);
}

void deliver(const Output &o, const int32_t s[3], uint8_t rgb[3]) {
    if (o.warn) {
        // The high test comes first and one channel is enough: sums of 600, 100 and -5 give the
        // blue warning, not the red one.
        if (s[0] >= o.n || s[1] >= o.n || s[2] >= o.n) {
            rgb[0] = 0, rgb[1] = 0, rgb[2] = 255;
            return;
        }
        if (s[0] < 0 || s[1] < 0 || s[2] < 0) {
            rgb[0] = 255, rgb[1] = 0, rgb[2] = 0;
            return;
        }
    }
    for (int c = 0; c < 3; ++c) {
        int v = s[c];
        // Sums below 0 take the first entry, and the built-in table turns 600 into entry 511,
        // which is 255.
        rgb[c] = v < 0 ? entry(o, 0) : v > 511 ? entry(o, o.n - 1) : entry(o, v);
    }
}

}  // namespace

float referenceSceneBalance(int16_t value) {
    const float a = std::fabs(float(value));
    const float t = (a / 120.0f) * 0.147825f;
    const float t2 = t * t;
    const float t3 = t2 * t;
    // The exponential series up to the cubic term, in single precision throughout. A value of -120
    // gives t = 0.147825 and a factor of about 1.1593; +120 gives the reciprocal, about 0.8626,
    // and 0 gives exactly 1.
    const float e = ((1.0f + t) + t2 / 2.0f) + t3 / 6.0f;
    return value <= 0 ? e : 1.0f / e;
}

ReferenceFactors referenceFactors(const PCDcolorRec *colors) {
    ReferenceFactors f;
    if (colors == nullptr) return f;
    // Columns follow the order of b: brightness, red, green, blue. Brightness acts alike on the
    // three channels, while redLevel 10 raises red by 1.03128 and lowers green to 0.97566 and blue
    // to 0.99386.
    static const double red[4] = {1.15931, 1.03128, 0.98169, 0.98169};
    static const double green[4] = {1.15931, 0.97566, 1.02494, 0.97566};
    static const double blue[4] = {1.15931, 0.99386, 0.99386, 1.04406};
    const int16_t b[4] = {colors->brightness, colors->redLevel, colors->greenLevel,
                          colors->blueLevel};
    f.gR = gain(red, b);
    f.gG = gain(green, b);
    f.gB = gain(blue, b);
    // A saturation of 0 gives 1, 100 gives 1.5, and -200 gives 0, which removes the chroma.
    f.s = float(double(colors->saturation) * 0.005 + 1.0);
    const uint8_t *sig = colors->sbaSignature;
    // Scene balance needs both the switch and the signature; otherwise the three balance factors
    // stay 1.
    if (colors->sceneBalance != 0 && sig[0] == 'S' && sig[1] == 'B' && sig[2] == 'A') {
        const uint8_t *v = colors->sbaValues;
        // The values are signed 16-bit numbers, high byte first, in the order red, green, blue:
        // bytes FF 88 read as -120.
        f.bR = referenceSceneBalance(int16_t(v[0] << 8 | v[1]));
        f.bG = referenceSceneBalance(int16_t(v[2] << 8 | v[3]));
        f.bB = referenceSceneBalance(int16_t(v[4] << 8 | v[5]));
    }
    return f;
}

// The casts lose nothing, because term already holds its result to 16 bits. Tables 3 and 6 return
// the entry before sums subtracts it, so table 3 without settings gives -67 at i = 0. Any t
// outside 0 to 5 reads as table 6.
int16_t referenceTableEntry(const PCDcolorRec *colors, int t, int i) {
    const Coefficients k = coefficients(colors);
    switch (t) {
        case 0:
            return int16_t(term(i, k.yr));
        case 1:
            return int16_t(term(i, k.yg));
        case 2:
            return int16_t(term(i, k.yb));
        case 3:
            return int16_t(term(i - 156, k.c1g));
        case 4:
            return int16_t(term(i - 156, k.c1b));
        case 5:
            return int16_t(term(i - 137, k.c2r));
        default:
            return int16_t(term(i - 137, k.c2g));
    }
}

// There is no lower check, so v must not be negative; deliver sees to that for its own lookups.
uint8_t referenceDefaultLut(int v) { return v < 328 ? kToneCurve[v] : 255; }

void referenceSums(const PCDcolorRec *colors, uint8_t y, uint8_t c1, uint8_t c2, int32_t out[3]) {
    sums(coefficients(colors), y, c1, c2, out);
}

void referenceYccToRgb(uint8_t y, uint8_t c1, uint8_t c2, uint8_t rgb[3]) {
    referenceYccToRgb(nullptr, y, c1, c2, rgb);
}

void referenceYccToRgb(const PCDcolorRec *colors, uint8_t y, uint8_t c1, uint8_t c2,
                       uint8_t rgb[3]) {
    // A single pixel goes through the row function as a row of one, so both give the same result.
    referenceYccToRgbRow(colors, &y, &c1, &c2, 1, rgb);
}

void referenceYccToRgbRow(const PCDcolorRec *colors, const uint8_t *y, const uint8_t *c1,
                          const uint8_t *c2, size_t n, uint8_t *rgb) {
    // Factors and output settings are fixed for the whole row, so a change to the record takes
    // effect at the next call.
    const Coefficients k = coefficients(colors);
    const Output o = output(colors);
    for (size_t i = 0; i < n; ++i) {
        int32_t s[3];
        sums(k, y[i], c1[i], c2[i], s);
        deliver(o, s, rgb + 3 * i);
    }
}

}  // namespace pcdtest
