// 64Base rectangles of PhotoYCC: upscaled from 16Base, or 16Base's own
// 64Base block with the extension residuals of every plane added.
#include "pcd64base.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

constexpr int32_t k64BaseWidth = 6144, k64BaseHeight = 4096;

// Asks the image for blocks of one resolution, format and orientation.
PCDstatus setRequest(PCDimage image, int32_t resolution, int16_t planes, int32_t transform) {
    if (PCDstatus status = PCDsetResolution(image, resolution); status != pcdStatusOk) return status;
    const int32_t format = planes == 1 ? pcdFormatLuminance : pcdFormatYCC;
    if (PCDstatus status = PCDsetFormat(image, format); status != pcdStatusOk) return status;
    if (PCDstatus status = PCDsetTransform(image, transform); status != pcdStatusOk) return status;
    return PCDsetPlaneColumn(image, 1, planes);
}

// The 2x rule from 16Base samples (src, Planes bytes a pixel, sw a row) to
// the stored 64Base rectangle, the last sample standing in beyond the right
// and bottom edges.
template <int Planes>
void upscale(const uint8_t *samples, const PCDrect &src, const PCDrect &stored, uint8_t *out,
             int32_t colStep, int32_t rowStep) {
    // Plain values: the stores of bytes below could alias the rectangles.
    const int top = src.top, left = src.left, lastRow = src.bottom - 1, lastColumn = src.right - 1;
    const int sw = src.right - src.left;
    const int rowFirst = stored.top, rowEnd = stored.bottom;
    const int columnFirst = stored.left, columnEnd = stored.right;
    auto at = [=](int y, int x, int p) {
        y = std::min(y, lastRow) - top;
        x = std::min(x, lastColumn) - left;
        return int(samples[(size_t(y) * sw + x) * Planes + p]);
    };
    for (int y = rowFirst; y < rowEnd; ++y) {
        uint8_t *row = out + int32_t(y - rowFirst) * rowStep;
        const int y0 = y >> 1;
        for (int x = columnFirst; x < columnEnd; ++x) {
            const int x0 = x >> 1;
            uint8_t *px = row + int32_t(x - columnFirst) * colStep;
            for (int p = 0; p < Planes; ++p) {
                int v;
                if (!(y & 1) && !(x & 1)) v = at(y0, x0, p);
                else if (!(y & 1)) v = (at(y0, x0, p) + at(y0, x0 + 1, p) + 1) >> 1;
                else if (!(x & 1)) v = (at(y0, x0, p) + at(y0 + 1, x0, p) + 1) >> 1;
                else
                    v = (at(y0, x0, p) + at(y0, x0 + 1, p) + at(y0 + 1, x0, p) + at(y0 + 1, x0 + 1, p) +
                         2) >> 2;
                px[p] = uint8_t(v);
            }
        }
    }
}

}  // namespace

PCDstatus PCD64BaseBands::decode(const PCDrect &rect, int32_t transform, int16_t planes) {
    rows_ = nullptr;
    rowBytes_ = 0;
    if (!validHandle(image_) || (planes != 1 && planes != 3) || transform < 0 || transform > 7)
        return pcdStatusBadArgument;
    const int32_t width = (transform & 4) ? k64BaseHeight : k64BaseWidth;
    const int32_t height = (transform & 4) ? k64BaseWidth : k64BaseHeight;
    if (rect.left < 0 || rect.top < 0 || rect.right > width || rect.bottom > height ||
        rect.left > rect.right || rect.top > rect.bottom)
        return pcdStatusBadArgument;
    if (rect.left == rect.right || rect.top == rect.bottom) return pcdStatusOk;
    return extended() ? withResiduals(rect, transform, planes) : upscaled(rect, transform, planes);
}

PCDstatus PCD64BaseBands::get(const PCDrect &rect, int32_t transform, int16_t planes, uint8_t *out,
                              int32_t rowBytes) {
    if (out == nullptr) return pcdStatusBadArgument;
    if (PCDstatus status = decode(rect, transform, planes); status != pcdStatusOk) return status;
    const size_t bytes = size_t(rect.right - rect.left) * planes;
    for (int y = 0; y < rect.bottom - rect.top; ++y)
        std::memcpy(out + ptrdiff_t(y) * rowBytes, rows_ + ptrdiff_t(y) * rowBytes_, bytes);
    return pcdStatusOk;
}

