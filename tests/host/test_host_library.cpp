// The host library alone: class records, attribute requests, the page
// cache and tile reads over a synthetic image class, and the format
// registry with modules it must skip.
#include "ze/zeFileFormat.h"
#include "ze/zeImage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Sample k of pixel (x, y) of image `img` in the pattern images.
uint8_t sampleAt(int img, int x, int y, int k) { return uint8_t(x * 7 + y * 13 + k * 101 + img * 29); }

// Byte of sample k of page pixel (i, j) by channel order: the layout every
// class fills its pages in.
size_t pageOffset(int order, int i, int j, int k, int nx, int ny, int c) {
    // For a 16x10 page of 3 channels, pixel (5, 2), sample 1: line order gives (2 * 3 + 1) * 16 +
    // 5 = 117, plane order (1 * 10 + 2) * 16 + 5 = 197, interleaved (2 * 16 + 5) * 3 + 1 = 112. nx
    // and ny are those of the page at hand, so an edge page is packed without padding.
    if (order == zeOrderLine) return (size_t(j) * c + k) * nx + i;
    if (order == zeOrderPlanes) return (size_t(k) * ny + j) * nx + i;
    return (size_t(j) * nx + i) * c + k;
}

// A file image whose pages are computed; it counts and can fail page reads.
class PatternImg : public zeFileImg {
public:
    PatternImg(zeSize size, zeSize page, int order, int images = 2) {
        numImages_ = images;
        changeable_ = zeAttrCurrentImg | zeAttrChannelOrder;
        // Starting from -1 makes the request for image 0 a real change, since asking for the value
        // already held is no request. numImages_ and changeable_ are set first because
        // setCurrentImg checks against them.
        currentImg_ = -1;
        setCurrentImg(0);
        size_ = size;
        pageSize_ = page;
        pageBytes_ = size_t(page.x) * page.y * page.c;
        channelOrder_ = order;
    }
    ~PatternImg() override { *destroyed = true; }
    // The access is closed before the failure return, so fileIODepth() comes back to 0 for a
    // failed page too. calls counts failed reads as well as good ones.
    int getPage(void *buffer, zePgCB *pcb) override {
        ++calls;
        beginFileIO();
        bool fail = pcb->y / pageSize_.y == failPageRow;
        endFileIO();
        if (fail) return zeStatusPageFailed;
        auto *out = static_cast<uint8_t *>(buffer);
        for (int j = 0; j < pcb->ny; ++j)
            for (int i = 0; i < pcb->nx; ++i)
                for (int k = 0; k < size_.c; ++k)
                    out[pageOffset(channelOrder_, i, j, k, pcb->nx, pcb->ny, size_.c)] =
                        sampleAt(currentImg_, pcb->x + i, pcb->y + j, k);
        return zeStatusOk;
    }
    int calls = 0;
    // Row of pages whose reads fail; page rows count from 0, so -1 matches none.
    int failPageRow = -1;
    bool sink = false;
    bool *destroyed = &sink;
};

std::vector<uint8_t> expectedTile(int img, int x, int y, int nx, int ny, int c) {
    std::vector<uint8_t> v;
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i)
            for (int k = 0; k < c; ++k) v.push_back(sampleAt(img, x + i, y + j, k));
    return v;
}

TEST(HostClassRecords, ChainsAndLookups) {
    struct Case {
        const zeClassList *record;
        int index;
        const char *name;
    } cases[] = {
        {&zeFileImg::classRecord, 0, "zeFileImg"},     {&zeFileImg::classRecord, 1, "zeMemCacheImg"},
        {&zeFileImg::classRecord, 2, "zeImage"},       {&zeFileImg::classRecord, 3, nullptr},
        {&zeFileImg::classRecord, -1, nullptr},        {&zeImage::classRecord, 0, "zeImage"},
    };
    for (const Case &c : cases) {
        // By index, find returns the name at that step of the chain, or null for a negative index
        // or one past the root. By record, as used below, it tells whether a class is an ancestor;
        // it does not look downwards, so zeImage does not find zeFileImg.
        const char *got = c.record->find(c.index);
        if (c.name == nullptr)
            EXPECT_EQ(got, nullptr) << c.index;
        else
            EXPECT_STREQ(got, c.name) << c.index;
    }
    EXPECT_TRUE(zeFileImg::classRecord.find(&zeImage::classRecord));
    EXPECT_FALSE(zeImage::classRecord.find(&zeFileImg::classRecord));
    EXPECT_FALSE(zeFileImg::classRecord.find(&zeFileFormat::classRecord));
}

