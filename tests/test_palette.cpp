// Palette output: the palette map, reduction with and without error
// diffusion against a straightforward whole-picture reference, and the
// 1-bit dither.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "pcdpriv.h"
#include "pcdwriter.h"

#if __has_include(<X11/Xlib.h>)
#include <X11/Xlib.h>
#define PCD_HAVE_XLIB 1
#endif

namespace {

#ifdef PCD_HAVE_XLIB
// Equal size and equal field offsets mean that an array of PCDcolor can be read as an array of
// XColor. The checks cost nothing at run time and are compiled where the X11 header is found.
static_assert(sizeof(PCDcolor) == sizeof(XColor), "XColor size");
static_assert(offsetof(PCDcolor, pixel) == offsetof(XColor, pixel), "pixel");
static_assert(offsetof(PCDcolor, red) == offsetof(XColor, red), "red");
static_assert(offsetof(PCDcolor, green) == offsetof(XColor, green), "green");
static_assert(offsetof(PCDcolor, blue) == offsetof(XColor, blue), "blue");
static_assert(offsetof(PCDcolor, flags) == offsetof(XColor, flags), "flags");
static_assert(offsetof(PCDcolor, pad) == offsetof(XColor, pad), "pad");
#endif

// State records with the palette fields as the opens leave them.
template <typename Rec, typename H>
struct Fake {
    // A handle is a pointer to a pointer, so the record is reached with two dereferences. The
    // fixture owns it from this initialiser until the destructor gives it back.
    H handle = reinterpret_cast<H>(NewHandle(sizeof(Rec)));
    Fake() {
        // Whatever is not assigned below reads as 0x5A bytes, neither zero nor a plausible
        // default. A FakeOverview keeps that filling in its palette count and bit fields, which
        // the test of PCDOgetColors relies on.
        std::memset(*handle, 0x5A, sizeof(Rec));  // fields the open leaves unset
        Rec &r = **handle;
        r.paletteMap = nullptr;
        r.format = pcdFormatRGB;
        // One byte to the next channel and three to the next pixel describe interleaved RGB, the
        // layout in which the reduction tests pass their pictures.
        r.planeBytes = 1;
        r.columnBytes = 3;
        r.yccTables = nullptr;
    }
    ~Fake() {
        // The map is reached through the record, so it has to go before the handle does. With no
        // palette set the pointer is null, which free accepts.
        std::free((*handle)->paletteMap);
        DisposHandle(reinterpret_cast<Handle>(handle));
    }
    Rec &rec() { return **handle; }
};
struct FakeImage : Fake<PCDimageRec, PCDimage> {
    // Runs after the base constructor has filled the record, so these values survive the 0x5A
    // pattern. The overview fixture has no such step and keeps its palette fields unset.
    FakeImage() {
        rec().paletteCount = 256;
        rec().redBits = 3, rec().greenBits = 3, rec().blueBits = 2;
        rec().ipeState = nullptr;
    }
};
using FakeOverview = Fake<PCDoverviewRec, PCDoverview>;

PCDcolor color(uint16_t r, uint16_t g, uint16_t b, unsigned long pixel) {
    PCDcolor c{};
    c.pixel = pixel, c.red = r, c.green = g, c.blue = b;
    // A nonzero value, so that comparing flags after PCDsetColors shows they were carried over and
    // not just left at zero.
    c.flags = 7;
    return c;
}

// The colour that index i stands for under a split, at 16 bits.
PCDcolor spreadColor(int i, int rb, int gb, int bb, unsigned long pixel) {
    auto level = [](int v, int bits) {
        // With v = 1 and 3 bits this gives 65535 / 7 = 9362, and v = 7 gives the full 65535. Zero
        // bits would make the divisor 0, so that case is answered separately with the middle of
        // the range.
        return uint16_t(bits ? v * 65535 / ((1 << bits) - 1) : 32767);
    };
    // Red takes the highest bits of the index, green the next and blue the lowest. Under 3, 3, 2
    // the index 0x5B, binary 010 110 11, gives red level 2, green level 6 and blue level 3.
    return color(level(i >> (gb + bb) & ((1 << rb) - 1), rb), level(i >> bb & ((1 << gb) - 1), gb),
                 level(i & ((1 << bb) - 1), bb), pixel);
}

// A palette offering exactly the colours of every index; pixel values with
// distinct low bytes.
std::vector<PCDcolor> exactPalette(int rb, int gb, int bb) {
    std::vector<PCDcolor> p;
    // 37 is odd, so i * 37 modulo 256 hits each low byte once over the 256 indices; i = 7 gives
    // 259, hence 0x1003. The 0x1000 on top makes the pixel wider than the single byte that a
    // reduction writes.
    for (int i = 0; i < 256; ++i) p.push_back(spreadColor(i, rb, gb, bb, 0x1000 + (i * 37 & 0xFF)));
    return p;
}

// ------------------------------------------------------------ Palette map

TEST(PaletteMap, NearestColourRules) {
    // The small-valued cases count squared differences of the 16-bit channels. Against black, {5,
    // 0, 0} scores 25 and stops the search before the exact match behind it, while {4, 4, 0}
    // scores 32 and does not. Three scores of 100 leave the first in place, and 300, 200, 250
    // score 90000, 40000 and 62500, so position 1 wins.
    struct Case {
        const char *name;
        std::vector<PCDcolor> colors;
        int index;     // palette index examined (bits 3, 3, 2)
        int expected;  // position of the chosen colour
    } cases[] = {
        {"black", {color(0, 0, 0, 1), color(65535, 65535, 65535, 2)}, 0, 0},
        {"white", {color(0, 0, 0, 1), color(65535, 65535, 65535, 2)}, 255, 1},
        {"below 32 ends the search", {color(5, 0, 0, 1), color(0, 0, 0, 2)}, 0, 0},
        {"32 does not", {color(4, 4, 0, 1), color(0, 0, 0, 2)}, 0, 1},
        {"ties go to the first",
         {color(10, 0, 0, 1), color(0, 10, 0, 2), color(0, 0, 10, 3)},
         0,
         0},
        {"strictly nearer wins",
         {color(300, 0, 0, 1), color(200, 0, 0, 2), color(250, 0, 0, 3)},
         0,
         1},
        {"red index", {color(0, 0, 0, 1), color(65535, 0, 0, 2), color(0, 0, 65535, 3)}, 0xE0, 1},
        {"one colour", {color(1234, 5678, 9012, 9)}, 0x5B, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeImage img;
        ASSERT_EQ(PCDsetColors(img.handle, c.colors.data(), uint16_t(c.colors.size()), 3, 3, 2), 0);
        const PCDcolor &got = img.rec().paletteMap[c.index];
        const PCDcolor &want = c.colors[c.expected];
        EXPECT_EQ(got.pixel, want.pixel);
        // The map holds channels scaled to 8 bits, rounded down: 65535 becomes 255 and 1234
        // becomes 4. Pixel and flags pass through unscaled. The reduction depends on this scale
        // when it subtracts map colours from 8-bit samples.
        EXPECT_EQ(got.red, want.red * 255u / 65535u);
        EXPECT_EQ(got.green, want.green * 255u / 65535u);
        EXPECT_EQ(got.blue, want.blue * 255u / 65535u);
        EXPECT_EQ(got.flags, want.flags);
    }
}

TEST(PaletteMap, SplitsAndTheChannelWithoutBits) {
    // 4, 4, 0: blue has one level, the middle of the range.
    FakeImage img;
    // Index 0 asks for blue 32767 here. The first colour is 32767 away from that and the second
    // 7233, so the second wins although the index itself is 0.
    const std::vector<PCDcolor> c = {color(0, 0, 0, 1), color(0, 0, 40000, 2)};
    ASSERT_EQ(PCDsetColors(img.handle, c.data(), 2, 4, 4, 0), 0);
    EXPECT_EQ(img.rec().paletteMap[0].pixel, 2u);
    EXPECT_EQ(img.rec().blueBits, 0);
    // Every split of 8 bits maps its own exact colours onto themselves.
    const int splits[][3] = {{3, 3, 2}, {2, 3, 3}, {8, 0, 0}, {0, 8, 0}, {0, 0, 8}, {1, 6, 1}};
    for (const auto &s : splits) {
        SCOPED_TRACE(::testing::Message() << s[0] << s[1] << s[2]);
        std::vector<PCDcolor> p = exactPalette(s[0], s[1], s[2]);
        // The same record takes one palette after another, so from the second call on this also
        // covers replacing an existing map.
        ASSERT_EQ(PCDsetColors(img.handle, p.data(), 256, s[0], s[1], s[2]), 0);
        for (int i = 0; i < 256; ++i) {
            // Splits with a 0-bit channel repeat colours: the first wins.
            int first = i;
            for (int k = 0; k < i; ++k)
                if (p[k].red == p[i].red && p[k].green == p[i].green && p[k].blue == p[i].blue) {
                    first = k;
                    break;
                }
            // Pixel values are distinct across the palette, so comparing them tells exactly which
            // entry was chosen, which comparing colours could not do if two entries looked alike.
            ASSERT_EQ(img.rec().paletteMap[i].pixel, p[first].pixel) << i;
        }
    }
}

TEST(PaletteMap, RefusalsKeepTheOldMap) {
    FakeImage img;
    const std::vector<PCDcolor> p = exactPalette(3, 3, 2);
    ASSERT_EQ(PCDsetColors(img.handle, p.data(), 256, 3, 3, 2), 0);
    PCDcolor *map = img.rec().paletteMap;
    // The three bit counts must add up to 8: the first rows add up to 7, 9 and 263. The others
    // break the colour count, which may run from 1 to 256, or pass no array at all.
    struct Case {
        const PCDcolor *colors;
        uint16_t count;
        uint8_t r, g, b;
    } cases[] = {
        {p.data(), 256, 3, 3, 1}, {p.data(), 256, 3, 3, 3}, {p.data(), 256, 4, 4, 0xFF},
        {p.data(), 257, 3, 3, 2}, {p.data(), 0, 3, 3, 2},   {nullptr, 4, 3, 3, 2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(PCDsetColors(img.handle, c.colors, c.count, c.r, c.g, c.b), pcdStatusBadArgument);
        // Comparing the pointer, not just the contents, shows that a refused call neither freed
        // nor replaced the map. Arguments therefore have to be checked before anything in the
        // record changes.
        EXPECT_EQ(img.rec().paletteMap, map);
        EXPECT_EQ(img.rec().paletteCount, 256);
        EXPECT_EQ(img.rec().blueBits, 2);
    }
    EXPECT_EQ(PCDsetColors(nullptr, p.data(), 4, 3, 3, 2), pcdStatusBadArgument);
    EXPECT_EQ(PCDOsetColors(nullptr, p.data(), 4, 3, 3, 2), pcdStatusBadArgument);
}

TEST(PaletteMap, GetHandsOutTheOwnMap) {
    FakeImage img;
    // Starts as a non-null address that is not a map, so that reading null afterwards proves the
    // call stored something. It is never dereferenced.
    PCDcolor *map = reinterpret_cast<PCDcolor *>(&img);
    uint16_t count = 0;
    uint8_t r = 0, g = 0, b = 0;
    ASSERT_EQ(PCDgetColors(img.handle, &map, &count, &r, &g, &b), 0);
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(count, 256);
    EXPECT_EQ(r, 3);
    EXPECT_EQ(g, 3);
    EXPECT_EQ(b, 2);
    const std::vector<PCDcolor> p = {color(0, 0, 0, 1), color(65535, 65535, 65535, 2)};
    ASSERT_EQ(PCDsetColors(img.handle, p.data(), 2, 2, 4, 2), 0);
    ASSERT_EQ(PCDgetColors(img.handle, &map, &count, &r, &g, &b), 0);
    // The caller receives the record's own pointer and not a copy. It must not free it, since the
    // fixture's destructor does, and the pointer is of no use once the record is gone.
    EXPECT_EQ(map, img.rec().paletteMap);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(r, 2);
    EXPECT_EQ(g, 4);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(PCDgetColors(nullptr, &map, &count, &r, &g, &b), pcdStatusBadArgument);
    EXPECT_EQ(PCDgetColors(img.handle, nullptr, &count, &r, &g, &b), pcdStatusBadArgument);
    EXPECT_EQ(PCDgetColors(img.handle, &map, &count, &r, &g, nullptr), pcdStatusBadArgument);

    // An overview reports a fresh image pack's palette before its first set,
    // whatever its unset fields hold; afterwards its own.
    FakeOverview ovw;
    // map still holds the image's palette from above, so the null below has to come from this
    // call. The count and the split cannot come from the record either, whose fields still hold
    // the fill pattern.
    ASSERT_EQ(PCDOgetColors(ovw.handle, &map, &count, &r, &g, &b), 0);
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(count, 256);
    EXPECT_EQ(r, 3);
    EXPECT_EQ(g, 3);
    EXPECT_EQ(b, 2);
    // The 4, 2, 2 split differs from the default and from the image's 2, 4, 2, so mixed-up
    // channels or values taken from the wrong record would show.
    ASSERT_EQ(PCDOsetColors(ovw.handle, p.data(), 2, 4, 2, 2), 0);
    ASSERT_EQ(PCDOgetColors(ovw.handle, &map, &count, &r, &g, &b), 0);
    EXPECT_EQ(map, ovw.rec().paletteMap);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(r, 4);
    EXPECT_EQ(g, 2);
    EXPECT_EQ(b, 2);
}

// ------------------------------------------------------------ Reduction

// Floyd-Steinberg over the whole picture at once, as the rules read.
std::vector<uint8_t> referenceReduce(const std::vector<uint8_t> &rgb, int width, int rows,
                                     const PCDcolor *map, int rb, int gb, int bb, bool dither) {
    // Samples are widened to int because the spread errors can push them below 0 or above 255, and
    // that excess has to be kept until the pixel's turn comes.
    std::vector<int> v(rgb.begin(), rgb.end());
    std::vector<uint8_t> out(size_t(width) * rows);
    // Clears the low bits and leaves the top ones where they are: 200 with 3 bits becomes 192. A
    // channel without bits contributes nothing to the index.
    auto top = [](int x, int bits) { return bits == 0 ? 0 : x >> (8 - bits) << (8 - bits); };
    for (int j = 0; j < rows; ++j)
        for (int k = 0; k < width; ++k) {
            int *p = &v[(size_t(j) * width + k) * 3];
            int c8[3];
            // The clamped copy serves the lookup alone. The error further down is taken from the
            // unclamped value, so a sample driven up to 300 against a map colour of 255 still
            // passes on 45.
            for (int c = 0; c < 3; ++c) c8[c] = std::min(255, std::max(0, p[c]));
            const int index = top(c8[0], rb) | top(c8[1], gb) >> rb | top(c8[2], bb) >> (rb + gb);
            out[size_t(j) * width + k] = uint8_t(map[index].pixel);
            if (!dither) continue;
            // These are the 8-bit values that PCDsetColors stored, so they can be subtracted from
            // the samples directly.
            const int mine[3] = {map[index].red, map[index].green, map[index].blue};
            for (int c = 0; c < 3; ++c) {
                const int e = std::min(255, std::max(-255, p[c] - mine[c]));
                // Each share is divided on its own and cut towards zero. An error of 10 spreads as
                // 4, 3, 1 and 0, which makes 8; the remaining 2 are lost. Adding the products
                // first and dividing later would give other pictures.
                auto add = [&](int jj, int kk, int w) {
                    // Shares that would fall outside the picture are dropped and not handed to
                    // another neighbour.
                    if (jj < rows && kk >= 0 && kk < width)
                        v[(size_t(jj) * width + kk) * 3 + c] += w * e / 16;
                };
                add(j, k + 1, 7);
                add(j + 1, k, 5);
                add(j + 1, k - 1, 3);
                add(j + 1, k + 1, 1);
            }
        }
    return out;
}

std::vector<uint8_t> randomRgb(size_t bytes, uint32_t seed) {
    // The standard fixes the sequence of mt19937 for a given seed, so a test sees the same picture
    // on each run and platform.
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(bytes);
    for (auto &b : v) b = uint8_t(rng());
    return v;
}

// The dither setting takes no handle and is thus shared by all images. Holding the old value in an
// object restores it even when a failed ASSERT leaves the test early.
struct DitherFlag {
    uint8_t saved;
    DitherFlag() { PCDgetDither(&saved); }
    ~DitherFlag() { PCDsetDither(saved); }
};

TEST(Reduce, UnditheredPixelTakesTheEntryOfItsTopBits) {
    DitherFlag keep;
    ASSERT_EQ(PCDsetDither(0), 0);
    FakeImage img;
    const std::vector<PCDcolor> p = exactPalette(3, 3, 2);
    ASSERT_EQ(PCDsetColors(img.handle, p.data(), 256, 3, 3, 2), 0);
    // Red 200 keeps 192, green 100 keeps 96 and moves down 3 to 12, blue 50 keeps 0. Together that
    // is 204, the index written in binary below.
    const uint8_t px[3] = {200, 100, 50};
    uint8_t out = 0;
    ASSERT_EQ(PCDreduceColor(img.handle, px, &out, 1, 1), 0);
    // Entry 204 has the pixel value 0x1000 + (7548 & 0xFF) = 0x107C, and the output byte is its
    // low part, 0x7C.
    EXPECT_EQ(out, uint8_t(p[0b11001100].pixel));
}

TEST(Reduce, AgainstTheReferenceWithAndWithoutDither) {
    DitherFlag keep;
    const int width = 23, rows = 9;
    const std::vector<uint8_t> rgb = randomRgb(size_t(width) * rows * 3, 3);
    // A coarse palette, so that errors are large and travel.
    std::vector<PCDcolor> coarse;
    // Three levels a channel, 0, 32767 and 65534, with red changing fastest. Entry 14 has the
    // digits 2, 1, 1 and so the colour 65534, 32767, 32767.
    for (int i = 0; i < 27; ++i)
        coarse.push_back(color(uint16_t(i % 3 * 32767), uint16_t(i / 3 % 3 * 32767),
                               uint16_t(i / 9 * 32767), 0x300 + i));
    struct Case {
        const char *name;
        int rb, gb, bb;
        // For an image only the value 1 turns error diffusion on among the three tried; 2 gives
        // the same plain result as 0.
        uint8_t flag;
        bool dithers;
    } cases[] = {
        {"flag 0", 3, 3, 2, 0, false},       {"flag 1", 3, 3, 2, 1, true},
        {"flag 2", 3, 3, 2, 2, false},       {"flag 1, 2 3 3", 2, 3, 3, 1, true},
        {"flag 1, 8 0 0", 8, 0, 0, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeImage img;
        ASSERT_EQ(
            PCDsetColors(img.handle, coarse.data(), uint16_t(coarse.size()), c.rb, c.gb, c.bb), 0);
        ASSERT_EQ(PCDsetDither(c.flag), 0);
        std::vector<uint8_t> got(size_t(width) * rows, 0xEE);
        ASSERT_EQ(PCDreduceColor(img.handle, rgb.data(), got.data(), width, rows), 0);
        EXPECT_EQ(got, referenceReduce(rgb, width, rows, img.rec().paletteMap, c.rb, c.gb, c.bb,
                                       c.dithers));
    }
    // The dithered result differs from the plain one on this picture.
    FakeImage img;
    ASSERT_EQ(PCDsetColors(img.handle, coarse.data(), uint16_t(coarse.size()), 3, 3, 2), 0);
    EXPECT_NE(referenceReduce(rgb, width, rows, img.rec().paletteMap, 3, 3, 2, true),
              referenceReduce(rgb, width, rows, img.rec().paletteMap, 3, 3, 2, false));
}

TEST(Reduce, SingleRowsAndColumns) {
    DitherFlag keep;
    ASSERT_EQ(PCDsetDither(1), 0);
    std::vector<PCDcolor> bw = {color(0, 0, 0, 10), color(65535, 65535, 65535, 20)};
    // Width and rows. These shapes lack neighbours on one or more sides, so most shares of the
    // error have nowhere to go; with only black and white to choose from, a share put in the wrong
    // place is large enough to matter.
    const int shapes[][2] = {{1, 1}, {1, 12}, {12, 1}, {2, 2}};
    for (const auto &s : shapes) {
        FakeImage img;
        ASSERT_EQ(PCDsetColors(img.handle, bw.data(), 2, 3, 3, 2), 0);
        const std::vector<uint8_t> rgb = randomRgb(size_t(s[0]) * s[1] * 3, 8);
        std::vector<uint8_t> got(size_t(s[0]) * s[1]);
        ASSERT_EQ(PCDreduceColor(img.handle, rgb.data(), got.data(), s[0], s[1]), 0);
        EXPECT_EQ(got, referenceReduce(rgb, s[0], s[1], img.rec().paletteMap, 3, 3, 2, true))
            << s[0] << "x" << s[1];
    }
}

TEST(Reduce, Refusals) {
    const std::vector<PCDcolor> p = exactPalette(3, 3, 2);
    uint8_t src[30] = {}, dst[10] = {};
    {
        FakeImage img;  // no palette yet
        // Without a map there is nothing to look pixels up in, so the call is refused rather than
        // answered with some default palette.
        EXPECT_EQ(PCDreduceColor(img.handle, src, dst, 2, 1), pcdStatusBadArgument);
        ASSERT_EQ(PCDsetColors(img.handle, p.data(), 256, 3, 3, 2), 0);
        EXPECT_EQ(PCDreduceColor(nullptr, src, dst, 2, 1), pcdStatusBadArgument);
        EXPECT_EQ(PCDreduceColor(img.handle, src, nullptr, 2, 1), pcdStatusBadArgument);
        EXPECT_EQ(PCDreduceColor(img.handle, nullptr, dst, 2, 1), pcdStatusBadArgument);
        // An empty picture is a success with nothing to do, not a bad argument, even though the
        // pointers are valid in both calls.
        EXPECT_EQ(PCDreduceColor(img.handle, src, dst, 0, 5), 0);
        EXPECT_EQ(PCDreduceColor(img.handle, src, dst, 5, 0), 0);
        // Row lengths are worked out for 16-bit widths.
        EXPECT_EQ(PCDreduceColor(img.handle, src, dst, 40000, 1), pcdStatusBadArgument);
        // Planes apart or other pixel sizes are not interleaved RGB.
        const int32_t planes[] = {1, 1, 2, 768};
        const int16_t columns[] = {1, 4, 3, 3};
        for (int k = 0; k < 4; ++k) {
            img.rec().planeBytes = planes[k];
            img.rec().columnBytes = columns[k];
            EXPECT_EQ(PCDreduceColor(img.handle, src, dst, 2, 1), pcdStatusBadArgument) << k;
        }
        // Luminance with three-byte columns: rows of one byte per pixel would
        // be read three bytes a pixel.
        img.rec().planeBytes = 1;
        img.rec().columnBytes = 3;
        img.rec().format = pcdFormatLuminance;
        uint8_t tight[4] = {1, 2, 3, 4};
        EXPECT_EQ(PCDreduceColor(img.handle, tight, dst, 4, 1), pcdStatusBadArgument);
        EXPECT_EQ(dst[0], 0);
    }
    EXPECT_EQ(PCDOreduceColor(nullptr, src, dst, 2, 1), pcdStatusBadArgument);
}

TEST(Reduce, OverviewAlwaysDithers) {
    DitherFlag keep;
    ASSERT_EQ(PCDsetDither(0), 0);
    const int width = 11, rows = 5;
    const std::vector<uint8_t> rgb = randomRgb(size_t(width) * rows * 3, 21);
    const std::vector<PCDcolor> bw = {color(0, 0, 0, 10), color(65535, 65535, 65535, 20)};
    FakeOverview ovw;
    ASSERT_EQ(PCDOsetColors(ovw.handle, bw.data(), 2, 3, 3, 2), 0);
    std::vector<uint8_t> got(size_t(width) * rows);
    // The flag is 0 here, yet the expected picture is the dithered one: the overview's reduction
    // does not follow the setting that governs images.
    ASSERT_EQ(PCDOreduceColor(ovw.handle, rgb.data(), got.data(), width, rows), 0);
    EXPECT_EQ(got, referenceReduce(rgb, width, rows, ovw.rec().paletteMap, 3, 3, 2, true));
}

// Written packs: palettes as the opens leave them, and reduction of what the
// packs deliver.
TEST(ReducePack, ImagePackAndOverviewPack) {
    DitherFlag keep;
    ASSERT_EQ(PCDsetDither(1), 0);
    pcdtest::TempDir dir;
    pcdtest::PackOptions po;
    po.highest = 3;
    const pcdtest::Pack pack = pcdtest::makeImagePack(po);
    const pcdtest::Overview ovwPack = pcdtest::makeOverviewPack(pcdtest::OverviewOptions{});
    const std::string ipath = dir.path + "/img0001.pcd", opath = dir.path + "/overview.pcd";
    ASSERT_TRUE(pcdtest::writeFile(ipath, pack.bytes));
    ASSERT_TRUE(pcdtest::writeFile(opath, ovwPack.bytes));
    PCDimage image = nullptr;
    PCDoverview ovw = nullptr;
    ASSERT_EQ(PCDopen(ipath.c_str(), &image), 0);
    ASSERT_EQ(PCDOopen(opath.c_str(), &ovw), 0);

    // Points at itself merely to be non-null. In the second round it still holds the image's map,
    // so the null check means something for the overview too.
    PCDcolor *map = reinterpret_cast<PCDcolor *>(&map);
    uint16_t count = 0;
    uint8_t r = 0, g = 0, b = 0;
    for (bool overview : {false, true}) {
        SCOPED_TRACE(overview ? "overview" : "image");
        ASSERT_EQ(overview ? PCDOgetColors(ovw, &map, &count, &r, &g, &b)
                           : PCDgetColors(image, &map, &count, &r, &g, &b),
                  0);
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(count, 256);
        EXPECT_EQ(r, 3);
        EXPECT_EQ(g, 3);
        EXPECT_EQ(b, 2);
        std::vector<PCDcolor> palette;
        // Four levels a channel, since 3 * 21845 = 65535, with red changing fastest. Entry 27
        // splits into 3, 2, 1 and gives 65535, 43690, 21845.
        for (int i = 0; i < 64; ++i)
            palette.push_back(color(uint16_t(i % 4 * 21845), uint16_t(i / 4 % 4 * 21845),
                                    uint16_t(i / 16 * 21845), 0x40 + i));
        ASSERT_EQ(overview ? PCDOsetColors(ovw, palette.data(), 64, 3, 3, 2)
                           : PCDsetColors(image, palette.data(), 64, 3, 3, 2),
                  0);
        const int width = 192, rows = 128;
        std::vector<uint8_t> rgb(size_t(width) * rows * 3), got(size_t(width) * rows);
        if (overview) {
            // No format or layout is set before the blocks are fetched, so the reduction gets the
            // bytes in the arrangement a freshly opened pack delivers, with rows of width * 3
            // bytes.
            ASSERT_EQ(PCDOgetBlock(ovw, rgb.data(), width * 3), 0);
            ASSERT_EQ(PCDOreduceColor(ovw, rgb.data(), got.data(), width, rows), 0);
            // Read again after PCDOsetColors, because the value fetched above was the null from
            // before the palette existed.
            map = (*ovw)->paletteMap;
        } else {
            ASSERT_EQ(PCDsetResolution(image, 1), 0);
            ASSERT_EQ(PCDgetBlock(image, nullptr, rgb.data(), width * 3), 0);
            ASSERT_EQ(PCDreduceColor(image, rgb.data(), got.data(), width, rows), 0);
            map = (*image)->paletteMap;
        }
        EXPECT_EQ(got, referenceReduce(rgb, width, rows, map, 3, 3, 2, true));
    }
    // Luminance rows counted one byte a pixel while the layout says three.
    ASSERT_EQ(PCDsetFormat(image, pcdFormatLuminance), 0);
    ASSERT_EQ(PCDsetPlaneColumn(image, 1, 3), 0);
    std::vector<uint8_t> grey(16), out(16, 0xEE);
    EXPECT_EQ(PCDreduceColor(image, grey.data(), out.data(), 16, 1), pcdStatusBadArgument);
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE));
    EXPECT_EQ(PCDclose(image), 0);
    EXPECT_EQ(PCDOclose(ovw), 0);
}

// ------------------------------------------------------------ 1-bit dither

// The rules over a whole picture, one pixel after another.
std::vector<uint8_t> referenceDither(const std::vector<uint8_t> &grey, int w, int rows) {
    // Pixel k keeps its error in slot k + 1. The spare slot at either end and the extra row at the
    // bottom catch what leaves the picture, so the loop needs no edge checks.
    std::vector<int> err(size_t(w + 2) * (rows + 1), 0);
    const int bytes = (w + 7) / 8;
    std::vector<uint8_t> out(size_t(bytes) * rows, 0);
    for (int j = 0; j < rows; ++j)
        for (int k = 0; k < w; ++k) {
            int *cur = &err[size_t(j) * (w + 2)], *next = cur + (w + 2);
            const int v = cur[k + 1] + grey[size_t(j) * w + k];
            // A set pixel passes on 128 - v, which is zero at 128 and negative above it; an unset
            // one passes on v itself. For the row 255, 0, 255 the first pixel passes -127 * 7 / 16
            // = -55 to the second, that one passes -24 on, and the third reaches 231. The bits are
            // 1, 0, 1, hence 160.
            const int e = v >= 128 ? 128 - v : v;
            // The leftmost pixel is the highest bit, and each row begins on a fresh byte. Pixel 10
            // sets 0x20 in the second byte.
            if (v >= 128) out[size_t(j) * bytes + k / 8] |= uint8_t(0x80 >> (k % 8));
            next[k] += e * 3 / 16, next[k + 1] += e * 5 / 16, next[k + 2] += e / 16;
            cur[k + 2] += e * 7 / 16;
        }
    return out;
}

TEST(Dither, ShortRowsGiveTheirKnownBitsAndNothingBeyond) {
    struct Case {
        const char *name;
        std::vector<uint8_t> row;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"255 0 255", {255, 0, 255}, {160}},
        {"uniform 128", std::vector<uint8_t>(12, 128), {0xFF, 0xF0}},
        {"uniform 0", std::vector<uint8_t>(9, 0), {0, 0}},
        {"exactly eight", std::vector<uint8_t>(8, 200), {0xFF}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The order is top, left, bottom, right, so this is one row as long as the data. Its
        // origin is not zero, yet the source pointer already stands at the first pixel: the
        // rectangle gives the size, not an offset.
        const PCDrect r{4, 4, 5, int16_t(4 + c.row.size())};
        std::vector<uint8_t> out(c.bytes.size() + 1, 0xAA);
        // Both row steps may be 0 because a single row never moves on to a second.
        ASSERT_EQ(PCDdither(c.row.data(), &r, 1, 0, out.data(), 0), 0);
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), out.begin()));
        EXPECT_EQ(out.back(), 0xAA);  // nothing beyond the row's bytes
    }
}