// What a 64Base block delivers when the pack has no extension to give it.
PCDstatus PCD64BaseBands::upscaled(const PCDrect &rect, int32_t transform, int16_t planes) {
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    const int32_t rowBytes = w * planes;
    block_.resize(size_t(rowBytes) * h);
    PCDrect stored = rect;
    int32_t start = 0, colStep = 0, rowStep = 0;
    PCDcalcInputXform(transform, 6, planes, &stored, rowBytes, &start, &colStep, &rowStep);
    PCDrect src;
    src.top = int16_t(stored.top / 2);
    src.left = int16_t(stored.left / 2);
    src.bottom = int16_t(std::min(k64BaseHeight / 2, (stored.bottom - 1) / 2 + 2));
    src.right = int16_t(std::min(k64BaseWidth / 2, (stored.right - 1) / 2 + 2));
    const int sw = src.right - src.left, sh = src.bottom - src.top;
    samples_.resize(size_t(sw) * sh * planes);
    if (PCDstatus status = setRequest(image_, 5, planes, 0); status != pcdStatusOk) return status;
    if (PCDstatus status = PCDgetBlock(image_, &src, samples_.data(), sw * planes); status != pcdStatusOk)
        return status;
    uint8_t *const origin = block_.data() + start;
    if (planes == 1)
        upscale<1>(samples_.data(), src, stored, origin, colStep, rowStep);
    else
        upscale<3>(samples_.data(), src, stored, origin, colStep, rowStep);
    rows_ = block_.data();
    rowBytes_ = rowBytes;
    return pcdStatusOk;
}

// The residuals treat a request's edges apart (an odd edge row or column
// takes the chroma sample beyond it). So they go over the rectangle and one
// row or column beyond each of its edges inside the picture, kept in
// margins that only they see.
PCDstatus PCD64BaseBands::withResiduals(const PCDrect &rect, int32_t transform, int16_t planes) {
    const int32_t width = (transform & 4) ? k64BaseHeight : k64BaseWidth;
    const int32_t height = (transform & 4) ? k64BaseWidth : k64BaseHeight;
    const int above = rect.top > 0 ? 1 : 0, below = rect.bottom < height ? 1 : 0;
    const int left = rect.left > 0 ? 1 : 0, right = rect.right < width ? 1 : 0;
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    const int32_t wideRow = (w + left + right) * planes;
    block_.resize(size_t(wideRow) * (h + above + below));
    uint8_t *const wide = block_.data();
    uint8_t *const inner = wide + size_t(above) * wideRow + size_t(left) * planes;
    if (PCDstatus status = setRequest(image_, 6, planes, transform); status != pcdStatusOk) return status;
    if (PCDstatus status = PCDgetBlock(image_, &rect, inner, wideRow); status != pcdStatusOk) return status;
    // The margins start at zero: the residuals add to them, nothing delivers them.
    std::memset(wide, 0, size_t(above) * wideRow);
    std::memset(inner + size_t(h) * wideRow - size_t(left) * planes, 0, size_t(below) * wideRow);
    for (int y = 0; y < h; ++y) {
        uint8_t *row = inner + size_t(y) * wideRow;
        std::memset(row - size_t(left) * planes, 0, size_t(left) * planes);
        std::memset(row + size_t(w) * planes, 0, size_t(right) * planes);
    }
    PCDrect stored{int16_t(rect.top - above), int16_t(rect.left - left), int16_t(rect.bottom + below),
                   int16_t(rect.right + right)};
    int32_t start = 0, colStep = 0, rowStep = 0;
    PCDcalcInputXform(transform, 6, planes, &stored, wideRow, &start, &colStep, &rowStep);
    for (int16_t plane = 0; plane < planes; ++plane) {
        PCDstatus status = PCDReadIPE(image_, &stored, wide + start + plane, colStep, rowStep, plane);
        if (status != pcdStatusOk) return status;
    }
    rows_ = inner;
    rowBytes_ = wideRow;
    return pcdStatusOk;
}
