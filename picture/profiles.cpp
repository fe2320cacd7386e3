// Colour spaces through Little CMS: one table of primaries and curves makes
// the embedded profiles, the encoding curves and the conversion matrices, so
// the pixels and the profile that describes them cannot disagree.
#include "profiles.h"

#include <lcms2.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace picture {

namespace {

struct SpaceDef {
    ColorSpace space;
    const char *name;
    const char *description;
    cmsCIExyY white;
    cmsCIExyYTRIPLE primaries;
    // An lcms2 parametric curve from code value to linear light: type 1,
    // Y = X^g; type 4, Y = (aX + b)^g for X >= d, else cX.
    int curveType;
    double params[5];
};

constexpr double kRec2020Alpha = 1.09929682680944;
constexpr double kRec2020Beta = 0.018053968510807;

const cmsCIExyY kD65 = {0.3127, 0.3290, 1.0};
const cmsCIExyY kD50 = {0.3457, 0.3585, 1.0};
const cmsCIExyYTRIPLE k709 = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};

const SpaceDef kSpaces[] = {
    {ColorSpace::Srgb, "srgb", "sRGB", kD65, k709, 4, {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045}},
    {ColorSpace::Linear, "linear", "Linear RGB, 709 primaries, D65", kD65, k709, 1, {1.0}},
    {ColorSpace::AdobeRgb, "adobergb", "RGB, 1998 wide-gamut primaries, gamma 563/256", kD65,
     {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}}, 1, {563.0 / 256.0}},
    {ColorSpace::ProPhoto, "prophoto", "ROMM RGB", kD50,
     {{0.7347, 0.2653, 1.0}, {0.1596, 0.8404, 1.0}, {0.0366, 0.0001, 1.0}}, 4,
     {1.8, 1.0, 0.0, 1.0 / 16.0, 16.0 / 512.0}},
    {ColorSpace::Rec2020, "rec2020", "Rec. 2020", kD65,
     {{0.708, 0.292, 1.0}, {0.170, 0.797, 1.0}, {0.131, 0.046, 1.0}}, 4,
     {1 / 0.45, 1 / kRec2020Alpha, (kRec2020Alpha - 1) / kRec2020Alpha, 1 / 4.5, 4.5 * kRec2020Beta}},
};

const SpaceDef &def(ColorSpace space) {
    for (const SpaceDef &d : kSpaces)
        if (d.space == space) return d;
    return kSpaces[0];
}

// A profile of the space, with its own curve or (linear) with gamma 1.
cmsHPROFILE openProfile(const SpaceDef &d, bool linear) {
    const double one[1] = {1.0};
    cmsToneCurve *curve = cmsBuildParametricToneCurve(nullptr, linear ? 1 : d.curveType,
                                                      linear ? one : d.params);
    cmsToneCurve *curves[3] = {curve, curve, curve};
    cmsHPROFILE p = cmsCreateRGBProfile(&d.white, &d.primaries, curves);
    cmsFreeToneCurve(curve);
    return p;
}

void setText(cmsHPROFILE p, cmsTagSignature sig, const char *text) {
    cmsMLU *mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", text);
    cmsWriteTag(p, sig, mlu);
    cmsMLUfree(mlu);
}

std::string buildProfile(const SpaceDef &d) {
    cmsHPROFILE p = openProfile(d, false);
    std::string bytes;
    if (p == nullptr) return bytes;
    setText(p, cmsSigProfileDescriptionTag, d.description);
    setText(p, cmsSigCopyrightTag, "No copyright, use freely");
    cmsUInt32Number size = 0;
    if (cmsSaveProfileToMem(p, nullptr, &size) && size > 0) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(p, &bytes[0], &size)) bytes.clear();
    }
    // lcms2 stamps the time of saving: a fixed date keeps every file
    // reproducible (and the same from every worker process).
    const uint8_t date[12] = {0x07, 0xD0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};  // 2000-01-01 00:00:00
    if (bytes.size() >= 36) std::memcpy(&bytes[24], date, sizeof date);
    cmsCloseProfile(p);
    return bytes;
}

}  // namespace

bool colorSpaceFromName(const std::string &name, ColorSpace &space) {
    for (const SpaceDef &d : kSpaces)
        if (name == d.name) {
            space = d.space;
            return true;
        }
    return false;
}

const char *colorSpaceName(ColorSpace space) { return def(space).name; }

const std::string &iccProfile(ColorSpace space) {
    static std::string profiles[sizeof kSpaces / sizeof kSpaces[0]];
    static std::once_flag once;
    std::call_once(once, [] {
        for (size_t i = 0; i < sizeof kSpaces / sizeof kSpaces[0]; ++i) profiles[i] = buildProfile(kSpaces[i]);
    });
    return profiles[&def(space) - kSpaces];
}

void matrixFrom709(ColorSpace space, double m[3][3]) {
    cmsHPROFILE from = openProfile(def(ColorSpace::Linear), true);
    cmsHPROFILE to = openProfile(def(space), true);
    cmsHTRANSFORM t = cmsCreateTransform(from, TYPE_RGB_DBL, to, TYPE_RGB_DBL,
                                         INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
    // The transform is linear: the images of the unit vectors are the columns.
    for (int c = 0; c < 3; ++c) {
        double in[3] = {0, 0, 0}, out[3] = {0, 0, 0};
        in[c] = 1.0;
        if (t != nullptr) cmsDoTransform(t, in, out, 1);
        for (int r = 0; r < 3; ++r) m[r][c] = t != nullptr ? out[r] : double(r == c);
    }
    if (t != nullptr) cmsDeleteTransform(t);
    cmsCloseProfile(from);
    cmsCloseProfile(to);
}

double encodeLight(ColorSpace space, double linear) {
    const SpaceDef &d = def(space);
    const double *p = d.params;
    if (linear <= 0) return 0;
    if (d.curveType == 1) return std::pow(linear, 1 / p[0]);
    if (linear < p[3] * p[4]) return linear / p[3];
    return (std::pow(linear, 1 / p[0]) - p[2]) / p[1];
}

double decodeLight(ColorSpace space, double code) {
    const SpaceDef &d = def(space);
    const double *p = d.params;
    if (code <= 0) return 0;
    if (d.curveType == 1) return std::pow(code, p[0]);
    if (code < p[4]) return p[3] * code;
    return std::pow(p[1] * code + p[2], p[0]);
}

}  // namespace picture
