// Thousands of opens, requests at random resolutions and rectangles, and
// closes, over image packs and overview packs: the heap in use returns to its
// starting level and the shared Huffman chain is empty after the last close.
#include "pcdtoolkit.h"
#include "pcdwriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <random>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define PCD_HEAP_COUNTS 0  // the sanitizer's allocator keeps its own books
#else
#define PCD_HEAP_COUNTS 1
#endif

namespace {

#if PCD_HEAP_COUNTS
// Blocks in use by the program. Run with the allocator's per-thread cache off
// (the test's environment does that), which otherwise keeps freed blocks
// counted as in use.
size_t heapInUse() { return mallinfo2().uordblks; }
#endif

struct Files {
    pcdtest::TempDir dir;
    std::vector<std::string> packs;
    std::string overview;
    Files() {
        pcdtest::PackOptions a;
        a.highest = 5;
        a.interleaveImage = 1;
        a.interleaveOther = 1;
        pcdtest::PackOptions b;
        b.highest = 4;
        b.rotation = 3;
        b.byteAligned = true;
        pcdtest::PackOptions c;
        c.highest = 3;
        int n = 0;
        for (const pcdtest::PackOptions *o : {&a, &b, &c}) {
            packs.push_back(dir.path + "/img000" + std::to_string(++n) + ".pcd");
            EXPECT_TRUE(pcdtest::writeFile(packs.back(), pcdtest::makeImagePack(*o).bytes));
        }
        pcdtest::OverviewOptions oo;
        oo.count = 5;
        overview = dir.path + "/overview.pcd";
        EXPECT_TRUE(pcdtest::writeFile(overview, pcdtest::makeOverviewPack(oo).bytes));
    }
};

// One random image pack request, opened by path or by descriptor.
void packRound(const Files &files, std::mt19937 &rng) {
    const std::string &path = files.packs[rng() % files.packs.size()];
    PCDimage image = nullptr;
    int fd = -1;
    if (rng() & 1) {
        ASSERT_EQ(PCDopen(path.c_str(), &image), pcdStatusOk);
    } else {
        fd = open(path.c_str(), O_RDONLY);
        ASSERT_EQ(PCDrefOpen(fd, &image), pcdStatusOk);
    }
    int32_t mask = 0;
    int16_t count = 0;
    PCDgetCount(image, &mask, &count);
    int res = 1;
    do res = 1 + int(rng() % 5);
    while (!(mask & (1 << res)));
    int format = 10 + int(rng() % 3);
    PCDsetResolution(image, res);
    PCDsetFormat(image, format);
    PCDsetTransform(image, int(rng() % 8));
    PCDrect size;
    PCDgetSize(image, &size);
    int w = 1 + int(rng() % std::min<int>(size.right, 160));
    int h = 1 + int(rng() % std::min<int>(size.bottom, 160));
    int left = int(rng() % (size.right - w + 1)), top = int(rng() % (size.bottom - h + 1));
    PCDrect r{int16_t(top), int16_t(left), int16_t(top + h), int16_t(left + w)};
    int ch = format == 10 ? 1 : 3;
    std::vector<uint8_t> buffer(size_t(w) * h * ch);
    EXPECT_EQ(PCDgetBlock(image, &r, buffer.data(), w * ch), pcdStatusOk);
    if (fd >= 0) {
        EXPECT_EQ(PCDrefClose(image), pcdStatusOk);
        close(fd);
    } else {
        EXPECT_EQ(PCDclose(image), pcdStatusOk);
    }
}

void overviewRound(const Files &files, std::mt19937 &rng) {
    PCDoverview ov = nullptr;
    ASSERT_EQ(PCDOopen(files.overview.c_str(), &ov), pcdStatusOk);
    EXPECT_EQ(PCDOsetSelect(ov, int16_t(1 + rng() % 5)), pcdStatusOk);
    PCDOsetResolution(ov, int(rng() % 2));
    int format = 10 + int(rng() % 3);
    PCDOsetFormat(ov, format);
    PCDrect size;
    PCDOgetSize(ov, &size);
    int ch = format == 10 ? 1 : 3;
    std::vector<uint8_t> buffer(size_t(size.right) * size.bottom * ch);
    EXPECT_EQ(PCDOgetBlock(ov, buffer.data(), size.right * ch), pcdStatusOk);
    EXPECT_EQ(PCDOclose(ov), pcdStatusOk);
}

TEST(Soak, ManyRoundsLeaveTheHeapWhereItWas) {
    Files files;
    std::mt19937 rng(20261220);
    // Warm-up: the process-wide conversion tables are made once and kept.
    for (int i = 0; i < 20; ++i) packRound(files, rng);
    overviewRound(files, rng);
#if PCD_HEAP_COUNTS
    const size_t before = heapInUse();
#endif
    // A fixed number of rounds, so that a slow machine checks as much as a fast one.
    const int rounds = 1000;
    for (int round = 0; round < rounds; ++round) {
        if (round % 4 == 3) overviewRound(files, rng);
        else packRound(files, rng);
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(chain, nullptr) << "Huffman tables left in the shared chain";
#if PCD_HEAP_COUNTS
    const size_t after = heapInUse();
    EXPECT_LE(after, before) << "heap grew from " << before << " to " << after << " over "
                                         << rounds << " rounds";
#endif
}

}  // namespace
