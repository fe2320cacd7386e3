// Image attributes: resolution, transform and size, pixel format and buffer
// layout, the availability mask, callbacks, sharpen and the dither flag;
// and the refusal of every null handle and null required pointer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "ipifixture.h"
#include "pcdipe.h"
#include "pcdpriv.h"
#include "pcdwriter.h"

namespace {

// Checks that an image's settings read back as they were set, that sizes, row lengths and
// availability follow from them, and that refused calls leave no trace. Each fixture test gets a
// freshly written pack in a temporary directory, opened before the test and closed after it. Cases
// sit in tables run by a loop over that one image, so state carries from row to row, and in the
// format test the order of the rows is part of the test. An image is a handle, a pointer to a
// pointer to its record; refusals are proved by copying that record before the call and comparing
// its bytes afterwards. The dither flag belongs to the process instead, so a test that changes it
// has to put it back.
class Attributes : public testing::Test {
  protected:
    // The first pack gets serial 1 and so the name img1.pcd, which the null-pointer test relies on
    // when it builds that path itself.
    void SetUp() override { image = openPack(ipifix::MiniPack{}); }
    // The image is still null when the open in SetUp failed; closing is then skipped, so the
    // report shows the open failure alone.
    void TearDown() override {
        if (image != nullptr) {
            EXPECT_EQ(PCDclose(image), 0);
        }
    }
    // Expectations rather than assertions are used here because a gtest ASSERT returns from its
    // function without a value, which a function returning a handle cannot do. After a failed open
    // the caller therefore goes on with whatever the call left in img, null to begin with.
    PCDimage openPack(const ipifix::MiniPack &mp) {
        // The counter is raised before use, so several packs opened within one test get different
        // files: img1.pcd, img2.pcd and so on.
        std::string path = dir.path + "/img" + std::to_string(++serial) + ".pcd";
        EXPECT_TRUE(pcdtest::writeFile(path, mp.bytes()));
        PCDimage img = nullptr;
        EXPECT_EQ(PCDopen(path.c_str(), &img), 0);
        return img;
    }
    // Copies the record itself, not the handle. The copy is shallow: what the record's pointers
    // lead to is not part of it, so a change behind such a pointer goes unnoticed by unchanged().
    PCDimageRec snapshot() const { return **image; }
    bool unchanged(const PCDimageRec &before) const {
        // Comparing the whole record, not chosen fields, also catches a refused call that altered
        // something unrelated to the setting it was asked for.
        return std::memcmp(&before, *image, sizeof before) == 0;
    }
    // Destroyed only with the fixture object, after TearDown has run, so the image is closed
    // before its directory object goes away.
    pcdtest::TempDir dir;
    int serial = 0;
    PCDimage image = nullptr;
};

// The rule under test: format 10 sets the column distance to 1, while 11 and 12 raise a distance
// of 1 to 3 but keep a wider one. With 4 set by hand, formats 12 and 11 leave 4 alone, 10 brings
// it to 1, and the next 12 gives 3, not the earlier 4.
TEST_F(Attributes, FormatKeepsOrResetsColumnBytes) {
    int32_t plane = 0;
    int16_t column = 0;
    ASSERT_EQ(PCDgetPlaneColumn(image, &plane, &column), 0);
    EXPECT_EQ(plane, 1);
    EXPECT_EQ(column, 3);
    // format 0: PCDsetPlaneColumn(7, 4) instead of a format.
    struct Step {
        // 0 can serve as the marker for a plane and column step because it is no valid format;
        // PCDsetFormat refuses it.
        int32_t format;
        int32_t plane;
        int16_t column;
    };
    // Each row starts from the state the previous one left, so rows cannot be reordered or removed
    // without working out the expected columns again.
    const Step steps[] = {{10, 1, 1}, {11, 1, 3}, {10, 1, 1}, {12, 1, 3}, {0, 7, 4},
                          {12, 7, 4}, {11, 7, 4}, {10, 7, 1}, {12, 7, 3}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.format);
        if (s.format == 0)
            ASSERT_EQ(PCDsetPlaneColumn(image, 7, 4), 0);
        else
            ASSERT_EQ(PCDsetFormat(image, s.format), 0);
        ASSERT_EQ(PCDgetPlaneColumn(image, &plane, &column), 0);
        EXPECT_EQ(column, s.column);
        EXPECT_EQ(plane, s.plane);  // no format touches the plane distance
        int32_t format = 0;
        ASSERT_EQ(PCDgetFormat(image, &format), 0);
        // A plane and column step has no format of its own to expect, so there the getter only has
        // to succeed.
        if (s.format != 0) {
            EXPECT_EQ(format, s.format);
        }
    }
}

