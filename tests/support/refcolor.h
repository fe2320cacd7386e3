// Reference PhotoYCC to RGB conversion for tests: written from the colour
// rules directly (gains, saturation, scene balance, output tables, warning
// mode), sharing no code with the toolkit's converter.
#ifndef REFCOLOR_H
#define REFCOLOR_H

#include <cstddef>
#include <cstdint>

#include "pcdtoolkit.h"

namespace pcdtest {

// The seven factors of a colour settings record (all 1 without one).
struct ReferenceFactors {
    float gR = 1, gG = 1, gB = 1;  // channel gains
    float s = 1;                   // saturation
    float bR = 1, bG = 1, bB = 1;  // scene balance
};
ReferenceFactors referenceFactors(const PCDcolorRec *colors);

// Factor of one scene-balance value (positive darkens, negative brightens).
float referenceSceneBalance(int16_t value);

// Entry i (0..255) of contribution table t under the settings (null: none);
// t in the order yToRed, yToGreen, yToBlue, c1ToGreen, c1ToBlue, c2ToRed,
// c2ToGreen.
int16_t referenceTableEntry(const PCDcolorRec *colors, int t, int i);

// Entry v (0..511) of the built-in output table.
uint8_t referenceDefaultLut(int v);

// The unclamped channel sums R, G, B of one pixel.
void referenceSums(const PCDcolorRec *colors, uint8_t y, uint8_t c1, uint8_t c2, int32_t sums[3]);

// Delivered R, G, B of one pixel with no colour settings (built-in table,
// warning mode off): what PCDYCCtoRGB gives.
void referenceYccToRgb(uint8_t y, uint8_t c1, uint8_t c2, uint8_t rgb[3]);

// Delivered R, G, B under a colour settings record (null: no settings),
// including its custom table and warning mode.
void referenceYccToRgb(const PCDcolorRec *colors, uint8_t y, uint8_t c1, uint8_t c2,
                       uint8_t rgb[3]);

// n pixels from three planes into interleaved R, G, B (3 n bytes); the
// factors are worked out once, so whole pictures convert quickly.
void referenceYccToRgbRow(const PCDcolorRec *colors, const uint8_t *y, const uint8_t *c1,
                          const uint8_t *c2, size_t n, uint8_t *rgb);

}  // namespace pcdtest

#endif  // REFCOLOR_H
