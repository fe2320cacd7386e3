// Turning a plan into an encoded picture: the region decoded from the
// smallest resolution that covers the asked size, scaled, turned, encoded.
#ifndef PCDSERVE_RENDER_H
#define PCDSERVE_RENDER_H

#include "catalog.h"
#include "iiif.h"

#include <cstddef>
#include <string>

namespace pcdserve {

// The resolution a plan decodes from: the smallest the pack offers whose
// picture of the region is at least the asked size, else the highest.
int resolutionFor(const Image &image, const Plan &plan);

// Bytes of pixels a plan holds at most while it renders (its memory bound).
size_t renderBytes(const Image &image, const Plan &plan);

// The encoded picture from the image's open files; false with a message
// when the pack cannot be decoded.
bool render(const Image &image, const OpenImage &files, const Plan &plan, std::string &body, std::string &error);

// A JPEG of at most 192 x 192: the disc's overview thumbnail when it holds
// one for the image, else made from the pack itself.
bool thumbnail(const Image &image, const OpenImage &files, std::string &body, std::string &error);

}  // namespace pcdserve

#endif
