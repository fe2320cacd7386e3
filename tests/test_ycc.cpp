// PhotoYCC to RGB: tables, per-pixel rules, output tables, warning mode, the
// reuse and rebuild of the process-wide tables, and the layouts of every
// converter against the reference conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "kernellevels.h"
#include "pcdpriv.h"
#include "refcolor.h"

namespace {

// A colour settings record made the way an open makes it.
struct ColorRec {
    // The object owns this handle and disposes it at the end of the test's scope, so hand on h or
    // a reference to the object, not a copy of it.
    Handle h = pcdNewColorRec();
    ~ColorRec() { pcdDisposeColorRec(h); }
    PCDcolorRec &operator*() { return *colorRec(h); }
    PCDcolorRec *operator->() { return colorRec(h); }
};

// An image state record with just what the colour calls read.
struct FakeImage {
    PCDimage image = reinterpret_cast<PCDimage>(NewHandle(sizeof(PCDimageRec)));
    // The member initialiser has allocated the record by now. Clearing it first leaves the abort
    // callback null unless a test sets one, and the three assignments below must come after the
    // clearing.
    FakeImage() {
        std::memset(*image, 0, sizeof(PCDimageRec));
        (*image)->yccTables = pcdNewColorRec();
        (*image)->planeBytes = 1;
        (*image)->columnBytes = 3;
    }
    ~FakeImage() {
        // The colour record goes first, because its handle is stored inside the image block that
        // the next line releases.
        pcdDisposeColorRec((*image)->yccTables);
        DisposHandle(reinterpret_cast<Handle>(image));
    }
    PCDcolorRec &colors() { return *colorRec((*image)->yccTables); }
};

// Copies the seven tables into one vector, with entry i of table k at k * 256 + i. A copy is
// needed because the pointers lead into a block shared by the process, which the next call with
// other settings overwrites.
std::vector<int16_t> tablesFor(Handle colors) {
    int16_t *t[7];
    EXPECT_EQ(getYCCtables(colors, t), 0);
    std::vector<int16_t> all;
    for (int k = 0; k < 7; ++k) all.insert(all.end(), t[k], t[k] + 256);
    return all;
}

int16_t entry(Handle colors, int table, int i) {
    int16_t *t[7];
    EXPECT_EQ(getYCCtables(colors, t), 0);
    return t[table][i];
}

// Positions in the pointer array that getYCCtables fills, so the order is fixed. The four chroma
// tables must stay adjacent, since a loop below runs from C1G to C2G.
enum { YR, YG, YB, C1G, C1B, C2R, C2G };

// Stores the values with the high byte first whatever the processor: -120 is 0xFF88 and becomes
// 0xFF, 0x88. It leaves the sceneBalance switch alone, which lets a test check the values with the
// switch off.
void setSba(PCDcolorRec &c, const char *sig, int16_t r, int16_t g, int16_t b) {
    std::memcpy(c.sbaSignature, sig, 3);
    const int16_t v[3] = {r, g, b};
    for (int k = 0; k < 3; ++k) {
        c.sbaValues[2 * k] = uint8_t(uint16_t(v[k]) >> 8);
        c.sbaValues[2 * k + 1] = uint8_t(v[k]);
    }
}

// Random PhotoYCC pixels, extremes included.
std::vector<uint8_t> randomPlanes(size_t n, uint32_t seed) {
    // A fixed seed gives the same pixels on each run. The result is three planes of n bytes, Y
    // then C1 then C2, so pixel k has its parts at k, n + k and 2n + k.
    std::mt19937 rng(seed);
    std::vector<uint8_t> p(3 * n);
    for (auto &b : p) b = uint8_t(rng());
    const uint8_t corners[][3] = {{0, 0, 0}, {255, 255, 255}, {0, 255, 0}, {255, 0, 255}};
    for (size_t k = 0; k < 4 && k < n; ++k)
        for (int c = 0; c < 3; ++c) p[c * n + k] = corners[k][c];
    return p;
}

// Takes planes and returns interleaved RGB, three bytes per pixel. A null record stands for the
// default settings.
std::vector<uint8_t> referenceOf(const PCDcolorRec *colors, const std::vector<uint8_t> &planes,
                                 size_t n) {
    std::vector<uint8_t> out(3 * n);
    pcdtest::referenceYccToRgbRow(colors, planes.data(), planes.data() + n, planes.data() + 2 * n,
                                  n, out.data());
    return out;
}

// ------------------------------------------------------------ Tables

TEST(YccTables, DefaultTablesHoldTheirKnownEntriesAndAreSimple) {
    struct Case {
        int table, i, value;
    } cases[] = {
        {YR, 255, 346}, {C2R, 0, -250},  {C2R, 255, 215}, {C1G, 0, -67},   {C1G, 255, 43},
        {C2G, 0, -127}, {C2G, 255, 109}, {C1B, 0, -346},  {C1B, 255, 220}, {C1G, 156, 0},
        {C1B, 156, 0},  {C2R, 137, 0},   {C2G, 137, 0},   {YR, 0, 0},
    };
    // Chroma entries 156 and 137 are zero because those are the neutral values of C1 and C2;
    // pixels with both are grey, which later tests use to steer the sums through Y alone.
    for (const auto &c : cases)
        EXPECT_EQ(entry(nullptr, c.table, c.i), c.value) << c.table << "[" << c.i << "]";
    EXPECT_EQ(useSimpleMethod, 1);
}

TEST(YccTables, AllZeroRecordGivesTheSameTablesAsNone) {
    ColorRec rec;
    rec->clipWarning = 1;  // the warning mode is no factor
    EXPECT_EQ(tablesFor(rec.h), tablesFor(nullptr));
}

// The worked examples of the factor rules, and every entry against the
// reference.
TEST(YccTables, FactorExamples) {
    struct Case {
        const char *name;
        void (*set)(PCDcolorRec &);
        std::vector<std::array<int, 3>> expect;  // table, index, value
    } cases[] = {
        {"brightness 10",
         [](PCDcolorRec &c) { c.brightness = 10; },
         {{YR, 255, 402}, {YG, 255, 402}, {YB, 255, 402}}},
        {"red level 10",
         [](PCDcolorRec &c) { c.redLevel = 10; },
         {{YR, 255, 357}, {YG, 255, 338}, {YB, 255, 344}}},
        {"saturation 200",
         [](PCDcolorRec &c) { c.saturation = 200; },
         {{C2R, 0, -499}, {C2R, 255, 430}, {YR, 255, 346}}},
        {"scene balance 120/0/-120",
         [](PCDcolorRec &c) {
             c.sceneBalance = 1;
             // The default entry is 255 * 1.3584 = 346.39. The factor for 120 is 0.8625973, giving
             // 298.8 and so 299 for red; the factor for -120 is 1.1592895, giving 401.6 and so 402
             // for blue.
             setSba(c, "SBA", 120, 0, -120);
         },
         {{YR, 255, 299}, {YG, 255, 346}, {YB, 255, 402}}},
        {"scene balance, no signature",
         [](PCDcolorRec &c) {
             c.sceneBalance = 1;
             // The switch is on but the signature's third letter differs, so the values must be
             // ignored and the entries stay at 346.
             setSba(c, "SBB", 120, 0, -120);
         },
         {{YR, 255, 346}, {YB, 255, 346}}},
        {"scene balance off",
         [](PCDcolorRec &c) { setSba(c, "SBA", 120, 0, -120); },
         {{YR, 255, 346}, {YB, 255, 346}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ColorRec rec;
        c.set(*rec);
        for (const auto &e : c.expect) EXPECT_EQ(entry(rec.h, e[0], e[1]), e[2]);
        const std::vector<int16_t> t = tablesFor(rec.h);
        for (int k = 0; k < 7; ++k)
            for (int i = 0; i < 256; ++i)
                ASSERT_EQ(t[k * 256 + i], pcdtest::referenceTableEntry(&*rec, k, i))
                    << k << "[" << i << "]";
    }
}

TEST(YccTables, SaturationMinus200RemovesAllChroma) {
    ColorRec rec;
    rec->saturation = -200;
    const std::vector<int16_t> t = tablesFor(rec.h);
    for (int k = C1G; k <= C2G; ++k)
        for (int i = 0; i < 256; ++i) ASSERT_EQ(t[k * 256 + i], 0);
    // Strong chroma on purpose: with the default tables these bytes would give three different
    // channels. With the chroma tables at zero, the equal luminance tables alone decide, so the
    // pixel must come out grey.
    uint8_t in[3] = {100, 0, 255}, out[3];
    ASSERT_EQ(PCDiconvertYCCtoRGB(rec.h, in, 1, 3, out, 1, 3, 1), 0);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(out[1], out[2]);
}

TEST(YccTables, ExtremeButtonsHoldEntriesInRange) {
    ColorRec rec;
    rec->brightness = 32767;
    rec->saturation = -32768;
    const std::vector<int16_t> t = tablesFor(rec.h);
    // Red's largest entry (chroma here) reaches 32767; luminance keeps its
    // proportion to it instead of being cut at the limit on its own.
    EXPECT_EQ(t[C2R * 256 + 0], 32767);  // negative saturation turns the sign
    // Both limits are taken before scaling. Luminance peaks at 255 * 1.3584 = 346.39. Red chroma
    // peaks at 137 * 1.8215 = 249.55 times the saturation factor, 1 - 32768 / 200 = -162.84.
    // Brightness multiplies both and cancels, so the luminance entry should be about 32767 *
    // 0.00852 = 279.
    const double ratio = 255 * 1.3584 / (137 * 1.8215 * 162.84);
    EXPECT_NEAR(t[YR * 256 + 255], 32767 * ratio, 1.0);
    // Red's two largest entries meet in this pixel: about 279 + 32767 = 33046, which is more than
    // a signed 16-bit sum can hold. The converter must still agree with the reference.
    uint8_t in[3] = {255, 0, 0}, out[3];
    ASSERT_EQ(PCDiconvertYCCtoRGB(rec.h, in, 1, 3, out, 1, 3, 1), 0);
    uint8_t ref[3];
    pcdtest::referenceYccToRgb(&*rec, 255, 0, 0, ref);
    EXPECT_EQ(0, std::memcmp(out, ref, 3));
}

TEST(YccTables, SceneBalanceFactor) {
    struct Case {
        int16_t v;
        float factor;
    } cases[] = {
        {0, 1.0f},
        {120, 0.8625973f},
        {-120, 1.1592895f},
    };
    for (const auto &c : cases) {
        // do1SBA reads two bytes with the high one first, so 120 is passed as 0x00, 0x78.
        uint8_t be[2] = {uint8_t(uint16_t(c.v) >> 8), uint8_t(c.v)};
        float f = 0;
        do1SBA(be, &f);
        EXPECT_FLOAT_EQ(f, c.factor) << c.v;
        EXPECT_EQ(f, pcdtest::referenceSceneBalance(c.v)) << c.v;
    }
    // -32768 brightens by its full magnitude, beyond 32767's darkening.
    uint8_t lowest[2] = {0x80, 0x00}, highest[2] = {0x7F, 0xFF};
    float fl = 0, fh = 0;
    do1SBA(lowest, &fl);
    do1SBA(highest, &fh);
    EXPECT_GT(fl, 1.0f);
    EXPECT_LT(fh, 1.0f);
    // The factors for v and -v are reciprocal, as 0.8625973 * 1.1592895 = 1 shows. -32768 has no
    // positive partner in 16 bits, so its factor must exceed the reciprocal of 32767's; negating
    // it in 16 bits would give the wrong sign.
    EXPECT_GT(fl, 1.0f / fh);
    EXPECT_EQ(fl, pcdtest::referenceSceneBalance(-32768));
}

TEST(YccTables, BuiltInOutputTable) {
    // Called for its side effect of making the built-in output table available. The temporary
    // array lives until the end of the full expression, long enough to receive the seven pointers.
    ASSERT_EQ(getYCCtables(nullptr, std::array<int16_t *, 7>{}.data()), 0);
    ASSERT_NE(defaultLutH, nullptr);
    const uint8_t *t = reinterpret_cast<const uint8_t *>(*defaultLutH);
    EXPECT_EQ(t[0], 2);
    EXPECT_EQ(t[255], 229);
    EXPECT_EQ(t[327], 254);
    for (int v = 1; v < 512; ++v) {
        // The curve may not fall and may not jump by more than 2 between neighbouring sums, which
        // catches a single bad entry even where no exact value is listed.
        ASSERT_GE(t[v] - t[v - 1], 0) << v;
        ASSERT_LE(t[v] - t[v - 1], 2) << v;
    }
    for (int v = 0; v < 512; ++v) ASSERT_EQ(t[v], pcdtest::referenceDefaultLut(v)) << v;
    for (int v = 328; v < 512; ++v) ASSERT_EQ(t[v], 255);
}

// ------------------------------------------------------------ One pixel

TEST(YccPixel, SumsAndClampedColoursWithAndWithoutTheClipWarning) {
    // In warning mode a sum below 0 turns the whole pixel to 255, 0, 0 and a sum of 512 or more
    // turns it to 0, 0, 255. The last case has both, 512 in red and -49 in blue, and shows that
    // too high wins. Without the mode each channel is clamped on its own.
    struct Case {
        uint8_t y, c1, c2;
        int sums[3];
        uint8_t plain[3], warned[3];
    } cases[] = {
        {0, 156, 137, {0, 0, 0}, {2, 2, 2}, {2, 2, 2}},
        {255, 156, 137, {346, 346, 346}, {255, 255, 255}, {255, 255, 255}},
        {189, 156, 137, {257, 257, 257}, {230, 230, 230}, {230, 230, 230}},
        {0, 0, 0, {-250, 194, -346}, {2, 177, 2}, {255, 0, 0}},
        {255, 255, 255, {561, 194, 566}, {255, 177, 255}, {0, 0, 255}},
        {128, 0, 255, {389, 132, -172}, {255, 124, 2}, {255, 0, 0}},
        {219, 0, 255, {512, 255, -49}, {255, 229, 2}, {0, 0, 255}},
    };
    ColorRec warn;
    warn->clipWarning = 0x0101;
    ColorRec highByteOnly;
    highByteOnly->clipWarning = 0x0100;  // only the low 8 bits switch it on
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.y) << "," << int(c.c1) << "," << int(c.c2));
        int32_t sums[3];
        pcdtest::referenceSums(nullptr, c.y, c.c1, c.c2, sums);
        EXPECT_EQ(sums[0], c.sums[0]);
        EXPECT_EQ(sums[1], c.sums[1]);
        EXPECT_EQ(sums[2], c.sums[2]);
        const uint8_t in[3] = {c.y, c.c1, c.c2};
        uint8_t out[3];
        ASSERT_EQ(PCDYCCtoRGB(in, 1, 3, out, 1, 3, 1), 0);
        EXPECT_EQ(0, std::memcmp(out, c.plain, 3));
        ASSERT_EQ(PCDiconvertYCCtoRGB(highByteOnly.h, in, 1, 3, out, 1, 3, 1), 0);
        EXPECT_EQ(0, std::memcmp(out, c.plain, 3));
        ASSERT_EQ(PCDiconvertYCCtoRGB(warn.h, in, 1, 3, out, 1, 3, 1), 0);
        EXPECT_EQ(0, std::memcmp(out, c.warned, 3));
        uint8_t ref[3];
        pcdtest::referenceYccToRgb(c.y, c.c1, c.c2, ref);
        EXPECT_EQ(0, std::memcmp(ref, c.plain, 3));
    }
}