TEST(HostClassRecords, OperationsDispatchThroughTheBase) {
    bool destroyed = false;
    // PatternImg has no class record of its own, so the object answers as zeFileImg. Deleting
    // through the zeImage pointer reaches ~PatternImg because the base destructor is virtual.
    zeImage *image = new PatternImg({8, 8, 1, 1}, {8, 8, 1, 1}, zeOrderInterleaved);
    static_cast<PatternImg *>(image)->destroyed = &destroyed;
    EXPECT_STREQ(image->getClassName(0), "zeFileImg");
    EXPECT_EQ(image->getClassId(), &zeFileImg::classRecord);
    EXPECT_TRUE(image->hasPages());
    EXPECT_EQ(image->resetCheck(), zeStatusOk);
    uint8_t px = 0;
    EXPECT_EQ(image->getTile(3, 2, 1, 1, &px), zeStatusOk);  // reaches the subclass's getPage
    EXPECT_EQ(px, sampleAt(0, 3, 2, 0));
    delete image;
    EXPECT_TRUE(destroyed);
}

TEST(HostValues, DataSizes) {
    struct Case {
        int type;
        size_t samples, bytes;
    } cases[] = {{zeDataByte, 9, 9}, {zeDataShort, 9, 18}, {zeDataFloat, 3, 12},
                 {zeDataBit, 9, 2},  {zeDataBit, 8, 1},    {99, 5, 0}};
    for (const Case &c : cases) EXPECT_EQ(zeDataSize(c.type, c.samples), c.bytes) << c.type;
    EXPECT_STRNE(zeStatusText(zeStatusReadOnly), zeStatusText(zeStatusOk));
}

TEST(HostAttributes, RequestsHonourTheChangeableWord) {
    PatternImg image({20, 10, 1, 3}, {20, 4, 1, 3}, zeOrderInterleaved, 3);
    ASSERT_EQ(image.resetCheck(), zeStatusOk);
    EXPECT_EQ(image.pending(), 0u);
    EXPECT_EQ(image.setCurrentImg(3), zeStatusBadArgument);
    EXPECT_EQ(image.setCurrentImg(-1), zeStatusBadArgument);
    EXPECT_EQ(image.currentImg(), 0);
    EXPECT_EQ(image.setCurrentImg(2), zeStatusOk);
    EXPECT_EQ(image.pending(), uint32_t(zeAttrCurrentImg));
    EXPECT_EQ(image.setSize({40, 10, 1, 3}), zeStatusNotChangeable);  // size is not offered
    // A zero width is a bad argument even though size is not changeable, so the values are checked
    // before the changeable word.
    EXPECT_EQ(image.setSize({0, 10, 1, 3}), zeStatusBadArgument);
    EXPECT_EQ(image.setSize({20, 10, 1, 3}), zeStatusOk);  // no change asked
    EXPECT_EQ(image.setChannelOrder(3), zeStatusBadArgument);
    EXPECT_EQ(image.setChannelOrder(zeOrderPlanes), zeStatusOk);
    EXPECT_EQ(image.resetCheck(), zeStatusOk);
    EXPECT_EQ(image.pending(), 0u);
}

struct TileCase {
    const char *what;
    zeSize size, page;
    int order;
    int x, y, nx, ny;
};

std::ostream &operator<<(std::ostream &os, const TileCase &c) { return os << c.what; }

class HostTiles : public ::testing::TestWithParam<TileCase> {};

