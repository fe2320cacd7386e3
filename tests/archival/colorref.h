// Independent colour arithmetic for the archival tests: the forward PhotoYCC
// encoding and CIE Lab of linear 709 RGB by the published matrices.
#ifndef PCD_TEST_COLORREF_H
#define PCD_TEST_COLORREF_H

#include <lcms2.h>

#include <cmath>

namespace colorref {

// The forward encoding: the 709 transfer, extended symmetrically, and the
// PhotoYCC quantisation, unrounded.
inline double videoFromLinear(double l) {
    if (l >= 0.018) return 1.099 * std::pow(l, 0.45) - 0.099;
    if (l > -0.018) return 4.5 * l;
    return -1.099 * std::pow(-l, 0.45) + 0.099;
}
inline void forwardCodes(const double lin[3], double code[3]) {
    const double r = videoFromLinear(lin[0]), g = videoFromLinear(lin[1]), b = videoFromLinear(lin[2]);
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    code[0] = 255 * y / 1.402;
    code[1] = 111.40 * (b - y) + 156;
    code[2] = 135.64 * (r - y) + 137;
}

// The published decoding, written out again: linear 709 RGB of 8-bit codes.
inline void linearOfCodes(int y8, int c1_8, int c2_8, double lin[3]) {
    const double y = 1.402 * y8 / 255, c1 = (c1_8 - 156) / 111.40, c2 = (c2_8 - 137) / 135.64;
    const double v[3] = {y + c2, (y - 0.299 * (y + c2) - 0.114 * (y + c1)) / 0.587, y + c1};
    for (int k = 0; k < 3; ++k)
        lin[k] = v[k] >= 0.081 ? std::pow((v[k] + 0.099) / 1.099, 1 / 0.45)
                 : v[k] > -0.081 ? v[k] / 4.5 : -std::pow((0.099 - v[k]) / 1.099, 1 / 0.45);
}

// CIE Lab (D50) of linear 709 RGB, by the published matrix and the Bradford
// adaptation: independent of lcms2 and of the road.
inline cmsCIELab labOf709(const double rgb[3]) {
    const double toXyz[3][3] = {{0.4124564, 0.3575761, 0.1804375},
                                {0.2126729, 0.7151522, 0.0721750},
                                {0.0193339, 0.1191920, 0.9503041}};
    const double bradford[3][3] = {{1.0478112, 0.0228866, -0.0501270},
                                   {0.0295424, 0.9904844, -0.0170491},
                                   {-0.0092345, 0.0150436, 0.7521316}};
    double xyz65[3], xyz[3];
    for (int r = 0; r < 3; ++r) xyz65[r] = toXyz[r][0] * rgb[0] + toXyz[r][1] * rgb[1] + toXyz[r][2] * rgb[2];
    for (int r = 0; r < 3; ++r) xyz[r] = bradford[r][0] * xyz65[0] + bradford[r][1] * xyz65[1] + bradford[r][2] * xyz65[2];
    cmsCIEXYZ x = {xyz[0], xyz[1], xyz[2]};
    cmsCIELab lab;
    cmsXYZ2Lab(cmsD50_XYZ(), &lab, &x);
    return lab;
}

}  // namespace colorref

#endif
