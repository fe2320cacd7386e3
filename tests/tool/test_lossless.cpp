// pcdtool's PNG and TIFF files as libpng and libtiff read them: the
// toolkit's own pixels, in every orientation and rectangle, the same file
// for any number of workers, and clean for pngcheck and tiffinfo.
#include "pcdtoolkit.h"
#include "pcdwriter.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using pcdtest::TempDir;
using namespace tooltest;

namespace {

// What the toolkit delivers for the rectangle (delivered coordinates; null:
// all) of resolution res in transform t, as packed rows.
std::vector<uint8_t> toolkitPixels(const std::string &pack, int res, int format, int t, const PCDrect *rect) {
    PCDimage img = nullptr;
    std::vector<uint8_t> out;
    if (PCDopen(pack.c_str(), &img) != pcdStatusOk) return out;
    const int ch = format == pcdFormatLuminance ? 1 : 3;
    PCDsetResolution(img, res);
    PCDsetFormat(img, format);
    PCDsetTransform(img, t);
    PCDsetPlaneColumn(img, 1, int16_t(ch));
    PCDrect size;
    PCDgetSize(img, &size);
    const PCDrect r = rect != nullptr ? *rect : size;
    out.resize(size_t(r.right - r.left) * (r.bottom - r.top) * ch);
    if (PCDgetBlock(img, &r, out.data(), (r.right - r.left) * ch) != pcdStatusOk) out.clear();
    PCDclose(img);
    return out;
}

// A checker's verdict: exit 0 and no complaint.
bool checkerAccepts(const std::string &command, const std::string &dir, std::string &said) {
    const std::string log = dir + "/.check";
    const int status = std::system((command + " >" + log + " 2>&1").c_str());
    said = slurp(log);
    std::remove(log.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && said.find("rror") == std::string::npos &&
           said.find("arning") == std::string::npos;
}

class Lossless : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        pcdtest::PackOptions o;
        o.highest = 5;
        o.rotation = 1;
        o.seed = 31;
        o.with64Base = false;
        pack_ = dir_->path + "/sixteen.pcd";
        ASSERT_TRUE(pcdtest::writeFile(pack_, pcdtest::makeImagePack(o).bytes));
    }
    static void TearDownTestSuite() { delete dir_; }
    static TempDir *dir_;
    static std::string pack_;
};
TempDir *Lossless::dir_ = nullptr;
std::string Lossless::pack_;

// Every orientation, whole 4Base pictures (several bands) and rectangles,
// RGB and grey, in PNG and in TIFF of each compression: one process and one
// other number of workers (2 to 8 over the cases) write the same file, which
// holds the toolkit's pixels and passes the checkers.
TEST_F(Lossless, FilesHoldTheToolkitsPixelsForAnyWorkers) {
    struct Case {
        int transform;
        bool rect;
        bool grey;
        const char *file;
        const char *options;
    };
    const std::vector<Case> cases = {
        {0, false, false, "x.png", ""},
        {1, true, false, "x.tif", ""},
        {2, false, true, "x.png", " --fast"},
        {3, true, false, "x.png", ""},
        {4, false, false, "x.tif", " --tiff-compression lzw"},
        {5, true, true, "x.tif", ""},
        {6, false, false, "x.png", " --small"},
        {7, false, false, "x.tif", " --tiff-compression none"},
        {7, true, false, "x.png", " --png-level 0"},
        {4, false, true, "x.tif", " --fast"},
    };
    int jobs = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "transform " << c.transform << (c.rect ? " rect" : "")
                                        << (c.grey ? " grey " : " ") << c.file << c.options);
        const int w = (c.transform & 4) ? 1024 : 1536, h = (c.transform & 4) ? 1536 : 1024;
        // A rectangle of several bands, its edges off every band and strip.
        const PCDrect r = c.rect ? PCDrect{37, 101, int16_t(h - 5), int16_t(w - 3)} : PCDrect{0, 0, int16_t(h), int16_t(w)};
        const std::string target = dir_->path + "/" + c.file;
        std::string args = "convert " + pack_ + " --res 4base --force -o " + target + c.options +
                           " --transform " + std::to_string(c.transform) + (c.grey ? " --format gray" : "");
        if (c.rect)
            args += " --rect " + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
                    std::to_string(r.right - r.left) + "," + std::to_string(r.bottom - r.top);
        ToolRun run = pcdtool(dir_->path, args + " --jobs 1");
        ASSERT_EQ(run.code, 0) << run.err;
        const std::string single = slurp(target);
        run = pcdtool(dir_->path, args + " --jobs " + std::to_string(jobs));
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_TRUE(slurp(target) == single) << jobs << " workers";
        jobs = jobs == 8 ? 2 : jobs + 1;

        const bool png = std::string(c.file) == "x.png";
        Picture p = png ? readPng(target) : readTiff(target);
        EXPECT_EQ(p.width, r.right - r.left);
        EXPECT_EQ(p.height, r.bottom - r.top);
        EXPECT_EQ(p.channels, c.grey ? 1 : 3);
        const std::vector<uint8_t> want =
            toolkitPixels(pack_, 4, c.grey ? pcdFormatLuminance : pcdFormatRGB, c.transform, &r);
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(p.pixels == want);
        std::string said;
        EXPECT_TRUE(checkerAccepts(png ? "pngcheck " + target : "tiffinfo -D " + target, dir_->path, said)) << said;
    }
}

// The tool's own choice of workers at 16Base, upright, against one process
// and the toolkit.
TEST_F(Lossless, SixteenBaseInTheDefaultWorkers) {
    int32_t rotation = 0;
    PCDimage img = nullptr;
    ASSERT_EQ(PCDopen(pack_.c_str(), &img), pcdStatusOk);
    PCDgetRotation(img, &rotation);
    PCDclose(img);
    const std::vector<uint8_t> want = toolkitPixels(pack_, 5, pcdFormatRGB, rotation, nullptr);
    for (const char *file : {"w.png", "w.tif"}) {
        SCOPED_TRACE(file);
        const std::string target = dir_->path + "/" + file;
        ToolRun run = pcdtool(dir_->path, "convert " + pack_ + " --force -o " + target);
        ASSERT_EQ(run.code, 0) << run.err;
        const std::string chosen = slurp(target);
        Picture p = std::string(file) == "w.png" ? readPng(target) : readTiff(target);
        EXPECT_EQ(p.width * p.height, 3072 * 2048);
        EXPECT_TRUE(p.pixels == want);
        run = pcdtool(dir_->path, "convert " + pack_ + " --force --jobs 1 -o " + target);
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_TRUE(slurp(target) == chosen);
    }
}

}  // namespace
