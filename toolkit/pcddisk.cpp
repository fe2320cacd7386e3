// The pair reader of image packs' base planes (Base/16, Base/4, Base) and of
// overview thumbnails (one reader, two sources), and the raw Base pair
// reader of the interpolated road.
//
// Stored planes are runs of row pairs: w luminance bytes of the even row, w
// of the odd row, then w/2 C1 and w/2 C2 samples shared by the pair. The
// colour readers keep two expanded pairs in one line buffer (a double
// buffer): TopHalf says which half holds the pair being delivered.
#include "pcdpriv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

thread_local uint8_t TopHalf = 1;

namespace {

// A plane read as row pairs: its width, its last deliverable row and how the
// smallest picture shrinks a pair to one row (null: rows delivered as stored).
struct PairPlane {
    int32_t width;      // luminance samples per stored row
    int16_t lastRow;    // last deliverable row
    void (*shrink)(uint8_t *pair, int32_t width);  // resolution 0: pair to one row
};

// Image packs' resolution 0: the rounded 2 x 2 mean (PCDmeanOfBlocks).
void meanOfPair(uint8_t *pair, int32_t width) {
    PCDmeanOfBlocks(pair, pair + width, pair, int16_t(width / 2), 1);
}
// Overview packs' resolution 0: every second sample of the even row.
void decimatePair(uint8_t *pair, int32_t width) { PCDdecimate(pair, int16_t(width)); }

// Where a pair reader's bytes come from.
struct ImageSource {
    PCDimage image;
    PCDstatus read(uint8_t *dest, int32_t count) const { return PCDgetLineData(image, dest, count); }
    PCDstatus skip(int32_t count) const { return PCDskipLineData(image, count); }
};
struct OverviewSource {
    PCDoverview overview;
    PCDstatus read(uint8_t *dest, int32_t count) const { return PCDOreadSome(overview, dest, count); }
    PCDstatus skip(int32_t count) const { return PCDOsetMark(overview, count, 1); }
};

// The stored planes that serve an image pack's resolutions 0-3 and the byte
// of each one's pair 0; resolution 0 (96 x 64) is made from Base/16, one
// delivered row per stored pair.
constexpr PairPlane kImagePlanes[4] = {{kBase16Width, kSmallLastRow, meanOfPair},
                                       {kBase16Width, kBase16LastRow, nullptr},
                                       {kBase4Width, kBase4LastRow, nullptr},
                                       {kBaseWidth, kBaseLastRow, nullptr}};
constexpr int32_t kImagePlaneFirstByte[4] = {kBase16FirstByte, kBase16FirstByte, kBase4FirstByte,
                                             kBaseFirstByte};
const PairPlane *imagePlane(int32_t resolution) {
    return resolution >= 0 && resolution <= 3 ? &kImagePlanes[resolution] : nullptr;
}

// An overview thumbnail, laid out as Base/16, at resolution 0 or 1.
constexpr PairPlane kOverviewPlanes[2] = {{kThumbWidth, kSmallLastRow, decimatePair},
                                          {kThumbWidth, kBase16LastRow, nullptr}};
const PairPlane *overviewPlane(int32_t resolution) {
    return resolution == 0 || resolution == 1 ? &kOverviewPlanes[resolution] : nullptr;
}

// The stored pair that holds a row.
int32_t pairOfRow(const PairPlane &plane, int16_t row) { return plane.shrink ? row : row >> 1; }

// Reads one stored pair into a half of the colour line buffer and expands
// its chroma in place: [0,2w) luminance, [2w,3w) C1, [3w,4w) C2 (chroma read
// into the second half of its quarter, then expanded).
template <typename Source>
[[gnu::always_inline]] inline PCDstatus readExpandedPair(const Source &src, uint8_t *half, int32_t w) {
    if (PCDstatus status = src.read(half, 2 * w); status != pcdStatusOk) return status;
    if (PCDstatus status = src.read(half + 2 * w + w / 2, w / 2); status != pcdStatusOk) return status;
    if (PCDstatus status = src.read(half + 3 * w + w / 2, w / 2); status != pcdStatusOk) return status;
    PCDexpandChroma(half + 2 * w, int16_t(w));
    PCDexpandChroma(half + 3 * w, int16_t(w));
    return pcdStatusOk;
}

// The line buffer of a pair reader whose source stands at the first row's
// pair. Colour rows above resolution 0 keep two expanded pairs (a double
// buffer, TopHalf the half being delivered); the first is read here.
template <typename Source>
PCDstatus startPairs(const Source &src, const PairPlane &plane, bool luminance, uint8_t **lineBuffer) {
    const int32_t w = plane.width;
    const size_t bytes = luminance ? size_t(2 * w) : plane.shrink ? size_t(3 * w) : size_t(8 * w);
    uint8_t *buf = static_cast<uint8_t *>(std::malloc(bytes));
    if (!buf) return pcdStatusNoMemory;
    if (!luminance && !plane.shrink) {
        if (PCDstatus status = readExpandedPair(src, buf, w); status != pcdStatusOk) {
            std::free(buf);
            return status;
        }
    }
    TopHalf = 1;
    *lineBuffer = buf;
    return pcdStatusOk;
}

// The next row (rows in order from the first): luminance and, for colour,
// full-width chroma rows.
template <typename Source>
PCDstatus nextPairRow(const Source &src, const PairPlane &plane, bool luminance, int16_t row,
                      uint8_t *lineBuffer, uint8_t **y, uint8_t **c1, uint8_t **c2) {
    const int32_t w = plane.width;
    if (plane.shrink) {
        // One stored pair per delivered row; chroma as stored, one sample
        // per delivered pixel.
        if (PCDstatus status = src.read(lineBuffer, luminance ? 2 * w : 3 * w); status != pcdStatusOk)
            return status;
        if (luminance) {
            if (PCDstatus status = src.skip(w); status != pcdStatusOk) return status;
        }
        plane.shrink(lineBuffer, w);
        *y = lineBuffer;
        if (!luminance) {
            *c1 = lineBuffer + 2 * w;
            *c2 = lineBuffer + 2 * w + w / 2;
        }
        return pcdStatusOk;
    }

    if (luminance) {
        if ((row & 1) == 0 || TopHalf == 1) {
            if (PCDstatus status = src.read(lineBuffer, 2 * w); status != pcdStatusOk) return status;
            if (PCDstatus status = src.skip(w); status != pcdStatusOk) return status;
            TopHalf = 0;
        }
        *y = lineBuffer + ((row & 1) ? w : 0);
        return pcdStatusOk;
    }

    uint8_t *current = lineBuffer + (TopHalf == 1 ? 0 : 4 * w);
    if (row & 1) {
        if (row != plane.lastRow) {
            uint8_t *next = lineBuffer + (TopHalf == 1 ? 4 * w : 0);
            if (PCDstatus status = readExpandedPair(src, next, w); status != pcdStatusOk) return status;
            PCDverticalInterp(current + 2 * w, next + 2 * w, int16_t(w));
            PCDverticalInterp(current + 3 * w, next + 3 * w, int16_t(w));
        }
        TopHalf = TopHalf == 1 ? 0 : 1;
    }
    *y = current + ((row & 1) ? w : 0);
    *c1 = current + 2 * w;
    *c2 = current + 3 * w;
    return pcdStatusOk;
}

}  // namespace

