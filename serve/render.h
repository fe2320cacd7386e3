// Turning a plan into an encoded picture: the region decoded from the
// smallest resolution that covers the asked size, scaled, turned, encoded.
#ifndef PCDSERVE_RENDER_H
#define PCDSERVE_RENDER_H

#include "bands.h"
#include "catalog.h"
#include "convert.h"
#include "iiif.h"

#include <cstddef>
#include <string>

namespace pcdserve {

// The resolution a plan decodes from: the smallest the pack offers whose
// picture of the region is at least the asked size, else the highest.
int resolutionFor(const Image &image, const Plan &plan);

// What the renders of a worker share: the decoded bands (none when null or
// bounded at 0: each answer decodes its own rectangle) and the open packs.
struct Decoding {
    BandCache *bands = nullptr;
    Pool<picture::PackDecoder> *packs = nullptr;
};

// The rows of a band of resolution res, `width` pixels of `channels` bytes
// wide, `height` rows high: a power of two near a megabyte of pixels.
int bandRowsAt(int width, int height, int channels);

// Bytes of pixels a plan holds at most while it renders (its memory bound),
// the bands it holds besides those the cache counts.
size_t renderBytes(const Image &image, const Plan &plan);

// The encoded picture from the image's open files; false with a message
// when the pack cannot be decoded. Tiles come from the shared bands when
// there are any; the pixels are the same either way.
bool render(const Image &image, const OpenImage &files, const Plan &plan, const Decoding &shared,
            std::string &body, std::string &error);

// A JPEG of at most 192 x 192: the disc's overview thumbnail when it holds
// one for the image, else made from the pack itself.
bool thumbnail(const Image &image, const OpenImage &files, const Decoding &shared, std::string &body,
               std::string &error);

}  // namespace pcdserve

#endif
