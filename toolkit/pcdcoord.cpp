// Coordinates at a resolution and on the resolution-independent grid of
// resolution 6: one pixel at resolution r covers 1 << (6 - r) units.
#include "pcdpriv.h"

namespace {

// Points and rectangles move between one resolution's pixels and the finest grid by shifting each
// coordinate by 6 - resolution. The public conversions pass a shift function to a template for
// their shape, which checks the arguments before it writes anything. A value taken to the grid and
// back is unchanged as long as it fitted 16 bits there.
bool knownResolution(int32_t resolution) { return resolution >= 0 && resolution <= 6; }

// Scaling keeps the sign and truncates the magnitude, so that a step
// conversion rounds towards zero.
int16_t toAbsolute(int16_t v, int shift) {
    // Widened before negation because 32768 does not fit 16 bits.
    int32_t m = v < 0 ? -int32_t(v) : v;
    m <<= shift;
    // At shift 6, inputs from -512 to 511 fit the result.
    return int16_t(v < 0 ? -m : m);
}

int16_t toStep(int16_t v, int shift) {
    int32_t m = v < 0 ? -int32_t(v) : v;
    // Shifting the magnitude takes -5 at shift 1 to -2; an arithmetic shift of -5 itself would
    // give -3.
    m >>= shift;
    return int16_t(v < 0 ? -m : m);
}

template <typename Convert>
PCDstatus convertPoint(const PCDpoint *in, int32_t resolution, PCDpoint *out, Convert f) {
    if (in == nullptr || out == nullptr || !knownResolution(resolution))
        return pcdStatusBadArgument;
    int shift = 6 - resolution;
    // Built in full before the store, so in and out may be the same point.
    PCDpoint p = {f(in->v, shift), f(in->h, shift)};
    *out = p;
    return pcdStatusOk;
}

template <typename Convert>
PCDstatus convertRect(const PCDrect *in, int32_t resolution, PCDrect *out, Convert f) {
    if (in == nullptr || out == nullptr || !knownResolution(resolution))
        return pcdStatusBadArgument;
    int shift = 6 - resolution;
    PCDrect r = {f(in->top, shift), f(in->left, shift), f(in->bottom, shift), f(in->right, shift)};
    *out = r;
    return pcdStatusOk;
}

}  // namespace

PCDstatus PCDcoordMult(int32_t resolution, int16_t *multiplier) {
    if (multiplier == nullptr || !knownResolution(resolution)) return pcdStatusBadArgument;
    *multiplier = int16_t(1 << (6 - resolution));
    return pcdStatusOk;
}

PCDstatus PCDpointToAbsolute(const PCDpoint *in, int32_t resolution, PCDpoint *out) {
    return convertPoint(in, resolution, out, toAbsolute);
}

PCDstatus PCDpointToStep(const PCDpoint *in, int32_t resolution, PCDpoint *out) {
    return convertPoint(in, resolution, out, toStep);
}

PCDstatus PCDrectToAbsolute(const PCDrect *in, int32_t resolution, PCDrect *out) {
    return convertRect(in, resolution, out, toAbsolute);
}

// Right and bottom are truncated like the other edges: at resolution 4, left 3 and right 7 become
// 0 and 1.
PCDstatus PCDrectToStep(const PCDrect *in, int32_t resolution, PCDrect *out) {
    return convertRect(in, resolution, out, toStep);
}
