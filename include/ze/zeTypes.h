// Basic values of the host imaging library: status codes, sizes, page
// control blocks, data types, channel orders, colour models, orientations
// and the attribute bits of the changeable and pending words.
#ifndef ZE_ZETYPES_H
#define ZE_ZETYPES_H

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define ZE_EXPORT __attribute__((visibility("default")))
#else
#define ZE_EXPORT
#endif

// Status of an image or of one host call; 0 is success.
enum zeStatus : int {
    zeStatusOk = 0,
    zeStatusPageFailed = 1,      // a page could not be filled
    zeStatusBadArgument = 2,     // argument out of range or null
    zeStatusNoMemory = 3,
    zeStatusBadFile = 4,         // the file's contents are unusable
    zeStatusNotChangeable = 5,   // the class does not let this attribute change
    zeStatusUnsupported = 6,     // operation not offered by this class
    zeStatusFailed = 7,          // any other failure
    zeStatusReadOnly = 14,       // writing requested of a read-only image
    zeStatusOpenFailed = 21,     // the file could not be opened
    zeStatusBadHeader = 22,      // the file has no valid header
    zeStatusNoFormat = 23,       // no registered format takes the file
};

// Words for a status (static text).
ZE_EXPORT const char *zeStatusText(int status);

// Extent of an image or page: x columns, y rows, z slices, c channels.
struct zeSize {
    int x = 0, y = 0, z = 0, c = 0;
};
inline bool operator==(const zeSize &a, const zeSize &b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.c == b.c;
}

// Page control block: where a page lies in the current image.
struct zePgCB {
    int x = 0, y = 0;    // origin in pixels
    int nx = 0, ny = 0;  // extent in pixels (smaller than the page size at the edges)
};

// Sample data types.
enum zeDataType : int {
    zeDataBit = 1,     // packed bits
    zeDataByte = 2,    // unsigned 8-bit samples
    zeDataShort = 4,   // unsigned 16-bit samples
    zeDataFloat = 8,   // 32-bit floating point samples
};

// Bytes that `samples` samples of a data type occupy; 0 for an unknown type.
ZE_EXPORT size_t zeDataSize(int dataType, size_t samples);

// Channel orders of a page.
enum zeChannelOrder : int {
    zeOrderInterleaved = 1,  // c samples per pixel, pixels along a row
    zeOrderLine = 2,         // each row holds c runs of x samples
    zeOrderPlanes = 4,       // c whole planes of x * y samples
};

// Colour models.
enum zeColorModel : int {
    zeModelGrey = 1,
    zeModelRGB = 2,
    zeModelPhotoYCC = 12,
};

// Orientation, numbered as the TIFF orientation field.
enum zeOrientation : int {
    zeOrientStored = 1,     // rows top to bottom, columns left to right
    zeOrientHalfTurn = 3,
    zeOrientClockwise = 6,  // turn clockwise to stand upright
    zeOrientCounter = 8,    // turn counter-clockwise to stand upright
};

// Attribute bits of the changeable word and of the pending word.
enum : uint32_t {
    zeAttrChannelOrder = 0x10,
    zeAttrSizeX = 0x20,
    zeAttrSizeY = 0x40,
    zeAttrSizeZ = 0x80,
    zeAttrSizeC = 0x100,
    zeAttrSize = 0x1e0,
    zeAttrCurrentImg = 0x40000,
};

#endif  // ZE_ZETYPES_H
