// Block requests at resolutions 0 to 3 (the base road): whole pictures in
// every format, orientation and buffer layout against the writer's
// reference; rectangles against the whole picture; refusals; damaged packs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "extensionfixture.h"
#include "layouts.h"
#include "packfixture.h"
#include "pcdpriv.h"
#include "pcdwriter.h"
#include "refcolor.h"

namespace {

using pcdtest::Pack;
using pcdtest::PackOptions;


// An open pack written by the test writer.
struct OpenPack : pcdtest::PackFixture {
    // The pack as the writer made it. It stays complete even when the constructor opens a
    // shortened copy of its bytes, so its reference pictures still describe the undamaged content.
    Pack pack;
    explicit OpenPack(const PackOptions &o, const std::vector<uint8_t> *bytes = nullptr)
        : pack(pcdtest::makeImagePack(o)) {
        // Googletest's ASSERT macros cannot be used in a constructor, so a failed open is only
        // recorded here and the test goes on. Tests that would then work on a null image check for
        // it themselves with ASSERT_NE.
        reopen(bytes ? *bytes : pack.bytes);
        EXPECT_TRUE(written);
        EXPECT_EQ(openStatus, pcdStatusOk);
    }
    // Delivers a rectangle (null: whole image) pixel-interleaved, through the
    // given layout.
    PCDstatus get(const PCDrect *rect, int format, int transform, Layout layout,
                  std::vector<uint8_t> *pixels) {
        // Format and transform are set anew on each call, but the resolution is not: the caller
        // must have chosen it with PCDsetResolution before.
        EXPECT_EQ(PCDsetFormat(image, format), pcdStatusOk);
        EXPECT_EQ(PCDsetTransform(image, transform), pcdStatusOk);
        return deliverThrough(image, rect, format, layout, pixels);
    }
};

// The 96 x 64 picture from the Base/16 reference: luminance the rounded mean
// of each 2 x 2 block, chroma the stored sample of the block.
std::vector<uint8_t> thumbnailReference(const Pack &pack, int format, int transform) {
    const pcdtest::Planes &b = pack.reference[1];
    pcdtest::Planes t(96, 64);
    for (int r = 0; r < 64; ++r)
        for (int x = 0; x < 96; ++x) {
            int sum = b.at(0, 2 * r, 2 * x) + b.at(0, 2 * r, 2 * x + 1) + b.at(0, 2 * r + 1, 2 * x) +
                      b.at(0, 2 * r + 1, 2 * x + 1);
            // Adding 2 before the shift rounds to nearest with halves going up: samples 1, 1, 0, 0
            // sum to 2 and give (2 + 2) >> 2 = 1, where plain division would give 0. The sum is an
            // int because four samples can reach 1020.
            t.at(0, r, x) = uint8_t((sum + 2) >> 2);
            // Chroma is picked at the even row and column of the block and not averaged. The
            // reduction therefore has to come before the turn, since after a turn the same
            // position could be another corner of the block.
            t.at(1, r, x) = b.at(1, 2 * r, 2 * x);
            t.at(2, r, x) = b.at(2, 2 * r, 2 * x);
        }
    // A quarter turn swaps width and height, so from here on sizes come from d and not from the
    // constants 96 and 64.
    pcdtest::Planes d = pcdtest::turned(t, transform);
    const size_t n = size_t(d.width) * d.height;
    std::vector<uint8_t> out(n * channels(format));
    if (format == pcdFormatLuminance) return d.y;
    if (format == pcdFormatRGB) {
        pcdtest::referenceYccToRgbRow(nullptr, d.y.data(), d.c1.data(), d.c2.data(), n, out.data());
        return out;
    }
    // Formats other than luminance and RGB end up here: the three planes are interleaved
    // unconverted, with pixel i in bytes 3i to 3i + 2.
    for (size_t i = 0; i < n; ++i) {
        out[3 * i] = d.y[i];
        out[3 * i + 1] = d.c1[i];
        out[3 * i + 2] = d.c2[i];
    }
    return out;
}

std::vector<uint8_t> reference(const Pack &pack, int res, int format, int transform) {
    return res == 0 ? thumbnailReference(pack, format, transform)
                    : pcdtest::delivered(pack, res, format, transform);
}

// The pixels of a rectangle cut from a whole delivered picture.
std::vector<uint8_t> cut(const std::vector<uint8_t> &whole, int wholeWidth, const PCDrect &r, int ch) {
    // Bottom and right are exclusive. In a picture 768 wide with 3 channels, row 2, column 5
    // starts at byte (2 * 768 + 5) * 3 = 4623. The rectangle must lie inside the picture, as
    // nothing is checked here.
    std::vector<uint8_t> out;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x)
            for (int k = 0; k < ch; ++k) out.push_back(whole[(size_t(y) * wholeWidth + x) * ch + k]);
    return out;
}