void PCDmeanOfBlocks(const uint8_t *even, const uint8_t *odd, uint8_t *dest, int16_t count,
                     int16_t destStep) {
    if (even == nullptr || odd == nullptr || dest == nullptr) return;
    for (int32_t j = 0; j < count; ++j, dest += destStep)
        *dest = uint8_t((even[2 * j] + even[2 * j + 1] + odd[2 * j] + odd[2 * j + 1] + 2) >> 2);
}

PCDstatus PCDgetLineData(PCDimage image, uint8_t *dest, int32_t count) {
    PCDimageRec *r = imageRec(image);
    while (count > 0) {
        if (r->bufCount <= 0) {
            ssize_t n = ::read(r->fileDesc, r->secBuf, kSecBufBytes);
            if (n < 0) return pcdSystemStatus();
            if (n == 0) return pcdStatusEndOfFile;
            r->bufCount = int16_t(n);
            r->bufIndex = 0;
        }
        int32_t take = count < r->bufCount ? count : r->bufCount;
        std::memcpy(dest, r->secBuf + r->bufIndex, size_t(take));
        dest += take;
        r->bufIndex += take;
        r->bufCount = int16_t(r->bufCount - take);
        count -= take;
    }
    return pcdStatusOk;
}

PCDstatus PCDskipLineData(PCDimage image, int32_t count) {
    PCDimageRec *r = imageRec(image);
    if (count < r->bufCount) {
        r->bufIndex += count;
        r->bufCount = int16_t(r->bufCount - count);
        return pcdStatusOk;
    }
    count -= r->bufCount > 0 ? r->bufCount : 0;
    r->bufCount = 0;
    r->bufIndex = 0;
    while (count >= kSectorBytes) {
        if (::lseek(r->fileDesc, kSectorBytes, SEEK_CUR) < 0) return pcdSystemStatus();
        count -= kSectorBytes;
    }
    if (count == 0) return pcdStatusOk;
    ssize_t n = ::read(r->fileDesc, r->secBuf, kSectorBytes);
    if (n < 0) return pcdSystemStatus();
    // A sector shorter than the bytes to pass over ends the file inside them.
    if (n == 0 || n < count) return pcdStatusEndOfFile;
    r->bufCount = int16_t(n - count);
    r->bufIndex = count;
    return pcdStatusOk;
}