// A custom table of 300 entries (0..299 rising by one, then repeated).
TEST(YccPixel, CustomTableOf300Entries) {
    Handle table = NewHandle(300);
    for (int i = 0; i < 300; ++i) (*table)[i] = char(i * 255 / 299);
    ColorRec rec;
    ASSERT_EQ(pcdSetLutHandle(rec.h, table, 300), 0);
    // The handle goes away before any conversion, so the record must work without the caller's
    // block.
    DisposHandle(table);
    const uint8_t last = uint8_t(299 * 255 / 299);
    struct Case {
        uint8_t y;
        bool warn;
        uint8_t expect;
    } cases[] = {
        {220, false, uint8_t(299 * 255 / 299)},  // sum 299: the last given entry
        {221, false, last},                      // sum 300
        {255, false, last},                      // sum 346
        {100, false, uint8_t(136 * 255 / 299)},  // sum 136
        {220, true, uint8_t(299 * 255 / 299)},
    };
    for (const auto &c : cases) {
        rec->clipWarning = c.warn;
        // The neutral chroma makes all three sums equal to the luminance entry: Y 220 gives 220 *
        // 1.3584 = 298.9, so sum 299, and Y 221 gives 300.2, so sum 300, one past the table.
        const uint8_t in[3] = {c.y, 156, 137};
        uint8_t out[3], ref[3];
        ASSERT_EQ(PCDiconvertYCCtoRGB(rec.h, in, 1, 3, out, 1, 3, 1), 0);
        pcdtest::referenceYccToRgb(&*rec, c.y, 156, 137, ref);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(out[k], c.expect) << int(c.y) << " warn " << c.warn;
            EXPECT_EQ(ref[k], c.expect);
        }
    }
    // With the warning mode on, a sum of 300 is already too high.
    rec->clipWarning = 1;
    const uint8_t in[3] = {221, 156, 137};
    uint8_t out[3];
    ASSERT_EQ(PCDiconvertYCCtoRGB(rec.h, in, 1, 3, out, 1, 3, 1), 0);
    // The pixel gets the too-high colour although its sum is far below 512, because the limit
    // follows the entry count of the table in use, here 300.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 255);
}

