// The PhotoCD module loaded by the host with dlopen from its build
// directory (ZE_MODULE_PATH): image packs and overview packs read through
// pages and tiles, the open dispatch, bad files, and the zeinfo command.
#include "hosttest.h"
#include "pcdtoolkit.h"
#include "pcdwriter.h"
#include "ze/zeFileFormat.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

using namespace hosttest;
using pcdtest::resHeight;
using pcdtest::resWidth;

namespace {

// Gives the tests one shared registry, loaded on first use, so every caller sees the same formats
// and messages. ASecondCopyIsSkippedAndUnloadedCleanly builds its own registry instead, because it
// adds a module and a message that would spoil the checks made on this one.
zeFormatRegistry &host() {
    static zeFormatRegistry registry;
    // The comma expression turns the call into a bool initialiser, so loadModules runs exactly
    // once, on the first call of host(). It must stay below the registry it fills.
    static bool loaded = (registry.loadModules(), true);
    (void)loaded;
    return registry;
}

// The caller owns what openImage returns. A refused open gives an empty pointer, for which
// unique_ptr never runs this deleter, so tests can check an ImagePtr as a bool.
struct Closer {
    void operator()(zeFileImg *image) const { delete image; }
};
using ImagePtr = std::unique_ptr<zeFileImg, Closer>;

ImagePtr open(const std::string &path, const char *mode = "r") {
    return ImagePtr(host().openImage(path.c_str(), mode));
}

// Lives until the program ends because written() and handMade() cache paths into it; a directory
// made per test would leave those paths dangling for the next test.
pcdtest::TempDir &scratch() {
    static pcdtest::TempDir dir;
    return dir;
}

// Written packs, made once per kind: highest stored resolution, rotation,
// and whether an extension directory lies beside the pack.
struct PackKind {
    int highest, rotation;
    bool extension;
    // Orders the keys of the map in written(). Each field has to take part: if extension were left
    // out, {3, 0, false} and {3, 0, true} would count as one kind and share one pack.
    bool operator<(const PackKind &o) const {
        return std::tie(highest, rotation, extension) < std::tie(o.highest, o.rotation, o.extension);
    }
};
struct WrittenPack {
    pcdtest::Pack pack;
    std::string path;
};

// Makes a pack on the first request for its kind and hands back the same one afterwards. The
// returned reference stays valid while more kinds are added, since std::map never moves its nodes.
// Tests that need damaged bytes must copy them first.
const WrittenPack &written(PackKind kind) {
    static std::map<PackKind, WrittenPack> made;
    auto found = made.find(kind);
    if (found != made.end()) return found->second;
    pcdtest::PackOptions o;
    o.highest = kind.highest;
    o.rotation = kind.rotation;
    // Gives the kinds used here different pictures: {4, 1} has seed 7 + 12 + 1 = 20 and {3, 0} has
    // 16. The extension flag does not enter.
    o.seed = uint32_t(7 + kind.highest * 3 + kind.rotation);
    o.with64Base = kind.extension;
    WrittenPack w{pcdtest::makeImagePack(o), {}};
    // The map's size before insertion serves as the disc number, so the first pack lands in disc0,
    // the next in disc1. The extension path below counts on the same number, hence the emplace
    // comes last.
    std::string name = "disc" + std::to_string(made.size()) + "/images/img0001.pcd";
    w.path = writeTo(scratch(), name, w.pack.bytes);
    if (kind.extension) {
        // The extension's information file: only its resolution mask is read.
        std::vector<uint8_t> info(21, 0);
        std::memcpy(info.data(), "PCDTESTIPE ", 11);
        info[20] = 0x20;  // 64Base
        // The extension lies in a sibling of images, in a directory named after the pack without
        // its suffix. Nothing but this information file is written there, so no 64Base picture
        // data exists on disc.
        writeTo(scratch(), "disc" + std::to_string(made.size()) + "/ipe/img0001/info.ipe", info);
    }
    return made.emplace(kind, std::move(w)).first->second;
}

// The whole picture of a resolution as the toolkit's block request gives it.
std::vector<uint8_t> toolkitPicture(const std::string &path, int res) {
    // Serves as a second opinion, independent of the host module. A failed open or read yields an
    // empty vector, which can't equal the non-empty picture it is compared with.
    PCDimage image = nullptr;
    if (PCDopen(path.c_str(), &image) != pcdStatusOk) return {};
    std::vector<uint8_t> out(size_t(resWidth(res)) * resHeight(res) * 3);
    PCDsetFormat(image, pcdFormatYCC);
    // Transform 0 keeps the stored orientation, which is also how the host delivers pixels; any
    // turn would make the two pictures differ for rotated packs.
    PCDsetTransform(image, 0);
    PCDsetResolution(image, res);
    // The null rectangle asks for the whole picture, and the row step is three bytes per pixel,
    // 2304 for the 768-pixel resolution.
    PCDstatus st = PCDgetBlock(image, nullptr, out.data(), resWidth(res) * 3);
    // Closes before the status is looked at, so a failed read releases the image too.
    PCDclose(image);
    return st == pcdStatusOk ? out : std::vector<uint8_t>();
}

TEST(HostModule, RegistersPhotoCD) {
    zeFileFormat *format = host().find("PhotoCD");
    ASSERT_NE(format, nullptr) << "modules from " << zeFormatRegistry::moduleDirs();
    EXPECT_EQ(format->extension(), "pcd");
    EXPECT_EQ(format->formatData(), nullptr);
    EXPECT_EQ(host().findByExtension("IMG0001.PCD"), format);
    // The streamed front() is evaluated only when the check fails, that is when there is a
    // message, so it never touches an empty list.
    EXPECT_TRUE(host().messages().empty()) << host().messages().front();
}

TEST(HostModule, ASecondCopyIsSkippedAndUnloadedCleanly) {
    pcdtest::TempDir dir;
    std::string modules = zeFormatRegistry::moduleDirs();
    // The module path is pasted into the command as one directory, so ZE_MODULE_PATH must not be a
    // colon-separated list when this test runs.
    ASSERT_EQ(std::system(("cp '" + modules + "/PhotoCD.so' '" + dir.path + "/again.so'").c_str()), 0);
    zeFormatRegistry registry;
    registry.setQuiet(true);
    // Both directories are searched, but the return value counts registered formats: two module
    // files, one format. The refused copy leaves a single message, recorded even though the
    // registry is quiet.
    EXPECT_EQ(registry.loadModules(modules + ":" + dir.path), 1);
    ASSERT_EQ(registry.messages().size(), 1u);
    EXPECT_NE(registry.messages()[0].find("already registered"), std::string::npos) << registry.messages()[0];
}

struct PackCase {
    const char *what;
    PackKind kind;
    int images, orientation;
};

// GoogleTest prints a failing parameter through this operator. It must stay in the namespace of
// PackCase to be found; without it the raw bytes of the struct would be shown.
std::ostream &operator<<(std::ostream &os, const PackCase &c) { return os << c.what; }

class HostImagePack : public ::testing::TestWithParam<PackCase> {};

// Every host image of the pack, read page by page through tiles, is the
// writer's reference and the toolkit's whole-picture block, in PhotoYCC and
// stored orientation.
TEST_P(HostImagePack, EveryImageReadsBackExactly) {
    const PackCase &c = GetParam();
    const WrittenPack &w = written(c.kind);
    ImagePtr image = open(w.path);
    ASSERT_TRUE(image) << w.path;
    EXPECT_STREQ(image->getClassName(0), "zePCDImg");
    EXPECT_STREQ(image->getDefaultDescription(), "Photo CD");
    EXPECT_EQ(image->formatName(), "PhotoCD");
    EXPECT_EQ(image->numImages(), c.images);
    // A pack opens on image 3, the 768 x 512 Base picture, however many higher resolutions it
    // holds.
    EXPECT_EQ(image->currentImg(), 3);
    EXPECT_EQ(image->orientation(), c.orientation);
    EXPECT_EQ(image->dataType(), zeDataByte);
    EXPECT_EQ(image->channelOrder(), zeOrderInterleaved);
    EXPECT_EQ(image->colorModel(), zeModelPhotoYCC);
    EXPECT_EQ(image->size(), (zeSize{768, 512, 1, 3}));  // landscape whatever the rotation
    // The sizes of a pack are fixed and chosen with setCurrentImg. Overview images differ: there
    // setSize picks between two shapes.
    EXPECT_EQ(image->setSize({100, 100, 1, 3}), zeStatusNotChangeable);

    // Only what the pack can serve is offered (64Base has a test of its own).
    for (int i = 0; i < c.images; ++i) {
        SCOPED_TRACE("image " + std::to_string(i));
        ASSERT_EQ(image->setCurrentImg(i), zeStatusOk);
        ASSERT_EQ(image->resetCheck(), zeStatusOk);
        int w_ = resWidth(i), h = resHeight(i);
        EXPECT_EQ(image->size(), (zeSize{w_, h, 1, 3}));
        // Images 0 and 1 are a single page each; larger ones are cut into pages of 16 rows. Image
        // 3 thus has 512 / 16 = 32 pages of 768 * 16 * 3 = 36864 bytes.
        EXPECT_EQ(image->pageSize(), (zeSize{w_, i < 2 ? h : 16, 1, 3}));
        EXPECT_EQ(image->pageBytes(), size_t(w_) * image->pageSize().y * 3);
        int status;
        // pagesRead keeps counting over the life of the image, so only the difference is
        // meaningful. It shows that the cache works: no page is fetched twice while the picture is
        // read in sequence.
        uint64_t before = image->pagesRead();
        std::vector<uint8_t> got = readAll(*image, 16, &status);
        ASSERT_EQ(status, zeStatusOk);
        EXPECT_EQ(image->pagesRead() - before, uint64_t(i < 2 ? 1 : h / 16));
        // The 96 x 64 image is computed from the pack's bytes at 8192, where the Base/16 picture
        // starts, so it is checked against that derivation. The continue skips the reference,
        // toolkit and rectangle checks.
        if (i == 0) {
            EXPECT_EQ(got, small96x64(w.pack.bytes, 8192));
            continue;
        }
        std::vector<uint8_t> want = interleaved(w.pack.reference[i]);
        EXPECT_TRUE(got == want) << "differs from the reference";
        EXPECT_TRUE(got == toolkitPicture(w.path, i)) << "differs from the toolkit's block";
        // A rectangle across page boundaries, from the cache or fresh pages.
        int x0 = w_ / 3 + 1, y0 = std::min(h - 40, 13), nx = w_ / 3, ny = std::min(40, h - y0);
        std::vector<uint8_t> tile(size_t(nx) * ny * 3);
        // In image 3 the rectangle starts at column 257, row 13 and is 256 x 40, so its rows 13 to
        // 52 touch four pages, the first and last only in part.
        ASSERT_EQ(image->getTile(x0, y0, nx, ny, tile.data()), zeStatusOk);
        // Tile rows are packed without gaps, while the same row in the full picture starts at (y0
        // + r) * w_ + x0 pixels. For image 3 and r = 0 that is 13 * 768 + 257 = 10241, or byte
        // 30723.
        for (int r = 0; r < ny; ++r)
            ASSERT_TRUE(std::equal(tile.begin() + size_t(r) * nx * 3, tile.begin() + size_t(r + 1) * nx * 3,
                                   want.begin() + (size_t(y0 + r) * w_ + x0) * 3))
                << "tile row " << r;
    }
    // Every start of file access during the reads must have been matched by its end, leaving the
    // nesting depth at zero.
    if (image->fileIODepth() != 0) ADD_FAILURE() << "file access left open";
}

// The image count is the highest stored resolution plus one. An extension adds nothing to packs
// that stop at Base or 4Base, as the last two cases show; with 16Base present it adds a seventh
// image, tested separately. Test names use the index because GoogleTest allows no spaces or commas
// in them.
INSTANTIATE_TEST_SUITE_P(
    Packs, HostImagePack,
    ::testing::Values(PackCase{"Base only", {3, 0, false}, 4, zeOrientStored},
                      PackCase{"4Base, rotation 1", {4, 1, false}, 5, zeOrientCounter},
                      PackCase{"16Base, rotation 3", {5, 3, false}, 6, zeOrientClockwise},
                      PackCase{"Base only with extension", {3, 2, true}, 4, zeOrientHalfTurn},
                      PackCase{"4Base with extension", {4, 0, true}, 5, zeOrientStored}),
    [](const ::testing::TestParamInfo<PackCase> &info) { return "pack" + std::to_string(info.index); });

TEST(HostImagePackExtension, SixtyFourBaseBandsAreSixteenBaseInterpolated) {
    const WrittenPack &w = written({5, 0, true});
    ImagePtr image = open(w.path);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->numImages(), 7);
    ASSERT_EQ(image->setCurrentImg(6), zeStatusOk);
    ASSERT_EQ(image->resetCheck(), zeStatusOk);
    ASSERT_EQ(image->size(), (zeSize{6144, 4096, 1, 3}));
    std::vector<uint8_t> want = interleaved(w.pack.reference[6]);
    // Reads the first, a middle and the last 16-row band (4080 + 16 = 4096) rather than the whole
    // picture of about 75 million bytes.
    for (int y : {0, 2048, 4080}) {
        std::vector<uint8_t> band(size_t(6144) * 16 * 3);
        ASSERT_EQ(image->getTile(0, y, 6144, 16, band.data()), zeStatusOk) << y;
        EXPECT_TRUE(band == rows(want, 6144, y, y + 16)) << "band at row " << y;
    }
}

