// Colour settings calls: buttons, custom output tables, the record's life,
// and their effect on delivered RGB of real packs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "packfixture.h"
#include "pcdpriv.h"
#include "pcdwriter.h"
#include "refcolor.h"

namespace {

// Image and overview state records with just a colour settings record.
template <typename Rec, typename H>
struct Fake {
    // The default initializer runs before the constructor body, so the block exists by the time
    // the body writes through the handle.
    H handle = reinterpret_cast<H>(NewHandle(sizeof(Rec)));
    Fake() {
        // Zeroing has to come before the settings record is stored: the other way round it would
        // wipe the handle to that record, and the destructor would have nothing to dispose of.
        std::memset(*handle, 0, sizeof(Rec));
        (*handle)->yccTables = pcdNewColorRec();
    }
    ~Fake() {
        // The settings record goes first, because its handle is read out of the block that the
        // next line gives back.
        pcdDisposeColorRec((*handle)->yccTables);
        DisposHandle(reinterpret_cast<Handle>(handle));
    }
    // Goes through both handles on every call, so a test sees the record as the last library call
    // left it.
    PCDcolorRec &colors() { return *colorRec((*handle)->yccTables); }
};
using FakeImage = Fake<PCDimageRec, PCDimage>;
using FakeOverview = Fake<PCDoverviewRec, PCDoverview>;

// The two families' calls behind one face.
struct Family {
    const char *name;
    bool overview;
};
// The flag is what Target takes; the name only labels failures through SCOPED_TRACE.
const Family kFamilies[] = {{"image", false}, {"overview", true}};

// Both fakes are built and torn down whatever the flag says. The flag only selects, call by call,
// which family's function runs and which record colors() shows, so one test body covers both.
struct Target {
    FakeImage img;
    FakeOverview ovw;
    bool overview;
    explicit Target(bool o) : overview(o) {}
    PCDcolorRec &colors() { return overview ? ovw.colors() : img.colors(); }
    PCDstatus getButtons(int16_t *b) {
        return overview ? PCDOgetColorButtons(ovw.handle, b) : PCDgetColorButtons(img.handle, b);
    }
    PCDstatus setButtons(const int16_t *b) {
        return overview ? PCDOsetColorButtons(ovw.handle, b) : PCDsetColorButtons(img.handle, b);
    }
    PCDstatus setLut(Handle t, int16_t n) {
        return overview ? PCDOsetLutHandle(ovw.handle, t, n) : PCDsetLutHandle(img.handle, t, n);
    }
    PCDstatus getLut(Handle *t, int16_t *n) {
        return overview ? PCDOgetLutHandle(ovw.handle, t, n) : PCDgetLutHandle(img.handle, t, n);
    }
};

// Byte i is (i * 7 + 3) modulo 256. As 7 is odd, a value comes back only after 256 entries, so an
// entry read from a neighbouring index shows up. Entry 0 is 3, entry 299 is 2096 modulo 256 = 48.
// The caller disposes of the handle.
Handle rampTable(int n) {
    Handle h = NewHandle(n);
    for (int i = 0; i < n; ++i) (*h)[i] = char(i * 7 + 3);
    return h;
}

TEST(ColorButtons, RoundTripInBothFamilies) {
    for (const Family &f : kFamilies) {
        SCOPED_TRACE(f.name);
        Target t(f.overview);
        // Starts at ones, so the zeros expected below can only come from the call.
        int16_t b[7] = {1, 1, 1, 1, 1, 1, 1};
        ASSERT_EQ(t.getButtons(b), 0);
        for (int16_t v : b) EXPECT_EQ(v, 0);
        // No value is refused, extremes included.
        const int16_t set[7] = {-32768, 32767, 5, -5, 200, 0x0100, 1};
        ASSERT_EQ(t.setButtons(set), 0);
        ASSERT_EQ(t.getButtons(b), 0);
        // The fifth and sixth values, 200 and 0x0100, do not survive a signed byte: 200 would come
        // back as -56 and 0x0100 as 0. The comparison therefore also shows that each button keeps
        // its 16 bits.
        EXPECT_EQ(0, std::memcmp(b, set, sizeof set));
        // These three pin the order of the array: index 0 is brightness, 4 is saturation and 6 is
        // scene balance. A round trip alone would also pass if setter and getter shared a wrong
        // order.
        EXPECT_EQ(t.colors().brightness, -32768);
        EXPECT_EQ(t.colors().saturation, 200);
        EXPECT_EQ(t.colors().sceneBalance, 1);
        // Only the seven buttons change.
        EXPECT_EQ(t.colors().lutHandle, nullptr);
        EXPECT_EQ(t.colors().lutSize, 0);
    }
}

TEST(ColorButtons, BadArgumentsChangeNothing) {
    FakeImage img;
    int16_t b[7] = {};
    Handle table = nullptr;
    int16_t n = 0;
    EXPECT_EQ(PCDgetColorButtons(nullptr, b), pcdStatusBadArgument);
    EXPECT_EQ(PCDsetColorButtons(nullptr, b), pcdStatusBadArgument);
    EXPECT_EQ(PCDOgetColorButtons(nullptr, b), pcdStatusBadArgument);
    EXPECT_EQ(PCDOsetColorButtons(nullptr, b), pcdStatusBadArgument);
    EXPECT_EQ(PCDgetColorButtons(img.handle, nullptr), pcdStatusBadArgument);
    EXPECT_EQ(PCDsetColorButtons(img.handle, nullptr), pcdStatusBadArgument);
    EXPECT_EQ(PCDsetLutHandle(nullptr, nullptr, 0), pcdStatusBadArgument);
    EXPECT_EQ(PCDgetLutHandle(nullptr, &table, &n), pcdStatusBadArgument);
    EXPECT_EQ(PCDOsetLutHandle(nullptr, nullptr, 0), pcdStatusBadArgument);
    EXPECT_EQ(PCDOgetLutHandle(nullptr, &table, &n), pcdStatusBadArgument);
    EXPECT_EQ(PCDgetLutHandle(img.handle, nullptr, &n), pcdStatusBadArgument);
}

// The counts are the smallest allowed, one that leaves part of the block to be padded, and one
// that fills it exactly.
TEST(ColorButtons, CustomTableInstallAndHandOut) {
    for (const Family &f : kFamilies) {
        SCOPED_TRACE(f.name);
        Target t(f.overview);
        struct Case {
            int16_t count;
        } cases[] = {{1}, {300}, {512}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.count);
            Handle mine = rampTable(c.count);
            ASSERT_EQ(t.setLut(mine, c.count), 0);
            ASSERT_NE(t.colors().lutHandle, nullptr);
            EXPECT_NE(t.colors().lutHandle, mine);  // a copy
            EXPECT_EQ(t.colors().lutSize, c.count);
            const uint8_t *inst = reinterpret_cast<uint8_t *>(*t.colors().lutHandle);
            // The installed block has 512 entries whatever the count; those past the count repeat
            // the caller's last one. With a count of 1 every entry is 3, and with 300 the entries
            // 300 to 511 are all 48.
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ(inst[i], uint8_t((*mine)[i < c.count ? i : c.count - 1])) << i;
            Handle out = nullptr;
            int16_t n = 0;
            ASSERT_EQ(t.getLut(&out, &n), 0);
            ASSERT_NE(out, nullptr);
            // What is handed out is a further copy, owned by the caller, so disposing of it below
            // leaves the installed table in place.
            EXPECT_NE(out, t.colors().lutHandle);
            EXPECT_EQ(n, c.count);
            // Only the first count entries are compared: the count handed out is the caller's own,
            // not the padded 512.
            EXPECT_EQ(0, std::memcmp(*out, *mine, size_t(c.count)));
            DisposHandle(out);
            DisposHandle(mine);
        }
        // Back to the built-in table: the copy is gone, and handing out stores
        // null and leaves the count alone.
        ASSERT_EQ(t.setLut(nullptr, 77), 0);
        // The count of 77 passed with the null table is ignored, and the stored size returns to 0.
        EXPECT_EQ(t.colors().lutHandle, nullptr);
        EXPECT_EQ(t.colors().lutSize, 0);
        // Any non-null value will do here: it shows that the call really stores null and does not
        // just leave the variable alone. The -9 does the same job for the count.
        Handle out = reinterpret_cast<Handle>(&out);
        int16_t n = -9;
        ASSERT_EQ(t.getLut(&out, &n), 0);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(n, -9);
        // No count out-argument is needed when nothing is handed out.
        ASSERT_EQ(t.getLut(&out, nullptr), 0);
    }
}