TEST(Dither, AgainstTheReferenceWithStrides) {
    // 29 pixels need 4 output bytes, so a step of 6 leaves 2 spare. A source row is 87 bytes of
    // samples and gaps plus 4 bytes of padding, 91 in all.
    const int w = 29, rows = 7, column = 3, srcRow = w * column + 4, dstRow = 6;
    const std::vector<uint8_t> grey = randomRgb(size_t(w) * rows, 4);
    // Gaps and padding hold 0xFF, so a wrong step would pick up white samples and change the bits.
    std::vector<uint8_t> src(size_t(srcRow) * rows, 0xFF);
    for (int j = 0; j < rows; ++j)
        for (int k = 0; k < w; ++k) src[size_t(j) * srcRow + k * column] = grey[size_t(j) * w + k];
    std::vector<uint8_t> out(size_t(dstRow) * rows, 0xAA);
    const PCDrect r{0, 0, rows, w};
    ASSERT_EQ(PCDdither(src.data(), &r, column, srcRow, out.data(), dstRow), 0);
    const std::vector<uint8_t> want = referenceDither(grey, w, rows);
    for (int j = 0; j < rows; ++j) {
        EXPECT_TRUE(
            std::equal(want.begin() + j * 4, want.begin() + j * 4 + 4, out.begin() + j * dstRow))
            << j;
        EXPECT_EQ(out[j * dstRow + 4], 0xAA);  // each row ends at its own bytes
    }
}

TEST(Dither, NothingToDoAndRefusals) {
    uint8_t src[4] = {1, 2, 3, 4}, out[2] = {0xAA, 0xAA};
    // The first has no rows, since top equals bottom; the second has its right edge left of its
    // left edge. Both count as empty and succeed without writing.
    const PCDrect empty{3, 3, 3, 9}, backwards{3, 9, 5, 3}, one{0, 0, 1, 4};
    EXPECT_EQ(PCDdither(src, &empty, 1, 4, out, 1), 0);
    EXPECT_EQ(PCDdither(src, &backwards, 1, 4, out, 1), 0);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(PCDdither(nullptr, &one, 1, 4, out, 1), pcdStatusBadArgument);
    EXPECT_EQ(PCDdither(src, nullptr, 1, 4, out, 1), pcdStatusBadArgument);
    EXPECT_EQ(PCDdither(src, &one, 1, 4, nullptr, 1), pcdStatusBadArgument);
}

}  // namespace