// ------------------------------------------------------------ Reuse and rebuild

TEST(YccReuse, TablesRebuiltExactlyWhenTheSettingsChange) {
    ColorRec a, b;
    b->redLevel = 10;
    int16_t *t[7];
    ASSERT_EQ(getYCCtables(a.h, t), 0);
    EXPECT_EQ(curIsReal, 1);
    EXPECT_EQ(0, std::memcmp(&curColors, &*a, sizeof curColors));
    // A mark in the block survives a call with the same record: reused.
    t[YR][7] = 12345;
    // t still points into the shared block, so the value just written stands in the live table.
    // Only a rebuild can replace it, which makes it a probe for reuse.
    ASSERT_EQ(getYCCtables(a.h, t), 0);
    EXPECT_EQ(t[YR][7], 12345);
    // Another record rebuilds, and the key follows it.
    ASSERT_EQ(getYCCtables(b.h, t), 0);
    EXPECT_EQ(t[YR][7], pcdtest::referenceTableEntry(&*b, YR, 7));
    EXPECT_EQ(0, std::memcmp(&curColors, &*b, sizeof curColors));
    EXPECT_EQ(useSimpleMethod, 0);
    // No record after a record: zero key, rebuilt; then reused.
    ASSERT_EQ(getYCCtables(nullptr, t), 0);
    EXPECT_EQ(curIsReal, 0);
    // Cleared with memset rather than by an initialiser because the comparison covers every byte,
    // padding included.
    PCDcolorRec zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, std::memcmp(&curColors, &zero, sizeof zero));
    EXPECT_EQ(useSimpleMethod, 1);
    t[YR][7] = 4321;
    ASSERT_EQ(getYCCtables(nullptr, t), 0);
    EXPECT_EQ(t[YR][7], 4321);
    // An all-zero record after none: the key matches, yet the tables are the
    // same as without one; the record is now the key.
    ASSERT_EQ(getYCCtables(a.h, t), 0);
    EXPECT_EQ(curIsReal, 1);
    // The key bytes are all zero before and after, so they cannot tell the two requests apart.
    // curIsReal does: it is 1 after the record, and asking for the defaults then forces a rebuild.
    ASSERT_EQ(getYCCtables(nullptr, t), 0);  // rebuilds: clears the mark
    EXPECT_EQ(t[YR][7], pcdtest::referenceTableEntry(nullptr, YR, 7));
}