// Row length is width times column distance, whatever the format: 768 pixels at distance 3 make
// 2304 bytes, 100 at distance 4 make 400, and a width of 0 makes 0.
TEST_F(Attributes, BytesPerRow) {
    struct Case {
        int32_t format;
        int16_t column, width;
        int32_t rowBytes;
    };
    const Case cases[] = {
        {10, 1, 768, 768}, {11, 3, 768, 2304}, {12, 1, 768, 768}, {12, 4, 100, 400}, {11, 3, 0, 0}};
    for (const Case &c : cases) {
        ASSERT_EQ(PCDsetFormat(image, c.format), 0);
        // Has to follow the format call, which may rewrite the column distance. In the case {12,
        // 1, 768} the format would otherwise turn the 1 into 3 and the row would come out as 2304
        // bytes.
        ASSERT_EQ(PCDsetPlaneColumn(image, 1, c.column), 0);
        // Starts at a value no case expects, so the zero-width case passes only if the call really
        // stores its 0.
        int32_t rowBytes = -1;
        EXPECT_EQ(PCDgetBytesPerRow(image, c.width, &rowBytes), 0);
        EXPECT_EQ(rowBytes, c.rowBytes) << c.format << " " << c.column << " " << c.width;
    }
}

// Runs through the 56 pairs of seven resolutions and eight transforms. The unturned size comes
// from PCDlistResolution, whose own figures are checked against fixed numbers in a separate test.
TEST_F(Attributes, SizeFollowsResolutionAndTransform) {
    for (int32_t res = 0; res <= 6; ++res) {
        for (int32_t t = 0; t <= 7; ++t) {
            ASSERT_EQ(PCDsetResolution(image, res), 0);
            ASSERT_EQ(PCDsetTransform(image, t), 0);
            PCDrect size{};
            ASSERT_EQ(PCDgetSize(image, &size), 0);
            int16_t w = 0, h = 0;
            ASSERT_EQ(PCDlistResolution(res, &w, &h), 0);
            // Bit 4 of the transform marks a quarter turn, which exchanges width and height; the
            // two lower bits leave the size as it is. Transforms 4 to 7 are thus the turned ones.
            bool turned = t & 4;
            EXPECT_EQ(size.top, 0);
            EXPECT_EQ(size.left, 0);
            EXPECT_EQ(size.bottom, turned ? w : h) << res << " " << t;
            EXPECT_EQ(size.right, turned ? h : w) << res << " " << t;
            int32_t back = -1;
            ASSERT_EQ(PCDgetResolution(image, &back), 0);
            EXPECT_EQ(back, res);
            ASSERT_EQ(PCDgetTransform(image, &back), 0);
            EXPECT_EQ(back, t);
        }
    }
    // The order of the two settings does not matter.
    ASSERT_EQ(PCDsetTransform(image, 4), 0);
    // The loop set the resolution first each time; here the transform is already in place when the
    // resolution changes. Resolution 4 is 1536 wide and 1024 high, so turned it must report bottom
    // 1536 and right 1024.
    ASSERT_EQ(PCDsetResolution(image, 4), 0);
    PCDrect size{};
    ASSERT_EQ(PCDgetSize(image, &size), 0);
    EXPECT_EQ(size.bottom, 1536);
    EXPECT_EQ(size.right, 1024);
    // Only the transform is set again. The size has to swap back using the resolution already
    // stored in the image.
    ASSERT_EQ(PCDsetTransform(image, 0), 0);
    ASSERT_EQ(PCDgetSize(image, &size), 0);
    EXPECT_EQ(size.bottom, 1024);
    EXPECT_EQ(size.right, 1536);
}

