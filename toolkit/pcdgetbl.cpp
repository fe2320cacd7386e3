// Block requests of image packs: the checks and geometry of PCDgetBlock, the
// base road (resolutions 0 to 3, rows converted as they are read), the
// interpolated road (4Base, 16Base, 64Base, rebuilt in place in the output
// buffer), and the progress and abort poller.
#include "pcd64base.h"
#include "pcdpriv.h"
#include "pcdrequest.h"
#include "pcdthread.h"

#include <cstdio>
#include <cstdlib>
#include <sys/time.h>

uint8_t pcdFirstProgress = 0;
int16_t pcdLastNumerator = 0;
int32_t pcdLastTime = 0;
uint8_t Use16CResidOn4Base = 0;

// ------------------------------------------------------------- Polling

namespace {

// The poller's bookkeeping: the exported variables, or the thread's own.
struct Progress {
    uint8_t &first;
    int16_t &lastNumerator;
    int32_t &lastTime;
};

struct OwnProgress {
    uint8_t first;
    int16_t lastNumerator;
    int32_t lastTime;
};
thread_local OwnProgress ownProgress;

Progress progressOf(const PCDcallScope &scope) {
    if (scope.exported()) return {pcdFirstProgress, pcdLastNumerator, pcdLastTime};
    OwnProgress &o = ownProgress;
    return {o.first, o.lastNumerator, o.lastTime};
}

}  // namespace

PCDstatus PCDdoCallbacks(PCDimage image, int16_t increment) {
    if (!validHandle(image)) return pcdStatusBadArgument;
    PCDimageRec *r = imageRec(image);
    const PCDcallScope scope;
    const Progress p = progressOf(scope);
    if (r->progressProc && r->progressTotal != 0) {
        bool report;
        int16_t percent;
        if (p.first) {
            p.first = 0;
            percent = 0;
            report = true;
        } else {
            int32_t done = int32_t(r->progressDone) + increment;
            if (done > r->progressTotal) done = r->progressTotal;
            if (done < 0) done = 0;
            r->progressDone = int16_t(done);
            percent = int16_t(done * 100 / r->progressTotal);
            // The last unit always brings the report of 100 %, once.
            report = percent > p.lastNumerator || increment == 0 ||
                     (done == r->progressTotal && p.lastNumerator != 100);
        }
        if (report) {
            p.lastNumerator = percent;
            r->progressProc(percent, 100, r->progressArg);
        }
    }
    if (r->abortProc) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        int32_t seconds = int32_t(now.tv_sec);
        if (seconds > p.lastTime || p.lastTime == 0 || increment == 0) {
            p.lastTime = seconds;
            if (r->abortProc(r->abortArg) != 0) return pcdStatusAborted;
        }
    }
    return pcdStatusOk;
}