TEST(YccReuse, AnyByteOfTheRecordCounts) {
    ColorRec a;
    int16_t *t[7];
    ASSERT_EQ(getYCCtables(a.h, t), 0);
    // Custom table and scene-balance bytes are part of the key too.
    Handle lut = NewHandle(512);
    std::memset(*lut, 7, 512);
    ASSERT_EQ(pcdSetLutHandle(a.h, lut, 512), 0);
    DisposHandle(lut);
    t[YR][7] = 999;
    ASSERT_EQ(getYCCtables(a.h, t), 0);
    // The mark is gone, so the new table handle and size made the key differ. The entry equals the
    // default one because an output table takes no part in the seven factor tables.
    EXPECT_EQ(t[YR][7], pcdtest::referenceTableEntry(nullptr, YR, 7));
    // The sceneBalance switch is still off, so this byte has no effect on the entries, yet the
    // changed record must cause a rebuild. The key compares raw bytes and does not ask whether a
    // field is in use.
    a->sbaValues[5] = 1;
    t[YR][7] = 999;
    ASSERT_EQ(getYCCtables(a.h, t), 0);
    EXPECT_EQ(t[YR][7], pcdtest::referenceTableEntry(nullptr, YR, 7));
}

// The simple method needs equal luminance factors for red, green and blue. Brightness scales the
// three alike and saturation touches chroma only, while a single level, or a scene balance in one
// channel, makes them differ.
TEST(YccReuse, SimpleMethodFollowsTheLuminanceCoefficients) {
    struct Case {
        void (*set)(PCDcolorRec &);
        uint8_t simple;
    } cases[] = {
        {[](PCDcolorRec &) {}, 1},
        {[](PCDcolorRec &c) { c.brightness = -35; }, 1},
        {[](PCDcolorRec &c) { c.saturation = 77; }, 1},
        {[](PCDcolorRec &c) { c.greenLevel = 3; }, 0},
        {[](PCDcolorRec &c) { c.sceneBalance = 1, setSba(c, "SBA", 0, 0, 5); }, 0},
    };
    for (const auto &c : cases) {
        ColorRec rec;
        c.set(*rec);
        // Called only to make the tables current for this record; the copy it returns is dropped.
        tablesFor(rec.h);
        EXPECT_EQ(useSimpleMethod, c.simple);
    }
}

