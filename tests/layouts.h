// Buffer layouts of block requests in the tests: pixel-interleaved, rows of
// separate channel runs, and whole separate planes.
#ifndef PCD_TESTS_LAYOUTS_H
#define PCD_TESTS_LAYOUTS_H

#include <cstdint>
#include <vector>

#include "pcdtoolkit.h"

inline int channels(int format) { return format == pcdFormatLuminance ? 1 : 3; }

enum Layout { kInterleaved, kLineInterleaved, kPlanar };
const Layout kLayouts[] = {kInterleaved, kLineInterleaved, kPlanar};

struct Geometry {
    int32_t plane, rowBytes;
    int16_t column;
};
inline Geometry layoutFor(Layout layout, int ch, int w, int h) {
    switch (layout) {
    case kInterleaved: return {1, ch * w, int16_t(ch)};
    case kLineInterleaved: return {w, ch * w, 1};
    default: return {w * h, w, 1};
    }
}

// A rectangle (null: the whole image) of an open image at its current
// settings, requested through a layout and returned pixel-interleaved.
inline PCDstatus deliverThrough(PCDimage image, const PCDrect *r, int format, Layout layout,
                                std::vector<uint8_t> *pixels) {
    PCDrect size;
    PCDgetSize(image, &size);
    const PCDrect q = r ? *r : size;
    const int w = q.right - q.left, h = q.bottom - q.top, ch = channels(format);
    Geometry g = layoutFor(layout, ch, w, h);
    PCDsetPlaneColumn(image, g.plane, g.column);
    if (layout == kInterleaved) {
        pixels->assign(size_t(w) * h * ch, 0xA5);
        return PCDgetBlock(image, r, pixels->data(), g.rowBytes);
    }
    std::vector<uint8_t> buf(size_t(g.rowBytes) * h + 2 * size_t(g.plane) + 1, 0xA5);
    PCDstatus st = PCDgetBlock(image, r, buf.data(), g.rowBytes);
    pixels->assign(size_t(w) * h * ch, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < ch; ++k)
                (*pixels)[(size_t(y) * w + x) * ch + k] =
                    buf[size_t(y) * g.rowBytes + x * g.column + k * size_t(g.plane)];
    return st;
}

#endif
