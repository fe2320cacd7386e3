// The resolution upgrade passes: which coded line serves which output row
// (checked on a flat work buffer, where a pass leaves exactly the residuals
// it adds), strips of every resolution against the writer's reference, the
// 16Base chroma on 4Base (64Base strips, which need an extension, are
// covered by the row mapping), and the passes' bookkeeping (decoders kept, line
// pointer tables released, abort, luminance-only requests).
#include "huffsupport.h"

namespace {

using hufftest::OpenPack;
using pcdtest::Planes;

// One pack for the whole program.
OpenPack &pack() {
    static OpenPack *p = [] {
        pcdtest::PackOptions o;
        o.seed = 3;
        o.with64Base = false;
        return new OpenPack(o);
    }();
    return *p;
}

// A work buffer of flat 128 for a strip, three planes, pixel step 1.
struct Flat {
    PCDrect strip;
    int w, h;
    std::vector<uint8_t> buf;
    // The setters act on the image, not on this buffer. A pass reads resolution and layout from
    // there, so a Flat has to be built right before its pass, and building another one on the same
    // image replaces these settings.
    Flat(PCDimage image, int res, PCDrect s) : strip(s), w(s.right - s.left), h(s.bottom - s.top) {
        PCDsetResolution(image, res);
        PCDsetFormat(image, 12);
        PCDsetTransform(image, 0);
        // Planes lie w * h bytes apart, so a strip's three planes fill the buffer without gaps.
        PCDsetPlaneColumn(image, w * h, 1);
        // 128 is the middle of a byte and leaves room for residuals of either sign: -5 shows as
        // 123.
        buf.assign(size_t(w) * h * 3, 128);
    }
    // y counts picture rows, not strip rows. For the strip {5, 10, 10, 40}, 30 wide and 5 high,
    // row 7 of plane 1 begins at 150 + 60 = 210.
    uint8_t *row(int plane, int y) { return buf.data() + size_t(plane) * w * h + size_t(y - strip.top) * w; }
};

using Pass = PCDstatus (*)(PCDimage, const PCDrect *, uint8_t *, int32_t, int32_t);

// The coded lines as a pass leaves them on a flat picture at their own
// resolution: lines[k] holds 128 + residual of every sample of line k.
struct Lines {
    std::vector<std::vector<uint8_t>> y4, y16, c1, c2;
};
const Lines &lines() {
    // Decoding whole pictures is costly, so the lines are collected once and kept for later calls.
    static Lines *l = [] {
        auto *out = new Lines;
        PCDimage image = pack().image;
        // Runs one pass over the full picture at a resolution where a coded line gives one sample
        // per pixel, then copies out the rows of the plane asked for.
        auto whole = [&](int res, Pass pass, int plane, int count, int width) {
            Flat f(image, res, PCDrect{0, 0, int16_t(count), int16_t(width)});
            EXPECT_EQ(pass(image, &f.strip, f.buf.data(), 1, width), pcdStatusOk);
            std::vector<std::vector<uint8_t>> v;
            for (int y = 0; y < count; y++) v.emplace_back(f.row(plane, y), f.row(plane, y) + width);
            return v;
        };
        out->y4 = whole(4, PCDapply4TV, 0, 1024, 1536);
        out->y16 = whole(5, PCDapply16TVy, 0, 2048, 3072);
        // At 4Base the chroma pass gives row y chroma line 2y, sample per pixel.
        auto c1 = whole(4, PCDapply16TVc, 1, 1024, 1536), c2 = whole(4, PCDapply16TVc, 2, 1024, 1536);
        for (int k = 0; k < 1024; k++) {
            out->c1.push_back(c1[k]), out->c1.push_back(c1[k]);  // index by chroma line number
            out->c2.push_back(c2[k]), out->c2.push_back(c2[k]);
        }
        return out;
    }();
    return *l;
}

// A row as a given coded line applied with replication leaves it.
std::vector<uint8_t> appliedRow(const std::vector<uint8_t> &line, int left, int right, int factor,
                                bool sixteenOn64) {
    std::vector<uint8_t> row(size_t(right - left), 128);
    if (sixteenOn64) {
        // PCD16on64 expects its samples to begin at the strip's left edge, and one sample covers
        // two pixels: left = 7 starts at sample 3. PCD4on1664 gets the full line and finds the
        // position from left itself.
        std::vector<uint8_t> part(line.begin() + left / 2, line.end());
        PCD16on64(row.data(), int16_t(left), int16_t(right), part.data(), int32_t(part.size()), 1);
    } else {
        PCD4on1664(row.data(), line.data(), int16_t(left), int16_t(right), 1, int16_t(factor));
    }
    return row;
}

TEST(RowMapping, EachOutputRowGetsItsLine) {
    enum Kind { kY4, kY16, kChroma };
    struct Case {
        const char *name;
        Kind kind;
        int res;
        PCDrect strip;
        std::vector<int> lineOf;  // per strip row; -1: untouched
    };
    const Case cases[] = {
        {"4Base from row 5", kY4, 4, {5, 10, 10, 40}, {5, 6, 7, 8, 9}},
        {"4Base on 16Base, rows 6 to 13", kY4, 5, {6, 3, 14, 40}, {3, -1, 4, -1, 5, -1, 6, 7}},
        {"4Base on 16Base from row 7", kY4, 5, {7, 0, 15, 16}, {3, 4, -1, 5, -1, 6, -1, 7}},
        {"4Base on 16Base at the bottom", kY4, 5, {2040, 3064, 2048, 3072},
         {1020, -1, 1021, -1, 1022, -1, 1023, 1023}},
        {"4Base on 64Base from row 9", kY4, 6, {9, 5, 31, 40},
         {2, 2, 2, 3, -1, -1, -1, 4, -1, -1, -1, 5, -1, -1, -1, 6, -1, -1, -1, 7, 8, 8}},
        {"16Base luminance from row 5", kY16, 5, {5, 1, 10, 33}, {5, 6, 7, 8, 9}},
        {"16Base luminance on 64Base, rows 3 to 19", kY16, 6, {3, 7, 20, 60},
         {1, 2, -1, 3, -1, 4, -1, 5, -1, 6, -1, 7, -1, 8, -1, 9, 10}},
        {"16Base luminance on 64Base at the right edge", kY16, 6, {4, 6000, 8, 6144},
         {2, -1, 3, 4}},
        {"16Base chroma, rows 0 to 7", kChroma, 5, {0, 2, 8, 30}, {0, -1, 2, -1, 4, -1, 6, 8}},
        {"16Base chroma on 4Base", kChroma, 4, {0, 0, 4, 12}, {0, 2, 4, 6}},
        {"16Base chroma on 64Base from row 6", kChroma, 6, {6, 9, 24, 50},
         {2, 2, 4, -1, -1, -1, 6, -1, -1, -1, 8, -1, -1, -1, 10, 12, 12, 12}},
        {"16Base chroma at the bottom", kChroma, 5, {2042, 0, 2048, 20}, {2042, -1, 2044, -1, 2046, 2046}},
    };
    const Lines &l = lines();
    PCDimage image = pack().image;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(size_t(c.strip.bottom - c.strip.top), c.lineOf.size());
        Flat f(image, c.res, c.strip);
        Pass pass = c.kind == kY4 ? PCDapply4TV : c.kind == kY16 ? PCDapply16TVy : PCDapply16TVc;
        ASSERT_EQ(pass(image, &c.strip, f.buf.data(), 1, f.w), pcdStatusOk);
        // Gives 2, 4 and 8 for resolutions 4, 5 and 6. A factor of 2 means one pixel per sample, 4
        // means two and 8 means four.
        const int factor = 1 << (c.res - 3);
        for (int i = 0; i < f.h; i++) {
            const int y = c.strip.top + i, k = c.lineOf[i];
            for (int plane = 0; plane < 3; plane++) {
                // The luminance passes may change plane 0 alone and the chroma pass planes 1 and 2
                // alone. Any other plane, like a row marked -1, must still be flat 128.
                const bool touched = k >= 0 && (plane == 0) == (c.kind != kChroma);
                std::vector<uint8_t> want(size_t(f.w), 128);
                if (touched) {
                    const auto &src = c.kind == kY4 ? l.y4[k]
                                      : c.kind == kY16 ? l.y16[k]
                                      : plane == 1 ? l.c1[k] : l.c2[k];
                    // A 16Base luminance line at 16Base: one sample per pixel.
                    const bool own = c.kind == kY16 && c.res == 5;
                    want = appliedRow(src, c.strip.left, c.strip.right, own ? 2 : factor,
                                      c.kind == kY16 && c.res == 6);
                }
                std::vector<uint8_t> got(f.row(plane, y), f.row(plane, y) + f.w);
                EXPECT_EQ(got, want) << "row " << y << " plane " << plane;
            }
        }
    }
}