// Equal buffers return their common size, so a caller tests the result against want.size().
// Buffers of different length return 0, which counts as a difference as long as the reference is
// not empty.
size_t firstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    if (a.size() != b.size()) return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return i;
    return a.size();
}

PackOptions packOptions(int highest, int rotation, uint32_t seed, int interleaveOther = 0) {
    PackOptions o;
    o.highest = highest;
    o.rotation = rotation;
    o.seed = seed;
    o.with64Base = false;
    // Interleaving is switched on as a pair: a nonzero interleaveOther also sets interleaveImage
    // to 1, while zero leaves both at the defaults of PackOptions.
    if (interleaveOther) {
        o.interleaveImage = 1;
        o.interleaveOther = interleaveOther;
    }
    return o;
}

TEST(BaseRoad, WholePictureEqualsReference) {
    const PackOptions packs[] = {packOptions(3, 0, 1), packOptions(4, 1, 2),
                                 packOptions(5, 3, 3, 2)};
    for (const PackOptions &o : packs) {
        OpenPack p(o);
        ASSERT_NE(p.image, nullptr);
        for (int res = 0; res <= 3; ++res) {
            ASSERT_EQ(PCDsetResolution(p.image, res), pcdStatusOk);
            for (int format : {10, 11, 12}) {
                for (int transform = 0; transform < 8; ++transform) {
                    // One reference serves all the layouts, because get() hands the pixels back
                    // interleaved whichever way the buffer was arranged.
                    const std::vector<uint8_t> want = reference(p.pack, res, format, transform);
                    for (Layout layout : kLayouts) {
                        SCOPED_TRACE(testing::Message() << "seed " << o.seed << " res " << res
                                                        << " format " << format << " transform "
                                                        << transform << " layout " << layout);
                        std::vector<uint8_t> got;
                        ASSERT_EQ(p.get(nullptr, format, transform, layout, &got), pcdStatusOk);
                        size_t d = firstDifference(got, want);
                        ASSERT_EQ(d, want.size()) << "first difference at byte " << d;
                    }
                }
            }
        }
    }
}

// Edge, corner, single-row, single-column, odd and random rectangles of a
// delivered picture of width w and height h.
std::vector<PCDrect> rectanglesOf(int w, int h, std::mt19937 &rng) {
    // The arguments follow the field order of PCDrect: top, left, bottom, right. The casts are
    // needed because braces do not allow an int variable to narrow to int16_t.
    auto R = [](int t, int l, int b, int r) { return PCDrect{int16_t(t), int16_t(l), int16_t(b), int16_t(r)}; };
    std::vector<PCDrect> rs = {
        R(0, 0, 1, 1),         R(h - 1, w - 1, h, w), R(0, w - 1, 1, w),     R(h - 1, 0, h, 1),
        R(5, 0, 6, w),         R(0, 7, h, 8),         R(1, 1, h - 1, w - 1), R(3, 5, 10, 17),
        R(h - 3, w - 5, h, w), R(0, 0, 2, 3),         R(7, 9, 8, 10),        R(h / 2, 0, h, w / 3),
        R(h - 1, 0, h, w),     R(0, w - 1, h, w),
    };
    for (int i = 0; i < 12; ++i) {
        int t = int(rng() % h), l = int(rng() % w);
        // The rectangle is never empty and never leaves the picture: with h = 64 and t = 60 the
        // remainder is 0 to 3, so b lies between 61 and 64.
        int b = t + 1 + int(rng() % (h - t)), r = l + 1 + int(rng() % (w - l));
        rs.push_back(R(t, l, b, r));
    }
    return rs;
}