TEST_F(Attributes, OutOfRangeSettingsAreRefusedAndChangeNothing) {
    struct Case {
        const char *name;
        std::function<PCDstatus(PCDimage)> call;
    };
    // The values sit just outside the accepted ranges, 0 to 6 for resolution, 0 to 7 for transform
    // and 10 to 12 for format, plus format 0, so a bound that is off by one shows up.
    const Case cases[] = {
        {"resolution -1", [](PCDimage i) { return PCDsetResolution(i, -1); }},
        {"resolution 7", [](PCDimage i) { return PCDsetResolution(i, 7); }},
        {"transform -1", [](PCDimage i) { return PCDsetTransform(i, -1); }},
        {"transform 8", [](PCDimage i) { return PCDsetTransform(i, 8); }},
        {"format 9", [](PCDimage i) { return PCDsetFormat(i, 9); }},
        {"format 13", [](PCDimage i) { return PCDsetFormat(i, 13); }},
        {"format 0", [](PCDimage i) { return PCDsetFormat(i, 0); }},
    };
    for (const Case &c : cases) {
        // Taken anew for each case, so a change made by one refused call is blamed on that call
        // and not on the ones after it.
        PCDimageRec before = snapshot();
        EXPECT_EQ(c.call(image), pcdStatusBadArgument) << c.name;
        EXPECT_TRUE(unchanged(before)) << c.name;
    }
}

// Needs no open image, hence no fixture. Each step doubles both sides, from 96 by 64 at 0 to 96 *
// 64 = 6144 by 64 * 64 = 4096 at 6.
TEST(ListResolution, SizesOfTheLadder) {
    struct Case {
        int32_t res;
        int16_t w, h;
        PCDstatus status;
    };
    const Case cases[] = {{0, 96, 64, 0},     {1, 192, 128, 0},   {3, 768, 512, 0},
                          {5, 3072, 2048, 0}, {6, 6144, 4096, 0}, {-1, 0, 0, 3001},
                          {7, 0, 0, 3001}};
    for (const Case &c : cases) {
        // Neither 99 is an expected size, so the zeros wanted for a refused resolution prove that
        // the call clears its outputs instead of leaving them untouched. This differs from the
        // null-pointer refusals, which must not write at all.
        int16_t w = 99, h = 99;
        EXPECT_EQ(PCDlistResolution(c.res, &w, &h), c.status) << c.res;
        EXPECT_EQ(w, c.w) << c.res;
        EXPECT_EQ(h, c.h) << c.res;
    }
}

// With n resolutions available the mask has bits 1 to n set, that is 2^(n+1) - 2: three give 14,
// eight give 510. Extension bits 0x20, 0x40 and 0x80 each add one more, but only on top of a
// highest resolution of 5 and only without a gap: 0xA0 lacks 0x40, so it counts 0x20 alone and
// gives 126.
TEST_F(Attributes, AvailabilityMask) {
    struct Case {
        int32_t highest;
        int ipeMask;  // -1: no extension
        int32_t mask;
        int16_t count;
    };
    const Case cases[] = {
        {3, -1, 14, 3},    {4, -1, 30, 4},    {5, -1, 62, 5},    {5, 0x00, 62, 5},
        {5, 0x20, 126, 6}, {5, 0x60, 254, 7}, {5, 0xE0, 510, 8}, {5, 0x40, 62, 5},
        {5, 0xA0, 126, 6}, {4, 0xE0, 30, 4},  {3, 0x20, 14, 3},
    };
    // One extension record serves every case. It is attached by writing the image record directly,
    // so no extension files are needed.
    Handle ipe = NewHandle(sizeof(PCDipeRec));
    ASSERT_TRUE(validHandle(ipe));
    // The memory is cleared because only the resolution mask is filled in below; the other fields
    // must not hold leftovers.
    std::memset(*ipe, 0, sizeof(PCDipeRec));
    for (const Case &c : cases) {
        (**image).highestResolution = c.highest;
        // Written even for the -1 cases, where it has no effect because the image then gets no
        // extension record at all.
        ipeRec(ipe)->resolutionMask = int16_t(c.ipeMask);
        (**image).ipeState = c.ipeMask < 0 ? nullptr : ipe;
        int32_t mask = -1;
        int16_t count = -1;
        // The loop uses expectations, which do not leave the function, so a wrong mask still
        // reaches the detaching and disposal below.
        EXPECT_EQ(PCDgetCount(image, &mask, &count), 0);
        EXPECT_EQ(mask, c.mask) << c.highest << " " << c.ipeMask;
        EXPECT_EQ(count, c.count) << c.highest << " " << c.ipeMask;
    }
    (**image).ipeState = nullptr;
    // Comes after the image has let go of the record. Otherwise TearDown would close an image that
    // still points to freed memory.
    DisposHandle(ipe);
}