namespace {

// ------------------------------------------------------------ Geometry

// Smallest width and height the interpolated road builds: two Base pixels.
int16_t minimumSide(int32_t resolution) {
    switch (resolution) {
    case 4: return 4;
    case 5: return 8;
    case 6: return 16;
    default: return 0;
    }
}

// Passes over the stored rows that the progress total counts.
int16_t passCount(int32_t resolution, int32_t format) {
    static const int16_t passes[3][3] = {{2, 3, 2}, {3, 5, 4}, {4, 7, 6}};
    if (resolution < 4 || resolution > 6 || format < 10 || format > 12) return 1;
    return passes[resolution - 4][format - 10];
}

// Widens a rectangle that is too small for the interpolated road; it keeps
// its right (bottom) edge, or becomes [0, m) near the origin.
bool adjustRect(PCDrect *rect, int32_t resolution) {
    const int16_t m = minimumSide(resolution);
    if (m == 0) return false;
    if (rect->right - rect->left >= m && rect->bottom - rect->top >= m) return false;
    if (rect->right - rect->left < m) {
        if (rect->right < m) {
            rect->left = 0;
            rect->right = m;
        } else {
            rect->left = int16_t(rect->right - m);
        }
    }
    if (rect->bottom - rect->top < m) {
        if (rect->bottom < m) {
            rect->top = 0;
            rect->bottom = m;
        } else {
            rect->top = int16_t(rect->bottom - m);
        }
    }
    return true;
}

// Copies the requested rectangle out of the widened one; both are in the
// delivered orientation and the requested one lies inside the scratch one.
void copyImageData(const uint8_t *scratch, const PCDrect *scratchRect, int16_t planes,
                   int16_t scratchColumn, int32_t scratchRow, int32_t scratchPlane,
                   uint8_t *buffer, const PCDrect *rect, int16_t column, int32_t row,
                   int32_t plane) {
    for (int16_t p = 0; p < planes; ++p) {
        const uint8_t *src = scratch + p * scratchPlane +
                             (rect->top - scratchRect->top) * scratchRow +
                             (rect->left - scratchRect->left) * scratchColumn;
        uint8_t *dst = buffer + p * plane;
        for (int y = rect->top; y < rect->bottom; ++y) {
            const uint8_t *s = src;
            uint8_t *d = dst;
            for (int x = rect->left; x < rect->right; ++x) {
                *d = *s;
                s += scratchColumn;
                d += column;
            }
            src += scratchRow;
            dst += row;
        }
    }
}

// ------------------------------------------------------------ Base road

// One stored row into the output through the format's converter. The
// converters take a 16-bit pixel step; a step beyond that range (a turned
// rectangle with very long rows) is served one pixel at a time.
PCDstatus convertRow(const PCDrequest &q, const uint8_t *y, const uint8_t *c1, const uint8_t *c2,
                     int16_t first, uint8_t *out, int32_t width) {
    const int32_t step = q.colStep;
    Handle colors = imageRec(q.image)->yccTables;
    const bool fits = step >= INT16_MIN && step <= INT16_MAX;
    const int32_t chunk = fits ? width : 1;
    for (int32_t done = 0; done < width; done += chunk) {
        const int16_t x = int16_t(first + done);
        uint8_t *dst = out + done * step;
        PCDstatus st;
        switch (q.format) {
        case pcdFormatLuminance: st = PCDiOnetoOne(y, x, dst, int16_t(step), uint32_t(chunk)); break;
        case pcdFormatRGB:
            st = PCDiYCCtoRGB(colors, y, c1, c2, x, dst, q.planeBytes, int16_t(step),
                              uint32_t(chunk));
            break;
        default:
            st = PCDiYCCtoYCC(y, c1, c2, x, dst, q.planeBytes, int16_t(step), uint32_t(chunk));
            break;
        }
        if (st != pcdStatusOk) return st;
    }
    return pcdStatusOk;
}

PCDstatus getSimpleBlock(const PCDrequest &q) {
    PCDimage image = q.image;
    const PCDrect R = q.stored;
    const int32_t width = R.right - R.left;
    uint8_t *out = q.origin;
    // Resolution 0 reads one stored pair per delivered row; the others start
    // on the even row of the first row's pair.
    const int16_t firstRow = q.resolution == 0 ? R.top : int16_t(R.top & ~1);
    uint8_t *lines = nullptr;
    PCDstatus st = PCDprepareBase(image, firstRow, &lines);
    if (st != pcdStatusOk) return st;
    for (int16_t row = R.top; row < R.bottom && st == pcdStatusOk; ++row) {
        st = PCDdoCallbacks(image, 1);
        if (st != pcdStatusOk) break;
        uint8_t *y = nullptr, *c1 = nullptr, *c2 = nullptr;
        st = PCDnextBase(image, row, lines, &y, &c1, &c2);
        if (st == pcdStatusOk) st = convertRow(q, y, c1, c2, R.left, out, width);
        out += q.rowStep;
    }
    PCDrelseBase(lines);
    return st;
}

// ----------------------------------------------------- Interpolated road

// Places a Base luminance row at spacing f: grid columns get their sample,
// columns before the first grid column carry the sample before them, and
// columns after the last one carry the next sample (the last Base column
// stands in beyond the picture's right edge).
void placeRow(const uint8_t *src, int32_t lastSample, uint8_t *out, int32_t colStep, int16_t left,
              int16_t right, int16_t spacing) {
    if (left >= right) return;
    int32_t s = left / spacing;
    int32_t x = left;
    uint8_t *p = out;
    if (left % spacing) {
        const int32_t next = (left / spacing + 1) * spacing;
        for (; x < next && x < right; ++x, p += colStep) *p = src[s];
        ++s;
    }
    if (x >= right) return;
    for (; x < right - spacing; x += spacing, ++s) {
        *p = src[s];
        p += spacing * colStep;
    }
    *p = src[s];
    if (s < lastSample) ++s;
    for (++x, p += colStep; x < right; ++x, p += colStep) *p = src[s];
}

void moveBaseY(const uint8_t *row, uint8_t *out, int32_t colStep, int16_t left, int16_t right,
               int16_t f) {
    placeRow(row, kBaseLastColumn, out, colStep, left, right, f);
}

void moveBaseC(const uint8_t *row, uint8_t *out, int32_t colStep, int16_t left, int16_t right,
               int16_t f) {
    placeRow(row, kBaseLastChromaColumn, out, colStep, left, right, int16_t(2 * f));
}

// Addresses of the rows of one plane of the request rectangle.
struct PlaneRows {
    uint8_t *start;
    int32_t rowStep;
    int16_t top;
    uint8_t *operator()(int32_t y) const { return start + (y - top) * rowStep; }
};

struct BasePair {
    uint8_t *evenY, *oddY, *c1, *c2;
};

// The 2x step of the luminance from the Base spacing f to the 4Base spacing
// f/2 over the rectangle, with the edge rows that the later steps read.
void interpolateLuminance(const PlaneRows &row, const PCDrect &R, int32_t colStep, int16_t f) {
    const int16_t u = f / 2, q = f / 4;
    const int16_t left = R.left, right = R.right;
    auto even = [&](int32_t y) { PCDinterpEven2by2(row(y), colStep, left, right, f); };
    auto middle = [&](int32_t dest, int32_t a, int32_t b) {
        PCDinterpOdd2by2(row(dest), row(a), row(b), colStep, left, right, f);
    };
    int32_t y = R.top;
    if (f == 8 && (y & 1)) {
        switch (y % 8) {
        case 1:
        case 3: even(y); break;
        case 5: middle(y, y, y + 3); break;
        default: middle(y, y, y + 1); break;
        }
        y += 1;
    }
    if (f >= 4 && y % u) {
        if (y % f > u)
            middle(y, y, y + q);
        else
            even(y);
        y += q;
    }
    if (y % u == 0 && (y / u) % 2 == 1) {
        middle(y, y, y + u);
        y += u;
    }
    for (; y < R.bottom - f; y += f) {
        middle(y + u, y, y + f);
        even(y);
    }
    const int32_t t = R.bottom - y - 1;
    if (t >= u) middle(y + u, y, y + u);
    if (f >= 4 && t % u) {
        if (t >= 3 * f / 4)
            even(y + 3 * f / 4);
        else if (t >= q && t < u)
            middle(y + q, y, y + q);
    }
    if (f == 8 && (t & 1)) {
        if (t % 8 < 4)
            middle(y + t, y, y + t);
        else
            even(y + t);
    }
    even(y);
}

// The chroma planes a step works on: count planes from plane 1 on, step
// bytes apart (both together when they share no byte, else one at a time).
struct ChromaPlanes {
    int32_t step;
    int16_t count;
};

void chromaOne(uint8_t *dest, const uint8_t *upper, const uint8_t *lower, int32_t colStep,
               const PCDrect &R, int16_t f, int16_t phase, ChromaPlanes cp) {
    PCDone4by4Planes(dest, upper, lower, colStep, R.left, R.right, f, phase, cp.step, cp.count);
}

// One row of a chroma band at a phase; phase 0 (a row that stands for the
// sample row itself) takes the sample row's new columns from itself alone.
void chromaRow(uint8_t *dest, const uint8_t *upper, const uint8_t *lower, int32_t colStep,
               const PCDrect &R, int16_t f, int16_t phase, ChromaPlanes cp) {
    if (phase == 0)
        chromaOne(dest, dest, dest, colStep, R, f, 4, cp);
    else
        chromaOne(dest, upper, lower, colStep, R, f, phase, cp);
}

// The 4x step of the chroma planes from the Base chroma spacing P = 2f to
// the 4Base spacing f/2.
void interpolateChroma(const PlaneRows &row, const PCDrect &R, int32_t colStep, int16_t f,
                       ChromaPlanes cp) {
    const int16_t u = f / 2, q = f / 4, P = 2 * f;
    auto partial = [&](int32_t y, int16_t count, int16_t atTop) {
        PCDpartial4by4Planes(row(y), row.rowStep, colStep, R.left, R.right, f, count, atTop,
                             cp.step, cp.count);
    };
    int32_t y = R.top;
    if (y % P) {
        int32_t G = P - y % P;
        const int32_t sample = y + G;
        if (f == 8 && (y & 1)) {
            chromaRow(row(y), row(y), row(sample), colStep, R, f, int16_t((y % P) / u), cp);
            y += 1;
            G -= 1;
        }
        if (f >= 4 && y % u) {
            chromaRow(row(y), row(y), row(sample), colStep, R, f, int16_t((y % P) / u), cp);
            y += q;
            G -= q;
        }
        if (y % P) {
            partial(y, int16_t(G / u), 1);
            y += G;
        }
    }
    for (; y < R.bottom - P; y += P)
        PCDinterp4by4Planes(row(y), row.rowStep, colStep, R.left, R.right, f, cp.step, cp.count);
    const int32_t I = R.bottom - y - 1;
    if (f >= 4) {
        const int32_t k = I / u * u;
        const int16_t J = int16_t(I / u + 1);
        auto carry = [&](int32_t yy) { chromaOne(row(yy), row(y), row(yy), colStep, R, f, J, cp); };
        if (I % u >= q) carry(y + k + q);
        if (f == 8 && (I & 1)) carry(I % u >= q ? y + k + q + 1 : y + k + 1);
    }
    partial(y, int16_t(I / u), 0);
}

bool planesApart(const PCDrequest &q, int planes);

PCDstatus placeBase(const PCDrequest &q, uint8_t *lines, int16_t f);

PCDstatus getInterpBlock(const PCDrequest &q, int16_t f) {
    PCDimage image = q.image;
    const PCDrect R = q.stored;
    uint8_t *const out = q.origin;
    uint8_t *lines = nullptr;
    PCDstatus st = PCDprepareBaseRaw(image, int16_t(R.top / (2 * f) * 2), &lines);
    if (st != pcdStatusOk) return st;
    st = placeBase(q, lines, f);
    if (st == pcdStatusOk) st = PCDdoCallbacks(image, 0);
    if (st == pcdStatusOk) interpolateLuminance({out, q.rowStep, R.top}, R, q.colStep, f);
    if (st == pcdStatusOk) st = PCDdoCallbacks(image, 0);
    if (st == pcdStatusOk && q.format != pcdFormatLuminance) {
        st = PCDdoCallbacks(image, 0);
        if (st == pcdStatusOk) {
            if (planesApart(q, 3)) {
                interpolateChroma({out + q.planeBytes, q.rowStep, R.top}, R, q.colStep, f,
                                  {q.planeBytes, 2});
            } else {
                for (int p = 1; p <= 2; ++p)
                    interpolateChroma({out + p * q.planeBytes, q.rowStep, R.top}, R, q.colStep,
                                      f, {0, 1});
            }
        }
    }
    PCDrelseBase(lines);
    return st;
}

// Puts the Base samples of the rectangle at their places at the output
// resolution, pair by pair, with the edge rows carrying the sample rows
// just outside the rectangle.
PCDstatus placeBase(const PCDrequest &q, uint8_t *lines, int16_t f) {
    PCDimage image = q.image;
    const PCDrect R = q.stored;
    const bool colour = q.format != pcdFormatLuminance;
    const int32_t P = 2 * f;
    const int32_t height = pcdStoredHeight(q.resolution);
    const int32_t colStep = q.colStep;
    const PlaneRows rows{q.origin, q.rowStep, R.top};
    auto putY = [&](const uint8_t *src, int32_t y) {
        moveBaseY(src, rows(y), colStep, R.left, R.right, f);
    };
    auto putC = [&](const BasePair &pair, int32_t y) {
        if (!colour) return;
        moveBaseC(pair.c1, rows(y) + q.planeBytes, colStep, R.left, R.right, f);
        moveBaseC(pair.c2, rows(y) + 2 * q.planeBytes, colStep, R.left, R.right, f);
    };
    auto read = [&](BasePair *pair) {
        return PCDnextBaseRaw(image, lines, &pair->evenY, &pair->oddY, &pair->c1, &pair->c2);
    };
    BasePair pair{};
    PCDstatus st;
    int32_t y = R.top;
    if (y % P) {
        const int32_t n = P - y % P;
        st = PCDdoCallbacks(image, int16_t(n));
        if (st != pcdStatusOk) return st;
        st = read(&pair);
        if (st != pcdStatusOk) return st;
        for (int32_t yy = y; yy < y + n; ++yy) {
            putY(yy % P < f ? pair.evenY : pair.oddY, yy);
            putC(pair, yy);
        }
        y += n;
    }
    for (; y < R.bottom - P; y += P) {
        st = PCDdoCallbacks(image, int16_t(P));
        if (st != pcdStatusOk) return st;
        st = read(&pair);
        if (st != pcdStatusOk) return st;
        putY(pair.evenY, y);
        putC(pair, y);
        putY(pair.oddY, y + f);
    }
    const int32_t s = R.bottom - y;
    st = PCDdoCallbacks(image, int16_t(s));
    if (st != pcdStatusOk) return st;
    st = read(&pair);
    if (st != pcdStatusOk) return st;
    putY(pair.evenY, y);
    putC(pair, y);
    if (s - 1 >= f) {
        putY(pair.oddY, y + f);
    } else {
        for (int32_t yy = y + 1; yy < y + s; ++yy) putY(pair.oddY, yy);
    }
    if (colour || s - 1 > f) {
        // Beyond the last pair its odd row and chroma stand in for the next.
        BasePair next{pair.oddY, pair.oddY, pair.c1, pair.c2};
        if (y + P < height && (st = read(&next)) != pcdStatusOk) return st;
        for (int32_t yy = y + f + 1; yy < y + s; ++yy) putY(next.evenY, yy);
        for (int32_t yy = y + 1; yy < y + s; ++yy) putC(next, yy);
    }
    return pcdStatusOk;
}

}  // namespace