// ------------------------------------------------- strips against the reference

TEST(Strips, MatchTheWholePicture) {
    struct Case {
        int res;
        PCDrect rect;
    };
    // Mostly odd edges, so strips begin and end between coded lines and samples, together with
    // corners that touch the last row and column of the picture.
    const Case cases[] = {
        {4, {0, 0, 4, 4}},           {4, {5, 3, 37, 90}},          {4, {1017, 1500, 1024, 1536}},
        {5, {7, 9, 40, 77}},         {5, {6, 0, 14, 3072}},        {5, {2039, 3001, 2048, 3072}},
        {5, {100, 2950, 130, 3007}}, {5, {1001, 1501, 1019, 1700}}, {5, {3, 3003, 9, 3010}},
    };
    // Planes, and interleaved pixels with the vector kernels off and on.
    struct Layout {
        bool interleaved, vector;
    };
    const Layout layouts[] = {{false, true}, {true, false}, {true, true}};
    OpenPack &p = pack();
    for (const Layout &l : layouts) {
        pcdAllowVectorKernels(l.vector);
        for (const Case &c : cases) {
            for (int format : {12, 10}) {
                SCOPED_TRACE(testing::Message()
                             << "res " << c.res << " rows " << c.rect.top << ".." << c.rect.bottom
                             << " cols " << c.rect.left << ".." << c.rect.right << " format "
                             << format << (l.interleaved ? " interleaved" : " planes")
                             << (l.vector ? "" : ", no vector kernels"));
                Planes got;
                ASSERT_EQ(p.get(c.res, &c.rect, format, &got, l.interleaved), pcdStatusOk);
                // An empty string means no difference. Format 10 delivers luminance alone, so just
                // the first plane is compared.
                EXPECT_EQ(hufftest::compareRect(got, p.pack.reference[c.res], c.rect,
                                                format == 10 ? 1 : 3),
                          "");
            }
        }
    }
    // The switch is global, so it is set back for the tests that follow.
    pcdAllowVectorKernels(true);
}