// Two images with different buttons converted in alternation, and the
// defaults in between: every conversion gives its own settings' colours.
TEST(YccReuse, AlternatingImagesKeepTheirOwnColours) {
    FakeImage a, b;
    a.colors().brightness = 20;
    b.colors().saturation = -80;
    b.colors().clipWarning = 1;
    const size_t n = 200;
    const std::vector<uint8_t> planes = randomPlanes(n, 5);
    const std::vector<uint8_t> refA = referenceOf(&a.colors(), planes, n);
    const std::vector<uint8_t> refB = referenceOf(&b.colors(), planes, n);
    const std::vector<uint8_t> refNone = referenceOf(nullptr, planes, n);
    std::vector<uint8_t> out(3 * n);
    for (int round = 0; round < 3; ++round) {
        for (int which = 0; which < 3; ++which) {
            // Each turn uses another entry point as well as other settings: through an image,
            // through a colour handle with three plane pointers, and with no record at all. Every
            // conversion follows one with different settings, so stale tables would show at once.
            if (which == 0)
                ASSERT_EQ(PCDconvertYCCtoRGB(a.image, planes.data(), n, 1, out.data(), 1, 3, n), 0);
            else if (which == 1)
                ASSERT_EQ(PCDiYCCtoRGB((*b.image)->yccTables, planes.data(), planes.data() + n,
                                       planes.data() + 2 * n, 0, out.data(), 1, 3, n),
                          0);
            else
                ASSERT_EQ(PCDYCCtoRGB(planes.data(), n, 1, out.data(), 1, 3, n), 0);
            EXPECT_EQ(out, which == 0 ? refA : which == 1 ? refB : refNone) << round << which;
        }
    }
    // A button change between two rows applies from the next row on.
    a.colors().brightness = -20;
    ASSERT_EQ(PCDconvertYCCtoRGB(a.image, planes.data(), n, 1, out.data(), 1, 3, n), 0);
    EXPECT_EQ(out, referenceOf(&a.colors(), planes, n));
}

// ------------------------------------------------------------ Layouts

// Settings that exercise the general and the simple method, both modes,
// the built-in and a custom table.
struct Setting {
    const char *name;
    void (*set)(PCDcolorRec &);
};
// Entries 0, 2 and 3 are picked by position in EveryTableEntryInTheFastLayouts, so a new setting
// belongs at the end of the list.
const Setting kSettings[] = {
    {"none", [](PCDcolorRec &) {}},
    {"brightness", [](PCDcolorRec &c) { c.brightness = 15; }},
    {"levels", [](PCDcolorRec &c) { c.redLevel = 12, c.blueLevel = -7, c.saturation = 60; }},
    {"warning", [](PCDcolorRec &c) { c.clipWarning = 1, c.greenLevel = 30; }},
    {"warning simple", [](PCDcolorRec &c) { c.clipWarning = 1; }},
    // Sums spread over thousands: the wide-range road.
    {"wide sums", [](PCDcolorRec &c) { c.brightness = 150, c.redLevel = 10; }},
    {"wide sums simple", [](PCDcolorRec &c) { c.brightness = 150; }},
};

// The custom table falls from 255 to 56 over 200 entries, so it both reverses the brightness order
// and lowers the limit at which sums are too high.
void applySetting(const Setting &s, Handle colors, bool customTable) {
    s.set(*colorRec(colors));
    if (customTable) {
        Handle lut = NewHandle(200);
        for (int i = 0; i < 200; ++i) (*lut)[i] = char(255 - i);
        ASSERT_EQ(pcdSetLutHandle(colors, lut, 200), 0);
        DisposHandle(lut);
    }
}

// Output tables that the kernels holding the table in registers cover with
// one, two, three or four blocks of 128 entries, a single entry, and a
// record written directly whose block does not repeat its last entry (sums
// past 511 then give entry count - 1, not entry 511).
struct OutputTable {
    const char *name;
    int16_t count;  // 0: the built-in table
    uint8_t (*entry)(int);
    bool direct;
};
// The scrambled table gives neighbouring sums unrelated bytes, so being off by one shows. In the
// table written directly, entry 299 is 149 while the entries after it lie between 249 and 255, so
// a read past the count shows too.
const OutputTable kOutputTables[] = {
    {"built-in", 0, nullptr, false},
    {"100 falling", 100, [](int i) { return uint8_t(250 - 2 * i); }, false},
    {"200 falling", 200, [](int i) { return uint8_t(255 - i); }, false},
    {"340 rising", 340, [](int i) { return uint8_t(i * 3 / 4); }, false},
    {"512 scrambled", 512, [](int i) { return uint8_t(i * 37 + (i >> 3)); }, false},
    {"one entry", 1, [](int) { return uint8_t(77); }, false},
    {"300 written directly", 300, [](int i) { return uint8_t(i < 300 ? i / 2 : 255 - i % 7); }, true},
};

void applyTable(const OutputTable &t, Handle colors) {
    if (t.count == 0) return;
    Handle lut = NewHandle(512);
    // For the ordinary tables the entries after the count repeat the last one; for a direct table
    // the function is called for all 512, so that they differ from it.
    for (int i = 0; i < 512; ++i) (*lut)[i] = char(t.entry(i < t.count || t.direct ? i : t.count - 1));
    if (t.direct) {
        // Bypasses pcdSetLutHandle, which would replace this tail. The record keeps this very
        // handle, so unlike in the branch below it must not be disposed here.
        colorRec(colors)->lutHandle = lut;
        colorRec(colors)->lutSize = t.count;
        return;
    }
    ASSERT_EQ(pcdSetLutHandle(colors, lut, t.count), 0);
    DisposHandle(lut);
}

// Destination layouts: plane and column bytes (column may be negative: the
// first pixel then lies at the high end).
struct Layout {
    int32_t plane;
    int16_t column;
};
// Plane -1 stores the channels in reverse order. The planar entries keep channels apart for the
// tests' counts: 300 pixels with column 2 span 599 bytes, below the plane distance of 1000. A
// larger count in those tests needs larger distances here.
const Layout kLayouts[] = {{1, 3}, {1, 4}, {1, -3}, {-1, 3}, {512, 1}, {1000, 2}, {700, -1}};

