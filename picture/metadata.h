// The pack's descriptive information as EXIF and XMP in the files pcdtool
// writes, encoded by exiv2.
#ifndef PICTURE_METADATA_H
#define PICTURE_METADATA_H

#include "output.h"
#include "pcdtoolkit.h"

#include <string>

namespace picture {

extern const char kToolVersion[];  // "pcdtool X.Y", the Software of every file

// What goes into a file besides the pixels.
struct PackMetadata {
    PCDimageInfo info{};
    bool haveInfo = false;
    std::string discSerial;  // from the disc's information file; empty when none is found
    int imageNumber = -1;    // from the pack's file name (img0001.pcd); -1 when it has none
    std::string resolution;  // as decoded, by name
    bool extensionResiduals = false;
    bool interpolated64 = false;
    int transform = 0;       // the orientation applied to the pixels
    std::string colorSpace;  // of RGB: "srgb" (the toolkit's table or the archival
                             // road), ...; empty for grey or PhotoYCC samples
    // The file the metadata goes into: EXIF asks each container for other
    // fields (JPEG its components and pixel dimensions; TIFF states the
    // resolution in its own fields).
    FileKind container = FileKind::Png;
    int width = 0, height = 0, channels = 3;
};

// The disc an image pack came from: the folder above its photo_cd/images
// folder, else the folder that holds it.
struct PackDisc {
    std::string folder;
    std::string name;    // the folder's own name (of "." too)
    std::string serial;  // from the disc's information file; empty without one
};
PackDisc discOfPack(const std::string &packPath);

// The information of an open pack, the disc information file that lies
// beside its images folder and the image number of its name.
void collectMetadata(const std::string &packPath, PCDimage image, PackMetadata &meta);

// The stable identifier: the disc's serial (12 bytes, NUL-padded) and the
// image number (4 bytes, big-endian) in 32 hexadecimal digits; empty
// without a serial or a number.
std::string imageUniqueId(const PackMetadata &meta);

// Scan and modification times are seconds since 1970-01-01 UTC.
std::string exifTime(uint32_t seconds);
// The EXIF offset of those times (OffsetTime and its kin).
extern const char kExifTimeOffset[];

// The pack's usage-rights fields as a statement for EXIF Copyright and XMP
// dc:rights; empty when the pack states no restriction and no rights file.
std::string rightsStatement(const PCDimageInfo &info);

// The EXIF and XMP of a pack, for the encoders to write.
bool encodeMetadata(const PackMetadata &meta, EmbeddedMetadata &out, std::string &error);

}  // namespace picture

#endif
