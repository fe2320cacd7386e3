// OpenEXR output: scene-linear RGB as half floats, fed band by band.
#ifndef PICTURE_EXR_H
#define PICTURE_EXR_H

#include "output.h"

namespace picture {

// The sink for an EXR file; shape.depth is 32 (the rows it takes are native
// floats, stored as half floats with their primaries, 709's).
std::unique_ptr<PictureSink> newExrSink(std::unique_ptr<ByteSink> out, const PictureShape &shape);

}  // namespace picture

#endif