// ---- overview packs

struct OverviewFile {
    std::vector<uint8_t> bytes;
    std::string path;
};

const OverviewFile &handMade() {
    static OverviewFile f = [] {
        // Thumbnails 0 to 3 get the rotation equal to their index and the other 36 get none, which
        // lets the tests derive the expected orientation from the index.
        std::vector<int> rotations(40, 0);
        rotations[1] = 1;
        rotations[2] = 2;
        rotations[3] = 3;
        OverviewFile o{handOverview(40, rotations), {}};
        o.path = writeTo(scratch(), "ov/overview.pcd", o.bytes);
        return o;
    }();
    return f;
}

TEST(HostOverview, ThumbnailsInBothShapes) {
    const OverviewFile &f = handMade();
    ImagePtr image = open(f.path);
    ASSERT_TRUE(image);
    EXPECT_STREQ(image->getClassName(0), "zePCDOImg");
    EXPECT_STREQ(image->getDefaultDescription(), "Photo CD Overview");
    EXPECT_EQ(image->formatName(), "PhotoCDO");
    EXPECT_EQ(image->numImages(), 40);
    EXPECT_EQ(image->currentImg(), 0);
    EXPECT_EQ(image->size(), (zeSize{192, 128, 1, 3}));
    EXPECT_EQ(image->pageSize(), (zeSize{192, 128, 1, 3}));
    EXPECT_EQ(image->colorModel(), zeModelPhotoYCC);

    // Indexed by rotation code. Thumbnail 39 falls back to entry 0 below because its rotation is
    // zero.
    const int orientations[4] = {zeOrientStored, zeOrientCounter, zeOrientHalfTurn, zeOrientClockwise};
    for (int i : {0, 1, 2, 3, 39}) {
        SCOPED_TRACE("thumbnail " + std::to_string(i));
        ASSERT_EQ(image->setCurrentImg(i), zeStatusOk);
        // A request need not match exactly: 192 x 200 settles on 192 x 128, and 100 x 100 on 96 x
        // 64. Setting it on each pass keeps the result independent of the small size chosen by the
        // pass before.
        ASSERT_EQ(image->setSize({192, 200, 1, 3}), zeStatusOk);
        ASSERT_EQ(image->resetCheck(), zeStatusOk);
        EXPECT_EQ(image->orientation(), orientations[i < 4 ? i : 0]);
        EXPECT_EQ(image->size(), (zeSize{192, 128, 1, 3}));
        int status;
        // Thumbnails follow each other at a fixed step of 36864 bytes, so number 39 begins at
        // 10240 + 39 * 36864 = 1447936. Both shapes are derived from the same stored bytes.
        size_t at = 10240 + size_t(i) * 36864;
        EXPECT_EQ(readAll(*image, 128, &status), big192x128(f.bytes, at));
        EXPECT_EQ(status, zeStatusOk);
        ASSERT_EQ(image->setSize({100, 100, 1, 3}), zeStatusOk);
        ASSERT_EQ(image->resetCheck(), zeStatusOk);
        EXPECT_EQ(image->size(), (zeSize{96, 64, 1, 3}));
        EXPECT_EQ(image->pageBytes(), size_t(96 * 64 * 3));
        EXPECT_EQ(readAll(*image, 7, &status), small96x64(f.bytes, at));
        EXPECT_EQ(status, zeStatusOk);
    }
}

