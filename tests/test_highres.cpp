// The interpolated road at 4Base, 16Base and 64Base: whole pictures against
// the writer's reference, the 16Base chroma residuals on 4Base, and tiles:
// any rectangle, in any orientation and layout, equals the same pixels of
// the whole picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "extensionfixture.h"
#include "layouts.h"
#include "packfixture.h"
#include "pcdpriv.h"
#include "pcdwriter.h"

namespace {

using pcdtest::Pack;
using pcdtest::PackOptions;


PCDrect rect(int t, int l, int b, int r) { return {int16_t(t), int16_t(l), int16_t(b), int16_t(r)}; }

// One 16Base pack (and a 4Base one) shared by the whole program: writing
// them is the slow part.
struct Packs {
    Pack full, fourBase;
    Packs() {
        PackOptions o;
        o.highest = 5;
        o.seed = 21;
        o.with64Base = false;
        full = pcdtest::makeImagePack(o);
        full.reference[6] = pcdtest::interpolated2x(full.reference[5]);
        o.highest = 4;
        o.seed = 22;
        o.rotation = 1;
        fourBase = pcdtest::makeImagePack(o);
    }
};
Packs &packs() {
    static Packs p;
    return p;
}

class HighRes : public ::testing::Test {
public:
    PCDimage image() const { return image_; }
    void openPack(const Pack &pack) {
        pack_.reopen(pack.bytes);
        ASSERT_TRUE(pack_.written);
        ASSERT_EQ(pack_.openStatus, pcdStatusOk);
        image_ = pack_.image;
        // 64Base requests need an extension; the road itself never reads it.
        fakeExtension_ = fakeExtension();
        imageRec(image_)->ipeState = fakeExtension_;
    }
    // Closes the pack opened last (the fake extension is the test's own).
    void closePack() {
        if (image_) imageRec(image_)->ipeState = nullptr;
        pack_.close();
        image_ = nullptr;
        if (fakeExtension_) DisposHandle(fakeExtension_);
        fakeExtension_ = nullptr;
    }
    void TearDown() override {
        Use16CResidOn4Base = 0;
        closePack();
    }
    void select(int res, int format, int transform) {
        ASSERT_EQ(PCDsetResolution(image_, res), pcdStatusOk);
        ASSERT_EQ(PCDsetFormat(image_, format), pcdStatusOk);
        ASSERT_EQ(PCDsetTransform(image_, transform), pcdStatusOk);
    }
    // A rectangle (null: whole) through a layout, returned pixel-interleaved.
    PCDstatus get(const PCDrect *r, int format, Layout layout, std::vector<uint8_t> *pixels) {
        return deliverThrough(image_, r, format, layout, pixels);
    }
    pcdtest::PackFixture pack_;
    PCDimage image_ = nullptr;  // pack_'s image
    Handle fakeExtension_ = nullptr;
};

// Where two pictures first differ, for a readable failure.
std::string difference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, int width,
                       int ch) {
    if (got.size() != want.size()) return "sizes differ";
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i]) {
            size_t px = i / ch;
            return "row " + std::to_string(px / width) + " column " + std::to_string(px % width) +
                   " channel " + std::to_string(i % ch) + ": " + std::to_string(got[i]) +
                   " instead of " + std::to_string(want[i]);
        }
    return "";
}

TEST_F(HighRes, WholePictureEqualsReference) {
    struct Case {
        bool fourBasePack;
        int res;
        int transform;
        std::vector<int> formats;
    };
    const Case cases[] = {{true, 4, 0, {10, 11, 12}}, {true, 4, 4, {11}},
                          {false, 4, 3, {10, 11, 12}}, {false, 5, 0, {10, 11, 12}},
                          {false, 5, 7, {12}},         {false, 6, 0, {10, 11, 12}}};
    for (const Case &c : cases) {
        const Pack &pack = c.fourBasePack ? packs().fourBase : packs().full;
        closePack();
        openPack(pack);
        for (int format : c.formats) {
            SCOPED_TRACE(testing::Message() << "pack " << pack.options.highest << " res " << c.res
                                            << " format " << format << " transform " << c.transform);
            select(c.res, format, c.transform);
            std::vector<uint8_t> got;
            ASSERT_EQ(get(nullptr, format, kInterleaved, &got), pcdStatusOk);
            const std::vector<uint8_t> want = pcdtest::delivered(pack, c.res, format, c.transform);
            PCDrect size;
            PCDgetSize(image_, &size);
            EXPECT_EQ(difference(got, want, size.right, channels(format)), "");
        }
    }
}

