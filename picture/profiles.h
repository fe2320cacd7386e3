// The output colour spaces of pcdtool: their ICC profiles, made by lcms2,
// their transfer curves and the matrix from linear 709 RGB into each.
#ifndef PICTURE_PROFILES_H
#define PICTURE_PROFILES_H

#include <string>

namespace picture {

enum class ColorSpace { Srgb, Linear, AdobeRgb, ProPhoto, Rec2020 };

bool colorSpaceFromName(const std::string &name, ColorSpace &space);
const char *colorSpaceName(ColorSpace space);

// The ICC profile of a space (version 4, matrix and parametric curves);
// built once per process.
const std::string &iccProfile(ColorSpace space);

// Linear 709 RGB (white D65) to the space's linear RGB, as lcms2 converts
// between the two profiles (relative colorimetric): out = m * in.
void matrixFrom709(ColorSpace space, double m[3][3]);

// The space's transfer curve: code value (0..1) of linear light L (0..1).
double encodeLight(ColorSpace space, double linear);
// Its inverse: linear light of a code value.
double decodeLight(ColorSpace space, double code);

}  // namespace picture

#endif