TEST_P(HostTiles, AssembledFromPagesInEveryOrder) {
    const TileCase &t = GetParam();
    PatternImg image(t.size, t.page, t.order);
    ASSERT_EQ(image.resetCheck(), zeStatusOk);
    // One byte more than the tile needs, filled with 0xEE: if getTile writes past the end, the
    // guard changes. It is popped before the contents are compared.
    std::vector<uint8_t> got(size_t(t.nx) * t.ny * t.size.c + 1, 0xEE);
    ASSERT_EQ(image.getTile(t.x, t.y, t.nx, t.ny, got.data()), zeStatusOk);
    EXPECT_EQ(got.back(), 0xEE) << "wrote past the tile";
    got.pop_back();
    EXPECT_EQ(got, expectedTile(0, t.x, t.y, t.nx, t.ny, t.size.c));
    EXPECT_EQ(image.fileIODepth(), 0);
}

// A 50x37 image in 16x10 pages has a last column 2 pixels wide and a last row 7 high, so edge
// pages are short in both directions. The 30x25 rectangle at (13, 7) ends at x 42 and y 31,
// touching page columns 0 to 2 and rows 0 to 3. Names are built from the index because googletest
// allows no spaces in them.
INSTANTIATE_TEST_SUITE_P(
    Shapes, HostTiles,
    ::testing::Values(
        TileCase{"whole image, one page", {12, 9, 1, 3}, {12, 9, 1, 3}, 1, 0, 0, 12, 9},
        TileCase{"edge pages smaller", {50, 37, 1, 3}, {16, 10, 1, 3}, 1, 0, 0, 50, 37},
        TileCase{"inner rectangle across pages", {50, 37, 1, 3}, {16, 10, 1, 3}, 1, 13, 7, 30, 25},
        TileCase{"one pixel in an edge page", {50, 37, 1, 3}, {16, 10, 1, 3}, 1, 49, 36, 1, 1},
        TileCase{"line order, edge pages", {50, 37, 1, 3}, {16, 10, 1, 3}, 2, 5, 3, 44, 34},
        TileCase{"plane order, edge pages", {50, 37, 1, 3}, {16, 10, 1, 3}, 4, 5, 3, 44, 34},
        TileCase{"plane order, full-width bands", {48, 40, 1, 3}, {48, 16, 1, 3}, 4, 0, 0, 48, 40},
        TileCase{"one channel", {30, 30, 1, 1}, {7, 7, 1, 1}, 1, 2, 2, 26, 27}),
    [](const ::testing::TestParamInfo<TileCase> &info) { return "case" + std::to_string(info.index); });

TEST(HostTileRequests, RefusedOutsideTheImage) {
    PatternImg image({20, 10, 1, 3}, {20, 4, 1, 3}, zeOrderInterleaved);
    std::vector<uint8_t> buf(20 * 10 * 3);
    // The last entry is about arithmetic: 0x7fffffff + 2 does not fit an int, so a bounds test
    // that adds x and nx would overflow instead of refusing.
    struct Case {
        int x, y, nx, ny;
    } bad[] = {{-1, 0, 1, 1}, {0, -1, 1, 1}, {20, 0, 1, 1}, {0, 9, 1, 2},
               {0, 0, -1, 1}, {19, 0, 2, 1}, {0, 0, 0x7fffffff, 1}, {0x7fffffff, 0, 2, 1}};
    for (const Case &c : bad)
        EXPECT_EQ(image.getTile(c.x, c.y, c.nx, c.ny, buf.data()), zeStatusBadArgument) << c.x << "," << c.y;
    EXPECT_EQ(image.getTile(0, 0, 1, 1, nullptr), zeStatusBadArgument);
    EXPECT_EQ(image.getSubTile3D(0, 0, 1, 1, 1, 1, buf.data()), zeStatusBadArgument);
    EXPECT_EQ(image.getTile(5, 5, 0, 0, buf.data()), zeStatusOk);
    EXPECT_EQ(image.calls, 0);
}

