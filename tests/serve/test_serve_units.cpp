// The server's units without the network: the rules that turn request
// parameters into pixels, the cache's byte bound, paths kept inside a folder,
// the catalogue's bound.
#include "cache.h"
#include "catalog.h"
#include "iiif.h"
#include "pcdwriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pcdserve;

namespace {

// One row of the table: a request's four texts and what must come of them. In a refused row only
// the status is compared, so its zeros stand for nothing.
struct Case {
    const char *region, *size, *rotation, *qf;
    int status;                      // 0 accepted
    // The region is in source pixels; the output size is taken before any quarter turn, so a 2052
    // x 4096 region at "!90" keeps outW 2052. Regions are clipped to the picture: 6000 + 500 runs
    // past 6144, leaving 144. Fractions round to the nearest pixel: 33.3% of 6144 is 2045.95,
    // giving x 2046, and 3 x 2 fitted to a width of 1000 has height 666.67, giving 667.
    int x, y, w, h, outW, outH, transform;
};

// A 6144 x 4096 picture with the server's limits for it.
const Case kCases[] = {
    {"full", "max", "0", "default.jpg", 0, 0, 0, 6144, 4096, 6144, 4096, 0},
    {"square", "max", "90", "color.png", 0, 1024, 0, 4096, 4096, 4096, 4096, 7},
    {"6000,4000,500,500", "max", "0", "gray.tif", 0, 6000, 4000, 144, 96, 144, 96, 0},
    {"pct:50,50,50,50", "pct:25", "!0", "default.jpg", 0, 3072, 2048, 3072, 2048, 768, 512, 2},
    {"pct:33.3,0,33.4,100", "max", "!90", "default.jpg", 0, 2046, 0, 2052, 4096, 2052, 4096, 6},
    {"0,0,3,2", "!2,2", "180", "default.jpg", 0, 0, 0, 3, 2, 2, 1, 3},
    {"0,0,3,2", "^!1000,1000", "!180", "default.jpg", 0, 0, 0, 3, 2, 1000, 667, 1},
    {"0,0,100,100", "^max", "!270", "default.jpg", 0, 0, 0, 100, 100, 5016, 5016, 5},
    {"full", "1,", "270", "default.jpg", 0, 0, 0, 6144, 4096, 1, 1, 4},
    {"full", ",1", "0", "default.jpg", 0, 0, 0, 6144, 4096, 2, 1, 0},
    {"0,0,6144,1", "max", "0", "default.jpg", 0, 0, 0, 6144, 1, 6144, 1, 0},
    {"0,0,1,1", "pct:0.01", "0", "default.jpg", 400, 0, 0, 0, 0, 0, 0, 0},   // rounds to nothing
    {"full", "^9000,", "0", "default.jpg", 400, 0, 0, 0, 0, 0, 0, 0},        // beyond maxWidth
    {"full", "^8192,8192", "0", "default.jpg", 400, 0, 0, 0, 0, 0, 0, 0},    // beyond maxArea
    {"6144,0,1,1", "max", "0", "default.jpg", 400, 0, 0, 0, 0, 0, 0, 0},     // outside
    {"pct:99.99,0,0.001,1", "max", "0", "default.jpg", 400, 0, 0, 0, 0, 0, 0, 0},  // rounds to nothing
    {"full", "max", "360", "default.jpg", 0, 0, 0, 6144, 4096, 6144, 4096, 0},
    {"full", "max", "90.0", "default.jpg", 0, 0, 0, 6144, 4096, 6144, 4096, 7},
    {"full", "max", "0", "default.gif", 400, 0, 0, 0, 0, 0, 0, 0},          // not offered
    {"pct:.5,0,99.5,100", "pct:.5", "0", "default.jpg", 0, 31, 0, 6113, 4096, 31, 20, 0},
    {"full", "max", "0", "default.", 400, 0, 0, 0, 0, 0, 0, 0},
    {"full", "max", "0", ".jpg", 400, 0, 0, 0, 0, 0, 0, 0},
    {"1,2,3", "max", "0", "default.jpg", 400, 0, 0, 0, 0, 0, 0, 0},
    {"1,2,3,4,5", "max", "0", "default.jpg", 400, 0, 0, 0, 0, 0, 0, 0},
    {"+1,2,3,4", "max", "0", "default.jpg", 400, 0, 0, 0, 0, 0, 0, 0},
    {"1 ,2,3,4", "max", "0", "default.jpg", 400, 0, 0, 0, 0, 0, 0, 0},
    {"pct:5.,0,1,1", "max", "0", "default.jpg", 400, 0, 0, 0, 0, 0, 0, 0},
    {"pct:.,0,1,1", "max", "0", "default.jpg", 400, 0, 0, 0, 0, 0, 0, 0},
    {"full", "!,5", "0", "default.jpg", 400, 0, 0, 0, 0, 0, 0, 0},
};

TEST(Params, ResolveTable) {
    Limits limits;
    // The picture's own area, 25,165,824 pixels. It decides the "^max" row: 5016 squared still
    // fits, 5017 squared does not.
    limits.maxArea = 6144LL * 4096;
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.region) + "/" + c.size + "/" + c.rotation + "/" + c.qf);
        Params p;
        Plan plan;
        Refusal r = parseParams(c.region, c.size, c.rotation, c.qf, p);
        // A refusal can come from either stage: malformed text from parsing, or a well-formed
        // request that does not suit this picture. Resolving runs only on parameters that parsed.
        if (r.status == 0) r = resolve(p, 6144, 4096, limits, plan);
        // The assertion ends the whole test at the first wrong status, because the plan's fields
        // may not be compared after an unexpected refusal. The trace names the row.
        ASSERT_EQ(r.status, c.status) << r.reason;
        if (c.status != 0) continue;
        EXPECT_EQ(plan.x, c.x);
        EXPECT_EQ(plan.y, c.y);
        EXPECT_EQ(plan.w, c.w);
        EXPECT_EQ(plan.h, c.h);
        EXPECT_EQ(plan.outW, c.outW);
        EXPECT_EQ(plan.outH, c.outH);
        EXPECT_EQ(plan.transform, c.transform);
        // Widened before multiplying, so the product is formed in 64 bits.
        EXPECT_LE((long long)plan.outW * plan.outH, limits.maxArea);
    }
}

