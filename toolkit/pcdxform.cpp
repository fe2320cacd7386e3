// Orientation transform of pixel maps held in memory: quarter turns and
// mirrors of whole-byte pixels (8 to 32 bits) and packed pixels (1, 2, 4).
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "pcdpriv.h"

namespace {

// Callback state of the running transform, one per thread; set by each call
// of PCDapplyTransform and given back to the state it found (none, or that
// of a call whose callback runs this one) when it returns.
struct XformCallbacks {
    PCDabortProc abortFunc;
    intptr_t abortData;
    PCDprogressProc progressFunc;
    intptr_t progressData;
    int16_t lastXNumerator;
};
thread_local XformCallbacks running;

constexpr PCDxformMatrix kMatrices[8] = {
    {1, 0, 0, 1, 0, 0},    // 0 unchanged
    {1, 0, 0, -1, 0, 1},   // 1 rows reversed
    {-1, 0, 0, 1, 1, 0},   // 2 columns reversed
    {-1, 0, 0, -1, 1, 1},  // 3 half turn
    {0, -1, 1, 0, 0, 1},   // 4 quarter turn counter-clockwise
    {0, 1, 1, 0, 0, 0},    // 5 main diagonal
    {0, -1, -1, 0, 1, 1},  // 6 other diagonal
    {0, 1, -1, 0, 1, 0},   // 7 quarter turn clockwise
};

constexpr int kMaxRowBytes = 32767;
constexpr int kMaxSide = 32767;
constexpr int kPollBytes = 16384;
constexpr int kTile = 64;  // rows and columns of a block of a quarter turn

int widthOf(const PCDrect &r) { return int(r.right) - r.left; }
int heightOf(const PCDrect &r) { return int(r.bottom) - r.top; }
bool swapsSides(const PCDxformMatrix &m) { return m.b != 0 || m.c != 0; }
bool packedDepth(int depth) { return depth == 1 || depth == 2 || depth == 4; }
bool wholeByteDepth(int depth) { return depth == 8 || depth == 16 || depth == 24 || depth == 32; }

// Bytes one row of width pixels occupies.
long rowNeed(int depth, int width) {
    return depth < 8 ? (long(depth) * width + 7) / 8 : long(depth) * width / 8;
}

bool knownMatrix(const PCDxformMatrix &m) {
    for (const PCDxformMatrix &k : kMatrices)
        if (std::memcmp(&k, &m, sizeof m) == 0) return true;
    return false;
}

int percentage(int done, int all) {
    int n = done < all ? done : all;
    // A map without rows is complete from the start.
    return all > 0 ? n * 100 / all : 100;
}

// Reports each whole percentage once (0 % at every poll that falls on it)
// and polls the abort callback with each report.
int16_t doProgressStuff(int16_t done, int16_t all) {
    XformCallbacks &x = running;
    if (x.progressFunc == nullptr && x.abortFunc == nullptr) return 0;
    int p = percentage(done, all);
    if (p != 0 && p <= x.lastXNumerator) return 0;
    x.lastXNumerator = int16_t(p);
    if (x.progressFunc != nullptr) x.progressFunc(done < all ? done : all, all, x.progressData);
    return x.abortFunc != nullptr ? x.abortFunc(x.abortData) : 0;
}

// Which rows of a move poll: about one per kPollBytes of source, counted
// from `first` (the source's top for whole-byte maps, 0 for packed ones).
struct Poller {
    int interval;
    int first;
    int rows;