TEST(HostOverview, WriterPackMatchesItsThumbnails) {
    pcdtest::OverviewOptions o;
    o.count = 5;
    o.rotations = {0, 3, 1, 0, 2};
    pcdtest::Overview ov = pcdtest::makeOverviewPack(o);
    std::string path = writeTo(scratch(), "wov/overview.pcd", ov.bytes);
    ImagePtr image = open(path);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->numImages(), 5);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(image->setCurrentImg(i), zeStatusOk);
        ASSERT_EQ(image->resetCheck(), zeStatusOk);
        int status;
        std::vector<uint8_t> got = readAll(*image, 128, &status);
        ASSERT_EQ(status, zeStatusOk);
        const pcdtest::Planes &t = ov.thumbnails[i];
        // Luminance as stored; chroma on its sites (even rows and columns) as stored.
        for (int r = 0; r < 128; ++r)
            for (int x = 0; x < 192; ++x) {
                // Pixels are three interleaved bytes: row 2, column 4 has its luminance at (2 *
                // 192 + 4) * 3 = 1164 and its chroma at 1165 and 1166. ASSERT stops at the first
                // mismatch instead of reporting thousands.
                ASSERT_EQ(got[(r * 192 + x) * 3], t.at(0, r, x)) << i << " " << r << "," << x;
                if (r % 2 == 0 && x % 2 == 0) {
                    ASSERT_EQ(got[(r * 192 + x) * 3 + 1], t.at(1, r, x)) << i << " " << r << "," << x;
                    ASSERT_EQ(got[(r * 192 + x) * 3 + 2], t.at(2, r, x)) << i << " " << r << "," << x;
                }
            }
        // Covers the chroma between the stored sites as well, which the loops above leave out.
        EXPECT_EQ(got, big192x128(ov.bytes, 10240 + size_t(i) * 36864));
    }
}