TEST_F(HighRes, FourBaseTakesSixteenBaseChromaResidualsWhenAsked) {
    const Pack &pack = packs().full;
    openPack(pack);
    Use16CResidOn4Base = 1;
    for (int format : {10, 12}) {
        select(4, format, 0);
        std::vector<uint8_t> got;
        ASSERT_EQ(get(nullptr, format, kInterleaved, &got), pcdStatusOk);
        const pcdtest::Planes &want = format == 10 ? pack.reference[4] : pack.reference4With16C;
        ASSERT_EQ(want.width, 1536);
        size_t bad = 0;
        for (int y = 0; y < 1024; ++y)
            for (int x = 0; x < 1536; ++x)
                for (int k = 0; k < channels(format); ++k)
                    bad += got[(size_t(y) * 1536 + x) * channels(format) + k] != want.at(k, y, x);
        EXPECT_EQ(bad, 0u) << "format " << format;
    }
    // The setting adds real detail: without it the chroma differs.
    Use16CResidOn4Base = 0;
    std::vector<uint8_t> plain;
    ASSERT_EQ(get(nullptr, 12, kInterleaved, &plain), pcdStatusOk);
    size_t same = 0;
    for (int y = 0; y < 1024; ++y)
        for (int x = 0; x < 1536; ++x) same += plain[(size_t(y) * 1536 + x) * 3 + 1] == pack.reference4With16C.at(1, y, x);
    EXPECT_LT(same, size_t(1536) * 1024);
}

// Rectangles of a delivered picture w x h: the ones that matter (1 x 1 at
// the corners, single rows and columns, edges, every phase modulo 8 at the
// top left) and random ones of every size.
std::vector<PCDrect> tiles(int w, int h, std::mt19937 &rng, int randomCount) {
    std::vector<PCDrect> rs = {rect(0, 0, 1, 1),         rect(h - 1, w - 1, h, w),
                               rect(0, w - 1, 1, w),     rect(h - 1, 0, h, 1),
                               rect(0, 0, 3, 10),        rect(9, 9, 10, w),
                               rect(0, 13, h, 14),       rect(h - 16, w - 16, h, w),
                               rect(h - 5, w - 7, h, w), rect(9, 1, 40, 37),
                               rect(0, 0, 16, 16),       rect(h - 3, 0, h, 40)};
    for (int p = 0; p < 8; ++p) {
        int t = 8 * int(rng() % (h / 8 - 4)) + p, l = 8 * int(rng() % (w / 8 - 4)) + (p * 3) % 8;
        rs.push_back(rect(t, l, t + 1 + int(rng() % 24), l + 1 + int(rng() % 24)));
    }
    for (int i = 0; i < randomCount; ++i) {
        // Sizes spread over 1 to the full width, logarithmically.
        int rw = 1 + int(std::exp2(double(rng() % 1000) / 1000 * std::log2(double(w)))) - 1;
        int rh = 1 + int(rng() % std::min(h, 64));
        if (rw > w) rw = w;
        int l = int(rng() % (w - rw + 1)), t = int(rng() % (h - rh + 1));
        switch (rng() % 6) {
        case 0: l = 0; break;
        case 1: l = w - rw; break;
        case 2: t = 0; break;
        case 3: t = h - rh; break;
        default: break;
        }
        rs.push_back(rect(t, l, t + rh, l + rw));
    }
    return rs;
}

struct View {
    int format, transform;
};

void tileProperty(HighRes *test, int res, const std::vector<View> &views, int randomCount) {
    std::mt19937 rng(1000 + res);
    for (const View &v : views) {
        test->select(res, v.format, v.transform);
        std::vector<uint8_t> whole;
        ASSERT_EQ(test->get(nullptr, v.format, kInterleaved, &whole), pcdStatusOk);
        PCDrect size;
        PCDgetSize(test->image(), &size);
        const int ch = channels(v.format);
        for (const PCDrect &r : tiles(size.right, size.bottom, rng, randomCount)) {
            SCOPED_TRACE(testing::Message() << "res " << res << " format " << v.format
                                            << " transform " << v.transform << " rect " << r.top
                                            << "," << r.left << "," << r.bottom << "," << r.right);
            std::vector<uint8_t> got;
            Layout layout = Layout(rng() % 3);
            ASSERT_EQ(test->get(&r, v.format, layout, &got), pcdStatusOk);
            std::vector<uint8_t> want;
            for (int y = r.top; y < r.bottom; ++y)
                want.insert(want.end(), whole.begin() + (size_t(y) * size.right + r.left) * ch,
                            whole.begin() + (size_t(y) * size.right + r.right) * ch);
            ASSERT_EQ(difference(got, want, r.right - r.left, ch), "") << "layout " << layout;
        }
    }
}

