// Rectangles and coordinates: the mapping of a delivered rectangle back to
// stored orientation with its buffer steps, the rectangle operations, the
// coordinate conversions and the halving of a line.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "pcdpriv.h"

// Found by argument lookup: PCDrect lives in the global namespace.
inline bool operator==(const PCDrect &a, const PCDrect &b) {
    // Compares the four edges exactly, so two empty rectangles at different places are not equal.
    return a.top == b.top && a.left == b.left && a.bottom == b.bottom && a.right == b.right;
}
// Lets a failed comparison print the edges, in the order top, left, bottom, right.
inline std::ostream &operator<<(std::ostream &os, const PCDrect &r) {
    return os << "(" << r.top << "," << r.left << "," << r.bottom << "," << r.right << ")";
}

namespace {

struct Point {
    int r, c;
};

// Where stored pixel (y, x) of a w x h picture is delivered, straight from
// the transform's definition: a quarter turn counter-clockwise first (the
// stored top edge becomes the left edge), then rows reversed, then columns.
Point delivered(int t, int y, int x, int w, int h) {
    // dw and dh follow the size of the delivered picture. The quarter turn swaps them, so the
    // reversals after it mirror within the turned picture. For w = 96, h = 64 and t = 4, stored
    // (0, 0) lands at row 95, column 0; with t = 5 the row becomes 95 - 95 = 0.
    int r = y, c = x, dw = w, dh = h;
    if (t & 4) {
        r = w - 1 - x;
        c = y;
        dw = h;
        dh = w;
    }
    if (t & 1) r = dh - 1 - r;
    if (t & 2) c = dw - 1 - c;
    return {r, c};
}

TEST(CalcInputXform, MatchesTheTransformDefinition) {
    uint32_t seed = 12345;
    // A generator with a fixed seed, so a failing rectangle comes back on the next run. The low 8
    // bits are dropped because they repeat with short periods in this kind of generator.
    auto next = [&](int n) {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 8) % uint32_t(n));
    };
    // The widest delivered row is 192 * 3 = 576 bytes, so 1000 leaves a gap between rows and no
    // two pixels share an offset.
    const int32_t rowBytes = 1000, columnBytes = 3;
    for (int32_t res : {0, 1}) {
        // Gives 96 x 64 for resolution 0 and 192 x 128 for resolution 1, small enough to check
        // pixel by pixel.
        const int w = 3 << (res + 5), h = 1 << (res + 6);
        for (int32_t t = 0; t < 8; ++t) {
            const int dw = t & 4 ? h : w, dh = t & 4 ? w : h;
            std::vector<PCDrect> rects = {
                {0, 0, int16_t(dh), int16_t(dw)},
                {0, 0, 1, 1},
                {int16_t(dh - 1), int16_t(dw - 1), int16_t(dh), int16_t(dw)}};
            // Each rectangle has at least one row and column and stays inside the picture. With dh
            // = 64 and top = 60, next(4) gives 0 to 3, so bottom lies between 61 and 64.
            for (int k = 0; k < 12; ++k) {
                int top = next(dh), left = next(dw);
                rects.push_back({int16_t(top), int16_t(left), int16_t(top + 1 + next(dh - top)),
                                 int16_t(left + 1 + next(dw - left))});
            }
            for (const PCDrect &d : rects) {
                SCOPED_TRACE(testing::Message() << "res " << res << " t " << t << " " << d);
                // The call rewrites its rectangle, taking delivered coordinates in and giving
                // stored ones back, so d is kept for the comparison.
                PCDrect s = d;
                int32_t start = 0, colStep = 0, rowStep = 0;
                ASSERT_EQ(PCDcalcInputXform(t, res, columnBytes, &s, rowBytes, &start, &colStep,
                                            &rowStep),
                          0);
                int covered = 0;
                for (int y = 0; y < h; ++y) {
                    for (int x = 0; x < w; ++x) {
                        Point p = delivered(t, y, x, w, h);
                        bool inDelivered =
                            p.r >= d.top && p.r < d.bottom && p.c >= d.left && p.c < d.right;
                        // Pixels outside are tested as well as those inside, so a stored rectangle
                        // that is too large fails just like one that is too small.
                        bool inStored = y >= s.top && y < s.bottom && x >= s.left && x < s.right;
                        ASSERT_EQ(inDelivered, inStored) << y << "," << x;
                        if (!inStored) continue;
                        ++covered;
                        // start is the buffer offset of the stored rectangle's top left pixel; the
                        // steps lead from there to the others and may be negative.
                        int32_t at = start + (y - s.top) * rowStep + (x - s.left) * colStep;
                        ASSERT_EQ(at, (p.r - d.top) * rowBytes + (p.c - d.left) * columnBytes)
                            << y << "," << x;
                    }
                }
                EXPECT_EQ(covered, (d.bottom - d.top) * (d.right - d.left));
            }
        }
    }
}