// Two spellings of the same picture must give one key, so the key has to come from the resolved
// meaning and not from the request's text.
TEST(Params, ColorAndDefaultShareAKey) {
    Params a, b;
    Plan pa, pb;
    ASSERT_EQ(parseParams("full", "max", "0", "color.jpg", a).status, 0);
    ASSERT_EQ(parseParams("full", "max", "0", "default.jpg", b).status, 0);
    ASSERT_EQ(resolve(a, 768, 512, Limits{}, pa).status, 0);
    ASSERT_EQ(resolve(b, 768, 512, Limits{}, pb).status, 0);
    EXPECT_EQ(pa.key(), pb.key());
}

TEST(TileCache, KeepsWithinItsBytesDroppingTheLeastRecentlyUsed) {
    TileCache cache(8000);
    auto value = [](size_t n) { return std::make_shared<const std::string>(n, 'x'); };
    for (int i = 0; i < 20; ++i) {
        cache.put("k" + std::to_string(i), value(999 - 2));  // with its 2- or 3-byte key about 1000
        EXPECT_LE(cache.bytes(), 8000u);
        ASSERT_NE(cache.get("k0"), nullptr) << i;  // used each time: never the one dropped
    }
    // Twenty entries of about 1000 bytes pass through a cache of 8000. The reads of k0 keep it
    // fresh, which leaves k1 the oldest entry and the first to go.
    EXPECT_EQ(cache.get("k1"), nullptr);
    EXPECT_NE(cache.get("k19"), nullptr);
    cache.put("big", value(1001));  // over an eighth of the capacity: not kept
    EXPECT_EQ(cache.get("big"), nullptr);
}

TEST(Catalog, PathsOutsideTheRootAreNotResolved) {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/serve-units-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    ASSERT_EQ(symlink("/etc", (root + "/out").c_str()), 0);
    ASSERT_EQ(symlink(".", (root + "/self").c_str()), 0);
    // The text of this path lies below the root, but its link leads to /etc. The check must
    // therefore follow links before comparing; an empty string means refused.
    EXPECT_EQ(resolveInside(root, root + "/out/passwd"), "");
    // substr(5) cuts "/tmp/", so the path climbs out and names a sibling that is the root's name
    // plus an "x". Comparing leading characters alone would take it for the root.
    EXPECT_EQ(resolveInside(root, root + "/../" + root.substr(5) + "x"), "");
    // The root itself counts as inside, and the answer is the path with its links followed.
    EXPECT_EQ(resolveInside(root, root + "/self"), root);
    EXPECT_EQ(resolveInside(root + "/se", root + "/self"), "");  // a prefix of a name is no folder
    EXPECT_EQ(safeId("photo_cd/images/IMG 01.pcd"), "photo_cd~images~IMG_01.pcd");
    // The links go first because rmdir removes only an empty folder; unlink takes the link and
    // leaves its target alone.
    unlink((root + "/out").c_str());
    unlink((root + "/self").c_str());
    rmdir(root.c_str());
}

