// 1-bit error diffusion of a grey plane into packed rows, first pixel in the
// most significant bit.
#include <cstdlib>
#include <cstring>

#include "pcdpriv.h"

PCDstatus PCDdither(const uint8_t *src, const PCDrect *rect, int16_t srcColumn, int32_t srcRowBytes,
                    uint8_t *dst, int32_t dstRowBytes) {
    if (src == nullptr || rect == nullptr || dst == nullptr) return pcdStatusBadArgument;
    const int32_t rows = int32_t(rect->bottom) - rect->top;
    const int32_t w = int32_t(rect->right) - rect->left;
    if (rows <= 0 || w <= 0) return pcdStatusOk;
    // Two error rows with a guard cell at each end: errors for the pixels
    // left of the first and right of the last land there harmlessly.
    int16_t *cur = static_cast<int16_t *>(std::calloc(size_t(w) + 2, sizeof(int16_t)));
    int16_t *next = static_cast<int16_t *>(std::malloc((size_t(w) + 2) * sizeof(int16_t)));
    if (cur == nullptr || next == nullptr) {
        std::free(cur);
        std::free(next);
        return pcdStatusNoMemory;
    }
    for (int32_t j = 0; j < rows; ++j) {
        std::memset(next, 0, (size_t(w) + 2) * sizeof(int16_t));
        const uint8_t *s = src + ptrdiff_t(j) * srcRowBytes;
        uint8_t *d = dst + ptrdiff_t(j) * dstRowBytes;
        uint8_t byte = 0;
        for (int32_t k = 0; k < w; ++k, s += srcColumn) {
            const int16_t v = int16_t(cur[k + 1] + *s);
            int16_t error;
            if (v >= 128) {
                byte |= uint8_t(0x80 >> (k & 7));
                error = int16_t(128 - v);
            } else {
                error = v;
            }
            next[k] = int16_t(next[k] + error * 3 / 16);
            next[k + 1] = int16_t(next[k + 1] + error * 5 / 16);
            next[k + 2] = int16_t(next[k + 2] + error / 16);
            cur[k + 2] = int16_t(cur[k + 2] + error * 7 / 16);
            if ((k & 7) == 7) {
                *d++ = byte;
                byte = 0;
            }
        }
        if (w & 7) *d = byte;
        int16_t *t = cur;
        cur = next, next = t;
    }
    std::free(cur);
    std::free(next);
    return pcdStatusOk;
}