    bool pollsAt(int r) const {
        int index = (first + r) % interval;
        return index == 0;
    }
    // True when a poll before row r would call anything.
    bool reportsAt(int r) const {
        const XformCallbacks &x = running;
        if (x.progressFunc == nullptr && x.abortFunc == nullptr) return false;
        if (!pollsAt(r)) return false;
        int p = percentage(r, rows);
        return p == 0 || p > x.lastXNumerator;
    }
    // 1 when the abort callback asked to stop.
    bool stopsAt(int r) const {
        return pollsAt(r) && doProgressStuff(int16_t(r), int16_t(rows)) == 1;
    }
};

Poller makePoller(int srcRowBytes, int first, int rows) {
    int interval = kPollBytes / (srcRowBytes > 0 ? srcRowBytes : 1);
    return Poller{interval > 1 ? interval : 1, first, rows};
}

// Geometry shared by both moves: where source pixel (r, x) lands is
// base + x * stepX + r * stepY, in pixels of the result.
struct Placement {
    int srcWidth, srcHeight;
    int dstWidth, dstHeight;
};

// Checks everything a move relies on so that no argument makes it touch
// memory outside the two maps.
PCDstatus checkMove(const uint8_t *src, const uint8_t *dst, const PCDrect *srcBounds,
                    const PCDrect *dstBounds, int16_t srcRowBytes, int16_t dstRowBytes,
                    uint16_t depth, const PCDxformMatrix *matrix, Placement *place) {
    if (src == nullptr || dst == nullptr || srcBounds == nullptr || dstBounds == nullptr ||
        matrix == nullptr || !knownMatrix(*matrix))
        return pcdStatusBadArgument;
    int sw = widthOf(*srcBounds), sh = heightOf(*srcBounds);
    int dw = widthOf(*dstBounds), dh = heightOf(*dstBounds);
    if (sw < 0 || sh < 0 || srcRowBytes < 0 || dstRowBytes < 0) return pcdStatusBadArgument;
    bool swap = swapsSides(*matrix);
    if (dw != (swap ? sh : sw) || dh != (swap ? sw : sh)) return pcdStatusBadArgument;
    if (sh > 0 && srcRowBytes < rowNeed(depth, sw)) return pcdStatusBadArgument;
    if (dh > 0 && dstRowBytes < rowNeed(depth, dw)) return pcdStatusBadArgument;
    *place = Placement{sw, sh, dw, dh};
    return pcdStatusOk;
}

template <int B>
inline void copyPixel(uint8_t *d, const uint8_t *s) {
    std::memcpy(d, s, B);
}

// Moves whole-byte pixels of B bytes. A quarter turn goes block by block so
// that both maps are walked within the cache; bands end before any row at
// which a poll would report, so polling is exactly row by row.
template <int B>
PCDstatus moveBytes(const uint8_t *src, uint8_t *dst, const Placement &pl, int srcRowBytes,
                    int dstRowBytes, const PCDxformMatrix &m, const Poller &poll) {
    const ptrdiff_t stepX = ptrdiff_t(m.a) * B + ptrdiff_t(m.b) * dstRowBytes;
    const ptrdiff_t stepY = ptrdiff_t(m.c) * B + ptrdiff_t(m.d) * dstRowBytes;
    // An empty map writes nothing; its origin stays inside the block.
    const bool empty = pl.srcWidth == 0 || pl.srcHeight == 0;
    uint8_t *base = dst + (empty ? 0
                                 : ptrdiff_t(m.e) * (pl.dstWidth - 1) * B +
                                       ptrdiff_t(m.f) * (pl.dstHeight - 1) * dstRowBytes);
    const bool turn = swapsSides(m);
    const int bandRows = turn ? kTile : 1;
    for (int r0 = 0; r0 < pl.srcHeight;) {
        if (poll.stopsAt(r0)) return pcdStatusAborted;
        int limit = r0 + bandRows < pl.srcHeight ? r0 + bandRows : pl.srcHeight;
        int r1 = r0 + 1;
        while (r1 < limit && !poll.reportsAt(r1)) ++r1;
        const uint8_t *srcRow = src + ptrdiff_t(r0) * srcRowBytes;
        if (!turn) {
            uint8_t *d = base + r0 * stepY;
            if (stepX == B) {
                std::memcpy(d, srcRow, size_t(pl.srcWidth) * B);
            } else {
                for (int x = 0; x < pl.srcWidth; ++x, d += stepX) copyPixel<B>(d, srcRow + x * B);
            }
        } else {
            for (int xt = 0; xt < pl.srcWidth; xt += kTile) {
                int xe = xt + kTile < pl.srcWidth ? xt + kTile : pl.srcWidth;
                for (int x = xt; x < xe; ++x) {
                    uint8_t *d = base + x * stepX + r0 * stepY;
                    const uint8_t *s = srcRow + x * B;
                    for (int r = r0; r < r1; ++r, d += stepY, s += srcRowBytes) copyPixel<B>(d, s);
                }
            }
        }
        r0 = r1;
    }
    return pcdStatusOk;
}

PCDstatus moveBits(const uint8_t *src, uint8_t *dst, const Placement &pl, int srcRowBytes,
                   int dstRowBytes, int depth, const PCDxformMatrix &m, const Poller &poll) {
    const int perByte = 8 / depth;
    const unsigned mask = (1u << depth) - 1;
    const int topShift = 8 - depth;
    const int colBase = m.e * (pl.dstWidth - 1), rowBase = m.f * (pl.dstHeight - 1);
    for (int r = 0; r < pl.srcHeight; ++r) {
        if (poll.stopsAt(r)) return pcdStatusAborted;
        const uint8_t *srcRow = src + ptrdiff_t(r) * srcRowBytes;
        for (int x = 0; x < pl.srcWidth; ++x) {
            unsigned v = (srcRow[x / perByte] >> (topShift - (x % perByte) * depth)) & mask;
            int col = m.a * x + m.c * r + colBase;
            int row = m.b * x + m.d * r + rowBase;
            uint8_t &byte = dst[ptrdiff_t(row) * dstRowBytes + col / perByte];
            int shift = topShift - (col % perByte) * depth;
            byte = uint8_t((byte & ~(mask << shift)) | (v << shift));
        }
    }
    return pcdStatusOk;
}

void clearResult(PCDpixmap *result) {
    result->pixels = nullptr;
    result->bounds = PCDrect{0, 0, 0, 0};
    result->rowBytes = 0;
}

}  // namespace

