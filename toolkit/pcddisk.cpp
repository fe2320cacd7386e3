// Base-plane line reader of image packs (Base/16, Base/4, Base), the raw Base
// pair reader of the interpolated road, and the overview's thumbnail reader.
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

struct PlaneGeometry {
    int32_t width;      // luminance samples per row
    int32_t firstByte;  // file offset of pair 0
    int16_t lastRow;    // last stored row of the plane
};

// The stored plane that serves a resolution; resolution 0 (96 x 64) is made
// from Base/16, one delivered row per stored pair.
bool planeFor(int32_t resolution, PlaneGeometry *g) {
    switch (resolution) {
    case 0: *g = {kBase16Width, kBase16FirstByte, 63}; return true;
    case 1: *g = {kBase16Width, kBase16FirstByte, 127}; return true;
    case 2: *g = {kBase4Width, kBase4FirstByte, 255}; return true;
    case 3: *g = {768, kBaseFirstByte, 511}; return true;
    default: return false;
    }
}

// Resolution 0: luminance of delivered pixel j is the rounded mean of the
// 2 x 2 block (2j, 2j+1) of the pair's two rows; written over the even row
// from the left, which never overwrites a sample not yet read.
void meanOfBlocks(uint8_t *pair, int32_t width) {
    const uint8_t *odd = pair + width;
    for (int32_t j = 0; j < width / 2; ++j)
        pair[j] = uint8_t((pair[2 * j] + pair[2 * j + 1] + odd[2 * j] + odd[2 * j + 1] + 2) >> 2);
}

// Reads one stored pair into a half of the colour line buffer and expands
// its chroma in place: [0,2w) luminance, [2w,3w) C1, [3w,4w) C2.
PCDstatus readExpandedPair(PCDimage image, uint8_t *half, int32_t w) {
    PCDstatus st = PCDgetLineData(image, half, 2 * w);
    if (st == pcdStatusOk) st = PCDgetLineData(image, half + 2 * w + w / 2, w / 2);
    if (st == pcdStatusOk) st = PCDgetLineData(image, half + 3 * w + w / 2, w / 2);
    return st;
}

}  // namespace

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
    PlaneGeometry g;
    if (!planeFor(r->resolution, &g) || firstRow < 0 || firstRow > g.lastRow)
        return pcdStatusBadArgument;
    const bool thumb = r->resolution == 0;
    const int32_t w = g.width;
    const int32_t pair = thumb ? firstRow : firstRow >> 1;
    PCDstatus st = PCDsetMark(image, g.firstByte + pair * 3 * w, 0);
    if (st != pcdStatusOk) return st;
    r->bufCount = 0;
    const bool luminance = r->format == pcdFormatLuminance;
    // Resolution 0 reads one whole pair per row: one stored pair's bytes.
    size_t bytes = thumb ? size_t(luminance ? 2 * w : 3 * w) : size_t(luminance ? 2 * w : 8 * w);
    uint8_t *buf = static_cast<uint8_t *>(std::malloc(bytes));
    if (!buf) return pcdStatusNoMemory;
    if (!luminance && !thumb) {
        st = readExpandedPair(image, buf, w);
        if (st != pcdStatusOk) {
            std::free(buf);
            return st;
        }
        PCDexpandChroma(buf + 2 * w, int16_t(w));
        PCDexpandChroma(buf + 3 * w, int16_t(w));
    }
    TopHalf = 1;
    *lineBuffer = buf;
    return pcdStatusOk;
}

