// The library's 64Base bands on a 16Base pack of the project's writer, with
// and without its extension: the whole picture against the writer's
// reference, and rectangles in every orientation against the same pixels
// of the whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ipewriter.h"
#include "packfixture.h"
#include "pcd64base.h"
#include "pcdwriter.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pcdtest;

namespace {

constexpr int kWidth = 6144, kHeight = 4096;

// One written 16Base pack and the 64Base pictures it must give.
struct Written {
    Pack pack;
    IpeTree tree;
    Planes upscaled, extended;  // without and with the extension residuals
    Written() {
        PackOptions o;
        o.highest = 5;
        pack = makeImagePack(o);
        upscaled = pack.reference[6];
        tree = makeIpeTree(upscaled);
        extended = extendedReference(upscaled, tree);
    }
};

const Written &written() {
    static const Written w;
    return w;
}

// The pack opened alone, or in a disc's folders beside its extension tree
// and the extension open at 64Base.
struct Opened {
    PackFixture fixture;
    explicit Opened(bool extension) {
        if (extension) {
            const std::string images = fixture.dir.path + "/photo_cd/images";
            std::filesystem::create_directories(images);
            fixture.path = images + "/img0001.pcd";
            if (!writeFile(fixture.path, written().pack.bytes) ||
                !writeIpeTree(ipeDirFor(fixture.path), written().tree))
                return;
        }
        fixture.reopen(written().pack.bytes);
        if (fixture.openStatus == pcdStatusOk && extension && PCDIPEopen(fixture.image, 6) != pcdStatusOk)
            fixture.close();
    }
};

// Sample (row, col) of the picture turned by transform, from the stored one.
uint8_t turnedAt(const Planes &stored, int transform, int plane, int row, int col) {
    const bool quarter = (transform & 4) != 0;
    const int w = quarter ? stored.height : stored.width, h = quarter ? stored.width : stored.height;
    const int rr = (transform & 1) ? h - 1 - row : row;
    const int cc = (transform & 2) ? w - 1 - col : col;
    return quarter ? stored.at(plane, cc, stored.width - 1 - rr) : stored.at(plane, rr, cc);
}

// Where the first difference of got (rect, planes a pixel) from the
// reference lies; empty when there is none.
std::string firstDifference(const std::vector<uint8_t> &got, const PCDrect &r, int planes,
                            const Planes &stored, int transform) {
    const int w = r.right - r.left;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x)
            for (int p = 0; p < planes; ++p) {
                const uint8_t g = got[(size_t(y - r.top) * w + (x - r.left)) * planes + p];
                if (g != turnedAt(stored, transform, p, y, x))
                    return "plane " + std::to_string(p) + " at " + std::to_string(y) + "," + std::to_string(x);
            }
    return "";
}

class Bands64 : public ::testing::TestWithParam<bool> {
protected:
    const Planes &reference() const { return GetParam() ? written().extended : written().upscaled; }
};

TEST_P(Bands64, WholePictureMatchesTheWritersReference) {
    Opened o(GetParam());
    ASSERT_NE(o.fixture.image, nullptr);
    PCD64BaseBands bands(o.fixture.image);
    EXPECT_EQ(bands.extended(), GetParam());
    const PCDrect whole{0, 0, kHeight, kWidth};
    std::vector<uint8_t> got(size_t(kWidth) * kHeight * 3);
    ASSERT_EQ(bands.get(whole, 0, 3, got.data(), kWidth * 3), pcdStatusOk);
    EXPECT_EQ(firstDifference(got, whole, 3, reference(), 0), "");
}