TEST(HostCache, StaysWithinItsLimitAndKeepsRecentPages) {
    PatternImg image({32, 64, 1, 3}, {32, 8, 1, 3}, zeOrderInterleaved);  // 8 pages
    // A page is 32 * 8 * 3 = 768 bytes, so the limit is 2314: three pages fit and a fourth, at
    // 3072, does not. The survivors are the last three read, 5, 6 and 7.
    image.setCacheLimit(3 * image.pageBytes() + 10);
    std::vector<uint8_t> buf(32 * 64 * 3);
    ASSERT_EQ(image.getTile(0, 0, 32, 64, buf.data()), zeStatusOk);
    EXPECT_EQ(image.calls, 8);
    EXPECT_LE(image.getCacheSize(), image.cacheLimit());
    EXPECT_EQ(image.listResident(nullptr, 0), 3);
    int resident[8];
    ASSERT_EQ(image.listResident(resident, 8), 3);
    EXPECT_EQ(std::vector<int>(resident, resident + 3), (std::vector<int>{5, 6, 7}));
    ASSERT_EQ(image.getTile(0, 56, 32, 8, buf.data()), zeStatusOk);  // page 7 is resident
    EXPECT_EQ(image.calls, 8);
    ASSERT_EQ(image.getTile(0, 0, 32, 8, buf.data()), zeStatusOk);   // page 0 is read again
    EXPECT_EQ(image.calls, 9);
    image.setCacheLimit(0);  // a page in use is still served
    ASSERT_EQ(image.getTile(0, 16, 32, 20, buf.data()), zeStatusOk);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 32 * 20 * 3), expectedTile(0, 0, 16, 32, 20, 3));
    EXPECT_EQ(image.flush(), zeStatusOk);
    EXPECT_EQ(image.getCacheSize(), 0u);
}

TEST(HostCache, PinnedPagesSurviveEviction) {
    PatternImg image({16, 64, 1, 1}, {16, 8, 1, 1}, zeOrderInterleaved);
    image.setCacheLimit(image.pageBytes());
    // The limit is one page, yet two are pinned: pins take precedence over the limit. The full
    // read then passes all eight pages, and reading rows 0 to 15 again must add no getPage call.
    ASSERT_EQ(image.lockPageSet(0, 0, 16, 16), zeStatusOk);  // pages 0 and 1
    std::vector<uint8_t> buf(16 * 64);
    ASSERT_EQ(image.getTile(0, 0, 16, 64, buf.data()), zeStatusOk);
    EXPECT_EQ(buf, expectedTile(0, 0, 0, 16, 64, 1));
    int calls = image.calls;
    ASSERT_EQ(image.getTile(0, 0, 16, 16, buf.data()), zeStatusOk);
    EXPECT_EQ(image.calls, calls);
    void *page = nullptr;
    zePgCB pcb;
    // Row 20 is in page 2, which starts at row 16, so the pixel sits at (20 - 16) * 16 + 3 = 67 in
    // the page. This call pins that page too.
    ASSERT_EQ(image.lockTile3D(3, 20, 0, &page, &pcb), zeStatusOk);
    EXPECT_EQ(pcb.y, 16);
    EXPECT_EQ(static_cast<uint8_t *>(page)[4 * 16 + 3], sampleAt(0, 3, 20, 0));
    // Rows 0 to 23 cover pages 0, 1 and 2, so this one call releases the pins of both lockPageSet
    // and lockTile3D; after that the cache can shrink back to its one-page limit.
    EXPECT_EQ(image.unlockPageSet(0, 0, 16, 24), zeStatusOk);
    EXPECT_LE(image.getCacheSize(), image.pageBytes());
}

TEST(HostCache, FailedPageIsReportedAndNotKept) {
    PatternImg image({16, 32, 1, 3}, {16, 8, 1, 3}, zeOrderInterleaved);
    image.failPageRow = 2;
    std::vector<uint8_t> buf(16 * 32 * 3);
    EXPECT_EQ(image.getTile(0, 0, 16, 32, buf.data()), zeStatusPageFailed);
    EXPECT_EQ(image.getTile(0, 18, 1, 1, buf.data()), zeStatusPageFailed);
    EXPECT_EQ(image.lockPageSet(0, 0, 16, 32), zeStatusPageFailed);
    EXPECT_EQ(image.fileIODepth(), 0);
    image.failPageRow = -1;
    int calls = image.calls;
    ASSERT_EQ(image.getTile(0, 16, 16, 8, buf.data()), zeStatusOk);
    EXPECT_EQ(image.calls, calls + 1);
    EXPECT_EQ(image.status(), zeStatusOk);  // the image stays usable
    // The failed lockPageSet pinned nothing.
    image.setCacheLimit(0);
    ASSERT_EQ(image.getTile(0, 0, 16, 8, buf.data()), zeStatusOk);
    // Pages 0 and 1 come before the failing one, so pins left on them would keep at least two
    // pages resident despite the limit of 0.
    EXPECT_LE(image.listResident(nullptr, 0), 1);
}