// More packs than the catalogue once held (links of one pack): every one
// is kept; under a bound in bytes, those beyond it are left out and said
// to be, once.
TEST(Catalog, PacksOpenedCostNoMemoryBeyondTheirRecords) {
    // Every pack opened once (as the manifests do), each first checked then.
    pcdtest::TempDir dir;
    pcdtest::PackOptions options;
    // Stops at Base, 768 x 512, the size expected of the records below.
    options.highest = 3;
    ASSERT_TRUE(pcdtest::writeFile(dir.path + "/one.pcd", pcdtest::makeImagePack(options).bytes));
    const std::string root = dir.path + "/col";
    mkdir(root.c_str(), 0755);
    const size_t packs = 5000;
    for (size_t k = 0; k < packs; ++k)
        ASSERT_EQ(link((dir.path + "/one.pcd").c_str(), (root + "/img" + std::to_string(k) + ".pcd").c_str()), 0);
    Catalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.scan(root, error)) << error;
    ASSERT_EQ(catalog.size(), packs);
    // Measured after the scan, so the records themselves are already counted and only what opening
    // adds can show.
    const size_t before = mallinfo2().uordblks;
    for (size_t i = 0; i < packs; ++i) {
        // Declared inside the loop, so each round's objects are destroyed before the next and
        // cannot add to the measured heap.
        Image im;
        OpenImage files;
        ASSERT_TRUE(catalog.open(i, im, files));
    }
    // Allows 16 bytes a pack, 80,000 in all, so anything larger kept for each opened pack would
    // fail.
    EXPECT_LT(mallinfo2().uordblks, before + packs * 16);
    const Image first = catalog.current(0);
    EXPECT_TRUE(first.checked);
    EXPECT_EQ(first.width, 768);
    EXPECT_EQ(first.height, 512);
}

TEST(Catalog, HoldsWhatItsBytesAllow) {
    pcdtest::TempDir dir;
    pcdtest::PackOptions options;
    options.highest = 3;
    // Four files: a file system allows some 65,000 links to one.
    const std::vector<uint8_t> pack = pcdtest::makeImagePack(options).bytes;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pcdtest::writeFile(dir.path + "/" + std::to_string(i) + ".pcd", pack));
    const std::string root = dir.path + "/col";
    mkdir(root.c_str(), 0755);
    // One more than 100 full folders, so f100 holds a single pack.
    const size_t packs = 100001;
    for (size_t k = 0; k < packs; ++k) {
        const std::string folder = root + "/f" + std::to_string(k / 1000);
        if (k % 1000 == 0) {
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        }
        char name[32];
        // Three digits with leading zeros make name order equal number order within a folder.
        std::snprintf(name, sizeof name, "/img%03zu.pcd", k % 1000);
        ASSERT_EQ(link((dir.path + "/" + std::to_string(k % 4) + ".pcd").c_str(), (folder + name).c_str()), 0);
    }
    std::string error;
    Catalog all;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(all.scan(root, error)) << error;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(all.size(), packs);
    EXPECT_EQ(all.leftOut(), 0u);
    EXPECT_LT(all.bytes(), packs * 128);
    // The last pack created, not the last walked: f100 comes straight after f10.
    const Image last = all.current(size_t(all.indexOf("f100~img000")));
    EXPECT_EQ(last.path, all.root() + "/f100/img000.pcd");
    EXPECT_EQ(last.label, "f100/img000.pcd");
    EXPECT_EQ(last.width, 768);
    EXPECT_EQ(last.height, 512);

    Catalog some;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(some.scan(root, error, all.bytes() / 2));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_LE(some.bytes(), all.bytes() / 2);
    // Half the bytes should hold about half the packs; a quarter is a loose floor against dropping
    // far too many.
    EXPECT_GT(some.size(), packs / 4);
    EXPECT_EQ(some.size() + some.leftOut(), packs);
    // The folders are walked in name order: f0, f1, f10, f100, f11, ...
    const size_t kept = some.size();
    // Both catalogues share one order, so the bounded one must hold exactly the first kept packs:
    // the last of those is present and the next one absent.
    EXPECT_TRUE(some.contains(all.id(kept - 1)));
    EXPECT_FALSE(some.contains(all.id(kept)));
    // Turns the id back into a relative path, "f5~img000" into "f5/img000.pcd". Replacing one '~'
    // is enough because the packs lie one folder deep.
    const std::string first = std::string(all.id(kept)).replace(std::string(all.id(kept)).find('~'), 1, "/") + ".pcd";
    EXPECT_NE(said.find(std::to_string(some.leftOut()) + " more packs below " + some.root() +
                        " are left out, from " + first + " on"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("left out", said.find("left out") + 1), std::string::npos) << said;  // once
}

}  // namespace