// Byte offset of channel c of pixel k, and the buffer size, for a layout.
struct Placement {
    ptrdiff_t base;
    size_t size;
    // Offsets change evenly with k, so the first and last pixel bound them all. For plane 1,
    // column -3 and 300 pixels they run from 299 * -3 = -897 to 2, which gives base 897 and size
    // 900. n must be at least 1.
    Placement(const Layout &l, size_t n) {
        ptrdiff_t lo = 0, hi = 0;
        for (ptrdiff_t k : {ptrdiff_t(0), ptrdiff_t(n) - 1})
            for (int c = 0; c < 3; ++c) {
                ptrdiff_t o = k * l.column + c * ptrdiff_t(l.plane);
                lo = std::min(lo, o), hi = std::max(hi, o);
            }
        base = -lo;
        size = size_t(hi - lo + 1);
    }
};

// Runs the body at every kernel level the processor has: each must give the
// reference bytes.
template <typename Body>
void withEachKernel(Body body) {
    atEveryKernelLevel([&](PCDkernelLevel) { body(); });
}

TEST(YccLayouts, RowConverterMatchesReferenceInEveryLayout) {
    const size_t n = 300;
    // The planes are longer than the run, so the converter has to apply the start index to all
    // three of its sources.
    const int16_t first = 5;
    const std::vector<uint8_t> planes = randomPlanes(n + first, 9);
    const uint8_t *y = planes.data(), *c1 = y + n + first, *c2 = c1 + n + first;
    withEachKernel([&] {
    for (const Setting &s : kSettings)
        for (bool custom : {false, true}) {
            ColorRec rec;
            applySetting(s, rec.h, custom);
            std::vector<uint8_t> ref(3 * n);
            pcdtest::referenceYccToRgbRow(&*rec, y + first, c1 + first, c2 + first, n, ref.data());
            for (const Layout &l : kLayouts) {
                SCOPED_TRACE(::testing::Message() << s.name << " custom " << custom << " plane "
                                                  << l.plane << " column " << l.column);
                Placement at(l, n);
                std::vector<uint8_t> buf(at.size, 0xEE);
                ASSERT_EQ(PCDiYCCtoRGB(rec.h, y, c1, c2, first, buf.data() + at.base, l.plane,
                                       l.column, n),
                          0);
                // Each checked byte is set back to the filler in this copy. If the copy is then
                // filler throughout, the converter touched nothing else, such as the fourth byte
                // of a pixel in the layout with column 4.
                std::vector<uint8_t> seen = buf;
                for (size_t k = 0; k < n; ++k)
                    for (int c = 0; c < 3; ++c) {
                        uint8_t &b = seen[at.base + ptrdiff_t(k) * l.column + c * l.plane];
                        ASSERT_EQ(b, ref[3 * k + c]) << "pixel " << k << " channel " << c;
                        b = 0xEE;
                    }
                // Nothing else was written.
                EXPECT_EQ(seen, std::vector<uint8_t>(at.size, 0xEE));
            }
        }
    });
}

TEST(YccLayouts, CopiesInEveryLayout) {
    const size_t n = 100;
    const int16_t first = 3;
    const std::vector<uint8_t> planes = randomPlanes(n + first, 11);
    const uint8_t *src[3] = {planes.data(), planes.data() + n + first,
                             planes.data() + 2 * (n + first)};
    for (const Layout &l : kLayouts) {
        SCOPED_TRACE(::testing::Message() << "plane " << l.plane << " column " << l.column);
        Placement at(l, n);
        std::vector<uint8_t> buf(at.size, 0xEE), one(at.size, 0xEE);
        ASSERT_EQ(
            PCDiYCCtoYCC(src[0], src[1], src[2], first, buf.data() + at.base, l.plane, l.column, n),
            0);
        // This call moves a single plane, so it takes a column step but no plane distance; C1 is
        // used so that a mix-up with the first plane would show.
        ASSERT_EQ(PCDiOnetoOne(src[1], first, one.data() + at.base, l.column, n), 0);
        for (size_t k = 0; k < n; ++k) {
            const ptrdiff_t o = at.base + ptrdiff_t(k) * l.column;
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(buf[o + c * l.plane], src[c][first + k]) << k << " " << c;
            ASSERT_EQ(one[o], src[1][first + k]) << k;
        }
    }
}

TEST(YccLayouts, ImageToRgbInPlaceInEveryLayout) {
    const int rows = 4, width = 37;
    const size_t n = size_t(rows) * width;
    const std::vector<uint8_t> planes = randomPlanes(n, 13);
    // All steps are in bytes and relative to the first pixel's first channel. With 37 pixels per
    // row, the upward layout goes back 222 bytes per row, and its 6-byte pixels leave every other
    // byte unused.
    struct InPlace {
        int32_t plane, column, row;
    } layouts[] = {
        {1, 3, 3 * width + 5},            // pixel-interleaved
        {width + 2, 1, 3 * (width + 2)},  // planes side by side within a row
        {rows * 64, 1, 64},               // whole planes one after the other
        {1, 4, 4 * width},                // four-byte pixels
        {2, 6, -6 * width},               // rows upwards
        {1, -3, 3 * width},               // columns right to left
    };
    withEachKernel([&] {
    for (const Setting &s : kSettings)
        for (const InPlace &l : layouts) {
            SCOPED_TRACE(::testing::Message() << s.name << " plane " << l.plane << " column "
                                              << l.column << " row " << l.row);
            FakeImage img;
            applySetting(s, (*img.image)->yccTables, false);
            const std::vector<uint8_t> ref = referenceOf(&img.colors(), planes, n);
            std::vector<uint8_t> buf(8192, 0xEE);
            // Starting in the middle leaves room on both sides for layouts that step backwards.
            uint8_t *start = buf.data() + 4096;
            auto at = [&](int j, int k, int c) {
                return start + ptrdiff_t(j) * l.row + ptrdiff_t(k) * l.column +
                       ptrdiff_t(c) * l.plane;
            };
            for (int j = 0; j < rows; ++j)
                for (int k = 0; k < width; ++k)
                    for (int c = 0; c < 3; ++c) *at(j, k, c) = planes[c * n + j * width + k];
            // The corner at (10, 20) must not shift anything: start already addresses the first
            // pixel, and the rectangle contributes only its 4 rows and 37 columns.
            const PCDrect rect{10, 20, int16_t(10 + rows), int16_t(20 + width)};
            // The steps are passed as column, row, plane here, while the row converters take plane
            // before column.
            ASSERT_EQ(PCDimageToRGB(img.image, start, &rect, l.column, l.row, l.plane), 0);
            for (int j = 0; j < rows; ++j)
                for (int k = 0; k < width; ++k)
                    for (int c = 0; c < 3; ++c)
                        ASSERT_EQ(*at(j, k, c), ref[3 * (j * width + k) + c])
                            << j << "," << k << "," << c;
        }
    });
}