PCDstatus PCDprepareBase(PCDimage image, int16_t firstRow, uint8_t **lineBuffer) {
    if (!lineBuffer) return pcdStatusBadArgument;
    *lineBuffer = nullptr;
    if (!validHandle(image)) return pcdStatusBadArgument;
    PCDimageRec *r = imageRec(image);
    const PairPlane *plane = imagePlane(r->resolution);
    if (!plane || firstRow < 0 || firstRow > plane->lastRow) return pcdStatusBadArgument;
    const int32_t pairStart =
        kImagePlaneFirstByte[r->resolution] + pairOfRow(*plane, firstRow) * 3 * plane->width;
    if (PCDstatus status = PCDsetMark(image, pairStart, 0); status != pcdStatusOk) return status;
    r->bufCount = 0;
    return startPairs(ImageSource{image}, *plane, r->format == pcdFormatLuminance, lineBuffer);
}

PCDstatus PCDnextBase(PCDimage image, int16_t row, uint8_t *lineBuffer, uint8_t **y, uint8_t **c1,
                      uint8_t **c2) {
    if (!validHandle(image) || !lineBuffer || !y) return pcdStatusBadArgument;
    PCDimageRec *r = imageRec(image);
    const PairPlane *plane = imagePlane(r->resolution);
    if (!plane || row < 0 || row > plane->lastRow) return pcdStatusBadArgument;
    const bool luminance = r->format == pcdFormatLuminance;
    if (!luminance && (!c1 || !c2)) return pcdStatusBadArgument;
    return nextPairRow(ImageSource{image}, *plane, luminance, row, lineBuffer, y, c1, c2);
}