TEST_F(HighRes, TilesStitchAtFourBase) {
    openPack(packs().full);
    std::vector<View> views;
    for (int t = 0; t < 8; ++t)
        for (int format : {10, 11, 12}) views.push_back({format, t});
    tileProperty(this, 4, views, 8);
}

TEST_F(HighRes, TilesStitchAtSixteenBase) {
    openPack(packs().full);
    tileProperty(this, 5, {{10, 0}, {11, 3}, {12, 4}, {12, 6}, {11, 1}, {10, 7}}, 10);
}

TEST_F(HighRes, TilesStitchAtSixtyFourBase) {
    openPack(packs().full);
    tileProperty(this, 6, {{12, 0}, {11, 7}, {10, 5}}, 6);
}

TEST_F(HighRes, ProgressMonotoneToHundred) {
    openPack(packs().full);
    static std::vector<int> reports;
    PCDsetProgress(image_, [](int16_t done, int16_t, intptr_t) -> int16_t {
        reports.push_back(done);
        return 0;
    }, 0);
    struct Case {
        int res, format, transform;
        PCDrect r;
    };
    const Case cases[] = {{5, 11, 0, rect(0, 0, 2048, 40)},   // every stored row, five passes
                          {4, 10, 4, rect(0, 0, 30, 1024)},   // every stored row of 4Base
                          {6, 11, 0, rect(0, 0, 4096, 16)},   // seven passes counted, five run
                          {6, 12, 0, rect(100, 9, 333, 50)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "res " << c.res << " format " << c.format);
        reports.clear();
        select(c.res, c.format, c.transform);
        std::vector<uint8_t> got;
        ASSERT_EQ(get(&c.r, c.format, kInterleaved, &got), pcdStatusOk);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.front(), 0);
        EXPECT_EQ(reports.back(), 100);
        EXPECT_EQ(std::count(reports.begin(), reports.end(), 100), 1);
        for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i], reports[i - 1]);
        EXPECT_EQ(imageRec(image_)->progressTotal, 0);
    }
}

// A request inside a caller's running count multiplies that count by its
// passes; the product is held at the largest 16-bit count, never wrapped.
TEST_F(HighRes, ProgressTotalIsHeldAt32767) {
    openPack(packs().full);
    PCDsetProgress(image_, [](int16_t, int16_t, intptr_t) -> int16_t { return 0; }, 0);
    struct Case {
        int res, format;
        int16_t total, want;
    };
    const Case cases[] = {{4, 11, 10000, 30000},   // three passes: fits
                          {5, 11, 10000, 32767},   // five passes: 50000
                          {5, 12, 30000, 32767}};  // four passes: 120000
    const PCDrect r = rect(0, 0, 8, 8);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "res " << c.res << " format " << c.format);
        select(c.res, c.format, 0);
        PCDimageRec *rec = imageRec(image_);
        rec->progressTotal = c.total;
        rec->progressDone = 0;
        std::vector<uint8_t> got;
        ASSERT_EQ(get(&r, c.format, kInterleaved, &got), pcdStatusOk);
        EXPECT_EQ(rec->progressTotal, c.want);
        rec->progressTotal = 0;
    }
}

// A failed residual pass ends the request with its status after printing
// the pass's name; a failure in the Base reading prints nothing.
TEST_F(HighRes, FailedStepPrintsItsName) {
    const Pack &pack = packs().full;
    // Cut the file where a section's coded lines begin: the pass finds no
    // line to decode.
    auto cutAt = [&](uint64_t bit) {
        return std::vector<uint8_t>(pack.bytes.begin(), pack.bytes.begin() + bit / 8 + 1);
    };
    struct Case {
        std::vector<uint8_t> bytes;
        int res, format;
        const char *printed;
        bool endOfFile;
    };
    const Case cases[] = {
        {cutAt(pack.lines4Base.front().syncBit), 4, 12, "PCDapply4TV\n", false},
        {cutAt(pack.lines16Base.front().syncBit), 5, 11, "PCDapply16TVc\n", false},
        {cutAt(pack.lines16Base.front().syncBit), 5, 10, "PCDapply16TVy\n", false},
        {std::vector<uint8_t>(pack.bytes.begin(), pack.bytes.begin() + kBaseFirstByte + 3 * kBasePairBytes), 5, 12, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "res " << c.res << " format " << c.format);
        pcdtest::PackFixture pack(c.bytes);
        ASSERT_EQ(pack.openStatus, pcdStatusOk);
        PCDimage damaged = pack.image;
        PCDsetResolution(damaged, c.res);
        PCDsetFormat(damaged, c.format);
        PCDsetTransform(damaged, 0);
        PCDsetPlaneColumn(damaged, 1, int16_t(channels(c.format)));
        std::vector<uint8_t> buf(64 * 64 * 3);
        const PCDrect r = rect(40, 40, 104, 104);
        // The pass's name goes to standard error: standard output may carry a picture.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        PCDstatus st = PCDgetBlock(damaged, &r, buf.data(), 64 * channels(c.format));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        if (c.endOfFile)
            EXPECT_EQ(st, pcdStatusEndOfFile);
        else
            EXPECT_NE(st, pcdStatusOk);
        EXPECT_EQ(imageRec(damaged)->progressTotal, 0);
    }
}

