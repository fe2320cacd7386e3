// The archival colour road: exact PhotoYCC samples (format 12) into a
// chosen output space at 8 or 16 bits, or as 32-bit floats of scene-linear
// light. Two renderings: for display (the default), the picture the
// toolkit's 8-bit table makes, with more bits; scene-referred, the light the
// published encoding holds, inverted.
#ifndef PICTURE_ARCHIVAL_H
#define PICTURE_ARCHIVAL_H

#include "profiles.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace picture {

enum class Highlights { Clip, Compress };

// Display: the 8-bit table's picture (its sums, its tone curve and highlight
// roll-off), in sRGB and from there in the other spaces. Scene: linear
// light of the scene, then the space's transfer curve. Linear light and
// floats are always scene-referred.
enum class Rendering { Display, Scene };

bool renderingFromName(const std::string &name, Rendering &rendering);
const char *renderingName(Rendering rendering);

struct ArchivalOptions {
    bool on = false;  // off: the toolkit's own 8-bit output table
    ColorSpace space = ColorSpace::Srgb;
    int depth = 8;    // 8, 16, or 32 (float, linear light)
    Highlights highlights = Highlights::Clip;
    Rendering rendering = Rendering::Display;
    bool bigEndian = false;  // 16-bit samples most significant byte first (PNG, PNM)
};

// The rendering a conversion gets: scene for linear light and floats.
Rendering renderingOf(const ArchivalOptions &options);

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
        bool display;    // the display rendering (below), else scene-referred
        bool identity;   // no matrix: the output primaries are 709's
        bool linearOut;  // no transfer curve
        float topCode, knee, top, scale;
        float m[3][3];
        float y[256], c1b[256], c2r[256], c1g[256], c2g[256];  // parts of R'G'B'
        const float *toLinear;  // the inverse transfer, on a uniform grid of V
        int toLinearSize;
        const float *toCode;  // the transfer times the top code, on a grid of
                              // L uniform in its float exponent
        // Display rendering. Each byte's contributions to the 8-bit table's
        // three sums, one 21-bit lane a sum: 1024 times the entry as the
        // table rounds it, plus the exact product's remainder in 1/256 of a
        // unit; a plane's word, lanes offset by sumBias, so that the three
        // words of a pixel add up to its three sums. The output table, sums
        // 0..511 (one more at the end); sRGB codes in 1/256 of an 8-bit
        // level to linear light; and the roll-off of the sums from sumKnee,
        // which takes the brightest neutral's sum (sumTop) to the first sum
        // the output table gives 255 for (sumWhite).
        uint64_t sumWords[3][256];  // Y, C1, C2
        int32_t sumBias[3];
        int32_t output[513];
        const float *srgbToLinear;  // 255 * 256 + 1 entries
        float sumKnee, sumTop, sumWhite, sumScale;
    };

private:
    Tables t_{};
    std::vector<float> toLinear_, toCode_, srgbToLinear_;
};

}  // namespace picture

#endif