// Odd and even edges inside the picture, rectangles on each picture edge,
// single rows, columns and pixels; every orientation, PhotoYCC and luminance.
TEST_P(Bands64, RectanglesInEveryOrientationMatchTheWhole) {
    Opened o(GetParam());
    ASSERT_NE(o.fixture.image, nullptr);
    PCD64BaseBands bands(o.fixture.image);
    for (int t = 0; t < 8; ++t) {
        const int16_t w = (t & 4) ? kHeight : kWidth, h = (t & 4) ? kWidth : kHeight;
        const PCDrect rects[] = {
            {333, 1001, 690, 1778}, {334, 1000, 691, 1779}, {0, 0, 37, 61},
            {int16_t(h - 29), int16_t(w - 43), h, w}, {0, int16_t(w - 5), h, w}, {1999, 0, 2000, w},
            {7, 3001, 8, 3002}, {int16_t(h - 1), 0, h, 1},
        };
        for (const PCDrect &r : rects)
            for (int16_t planes : {3, 1}) {
                const int rw = r.right - r.left, rh = r.bottom - r.top;
                std::vector<uint8_t> got(size_t(rw) * rh * planes, 0xA5);
                ASSERT_EQ(bands.get(r, t, planes, got.data(), rw * planes), pcdStatusOk);
                EXPECT_EQ(firstDifference(got, r, planes, reference(), t), "")
                    << "transform " << t << ", rect " << r.top << "," << r.left << "," << r.bottom << ","
                    << r.right << ", planes " << planes;
            }
    }
}

// decode() leaves the rows in the object, at its own spacing: a band one
// row inside the picture sits beside the residuals' margins.
TEST_P(Bands64, DecodedRowsKeepTheirOwnSpacing) {
    Opened o(GetParam());
    ASSERT_NE(o.fixture.image, nullptr);
    PCD64BaseBands bands(o.fixture.image);
    const PCDrect band{100, 0, 140, kWidth};
    ASSERT_EQ(bands.decode(band, 0, 3), pcdStatusOk);
    ASSERT_NE(bands.rows(), nullptr);
    std::vector<uint8_t> got;
    for (int y = 0; y < 40; ++y)
        got.insert(got.end(), bands.rows() + size_t(y) * bands.rowBytes(),
                   bands.rows() + size_t(y) * bands.rowBytes() + kWidth * 3);
    EXPECT_EQ(firstDifference(got, band, 3, reference(), 0), "");
}

TEST_P(Bands64, WrongRequestsAreRefusedAndEmptyOnesDeliverNothing) {
    Opened o(GetParam());
    ASSERT_NE(o.fixture.image, nullptr);
    PCD64BaseBands bands(o.fixture.image);
    uint8_t px[3] = {1, 2, 3};
    const PCDrect one{0, 0, 1, 1};
    EXPECT_EQ(bands.get({0, 0, 1, kWidth + 1}, 0, 3, px, 3), pcdStatusBadArgument);
    EXPECT_EQ(bands.get({0, 0, kWidth, 1}, 0, 3, px, 3), pcdStatusBadArgument);  // too tall unturned
    EXPECT_EQ(bands.get({-1, 0, 1, 1}, 0, 3, px, 3), pcdStatusBadArgument);
    EXPECT_EQ(bands.get({2, 0, 1, 1}, 0, 3, px, 3), pcdStatusBadArgument);
    EXPECT_EQ(bands.get(one, 8, 3, px, 3), pcdStatusBadArgument);
    EXPECT_EQ(bands.get(one, 0, 2, px, 3), pcdStatusBadArgument);
    EXPECT_EQ(bands.get(one, 0, 3, nullptr, 3), pcdStatusBadArgument);
    EXPECT_EQ(bands.get({5, 5, 5, 9}, 0, 3, px, 3), pcdStatusOk);
    EXPECT_EQ(px[0] + px[1] + px[2], 6);
    PCD64BaseBands closed(nullptr);
    EXPECT_EQ(closed.get(one, 0, 3, px, 3), pcdStatusBadArgument);
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer reserves more address space than any limit
// Scratch that cannot be had is a status, not an exception: in a child whose
// address space ends a few megabytes past what it holds, a whole 64Base band
// (75 MB of scratch) is out of memory.
TEST_P(Bands64, ScratchBeyondMemoryIsAStatus) {
    Opened o(GetParam());
    ASSERT_NE(o.fixture.image, nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = rlim_t(pages) * size_t(sysconf(_SC_PAGESIZE)) + (16u << 20);
        const rlimit rl{limit, limit};
        setrlimit(RLIMIT_AS, &rl);
        PCD64BaseBands bands(o.fixture.image);
        _exit(bands.decode({0, 0, kHeight, kWidth}, 0, 3) == pcdStatusNoMemory ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
#endif

INSTANTIATE_TEST_SUITE_P(Extension, Bands64, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "WithExtension" : "Upscaled");
                         });

}  // namespace