// ---- the open dispatch

TEST(HostOpenDispatch, NameChoosesTheClassAndEitherFallsBack) {
    const WrittenPack &pack = written({3, 0, false});
    const OverviewFile &ov = handMade();
    struct Case {
        const char *name;
        bool overviewContent;
        const char *expectClass;
    } cases[] = {
        {"overview.pcd", true, "zePCDOImg"},
        {"a/overview.pcd", false, "zePCDImg"},  // named like an overview, is a pack
        {"myoverview.pcd", true, "zePCDOImg"},
        {"OVERVIEW.PCD", true, "zePCDOImg"},    // pack class first, then the overview class
        {"img0002.pcd", true, "zePCDOImg"},
        {"b/img0003.pcd", false, "zePCDImg"},
    };
    pcdtest::TempDir dir;
    for (const Case &c : cases) {
        // The expected class follows the content in every row of the table. The name can only
        // decide which class is tried first, so a misleading name must still end at the right one.
        std::string path = writeTo(dir, c.name, c.overviewContent ? ov.bytes : pack.pack.bytes);
        ImagePtr image = open(path);
        ASSERT_TRUE(image) << c.name;
        EXPECT_STREQ(image->getClassName(0), c.expectClass) << c.name;
        EXPECT_STREQ(image->getClassName(1), "zeFileImg");
        EXPECT_TRUE(image->derivesFrom(&zeMemCacheImg::classRecord));
    }
}

