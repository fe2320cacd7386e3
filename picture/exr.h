// OpenEXR output: scene-linear RGB as half floats, fed band by band.
#ifndef PICTURE_EXR_H
#define PICTURE_EXR_H

#include "output.h"

namespace picture {

// The sink for an EXR file; shape.depth is 32 (the rows it takes are native
// floats, stored as half floats with their primaries, 709's).
PictureSink *newExrSink(FILE *file, std::string tempPath, std::string finalPath, bool overwrite,
                        const PictureShape &shape);

}  // namespace picture

#endif