// Counts outside 1..512 would read outside the caller's table or the block:
// refused before anything is allocated, the previous table kept.
TEST(ColorButtons, CustomTableCountsOutsideTheBlockRefused) {
    FakeImage img;
    Handle keep = rampTable(10);
    ASSERT_EQ(PCDsetLutHandle(img.handle, keep, 10), 0);
    // The handle's value is kept so that the loop can tell the same installed table from an equal
    // one put in its place.
    const Handle installed = img.colors().lutHandle;
    // At 600 entries the table is long enough for a count of 513, so that refusal rests on the
    // limit of 512 and not on the caller's data running out.
    Handle big = rampTable(600);
    for (int16_t count : {int16_t(0), int16_t(-1), int16_t(513), int16_t(-32768), int16_t(32767)}) {
        EXPECT_EQ(PCDsetLutHandle(img.handle, big, count), pcdStatusBadArgument) << count;
        EXPECT_EQ(img.colors().lutHandle, installed);
        EXPECT_EQ(img.colors().lutSize, 10);
    }
    // A handle whose block is gone is no table.
    char *none = nullptr;
    EXPECT_EQ(PCDsetLutHandle(img.handle, &none, 5), pcdStatusBadArgument);
    EXPECT_EQ(img.colors().lutHandle, installed);
    // Handing out wants somewhere to put the count.
    Handle out = nullptr;
    EXPECT_EQ(PCDgetLutHandle(img.handle, &out, nullptr), pcdStatusBadArgument);
    // The refusal comes without a table being handed out, so there is nothing here to dispose of.
    EXPECT_EQ(out, nullptr);
    DisposHandle(big);
    DisposHandle(keep);
}

