// The parameters of an image request, parsed from the four path segments and
// then resolved against a picture into the pixels to decode and deliver.
#ifndef PCDSERVE_IIIF_H
#define PCDSERVE_IIIF_H

#include "outputtypes.h"

#include <string>

namespace pcdserve {

enum class Quality { Default, Color, Gray, Bitonal };
// The formats are the output types served (picture/outputtypes.h).
using Format = picture::FileKind;

// What the URL asks, before the picture is known.
struct Params {
    enum class Region { Full, Square, Pixels, Percent } region = Region::Full;
    double rx = 0, ry = 0, rw = 0, rh = 0;
    enum class Size { Max, Width, Height, Percent, Exact, Fit } size = Size::Max;
    bool upscale = false;    // the ^ forms
    double sw = 0, sh = 0;   // width, height, or the percentage in sw
    int rotation = 0;        // 0, 90, 180, 270, clockwise
    bool mirror = false;     // mirrored left to right before the rotation
    Quality quality = Quality::Default;
    Format format = Format::Jpeg;
};

// Limits on what a request may deliver, as info.json states them.
struct Limits {
    int maxWidth = 8192;
    int maxHeight = 8192;
    long long maxArea = 0;  // 0: no limit
};

// What to deliver from a picture of width x height (upright, full size).
struct Plan {
    int x = 0, y = 0, w = 0, h = 0;  // the region, in full-size pixels
    int outW = 0, outH = 0;          // its size after scaling, before rotation
    int transform = 0;               // toolkit orientation code of rotation and mirror
    Quality quality = Quality::Default;
    Format format = Format::Jpeg;
    // A stable text of the plan, for cache keys and validators.
    std::string key() const;
};

// HTTP status of a refusal: 400 bad syntax or values, or a form this server
// does not offer (a format among them). 0 means accepted.
struct Refusal {
    int status = 0;
    std::string reason;
};

Refusal parseParams(const std::string &region, const std::string &size, const std::string &rotation,
                    const std::string &qualityFormat, Params &params);
Refusal resolve(const Params &params, int width, int height, const Limits &limits, Plan &plan);

const char *formatExtension(Format format);
const char *formatMediaType(Format format);

}  // namespace pcdserve

#endif