TEST(HostOpenDispatch, RefusesWritingCreatingAndNonsense) {
    const WrittenPack &pack = written({3, 0, false});
    const OverviewFile &ov = handMade();
    zeFileFormat *format = host().find("PhotoCD");
    ASSERT_NE(format, nullptr);
    zeSize size{768, 512, 1, 3};
    for (const std::string &path : {pack.path, ov.path}) {
        // Refusal must leave the file untouched: these are the cached packs, and a "w" that
        // emptied them would break the tests that reuse them.
        EXPECT_EQ(format->openFile(path.c_str(), "w", nullptr, 2, 1, nullptr), nullptr) << path;
        EXPECT_EQ(format->openFile(path.c_str(), "r+", nullptr, 2, 1, nullptr), nullptr) << path;
        // Passing a size asks for creation, and is refused even with mode "r" and with the pack's
        // true Base size.
        EXPECT_EQ(format->openFile(path.c_str(), "r", &size, 2, 1, nullptr), nullptr) << path;
        EXPECT_EQ(format->openFile(path.c_str(), nullptr, nullptr, 2, 1, nullptr), nullptr) << path;
    }
    EXPECT_EQ(format->openFile(nullptr, "r", nullptr, 2, 1, nullptr), nullptr);
    pcdtest::TempDir dir;
    std::string created = dir.path + "/new.pcd";
    EXPECT_EQ(format->openFile(created.c_str(), "r", &size, 2, 1, nullptr), nullptr);
    // access returns zero for an existing file, so a nonzero result proves that the refused
    // creation left nothing behind.
    EXPECT_NE(access(created.c_str(), F_OK), 0) << "a file was created";
}

