// The output types: one row each, and everything said about them (the help,
// the type checks, the man page, the completion, the server's formats) comes
// from or is tested against these rows.
//
// Adding a type: a FileKind, its encoder (a PictureSink writing into a
// ByteSink, output.h) and a row in makeRows() (outputtypes.cpp) naming it;
// then the type in the man page's --type entries and its OUTPUT TYPES list
// (tests compare them with the rows). The help, the type checks, the
// completion and the server's formats follow from the row.
#ifndef PICTURE_OUTPUTTYPES_H
#define PICTURE_OUTPUTTYPES_H

#include "output.h"

#include <string>
#include <vector>

namespace picture {

// Which pictures a type is asked to hold.
enum class TypeUse {
    Any,        // convert and disc: every type
    Thumbnail,  // 8-bit colour pictures (contact sheets, thumbnails)
    Served,     // the image server's formats
};

struct OutputType {
    FileKind kind = FileKind::Unknown;
    std::string extension;                // its name, and the extension it writes
    std::vector<std::string> otherNames;  // names also taken for it ("tiff")
    std::string title;                    // "TIFF"
    int channels = 0;                     // 1 grey only, 3 colour only, 0 either
    std::vector<int> depths;              // bits per sample it holds: 8, 16, 32 (floats)
    bool photoYcc = false;                // can say that it holds PhotoYCC samples
    bool metadata = false;                // carries EXIF and XMP
    bool bigEndian = false;               // 16-bit samples stored big-endian
    bool sceneLinear = false;             // holds scene-linear floats only
    bool served = false;                  // one of the image server's formats
    std::string mediaType;
    Encoder encoder = nullptr;            // makes its encoder on a byte sink
    bool holdsDepth(int depth) const;
    bool fits(TypeUse use) const;
};

// Every type, in the order they are listed.
const std::vector<OutputType> &outputTypes();
// The row of kind (Unknown for none).
const OutputType &outputTypeOf(FileKind kind);

// A name or an extension, any case; false for anything else.
bool outputTypeNamed(const std::string &name, OutputType &type);
// The type a path's extension names.
bool outputTypeOfPath(const std::string &path, OutputType &type);
// "png, tif, jpg, ppm, pgm, pam or exr": the names of the types fit for use.
std::string outputTypeNames(TypeUse use = TypeUse::Any);
// The same as a list: "png tif jpg ...".
std::vector<std::string> outputTypeList(TypeUse use = TypeUse::Any);
// "a, b or c".
std::string orList(const std::vector<std::string> &words);
// "png, tif, ppm or pam": the names of colour types that hold depth bits.
std::string typesHoldingDepth(int depth);
// "PNG, TIFF, PPM or PAM": their titles, for messages.
std::string titlesHoldingDepth(int depth);

// Whether type can hold pictures of this toolkit format; error says why not.
bool typeHolds(const OutputType &type, int format, std::string &error);

}  // namespace picture

#endif