TEST(ColorButtons, BuiltInTableHandleIsNeverHandedOutOrFreed) {
    uint8_t in[3] = {0, 156, 137}, out[3];
    ASSERT_EQ(PCDYCCtoRGB(in, 1, 3, out, 1, 3, 1), 0);  // makes defaultLutH
    ASSERT_NE(defaultLutH, nullptr);
    // The record is pointed at the shared built-in table by hand, with a full size of 512, to look
    // like one with a custom table. The calls below have to recognise the handle itself, not go by
    // the size.
    Handle rec = pcdNewColorRec();
    colorRec(rec)->lutHandle = defaultLutH;
    colorRec(rec)->lutSize = 512;
    Handle copy = reinterpret_cast<Handle>(&copy);
    int16_t n = -1;
    ASSERT_EQ(pcdGetLutHandle(rec, &copy, &n), 0);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(n, -1);
    ASSERT_EQ(pcdSetLutHandle(rec, nullptr, 0), 0);  // must not free the built-in
    // Set again because the call above may have cleared it; disposal has to meet the built-in
    // handle to be tested at all.
    colorRec(rec)->lutHandle = defaultLutH;
    pcdDisposeColorRec(rec);  // nor here
    ASSERT_NE(*defaultLutH, nullptr);
    // The first entry is read as well as the pointer, so the contents of the table are checked
    // after both calls, not just its presence.
    EXPECT_EQ(uint8_t((*defaultLutH)[0]), 2);
}

TEST(ColorButtons, ButtonsChangeTheNextConversion) {
    FakeImage img;
    // Stored plane by plane, the pixels are (150, 60, 200) and (150, 200, 90). The conversion
    // below thus steps 2 bytes between planes and 1 between pixels on input, and 1 and 3 on its
    // interleaved output.
    const uint8_t in[6] = {150, 150, 60, 200, 200, 90};  // two pixels, planes of 2
    uint8_t out[6], ref[6];
    // The value 10 comes twice with -10 between, so going back to an earlier setting must also
    // take effect. The loop writes the field directly, without the setter, so the conversion has
    // to notice the change from the record alone.
    for (int16_t brightness : {0, 10, -10, 10}) {
        img.colors().brightness = brightness;
        ASSERT_EQ(PCDconvertYCCtoRGB(img.handle, in, 2, 1, out, 1, 3, 2), 0);
        pcdtest::referenceYccToRgbRow(&img.colors(), in, in + 2, in + 4, 2, ref);
        EXPECT_EQ(0, std::memcmp(out, ref, 6)) << brightness;
    }
}

// ------------------------------------------------------------ Real packs

struct OpenPack : pcdtest::PackFixture {
    pcdtest::Pack pack;
    // The fixture base and the pack are complete before the body runs, so reopen() can use the
    // pack's bytes. If opening fails, image stays null, which each test asserts against first.
    explicit OpenPack(const pcdtest::PackOptions &o) : pack(pcdtest::makeImagePack(o)) {
        reopen(pack.bytes);
    }
};