TEST(Strips, SixteenBaseChromaOn4BaseWhenAsked) {
    OpenPack &p = pack();
    PCDrect r{0, 0, 64, 1536};
    Planes plain, with;
    ASSERT_EQ(p.get(4, &r, 12, &plain), pcdStatusOk);
    Use16CResidOn4Base = 1;
    // The statuses are kept and checked after the flag is back at 0. An ASSERT here would leave
    // the function at once and keep the flag set for later tests.
    PCDstatus st = p.get(4, &r, 12, &with);
    Planes luma;
    PCDstatus stLuma = p.get(4, &r, 10, &luma);
    Use16CResidOn4Base = 0;
    ASSERT_EQ(st, pcdStatusOk);
    ASSERT_EQ(stLuma, pcdStatusOk);
    EXPECT_EQ(hufftest::compareRect(plain, p.pack.reference[4], r, 3), "");
    EXPECT_EQ(hufftest::compareRect(with, p.pack.reference4With16C, r, 3), "");
    // Asking for luminance alone gives the ordinary reference even with the flag on, since the
    // flag concerns chroma.
    EXPECT_EQ(hufftest::compareRect(luma, p.pack.reference[4], r, 1), "");
}

// ------------------------------------------------------------- bookkeeping

TEST(Bookkeeping, DecodersKeptTablesReadOnceLinePointersReleased) {
    pcdtest::PackOptions o;
    o.with64Base = false;
    OpenPack p(o);
    PCDimageRec *r = imageRec(p.image);
    PCDrect rect{16, 16, 48, 80};
    Planes got;
    ASSERT_EQ(p.get(5, &rect, 12, &got), pcdStatusOk);
    // One strip at 16Base needs these four decoders: 4Base, 16Base luminance and the two chroma
    // channels. The line pointer tables, by contrast, are gone again once the call returns.
    Handle made[4] = {r->compressor4Base, r->compressor16Y, r->compressor16C1, r->compressor16C2};
    for (Handle h : made) ASSERT_NE(h, nullptr);
    EXPECT_EQ(r->lpt4Base, nullptr);
    EXPECT_EQ(r->lpt16Base, nullptr);
    // Taken after the first strip. An unchanged length after the second shows that no further
    // table header was added, and the equal handles show that the decoders were reused.
    const int headers = hufftest::chainLength();
    ASSERT_EQ(p.get(5, &rect, 12, &got), pcdStatusOk);
    Handle again[4] = {r->compressor4Base, r->compressor16Y, r->compressor16C1, r->compressor16C2};
    for (int i = 0; i < 4; i++) EXPECT_EQ(again[i], made[i]);
    EXPECT_EQ(hufftest::chainLength(), headers);
    EXPECT_EQ(huffHeader(compressorRec(made[1])->header)->users, 1);
    EXPECT_EQ(hufftest::compareRect(got, p.pack.reference[5], rect, 3), "");
}