PCDstatus PCDnextBase(PCDimage image, int16_t row, uint8_t *lineBuffer, uint8_t **y, uint8_t **c1,
                      uint8_t **c2) {
    if (!validHandle(image) || !lineBuffer || !y) return pcdStatusBadArgument;
    PCDimageRec *r = imageRec(image);
    PlaneGeometry g;
    if (!planeFor(r->resolution, &g) || row < 0 || row > g.lastRow) return pcdStatusBadArgument;
    const int32_t w = g.width;
    const bool luminance = r->format == pcdFormatLuminance;
    if (!luminance && (!c1 || !c2)) return pcdStatusBadArgument;
    PCDstatus st;

    if (r->resolution == 0) {
        // One stored pair per delivered row; chroma as stored, one sample
        // per delivered pixel.
        st = PCDgetLineData(image, lineBuffer, 2 * w);
        if (st == pcdStatusOk)
            st = luminance ? PCDskipLineData(image, w) : PCDgetLineData(image, lineBuffer + 2 * w, w);
        if (st != pcdStatusOk) return st;
        meanOfBlocks(lineBuffer, w);
        *y = lineBuffer;
        if (!luminance) {
            *c1 = lineBuffer + 2 * w;
            *c2 = lineBuffer + 2 * w + w / 2;
        }
        return pcdStatusOk;
    }

    if (luminance) {
        if ((row & 1) == 0 || TopHalf == 1) {
            st = PCDgetLineData(image, lineBuffer, 2 * w);
            if (st == pcdStatusOk) st = PCDskipLineData(image, w);
            if (st != pcdStatusOk) return st;
            TopHalf = 0;
        }
        *y = lineBuffer + ((row & 1) ? w : 0);
        return pcdStatusOk;
    }

    uint8_t *current = lineBuffer + (TopHalf == 1 ? 0 : 4 * w);
    if (row & 1) {
        if (row != g.lastRow) {
            uint8_t *free = lineBuffer + (TopHalf == 1 ? 4 * w : 0);
            st = readExpandedPair(image, free, w);
            if (st != pcdStatusOk) return st;
            PCDexpandChroma(free + 2 * w, int16_t(w));
            PCDverticalInterp(current + 2 * w, free + 2 * w, int16_t(w));
            PCDexpandChroma(free + 3 * w, int16_t(w));
            PCDverticalInterp(current + 3 * w, free + 3 * w, int16_t(w));
        }
        TopHalf = TopHalf == 1 ? 0 : 1;
    }
    *y = current + ((row & 1) ? w : 0);
    *c1 = current + 2 * w;
    *c2 = current + 3 * w;
    return pcdStatusOk;
}