// RGB of a whole Base picture (row converter road) and of Base/16 under
// settings, against the reference conversion of the reference planes.
TEST(ColorButtonsPack, DeliveredRgbFollowsTheSettings) {
    pcdtest::PackOptions o;
    o.highest = 3;
    o.info.sceneBalance = true;
    o.info.sbaValues = {90, -30, 45};
    OpenPack p(o);
    ASSERT_NE(p.image, nullptr);
    int16_t b[7] = {9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(PCDgetColorButtons(p.image, b), 0);
    for (int16_t v : b) EXPECT_EQ(v, 0);
    // Makes sure the pack's balance values reached the record; otherwise the cases that turn scene
    // balance on would have nothing to apply.
    ASSERT_EQ(0, std::memcmp(colorRec((*p.image)->yccTables)->sbaSignature, "SBA", 3));
    struct Case {
        const char *name;
        int16_t buttons[7];
        int res;
    } cases[] = {
        {"defaults", {0, 0, 0, 0, 0, 0, 0}, 3},
        {"scene balance", {0, 0, 0, 0, 0, 0, 1}, 3},
        {"levels and warning", {12, -8, 0, 25, -60, 1, 0}, 3},
        {"everything, Base/16", {-15, 4, 9, -3, 150, 1, 1}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // All seven buttons are set for each case, so nothing carries over from the case before.
        ASSERT_EQ(PCDsetColorButtons(p.image, c.buttons), 0);
        ASSERT_EQ(PCDsetTransform(p.image, 0), 0);
        ASSERT_EQ(PCDsetResolution(p.image, c.res), 0);
        const pcdtest::Planes &ref = p.pack.reference[c.res];
        std::vector<uint8_t> got(size_t(ref.width) * ref.height * 3);
        ASSERT_EQ(PCDgetBlock(p.image, nullptr, got.data(), ref.width * 3), 0);
        const PCDcolorRec &colors = *colorRec((*p.image)->yccTables);
        std::vector<uint8_t> want(got.size());
        // The whole picture goes in as one long row, which works because the planes are stored
        // without gaps and each pixel converts on its own. The reference reads the same record as
        // the library, so both use the same settings.
        pcdtest::referenceYccToRgbRow(&colors, ref.y.data(), ref.c1.data(), ref.c2.data(),
                                      ref.y.size(), want.data());
        EXPECT_EQ(got, want);
    }
}

// A brighter setting never gives a darker picture: gains beyond what the
// 16-bit tables hold saturate (the channel keeps its proportions) instead of
// cutting luminance and chroma entries apart, which summed to dark pixels.
TEST(ColorButtonsPack, LargeGainsSaturateInsteadOfDarkening) {
    pcdtest::PackOptions o;
    o.highest = 3;
    OpenPack p(o);
    ASSERT_NE(p.image, nullptr);
    ASSERT_EQ(PCDsetTransform(p.image, 0), 0);
    std::vector<uint8_t> got(size_t(768) * 512 * 3);
    struct Case {
        const char *button;
        int index;
        std::vector<int16_t> values;
    } cases[] = {
        {"brightness", 0, {0, 100, 200, 300, 400, 500, 800, 2000, 32767}},
        {"red", 1, {0, 300, 1000, 2000, 32767}},
        {"saturation", 4, {0, 1000, 10000, 32767}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button);
        // Below any possible mean, so the first value of each list passes and becomes the level to
        // hold.
        double last = -1;
        for (int16_t v : c.values) {
            int16_t b[7] = {0, 0, 0, 0, 0, 0, 0};
            b[c.index] = v;
            ASSERT_EQ(PCDsetColorButtons(p.image, b), 0);
            ASSERT_EQ(PCDgetBlock(p.image, nullptr, got.data(), 768 * 3), 0);
            // The mean level: of red for the red button, of all samples otherwise.
            const size_t step = c.index == 1 ? 3 : 1;
            double sum = 0;
            for (size_t i = 0; i < got.size(); i += step) sum += got[i];
            // For red, step is 3 and the sum covers 1179648 / 3 = 393216 samples, so multiplying
            // by step before dividing by the full size gives the mean of that channel alone.
            const double mean = sum * double(step) / double(got.size());
            // The margin of 0.05 of a level leaves room for rounding in single samples; real
            // darkening would move the mean much further.
            EXPECT_GE(mean, last - 0.05) << c.button << " " << v;
            last = mean;
            // Every entry within 16 bits, and the delivered bytes as the reference rule gives them.
            const PCDcolorRec &colors = *colorRec((*p.image)->yccTables);
            const pcdtest::Planes &ref = p.pack.reference[3];
            std::vector<uint8_t> want(got.size());
            pcdtest::referenceYccToRgbRow(&colors, ref.y.data(), ref.c1.data(), ref.c2.data(), ref.y.size(),
                                          want.data());
            ASSERT_EQ(got, want) << c.button << " " << v;
        }
        // After the loop, last holds the mean for 32767, the final value of the list.
        if (c.index == 0) {
            EXPECT_GT(last, 240) << "the largest gains make the picture all but white";
        }
    }
}

// The interpolated road converts in place once the band is assembled.
TEST(ColorButtonsPack, InterpolatedRoadFollowsTheSettings) {
    pcdtest::PackOptions o;
    o.highest = 4;
    OpenPack p(o);
    ASSERT_NE(p.image, nullptr);
    const int16_t buttons[7] = {-6, 0, 14, 0, 40, 0, 0};
    ASSERT_EQ(PCDsetColorButtons(p.image, buttons), 0);
    ASSERT_EQ(PCDsetTransform(p.image, 0), 0);
    ASSERT_EQ(PCDsetResolution(p.image, 4), 0);
    const pcdtest::Planes &ref = p.pack.reference[4];
    // Rows 40 to 71, which makes the 32 rows counted in n; the reference planes are entered at the
    // matching offset of 40 full rows.
    const PCDrect band{40, 0, 72, int16_t(ref.width)};
    const size_t n = size_t(32) * ref.width;
    std::vector<uint8_t> got(3 * n);
    ASSERT_EQ(PCDgetBlock(p.image, &band, got.data(), ref.width * 3), 0);
    const size_t at = size_t(40) * ref.width;
    std::vector<uint8_t> want(3 * n);
    pcdtest::referenceYccToRgbRow(colorRec((*p.image)->yccTables), ref.y.data() + at,
                                  ref.c1.data() + at, ref.c2.data() + at, n, want.data());
    EXPECT_EQ(got, want);
}

struct OpenOverview {
    pcdtest::TempDir dir;
    pcdtest::Overview ovw;
    PCDoverview handle = nullptr;
    OpenOverview() : ovw(pcdtest::makeOverviewPack(pcdtest::OverviewOptions{})) {
        const std::string path = dir.path + "/overview.pcd";
        // The handle stays null when writing or opening fails, and the test asserts on it. The
        // directory is a member, so it outlives the close in the destructor body.
        if (pcdtest::writeFile(path, ovw.bytes)) PCDOopen(path.c_str(), &handle);
    }
    ~OpenOverview() {
        if (handle) PCDOclose(handle);
    }
};

TEST(ColorButtonsPack, OverviewFollowsItsOwnSettings) {
    OpenOverview o;
    ASSERT_NE(o.handle, nullptr);
    int16_t b[7] = {9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(PCDOgetColorButtons(o.handle, b), 0);
    for (int16_t v : b) EXPECT_EQ(v, 0);
    // Scene balance has no data on an overview pack: no effect.
    const int16_t buttons[7] = {8, 3, 0, -4, -30, 0, 1};
    ASSERT_EQ(PCDOsetColorButtons(o.handle, buttons), 0);
    // No picture is selected after opening, so the block delivered is compared with the first
    // thumbnail.
    const pcdtest::Planes &ref = o.ovw.thumbnails[0];
    const size_t n = ref.y.size();
    std::vector<uint8_t> got(3 * n), want(3 * n);
    ASSERT_EQ(PCDOgetBlock(o.handle, got.data(), ref.width * 3), 0);
    // A copy by value, so clearing scene balance for the reference leaves the overview's own
    // setting at 1 for the conversion further down.
    PCDcolorRec expected = *colorRec((*o.handle)->yccTables);
    expected.sceneBalance = 0;
    pcdtest::referenceYccToRgbRow(&expected, ref.y.data(), ref.c1.data(), ref.c2.data(), n,
                                  want.data());
    EXPECT_EQ(got, want);
    // A caller's own data with the overview's settings.
    std::vector<uint8_t> planes(ref.y);
    // Appending the chroma planes puts them at offsets n and 2n, which is the plane step of n
    // passed to the conversion.
    planes.insert(planes.end(), ref.c1.begin(), ref.c1.end());
    planes.insert(planes.end(), ref.c2.begin(), ref.c2.end());
    std::vector<uint8_t> mine(3 * n);
    ASSERT_EQ(
        PCDOconvertYCCtoRGB(o.handle, planes.data(), int32_t(n), 1, mine.data(), 1, 3, uint32_t(n)),
        0);
    // The same expected bytes serve both roads, since the caller's planes hold the thumbnail's own
    // samples.
    EXPECT_EQ(mine, want);
}

}  // namespace