// ---- bad files through the host

TEST(HostBadFiles, RefusedAtOpenWithoutHarm) {
    const WrittenPack &pack = written({3, 0, false});
    std::vector<uint8_t> junk(50000);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 131 + 7);
    std::vector<uint8_t> headerOnly = pack.pack.bytes;
    pcdtest::truncateAt(headerOnly, 2000);
    std::vector<uint8_t> shortOverview = handOverview(3);
    pcdtest::truncateAt(shortOverview, 1500);
    std::vector<uint8_t> hugeCount = handOverview(1);
    // Bytes 10 and 11 hold the thumbnail count, high byte first: this makes it 65535, far more
    // than the file contains. Clearing byte 11 of a one-thumbnail file below makes it zero.
    hugeCount[10] = 0xFF;
    hugeCount[11] = 0xFF;
    std::vector<uint8_t> noThumbnails = handOverview(1);
    noThumbnails[11] = 0;
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {{"junk.pcd", junk},           {"empty.pcd", {}},
                 {"short.pcd", headerOnly},    {"x/overview.pcd", shortOverview},
                 {"y/overview.pcd", hugeCount}, {"z/overview.pcd", noThumbnails},
                 {"over/overview.pcd", junk}};
    pcdtest::TempDir dir;
    for (const Case &c : cases) {
        std::string path = writeTo(dir, c.name, c.bytes);
        int status = 0;
        // Calls the registry directly because the open() helper drops the status.
        ImagePtr image(host().openImage(path.c_str(), "r", &status));
        EXPECT_FALSE(image) << c.name;
        EXPECT_EQ(status, zeStatusOpenFailed) << c.name;
    }
    EXPECT_FALSE(open(dir.path + "/missing.pcd"));
    EXPECT_FALSE(open(dir.path + "/missing/overview.pcd"));
}

TEST(HostBadFiles, PagesOfATruncatedFileFailAndAreReported) {
    const WrittenPack &pack = written({3, 0, false});
    std::vector<uint8_t> cut = pack.pack.bytes;
    // 8192 + 20000 keeps the header, so the open succeeds, but leaves only 104 whole rows of 192
    // bytes in the first plane. The last row of every image, including the 96 x 64 one made from
    // the same plane, is therefore out of reach.
    pcdtest::truncateAt(cut, 8192 + 20000);  // inside the Base/16 plane
    std::vector<uint8_t> ovCut = handOverview(4, {}, 2);  // thumbnails 2 and 3 missing
    pcdtest::TempDir dir;
    ImagePtr image = open(writeTo(dir, "img0009.pcd", cut));
    ASSERT_TRUE(image);
    std::vector<uint8_t> buf(768 * 512 * 3);
    for (int i : {0, 1, 2, 3}) {
        SCOPED_TRACE(i);
        ASSERT_EQ(image->setCurrentImg(i), zeStatusOk);
        ASSERT_EQ(image->resetCheck(), zeStatusOk);
        EXPECT_EQ(image->getTile(0, image->size().y - 1, image->size().x, 1, buf.data()), zeStatusPageFailed);
        EXPECT_EQ(image->fileIODepth(), 0);
    }
    ImagePtr ov = open(writeTo(dir, "o/overview.pcd", ovCut));
    ASSERT_TRUE(ov);
    EXPECT_EQ(ov->getTile(0, 0, 192, 128, buf.data()), zeStatusOk);
    ASSERT_EQ(ov->setCurrentImg(3), zeStatusOk);
    EXPECT_EQ(ov->getTile(0, 0, 192, 128, buf.data()), zeStatusPageFailed);
    // A failed page is reported by the return value of getTile alone; the image's own status stays
    // good.
    EXPECT_EQ(ov->status(), zeStatusOk);
}

