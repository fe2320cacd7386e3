// The orientation transform of pixel maps: every code on every depth against
// a per-pixel reference built from the transform's definition, the layout of
// the result, the progress and abort callbacks, and the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "pcdpriv.h"

namespace {

struct Map {
    int width = 0, height = 0, depth = 8, rowBytes = 0;
    PCDrect bounds{};
    std::vector<uint8_t> bytes;

    Map(int w, int h, int d, int padding = 0, int16_t top = 0, int16_t left = 0)
        : width(w), height(h), depth(d) {
        // The row is rounded up to whole bytes before the padding is added: 10 columns of 1 bit
        // with padding 3 take (10 + 7) / 8 + 3 = 5 bytes.
        rowBytes = (w * d + 7) / 8 + padding;
        bounds = {top, left, int16_t(top + h), int16_t(left + w)};
        // The extra byte keeps the vector from being empty when a map has no rows or no columns,
        // so data() still points at real storage.
        bytes.resize(size_t(rowBytes) * h + 1);
        uint32_t seed = uint32_t(w * 131 + h * 7 + d);
        for (uint8_t &b : bytes) {
            seed = seed * 1664525u + 1013904223u;
            b = uint8_t(seed >> 24);
        }
    }
    // The pixmap borrows bytes and copies the other fields as they stand, so the map must outlive
    // it, and a later change to depth or bounds needs a new call.
    PCDpixmap pixmap() {
        return PCDpixmap{bytes.data(), bounds, uint16_t(depth), uint16_t(rowBytes)};
    }
};

// Pixel (r, x) of a map of the given depth: packed pixels sit first in the
// most significant bits; whole-byte pixels are read as their bytes in order.
uint32_t pixelAt(const uint8_t *p, int rowBytes, int depth, int r, int x) {
    const uint8_t *row = p + size_t(r) * rowBytes;
    if (depth < 8) {
        // Bits are counted from the left edge of the row. At depth 2, pixel 5 starts at bit 10,
        // which is byte 1, bit 2; the shift by 8 - 2 - 2 = 4 and the mask 3 then isolate it.
        int bit = x * depth;
        return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
    }
    uint32_t v = 0;
    for (int k = 0; k < depth / 8; ++k) v = v << 8 | row[x * (depth / 8) + k];
    return v;
}

// The straightforward transform: the quarter turn counter-clockwise first,
// then the rows reversed, then the columns.
std::vector<uint32_t> reference(const Map &m, int t, int *dw, int *dh) {
    *dw = t & 4 ? m.height : m.width;
    *dh = t & 4 ? m.width : m.height;
    std::vector<uint32_t> out(size_t(*dw) * *dh);
    for (int y = 0; y < m.height; ++y) {
        for (int x = 0; x < m.width; ++x) {
            int r = y, c = x;
            // The last source column becomes the first result row. In a map 2 wide and 3 high,
            // pixel (0, 1) goes to row 2 - 1 - 1 = 0, column 0, and the pixels below it follow
            // along that row.
            if (t & 4) {
                r = m.width - 1 - x;
                c = y;
            }
            // The reversals use the result's dimensions because the turn has already been applied.
            // For code 5 the row becomes dh - 1 - (width - 1 - x) = x, so pixel (y, x) lands at
            // (x, y).
            if (t & 1) r = *dh - 1 - r;
            if (t & 2) c = *dw - 1 - c;
            out[size_t(r) * *dw + c] = pixelAt(m.bytes.data(), m.rowBytes, m.depth, y, x);
        }
    }
    return out;
}

// Runs one transform without an abort callback and checks the layout first, since pixelAt needs
// correct row bytes to find the pixels. The result block belongs to the caller and is released
// with free.
void expectMatchesReference(Map &m, int t, PCDprogressProc progress = nullptr) {
    PCDpixmap src = m.pixmap(), result{};
    ASSERT_EQ(PCDapplyTransform(&src, &result, t, nullptr, 0, progress, 0), 0);
    int dw, dh;
    std::vector<uint32_t> want = reference(m, t, &dw, &dh);
    EXPECT_EQ(result.depth, m.depth);
    // Codes without the turn keep the source's row bytes and origin. The turning codes pack rows
    // tightly and start at (0, 0): a 3 by 2 map of 8 bits with padding 3 goes from 6 row bytes to
    // 2.
    if (t < 4) {
        EXPECT_EQ(result.rowBytes, m.rowBytes);
        EXPECT_EQ(result.bounds.top, m.bounds.top);
        EXPECT_EQ(result.bounds.left, m.bounds.left);
    } else {
        EXPECT_EQ(result.rowBytes, (dw * m.depth + 7) / 8);
        EXPECT_EQ(result.bounds.top, 0);
        EXPECT_EQ(result.bounds.left, 0);
    }
    EXPECT_EQ(result.bounds.bottom - result.bounds.top, dh);
    EXPECT_EQ(result.bounds.right - result.bounds.left, dw);
    for (int r = 0; r < dh; ++r)
        for (int c = 0; c < dw; ++c)
            ASSERT_EQ(pixelAt(result.pixels, result.rowBytes, m.depth, r, c),
                      want[size_t(r) * dw + c])
                << "row " << r << " column " << c;
    std::free(result.pixels);
}

TEST(ApplyTransform, EveryCodeAndDepthMatchesTheReference) {
    // Widths such as 3, 5, 7, 17 and 33 make packed rows end inside a byte: 17 columns of 1 bit
    // leave a single pixel in the third byte, where shifts in a reversal are easiest to get wrong.
    const int sizes[][2] = {{1, 1}, {3, 2}, {5, 3}, {7, 5}, {10, 3}, {17, 9}, {33, 20}};
    for (int depth : {1, 2, 4, 8, 16, 24, 32}) {
        for (const auto &s : sizes) {
            for (int padding : {0, 3}) {
                for (int t = 0; t < 8; ++t) {
                    SCOPED_TRACE(testing::Message() << "depth " << depth << " " << s[0] << "x"
                                                    << s[1] << " pad " << padding << " code " << t);
                    Map m(s[0], s[1], depth, padding, 5, 7);
                    expectMatchesReference(m, t);
                }
            }
        }
    }
}

int16_t quietProgress(int16_t, int16_t, intptr_t) { return 0; }

// Maps larger than one block of the quarter turn, with and without
// callbacks (which break the blocks at reporting rows).
TEST(ApplyTransform, LargeMapsMatchTheReference) {
    for (int depth : {8, 16, 24, 32}) {
        for (int t = 0; t < 8; ++t) {
            SCOPED_TRACE(testing::Message() << "depth " << depth << " code " << t);
            Map m(203, 141, depth, 1);
            expectMatchesReference(m, t);
            expectMatchesReference(m, t, quietProgress);
        }
    }
}

TEST(ApplyTransform, QuarterAndHalfTurnsOfATwoByThreeMap) {
    Map m(2, 3, 8);
    const uint8_t rows[] = {1, 2, 3, 4, 5, 6};
    std::memcpy(m.bytes.data(), rows, sizeof rows);
    struct Case {
        int t;
        std::vector<uint8_t> out;
        int rowBytes;
    };
    // Written out by hand so that these cases do not lean on reference(). Code 4 turns the rows 1
    // 2, 3 4, 5 6 into 2 4 6 and 1 3 5; code 7 then reverses rows and columns, giving 5 3 1 and 6
    // 4 2.
    const Case cases[] = {
        {4, {2, 4, 6, 1, 3, 5}, 3}, {7, {5, 3, 1, 6, 4, 2}, 3}, {3, {6, 5, 4, 3, 2, 1}, 2}};
    for (const Case &c : cases) {
        PCDpixmap src = m.pixmap(), result{};
        ASSERT_EQ(PCDapplyTransform(&src, &result, c.t, nullptr, 0, nullptr, 0), 0);
        EXPECT_EQ(result.rowBytes, c.rowBytes);
        EXPECT_EQ(std::vector<uint8_t>(result.pixels, result.pixels + 6), c.out) << c.t;
        std::free(result.pixels);
    }
    // 1-bit, 10 columns and 3 rows, exchanged about the main diagonal.
    Map bits(10, 3, 1);
    PCDpixmap src = bits.pixmap(), result{};
    ASSERT_EQ(PCDapplyTransform(&src, &result, 5, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(result.bounds.bottom, 10);
    EXPECT_EQ(result.bounds.right, 3);
    EXPECT_EQ(result.rowBytes, 1);
    for (int r = 0; r < 10; ++r)
        EXPECT_EQ(result.pixels[r] & 0x1F, 0) << r;  // bits beyond the row: clear
    std::free(result.pixels);
    // Code 0: the source's row bytes, padding included in the block, and the
    // transform may write its result over its own source description.
    Map padded(4, 2, 8, 5, 5, 7);
    PCDpixmap same = padded.pixmap();
    // After this call same.pixels must be a new block and no longer the vector's storage, or the
    // free below would release memory the map owns. Rows are 4 + 5 = 9 bytes apart, hence the
    // second comparison at offset 9.
    ASSERT_EQ(PCDapplyTransform(&same, &same, 0, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(same.rowBytes, 9);
    EXPECT_EQ(same.bounds.top, 5);
    EXPECT_EQ(same.bounds.right, 11);
    EXPECT_EQ(std::memcmp(same.pixels, padded.bytes.data(), 4), 0);
    EXPECT_EQ(std::memcmp(same.pixels + 9, padded.bytes.data() + 9, 4), 0);
    std::free(same.pixels);
}

// ------------------------------------------------------------- callbacks

struct Log {
    std::vector<std::pair<int, int>> reports;
    int polls = 0;
    int answerAt = -1;  // poll number (from 1) that answers `answer`
    int16_t answer = 1;
    int16_t always = 0;
};
// The callbacks are plain functions and their argument is taken up by the check that it arrives
// unchanged, so they reach the log through this pointer. It must point at a live Log whenever a
// transform with these callbacks runs.
Log *gLog = nullptr;

int16_t logProgress(int16_t done, int16_t all, intptr_t arg) {
    EXPECT_EQ(arg, intptr_t(-77));
    gLog->reports.push_back({done, all});
    return 0;
}
int16_t logAbort(intptr_t arg) {
    EXPECT_EQ(arg, intptr_t(0x123456789LL));
    ++gLog->polls;
    return gLog->polls == gLog->answerAt ? gLog->answer : gLog->always;
}

// Fills the result with a non-null pointer, odd bounds, depth 99 and row bytes 5 beforehand, so a
// test can tell fields that the call cleared from fields it left alone. The caller frees the
// pixels after success.
PCDstatus run(Map &m, int t, Log &log, PCDpixmap *result) {
    gLog = &log;
    PCDpixmap src = m.pixmap();
    *result = PCDpixmap{reinterpret_cast<uint8_t *>(&log), {1, 2, 3, 4}, 99, 5};
    return PCDapplyTransform(&src, result, t, logAbort, intptr_t(0x123456789LL), logProgress, -77);
}

// The reports a run must make: 0 % before, a poll before every row whose
// index is a multiple of the interval, 100 % after; each whole percentage
// once, 0 % every time.
std::vector<std::pair<int, int>> expectedReports(int rows, int rowBytes, int firstIndex) {
    // Row bytes must not be zero here. Rows of 1000 bytes give 16384 / 1000 = 16 rows between
    // polls, rows of 9216 bytes give 1, and the lower limit of 1 covers rows longer than 16384
    // bytes.
    int interval = std::max(1, 16384 / rowBytes);
    // The opening poll is separate from the one before row 0, so a run whose first index is a
    // multiple of the interval reports 0 twice.
    std::vector<int> polls = {0};
    for (int r = 0; r < rows; ++r)
        if ((firstIndex + r) % interval == 0) polls.push_back(r);
    polls.push_back(rows);
    std::vector<std::pair<int, int>> out;
    int last = 0;
    for (int done : polls) {
        int p = rows > 0 ? done * 100 / rows : 100;
        // With 300 rows and a poll at each, rows 0, 1 and 2 are all 0 % and all reported; row 3
        // brings 1 %, and rows 4 and 5 are dropped because they are still at 1 %.
        if (p == 0 || p > last) {
            last = p;
            out.push_back({done, rows});
        }
    }
    return out;
}

TEST(TransformCallbacks, ReportsFollowThePollingRule) {
    struct Case {
        int w, h, depth;
        int16_t top;
        int t;
    };
    const Case cases[] = {
        {3072, 300, 24, 0, 4},  // one poll per row
        {1000, 333, 8, 0, 0},   // every 16th row
        {1000, 333, 8, 3, 6},   // counted from the map's top
        {1000, 500, 1, 3, 5},   // packed maps count from their first row
        {5, 7, 32, 0, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " depth " << c.depth);
        Map m(c.w, c.h, c.depth, 0, c.top);
        Log log;
        PCDpixmap result;
        ASSERT_EQ(run(m, c.t, log, &result), 0);
        // The case with top 3 and 1000-byte rows has its first row poll at row 13, since 3 + 13 =
        // 16. The 1-bit case ignores its top: 125-byte rows give interval 131 and polls at rows 0,
        // 131, 262 and 393.
        int first = c.depth < 8 ? 0 : c.top;
        EXPECT_EQ(log.reports, expectedReports(c.h, m.rowBytes, first));
        EXPECT_EQ(log.polls, int(log.reports.size()));
        EXPECT_EQ(log.reports.front(), std::make_pair(0, c.h));
        EXPECT_EQ(log.reports.back(), std::make_pair(c.h, c.h));
        std::free(result.pixels);
    }
}

TEST(TransformCallbacks, AbortAtAnyPollDiscardsTheResult) {
    Map m(600, 200, 24);
    Log count;
    PCDpixmap result;
    ASSERT_EQ(run(m, 7, count, &result), 0);
    std::free(result.pixels);
    ASSERT_GT(count.polls, 3);
    // The uninterrupted run above supplies the number of polls. Rows of 1800 bytes are polled
    // every 9 rows, so the list covers the opening poll, the one before row 0, one midway and the
    // closing one, when all pixels have been moved.
    for (int at : {1, 2, count.polls / 2, count.polls}) {
        SCOPED_TRACE(at);
        Log log;
        log.answerAt = at;
        EXPECT_EQ(run(m, 7, log, &result), pcdStatusAborted);
        EXPECT_EQ(result.pixels, nullptr);  // the leak checker sees the block freed
        EXPECT_EQ(result.rowBytes, 0);
        EXPECT_EQ(result.bounds.bottom, 0);
        EXPECT_EQ(result.bounds.right, 0);
        EXPECT_EQ(result.depth, 99);                              // left as it was
        EXPECT_EQ(log.reports.back(), std::make_pair(200, 200));  // the last report still comes
    }
}

TEST(TransformCallbacks, OnlyExactlyOneStops) {
    Map m(64, 64, 4);
    // Each value would stop a plain test for non-zero, and none may stop the transform. answerAt
    // stays -1, which no poll number matches, so every poll gets the value in always.
    for (int16_t answer : {int16_t(2), int16_t(-1), int16_t(256)}) {
        Log log;
        log.always = answer;
        PCDpixmap result;
        EXPECT_EQ(run(m, 4, log, &result), 0) << answer;
        EXPECT_NE(result.pixels, nullptr);
        std::free(result.pixels);
    }
}

TEST(TransformCallbacks, EitherCallbackMayBeMissing) {
    Map m(100, 100, 8);
    Log log;
    gLog = &log;
    PCDpixmap src = m.pixmap(), result{};
    ASSERT_EQ(PCDapplyTransform(&src, &result, 4, logAbort, intptr_t(0x123456789LL), nullptr, 0),
              0);
    EXPECT_GE(log.polls, 2);
    std::free(result.pixels);
    // Resets the log in place, so gLog keeps pointing at the right object for the second run.
    log = Log{};
    ASSERT_EQ(PCDapplyTransform(&src, &result, 4, nullptr, 0, logProgress, -77), 0);
    EXPECT_EQ(log.reports, expectedReports(100, 100, 0));
    std::free(result.pixels);
}

// --------------------------------------------------------------- refusals

TEST(ApplyTransform, UnsupportedDepthReportsAndFails) {
    Map m(4, 4, 8);
    // Changed after construction, so the bytes are still sized for depth 8 and the call must
    // refuse before it reads pixels. Unlike the refusals further down, this one makes the opening
    // and closing reports, with no row reports between them.
    m.depth = 12;
    Log log;
    PCDpixmap result;
    EXPECT_EQ(run(m, 0, log, &result), pcdStatusBadArgument);
    EXPECT_EQ(log.reports, (std::vector<std::pair<int, int>>{{0, 4}, {4, 4}}));
    EXPECT_EQ(result.pixels, nullptr);
}

TEST(ApplyTransform, EmptyMaps) {
    struct Case {
        int w, h, t;
        std::vector<std::pair<int, int>> reports;
    };
    // A map without rows counts as 100 % at its first report, so nothing further is due. One with
    // 5 rows of no width still runs through the polls: the opening, the one before row 0 and the
    // end.
    const Case cases[] = {
        {0, 0, 0, {{0, 0}}},  // complete from the start: one report
        {5, 0, 4, {{0, 0}}},
        {0, 5, 4, {{0, 5}, {0, 5}, {5, 5}}},
        {0, 5, 1, {{0, 5}, {0, 5}, {5, 5}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " code " << c.t);
        Map m(c.w, c.h, 24);
        Log log;
        PCDpixmap result;
        ASSERT_EQ(run(m, c.t, log, &result), 0);
        EXPECT_EQ(log.reports, c.reports);
        EXPECT_NE(result.pixels, nullptr);  // a block the caller frees as always
        EXPECT_EQ(result.bounds.bottom - result.bounds.top, c.t & 4 ? c.w : c.h);
        EXPECT_EQ(result.bounds.right - result.bounds.left, c.t & 4 ? c.h : c.w);
        std::free(result.pixels);
    }
}

// Arguments that would make the move read or write outside a map are
// refused before anything happens.
TEST(ApplyTransform, RefusesWhatWouldLeaveTheMaps) {
    struct Case {
        const char *name;
        int w, h, depth, t;
        int rowBytes;  // -1: as needed
        int16_t left = 0;
    };
    // The values sit just past a limit. Ten 24-bit pixels need 30 bytes and get 29; nine 4-bit
    // pixels need 5 and get 4; 8192 source rows of 32 bits turn into rows of 32768 bytes. The last
    // case has left -20000 and right 20000, which both fit 16 bits while their distance of 40000
    // does not.
    const Case cases[] = {
        {"code 8", 4, 4, 8, 8, -1},
        {"code -1", 4, 4, 8, -1, -1},
        {"rows shorter than the width, 24-bit", 10, 4, 24, 0, 29},
        {"rows shorter than the width, 4-bit", 9, 4, 4, 4, 4},
        {"row bytes from 32768", 8, 2, 8, 0, 32768},
        {"turned rows too wide for 16 bits", 1, 8192, 32, 4, -1},
        {"width beyond 16 bits", 40000, 0, 8, 0, 0, -20000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A width over 1000 builds a map of no width, and the wide bounds are set by hand
        // afterwards. The stated row bytes are likewise not backed by storage, which is fine as
        // long as the call refuses before touching pixels.
        Map m(c.w > 1000 ? 0 : c.w, c.h, c.depth);
        if (c.w > 1000) m.bounds = {0, c.left, int16_t(c.h), int16_t(c.left + c.w)};
        if (c.rowBytes >= 0) m.rowBytes = c.rowBytes;
        PCDpixmap src = m.pixmap();
        src.rowBytes = uint16_t(c.rowBytes >= 0 ? c.rowBytes : m.rowBytes);
        Log log;
        gLog = &log;
        PCDpixmap result{reinterpret_cast<uint8_t *>(&log), {1, 2, 3, 4}, 7, 5};
        EXPECT_EQ(PCDapplyTransform(&src, &result, c.t, logAbort, intptr_t(0x123456789LL),
                                    logProgress, -77),
                  pcdStatusBadArgument);
        EXPECT_EQ(result.pixels, nullptr);
        EXPECT_EQ(result.rowBytes, 0);
        EXPECT_TRUE(log.reports.empty());
        EXPECT_EQ(log.polls, 0);
    }
}

TEST(Remap, RefusesBoundsThatDoNotMatch) {
    std::vector<uint8_t> src(64), dst(64);
    PCDxformMatrix turn, same, odd{2, 0, 0, 1, 0, 0};
    PCDloadXformMatrix(4, &turn);
    PCDloadXformMatrix(0, &same);
    const PCDrect s{0, 0, 4, 6}, turned{0, 0, 6, 4}, wrong{0, 0, 5, 5};
    {
        // The callbacks of a finished transform are not called again.
        Map m(8, 8, 8);
        Log log;
        PCDpixmap result;
        ASSERT_EQ(run(m, 4, log, &result), 0);
        std::free(result.pixels);
        const size_t reports = log.reports.size();
        EXPECT_EQ(remapBytes(src.data(), dst.data(), &s, &turned, 6, 4, 8, &turn), 0);
        EXPECT_EQ(log.reports.size(), reports);
        gLog = nullptr;
    }
    // In turn: a turn whose target keeps the source's shape, a target of another size, target rows
    // of 3 bytes for 4 pixels, a matrix with a factor of 2, and a depth that belongs to the other
    // function, for bytes and then for bits.
    EXPECT_EQ(remapBytes(src.data(), dst.data(), &s, &s, 6, 6, 8, &turn), 3001);
    EXPECT_EQ(remapBytes(src.data(), dst.data(), &s, &wrong, 6, 6, 8, &same), 3001);
    EXPECT_EQ(remapBytes(src.data(), dst.data(), &s, &turned, 6, 3, 8, &turn), 3001);
    EXPECT_EQ(remapBytes(src.data(), dst.data(), &s, &s, 6, 6, 8, &odd), 3001);
    EXPECT_EQ(remapBytes(src.data(), dst.data(), &s, &s, 6, 6, 4, &same), 3001);
    EXPECT_EQ(remapBits(src.data(), dst.data(), &s, &s, 6, 6, 8, &same), 3001);
    EXPECT_EQ(remapBits(src.data(), dst.data(), &s, &s, 1, 1, 1, &same), 0);
    EXPECT_EQ(remapBits(src.data(), dst.data(), &s, &s, 0, 1, 1, &same), 3001);
}

TEST(Matrix, TableAndBounds) {
    const PCDxformMatrix want[8] = {{1, 0, 0, 1, 0, 0},   {1, 0, 0, -1, 0, 1}, {-1, 0, 0, 1, 1, 0},
                                    {-1, 0, 0, -1, 1, 1}, {0, -1, 1, 0, 0, 1}, {0, 1, 1, 0, 0, 0},
                                    {0, -1, -1, 0, 1, 1}, {0, 1, -1, 0, 1, 0}};
    for (int t = 0; t < 8; ++t) {
        PCDxformMatrix m;
        PCDloadXformMatrix(t, &m);
        EXPECT_EQ(std::memcmp(&m, &want[t], sizeof m), 0) << t;
        // RectXform writes its result into the rectangle it is given, so each code starts from a
        // fresh one. The origin (5, 7) must come back as (0, 0).
        PCDrect b{5, 7, 8, 17};  // 3 rows, 10 columns
        RectXform(&b, &m, 3, 10);
        EXPECT_EQ(b.top, 0);
        EXPECT_EQ(b.left, 0);
        EXPECT_EQ(b.bottom, t & 4 ? 10 : 3) << t;
        EXPECT_EQ(b.right, t & 4 ? 3 : 10) << t;
    }
    PCDxformMatrix m;
    // A code outside 0 to 7 loads the matrix of code 0 here, whereas PCDapplyTransform refuses
    // codes 8 and -1.
    PCDloadXformMatrix(9, &m);
    EXPECT_EQ(std::memcmp(&m, &want[0], sizeof m), 0);
}

}  // namespace