thread_local bool pcdQuietPasses = false;

namespace {

// Says which pass failed: to the image's message callback, else on standard
// error (a caller's standard output may carry its picture); nothing while
// the passes are quiet.
PCDstatus failed(PCDimage image, PCDstatus st, const char *pass) {
    if (st == pcdStatusOk || pcdQuietPasses) return st;
    const PCDimageRec *r = imageRec(image);
    if (r->messageProc != nullptr) {
        r->messageProc(pass, r->messageArg);
    } else {
        std::fputs(pass, stderr);
        std::fputc('\n', stderr);
    }
    return st;
}

// Whether the planes of the stored rectangle share no byte, so that a step
// may run over all of them row by row instead of plane after plane: the
// pixels' bytes do not overlap, and the planes lie either inside each
// pixel's bytes or beyond the whole extent of the first plane.
bool planesApart(const PCDrequest &q, int planes) {
    if (planes == 1) return true;
    const PCDrect &R = q.stored;
    const int64_t w = R.right - R.left, h = R.bottom - R.top;
    const int64_t sc = std::llabs(int64_t(q.colStep)), sr = std::llabs(int64_t(q.rowStep));
    const int64_t ps = q.planeBytes;
    const bool columnsInner = sc <= sr;
    const int64_t inner = columnsInner ? sc : sr, innerCount = columnsInner ? w : h;
    const int64_t outer = columnsInner ? sr : sc, outerCount = columnsInner ? h : w;
    if (inner == 0 || (outerCount > 1 && inner * innerCount > outer)) return false;
    if (ps > 0 && ps * (planes - 1) < inner) return true;
    const int64_t extent = sc * (w - 1) + sr * (h - 1) + 1;
    return ps >= extent;
}

// PCDlinear2 over every plane of the request: in one pass over the rows
// when the planes are apart, else one plane after the other.
void linear2All(const PCDrequest &q, int planes, int16_t f) {
    const PCDrect &R = q.stored;
    uint8_t *S = q.origin;
    if (planesApart(q, planes)) {
        PCDlinear2Planes(S, q.colStep, q.rowStep, q.planeBytes, int16_t(planes), &R, f);
        return;
    }
    for (int p = 0; p < planes; ++p) PCDlinear2(S + p * q.planeBytes, q.colStep, q.rowStep, &R, f);
}

// 4Base, 16Base and 64Base: Base interpolated in place, then each level's
// residuals and 2x steps, then the conversion to RGB.
PCDstatus interpolatedRoad(const PCDrequest &q, int16_t f) {
    PCDimage image = q.image;
    const PCDimageRec *r = imageRec(image);
    const bool colour = q.format != pcdFormatLuminance;
    const int planes = colour ? 3 : 1;
    PCDstatus st = getInterpBlock(q, f);
    if (st != pcdStatusOk) return st;
    st = failed(image, pcdApply4Base(q), "PCDapply4TV");
    if (st != pcdStatusOk) return st;
    if (colour && r->highestResolution >= 5 &&
        (q.resolution >= 5 || (q.resolution == 4 && Use16CResidOn4Base))) {
        st = failed(image, pcdApply16Chroma(q), "PCDapply16TVc");
        if (st != pcdStatusOk) return st;
    }
    if (q.resolution >= 5) {
        st = PCDdoCallbacks(image, 0);
        if (st != pcdStatusOk) return st;
        linear2All(q, planes, f);
        st = failed(image, pcdApply16Luma(q), "PCDapply16TVy");
        if (st != pcdStatusOk) return st;
    }
    PCDemptysecbuf(image);
    if (q.resolution == 6) {
        st = PCDdoCallbacks(image, 0);
        if (st != pcdStatusOk) return st;
        linear2All(q, planes, int16_t(f / 2));
    }
    if (q.format == pcdFormatRGB)
        st = failed(image, PCDimageToRGB(image, q.origin, &q.stored, q.colStep, q.rowStep, q.planeBytes),
                    "PCDimageToRGB");
    return st;
}

// Resolutions a request may ask for: the base planes always, 4Base and
// 16Base when the pack stores them, 64Base (16Base interpolated) when the
// pack stores 16Base and has an extension.
bool deliverable(const PCDimageRec *r) {
    if (r->resolution < 0 || r->resolution > 6) return false;
    if (r->resolution <= 3) return true;
    if (r->resolution <= 5) return r->resolution <= r->highestResolution;
    // 64Base only where the availability mask offers it.
    return pcdHas64BaseResiduals(r);
}

}  // namespace

