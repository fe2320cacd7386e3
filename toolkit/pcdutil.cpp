// Rectangle operations and the halving of a sample line.
#include "pcdpriv.h"

// Shared edges count as inside, so an empty inner rectangle on outer's border passes; negative
// inner coordinates fail whatever outer is.
int16_t PCDrectContains(const PCDrect *outer, const PCDrect *inner) {
    if (outer == nullptr || inner == nullptr) return 0;
    const PCDrect &o = *outer, &i = *inner;
    if (i.top < 0 || i.left < 0 || i.bottom < 0 || i.right < 0) return 0;
    if (i.right < i.left || i.bottom < i.top) return 0;
    return i.left >= o.left && i.right <= o.right && i.top >= o.top && i.bottom <= o.bottom;
}

// Quarter turn clockwise, extent being the height before the turn: with 100, rows 10..30 and
// columns 20..50 become rows 20..50 and columns 70..90.
PCDrect *PCDrectRotate(PCDrect *rect, int16_t extent) {
    if (rect == nullptr) return rect;
    PCDrect r = *rect;
    rect->top = r.left;
    rect->bottom = r.right;
    rect->left = int16_t(extent - r.bottom);
    rect->right = int16_t(extent - r.top);
    return rect;
}

namespace {
// Mirrors the span [low, high) within [0, extent).
PCDrect *mirror(PCDrect *rect, int16_t extent, int16_t PCDrect::*low, int16_t PCDrect::*high) {
    if (rect == nullptr) return rect;
    // Saved because the next line overwrites the low edge that the new high edge is computed from.
    int16_t oldLow = rect->*low;
    rect->*low = int16_t(extent - rect->*high);
    rect->*high = int16_t(extent - oldLow);
    return rect;
}
}  // namespace

PCDrect *PCDrectVertMirror(PCDrect *rect, int16_t extent) {
    return mirror(rect, extent, &PCDrect::left, &PCDrect::right);
}

PCDrect *PCDrectHorizMirror(PCDrect *rect, int16_t extent) {
    return mirror(rect, extent, &PCDrect::top, &PCDrect::bottom);
}

int16_t PCDdecimate(uint8_t *line, int16_t length) {
    if (line == nullptr) return 0;
    int half = length / 2;
    // Keeps even-placed samples without averaging; reading at 2k stays ahead of writing at k, so
    // halving in place works. Length 7 keeps samples 0, 2 and 4.
    for (int k = 1; k < half; ++k) line[k] = line[2 * k];
    return int16_t(half > 1 ? half : 1);
}