TEST(BaseRoad, RectanglesEqualTheWholePicture) {
    OpenPack p(packOptions(3, 1, 5));
    ASSERT_NE(p.image, nullptr);
    // One generator with a fixed seed runs through all the loops, so each combination draws its
    // own random rectangles and a failing one comes back on the next run.
    std::mt19937 rng(99);
    for (int res = 0; res <= 3; ++res) {
        PCDsetResolution(p.image, res);
        for (int format : {10, 11, 12}) {
            for (int transform = 0; transform < 8; ++transform) {
                std::vector<uint8_t> whole;
                // The whole picture comes from the library itself, so this test shows only that
                // parts agree with the whole. That the whole is right is shown by
                // WholePictureEqualsReference.
                ASSERT_EQ(p.get(nullptr, format, transform, kInterleaved, &whole), pcdStatusOk);
                PCDrect size;
                // Asked for after get() has set the transform, so right and bottom are the width
                // and height of the picture as turned.
                PCDgetSize(p.image, &size);
                for (const PCDrect &r : rectanglesOf(size.right, size.bottom, rng)) {
                    SCOPED_TRACE(testing::Message() << "res " << res << " format " << format
                                                    << " transform " << transform << " rect "
                                                    << r.top << "," << r.left << "," << r.bottom
                                                    << "," << r.right);
                    std::vector<uint8_t> got;
                    // The layout depends on the rectangle's position, which spreads the three
                    // layouts over the rectangles without running each one three times: top 5,
                    // left 0 takes entry 5 % 3 = 2.
                    Layout layout = kLayouts[(r.top + r.left) % 3];
                    ASSERT_EQ(p.get(&r, format, transform, layout, &got), pcdStatusOk);
                    ASSERT_EQ(got, cut(whole, size.right, r, channels(format)));
                }
            }
        }
    }
}

TEST(BaseRoad, EmptyRectangleWritesNothing) {
    OpenPack p(packOptions(3, 0, 1));
    // Zero area in four ways: at the origin, at the far corner of Base, without rows and without
    // columns. The third spans 280 columns, far more than the 16 row bytes passed below could
    // hold, and must still succeed since nothing is written.
    const PCDrect empties[] = {{0, 0, 0, 0}, {512, 768, 512, 768}, {10, 20, 10, 300}, {10, 20, 90, 20}};
    for (const PCDrect &r : empties) {
        uint8_t buf[64];
        std::memset(buf, 0x5A, sizeof buf);
        EXPECT_EQ(PCDgetBlock(p.image, &r, buf, 16), pcdStatusOk);
        for (uint8_t b : buf) ASSERT_EQ(b, 0x5A);
        EXPECT_EQ(imageRec(p.image)->progressTotal, 0);
    }
}

TEST(BaseRoad, RefusalsChangeNothing) {
    OpenPack p(packOptions(4, 0, 1));
    PCDsetTransform(p.image, 0);
    PCDsetResolution(p.image, 3);
    std::vector<uint8_t> buf(768 * 512 * 3, 0x5A);
    // In order: one row too many, one column too many, negative top, negative left, bottom above
    // top, right before left, and wholly below the picture. Reversed edges are refused, unlike
    // equal edges, which make an empty request that succeeds.
    const PCDrect outside[] = {{0, 0, 513, 10}, {0, 0, 10, 769}, {-1, 0, 10, 10}, {0, -1, 10, 10},
                               {10, 10, 5, 20}, {10, 20, 20, 10}, {600, 0, 700, 10}};
    for (const PCDrect &r : outside) {
        EXPECT_EQ(PCDgetBlock(p.image, &r, buf.data(), 2304), pcdStatusBadArgument);
    }
    EXPECT_EQ(PCDgetBlock(p.image, nullptr, nullptr, 2304), pcdStatusBadArgument);
    EXPECT_EQ(PCDgetBlock(nullptr, nullptr, buf.data(), 2304), pcdStatusBadArgument);
    // A quarter turn makes the picture 512 wide: 768 columns no longer fit.
    PCDsetTransform(p.image, 4);
    const PCDrect landscape{0, 0, 10, 768};
    EXPECT_EQ(PCDgetBlock(p.image, &landscape, buf.data(), 2304), pcdStatusBadArgument);
    for (uint8_t b : buf) ASSERT_EQ(b, 0x5A);
    EXPECT_EQ(imageRec(p.image)->progressTotal, 0);
}

