// Buffer steps of a block request and the mapping of its rectangle from the
// delivered orientation back to the stored one.
#include "pcdpriv.h"

namespace {

// Start, column step and row step in units of (row bytes B, column bytes P),
// with R = rows - 1 and K = columns - 1: start = sr*R*B + sk*K*P.
struct Steps {
    int sr, sk;  // start: multiples of R*B and K*P
    int cb, cp;  // column step: cb*B + cp*P
    int rb, rp;  // row step: rb*B + rp*P
};

constexpr Steps kSteps[8] = {
    {0, 0, 0, 1, 1, 0},    // 0 as stored
    {1, 0, 0, 1, -1, 0},   // 1 rows reversed
    {0, 1, 0, -1, 1, 0},   // 2 columns reversed
    {1, 1, 0, -1, -1, 0},  // 3 half turn
    {1, 0, -1, 0, 0, 1},   // 4 quarter turn counter-clockwise
    {0, 0, 1, 0, 0, 1},    // 5 main diagonal
    {1, 1, -1, 0, 0, -1},  // 6 other diagonal
    {0, 1, 1, 0, 0, -1},   // 7 quarter turn clockwise
};

bool fits32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

PCDstatus PCDcalcXform(int32_t transform, int32_t rows, int32_t columns, int32_t rowBytes,
                       int32_t columnBytes, int32_t *start, int32_t *colStep, int32_t *rowStep) {
    if (start == nullptr || colStep == nullptr || rowStep == nullptr) return pcdStatusBadArgument;
    const Steps &s = kSteps[transform >= 0 && transform <= 7 ? transform : 0];
    int64_t b = rowBytes, p = columnBytes;
    int64_t r = int64_t(rows) - 1, k = int64_t(columns) - 1;
    int64_t first = s.sr * r * b + s.sk * k * p;
    int64_t col = s.cb * b + s.cp * p, row = s.rb * b + s.rp * p;
    // Steps that do not fit would address memory far outside any buffer.
    if (!fits32(first) || !fits32(col) || !fits32(row)) return pcdStatusBadArgument;
    *start = int32_t(first);
    *colStep = int32_t(col);
    *rowStep = int32_t(row);
    return pcdStatusOk;
}

PCDstatus PCDcalcInputXform(int32_t transform, int32_t resolution, int16_t columnBytes,
                            PCDrect *rect, int32_t rowBytes, int32_t *start, int32_t *colStep,
                            int32_t *rowStep) {
    if (rect == nullptr || start == nullptr || colStep == nullptr || rowStep == nullptr)
        return pcdStatusBadArgument;
    if (transform < 0 || transform > 7 || resolution < 0 || resolution > 6)
        return pcdStatusBadArgument;
    int32_t s0, c0, r0;
    if (PCDstatus status =
            PCDcalcXform(transform, int32_t(rect->bottom) - rect->top,
                         int32_t(rect->right) - rect->left, rowBytes, columnBytes, &s0, &c0, &r0);
        status != pcdStatusOk)
        return status;
    int16_t w = int16_t(pcdStoredWidth(resolution)), h = int16_t(pcdStoredHeight(resolution));
    bool turned = (transform & 4) != 0;
    int16_t deliveredWidth = turned ? h : w, deliveredHeight = turned ? w : h;
    if (transform & 2) PCDrectVertMirror(rect, deliveredWidth);
    if (transform & 1) PCDrectHorizMirror(rect, deliveredHeight);
    if (turned) PCDrectRotate(rect, deliveredHeight);
    *start = s0;
    *colStep = c0;
    *rowStep = r0;
    return pcdStatusOk;
}