// ---- the zeinfo command

std::string run(const std::string &command, int *exitCode) {
    std::string out;
    // popen captures standard output only, so error messages are merged into it for the callers'
    // text checks.
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // Called after reading to the end of the output, so the command is never cut off by a closed
    // pipe. The result is a wait status, not an exit code, and has to be unpacked; death by signal
    // becomes -1.
    int rc = pclose(p);
    *exitCode = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

TEST(HostCommand, DescribesAndDumps) {
    const WrittenPack &pack = written({4, 1, false});
    const OverviewFile &ov = handMade();
    int rc = 0;
    std::string out = run(std::string(ZE_TEST_ZEINFO) + " '" + pack.path + "' '" + ov.path + "'", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("format PhotoCD, 5 images"), std::string::npos) << out;
    EXPECT_NE(out.find("image 4: size 1536x1024x1x3, page 1536x16x1x3 (73728 bytes), orientation 8 (turn "
                       "counter-clockwise to stand upright), data type 2, channel order 1, colour model 12 "
                       "(PhotoYCC)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("format PhotoCDO, 40 images"), std::string::npos) << out;

    pcdtest::TempDir dir;
    std::string pam = dir.path + "/out.pam";
    out = run(std::string(ZE_TEST_ZEINFO) + " --dump 2 '" + pam + "' '" + pack.path + "'", &rc);
    ASSERT_EQ(rc, 0) << out;
    FILE *f = fopen(pam.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bytes;
    int ch;
    while ((ch = fgetc(f)) != EOF) bytes.push_back(uint8_t(ch));
    fclose(f);
    std::string header = "P7\nWIDTH 384\nHEIGHT 256\nDEPTH 3\nMAXVAL 255\nTUPLTYPE PHOTOYCC\nENDHDR\n";
    ASSERT_GT(bytes.size(), header.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + header.size()), header);
    // What follows the header must be exactly the 384 * 256 * 3 = 294912 interleaved bytes of
    // image 2; a missing or extra byte fails the comparison too.
    EXPECT_TRUE(std::vector<uint8_t>(bytes.begin() + header.size(), bytes.end()) ==
                interleaved(pack.pack.reference[2]));

    // The pack has images 0 to 4, so 9 is out of range. Failures to serve a request exit with 1,
    // whereas the misspelt option at the end exits with 2.
    out = run(std::string(ZE_TEST_ZEINFO) + " --dump 9 '" + pam + "' '" + pack.path + "'", &rc);
    EXPECT_EQ(rc, 1) << out;
    std::vector<uint8_t> cut = pack.pack.bytes;
    pcdtest::truncateAt(cut, 300000);  // inside the Base plane
    std::string cutPath = writeTo(dir, "img0002.pcd", cut);
    out = run(std::string(ZE_TEST_ZEINFO) + " --dump 3 '" + pam + "' '" + cutPath + "'", &rc);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find(zeStatusText(zeStatusPageFailed)), std::string::npos) << out;
    out = run(std::string(ZE_TEST_ZEINFO) + " '" + dir.path + "/none.pcd'", &rc);
    EXPECT_EQ(rc, 1) << out;
    // The assignment in front of the command applies to that one process. The directory holds a
    // dump and a cut pack but no module, so nothing can be registered.
    out = run("ZE_MODULE_PATH=" + dir.path + " " + ZE_TEST_ZEINFO + " '" + pack.path + "'", &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("no format modules"), std::string::npos) << out;
    out = run(std::string(ZE_TEST_ZEINFO) + " --help", &rc);
    EXPECT_EQ(rc, 0);
    // rfind with start position 0 can match only at the beginning, which makes this a test for a
    // prefix.
    EXPECT_EQ(out.rfind("usage: zeinfo FILE...\n", 0), 0u) << out;
    out = run(std::string(ZE_TEST_ZEINFO) + " --hlep", &rc);
    EXPECT_EQ(rc, 2);
    EXPECT_NE(out.find("unknown option --hlep"), std::string::npos) << out;
}

}  // namespace