TEST(CalcInputXform, QuarterAndHalfTurnStepsAndRefusedArguments) {
    PCDrect r{0, 0, 768, 512};
    int32_t start, colStep, rowStep;
    ASSERT_EQ(PCDcalcInputXform(4, 3, 3, &r, 1536, &start, &colStep, &rowStep), 0);
    EXPECT_EQ(r, (PCDrect{0, 0, 512, 768}));
    // Stored pixel (0, 0) is delivered at the bottom left, in row 767. One stored column further
    // is one delivered row up, hence -1536, and one stored row further is one pixel to the right,
    // hence 3.
    EXPECT_EQ(start, 767 * 1536);
    EXPECT_EQ(colStep, -1536);
    EXPECT_EQ(rowStep, 3);

    r = {0, 0, 10, 20};
    ASSERT_EQ(PCDcalcInputXform(3, 1, 3, &r, 60, &start, &colStep, &rowStep), 0);
    // A half turn in a 192 x 128 picture: rows 0 to 10 become 128 - 10 = 118 to 128, and columns 0
    // to 20 become 192 - 20 = 172 to 192.
    EXPECT_EQ(r, (PCDrect{118, 172, 128, 192}));

    for (int32_t t : {-1, 8}) {
        r = {0, 0, 10, 20};
        EXPECT_EQ(PCDcalcInputXform(t, 1, 3, &r, 60, &start, &colStep, &rowStep), 3001);
        EXPECT_EQ(r, (PCDrect{0, 0, 10, 20}));
    }
    // These are the neighbours of the accepted range 0 to 6. The rectangle needs no reset, since a
    // refused call must leave it alone.
    for (int32_t res : {-1, 7}) {
        EXPECT_EQ(PCDcalcInputXform(0, res, 3, &r, 60, &start, &colStep, &rowStep), 3001);
        EXPECT_EQ(r, (PCDrect{0, 0, 10, 20}));
    }
}

TEST(CalcXform, StepsByTransform) {
    // rows 5, columns 7: R = 4, K = 6; B = 100, P = 3.
    struct Case {
        int32_t t, start, col, row;
    };
    // The start is the delivered corner where the first stored pixel lands: R * B = 400 for the
    // bottom left, K * P = 18 for the top right, and 418 for the bottom right.
    const Case cases[] = {
        {0, 0, 3, 100},    {1, 400, 3, -100}, {2, 18, -3, 100},   {3, 418, -3, -100},
        {4, 400, -100, 3}, {5, 0, 100, 3},    {6, 418, -100, -3}, {7, 18, 100, -3},
        {8, 0, 3, 100},    {-1, 0, 3, 100},  // other codes: as stored
    };
    for (const Case &c : cases) {
        int32_t start = -1, col = -1, row = -1;
        ASSERT_EQ(PCDcalcXform(c.t, 5, 7, 100, 3, &start, &col, &row), 0);
        EXPECT_EQ(start, c.start) << c.t;
        EXPECT_EQ(col, c.col) << c.t;
        EXPECT_EQ(row, c.row) << c.t;
    }
    // A start that cannot be held in 32 bits is refused, not wrapped.
    int32_t start = 7, col = 7, row = 7;
    // The start would be 39999 * 100000 = 3999900000, beyond the 32-bit limit of 2147483647.
    EXPECT_EQ(PCDcalcXform(1, 40000, 10, 100000, 3, &start, &col, &row), 3001);
    // Three times 7 is 21: the outputs keep their values on refusal.
    EXPECT_EQ(start + col + row, 21);
}