// This and the next function serve as recognisable addresses to store and read back.
int16_t countProgress(int16_t, int16_t, intptr_t) { return 0; }
int16_t neverAbort(intptr_t) { return 0; }

TEST_F(Attributes, CallbacksSharpenAndDither) {
    // Both variables start non-null, so reading null from a fresh image shows that the getters
    // wrote to them.
    PCDprogressProc p = countProgress;
    PCDabortProc a = neverAbort;
    intptr_t arg = 0;
    ASSERT_EQ(PCDgetProgress(image, &p, &arg), 0);
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(PCDgetAbort(image, &a, &arg), 0);
    EXPECT_EQ(a, nullptr);

    // The value needs more than 32 bits, so storing it in a narrower field would lose its upper
    // half and fail the comparison.
    const intptr_t big = intptr_t(0x7FEDCBA987654321LL);  // pointer-sized values survive
    ASSERT_EQ(PCDsetProgress(image, countProgress, big), 0);
    // The negated argument differs from the one given to the progress callback, so the two pairs
    // cannot be mixed up unnoticed.
    ASSERT_EQ(PCDsetAbort(image, neverAbort, -big), 0);
    ASSERT_EQ(PCDgetProgress(image, &p, &arg), 0);
    EXPECT_EQ(p, countProgress);
    EXPECT_EQ(arg, big);
    ASSERT_EQ(PCDgetAbort(image, &a, &arg), 0);
    EXPECT_EQ(a, neverAbort);
    EXPECT_EQ(arg, -big);
    // A null callback is a valid setting that removes the earlier one, unlike a null image or a
    // null output pointer.
    ASSERT_EQ(PCDsetProgress(image, nullptr, 0), 0);
    ASSERT_EQ(PCDgetProgress(image, &p, &arg), 0);
    EXPECT_EQ(p, nullptr);

    uint8_t sharpen = 9;
    ASSERT_EQ(PCDgetSharpen(image, &sharpen), 0);
    EXPECT_EQ(sharpen, 0);  // defined as 0 until the first set
    // 200 must come back unchanged, neither limited to a smaller range nor reduced to an on/off
    // flag.
    ASSERT_EQ(PCDsetSharpen(image, 200), 0);
    ASSERT_EQ(PCDgetSharpen(image, &sharpen), 0);
    EXPECT_EQ(sharpen, 200);

    uint8_t flag = 0;
    // These calls take no image: the flag is global, and gDitherFlag is the variable behind them.
    ASSERT_EQ(PCDgetDither(&flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(gDitherFlag, 1);
    ASSERT_EQ(PCDsetDither(0), 0);
    ASSERT_EQ(PCDgetDither(&flag), 0);
    EXPECT_EQ(flag, 0);
    // Puts back the starting value. Left at 0, the flag would make a repeated run of this test in
    // the same process fail at its first dither check.
    ASSERT_EQ(PCDsetDither(1), 0);
}

// Every call of this area, given a null handle (or one whose master pointer
// is null) or a null required pointer, refuses with 3001 and changes nothing:
// neither the open image nor any output.
TEST_F(Attributes, NullHandlesAndPointersAreRefused) {
    static char *deadMaster = nullptr;
    // A handle that is itself non-null but leads to a null master pointer. It gets past a plain
    // null check, so a call has to test both levels before reaching the record.
    const PCDimage dead = reinterpret_cast<PCDimage>(&deadMaster);
    // One target for each kind of output the calls write. Keeping them in a single struct lets one
    // byte comparison cover them together after each call.
    struct Outs {
        int32_t i32;
        int16_t i16;
        uint8_t u8;
        PCDrect rect;
        PCDpoint point;
        uint16_t sectors[4];
        PCDprogressProc progress;
        PCDabortProc abort;
        intptr_t arg;
        PCDimageInfo imageInfo;
        PCDdiscInfo discInfo;
        PCDpixmap map;
        PCDxformMatrix matrix;
        char text[24];
    };
    static Outs outs;
    static uint8_t pixels[64];
    // The file that SetUp wrote and opened, so the path is good and the missing output pointer is
    // the only reason to refuse.
    const std::string pack = dir.path + "/img1.pcd";
    const std::string info = dir.path + "/info.pcd";
    // A real information file has to exist, or the null-record case could be refused for the
    // missing file instead.
    ASSERT_TRUE(pcdtest::writeFile(info, pcdtest::makeDiscInfo({})));
    const PCDrect r{0, 0, 4, 4};
    const PCDpoint pt{1, 1};
    const PCDpixmap src{pixels, {0, 0, 4, 4}, 8, 4};
    const PCDpixmap noPixels{nullptr, {0, 0, 4, 4}, 8, 4};
    const PCDxformMatrix m{1, 0, 0, 1, 0, 0};
    using Call = std::function<long(PCDimage img, PCDimage bad)>;
    // Each call receives the open image and the bad handle and uses at most the one it needs. An
    // expected value of 0 marks functions that return nothing, or whose answer to null is zero,
    // false or a null pointer.
    struct Case {
        const char *name;
        Call call;
        long expected = pcdStatusBadArgument;
    };
    Outs &o = outs;
    const Case cases[] = {
        // open, close, versions
        {"PCDopen path", [](PCDimage, PCDimage) {
             PCDimage out = nullptr;
             // Adding 100000 moves the result away from the expected status if the refused open
             // still handed out an image. Other cases use the same device to fold a second check
             // into one number.
             return long(PCDopen(nullptr, &out)) + (out != nullptr) * 100000L;
         }},
        {"PCDopen out", [&](PCDimage, PCDimage) { return long(PCDopen(pack.c_str(), nullptr)); }},
        {"PCDrefOpen out", [](PCDimage, PCDimage) { return long(PCDrefOpen(0, nullptr)); }},
        {"PCDclose", [](PCDimage, PCDimage b) { return long(PCDclose(b)); }},
        {"PCDrefClose", [](PCDimage, PCDimage b) { return long(PCDrefClose(b)); }},
        {"PCDgetToolkitVersion", [](PCDimage, PCDimage) { return long(PCDgetToolkitVersion(nullptr)); }},
        {"PCDgetInternalVersion", [](PCDimage, PCDimage) { return long(PCDgetInternalVersion(nullptr)); }},
        // reading and the sector buffer
        {"PCDreadSome image", [&](PCDimage, PCDimage b) { return long(PCDreadSome(b, o.text, 4)); }},
        {"PCDreadSome dest", [](PCDimage i, PCDimage) { return long(PCDreadSome(i, nullptr, 4)); }},
        {"PCDsetMark", [](PCDimage, PCDimage b) { return long(PCDsetMark(b, 0, 0)); }},
        {"PCDflushbuf", [](PCDimage, PCDimage b) { PCDflushbuf(b, 388); return 0L; }, 0},
        {"PCDfillbuf", [](PCDimage, PCDimage b) { return long(PCDfillbuf(b)); }, 0},
        {"PCDemptysecbuf", [](PCDimage, PCDimage b) { PCDemptysecbuf(b); return 0L; }, 0},
        {"PCDbufrows", [](PCDimage, PCDimage) { return long(PCDbufrows(nullptr, 3, 3000)); }, 0},
        {"PCDremoveInterleave", [](PCDimage, PCDimage) { return long(PCDremoveInterleave(nullptr, 1, 1, 2)); }},
        {"PCDaddInterleave", [](PCDimage, PCDimage) { return long(PCDaddInterleave(nullptr, 1, 1, 2)); }},
        // attributes
        {"PCDsetResolution", [](PCDimage, PCDimage b) { return long(PCDsetResolution(b, 3)); }},
        {"PCDgetResolution image", [&](PCDimage, PCDimage b) { return long(PCDgetResolution(b, &o.i32)); }},
        {"PCDgetResolution out", [](PCDimage i, PCDimage) { return long(PCDgetResolution(i, nullptr)); }},
        {"PCDsetTransform", [](PCDimage, PCDimage b) { return long(PCDsetTransform(b, 0)); }},
        {"PCDgetTransform image", [&](PCDimage, PCDimage b) { return long(PCDgetTransform(b, &o.i32)); }},
        {"PCDgetTransform out", [](PCDimage i, PCDimage) { return long(PCDgetTransform(i, nullptr)); }},
        {"PCDgetRotation image", [&](PCDimage, PCDimage b) { return long(PCDgetRotation(b, &o.i32)); }},
        {"PCDgetRotation out", [](PCDimage i, PCDimage) { return long(PCDgetRotation(i, nullptr)); }},
        {"PCDgetSize image", [&](PCDimage, PCDimage b) { return long(PCDgetSize(b, &o.rect)); }},
        {"PCDgetSize out", [](PCDimage i, PCDimage) { return long(PCDgetSize(i, nullptr)); }},
        {"PCDsetFormat", [](PCDimage, PCDimage b) { return long(PCDsetFormat(b, 11)); }},
        {"PCDgetFormat image", [&](PCDimage, PCDimage b) { return long(PCDgetFormat(b, &o.i32)); }},
        {"PCDgetFormat out", [](PCDimage i, PCDimage) { return long(PCDgetFormat(i, nullptr)); }},
        {"PCDsetPlaneColumn", [](PCDimage, PCDimage b) { return long(PCDsetPlaneColumn(b, 1, 3)); }},
        {"PCDgetPlaneColumn image", [&](PCDimage, PCDimage b) { return long(PCDgetPlaneColumn(b, &o.i32, &o.i16)); }},
        {"PCDgetPlaneColumn plane", [&](PCDimage i, PCDimage) { return long(PCDgetPlaneColumn(i, nullptr, &o.i16)); }},
        {"PCDgetPlaneColumn column", [&](PCDimage i, PCDimage) { return long(PCDgetPlaneColumn(i, &o.i32, nullptr)); }},
        {"PCDgetBytesPerRow image", [&](PCDimage, PCDimage b) { return long(PCDgetBytesPerRow(b, 10, &o.i32)); }},
        {"PCDgetBytesPerRow out", [](PCDimage i, PCDimage) { return long(PCDgetBytesPerRow(i, 10, nullptr)); }},
        {"PCDgetCount image", [&](PCDimage, PCDimage b) { return long(PCDgetCount(b, &o.i32, &o.i16)); }},
        {"PCDgetCount mask", [&](PCDimage i, PCDimage) { return long(PCDgetCount(i, nullptr, &o.i16)); }},
        {"PCDgetCount count", [&](PCDimage i, PCDimage) { return long(PCDgetCount(i, &o.i32, nullptr)); }},
        {"PCDsetProgress", [](PCDimage, PCDimage b) { return long(PCDsetProgress(b, countProgress, 1)); }},
        {"PCDgetProgress image", [&](PCDimage, PCDimage b) { return long(PCDgetProgress(b, &o.progress, &o.arg)); }},
        {"PCDgetProgress proc", [&](PCDimage i, PCDimage) { return long(PCDgetProgress(i, nullptr, &o.arg)); }},
        {"PCDgetProgress arg", [&](PCDimage i, PCDimage) { return long(PCDgetProgress(i, &o.progress, nullptr)); }},
        {"PCDsetAbort", [](PCDimage, PCDimage b) { return long(PCDsetAbort(b, neverAbort, 1)); }},
        {"PCDgetAbort image", [&](PCDimage, PCDimage b) { return long(PCDgetAbort(b, &o.abort, &o.arg)); }},
        {"PCDgetAbort proc", [&](PCDimage i, PCDimage) { return long(PCDgetAbort(i, nullptr, &o.arg)); }},
        {"PCDgetAbort arg", [&](PCDimage i, PCDimage) { return long(PCDgetAbort(i, &o.abort, nullptr)); }},
        {"PCDsetSharpen", [](PCDimage, PCDimage b) { return long(PCDsetSharpen(b, 1)); }},
        {"PCDgetSharpen image", [&](PCDimage, PCDimage b) { return long(PCDgetSharpen(b, &o.u8)); }},
        {"PCDgetSharpen out", [](PCDimage i, PCDimage) { return long(PCDgetSharpen(i, nullptr)); }},
        {"PCDlistResolution width", [&](PCDimage, PCDimage) { return long(PCDlistResolution(3, nullptr, &o.i16)); }},
        {"PCDlistResolution height", [&](PCDimage, PCDimage) { return long(PCDlistResolution(3, &o.i16, nullptr)); }},
        {"PCDgetDither", [](PCDimage, PCDimage) { return long(PCDgetDither(nullptr)); }},
        // information
        {"PCDreadInfoFile path", [&](PCDimage, PCDimage) { return long(PCDreadInfoFile(nullptr, &o.discInfo)); }},
        {"PCDreadInfoFile record", [&](PCDimage, PCDimage) { return long(PCDreadInfoFile(info.c_str(), nullptr)); }},
        {"PCDreadImageInfo image", [&](PCDimage, PCDimage b) { return long(PCDreadImageInfo(b, &o.imageInfo)); }},
        {"PCDreadImageInfo block", [](PCDimage i, PCDimage) { return long(PCDreadImageInfo(i, nullptr)); }},
        // geometry
        {"PCDcalcXform outs", [&](PCDimage, PCDimage) {
             // Three refusals add up to 3 * 3001 = 9003; taking off 2 * 3001 leaves 3001, the
             // default expectation. If one of the calls succeeded with 0, the result would be 0
             // and the case would fail.
             return long(PCDcalcXform(0, 1, 1, 3, 3, nullptr, &o.i32, &o.i32)) +
                    PCDcalcXform(0, 1, 1, 3, 3, &o.i32, nullptr, &o.i32) +
                    PCDcalcXform(0, 1, 1, 3, 3, &o.i32, &o.i32, nullptr) - 2 * 3001;
         }},
        {"PCDcalcInputXform rect", [&](PCDimage, PCDimage) {
             return long(PCDcalcInputXform(0, 3, 3, nullptr, 2304, &o.i32, &o.i32, &o.i32));
         }},
        {"PCDcalcInputXform outs", [&](PCDimage, PCDimage) {
             // The rectangle is passed by a pointer the function may write through, so a copy is
             // used and compared with r afterwards: a refusal must not leave it transformed.
             PCDrect q = r;
             long s = PCDcalcInputXform(4, 3, 3, &q, 2304, nullptr, &o.i32, &o.i32) +
                      PCDcalcInputXform(4, 3, 3, &q, 2304, &o.i32, nullptr, &o.i32) +
                      PCDcalcInputXform(4, 3, 3, &q, 2304, &o.i32, &o.i32, nullptr) - 2 * 3001;
             return s + (std::memcmp(&q, &r, sizeof q) != 0) * 100000L;
         }},
        {"PCDrectContains", [&](PCDimage, PCDimage) { return long(PCDrectContains(nullptr, &r)) + PCDrectContains(&r, nullptr); }, 0},
        {"PCDrectRotate", [](PCDimage, PCDimage) { return long(PCDrectRotate(nullptr, 5) != nullptr); }, 0},
        {"PCDrectVertMirror", [](PCDimage, PCDimage) { return long(PCDrectVertMirror(nullptr, 5) != nullptr); }, 0},
        {"PCDrectHorizMirror", [](PCDimage, PCDimage) { return long(PCDrectHorizMirror(nullptr, 5) != nullptr); }, 0},
        {"PCDcoordMult", [](PCDimage, PCDimage) { return long(PCDcoordMult(7, nullptr)) + PCDcoordMult(3, nullptr) - 3001; }},
        {"PCDpointToAbsolute", [&](PCDimage, PCDimage) { return long(PCDpointToAbsolute(nullptr, 3, &o.point)) + PCDpointToAbsolute(&pt, 3, nullptr) - 3001; }},
        {"PCDpointToStep", [&](PCDimage, PCDimage) { return long(PCDpointToStep(nullptr, 3, &o.point)) + PCDpointToStep(&pt, 3, nullptr) - 3001; }},
        {"PCDrectToAbsolute", [&](PCDimage, PCDimage) { return long(PCDrectToAbsolute(nullptr, 3, &o.rect)) + PCDrectToAbsolute(&r, 3, nullptr) - 3001; }},
        {"PCDrectToStep", [&](PCDimage, PCDimage) { return long(PCDrectToStep(nullptr, 3, &o.rect)) + PCDrectToStep(&r, 3, nullptr) - 3001; }},
        {"PCDdecimate", [](PCDimage, PCDimage) { return long(PCDdecimate(nullptr, 192)); }, 0},
        // orientation transform
        {"PCDapplyTransform source", [&](PCDimage, PCDimage) { return long(PCDapplyTransform(nullptr, &o.map, 0, nullptr, 0, nullptr, 0)); }},
        {"PCDapplyTransform result", [&](PCDimage, PCDimage) { return long(PCDapplyTransform(&src, nullptr, 0, nullptr, 0, nullptr, 0)); }},
        {"PCDapplyTransform pixels", [&](PCDimage, PCDimage) { return long(PCDapplyTransform(&noPixels, &o.map, 0, nullptr, 0, nullptr, 0)); }},
        {"PCDloadXformMatrix", [](PCDimage, PCDimage) { PCDloadXformMatrix(3, nullptr); return 0L; }, 0},
        {"RectXform", [&](PCDimage, PCDimage) { RectXform(nullptr, &m, 4, 4); RectXform(&o.rect, nullptr, 4, 4); return 0L; }, 0},
        {"PCDprepareMem", [&](PCDimage, PCDimage) {
             // The function returns a pointer and reports its status through the last argument.
             // Both calls share s, which is read once after the second; a non-null pointer from
             // either one spoils the sum.
             PCDstatus s = 0;
             uint8_t *b = PCDprepareMem(nullptr, &o.rect, 8, 4, &o.sectors[0], &m, &s);
             uint8_t *c = PCDprepareMem(&r, &o.rect, 8, 4, &o.sectors[0], nullptr, &s);
             return long(s) + (b != nullptr || c != nullptr) * 100000L;
         }},
        {"remapBytes", [&](PCDimage, PCDimage) {
             // Four refusals with one null pointer each: 12004 less 3 * 3001 gives 3001. Here the
             // first rectangle is the one left out, in remapBits the second.
             return long(remapBytes(nullptr, pixels, &r, &r, 4, 4, 8, &m)) +
                    remapBytes(pixels, nullptr, &r, &r, 4, 4, 8, &m) +
                    remapBytes(pixels, pixels, nullptr, &r, 4, 4, 8, &m) +
                    remapBytes(pixels, pixels, &r, &r, 4, 4, 8, nullptr) - 3 * 3001;
         }},
        {"remapBits", [&](PCDimage, PCDimage) {
             return long(remapBits(nullptr, pixels, &r, &r, 1, 1, 1, &m)) +
                    remapBits(pixels, nullptr, &r, &r, 1, 1, 1, &m) +
                    remapBits(pixels, pixels, &r, nullptr, 1, 1, 1, &m) +
                    remapBits(pixels, pixels, &r, &r, 1, 1, 1, nullptr) - 3 * 3001;
         }},
        // memory
        {"ReallocHandle", [](PCDimage, PCDimage) { return long(ReallocHandle(nullptr, 10)); }},
        {"PCDgetAllowance", [](PCDimage, PCDimage) { return long(PCDgetAllowance(nullptr)); }},
        {"DisposHandle", [](PCDimage, PCDimage) { DisposHandle(nullptr); HPurge(nullptr); return 0L; }, 0},
    };
    // The pattern has to be in place before the first call. It is not zero, so a call that merely
    // clears an output is noticed as well.
    std::memset(&outs, 0x5A, sizeof outs);
    const Outs pristine = outs;
    // The whole table runs twice, once for each kind of bad handle. Cases that ignore the handle
    // simply repeat.
    for (PCDimage bad : {PCDimage(nullptr), dead}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (bad == dead ? " (null master)" : ""));
            PCDimageRec before = snapshot();
            uint8_t flag = gDitherFlag;
            int32_t allowance = ToolkitAllowance;
            // Seeking by 0 from the current place reports the file position without moving it. A
            // refused call must not have read from or moved within the open pack.
            off_t position = lseek((**image).fileDesc, 0, SEEK_CUR);
            // An expectation, so one wrong answer does not keep the remaining cases from running;
            // the trace names the case it belongs to.
            EXPECT_EQ(c.call(image, bad), c.expected);
            EXPECT_TRUE(unchanged(before));
            // The outputs are never reset between cases, so after a first stray write the
            // following cases fail here too; the earliest report is the one to follow.
            EXPECT_EQ(std::memcmp(&outs, &pristine, sizeof outs), 0);
            // Catches a call that wrote through the dead handle, for instance by giving it a new
            // block.
            EXPECT_EQ(deadMaster, nullptr);
            EXPECT_EQ(gDitherFlag, flag);
            EXPECT_EQ(ToolkitAllowance, allowance);
            EXPECT_EQ(lseek((**image).fileDesc, 0, SEEK_CUR), position);
        }
    }
}

}  // namespace
