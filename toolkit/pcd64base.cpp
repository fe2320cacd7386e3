// 64Base rectangles of PhotoYCC: upscaled from 16Base, or 16Base's own
// 64Base block with the extension residuals of every plane added.
#include "pcd64base.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

namespace {

constexpr int32_t k64BaseWidth = pcdStoredWidth(6), k64BaseHeight = pcdStoredHeight(6);

// Scratch of n bytes; false when memory ran out (the callers answer with a
// status, never an exception).
bool grow(std::vector<uint8_t> &scratch, size_t n) {
    try {
        scratch.resize(n);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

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

// The delivered picture's width and height under transform (a quarter
// turn swaps them).
struct Extent {
    int32_t width, height;
};
Extent deliveredExtent(int32_t transform) {
    return (transform & 4) ? Extent{k64BaseHeight, k64BaseWidth} : Extent{k64BaseWidth, k64BaseHeight};
}

// Whether a request is one the bands serve.
bool valid(PCDimage image, const PCDrect &rect, int32_t transform, int16_t planes) {
    if (!validHandle(image) || (planes != 1 && planes != 3) || transform < 0 || transform > 7) return false;
    const auto [width, height] = deliveredExtent(transform);
    return rect.left >= 0 && rect.top >= 0 && rect.right <= width && rect.bottom <= height &&
           rect.left <= rect.right && rect.top <= rect.bottom;
}

}  // namespace

// The residuals treat a request's edges apart (an odd edge row or column
// takes the chroma sample beyond it). So they go over the rectangle and one
// row or column beyond each of its edges inside the picture, kept in
// margins that only they see; upscaling needs none.
PCD64BaseBands::Margins PCD64BaseBands::marginsOf(const PCDrect &rect, int32_t transform) const {
    if (!extended()) return {};
    const auto [width, height] = deliveredExtent(transform);
    return {rect.top > 0 ? 1 : 0, rect.bottom < height ? 1 : 0, rect.left > 0 ? 1 : 0,
            rect.right < width ? 1 : 0};
}

PCDstatus PCD64BaseBands::decode(const PCDrect &rect, int32_t transform, int16_t planes) {
    rows_ = nullptr;
    rowBytes_ = 0;
    if (!valid(image_, rect, transform, planes)) return pcdStatusBadArgument;
    if (rect.left == rect.right || rect.top == rect.bottom) return pcdStatusOk;
    const Margins m = marginsOf(rect, transform);
    const int32_t wideRow = (rect.right - rect.left + m.left + m.right) * planes;
    if (!grow(block_, size_t(wideRow) * (rect.bottom - rect.top + m.above + m.below)))
        return pcdStatusNoMemory;
    uint8_t *const inner = block_.data() + size_t(m.above) * wideRow + size_t(m.left) * planes;
    if (PCDstatus status = assemble(rect, transform, planes, m, inner, wideRow); status != pcdStatusOk)
        return status;
    rows_ = inner;
    rowBytes_ = wideRow;
    return pcdStatusOk;
}

PCDstatus PCD64BaseBands::get(const PCDrect &rect, int32_t transform, int16_t planes, uint8_t *out,
                              int32_t rowBytes) {
    if (out == nullptr || !valid(image_, rect, transform, planes)) return pcdStatusBadArgument;
    if (rect.left == rect.right || rect.top == rect.bottom) return pcdStatusOk;
    // Without margins straight into out.
    const Margins m = marginsOf(rect, transform);
    if (m.above + m.below + m.left + m.right == 0) return assemble(rect, transform, planes, m, out, rowBytes);
    // Through the scratch in runs of rows, so that it stays small and warm:
    // every rectangle holds the whole picture's pixels.
    constexpr int kRunRows = 128;
    const size_t bytes = size_t(rect.right - rect.left) * planes;
    for (int top = rect.top; top < rect.bottom; top += kRunRows) {
        PCDrect run = rect;
        run.top = int16_t(top);
        run.bottom = int16_t(std::min<int>(rect.bottom, top + kRunRows));
        if (PCDstatus status = decode(run, transform, planes); status != pcdStatusOk) return status;
        uint8_t *into = out + ptrdiff_t(top - rect.top) * rowBytes;
        for (int y = 0; y < run.bottom - run.top; ++y)
            std::memcpy(into + ptrdiff_t(y) * rowBytes, rows_ + ptrdiff_t(y) * rowBytes_, bytes);
    }
    return pcdStatusOk;
}

PCDstatus PCD64BaseBands::assemble(const PCDrect &rect, int32_t transform, int16_t planes, const Margins &m,
                                   uint8_t *out, int32_t rowBytes) {
    if (!extended()) return upscaled(rect, transform, planes, out, rowBytes);
    if (PCDstatus status = setRequest(image_, 6, planes, transform); status != pcdStatusOk) return status;
    if (PCDstatus status = PCDgetBlock(image_, &rect, out, rowBytes); status != pcdStatusOk) return status;
    // The margins start at zero: the residuals add to them, nothing delivers them.
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    const size_t wide = size_t(w + m.left + m.right) * planes;
    uint8_t *const first = out - ptrdiff_t(m.left) * planes;
    if (m.above) std::memset(first - rowBytes, 0, wide);
    if (m.below) std::memset(first + ptrdiff_t(h) * rowBytes, 0, wide);
    for (int y = 0; y < h; ++y) {
        uint8_t *row = out + ptrdiff_t(y) * rowBytes;
        std::memset(row - ptrdiff_t(m.left) * planes, 0, size_t(m.left) * planes);
        std::memset(row + ptrdiff_t(w) * planes, 0, size_t(m.right) * planes);
    }
    PCDrect stored{int16_t(rect.top - m.above), int16_t(rect.left - m.left), int16_t(rect.bottom + m.below),
                   int16_t(rect.right + m.right)};
    int32_t start = 0, colStep = 0, rowStep = 0;
    PCDcalcInputXform(transform, 6, planes, &stored, rowBytes, &start, &colStep, &rowStep);
    uint8_t *const origin = first - ptrdiff_t(m.above) * rowBytes + start;
    for (int16_t plane = 0; plane < planes; ++plane) {
        PCDstatus status = PCDReadIPE(image_, &stored, origin + plane, colStep, rowStep, plane);
        if (status != pcdStatusOk) return status;
    }
    return pcdStatusOk;
}

// What a 64Base block delivers when the pack has no extension to give it.
PCDstatus PCD64BaseBands::upscaled(const PCDrect &rect, int32_t transform, int16_t planes, uint8_t *out,
                                   int32_t rowBytes) {
    PCDrect stored = rect;
    int32_t start = 0, colStep = 0, rowStep = 0;
    PCDcalcInputXform(transform, 6, planes, &stored, rowBytes, &start, &colStep, &rowStep);
    PCDrect src;
    src.top = int16_t(stored.top / 2);
    src.left = int16_t(stored.left / 2);
    src.bottom = int16_t(std::min(k64BaseHeight / 2, (stored.bottom - 1) / 2 + 2));
    src.right = int16_t(std::min(k64BaseWidth / 2, (stored.right - 1) / 2 + 2));
    const int sw = src.right - src.left, sh = src.bottom - src.top;
    if (!grow(samples_, size_t(sw) * sh * planes)) return pcdStatusNoMemory;
    if (PCDstatus status = setRequest(image_, 5, planes, 0); status != pcdStatusOk) return status;
    if (PCDstatus status = PCDgetBlock(image_, &src, samples_.data(), sw * planes); status != pcdStatusOk)
        return status;
    if (planes == 1)
        upscale<1>(samples_.data(), src, stored, out + start, colStep, rowStep);
    else
        upscale<3>(samples_.data(), src, stored, out + start, colStep, rowStep);
    return pcdStatusOk;
}