PCDstatus PCDprepareBaseRaw(PCDimage image, int16_t firstRow, uint8_t **lineBuffer) {
    if (!lineBuffer) return pcdStatusBadArgument;
    *lineBuffer = nullptr;
    if (!validHandle(image) || firstRow < 0 || firstRow > kBaseLastRow) return pcdStatusBadArgument;
    PCDimageRec *r = imageRec(image);
    const int32_t pairStart = kBaseFirstByte + (firstRow >> 1) * kBasePairBytes;
    if (PCDstatus status = PCDsetMark(image, pairStart, 0); status != pcdStatusOk) return status;
    r->bufCount = 0;
    size_t bytes = r->format == pcdFormatLuminance ? 2 * kBaseWidth : kBasePairBytes;
    uint8_t *buf = static_cast<uint8_t *>(std::malloc(bytes));
    if (!buf) return pcdStatusNoMemory;
    *lineBuffer = buf;
    return pcdStatusOk;
}

PCDstatus PCDnextBaseRaw(PCDimage image, uint8_t *lineBuffer, uint8_t **evenY, uint8_t **oddY,
                         uint8_t **c1, uint8_t **c2) {
    if (!validHandle(image) || !lineBuffer || !evenY || !oddY) return pcdStatusBadArgument;
    const bool luminance = imageRec(image)->format == pcdFormatLuminance;
    if (!luminance && (!c1 || !c2)) return pcdStatusBadArgument;
    if (luminance) {
        if (PCDstatus status = PCDgetLineData(image, lineBuffer, 2 * kBaseWidth); status != pcdStatusOk)
            return status;
        if (PCDstatus status = PCDskipLineData(image, kBaseWidth); status != pcdStatusOk) return status;
    } else if (PCDstatus status = PCDgetLineData(image, lineBuffer, kBasePairBytes);
               status != pcdStatusOk) {
        return status;
    }
    *evenY = lineBuffer;
    *oddY = lineBuffer + kBaseWidth;
    if (!luminance) {
        *c1 = lineBuffer + 2 * kBaseWidth;
        *c2 = lineBuffer + 2 * kBaseWidth + kBaseWidth / 2;
    }
    return pcdStatusOk;
}

void PCDrelseBase(uint8_t *lineBuffer) { std::free(lineBuffer); }

// ------------------------------------------------------------ Overview

PCDstatus PCDOprepareDisk(PCDoverview overview, int16_t firstRow, uint8_t **lineBuffer) {
    if (!lineBuffer) return pcdStatusBadArgument;
    *lineBuffer = nullptr;
    if (!validHandle(overview)) return pcdStatusBadArgument;
    PCDoverviewRec *o = overviewRec(overview);
    const PairPlane *plane = overviewPlane(o->resolution);
    if (!plane || firstRow < 0 || firstRow > plane->lastRow || o->selected < 1)
        return pcdStatusBadArgument;
    const int32_t pairStart = kOverviewFirstThumbnail + (int32_t(o->selected) - 1) * kThumbBytes +
                              kThumbPairBytes * pairOfRow(*plane, firstRow);
    if (PCDstatus status = PCDOsetMark(overview, pairStart, 0); status != pcdStatusOk) return status;
    return startPairs(OverviewSource{overview}, *plane, o->format == pcdFormatLuminance, lineBuffer);
}

PCDstatus PCDOnextDisk(PCDoverview overview, int16_t row, uint8_t *lineBuffer, uint8_t **y,
                       uint8_t **c1, uint8_t **c2) {
    if (!validHandle(overview) || !lineBuffer || !y) return pcdStatusBadArgument;
    PCDoverviewRec *o = overviewRec(overview);
    const PairPlane *plane = overviewPlane(o->resolution);
    if (!plane || row < 0 || row > plane->lastRow) return pcdStatusBadArgument;
    const bool luminance = o->format == pcdFormatLuminance;
    if (!luminance && (!c1 || !c2)) return pcdStatusBadArgument;
    return nextPairRow(OverviewSource{overview}, *plane, luminance, row, lineBuffer, y, c1, c2);
}

void PCDOrelseDisk(uint8_t *lineBuffer) { std::free(lineBuffer); }