TEST(Rects, MirrorRotateContain) {
    PCDrect r{10, 20, 30, 50};
    EXPECT_EQ(*PCDrectVertMirror(&r, 100), (PCDrect{10, 50, 30, 80}));
    // This acts on the rectangle already mirrored above. Rows 10 to 30 are centred in a height of
    // 40, so they map to themselves; the next call uses 64 to make the rows move.
    EXPECT_EQ(*PCDrectHorizMirror(&r, 40), (PCDrect{10, 50, 30, 80}));
    r = {10, 20, 30, 50};
    EXPECT_EQ(*PCDrectHorizMirror(&r, 64), (PCDrect{34, 20, 54, 50}));
    r = {10, 20, 30, 50};
    // The old columns 20 to 50 become the rows, and the old rows 10 to 30 become columns 96 - 30 =
    // 66 to 96 - 10 = 86.
    EXPECT_EQ(*PCDrectRotate(&r, 96), (PCDrect{20, 66, 50, 86}));

    const PCDrect image{0, 0, 512, 768};
    struct Case {
        PCDrect inner;
        int16_t contained;
    };
    // Touching the outer edges counts as contained, and so does an empty rectangle, but one whose
    // edges are in reverse order does not.
    const Case cases[] = {
        {{0, 0, 0, 0}, 1},         {{0, 0, 512, 768}, 1}, {{511, 767, 512, 768}, 1},
        {{0, -1, 10, 10}, 0},      {{-1, 0, 10, 10}, 0},  {{0, 0, 513, 10}, 0},
        {{0, 0, 10, 769}, 0},      {{10, 10, 5, 20}, 0},  {{10, 20, 20, 10}, 0},
        {{100, 100, 100, 100}, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PCDrectContains(&image, &c.inner), c.contained) << c.inner;
    const PCDrect offset{10, 10, 20, 20};
    EXPECT_EQ(PCDrectContains(&offset, &image), 0);
    const PCDrect inside{12, 12, 18, 18};
    EXPECT_EQ(PCDrectContains(&offset, &inside), 1);
}

TEST(Coordinates, ConversionsTruncateTowardsZero) {
    struct Case {
        int32_t res;
        PCDpoint in, absolute, step;
    };
    // Resolution 3 has the factor 8: 5 becomes 40 going to absolute and 0 going to steps, while
    // -25 / 8 gives -3 where rounding down would give -4.
    const Case cases[] = {
        {3, {5, -3}, {40, -24}, {0, 0}},        {3, {40, -25}, {320, -200}, {5, -3}},
        {1, {-33, 33}, {-1056, 1056}, {-1, 1}}, {6, {-7, 9}, {-7, 9}, {-7, 9}},
        {0, {1, -1}, {64, -64}, {0, 0}},
    };
    for (const Case &c : cases) {
        PCDpoint a{}, s{};
        ASSERT_EQ(PCDpointToAbsolute(&c.in, c.res, &a), 0);
        ASSERT_EQ(PCDpointToStep(&c.in, c.res, &s), 0);
        EXPECT_EQ(a.v, c.absolute.v) << c.res << " " << c.in.v;
        EXPECT_EQ(a.h, c.absolute.h) << c.res << " " << c.in.h;
        EXPECT_EQ(s.v, c.step.v) << c.res << " " << c.in.v;
        EXPECT_EQ(s.h, c.step.h) << c.res << " " << c.in.h;
        // The edges are deliberately out of order in some cases: each coordinate is converted by
        // itself, without a check that the rectangle is well formed.
        const PCDrect in{c.in.v, c.in.h, c.in.h, c.in.v};
        PCDrect ra{}, rs{};
        ASSERT_EQ(PCDrectToAbsolute(&in, c.res, &ra), 0);
        ASSERT_EQ(PCDrectToStep(&in, c.res, &rs), 0);
        EXPECT_EQ(ra, (PCDrect{c.absolute.v, c.absolute.h, c.absolute.h, c.absolute.v}));
        EXPECT_EQ(rs, (PCDrect{c.step.v, c.step.h, c.step.h, c.step.v}));
    }
    int16_t m = 0;
    EXPECT_EQ(PCDcoordMult(6, &m), 0);
    // The factor halves with each resolution, from 64 at 0 down to 1 at 6.
    EXPECT_EQ(m, 1);
    EXPECT_EQ(PCDcoordMult(0, &m), 0);
    EXPECT_EQ(m, 64);
    for (int32_t res : {-1, 7}) {
        m = 5;
        PCDpoint p{1, 1}, out{9, 9};
        PCDrect r{1, 1, 2, 2}, rout{9, 9, 9, 9};
        EXPECT_EQ(PCDcoordMult(res, &m), 3001);
        EXPECT_EQ(PCDpointToAbsolute(&p, res, &out), 3001);
        EXPECT_EQ(PCDpointToStep(&p, res, &out), 3001);
        EXPECT_EQ(PCDrectToAbsolute(&r, res, &rout), 3001);
        EXPECT_EQ(PCDrectToStep(&r, res, &rout), 3001);
        EXPECT_EQ(m, 5);
        EXPECT_EQ(out.v + out.h, 18);
        EXPECT_EQ(rout, (PCDrect{9, 9, 9, 9}));
    }
    // Converting in place is allowed.
    PCDpoint p{5, -3};
    ASSERT_EQ(PCDpointToAbsolute(&p, 3, &p), 0);
    EXPECT_EQ(p.v, 40);
    EXPECT_EQ(p.h, -24);
}

TEST(Decimate, KeepsEverySecondSample) {
    struct Case {
        int16_t length, kept;
    };
    // Odd lengths round down, so 7 keeps 3. Lengths of 1 or less still return 1, although no
    // sample is moved.
    const Case cases[] = {{192, 96}, {7, 3}, {2, 1}, {1, 1}, {0, 1}, {-4, 1}};
    for (const Case &c : cases) {
        std::vector<uint8_t> line(200);
        for (size_t k = 0; k < line.size(); ++k) line[k] = uint8_t(k);
        std::vector<uint8_t> original = line;
        EXPECT_EQ(PCDdecimate(line.data(), c.length), c.kept) << c.length;
        int half = c.length / 2;
        for (int k = 0; k < half; ++k) EXPECT_EQ(line[k], 2 * k) << c.length;
        // From the kept half onwards the buffer must be as before. It is longer than the longest
        // case, 192, so a write past the line would show too.
        for (size_t k = size_t(half > 0 ? half : 0); k < line.size(); ++k)
            ASSERT_EQ(line[k], original[k]) << c.length << " " << k;
    }
}

}  // namespace