TEST(HostCache, ChangingTheImageDropsItsPages) {
    PatternImg image({10, 10, 1, 3}, {10, 5, 1, 3}, zeOrderInterleaved, 2);
    std::vector<uint8_t> buf(10 * 10 * 3);
    ASSERT_EQ(image.getTile(0, 0, 10, 10, buf.data()), zeStatusOk);
    // Page numbers are the same for both images, so pages of image 0 left in the cache would be
    // served as image 1.
    ASSERT_EQ(image.setCurrentImg(1), zeStatusOk);
    ASSERT_EQ(image.getTile(0, 0, 10, 10, buf.data()), zeStatusOk);  // applies the change first
    EXPECT_EQ(buf, expectedTile(1, 0, 0, 10, 10, 3));
    double s[3];
    // Coordinates go to the nearest pixel: (2.4, 6.6) is pixel (2, 7), whose sample 2 in image 1
    // is 14 + 91 + 202 + 29 = 336, stored as 80. Below, u = 1.0 means the last column, 9, and an x
    // of -0.6 rounds to -1 and is refused.
    ASSERT_EQ(image.evalXY(2.4, 6.6, s), zeStatusOk);
    EXPECT_EQ(s[2], sampleAt(1, 2, 7, 2));
    ASSERT_EQ(image.evalUV(1.0, 0.0, s), zeStatusOk);
    EXPECT_EQ(s[0], sampleAt(1, 9, 0, 0));
    EXPECT_EQ(image.evalXY(-0.6, 0, s), zeStatusBadArgument);
}

TEST(HostCache, BadPageGeometryMakesTheImageUnusable) {
    // The pages would hold 10 * 5 * 2 = 100 bytes while getPage writes size_.c = 3 samples a
    // pixel, 150 bytes, so the mismatch must be refused before a page is read.
    PatternImg image({10, 10, 1, 3}, {10, 5, 1, 2}, zeOrderInterleaved);  // page channels differ
    EXPECT_NE(image.resetCheck(), zeStatusOk);
    uint8_t buf[3];
    EXPECT_NE(image.getTile(0, 0, 1, 1, buf), zeStatusOk);
    EXPECT_EQ(image.calls, 0);
}

// ---- format registry

class CountingFormat : public zeFileFormat {
public:
    CountingFormat(const char *name, const char *ext, bool *deleted = nullptr)
        : zeFileFormat(name, ext), deleted_(deleted) {}
    ~CountingFormat() override {
        if (deleted_) *deleted_ = true;
    }
    // Keeps a copy of the name and opens nothing; the null return is what openImage turns into
    // zeStatusOpenFailed.
    zeFileImg *openFile(const char *name, const char *, const zeSize *, int, int, const zeSize *) override {
        lastName = name;
        return nullptr;
    }
    std::string lastName;

private:
    bool *deleted_;
};