// The record keeps the last request's rectangle in stored orientation and
// the start and steps in the buffer that request wrote (its scratch block
// when it was widened); refused and empty requests leave them alone.
TEST(BaseRoad, LastRequestGeometryStaysInTheRecord) {
    OpenPack p(packOptions(4, 0, 1));
    struct Case {
        const char *what;
        int res, transform;
        PCDrect asked;
        int32_t rowBytes;
        PCDrect stored;
        int32_t start, colStep, rowStep;
    };
    // The start is where the first stored pixel lands, and the steps lead from it to the next
    // stored column and row. Quarter turn: that pixel lands at the bottom left, byte 767 * 1536;
    // each stored column goes up one row and each stored row moves 3 bytes right. Half turn in the
    // 192 x 128 picture: rows 0 to 10 become 128 - 10 = 118 to 128, columns 0 to 20 become 172 to
    // 192, and the start is the buffer's last pixel, 9 * 60 + 19 * 3 = 597.
    const Case cases[] = {
        {"quarter turn, whole Base", 3, 4, {0, 0, 768, 512}, 1536, {0, 0, 512, 768}, 767 * 1536, -1536, 3},
        {"half turn, Base/16", 1, 3, {0, 0, 10, 20}, 60, {118, 172, 128, 192}, 9 * 60 + 19 * 3, -3, -60},
        // 1 x 1 widened to 4 x 4 up and to the left, in a 12-byte-row scratch.
        {"half turn, 4Base pixel", 4, 3, {10, 20, 11, 21}, 3, {1013, 1515, 1017, 1519}, 3 * 12 + 3 * 3, -3, -12},
        {"as stored, 4Base corner", 4, 0, {0, 0, 1, 1}, 3, {0, 0, 4, 4}, 0, 3, 12},
    };
    std::vector<uint8_t> buf(768 * 512 * 3);
    PCDimageRec *rec = imageRec(p.image);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PCDsetResolution(p.image, c.res);
        PCDsetTransform(p.image, c.transform);
        ASSERT_EQ(PCDgetBlock(p.image, &c.asked, buf.data(), c.rowBytes), pcdStatusOk);
        EXPECT_EQ(rec->storedRect.top, c.stored.top);
        EXPECT_EQ(rec->storedRect.left, c.stored.left);
        EXPECT_EQ(rec->storedRect.bottom, c.stored.bottom);
        EXPECT_EQ(rec->storedRect.right, c.stored.right);
        EXPECT_EQ(rec->startOffset, c.start);
        EXPECT_EQ(rec->colStep, c.colStep);
        EXPECT_EQ(rec->rowStep, c.rowStep);
        // Column 5000 lies beyond every resolution used here, so the first request is refused; the
        // second is empty and succeeds. Neither may disturb what the good request left in the
        // record.
        const PCDrect outside{0, 0, 1, 5000}, empty{1, 1, 1, 1};
        EXPECT_EQ(PCDgetBlock(p.image, &outside, buf.data(), c.rowBytes), pcdStatusBadArgument);
        EXPECT_EQ(PCDgetBlock(p.image, &empty, buf.data(), c.rowBytes), pcdStatusOk);
        EXPECT_EQ(rec->storedRect.bottom, c.stored.bottom);
        EXPECT_EQ(rec->startOffset, c.start);
    }
}