TEST(Bookkeeping, LuminanceOnlyChromaPassDoesNothing) {
    pcdtest::PackOptions o;
    o.with64Base = false;
    // A fresh pack matters here: on the shared one an earlier test may have made the chroma
    // decoders, and the null checks below would then say nothing about this pass.
    OpenPack p(o);
    PCDimageRec *r = imageRec(p.image);
    PCDsetResolution(p.image, 5);
    PCDsetFormat(p.image, 10);
    PCDrect s{0, 0, 8, 8};
    std::vector<uint8_t> buf(64 * 3, 77);
    EXPECT_EQ(PCDapply16TVc(p.image, &s, buf.data(), 1, 8), pcdStatusOk);
    EXPECT_EQ(r->compressor16C1, nullptr);
    EXPECT_EQ(r->lpt16Base, nullptr);
    EXPECT_EQ(buf, std::vector<uint8_t>(64 * 3, 77));
}

// A nonzero result asks the running pass to stop.
int16_t stopAtOnce(intptr_t) { return 1; }

TEST(Bookkeeping, AbortEndsEveryPassAndReleasesItsTables) {
    OpenPack &p = pack();
    PCDimageRec *r = imageRec(p.image);
    struct Case {
        const char *name;
        Pass pass;
        int res;
    };
    const Case cases[] = {{"4Base", PCDapply4TV, 5}, {"16Base luminance", PCDapply16TVy, 6},
                          {"16Base chroma", PCDapply16TVc, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Flat f(p.image, c.res, PCDrect{0, 0, 32, 32});
        PCDsetAbort(p.image, stopAtOnce, 0);
        // The variable outlives a call, so each case starts from the same value and not from what
        // an earlier pass left there.
        pcdLastTime = 0;
        EXPECT_EQ(c.pass(p.image, &f.strip, f.buf.data(), 1, f.w), pcdStatusAborted);
        // The image is shared, so the callback is removed before anything else uses it. The check
        // above is an EXPECT, which lets the test reach this line even when it fails.
        PCDsetAbort(p.image, nullptr, 0);
        // An aborted pass has to release its line pointers just as a finished one does.
        EXPECT_EQ(r->lpt4Base, nullptr);
        EXPECT_EQ(r->lpt16Base, nullptr);
    }
}

TEST(Bookkeeping, OtherResolutionsAndBadArguments) {
    OpenPack &p = pack();
    // At resolution 3 there are no residuals for these passes to add, so they report success and
    // leave the buffer as it was.
    Flat f(p.image, 3, PCDrect{0, 0, 8, 8});
    std::vector<uint8_t> before = f.buf;
    EXPECT_EQ(PCDapply4TV(p.image, &f.strip, f.buf.data(), 1, 8), pcdStatusOk);
    EXPECT_EQ(PCDapply16TVy(p.image, &f.strip, f.buf.data(), 1, 8), pcdStatusOk);
    EXPECT_EQ(PCDapply16TVc(p.image, &f.strip, f.buf.data(), 1, 8), pcdStatusOk);
    EXPECT_EQ(f.buf, before);
    // At 5 the three passes have work to do, so the null image, strip or buffer in each call below
    // is what gets refused.
    PCDsetResolution(p.image, 5);
    EXPECT_EQ(PCDapply4TV(p.image, nullptr, f.buf.data(), 1, 8), pcdStatusBadArgument);
    EXPECT_EQ(PCDapply16TVy(p.image, &f.strip, nullptr, 1, 8), pcdStatusBadArgument);
    EXPECT_EQ(PCDapply16TVc(nullptr, &f.strip, f.buf.data(), 1, 8), pcdStatusBadArgument);
}

}  // namespace
