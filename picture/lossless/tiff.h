// TIFF coding in bands: strips of a fixed number of rows, compressed apart.
#ifndef PICTURE_TIFF_H
#define PICTURE_TIFF_H

#include "../output.h"

#include <string>

namespace picture {

// Rows per strip: a band's.
int tiffStripRows(const PictureShape &shape);

// The coder of a TIFF's bands: each strip predicted (horizontal differences)
// and deflated as a zlib stream of its own, or kept as it is (no compression;
// LZW and 32-bit floating point samples, which libtiff codes as the strips
// are written). A coded band: for each strip its size (4 bytes, most
// significant first), then its bytes. Samples in the machine's byte order.
class TiffCoder : public BandCoder {
public:
    explicit TiffCoder(const PictureShape &shape);
    static int levelFor(const PictureShape &shape);        // the deflate level
    static bool codedByLibtiff(const PictureShape &shape);  // strips given raw to libtiff
    size_t codedBound(int rows) const override;
    bool code(const uint8_t *rows, int count, size_t rowBytes, std::string &out) const override;

private:
    TiffCompression compression_;
    int level_, stripRows_, channels_, bits_;
    bool raw_;
    size_t length_;
};

}  // namespace picture

#endif