// Every pair (Y, C1) and (Y, C2), so every entry of every table, through the
// in-place converter (both layouts with vector loops) and the row converter,
// with the vector kernels on and off.
TEST(YccLayouts, EveryTableEntryInTheFastLayouts) {
    const int width = 509;  // not a multiple of eight: the tail takes the scalar loop
    // Rounds up so that all 2 * 65536 pairs fit: 258 rows of 509 pixels make 131322, leaving 250
    // pixels that repeat the first pairs of the second half.
    const int rows = (2 * 65536 + width - 1) / width;
    const size_t n = size_t(rows) * width;
    std::vector<uint8_t> planes(3 * n);
    for (size_t k = 0; k < n; ++k) {
        const uint32_t pair = uint32_t(k % 65536), other = uint32_t(k * 2654435761u >> 24);
        // The first 65536 pixels run through every Y with every C1, the following ones through
        // every Y with every C2, and the remaining channel gets scattered values. Pixel 65536 +
        // 0x1234, for example, has Y 0x12 and C2 0x34.
        const bool c1Pair = k < 65536;
        planes[k] = uint8_t(pair >> 8);
        planes[n + k] = uint8_t(c1Pair ? pair : other);
        planes[2 * n + k] = uint8_t(c1Pair ? other : pair);
    }
    const PCDrect rect{0, 0, int16_t(rows), int16_t(width)};
    withEachKernel([&] {
        for (const Setting &s : kSettings)
        for (const OutputTable &t : kOutputTables) {
            // Comparing the name pointers is enough because s refers to an element of kSettings
            // itself. The built-in table runs with all seven settings, the others with three,
            // which bounds the running time.
            if (t.count != 0 && s.name != kSettings[0].name && s.name != kSettings[2].name &&
                s.name != kSettings[3].name)
                continue;  // every table with the defaults, the levels and the warning
            SCOPED_TRACE(::testing::Message() << s.name << ", " << t.name);
            FakeImage img;
            applySetting(s, (*img.image)->yccTables, false);
            applyTable(t, (*img.image)->yccTables);
            const std::vector<uint8_t> ref = referenceOf(&img.colors(), planes, n);
            // Pixel-interleaved.
            std::vector<uint8_t> buf(3 * n);
            for (size_t k = 0; k < n; ++k)
                for (int c = 0; c < 3; ++c) buf[3 * k + c] = planes[c * n + k];
            ASSERT_EQ(PCDimageToRGB(img.image, buf.data(), &rect, 3, 3 * width, 1), 0);
            EXPECT_EQ(buf, ref);
            // Whole planes one after the other.
            buf = planes;
            ASSERT_EQ(PCDimageToRGB(img.image, buf.data(), &rect, 1, width, int32_t(n)), 0);
            std::vector<uint8_t> planar(3 * n);
            for (size_t k = 0; k < n; ++k)
                for (int c = 0; c < 3; ++c) planar[c * n + k] = ref[3 * k + c];
            EXPECT_EQ(buf, planar);
            // Rows of the three planes into a pixel-interleaved buffer.
            std::vector<uint8_t> out(3 * n);
            // All pixels go through as one run, regardless of the row width used above.
            ASSERT_EQ(PCDiYCCtoRGB((*img.image)->yccTables, planes.data(), planes.data() + n,
                                   planes.data() + 2 * n, 0, out.data(), 1, 3, uint32_t(n)),
                      0);
            EXPECT_EQ(out, ref);
        }
    });
}

// ------------------------------------------------------------ Calls and failures

TEST(YccCalls, ArgumentsAndEmptyCounts) {
    FakeImage img;
    uint8_t in[3] = {1, 2, 3}, out[3] = {9, 9, 9};
    // A missing image is refused and not taken to mean the default settings; the defaults have
    // their own call without an image.
    EXPECT_EQ(PCDYCCtoRGB(nullptr, 1, 3, out, 1, 3, 1), pcdStatusBadArgument);
    EXPECT_EQ(PCDYCCtoRGB(in, 1, 3, nullptr, 1, 3, 1), pcdStatusBadArgument);
    EXPECT_EQ(PCDconvertYCCtoRGB(nullptr, in, 1, 3, out, 1, 3, 1), pcdStatusBadArgument);
    EXPECT_EQ(PCDconvertYCCtoRGB(img.image, nullptr, 1, 3, out, 1, 3, 1), pcdStatusBadArgument);
    EXPECT_EQ(PCDconvertYCCtoRGB(img.image, in, 1, 3, nullptr, 1, 3, 1), pcdStatusBadArgument);
    EXPECT_EQ(PCDOconvertYCCtoRGB(nullptr, in, 1, 3, out, 1, 3, 1), pcdStatusBadArgument);
    // With valid pointers a count of zero is a success that writes nothing, so the 9s in out must
    // survive all five calls.
    EXPECT_EQ(PCDYCCtoRGB(in, 1, 3, out, 1, 3, 0), 0);
    EXPECT_EQ(PCDconvertYCCtoRGB(img.image, in, 1, 3, out, 1, 3, 0), 0);
    EXPECT_EQ(PCDiYCCtoRGB((*img.image)->yccTables, in, in + 1, in + 2, 0, out, 1, 3, 0), 0);
    EXPECT_EQ(PCDiYCCtoYCC(in, in + 1, in + 2, 0, out, 1, 3, 0), 0);
    EXPECT_EQ(PCDiOnetoOne(in, 0, out, 1, 0), 0);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[1], 9);
    EXPECT_EQ(out[2], 9);
}