// Which resolutions a pack offers to a request: 4Base and 16Base as far as
// the pack stores them; 64Base only on a 16Base pack with an extension.
TEST(BaseRoad, ResolutionCheck) {
    struct Case {
        int highest;
        bool extension;
        int res;
        bool accepted;
    };
    const Case cases[] = {{3, false, 4, false}, {3, true, 4, false}, {3, true, 5, false},
                          {3, true, 6, false},  {4, false, 4, true}, {4, false, 5, false},
                          {4, true, 5, false},  {4, true, 6, false}, {5, false, 6, false},
                          {5, true, 6, true},   {5, false, 5, true}};
    // Indexed by the highest stored resolution, hence six slots of which 3, 4 and 5 are filled.
    // Each pack is opened on first use and shared by the later cases.
    std::unique_ptr<OpenPack> packs[6];
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "highest " << c.highest << " extension " << c.extension
                                        << " res " << c.res);
        if (!packs[c.highest]) packs[c.highest].reset(new OpenPack(packOptions(c.highest, 0, 4)));
        PCDimage image = packs[c.highest]->image;
        PCDimageRec *r = imageRec(image);
        ASSERT_EQ(r->ipeState, nullptr);
        Handle fake = c.extension ? fakeExtension() : nullptr;
        r->ipeState = fake;
        PCDsetResolution(image, c.res);
        PCDsetFormat(image, 12);
        PCDsetPlaneColumn(image, 1, 3);
        PCDsetTransform(image, 0);
        std::vector<uint8_t> buf(32 * 32 * 3, 0x5A);
        // This rectangle fits inside the picture at every resolution tried, so a bad-argument
        // status can come only from the resolution check.
        const PCDrect small{32, 64, 64, 96};
        PCDstatus st = PCDgetBlock(image, &small, buf.data(), 96);
        // The pack outlives this case, so the record must let go of the fake handle before it is
        // disposed of. The next case on the same pack also expects to find null here.
        r->ipeState = nullptr;
        if (fake) DisposHandle(fake);
        if (c.accepted) {
            // Past the check; what the residual passes make of it is tested
            // with the high resolutions.
            EXPECT_NE(st, pcdStatusBadArgument);
        } else {
            EXPECT_EQ(st, pcdStatusBadArgument);
            for (uint8_t b : buf) ASSERT_EQ(b, 0x5A);
        }
    }
}

// A pack cut inside a base plane: status 5 for every format, nothing
// leaked, and a request of rows before the cut still works.
TEST(BaseRoad, TruncatedPlaneGivesEndOfFile) {
    PackOptions o = packOptions(3, 0, 6);
    Pack full = pcdtest::makeImagePack(o);
    struct Case {
        int res;
        size_t cut;
    };
    // Each offset is the start of a plane, a number of whole row pairs, and a remainder. A pair
    // holds two luminance rows and two half-width chroma rows: 2 * 768 + 2 * 384 = 2304 bytes for
    // Base. The fourth case keeps 1900 bytes of the last pair, more than its 1536 of luminance,
    // yet a luminance request must fail too. The last case cuts Base/16, from which resolution 0
    // is made.
    const Case cases[] = {{1, 8192 + 576 * 40 + 100}, {2, 47104 + 1152 * 3}, {3, 196608 + 2304 * 200 + 7},
                          {3, 196608 + 2304 * 255 + 1900}, {0, 8192 + 576 * 63 + 500}};
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes(full.bytes.begin(), full.bytes.begin() + c.cut);
        OpenPack p(o, &bytes);
        ASSERT_NE(p.image, nullptr);
        PCDsetResolution(p.image, c.res);
        for (int format : {10, 11, 12}) {
            SCOPED_TRACE(testing::Message() << "cut " << c.cut << " format " << format);
            std::vector<uint8_t> got;
            EXPECT_EQ(p.get(nullptr, format, 0, kInterleaved, &got), pcdStatusEndOfFile);
            EXPECT_EQ(imageRec(p.image)->progressTotal, 0);
            // The earliest cut falls at the start of pair 3, so the data for the first two rows is
            // still there. This also shows that the failed request before it left the image
            // usable.
            const PCDrect top{0, 0, 2, 10};
            EXPECT_EQ(p.get(&top, format, 0, kInterleaved, &got), pcdStatusOk);
        }
    }
}

