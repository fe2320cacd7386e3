// A program with functions and values of its own under the toolkit's
// generic exported names, linked against the shared library: the library
// keeps using its own (protected names), so requests still decode exactly
// and the program's values stay as the program set them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "pcdtoolkit.h"
#include "pcdwriter.h"

namespace {
int programCalls = 0;  // calls of the program's own functions
const char kMine[] = "the program's own path";
}  // namespace

// The program's own definitions: any use by the toolkit would show.
extern "C" {
Handle chain = reinterpret_cast<Handle>(&programCalls);
PCDcolorRec curColors;
char ippath[256];
Handle NewHandle(int32_t) {
    ++programCalls;
    return nullptr;
}
void DisposHandle(Handle) { ++programCalls; }
void RectXform(PCDrect *, const PCDxformMatrix *, int16_t, int16_t) { ++programCalls; }
PCDstatus remapBytes(const uint8_t *, uint8_t *, const PCDrect *, const PCDrect *, int16_t,
                     int16_t, uint16_t, const PCDxformMatrix *) {
    ++programCalls;
    return pcdStatusAborted;
}
int16_t memcmpi(const void *, const void *, int32_t) {
    ++programCalls;
    return 1;
}
}

namespace {

class Interpose : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&curColors, 0xA5, sizeof curColors);
        std::strcpy(ippath, kMine);
        programCalls = 0;
    }
    void TearDown() override {
        EXPECT_EQ(programCalls, 0);
        EXPECT_EQ(chain, reinterpret_cast<Handle>(&programCalls));
        EXPECT_STREQ(ippath, kMine);
        PCDcolorRec pattern;
        std::memset(&pattern, 0xA5, sizeof pattern);
        EXPECT_EQ(std::memcmp(&curColors, &pattern, sizeof pattern), 0);
    }
};

TEST_F(Interpose, ResidualRequestsDecodeExactly) {
    pcdtest::PackOptions options;
    options.highest = 4;
    options.rotation = 1;
    options.with64Base = false;
    const pcdtest::Pack pack = pcdtest::makeImagePack(options);
    char path[] = "/tmp/pcd-interpose-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, pack.bytes.data(), pack.bytes.size()), ssize_t(pack.bytes.size()));
    close(fd);

    // Two opens: the second image shares the first one's Huffman header.
    PCDimage first = nullptr, second = nullptr;
    ASSERT_EQ(PCDopen(path, &first), pcdStatusOk);
    ASSERT_EQ(PCDopen(path, &second), pcdStatusOk);
    unlink(path);
    for (PCDimage image : {first, second}) {
        for (int32_t format : {pcdFormatRGB, pcdFormatYCC}) {
            SCOPED_TRACE(format);
            ASSERT_EQ(PCDsetResolution(image, 4), pcdStatusOk);
            ASSERT_EQ(PCDsetFormat(image, format), pcdStatusOk);
            PCDrect size;
            ASSERT_EQ(PCDgetSize(image, &size), pcdStatusOk);
            std::vector<uint8_t> pixels(size_t(size.bottom) * size.right * 3);
            ASSERT_EQ(PCDgetBlock(image, nullptr, pixels.data(), size.right * 3), pcdStatusOk);
            EXPECT_TRUE(pixels == pcdtest::delivered(pack, 4, format, 4));
        }
    }
    EXPECT_EQ(PCDclose(first), pcdStatusOk);
    EXPECT_EQ(PCDclose(second), pcdStatusOk);
}

TEST_F(Interpose, TransformUsesItsOwnSteps) {
    uint8_t pixels[6] = {1, 2, 3, 4, 5, 6};
    PCDpixmap src{pixels, {0, 0, 3, 2}, 8, 2}, turned{};
    ASSERT_EQ(PCDapplyTransform(&src, &turned, 4, nullptr, 0, nullptr, 0), pcdStatusOk);
    const uint8_t want[6] = {2, 4, 6, 1, 3, 5};
    EXPECT_EQ(turned.rowBytes, 3);
    EXPECT_EQ(std::memcmp(turned.pixels, want, 6), 0);
    std::free(turned.pixels);
}

}  // namespace