void PCDloadXformMatrix(int32_t transform, PCDxformMatrix *matrix) {
    if (matrix == nullptr) return;
    *matrix = kMatrices[transform >= 0 && transform <= 7 ? transform : 0];
}

void RectXform(PCDrect *bounds, const PCDxformMatrix *matrix, int16_t height, int16_t width) {
    if (bounds == nullptr || matrix == nullptr) return;
    const PCDxformMatrix &m = *matrix;
    int h = height, w = width;
    if (swapsSides(m)) {
        int t = h;
        h = w;
        w = t;
    }
    int x0 = 0, y0 = 0, x1 = widthOf(*bounds), y1 = heightOf(*bounds);
    int rowA = m.b * x0 + m.d * y0 + m.f * h, rowB = m.b * x1 + m.d * y1 + m.f * h;
    int colA = m.a * x0 + m.c * y0 + m.e * w, colB = m.a * x1 + m.c * y1 + m.e * w;
    bounds->top = int16_t(rowA < rowB ? rowA : rowB);
    bounds->bottom = int16_t(rowA < rowB ? rowB : rowA);
    bounds->left = int16_t(colA < colB ? colA : colB);
    bounds->right = int16_t(colA < colB ? colB : colA);
}

uint8_t *PCDprepareMem(const PCDrect *srcBounds, PCDrect *resultBounds, uint16_t depth,
                       uint16_t srcRowBytes, uint16_t *resultRowBytes, const PCDxformMatrix *matrix,
                       PCDstatus *status) {
    PCDstatus ignored;
    if (status == nullptr) status = &ignored;
    if (srcBounds == nullptr || resultBounds == nullptr || resultRowBytes == nullptr ||
        matrix == nullptr) {
        *status = pcdStatusBadArgument;
        return nullptr;
    }
    PCDrect bounds = *srcBounds;
    long rowBytes = srcRowBytes;
    if (swapsSides(*matrix)) {
        RectXform(&bounds, matrix, int16_t(heightOf(*srcBounds)), int16_t(widthOf(*srcBounds)));
        rowBytes = rowNeed(depth, widthOf(bounds));
    }
    // Row bytes travel in 16 bits; a wider result cannot be described.
    if (rowBytes < 0 || rowBytes > kMaxRowBytes || heightOf(bounds) < 0) {
        *status = pcdStatusBadArgument;
        return nullptr;
    }
    size_t size = size_t(rowBytes) * size_t(heightOf(bounds));
    // Cleared, so that row padding and the unused bits of packed rows are
    // defined; an empty map still gets a block the caller can free.
    uint8_t *block = static_cast<uint8_t *>(std::calloc(size > 0 ? size : 1, 1));
    if (block == nullptr) {
        *status = pcdStatusNoMemory;
        return nullptr;
    }
    *resultBounds = bounds;
    *resultRowBytes = uint16_t(rowBytes);
    *status = pcdStatusOk;
    return block;
}

