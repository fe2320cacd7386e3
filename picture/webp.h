// WebP output through libwebp: lossy at the JPEG quality, 8-bit colour
// (grey pictures as colour), with the ICC profile, EXIF and XMP as chunks.
#ifndef PICTURE_WEBP_H
#define PICTURE_WEBP_H

#include "output.h"

namespace picture {

// The largest side a WebP picture can have.
constexpr int kWebpMaxSide = 16383;

// The sink for a WebP file. WebP is coded whole, so the rows are kept until
// the last one comes.
std::unique_ptr<PictureSink> newWebpSink(std::unique_ptr<ByteSink> out, const PictureShape &shape);

}  // namespace picture

#endif