bool pcdHas64BaseResiduals(const PCDimageRec *r) {
    return r->highestResolution >= 5 && r->ipeState != nullptr &&
           (pcdIpeResolutionMask(r->ipeState) & 0x20) != 0;
}

PCDstatus PCDgetBlock(PCDimage image, const PCDrect *rect, uint8_t *buffer, int32_t rowBytes) {
    if (!validHandle(image) || !buffer) return pcdStatusBadArgument;
    PCDimageRec *r = imageRec(image);
    if (!deliverable(r)) return pcdStatusBadArgument;
    if (rect && !PCDrectContains(&r->imageRect, rect)) return pcdStatusBadArgument;
    const PCDrect asked = rect ? *rect : r->imageRect;
    // An empty rectangle delivers nothing and reads nothing.
    if (asked.right == asked.left || asked.bottom == asked.top) return pcdStatusOk;
    const PCDcallScope scope;
    const Progress p = progressOf(scope);
    // A request made from a callback of another gives that one's
    // bookkeeping back when it ends.
    const OwnProgress outer{p.first, p.lastNumerator, p.lastTime};

    PCDrect work = asked;
    const bool widened = adjustRect(&work, r->resolution);
    const int16_t samples = r->format == pcdFormatLuminance ? 1 : 3;
    uint8_t *scratch = nullptr;
    // A widened rectangle is built in scratch, pixel-interleaved.
    int16_t columnBytes = r->columnBytes;
    int32_t planeBytes = r->planeBytes;
    int32_t outRowBytes = rowBytes;
    if (widened) {
        const int32_t w = work.right - work.left, h = work.bottom - work.top;
        scratch = static_cast<uint8_t *>(std::malloc(size_t(samples) * w * h));
        if (!scratch) return pcdStatusNoMemory;
        columnBytes = samples;
        planeBytes = 1;
        outRowBytes = samples * w;
    }
    uint8_t *const out = widened ? scratch : buffer;

    PCDrequest q{image, r->resolution, r->format, work, nullptr, 0, 0, planeBytes};
    int32_t startOffset = 0;
    PCDcalcInputXform(r->transform, r->resolution, columnBytes, &q.stored, outRowBytes,
                      &startOffset, &q.colStep, &q.rowStep);
    q.origin = out + startOffset;

    const bool ownsProgress = r->progressTotal == 0;
    if (ownsProgress) {
        r->progressDone = 0;
        r->progressTotal = int16_t(q.stored.bottom - q.stored.top);
    }
    if (r->progressDone == 0) {
        if (r->resolution >= 4) {
            // Computed wide: a tall rectangle times the passes must not wrap
            // the 16-bit total to a negative or zero count.
            int32_t total = int32_t(r->progressTotal) * passCount(r->resolution, r->format);
            r->progressTotal = int16_t(total > INT16_MAX ? INT16_MAX : total);
        }
        p.first = 1;
        p.lastTime = 0;
    }

    PCDstatus st = PCDdoCallbacks(image, 0);
    if (st == pcdStatusOk) {
        if (q.resolution <= 3)
            st = getSimpleBlock(q);
        else
            st = interpolatedRoad(q, int16_t(1 << (q.resolution - 3)));
    }

    if (widened) {
        if (st == pcdStatusOk)
            copyImageData(scratch, &work, samples, samples, outRowBytes, 1, buffer, &asked,
                          r->columnBytes, rowBytes, r->planeBytes);
        std::free(scratch);
    }
    if (ownsProgress) {
        if (st != pcdStatusOk) {
            r->progressDone = r->progressTotal;
            PCDdoCallbacks(image, 0);
        } else if (r->progressProc && r->progressTotal != 0 && p.lastNumerator < 100) {
            // Passes counted but not run here (the extension's at 64Base)
            // would leave the report short of the end.
            p.lastNumerator = 100;
            r->progressProc(100, 100, r->progressArg);
        }
        r->progressDone = 0;
        r->progressTotal = 0;
    }
    // The record keeps the geometry of the last request that ran on it;
    // written once here, so that callbacks see a record that holds still.
    r->storedRect = q.stored;
    r->startOffset = startOffset;
    r->colStep = q.colStep;
    r->rowStep = q.rowStep;
    if (scope.nested()) {
        p.first = outer.first;
        p.lastNumerator = outer.lastNumerator;
        p.lastTime = outer.lastTime;
    }
    return st;
}