// The argument carries the address of the test's counter. The answer turns non-zero at the third
// call, so a run is stopped after two calls that let it go on.
int16_t countingAbort(intptr_t arg) {
    int *calls = reinterpret_cast<int *>(arg);
    ++*calls;
    pcdLastTime = 0;  // poll again at the next row
    return *calls >= 3;
}

TEST(YccCalls, ImageToRgbPollsBeforeEachRowAndStops) {
    FakeImage img;
    int calls = 0;
    (*img.image)->abortProc = countingAbort;
    (*img.image)->abortArg = reinterpret_cast<intptr_t>(&calls);
    const int rows = 5, width = 4;
    const size_t n = size_t(rows) * width;
    const std::vector<uint8_t> planes = randomPlanes(n, 17);
    std::vector<uint8_t> buf(3 * n);
    for (size_t k = 0; k < n; ++k)
        for (int c = 0; c < 3; ++c) buf[3 * k + c] = planes[c * n + k];
    const std::vector<uint8_t> before = buf;
    const std::vector<uint8_t> ref = referenceOf(nullptr, planes, n);

    const PCDrect empty{3, 0, 3, int16_t(width)};
    // Makes a poll due at once, so that a count of 0 afterwards is owed to the empty rectangle and
    // not to the time since the last poll.
    pcdLastTime = 0;
    ASSERT_EQ(PCDimageToRGB(img.image, buf.data(), &empty, 3, 3 * width, 1), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(buf, before);

    const PCDrect rect{0, 0, int16_t(rows), int16_t(width)};
    pcdLastTime = 0;
    EXPECT_EQ(PCDimageToRGB(img.image, buf.data(), &rect, 3, 3 * width, 1), pcdStatusAborted);
    // Polls come before rows 0, 1 and 2, and the third one stops the run. Rows 0 and 1 are
    // therefore finished, 2 * 3 * 4 = 24 bytes, and row 2 is untouched.
    EXPECT_EQ(calls, 3);
    // Two rows converted, the rest still PhotoYCC.
    const size_t done = 2 * 3 * width;
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + done, ref.begin()));
    EXPECT_TRUE(std::equal(buf.begin() + done, buf.end(), before.begin() + done));
    // The variable is shared by the process, so it is put back to zero for whichever test comes
    // next.
    pcdLastTime = 0;
}

TEST(YccCalls, DefaultsAfterAnImagesButtonsThenTheImageAgain) {
    FakeImage img;
    img.colors().brightness = 40;
    const uint8_t in[3] = {120, 90, 200};
    uint8_t out[3], def[3], mine[3];
    pcdtest::referenceYccToRgb(120, 90, 200, def);
    pcdtest::referenceYccToRgb(&img.colors(), 120, 90, 200, mine);
    // Guards the test itself: if both settings gave the same colour, the comparisons below could
    // not tell whose tables were used.
    ASSERT_NE(0, std::memcmp(def, mine, 3));
    ASSERT_EQ(PCDconvertYCCtoRGB(img.image, in, 1, 3, out, 1, 3, 1), 0);
    EXPECT_EQ(0, std::memcmp(out, mine, 3));
    ASSERT_EQ(PCDYCCtoRGB(in, 1, 3, out, 1, 3, 1), 0);
    EXPECT_EQ(0, std::memcmp(out, def, 3));
    EXPECT_EQ(curIsReal, 0);
    ASSERT_EQ(PCDconvertYCCtoRGB(img.image, in, 1, 3, out, 1, 3, 1), 0);
    EXPECT_EQ(0, std::memcmp(out, mine, 3));
    EXPECT_EQ(curIsReal, 1);
}

TEST(YccCalls, ColorRecordLayout) {
    // The documented field order; the seven buttons form one array.
    EXPECT_EQ(offsetof(PCDcolorRec, brightness), 0u);
    EXPECT_EQ(offsetof(PCDcolorRec, redLevel), 2u);
    EXPECT_EQ(offsetof(PCDcolorRec, sceneBalance), 12u);
    // Only the order is checked from here on, because the size and alignment of the handle, and
    // with them the exact offsets, depend on the platform.
    EXPECT_LT(offsetof(PCDcolorRec, sceneBalance), offsetof(PCDcolorRec, lutHandle));
    EXPECT_LT(offsetof(PCDcolorRec, lutHandle), offsetof(PCDcolorRec, lutSize));
    EXPECT_LT(offsetof(PCDcolorRec, lutSize), offsetof(PCDcolorRec, sbaSignature));
    EXPECT_LT(offsetof(PCDcolorRec, sbaSignature), offsetof(PCDcolorRec, sbaCommand));
    EXPECT_LT(offsetof(PCDcolorRec, sbaCommand), offsetof(PCDcolorRec, sbaRevision));
    EXPECT_LT(offsetof(PCDcolorRec, sbaRevision), offsetof(PCDcolorRec, sbaValues));
    // A new record is zero in every byte, padding included.
    ColorRec rec;
    // The reuse of the tables rests on comparing whole records, so a stray padding byte in a new
    // record would make equal settings look different.
    const std::vector<uint8_t> zero(sizeof(PCDcolorRec), 0);
    EXPECT_EQ(0, std::memcmp(rec.h[0], zero.data(), zero.size()));
}

}  // namespace