namespace {

// Both moves: the checks, the polling rows (packed maps count them from 0,
// whole-byte maps in the numbering of their bounds) and the copy loop.
PCDstatus remap(bool packed, const uint8_t *src, uint8_t *dst, const PCDrect *srcBounds,
                const PCDrect *dstBounds, int16_t srcRowBytes, int16_t dstRowBytes, uint16_t depth,
                const PCDxformMatrix *matrix) {
    if (packed ? !packedDepth(depth) : !wholeByteDepth(depth)) return pcdStatusBadArgument;
    Placement pl;
    PCDstatus status =
        checkMove(src, dst, srcBounds, dstBounds, srcRowBytes, dstRowBytes, depth, matrix, &pl);
    if (status != pcdStatusOk) return status;
    const Poller poll = makePoller(srcRowBytes, packed ? 0 : srcBounds->top, pl.srcHeight);
    const PCDxformMatrix &m = *matrix;
    switch (packed ? 0 : depth) {
        case 0:
            return moveBits(src, dst, pl, srcRowBytes, dstRowBytes, depth, m, poll);
        case 8:
            return moveBytes<1>(src, dst, pl, srcRowBytes, dstRowBytes, m, poll);
        case 16:
            return moveBytes<2>(src, dst, pl, srcRowBytes, dstRowBytes, m, poll);
        case 24:
            return moveBytes<3>(src, dst, pl, srcRowBytes, dstRowBytes, m, poll);
        default:
            return moveBytes<4>(src, dst, pl, srcRowBytes, dstRowBytes, m, poll);
    }
}

}  // namespace

PCDstatus remapBytes(const uint8_t *src, uint8_t *dst, const PCDrect *srcBounds,
                     const PCDrect *dstBounds, int16_t srcRowBytes, int16_t dstRowBytes,
                     uint16_t depth, const PCDxformMatrix *matrix) {
    return remap(false, src, dst, srcBounds, dstBounds, srcRowBytes, dstRowBytes, depth, matrix);
}

PCDstatus remapBits(const uint8_t *src, uint8_t *dst, const PCDrect *srcBounds,
                    const PCDrect *dstBounds, int16_t srcRowBytes, int16_t dstRowBytes,
                    uint16_t depth, const PCDxformMatrix *matrix) {
    return remap(true, src, dst, srcBounds, dstBounds, srcRowBytes, dstRowBytes, depth, matrix);
}

PCDstatus PCDapplyTransform(const PCDpixmap *src, PCDpixmap *result, int32_t transform,
                            PCDabortProc abortProc, intptr_t abortArg, PCDprogressProc progressProc,
                            intptr_t progressArg) {
    if (src == nullptr || result == nullptr || src->pixels == nullptr) return pcdStatusBadArgument;
    const PCDpixmap in = *src;  // result may be the source itself
    int width = widthOf(in.bounds), height = heightOf(in.bounds);
    // Refused before anything happens: a code without a matrix, a map whose
    // sides or rows do not fit the 16-bit fields, rows shorter than the width.
    bool sound = transform >= 0 && transform <= 7 && width >= 0 && height >= 0 &&
                 width <= kMaxSide && height <= kMaxSide && in.rowBytes <= kMaxRowBytes;
    if (sound && (packedDepth(in.depth) || wholeByteDepth(in.depth)) && height > 0)
        sound = in.rowBytes >= rowNeed(in.depth, width);
    if (!sound) {
        clearResult(result);
        return pcdStatusBadArgument;
    }
    PCDxformMatrix matrix;
    PCDloadXformMatrix(transform, &matrix);
    PCDrect bounds;
    uint16_t rowBytes = 0;
    PCDstatus status = pcdStatusOk;
    uint8_t *block =
        PCDprepareMem(&in.bounds, &bounds, in.depth, in.rowBytes, &rowBytes, &matrix, &status);
    if (block == nullptr) {
        clearResult(result);
        return status;
    }
    const XformCallbacks outer = running;
    running = {abortProc, abortArg, progressProc, progressArg, 0};

    if (doProgressStuff(0, int16_t(height)) == 1) {
        status = pcdStatusAborted;
    } else if (packedDepth(in.depth)) {
        status = remapBits(in.pixels, block, &in.bounds, &bounds, int16_t(in.rowBytes),
                           int16_t(rowBytes), in.depth, &matrix);
    } else if (wholeByteDepth(in.depth)) {
        status = remapBytes(in.pixels, block, &in.bounds, &bounds, int16_t(in.rowBytes),
                            int16_t(rowBytes), in.depth, &matrix);
    } else {
        status = pcdStatusBadArgument;
    }
    if (doProgressStuff(int16_t(height), int16_t(height)) == 1) status = pcdStatusAborted;
    // The client's callbacks and values are only good for this call; a later
    // direct remapBytes or remapBits must not call them.
    running = outer;

    if (status != pcdStatusOk) {
        std::free(block);
        clearResult(result);
        return status;
    }
    result->pixels = block;
    result->bounds = bounds;
    result->depth = in.depth;
    result->rowBytes = rowBytes;
    return pcdStatusOk;
}