// A turned picture written into rows longer than a 16-bit pixel step can
// express: every pixel still lands in its place.
TEST(BaseRoad, TurnedPictureIntoVeryLongRows) {
    OpenPack p(packOptions(4, 0, 8));
    // More than 32767, the largest 16-bit value. In a quarter turn the next stored column lies a
    // whole delivered row away, so the step is 40000 bytes up or down.
    const int32_t rowBytes = 40000;
    struct Case {
        int res, format, transform;
        PCDrect r;
    };
    const Case cases[] = {{3, 11, 4, {0, 0, 768, 512}}, {3, 10, 7, {100, 3, 300, 20}},
                          {2, 12, 5, {0, 0, 384, 256}}, {4, 11, 6, {500, 17, 640, 40}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "res " << c.res << " format " << c.format);
        PCDsetResolution(p.image, c.res);
        PCDsetFormat(p.image, c.format);
        PCDsetTransform(p.image, c.transform);
        const int ch = channels(c.format);
        PCDsetPlaneColumn(p.image, 1, int16_t(ch));
        const int w = c.r.right - c.r.left, h = c.r.bottom - c.r.top;
        std::vector<uint8_t> buf(size_t(rowBytes) * h, 0);
        ASSERT_EQ(PCDgetBlock(p.image, &c.r, buf.data(), rowBytes), pcdStatusOk);
        PCDrect size;
        PCDgetSize(p.image, &size);
        const std::vector<uint8_t> want =
            cut(pcdtest::delivered(p.pack, c.res, c.format, c.transform), size.right, c.r, ch);
        std::vector<uint8_t> got;
        // Only the first w * ch bytes of each row belong to the picture; the rest of the 40000 is
        // dropped so that the rows join up like the reference.
        for (int y = 0; y < h; ++y)
            got.insert(got.end(), buf.begin() + size_t(y) * rowBytes, buf.begin() + size_t(y) * rowBytes + w * ch);
        ASSERT_EQ(got, want);
    }
}

// Rows read are the rows needed: a pack that ends right after Base pair 100
// serves rows up to 200 (an even last row needs no next pair); row 201 needs
// pair 101 for its chroma, but not for its luminance.
TEST(BaseRoad, ReadsNoPairBeyondTheLastRowItNeeds) {
    PackOptions o = packOptions(3, 0, 9);
    Pack full = pcdtest::makeImagePack(o);
    std::vector<uint8_t> bytes(full.bytes.begin(), full.bytes.begin() + 196608 + 101 * 2304);
    OpenPack p(o, &bytes);
    PCDsetResolution(p.image, 3);
    struct Case {
        int format, bottom;
        PCDstatus status;
    };
    // Bottom is exclusive: 201 ends with the even row 200, 202 with the odd row 201. Pairs 0 to
    // 100 hold rows 0 to 201, so luminance reaches row 201, while both colour formats run into the
    // end of the file there.
    const Case cases[] = {{11, 201, pcdStatusOk}, {12, 201, pcdStatusOk}, {10, 202, pcdStatusOk},
                          {12, 202, pcdStatusEndOfFile}, {11, 202, pcdStatusEndOfFile}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " bottom " << c.bottom);
        // Nine rows ending at the limit under test: bottom 201 asks for rows 192 to 200.
        const PCDrect r{int16_t(c.bottom - 9), 0, int16_t(c.bottom), 768};
        std::vector<uint8_t> got;
        EXPECT_EQ(p.get(&r, c.format, 0, kInterleaved, &got), c.status);
        if (c.status == pcdStatusOk) {
            EXPECT_EQ(got, cut(pcdtest::delivered(full, 3, c.format, 0), 768, r, channels(c.format)));
        }
    }
}

}  // namespace
