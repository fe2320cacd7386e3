// 64Base in bands of PhotoYCC for the toolkit's own programs (pcdtool, the
// Python package): 16Base plus the extension residuals where the pack's
// extension is open, else 16Base upscaled by the 2x rule. Internal: linked
// from the static library, not exported by the shared one.
#ifndef PCD64BASE_H
#define PCD64BASE_H

#include "pcdpriv.h"

#include <cstdint>
#include <vector>

// Whether 64Base requests of the image carry extension residuals: it stores
// 16Base and its extension, open, holds 64Base residuals.
bool pcdHas64BaseResiduals(const PCDimageRec *r);

// Assembles rectangles of the delivered 64Base picture of one open image
// pack, keeping its scratch from one rectangle to the next.
class PCD64BaseBands {
public:
    explicit PCD64BaseBands(PCDimage image) : image_(image) {}

    // True: rectangles carry the extension residuals; false: 16Base upscaled.
    bool extended() const { return pcdHas64BaseResiduals(imageRec(image_)); }

    // Decodes rect of the 64Base picture turned by transform (0..7) into the
    // object's own rows (valid until its next request): planes 1 (luminance)
    // or 3 (PhotoYCC, pixel-interleaved). Every rectangle holds the same
    // pixels as the whole picture: an edge of rect inside the picture is no
    // edge to the residuals. Leaves the image's resolution, format,
    // transform and layout as its own requests set them.
    PCDstatus decode(const PCDrect &rect, int32_t transform, int16_t planes);
    const uint8_t *rows() const { return rows_; }  // the first pixel of the rectangle
    int32_t rowBytes() const { return rowBytes_; }  // from one row to the next
    // The same rectangle into out, rows rowBytes apart (straight into it when
    // it needs no margins).
    PCDstatus get(const PCDrect &rect, int32_t transform, int16_t planes, uint8_t *out,
                  int32_t rowBytes);

private:
    // Rows and columns beyond the rectangle that the residuals go over.
    struct Margins {
        int above = 0, below = 0, left = 0, right = 0;
    };
    Margins marginsOf(const PCDrect &rect, int32_t transform) const;
    // The rectangle at out, rowBytes apart, with room for the margins m.
    PCDstatus assemble(const PCDrect &rect, int32_t transform, int16_t planes, const Margins &m,
                       uint8_t *out, int32_t rowBytes);
    PCDstatus upscaled(const PCDrect &rect, int32_t transform, int16_t planes, uint8_t *out,
                       int32_t rowBytes);

    PCDimage image_;
    std::vector<uint8_t> samples_;  // 16Base samples of the upscaled rectangle
    std::vector<uint8_t> block_;    // decode()'s rectangle, with its margins
    const uint8_t *rows_ = nullptr;
    int32_t rowBytes_ = 0;
};

#endif  // PCD64BASE_H
