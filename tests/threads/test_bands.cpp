// One picture in bands on threads (the picture library's threads part): the
// same bytes as one request for every orientation, rectangles, layouts,
// formats and 64Base with its extension; handles that cannot be opened, the
// toolkit's lines, and the thread count's rule.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "cores.h"
#include "bandfixtures.h"
#include "ipewriter.h"
#include "pcdwriter.h"
#include "threads.h"

namespace {

// A 16Base pack with its extension tree at its default place.
struct Written {
    pcdtest::TempDir dir;
    std::string path;
    Written() {
        const std::string images = dir.path + "/photo_cd/images";
        EXPECT_EQ(std::system(("mkdir -p " + images).c_str()), 0);
        pcdtest::PackOptions o;
        o.seed = 21;
        const pcdtest::Pack pack = pcdtest::makeImagePack(o);
        path = images + "/img0001.pcd";
        EXPECT_TRUE(pcdtest::writeFile(path, pack.bytes));
        EXPECT_TRUE(pcdtest::writeIpeForPack(path, pack));
    }
};

const Written &written() {
    static const Written w;
    return w;
}

struct Request {
    int32_t res, format, transform;
    bool planar;   // plane after plane (below 64Base only)
    PCDrect rect;  // bottom 0: the whole picture
};

struct Decoded {
    PCDstatus status;
    std::vector<uint8_t> bytes;
};

// The request on a handle of its own, on `threads` threads (0: one call of
// PCDgetDeliveredBlock); reopen fails for every other band when failOpen.
Decoded decode(const Request &q, int threads, bool failOpen = false) {
    PCDimage image = nullptr;
    EXPECT_EQ(PCDopen(written().path.c_str(), &image), pcdStatusOk);
    if (q.res == 6) {
        EXPECT_EQ(PCDIPEopen(image, 6), pcdStatusOk);
    }
    int32_t w = 0, h = 0;
    PCDresolutionSize(q.res, q.transform, &w, &h);
    const PCDrect whole{0, 0, int16_t(h), int16_t(w)};
    const PCDrect rect = q.rect.bottom != 0 ? q.rect : whole;
    const int rw = rect.right - rect.left, rh = rect.bottom - rect.top;
    const int channels = q.format == pcdFormatLuminance ? 1 : 3;
    const int32_t rowBytes = q.planar ? rw : rw * channels + 5;  // rows with a gap after them
    const int32_t planeBytes = q.planar ? rowBytes * rh : 1;
    EXPECT_EQ(PCDsetResolution(image, q.res), pcdStatusOk);
    EXPECT_EQ(PCDsetFormat(image, q.format), pcdStatusOk);
    EXPECT_EQ(PCDsetTransform(image, q.transform), pcdStatusOk);
    EXPECT_EQ(PCDsetPlaneColumn(image, planeBytes, int16_t(q.planar ? 1 : channels)), pcdStatusOk);
    Decoded d;
    d.bytes.assign(size_t(q.planar ? planeBytes * channels : rowBytes * rh), 0xA5);
    picture::Reopener reopen;
    reopen.open = [&](PCDimage &h2) { return failOpen ? PCDstatus(pcdStatusEndOfFile) : PCDopen(written().path.c_str(), &h2); };
    reopen.release = [](PCDimage h2) { PCDclose(h2); };
    d.status = threads == 0 ? PCDgetDeliveredBlock(image, &rect, d.bytes.data(), rowBytes)
                            : picture::deliveredBlockOnThreads(image, &rect, d.bytes.data(), rowBytes, threads, reopen);
    PCDclose(image);
    return d;
}

void expectSame(const Request &q, int threads, bool failOpen = false) {
    const Decoded one = decode(q, 0);
    ASSERT_EQ(one.status, pcdStatusOk);
    const Decoded many = decode(q, threads, failOpen);
    EXPECT_EQ(many.status, pcdStatusOk);
    size_t at = 0;
    while (at < one.bytes.size() && one.bytes[at] == many.bytes[at]) ++at;
    EXPECT_TRUE(many.bytes == one.bytes) << "first difference at byte " << at << " of " << one.bytes.size() << " " << "res " << q.res << " format " << q.format << " transform "
                                         << q.transform << " threads " << threads;
}

TEST(Bands, EveryOrientationAt16BaseAnd64BaseAsOneRequest) {
    for (int32_t t = 0; t < 8; ++t) {
        expectSame({5, pcdFormatRGB, t, false, {}}, 8);
        expectSame({6, pcdFormatRGB, t, false, {}}, 3);
    }
}

TEST(Bands, RectanglesFormatsAndLayoutsAsOneRequest) {
    const Request cases[] = {
        {5, pcdFormatRGB, 0, false, {1, 3, 1801, 2001}},     // odd edges
        {5, pcdFormatYCC, 5, false, {7, 11, 3000, 1000}},    // a quarter turn, to the last row
        {5, pcdFormatLuminance, 2, false, {}},
        {5, pcdFormatRGB, 1, true, {100, 10, 1500, 900}},  // planar
        {4, pcdFormatRGB, 6, false, {}},
        {6, pcdFormatYCC, 0, false, {1001, 2001, 3301, 4000}},  // the residuals' margins inside the picture
        {6, pcdFormatLuminance, 7, false, {3, 5, 4001, 2601}},
        {6, pcdFormatRGB, 0, false, {4096 - 600, 6144 - 900, 4096, 6144}},  // to the far corner
    };
    for (const Request &q : cases)
        for (int threads : {2, 7}) expectSame(q, threads);
}

TEST(Bands, BandsWithoutAHandleOfTheirOwnDecodeOnTheFirst) {
    expectSame({5, pcdFormatRGB, 3, false, {}}, 4, true);
    expectSame({6, pcdFormatRGB, 0, false, {}}, 4, true);
}

TEST(Bands, SmallRequestsStayOnOneThread) {
    EXPECT_EQ(picture::threadsFor(512, 768, 8), 1);     // Base
    EXPECT_EQ(picture::threadsFor(2048, 3072, 8), 8);   // 16Base
    EXPECT_EQ(picture::threadsFor(2048, 3072, 2), 2);
    EXPECT_EQ(picture::threadsFor(40, 100000, 8), 1);   // too few rows to share
    EXPECT_EQ(picture::threadsFor(0, 0, 8), 1);
}

// A pack cut short: the bands past the cut fail on their own handles; the
// request fails as one request does, and their lines reach the first
// handle's procedure.
TEST(Bands, ALaterBandsFailureIsTheRequests) {
    pcdtest::TempDir dir;
    const std::string path = writeCutPack(dir.path);
    ASSERT_FALSE(path.empty());
    auto run = [&](int threads, std::vector<std::string> &said) {
        PCDimage image = nullptr;
        EXPECT_EQ(PCDopen(path.c_str(), &image), pcdStatusOk);
        PCDsetMessages(
            image, [](const char *line, intptr_t arg) { reinterpret_cast<std::vector<std::string> *>(arg)->push_back(line); },
            reinterpret_cast<intptr_t>(&said));
        PCDsetResolution(image, 5);
        PCDsetFormat(image, pcdFormatRGB);
        PCDsetPlaneColumn(image, 1, 3);
        std::vector<uint8_t> out(size_t(3072) * 2048 * 3);
        picture::Reopener reopen;
        reopen.open = [&](PCDimage &h) { return PCDopen(path.c_str(), &h); };
        reopen.release = [](PCDimage h) { PCDclose(h); };
        const PCDstatus st = threads == 0 ? PCDgetDeliveredBlock(image, nullptr, out.data(), 3072 * 3)
                                          : picture::deliveredBlockOnThreads(image, nullptr, out.data(), 3072 * 3,
                                                                             threads, reopen);
        PCDclose(image);
        return st;
    };
    std::vector<std::string> alone, banded;
    const PCDstatus one = run(0, alone);
    ASSERT_NE(one, pcdStatusOk);
    EXPECT_EQ(run(4, banded), one);
    EXPECT_EQ(banded, alone);
}

TEST(Bands, ThreadCountRule) {
    struct Case {
        const char *env;  // nullptr: unset
        int asked, want;
    };
    const Case cases[] = {
        {"3", 0, 3}, {"3", 5, 5}, {"0", 0, -1}, {"-2", 0, -1}, {"four", 0, -1}, {"2x", 0, -1},
        {"", 0, -1}, {nullptr, 0, -1}, {"100000", 0, picture::kMaxDecodeThreads}, {nullptr, 1000, picture::kMaxDecodeThreads},
    };
    const char *before = std::getenv("PCD_THREADS");
    const std::string saved = before != nullptr ? before : "";
    const int cores = std::min(picture::usableCores(), picture::kMaxDecodeThreads);
    for (const Case &c : cases) {
        if (c.env != nullptr)
            setenv("PCD_THREADS", c.env, 1);
        else
            unsetenv("PCD_THREADS");
        EXPECT_EQ(picture::decodeThreads(c.asked), c.want < 0 ? cores : c.want) << (c.env ? c.env : "(unset)");
    }
    if (before != nullptr)
        setenv("PCD_THREADS", saved.c_str(), 1);
    else
        unsetenv("PCD_THREADS");
}

}  // namespace