PCDstatus PCDprepareBaseRaw(PCDimage image, int16_t firstRow, uint8_t **lineBuffer) {
    if (!lineBuffer) return pcdStatusBadArgument;
    *lineBuffer = nullptr;
    if (!validHandle(image) || firstRow < 0 || firstRow > 511) return pcdStatusBadArgument;
    PCDimageRec *r = imageRec(image);
    PCDstatus st = PCDsetMark(image, kBaseFirstByte + (firstRow >> 1) * kBasePairBytes, 0);
    if (st != pcdStatusOk) return st;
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
    PCDstatus st;
    if (luminance) {
        st = PCDgetLineData(image, lineBuffer, 2 * kBaseWidth);
        if (st == pcdStatusOk) st = PCDskipLineData(image, kBaseWidth);
    } else {
        st = PCDgetLineData(image, lineBuffer, kBasePairBytes);
    }
    if (st != pcdStatusOk) return st;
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

namespace {

// A colour thumbnail line buffer: two halves of 4w bytes, each [0,2w)
// luminance, [2w,3w) C1, [3w,4w) C2 (chroma read into the second half of
// its quarter, then expanded).
constexpr int32_t kThumbC1 = 2 * kThumbWidth;
constexpr int32_t kThumbC2 = 3 * kThumbWidth;
constexpr int32_t kThumbHalf = 4 * kThumbWidth;

PCDstatus readThumbPair(PCDoverview ov, uint8_t *half) {
    PCDstatus st = PCDOreadSome(ov, half, 2 * kThumbWidth);
    if (st == pcdStatusOk) st = PCDOreadSome(ov, half + kThumbC1 + kThumbWidth / 2, kThumbWidth / 2);
    if (st == pcdStatusOk) st = PCDOreadSome(ov, half + kThumbC2 + kThumbWidth / 2, kThumbWidth / 2);
    return st;
}

int16_t thumbLastRow(int32_t resolution) { return resolution == 0 ? 63 : 127; }

}  // namespace

PCDstatus PCDOprepareDisk(PCDoverview overview, int16_t firstRow, uint8_t **lineBuffer) {
    if (!lineBuffer) return pcdStatusBadArgument;
    *lineBuffer = nullptr;
    if (!validHandle(overview)) return pcdStatusBadArgument;
    PCDoverviewRec *o = overviewRec(overview);
    if ((o->resolution != 0 && o->resolution != 1) || firstRow < 0 ||
        firstRow > thumbLastRow(o->resolution) || o->selected < 1)
        return pcdStatusBadArgument;
    const int32_t pair = o->resolution == 0 ? firstRow : firstRow >> 1;
    PCDstatus st = PCDOsetMark(
        overview, kOverviewFirstThumbnail + (int32_t(o->selected) - 1) * kThumbBytes + kThumbPairBytes * pair,
        0);
    if (st != pcdStatusOk) return st;
    const bool luminance = o->format == pcdFormatLuminance;
    uint8_t *buf = static_cast<uint8_t *>(std::malloc(luminance ? 2 * kThumbWidth : 2 * kThumbHalf));
    if (!buf) return pcdStatusNoMemory;
    if (!luminance && o->resolution == 1) {
        st = readThumbPair(overview, buf);
        if (st != pcdStatusOk) {
            std::free(buf);
            return st;
        }
        PCDexpandChroma(buf + kThumbC1, kThumbWidth);
        PCDexpandChroma(buf + kThumbC2, kThumbWidth);
    }
    TopHalf = 1;
    *lineBuffer = buf;
    return pcdStatusOk;
}

PCDstatus PCDOnextDisk(PCDoverview overview, int16_t row, uint8_t *lineBuffer, uint8_t **y,
                       uint8_t **c1, uint8_t **c2) {
    if (!validHandle(overview) || !lineBuffer || !y) return pcdStatusBadArgument;
    PCDoverviewRec *o = overviewRec(overview);
    if ((o->resolution != 0 && o->resolution != 1) || row < 0 || row > thumbLastRow(o->resolution))
        return pcdStatusBadArgument;
    const bool luminance = o->format == pcdFormatLuminance;
    if (!luminance && (!c1 || !c2)) return pcdStatusBadArgument;
    PCDstatus st;

    if (luminance) {
        if (o->resolution == 0 || (row & 1) == 0 || TopHalf == 1) {
            st = PCDOreadSome(overview, lineBuffer, 2 * kThumbWidth);
            if (st == pcdStatusOk) st = PCDOsetMark(overview, kThumbWidth, 1);
            if (st != pcdStatusOk) return st;
            if (o->resolution == 0) PCDdecimate(lineBuffer, kThumbWidth);
            TopHalf = 0;
        }
        *y = lineBuffer + (o->resolution == 1 && (row & 1) ? kThumbWidth : 0);
        return pcdStatusOk;
    }

    if (o->resolution == 0) {
        st = PCDOreadSome(overview, lineBuffer, kThumbPairBytes);
        if (st != pcdStatusOk) return st;
        PCDdecimate(lineBuffer, kThumbWidth);
        *y = lineBuffer;
        *c1 = lineBuffer + kThumbC1;
        *c2 = lineBuffer + kThumbC1 + kThumbWidth / 2;
        return pcdStatusOk;
    }

    uint8_t *current = lineBuffer + (TopHalf == 1 ? 0 : kThumbHalf);
    if (row & 1) {
        if (row != 127) {
            uint8_t *free = lineBuffer + (TopHalf == 1 ? kThumbHalf : 0);
            st = readThumbPair(overview, free);
            if (st != pcdStatusOk) return st;
            PCDexpandChroma(free + kThumbC1, kThumbWidth);
            PCDverticalInterp(current + kThumbC1, free + kThumbC1, kThumbWidth);
            PCDexpandChroma(free + kThumbC2, kThumbWidth);
            PCDverticalInterp(current + kThumbC2, free + kThumbC2, kThumbWidth);
        }
        TopHalf = TopHalf == 1 ? 0 : 1;
    }
    *y = current + ((row & 1) ? kThumbWidth : 0);
    *c1 = current + kThumbC1;
    *c2 = current + kThumbC2;
    return pcdStatusOk;
}

void PCDOrelseDisk(uint8_t *lineBuffer) { std::free(lineBuffer); }
