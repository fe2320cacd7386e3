// PNG coding in bands: each band filtered row by row and deflated as a piece
// of the picture's one zlib stream.
#ifndef PICTURE_PNG_H
#define PICTURE_PNG_H

#include "../output.h"

#include <cstdint>
#include <string>

namespace picture {

// The deflate level an effort chooses (PNG and TIFF).
int deflateLevel(Effort effort);

// PNG row filters, and the per-row choice among them.
enum PngFilter { kFilterNone, kFilterSub, kFilterUp, kFilterAverage, kFilterPaeth, kFilterAdaptive };

// Appends count rows (rowBytes apart, each `length` bytes of samples in PNG
// byte order, pixels of `pixelBytes`) filtered: a filter-type byte and the
// filtered row each. `above` is the row before the first (null: none, then
// the first row takes None or Sub, the filters that look at no other row).
// kFilterAdaptive picks for each row the filter whose bytes, taken as
// signed, have the smallest sum of magnitudes.
void filterRows(const uint8_t *rows, const uint8_t *above, int count, size_t rowBytes, size_t length,
                int pixelBytes, PngFilter filter, std::string &out);

// The coder of a PNG's bands (the first row of each band looks at no other
// row); 16-bit samples come most significant byte first, as PNG stores them. A coded band: its Adler-32 and filtered size (4 bytes each, most
// significant first), then its deflate piece.
class PngCoder : public BandCoder {
public:
    explicit PngCoder(const PictureShape &shape);
    size_t codedBound(int rows) const override;
    bool code(const uint8_t *rows, int count, size_t rowBytes, std::string &out) const override;
    // The filter a band's rows take: of the five, the one whose trial (the
    // middle of the band's middle rows) deflates smallest at the fastest
    // level; the per-row choice for a band of one row.
    PngFilter chooseFilter(const uint8_t *rows, int count, size_t rowBytes) const;

private:
    int level_;
    int pixelBytes_;
    size_t length_;
};

}  // namespace picture

#endif
