// The archival road in AVX2 vector code, built with -mavx2 (and no fused
// multiply-add, so every value is the scalar build's). Called only where
// the processor has AVX2.
#include "archivalchunk.h"

namespace picture {

void convertAvx2(const ColorRoad::Tables &t, const uint8_t *ycc, size_t pixels, uint8_t *out, size_t step) {
    for (size_t p = 0; p < pixels; p += kChunk) {
        const int n = int(std::min<size_t>(kChunk, pixels - p));
        convertChunk<true>(t, ycc + 3 * p, n, out + p * step);
    }
}

}  // namespace picture
