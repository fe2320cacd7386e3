// The converter's rows in bands on threads (the image server's large
// answers): the same rows as one thread, and one thread's failure.
#include "convert.h"
#include "bandfixtures.h"
#include "ipewriter.h"
#include "pcdwriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// What one decoding run produced. The rows lie in bytes without padding between them, so two runs
// of the same options can be compared as whole buffers.
struct Rows {
    bool ok = false;
    std::string message;
    std::vector<uint8_t> bytes;
    picture::ConvertResult result;
};

// Runs one conversion into memory. A thread count of 0 selects decodeRows, the reference; any
// other count goes to decodeRowsOnThreads with the same sink, so that only the way the rows are
// produced differs.
Rows decode(const std::string &path, const picture::ConvertOptions &opt, int threads) {
    Rows r;
    int32_t w = 0, h = 0;
    PCDresolutionSize(opt.resolution, opt.transform, &w, &h);
    const int width = opt.haveRect ? opt.rectWidth : w, height = opt.haveRect ? opt.rectHeight : h;
    // Luminance takes one byte a pixel, the other formats three: a 3000 by 2500 RGB rectangle has
    // rows of 9000 bytes and a buffer of 22,500,000.
    const size_t rowBytes = size_t(width) * (opt.format == pcdFormatLuminance ? 1 : 3);
    r.bytes.assign(rowBytes * size_t(height), 0);
    std::mutex seen;
    std::vector<bool> put(size_t(height), false);
    auto sink = [&](const uint8_t *rows, int top, int count, size_t bytes, std::string &) {
        // Copied without the lock: the buffer has its full size beforehand and different rows fill
        // separate bytes. The source advances by the caller's stride, which need not equal
        // rowBytes.
        for (int y = 0; y < count; ++y) std::memcpy(&r.bytes[rowBytes * size_t(top + y)], rows + bytes * size_t(y), rowBytes);
        // The flags do need the lock, because vector<bool> packs neighbouring rows' bits into
        // shared storage.
        std::lock_guard<std::mutex> mine(seen);
        for (int y = 0; y < count; ++y) {
            // Catches a row delivered twice. A row never delivered stays zero and shows only when
            // the buffers are compared.
            EXPECT_FALSE(put[size_t(top + y)]) << "row " << top + y << " twice";
            put[size_t(top + y)] = true;
        }
        return true;
    };
    r.ok = threads == 0 ? picture::decodeRows(path, opt, sink, r.result, r.message)
                        : picture::decodeRowsOnThreads(path, opt, threads, sink, r.result, r.message);
    return r;
}

TEST(ThreadedRows, AsOneThreadAt16BaseAnd64Base) {
    pcdtest::TempDir dir;
    const std::string images = dir.path + "/photo_cd/images";
    ASSERT_EQ(std::system(("mkdir -p " + images).c_str()), 0);
    pcdtest::PackOptions o;
    o.seed = 8;
    const pcdtest::Pack pack = pcdtest::makeImagePack(o);
    const std::string path = images + "/img0001.pcd";
    ASSERT_TRUE(pcdtest::writeFile(path, pack.bytes));
    ASSERT_TRUE(pcdtest::writeIpeForPack(path, pack));
    struct Case {
        int res, format, transform;
        bool rect;
        int left, top, width, height;
    };
    const Case cases[] = {
        {5, pcdFormatRGB, 0, false, 0, 0, 0, 0},
        {5, pcdFormatLuminance, 5, true, 3, 7, 2001, 2999},
        {6, pcdFormatRGB, 3, true, 1001, 501, 3000, 2500},
        {6, pcdFormatYCC, 6, false, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        picture::ConvertOptions opt;
        opt.resolution = c.res;
        opt.format = c.format;
        opt.transform = c.transform;
        opt.haveRect = c.rect;
        opt.rectLeft = c.left, opt.rectTop = c.top, opt.rectWidth = c.width, opt.rectHeight = c.height;
        const Rows one = decode(path, opt, 0);
        ASSERT_TRUE(one.ok) << one.message;
        const Rows many = decode(path, opt, 6);
        EXPECT_TRUE(many.ok) << many.message;
        EXPECT_EQ(many.result.width, one.result.width);
        EXPECT_TRUE(many.bytes == one.bytes) << "res " << c.res << " transform " << c.transform;
    }
}

TEST(ThreadedRows, AFailingBandFailsAsOneThread) {
    pcdtest::TempDir dir;
    const std::string path = writeCutPack(dir.path);
    ASSERT_FALSE(path.empty());
    picture::ConvertOptions opt;
    opt.resolution = 5;
    opt.transform = 0;
    const Rows one = decode(path, opt, 0);
    // The single run has to fail first, since its message is what the threaded run must repeat,
    // whichever band meets the error.
    ASSERT_FALSE(one.ok);
    const Rows many = decode(path, opt, 4);
    EXPECT_FALSE(many.ok);
    EXPECT_EQ(many.message, one.message);
}

}  // namespace