TEST(HostRegistry, RegistersByNameAndExtension) {
    zeFormatRegistry registry;
    registry.setQuiet(true);
    bool dupDeleted = false, extDeleted = false, emptyDeleted = false;
    auto *fmt = new CountingFormat("Test", "tst");
    // registerFormat takes ownership either way: a refused format is deleted at once, so its
    // pointer must not be used afterwards. The refusals are a repeated name, an extension that
    // differs just in case, and an empty name; each leaves a message although the registry is
    // quiet.
    EXPECT_TRUE(registry.registerFormat(fmt));
    EXPECT_FALSE(registry.registerFormat(new CountingFormat("Test", "other", &dupDeleted)));
    EXPECT_FALSE(registry.registerFormat(new CountingFormat("Other", "TST", &extDeleted)));
    EXPECT_FALSE(registry.registerFormat(new CountingFormat("", "x", &emptyDeleted)));
    EXPECT_TRUE(dupDeleted && extDeleted && emptyDeleted);
    EXPECT_EQ(registry.messages().size(), 3u);
    EXPECT_EQ(registry.find("Test"), fmt);
    // The extension is what follows the last dot of the last path component, compared without
    // case: "dir.tst/file" has none, while ".tst" counts as one.
    struct Case {
        const char *file;
        bool found;
    } cases[] = {{"a.tst", true}, {"dir/A.TST", true}, {"a.tst.bak", false},
                 {"noext", false}, {"dir.tst/file", false}, {".tst", true}};
    for (const Case &c : cases) EXPECT_EQ(registry.findByExtension(c.file) != nullptr, c.found) << c.file;

    int status = 0;
    EXPECT_EQ(registry.openImage("x.unknown", "r", &status), nullptr);
    EXPECT_EQ(status, zeStatusNoFormat);
    EXPECT_EQ(registry.openImage("y.tst", "r", &status), nullptr);
    EXPECT_EQ(status, zeStatusOpenFailed);
    EXPECT_EQ(fmt->lastName, "y.tst");
    EXPECT_EQ(registry.openImage(nullptr, "r", &status), nullptr);
}

TEST(HostRegistry, SkipsModulesThatCannotServe) {
    char dir[] = "/tmp/zetestXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    auto copy = [&](const char *from, const std::string &to) {
        std::string cmd = std::string("cp '") + from + "' '" + d + "/" + to + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    };
    FILE *junk = std::fopen((d + "/junk.so").c_str(), "wb");
    ASSERT_NE(junk, nullptr);
    std::fputs("not a shared object", junk);
    std::fclose(junk);
    copy(ZE_TEST_NOENTRY, "noentry.so");
    copy(ZE_TEST_NULLFORMAT, "nullformat.so");
    FILE *other = std::fopen((d + "/readme.txt").c_str(), "wb");  // not a module: ignored
    std::fclose(other);

    zeFormatRegistry registry;
    registry.setQuiet(true);
    // The list is split at colons, and the empty entry in the middle is passed over without a
    // message.
    EXPECT_EQ(registry.loadModules(d + "::/nonexistent/zemodules"), 0);
    EXPECT_TRUE(registry.formats().empty());
    const auto &m = registry.messages();
    // Three modules and the missing directory give one message each, readme.txt none. The checks
    // by index need the modules taken in name order, which directory reads do not promise.
    ASSERT_EQ(m.size(), 4u);
    EXPECT_NE(m[0].find("junk.so"), std::string::npos);
    EXPECT_NE(m[0].find("cannot be loaded"), std::string::npos);
    EXPECT_NE(m[1].find("noentry.so"), std::string::npos);
    EXPECT_NE(m[1].find("no zeNewFileFormat"), std::string::npos);
    EXPECT_NE(m[2].find("nullformat.so"), std::string::npos);
    EXPECT_NE(m[3].find("/nonexistent/zemodules"), std::string::npos);
    std::system(("rm -rf '" + d + "'").c_str());
}

TEST(HostRegistry, ModuleDirectoryFromTheEnvironment) {
    const char *saved = std::getenv("ZE_MODULE_PATH");
    // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards
    // saved serves just as a flag, to tell a variable that was unset from one that was empty.
    std::string keep = saved ? saved : "";
    setenv("ZE_MODULE_PATH", "/x/y:/z", 1);
    EXPECT_EQ(zeFormatRegistry::moduleDirs(), "/x/y:/z");
    setenv("ZE_MODULE_PATH", "", 1);
    EXPECT_EQ(zeFormatRegistry::moduleDirs(), zeFormatRegistry::defaultModuleDir());
    EXPECT_NE(std::string(zeFormatRegistry::defaultModuleDir()).find("ze/modules"), std::string::npos);
    if (saved) setenv("ZE_MODULE_PATH", keep.c_str(), 1);
    else unsetenv("ZE_MODULE_PATH");
}

}  // namespace