// With a message callback, the failed pass's name goes to it (without the
// newline) and nothing is printed; set back to null, it is printed again.
void keepLine(const char *line, intptr_t arg) { reinterpret_cast<std::vector<std::string> *>(arg)->push_back(line); }

TEST_F(HighRes, FailedStepGoesToTheMessageCallback) {
    const Pack &pack = packs().full;
    const std::vector<uint8_t> cut(pack.bytes.begin(), pack.bytes.begin() + pack.lines16Base.front().syncBit / 8 + 1);
    pcdtest::PackFixture damaged(cut);
    ASSERT_EQ(damaged.openStatus, pcdStatusOk);
    PCDimage image = damaged.image;
    PCDsetResolution(image, 5);
    PCDsetFormat(image, 10);
    PCDsetTransform(image, 0);
    PCDsetPlaneColumn(image, 1, 1);
    std::vector<uint8_t> buf(64 * 64);
    const PCDrect r = rect(40, 40, 104, 104);
    std::vector<std::string> lines;
    ASSERT_EQ(PCDsetMessages(image, keepLine, reinterpret_cast<intptr_t>(&lines)), pcdStatusOk);
    PCDmessageProc proc = nullptr;
    intptr_t arg = 0;
    ASSERT_EQ(PCDgetMessages(image, &proc, &arg), pcdStatusOk);
    EXPECT_EQ(proc, &keepLine);
    EXPECT_EQ(arg, reinterpret_cast<intptr_t>(&lines));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_NE(PCDgetBlock(image, &r, buf.data(), 64), pcdStatusOk);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(lines, std::vector<std::string>{"PCDapply16TVy"});
    PCDsetMessages(image, nullptr, 0);
    testing::internal::CaptureStderr();
    EXPECT_NE(PCDgetBlock(image, &r, buf.data(), 64), pcdStatusOk);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "PCDapply16TVy\n");
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(PCDsetMessages(nullptr, keepLine, 0), pcdStatusBadArgument);
}

// An abort inside a pass ends it like a failure: the pass's name is
// printed; an abort while Base is placed prints nothing.
int gAbortFrom = 0;  // percentage from which the abort answers yes
bool gAbortDue = false;
int16_t dueFrom(int16_t done, int16_t, intptr_t) {
    if (done >= gAbortFrom && !gAbortDue) {
        gAbortDue = true;
        pcdLastTime = 1;  // the next poll happens at once
    }
    return 0;
}
int16_t abortWhenDue(intptr_t) { return gAbortDue; }

TEST_F(HighRes, AbortInsideAPassPrintsItsName) {
    openPack(packs().full);
    PCDsetProgress(image_, dueFrom, 0);
    PCDsetAbort(image_, abortWhenDue, 0);
    struct Case {
        int res, from;
        const char *printed;
    };
    // 4Base RGB counts three passes (placing, 4Base residuals, RGB), 16Base
    // RGB five.
    const Case cases[] = {{4, 15, ""}, {4, 50, "PCDapply4TV\n"}, {4, 83, "PCDimageToRGB\n"},
                          {5, 50, "PCDapply16TVc\n"}, {5, 70, "PCDapply16TVy\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "res " << c.res << " from " << c.from);
        gAbortFrom = c.from;
        gAbortDue = false;
        select(c.res, 11, 0);
        const PCDrect r = rect(0, 0, 400, 64);
        std::vector<uint8_t> got;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        PCDstatus st = get(&r, 11, kInterleaved, &got);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(st, pcdStatusAborted);
        EXPECT_EQ(imageRec(image_)->progressTotal, 0);
    }
}

}  // namespace
