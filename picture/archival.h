// The archival colour road: exact PhotoYCC samples (format 12) to linear
// light by the published encoding, inverted, then into a chosen output
// space at 8 or 16 bits, or as 32-bit floats of scene-linear light.
#ifndef PICTURE_ARCHIVAL_H
#define PICTURE_ARCHIVAL_H

#include "profiles.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace picture {

enum class Highlights { Clip, Compress };

struct ArchivalOptions {
    bool on = false;  // off: the toolkit's own 8-bit output table
    ColorSpace space = ColorSpace::Srgb;
    int depth = 8;    // 8, 16, or 32 (float, linear light)
    Highlights highlights = Highlights::Clip;
    bool bigEndian = false;  // 16-bit samples most significant byte first (PNG, PNM)
};

// The published PhotoYCC encoding, inverted: 8-bit codes to nonlinear
// R'G'B' (reference white 1), and the inverse 709 transfer, extended
// symmetrically to negative values. Reference arithmetic, in doubles.
void yccToVideo(int y, int c1, int c2, double rgb[3]);
double linearFromVideo(double v);
// Linear light of the brightest neutral the encoding holds (Y8 = 255), about 2.
double encodingMaximum();
// The highlight roll-off applied to the largest component: the identity up to
// kKnee, then rising smoothly (slope 1 at the knee) to 1 at encodingMaximum().
constexpr double kKnee = 0.8;
double compressHighlight(double linear);

// Converts interleaved PhotoYCC pixels through tables (no pow per pixel).
// Samples come out interleaved RGB: 1 byte (depth 8), 2 bytes in the byte
// order asked (depth 16) or a native float (depth 32, unclipped).
class ColorRoad {
public:
    explicit ColorRoad(const ArchivalOptions &options);
    ColorRoad(const ColorRoad &) = delete;
    ColorRoad &operator=(const ColorRoad &) = delete;
    int sampleBytes() const { return t_.depth == 8 ? 1 : t_.depth == 16 ? 2 : 4; }
    // Vector code (AVX2) where the toolkit's kernels run so; the same bytes.
    void convert(const uint8_t *ycc, size_t pixels, uint8_t *out) const;

    struct Tables {
        int depth;
        bool bigEndian, compress;
        bool identity;   // no matrix: the output primaries are 709's
        bool linearOut;  // no transfer curve
        float topCode, knee, top, scale;
        float m[3][3];
        float y[256], c1b[256], c2r[256], c1g[256], c2g[256];  // parts of R'G'B'
        const float *toLinear;  // the inverse transfer, on a uniform grid of V
        int toLinearSize;
        const float *toCode;  // the transfer times the top code, on a grid of
                              // L uniform in its float exponent
    };

private:
    Tables t_{};
    std::vector<float> toLinear_, toCode_;
};

}  // namespace picture

#endif
