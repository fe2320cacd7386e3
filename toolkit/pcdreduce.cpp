// Reduction of pixel-interleaved RGB rows to palette bytes through the palette
// map, with optional Floyd-Steinberg error diffusion.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "pcdpriv.h"

namespace {

// Error shares N * e / 16 (toward zero) for e = -255..255 at entry e + 255;
// made once, read by every dithered reduction on any thread.
struct ShareTable {
    int32_t v[512];
    constexpr explicit ShareTable(int n) : v() {
        for (int e = -255; e <= 255; ++e) v[e + 255] = n * e / 16;
    }
};
constexpr ShareTable tbl1(1), tbl3(3), tbl5(5), tbl7(7);

inline int32_t clampTo(int32_t v, int32_t lo, int32_t hi) { return std::min(std::max(v, lo), hi); }
inline int clamp255(int32_t v) { return clampTo(v, 0, 255); }

// Index of a pixel: the top bits of each channel at their place.
struct IndexSplit {
    int rMask, gMask, bMask, gShift, bShift;
    explicit IndexSplit(int rb, int gb, int bb)
        : rMask(0xFF << (8 - rb) & 0xFF),
          gMask(0xFF << (8 - gb) & 0xFF),
          bMask(0xFF << (8 - bb) & 0xFF),
          gShift(rb),
          bShift(rb + gb) {}
    int operator()(int r, int g, int b) const {
        return (r & rMask) | (g & gMask) >> gShift | (b & bMask) >> bShift;
    }
};

void reducePlain(const IndexSplit split, const uint8_t pixelOf[256], const uint8_t *src,
                 int32_t rowLength, uint8_t *dst, int width, int rows) {
    for (int j = 0; j < rows; ++j, src += rowLength, dst += width) {
        const uint8_t *p = src;
        for (int k = 0; k < width; ++k, p += 3) dst[k] = pixelOf[split(p[0], p[1], p[2])];
    }
}

// Loads a source row into the middle of a guarded row (one pixel of guard
// cells at each end).
void loadRow(int32_t *row, const uint8_t *src, int n) {
    for (int i = 0; i < n; ++i) row[3 + i] = src[i];
}

inline int32_t boundedError(int32_t e) { return clampTo(e, -255, 255); }

// Rows carry a guard pixel at each end: shares meant for pixels beyond the
// row's ends, and for the row below the last one, land in cells that are
// never read, so the pixel loop needs no edge tests.
void reduceDithered(const IndexSplit split, const PCDcolor *map, const uint8_t pixelOf[256],
                    const uint8_t *src, int32_t rowLength, uint8_t *dst, int width, int rows,
                    int32_t *cur, int32_t *next) {
    int32_t level[256][3];
    for (int i = 0; i < 256; ++i)
        level[i][0] = map[i].red, level[i][1] = map[i].green, level[i][2] = map[i].blue;
    const int n = 3 * width;
    loadRow(cur, src, n);
    for (int j = 0; j < rows; ++j, dst += width) {
        if (j + 1 < rows) loadRow(next, src + ptrdiff_t(j + 1) * rowLength, n);
        // The share for the right neighbour travels in a register: it is the
        // one the next pixel waits for.
        int32_t right[3] = {0, 0, 0};
        const int32_t *v = cur + 3;
        int32_t *below = next + 3;
        for (int k = 0; k < width; ++k, v += 3, below += 3) {
            const int32_t px[3] = {v[0] + right[0], v[1] + right[1], v[2] + right[2]};
            const int index = split(clamp255(px[0]), clamp255(px[1]), clamp255(px[2]));
            dst[k] = pixelOf[index];
            for (int c = 0; c < 3; ++c) {
                const int e = boundedError(px[c] - level[index][c]) + 255;
                right[c] = tbl7.v[e];
                below[c] += tbl5.v[e];
                below[c - 3] += tbl3.v[e];
                below[c + 3] += tbl1.v[e];
            }
        }
        // The guards gathered shares meant for nobody: clear them.
        for (int c = 0; c < 3; ++c) next[c] = 0, next[3 * (width + 1) + c] = 0;
        int32_t *t = cur;
        cur = next, next = t;
    }
}

}  // namespace

PCDstatus pcdReduceColor(void *handle, bool overview, const uint8_t *src, uint8_t *dst,
                         uint16_t width, uint16_t rows) {
    if (!validHandle(handle) || src == nullptr || dst == nullptr) return pcdStatusBadArgument;
    // The attribute calls take a 16-bit width.
    if (width > 32767) return pcdStatusBadArgument;
    int32_t plane = 0, rowLength = 0;
    int16_t column = 0;
    PCDstatus st = overview ? PCDOgetPlaneColumn(static_cast<PCDoverview>(handle), &plane, &column)
                            : PCDgetPlaneColumn(static_cast<PCDimage>(handle), &plane, &column);
    if (st != pcdStatusOk) return st;
    if (plane != 1 || column != 3) return pcdStatusBadArgument;
    st = overview ? PCDOgetBytesPerRow(static_cast<PCDoverview>(handle), int16_t(width), &rowLength)
                  : PCDgetBytesPerRow(static_cast<PCDimage>(handle), int16_t(width), &rowLength);
    if (st != pcdStatusOk) return st;
    // Every pixel reads three bytes: a row length that counts fewer (format
    // 10 with a three-byte column) would read past the row.
    if (rowLength < 3 * int32_t(width)) return pcdStatusBadArgument;
    PCDcolor *map = nullptr;
    uint16_t count = 0;
    uint8_t rb = 0, gb = 0, bb = 0;
    st = pcdGetColors(handle, overview, &map, &count, &rb, &gb, &bb);
    if (st != pcdStatusOk) return st;
    if (map == nullptr || int(rb) + gb + bb != 8) return pcdStatusBadArgument;
    bool dither = true;
    if (!overview) {
        uint8_t flag = 0;
        st = PCDgetDither(&flag);
        if (st != pcdStatusOk) return st;
        dither = flag == 1;
    }
    if (width == 0 || rows == 0) return pcdStatusOk;

    uint8_t pixelOf[256];
    for (int i = 0; i < 256; ++i) pixelOf[i] = uint8_t(map[i].pixel & 0xFF);
    const IndexSplit split(rb, gb, bb);
    if (!dither) {
        reducePlain(split, pixelOf, src, rowLength, dst, width, rows);
        return pcdStatusOk;
    }
    const size_t n = 3 * (size_t(width) + 2);  // a guard pixel at each end
    int32_t *rowsBuf = static_cast<int32_t *>(std::calloc(2 * n, sizeof(int32_t)));
    if (rowsBuf == nullptr) return pcdStatusNoMemory;
    reduceDithered(split, map, pixelOf, src, rowLength, dst, width, rows, rowsBuf, rowsBuf + n);
    std::free(rowsBuf);
    return pcdStatusOk;
}

PCDstatus PCDreduceColor(PCDimage image, const uint8_t *src, uint8_t *dst, uint16_t width,
                         uint16_t rows) {
    return pcdReduceColor(image, false, src, dst, width, rows);
}

PCDstatus PCDOreduceColor(PCDoverview overview, const uint8_t *src, uint8_t *dst, uint16_t width,
                          uint16_t rows) {
    return pcdReduceColor(overview, true, src, dst, width, rows);
}
