// pcdtool as people run it: real processes, real files, decoded outputs
// compared with what the toolkit delivers.
#include "pcdtoolkit.h"
#include "ipewriter.h"
#include "pcdwriter.h"
#include "toolrun.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/file.h>
#include <ctime>
#include <csignal>
#include <unistd.h>
#include <vector>

using pcdtest::TempDir;
using namespace tooltest;

namespace {

// The toolkit's own delivery of a whole picture, upright.
std::vector<uint8_t> toolkitPicture(const std::string &pack, int res, int format, int &w, int &h) {
    // Failure reaches the caller as an empty vector. w and h are written only once the pack has
    // opened, so callers start them at 0 and check the vector, or a size that depends on it,
    // before they trust a comparison.
    PCDimage img = nullptr;
    std::vector<uint8_t> out;
    if (PCDopen(pack.c_str(), &img) != pcdStatusOk) return out;
    // The stored rotation goes back in below as the transform; that is what turns the delivery
    // upright.
    int32_t rot = 0;
    PCDgetRotation(img, &rot);
    PCDsetResolution(img, res);
    PCDsetFormat(img, format);
    PCDsetTransform(img, rot);
    // Planes lie 1 byte apart and pixels ch bytes apart, which gives interleaved RGBRGB rows, or
    // plain bytes for luminance. The decoded files are compared in this same layout.
    int ch = format == pcdFormatLuminance ? 1 : 3;
    PCDsetPlaneColumn(img, 1, int16_t(ch));
    PCDrect size;
    // The size is asked for after resolution and transform are set, so that right and bottom are
    // the delivered width and height. A Base picture stored with rotation 1 gives 512 by 768 here,
    // not 768 by 512.
    PCDgetSize(img, &size);
    w = size.right;
    h = size.bottom;
    out.resize(size_t(w) * h * ch);
    // The null rectangle stands for the whole picture, and the row step of w * ch leaves no
    // padding between rows. A failed block clears the buffer, so a half-filled picture is not
    // taken for the expected one.
    if (PCDgetBlock(img, nullptr, out.data(), w * ch) != pcdStatusOk) out.clear();
    PCDclose(img);
    return out;
}

// The packs are built once and shared by the tests, which only read them. Several tests also write
// outputs into the shared folder, and most do so without --force: a new test there needs a file
// name of its own, or the tool refuses with code 1.
class PcdTool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        pcdtest::PackOptions base;
        base.highest = 3;
        base.rotation = 1;
        base.seed = 11;
        basePack_ = dir_->path + "/base.pcd";
        ASSERT_TRUE(pcdtest::writeFile(basePack_, pcdtest::makeImagePack(base).bytes));
        pcdtest::PackOptions four;
        four.highest = 4;
        four.seed = 12;
        fourPack_ = dir_->path + "/four.pcd";
        ASSERT_TRUE(pcdtest::writeFile(fourPack_, pcdtest::makeImagePack(four).bytes));
        pcdtest::PackOptions sixteen;
        sixteen.highest = 5;
        sixteen.rotation = 3;
        sixteen.seed = 13;
        // Tests that compare with the level 6 reference build packs of their own and leave this
        // option at its default.
        sixteen.with64Base = false;
        // The whole Pack object is kept, not just its file, because cutInside16Base needs the
        // bytes together with the start and end of the 16Base data.
        sixteen_ = new pcdtest::Pack(pcdtest::makeImagePack(sixteen));
        sixteenPack_ = dir_->path + "/sixteen.pcd";
        ASSERT_TRUE(pcdtest::writeFile(sixteenPack_, sixteen_->bytes));
    }
    // The 16Base pack cut in the middle of its 16Base residuals, as dir/cut.pcd.
    static std::string cutInside16Base(const std::string &dir) {
        // This has to be a copy: truncateAt changes the vector in place, and later tests still use
        // sixteen_.
        std::vector<uint8_t> bytes = sixteen_->bytes;
        // Start and end count sectors of 2048 bytes. Halving before multiplying puts the cut on a
        // sector boundary: a start of 100 and an end of 301 would give sector 200, byte 409600.
        pcdtest::truncateAt(bytes, size_t(sixteen_->start16BaseFile + sixteen_->end16BaseFile) / 2 * 2048);
        const std::string cut = dir + "/cut.pcd";
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns a string.
        EXPECT_TRUE(pcdtest::writeFile(cut, bytes));
        return cut;
    }
    static void TearDownTestSuite() {
        delete sixteen_;
        delete dir_;
    }
    // These are static because SetUpTestSuite runs before there is a fixture object. The pointers
    // are owned by the suite and deleted in TearDownTestSuite.
    static TempDir *dir_;
    static std::string basePack_, fourPack_, sixteenPack_;
    static pcdtest::Pack *sixteen_;
};
TempDir *PcdTool::dir_ = nullptr;
std::string PcdTool::basePack_, PcdTool::fourPack_, PcdTool::sixteenPack_;
pcdtest::Pack *PcdTool::sixteen_ = nullptr;

// The conversion names no resolution, format or transform, so the defaults are under test as well:
// the pack's highest resolution (3), RGB, and upright. The files are compared after decoding, so
// compression settings do not matter.
TEST_F(PcdTool, LosslessOutputsEqualTheToolkitsPicture) {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb = toolkitPicture(basePack_, 3, pcdFormatRGB, w, h);
    // Without this check a toolkit failure would show up below as a fault of the tool's pixels.
    ASSERT_FALSE(rgb.empty());
    EXPECT_EQ(w, 512);  // stored rotation 1 is delivered upright
    struct Case {
        const char *name;
        Picture (*read)(const std::string &);
    } cases[] = {{"out.png", readPng}, {"out.tif", readTiff}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = dir_->path + "/" + c.name;
        ToolRun r = pcdtool(dir_->path, "convert " + basePack_ + " -o " + out);
        ASSERT_EQ(r.code, 0) << r.err;
        Picture p = c.read(out);
        EXPECT_EQ(p.width, w);
        EXPECT_EQ(p.height, h);
        EXPECT_EQ(p.channels, 3);
        EXPECT_TRUE(p.pixels == rgb);
    }
}

TEST_F(PcdTool, JpegIsCloseToTheToolkitsPicture) {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb = toolkitPicture(basePack_, 3, pcdFormatRGB, w, h);
    std::string out = dir_->path + "/out.jpg";
    ToolRun r = pcdtool(dir_->path, "convert " + basePack_ + " -o " + out + " --quality 95");
    ASSERT_EQ(r.code, 0) << r.err;
    Picture p = readJpeg(out);
    // The sizes must agree before the loop, which indexes both buffers by the length of rgb.
    ASSERT_EQ(p.pixels.size(), rgb.size());
    double se = 0;
    for (size_t i = 0; i < rgb.size(); ++i) se += std::pow(double(p.pixels[i]) - rgb[i], 2);
    // This is the peak signal-to-noise ratio, 10 log10(255² / mean squared error). The limit of 40
    // dB allows a mean squared error of about 6.5, or some 2.5 levels per sample. Identical
    // pictures give infinity and pass; two empty ones give 0/0, a NaN, and fail the comparison.
    double psnr = 10 * std::log10(255.0 * 255.0 / (se / rgb.size()));
    EXPECT_GE(psnr, 40.0);
}

// WebP, lossy: close to the toolkit's picture, colour and grey (kept as colour).
TEST_F(PcdTool, WebpIsCloseToTheToolkitsPicture) {
    for (const char *format : {"rgb", "gray"}) {
        SCOPED_TRACE(format);
        const bool grey = std::string(format) == "gray";
        int w = 0, h = 0;
        std::vector<uint8_t> want = toolkitPicture(basePack_, 3, grey ? pcdFormatLuminance : pcdFormatRGB, w, h);
        const std::string out = dir_->path + "/out.webp";
        // Both formats write the same out.webp, so the second round needs --force.
        ToolRun r = pcdtool(dir_->path, "convert " + basePack_ + " -o " + out + " --force --quality 95 --format " +
                                            format);
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string file = slurp(out);
        int dw = 0, dh = 0;
        // The decoder gives three bytes per pixel for the grey picture too. The buffer it
        // allocates belongs to this test and goes back through WebPFree after the last read.
        uint8_t *rgb = WebPDecodeRGB(reinterpret_cast<const uint8_t *>(file.data()), file.size(), &dw, &dh);
        ASSERT_NE(rgb, nullptr);
        ASSERT_EQ(dw, w);
        ASSERT_EQ(dh, h);
        double se = 0;
        const int channels = grey ? 1 : 3;
        // For grey, want holds one byte per pixel and c % 1 is 0, so red, green and blue are each
        // held against the same luminance. For colour, c % 3 is c itself.
        for (int i = 0; i < w * h; ++i)
            for (int c = 0; c < 3; ++c) se += std::pow(double(rgb[i * 3 + c]) - want[size_t(i) * channels + c % channels], 2);
        WebPFree(rgb);
        // The error is averaged over w * h * 3 samples for both formats. The product starts with a
        // double and so cannot overflow an int. 35 dB allows a mean squared error of about 20.6,
        // or some 4.5 levels per sample.
        EXPECT_GE(10 * std::log10(255.0 * 255.0 * w * h * 3 / se), 35.0);
    }
}

TEST_F(PcdTool, GreyRectangleAndHigherResolution) {
    int w = 0, h = 0;
    // The whole picture is fetched and the rectangle cut out of it below, so the tool's --rect is
    // checked against a delivery that used no rectangle.
    std::vector<uint8_t> grey = toolkitPicture(fourPack_, 4, pcdFormatLuminance, w, h);
    ASSERT_FALSE(grey.empty());
    std::string out = dir_->path + "/grey.pgm";
    ToolRun r = pcdtool(dir_->path, "convert " + fourPack_ + " -o " + out + " --format gray --rect 100,50,300,200");
    ASSERT_EQ(r.code, 0) << r.err;
    std::string file = slurp(out);
    // The header is 3 + 8 + 4 = 15 bytes, so row y of the pixels starts at byte 15 + 300 * y.
    std::string header = "P5\n300 200\n255\n";
    ASSERT_EQ(file.compare(0, header.size(), header), 0);
    // The rectangle is left 100, top 50, width 300, height 200. Row 0 of the file must therefore
    // equal the bytes of grey from 50 * w + 100, and row 199 those of delivered row 249.
    for (int y = 0; y < 200; ++y)
        ASSERT_EQ(file.compare(header.size() + size_t(y) * 300, 300,
                               reinterpret_cast<const char *>(grey.data()) + size_t(y + 50) * w + 100, 300), 0)
            << "row " << y;
}

// Without extension files, 64base is 16Base interpolated by the 2x rule: the
// picture the toolkit's own 64Base block holds before extension residuals.
TEST_F(PcdTool, SixtyFourBaseWithoutExtensionIsSixteenBaseInterpolated) {
    TempDir out;
    pcdtest::PackOptions o;
    o.highest = 5;
    o.seed = 21;
    // The Pack object stays at hand because the expected picture is worked out from it, not from a
    // second run of the tool.
    pcdtest::Pack pack = pcdtest::makeImagePack(o);
    std::string in = out.path + "/img0001.pcd";
    ASSERT_TRUE(pcdtest::writeFile(in, pack.bytes));
    // The cases are the whole upright picture, a rectangle with odd edges inside a turned one, and
    // the bottom right corner, where 6000 + 144 = 6144 and 4000 + 96 = 4096 reach the last column
    // and row.
    struct Case {
        int transform;
        int left, top, width, height;  // delivered
    } cases[] = {{0, 0, 0, 6144, 4096}, {7, 1001, 3333, 257, 301}, {3, 6000, 4000, 144, 96}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.transform);
        std::string ppm = out.path + "/x.pam";
        std::string args = "convert " + in + " --res 64base --format ycc --force -o " + ppm +
                           " --transform " + std::to_string(c.transform) + " --rect " +
                           std::to_string(c.left) + "," + std::to_string(c.top) + "," +
                           std::to_string(c.width) + "," + std::to_string(c.height);
        ToolRun r = pcdtool(out.path, args);
        ASSERT_EQ(r.code, 0) << r.err;
        // The tool has to say that the resolution was interpolated, since no extension files lie
        // near this pack.
        EXPECT_NE(r.out.find("interpolated"), std::string::npos) << r.out;
        std::string file = slurp(ppm);
        std::string header = "P7\nWIDTH " + std::to_string(c.width) + "\nHEIGHT " + std::to_string(c.height) +
                             "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE PHOTOYCC\nENDHDR\n";
        ASSERT_EQ(file.compare(0, header.size(), header), 0);
        std::vector<uint8_t> whole = pcdtest::delivered(pack, 6, pcdFormatYCC, c.transform);
        // Bit 4 of the transform swaps the axes, so transforms 4 to 7 deliver 4096 columns. In the
        // case with transform 7 the first row of the file is compared from byte (3333 * 4096 +
        // 1001) * 3 of the whole picture.
        int fullW = (c.transform & 4) ? 4096 : 6144;
        for (int y = 0; y < c.height; ++y)
            ASSERT_EQ(file.compare(header.size() + size_t(y) * c.width * 3, size_t(c.width) * 3,
                                   reinterpret_cast<const char *>(whole.data()) +
                                       (size_t(y + c.top) * fullW + c.left) * 3,
                                   size_t(c.width) * 3),
                      0)
                << "row " << y;
    }
}

// 64base rectangles stitch: with extension files beside the disc's images
// (their residuals added) and without (16base interpolated), every rectangle
// in every orientation, in one process or several, is byte for byte the same
// area of the whole delivered picture: no seams at a rectangle's or a band's
// edges. Fixed cases (several bands, picture edges) and random ones.
TEST_F(PcdTool, SixtyFourBaseRectanglesAreAreasOfTheWholePicture) {
    TempDir disc, plain;
    std::string images = disc.path + "/photo_cd/images";
    ASSERT_EQ(system(("mkdir -p " + images + " " + plain.path + "/photo_cd/images").c_str()), 0);
    pcdtest::PackOptions o;
    o.highest = 5;
    o.seed = 22;
    pcdtest::Pack pack = pcdtest::makeImagePack(o);
    // Both discs hold the same pack bytes; the extension tree written for the first is the only
    // difference. It is found through the folder layout, which is why the packs lie in
    // photo_cd/images and not directly in the temporary folder.
    const std::string withExt = images + "/img0001.pcd", without = plain.path + "/photo_cd/images/img0001.pcd";
    ASSERT_TRUE(pcdtest::writeFile(withExt, pack.bytes));
    ASSERT_TRUE(pcdtest::writeFile(without, pack.bytes));
    pcdtest::IpeTree tree;
    ASSERT_TRUE(pcdtest::writeIpeForPack(withExt, pack, {}, &tree));
    // This is the expected picture with extension files: the level 6 reference with the residuals
    // of the tree just written. The plain disc is held against the level 6 reference alone.
    const pcdtest::Planes extended = pcdtest::extendedReference(pack.reference[6], tree);

    struct Case {
        bool extension;
        int transform;
        int left, top, width, height;  // delivered
        int jobs;                      // 0: the tool's choice
        const char *output;            // x.pam: PhotoYCC; x.pgm, x.png: luminance
    };
    // Rectangles must stay inside the delivered picture, 6144 by 4096 for transforms 0 to 3 and
    // 4096 by 6144 for 4 to 7. The sixth case stops one pixel short of each edge: 1 + 4094 = 4095
    // and 1 + 6142 = 6143.
    std::vector<Case> cases = {{true, 0, 3000, 2000, 333, 200, 0, "x.pam"},
                               {true, 4, 7, 5993, 400, 103, 0, "x.pam"},
                               {true, 0, 0, 1000, 6144, 700, 1, "x.pam"},
                               {true, 3, 5, 1001, 6137, 501, 3, "x.pgm"},
                               {true, 4, 0, 10, 4096, 800, 2, "x.png"},
                               {true, 6, 1, 1, 4094, 6142, 4, "x.pgm"},
                               {false, 1, 3001, 1999, 3, 5, 1, "x.pam"}};
    // The seed is fixed, and the raw numbers are reduced with % instead of a standard
    // distribution, whose results may differ between libraries. The braces of Case evaluate from
    // left to right, so each run gets the same cases. Adding or moving a call of rng changes the
    // cases that follow it.
    std::mt19937 rng(1519);
    const char *const outputs[] = {"x.pam", "x.pgm", "x.png"};
    for (int t = 0; t < 8; ++t)
        for (bool extension : {true, false}) {
            const int fullW = (t & 4) ? 4096 : 6144, fullH = (t & 4) ? 6144 : 4096;
            Case c{extension, t, 0, 0, 1 + int(rng() % 700), 1 + int(rng() % 300), int(rng() % 4),
                   outputs[rng() % 3]};
            // The + 1 lets the rectangle touch the far edge. With a width of 700 in 4096 columns,
            // left runs from 0 to 3396, and 3396 + 700 = 4096.
            c.left = int(rng() % (fullW - c.width + 1));
            c.top = int(rng() % (fullH - c.height + 1));
            if (rng() % 4 == 0) c.left = fullW - c.width;  // at the right edge
            cases.push_back(c);
        }
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.extension ? "extension" : "interpolated") << " transform "
                                        << c.transform << " rect " << c.left << "," << c.top << ","
                                        << c.width << "," << c.height << " jobs " << c.jobs << " "
                                        << c.output);
        // The output name decides the format: .pam is asked for as PhotoYCC with three bytes per
        // pixel, the other two as grey with one.
        const bool ycc = std::string(c.output) == "x.pam";
        const std::string out = disc.path + "/" + c.output;
        ToolRun r = pcdtool(disc.path, "convert " + (c.extension ? withExt : without) + " --res 64base --force -o " +
                                           out + (ycc ? " --format ycc" : " --format gray") + " --transform " +
                                           std::to_string(c.transform) + " --rect " + std::to_string(c.left) +
                                           "," + std::to_string(c.top) + "," + std::to_string(c.width) + "," +
                                           std::to_string(c.height) +
                                           (c.jobs ? " --jobs " + std::to_string(c.jobs) : ""));
        ASSERT_EQ(r.code, 0) << r.err;
        // The two sides are both booleans: the word must be missing when extension files were
        // there and present when they were not. This catches a run that quietly took the other
        // road to 64base.
        EXPECT_EQ(r.out.find("interpolated") == std::string::npos, c.extension) << r.out;
        std::vector<uint8_t> got;
        if (std::string(c.output) == "x.png") {
            got = readPng(out).pixels;
        } else {
            std::string file = slurp(out);
            // The pixels are the tail of the file, so the header's length follows from the file
            // size and needs no parsing. For the 3 by 5 PhotoYCC case they are the last 45 bytes.
            size_t header = file.size() - size_t(c.width) * c.height * (ycc ? 3 : 1);
            got.assign(file.begin() + long(header), file.end());
        }
        ASSERT_EQ(got.size(), size_t(c.width) * c.height * (ycc ? 3 : 1));
        // Where each stored pixel of the rectangle lands in the delivered one.
        PCDrect stored{int16_t(c.top), int16_t(c.left), int16_t(c.top + c.height), int16_t(c.left + c.width)};
        int32_t start = 0, colStep = 0, rowStep = 0;
        const int ch = ycc ? 3 : 1;
        // The rectangle goes in with delivered coordinates and comes back with stored ones, which
        // the loops below walk. The other results place a stored pixel in the packed output at
        // start + row * rowStep + column * colStep + plane. For the first case, upright and 333
        // wide with three channels, start is 0, colStep 3 and rowStep 999.
        ASSERT_EQ(PCDcalcInputXform(c.transform, 6, int16_t(ch), &stored, c.width * ch, &start, &colStep, &rowStep), 0);
        const pcdtest::Planes &whole = c.extension ? extended : pack.reference[6];
        // Walking the stored pixels compares the output with the reference planes directly, in
        // their own orientation, so the expected side needs no turning.
        for (int y = stored.top; y < stored.bottom; ++y)
            for (int x = stored.left; x < stored.right; ++x)
                for (int p = 0; p < ch; ++p)
                    ASSERT_EQ(got[size_t(start + (y - stored.top) * rowStep + (x - stored.left) * colStep + p)],
                              whole.at(p, y, x))
                        << "plane " << p << " stored (" << y << ", " << x << ")";
    }
}

TEST_F(PcdTool, RefusalsSayWhatIsWrongAndLeaveNothing) {
    // The inputs and outputs get a folder of their own, so that the count at the end can be exact.
    TempDir out;
    std::string full = slurp(basePack_);
    std::vector<uint8_t> bytes(full.begin(), full.end());
    pcdtest::truncateAt(bytes, 300000);  // inside the Base plane
    std::string cut = out.path + "/cut.pcd";
    ASSERT_TRUE(pcdtest::writeFile(cut, bytes));
    std::string junk = out.path + "/junk.pcd";
    ASSERT_TRUE(pcdtest::writeFile(junk, std::vector<uint8_t>(8192, 7)));
    // Exit code 1 goes with a pack that cannot give what was asked, code 2 with a word on the
    // command line that the tool does not know. The text is matched in part, as the messages may
    // hold paths around it.
    struct Case {
        std::string args;
        int code;
        const char *words;
    } cases[] = {
        {"convert " + cut + " --res base -o " + out.path + "/a.png", 1, "file ends inside the base plane"},
        {"convert " + junk + " -o " + out.path + "/b.png", 1, "not a Photo CD image pack [3000]"},
        {"convert " + basePack_ + " --res 16base --exact-res -o " + out.path + "/c.png", 1,
         "stores up to base, not 16base (--exact-res)"},
        {"convert " + basePack_ + " -o " + out.path + "/d.bmp", 2, "unknown output type"},
        {"convert " + basePack_ + " --res 9base -o " + out.path + "/e.png", 2, "unknown resolution"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = pcdtool(out.path, c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    }
    std::vector<std::string> left = listDir(out.path);
    EXPECT_EQ(left.size(), 2u) << "only the two input files stay";
}

TEST_F(PcdTool, ExistingOutputNeedsForce) {
    TempDir out;
    std::string target = out.path + "/x.ppm";
    // Three bytes are no picture, so a size of 3 after the refused run shows that the old file was
    // kept.
    ASSERT_TRUE(pcdtest::writeFile(target, {1, 2, 3}));
    ToolRun r = pcdtool(out.path, "convert " + basePack_ + " -o " + target);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("exists"), std::string::npos);
    EXPECT_EQ(slurp(target).size(), 3u);
    r = pcdtool(out.path, "convert " + basePack_ + " -o " + target + " --force");
    EXPECT_EQ(r.code, 0) << r.err;
    // The header "P6\n512 768\n255\n" has 15 bytes and the pixels 512 * 768 * 3 = 1179648.
    EXPECT_EQ(slurp(target).size(), 15u + 512 * 768 * 3);
    EXPECT_EQ(listDir(out.path).size(), 1u);
}

TEST_F(PcdTool, DiscGoesOnPastABadPackAndContactSheetIsMade) {
    TempDir disc;
    std::string images = disc.path + "/PHOTO_CD/IMAGES";
    ASSERT_EQ(system(("mkdir -p " + images).c_str()), 0);
    std::string full = slurp(basePack_);
    std::vector<uint8_t> good(full.begin(), full.end());
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(pcdtest::writeFile(images + "/IMG000" + std::to_string(i) + ".PCD", good));
    std::vector<uint8_t> bad = good;
    pcdtest::truncateAt(bad, 9000);  // inside Base/16: nothing to give
    ASSERT_TRUE(pcdtest::writeFile(images + "/IMG0004.PCD", bad));
    pcdtest::OverviewOptions oo;
    oo.count = 4;
    oo.rotations = {0, 1, 2, 3};
    ASSERT_TRUE(pcdtest::writeFile(disc.path + "/PHOTO_CD/OVERVIEW.PCD", pcdtest::makeOverviewPack(oo).bytes));

    std::string outDir = disc.path + "/out";
    ToolRun r = pcdtool(disc.path, "disc " + disc.path + " -o " + outDir + " --jobs 2 --type ppm");
    // One bad pack makes the exit code 1 even though the other three were converted; the summary
    // line carries the count.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("IMG0004.PCD"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("3 of 4 pictures"), std::string::npos) << r.out;
    std::vector<std::string> made = listDir(outDir);
    EXPECT_EQ(made.size(), 3u);
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(exists(outDir + "/IMG000" + std::to_string(i) + ".ppm"));

    std::string sheet = outDir + "/contact.png";
    // The sheet goes into the same folder, but only after its files were counted above.
    r = pcdtool(disc.path, "contact " + disc.path + "/PHOTO_CD/OVERVIEW.PCD -o " + sheet + " --cols 2 --labels");
    ASSERT_EQ(r.code, 0) << r.err;
    Picture p = readPng(sheet);
    // Each of the 2 by 2 cells is 192 pixels square plus 8 of spacing, and --labels adds 12 rows:
    // 400 by 424 in all.
    EXPECT_EQ(p.width, 2 * (192 + 8));
    EXPECT_EQ(p.height, 2 * (192 + 8 + 12));

    r = pcdtool(disc.path, "info --json " + disc.path);
    EXPECT_EQ(r.code, 0) << r.err;  // a truncated pack still has its header
    EXPECT_NE(r.out.find("\"kind\":\"disc\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"kind\":\"overview\""), std::string::npos);
}

// Split among worker processes, each decoding a band of delivered rows, a
// conversion writes byte for byte the file one process writes: every
// orientation, whole pictures and rectangles, band counts that do not divide
// the rows, each output kind and the 64base road.
TEST_F(PcdTool, WorkersWriteTheSameFileAsOneProcess) {
    TempDir out;
    struct Case {
        std::string pack;
        std::string options;
        const char *file;
    };
    std::vector<Case> cases;
    // Even transforms write the whole picture as a colour PPM, odd ones a grey rectangle as a PGM,
    // and each transform also writes an uncompressed PNG. That makes 16 cases, to which the single
    // ones below are added.
    for (int t = 0; t < 8; ++t) {
        const std::string turn = " --transform " + std::to_string(t);
        const std::string rect = turn + " --rect 101,37,333,251";
        cases.push_back({fourPack_, t % 2 ? rect + " --format gray" : turn, t % 2 ? "x.pgm" : "x.ppm"});
        cases.push_back({fourPack_, turn + " --png-level 0", "x.png"});  // several bands
    }
    cases.push_back({fourPack_, " --rect 101,37,333,251", "x.png"});  // one band
    cases.push_back({fourPack_, " --format gray --transform 6", "x.tif"});
    cases.push_back({fourPack_, " --format ycc --transform 2", "x.tif"});
    cases.push_back({fourPack_, " --transform 2", "x.jpg"});
    cases.push_back({fourPack_, " --transform 4", "x.webp"});
    cases.push_back({sixteenPack_, " --format ycc --rect 5,3,301,2045", "x.pam"});
    cases.push_back({sixteenPack_, " --res 64base --format gray --transform 4 --rect 7,1001,99,517", "x.pgm"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options + " " + c.file);
        const std::string target = out.path + "/" + c.file;
        // The string ends in --jobs so that each run only appends its number. --force is needed
        // because the runs overwrite one another's target.
        const std::string args = "convert " + c.pack + c.options + " --force -o " + target + " --jobs ";
        ToolRun r = pcdtool(out.path, args + "1");
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string single = slurp(target);
        // This keeps the comparison below from passing on two files that are equally empty or cut
        // short. The smallest raw case, 99 by 517 in grey, still has 51183 bytes of pixels.
        ASSERT_GT(single.size(), 20000u);
        for (int jobs = 2; jobs <= 4; ++jobs) {
            SCOPED_TRACE(jobs);
            r = pcdtool(out.path, args + std::to_string(jobs));
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_TRUE(slurp(target) == single);
        }
        // With the target gone the folder must be empty, so anything still listed was left by a
        // run.
        std::remove(target.c_str());
        EXPECT_TRUE(listDir(out.path).empty()) << "no temporary file stays";
    }
    // The tool's own choice of workers at 16Base too.
    const std::string target = out.path + "/x.ppm";
    ASSERT_EQ(pcdtool(out.path, "convert " + sixteenPack_ + " --force -o " + target + " --jobs 1").code, 0);
    const std::string single = slurp(target);
    ASSERT_EQ(pcdtool(out.path, "convert " + sixteenPack_ + " --force -o " + target).code, 0);
    EXPECT_TRUE(slurp(target) == single);
}

// What the toolkit says of a failed pass is folded into the one failure line
// of the file, alone, in one process or many, and in a batch; under -q
// nothing else is said.
TEST_F(PcdTool, ToolkitLinesAreFoldedIntoTheFailure) {
    TempDir out;
    const std::string cut = cutInside16Base(out.path);
    // The test compares the whole of the error output with this line: path, reason, the toolkit's
    // error number and the call that failed. An extra line from a worker or from the toolkit fails
    // the test.
    const std::string want = "pcdtool: " + cut + ": file ends inside the 16base data [5] (PCDapply16TVc)\n";
    // The commands cover one process, three workers, three workers without -q, and a batch in
    // which the second pack is good. The batch must still give code 1 and mention only the cut
    // pack.
    for (const std::string &args : {"convert --res 16base -q --jobs 1 " + cut + " -o " + out.path + "/x.png",
                                    "convert --res 16base -q --jobs 3 " + cut + " -o " + out.path + "/x.png",
                                    "convert --res 16base --jobs 3 " + cut + " -o " + out.path + "/x.ppm",
                                    "convert --res 16base -q --exact-res " + cut + " " + sixteenPack_ + " -o " +
                                        out.path + "/d"}) {
        SCOPED_TRACE(args);
        ToolRun r = pcdtool(out.path, args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, want);
        EXPECT_EQ(r.out, "");
    }
}

// A pack cut inside its 16Base residuals, 16base asked for: the bands below
// the cut fail in their workers, and the conversion fails as one process
// does, leaving nothing.
TEST_F(PcdTool, AFailingWorkerFailsTheConversion) {
    TempDir out;
    const std::string cut = cutInside16Base(out.path);
    for (const char *file : {"x.ppm", "x.png"}) {
        SCOPED_TRACE(file);
        const std::string args = "convert " + cut + " --res 16base -o " + out.path + "/" + file + " --jobs ";
        ToolRun single = pcdtool(out.path, args + "1");
        EXPECT_EQ(single.code, 1);
        // The run with one process is checked by its words first, because it is then the model for
        // the others. Otherwise all of them could agree on some unrelated failure.
        EXPECT_NE(single.err.find("cut.pcd: file ends inside the 16base data"), std::string::npos) << single.err;
        for (int jobs = 2; jobs <= 4; ++jobs) {
            SCOPED_TRACE(jobs);
            ToolRun r = pcdtool(out.path, args + std::to_string(jobs));
            EXPECT_EQ(r.code, single.code);
            // Equal text means that the failure is reported once, however many workers met the
            // cut.
            EXPECT_EQ(r.err, single.err);
            // The input is the only name allowed, so neither a target nor a temporary file may
            // remain.
            EXPECT_EQ(listDir(out.path), std::vector<std::string>{"cut.pcd"});
        }
    }
}

// Starts the tool with these arguments, its output discarded, as the leader of
// a process group of its own; the child's pid (or -1).
pid_t startInItsOwnGroup(const std::vector<std::string> &args) {
    // The pointers refer to the strings in args, which stay alive until the exec. The casts are
    // there because execv takes pointers to non-const characters.
    std::vector<char *> argv{const_cast<char *>(PCDTOOL_PATH)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(PCDTOOL_PATH, argv.data());
        // _exit is needed because this is still a copy of the test program: a normal exit would
        // flush its buffers a second time and run its exit handlers. 127 is the shell's code for a
        // command that could not be run.
        _exit(127);
    }
    // Parent and child both set the group, since either may run first. Once this function returns,
    // killpg has a group to reach; if the child got there before, this second call changes
    // nothing.
    if (pid > 0) setpgid(pid, pid);
    return pid;
}

// A conversion stopped while its workers run leaves no file behind, whether
// the signal reaches the whole process group or only the tool.
TEST_F(PcdTool, InterruptedConversionLeavesNothing) {
    for (bool group : {true, false}) {
        SCOPED_TRACE(group ? "process group" : "tool only");
        TempDir out;
        const std::string target = out.path + "/x.pgm";
        const pid_t pid = startInItsOwnGroup({"convert", sixteenPack_, "--res", "64base", "--format",
                                               "gray", "--jobs", "3", "-o", target});
        ASSERT_GE(pid, 0);
        // The pause has to be long enough for the workers to start and short enough for the
        // conversion to be still running. If it ends too early, the check on WIFSIGNALED below
        // fails instead of letting the test pass for nothing.
        usleep(40 * 1000);
        if (group) killpg(pid, SIGINT);
        else kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        // The tool has to die of the signal, not exit with a code, even though its files must be
        // gone by then.
        EXPECT_TRUE(WIFSIGNALED(status)) << "the conversion ended before the signal";
        usleep(100 * 1000);  // the workers end too
        EXPECT_TRUE(listDir(out.path).empty()) << listDir(out.path)[0];
    }
}

// An interrupted disc conversion leaves only complete files.
TEST_F(PcdTool, InterruptedDiscLeavesOnlyCompleteFiles) {
    TempDir disc;
    std::string images = disc.path + "/photo_cd/images";
    ASSERT_EQ(system(("mkdir -p " + images).c_str()), 0);
    pcdtest::PackOptions o;
    o.highest = 5;
    o.with64Base = false;
    std::vector<uint8_t> bytes = pcdtest::makeImagePack(o).bytes;
    for (int i = 1; i <= 8; ++i)
        ASSERT_TRUE(pcdtest::writeFile(images + "/img000" + std::to_string(i) + ".pcd", bytes));
    std::string outDir = disc.path + "/out";
    const pid_t pid = startInItsOwnGroup({"disc", disc.path, "-o", outDir, "--res", "16base",
                                           "--type", "ppm", "--jobs", "2"});
    ASSERT_GE(pid, 0);
    // This wait is meant to fall in the middle of the eight packs. Nothing below depends on how
    // many were done: an empty list passes as well, since the rule is only about the files that
    // are there.
    usleep(300 * 1000);
    killpg(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    usleep(100 * 1000);  // the workers end too
    // A complete file has a header of 17 bytes and 3072 * 2048 * 3 = 18874368 bytes of pixels,
    // 18874385 in all.
    const size_t whole = std::string("P6\n3072 2048\n255\n").size() + size_t(3072) * 2048 * 3;
    for (const std::string &name : listDir(outDir)) {
        EXPECT_NE(name[0], '.') << "a temporary file was left: " << name;
        EXPECT_EQ(slurp(outDir + "/" + name).size(), whole) << name;
    }
}

}  // namespace

// ------------------------------------------ file systems, paths and processes

// Environment words that make the named calls (fork, link, renameat2) fail
// inside pcdtool; a bound on its time, so that a run that hangs fails.
std::string failing(const std::string &calls) {
    // These words go before the command in the shell line that pcdtool runs. The sanitizer option
    // stops AddressSanitizer from refusing to start when another library is preloaded ahead of it,
    // and the options already set are kept behind the colon.
    return "timeout 60 env PCD_FAIL=" + calls + " LD_PRELOAD=" + FAILINJECT_PATH +
           " ASAN_OPTIONS=verify_asan_link_order=0:$ASAN_OPTIONS ";
}
// When the time runs out, timeout exits with 124, which none of the tests here expects.
const std::string kBounded = "timeout 60 ";

// A disc of one 16Base pack with its extension files.
struct ExtensionDisc {
    // tmp is declared first, and the constructor builds root and pack from its path. The folder
    // lives as long as this object, so the disc must outlive the runs that read it.
    TempDir tmp;
    std::string root, pack;
    explicit ExtensionDisc(const std::string &under = "") {
        // The argument puts more folders between the temporary folder and photo_cd, which is how a
        // test makes the pack's path long.
        root = tmp.path + under;
        std::string images = root + "/photo_cd/images";
        // Constructors cannot use the ASSERT macros, so a failure is recorded here and the work
        // goes on.
        EXPECT_EQ(system(("mkdir -p " + images).c_str()), 0);
        pcdtest::PackOptions o;
        o.highest = 5;
        o.seed = 31;
        pcdtest::Pack p = pcdtest::makeImagePack(o);
        pack = images + "/img0001.pcd";
        EXPECT_TRUE(pcdtest::writeFile(pack, p.bytes));
        EXPECT_TRUE(pcdtest::writeIpeForPack(pack, p, {}));
    }
    std::string ext(const std::string &name) const { return root + "/photo_cd/ipe/img0001/" + name; }
    // The first residual file of the 64base folder.
    std::string residual() const {
        // The index info.ic lies in the same folder as the residual files and is skipped. An empty
        // string means that no other file was found.
        for (const std::string &n : listDir(ext("64base")))
            if (n != "info.ic") return "64base/" + n;
        return "";
    }
};

// Where only 64base reaches: a default conversion that lost its extension
// files converts 16Base and refuses this rectangle.
const std::string kFar64Rect = " --rect 5000,3000,48,32";

TEST_F(PcdTool, UpperCaseCopiesKeepSixtyFourBase) {
    ExtensionDisc lower, upper;
    // Without --res the tool picks the resolution itself, so this checks that it finds the
    // extension files as well as that it reads them. The lower-case disc supplies the expected
    // file.
    ToolRun want = pcdtool(lower.tmp.path, "convert " + lower.pack + kFar64Rect + " -o " + lower.tmp.path + "/x.ppm");
    ASSERT_EQ(want.code, 0) << want.err;
    // Every name upper-cased, the files with a ";1" version as some disc mounts show them.
    ASSERT_EQ(system(("cd " + upper.root + " && find . -depth -mindepth 1 | while read p; do d=$(dirname \"$p\"); "
                      "b=$(basename \"$p\" | tr a-z A-Z); [ -f \"$p\" ] && b=\"$b;1\"; mv \"$p\" \"$d/$b\"; done")
                         .c_str()),
              0);
    // The renaming above goes depth first: a file is moved before its folder, so the paths that
    // find has listed stay valid. Files get the version, folders only the capitals.
    std::string pack = upper.root + "/PHOTO_CD/IMAGES/IMG0001.PCD;1";
    ASSERT_TRUE(exists(upper.root + "/PHOTO_CD/IPE/IMG0001/64BASE/INFO.IC;1"));
    // The pack's path is quoted because the arguments pass through a shell, where the semicolon
    // would end the command.
    ToolRun r = pcdtool(upper.tmp.path, "convert '" + pack + "'" + kFar64Rect + " -o " + upper.tmp.path + "/x.ppm");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(upper.tmp.path + "/x.ppm"), slurp(lower.tmp.path + "/x.ppm"));
}

// Pack paths of every length the system takes keep their extension files;
// output names up to the longest a folder takes get a temporary name.
TEST_F(PcdTool, LongPathsKeepSixtyFourBaseAndLongNames) {
    for (size_t length : {250u, 300u}) {
        SCOPED_TRACE(length);
        // This folder only lends the length of its path; ExtensionDisc makes a temporary folder of
        // its own.
        TempDir probe;
        std::string under;
        // photo_cd/images/img0001.pcd after the folder: 27 characters.
        while (probe.path.size() + under.size() + 27 < length) {
            // The loop's condition leaves at least 1 before the last subtraction, so room cannot
            // wrap below zero. Pieces of at most 100 characters stay under the limit for one
            // folder name. For 300 and a temporary path of 20, the pieces are 100, 100 and 50:
            // with their slashes 253, and 20 + 253 + 27 = 300.
            size_t room = length - probe.path.size() - under.size() - 27 - 1;
            under += "/" + std::string(std::min<size_t>(room == 0 ? 1 : room, 100), 'd');
        }
        ExtensionDisc disc(under);
        ASSERT_GE(disc.pack.size(), length - 1);
        ToolRun r = pcdtool(disc.tmp.path, "convert " + disc.pack + kFar64Rect + " -o " + disc.tmp.path + "/x.ppm");
        EXPECT_EQ(r.code, 0) << r.err;
    }
    TempDir out;
    // The temporary names seen in this file add a dot in front and .part with six characters
    // behind, 12 in all. On a name of 255 characters, the usual limit, that no longer fits, so the
    // tool cannot simply extend the name.
    for (size_t length : {240u, 250u, 255u}) {
        std::string name = out.path + "/" + std::string(length - 4, 'n') + ".png";
        ToolRun r = pcdtool(out.path, "convert " + basePack_ + " --res base/16 -o " + name);
        EXPECT_EQ(r.code, 0) << length << ": " << r.err;
        EXPECT_TRUE(exists(name)) << length;
    }
    EXPECT_EQ(listDir(out.path).size(), 3u) << "no temporary file left";
}

// A FIFO or a device where a file is expected is refused at once, never
// waited on; the extension files fall back as damaged ones do.
TEST_F(PcdTool, FifosAndDevicesAreRefusedWithoutBlocking) {
    TempDir tmp;
    std::string fifo = tmp.path + "/fifo.pcd";
    // Nothing opens the other end, so an ordinary open for reading would wait without end.
    // kBounded turns such a wait into a failure of the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ToolRun r = pcdtool(tmp.path, "convert " + fifo + " -o " + tmp.path + "/x.png", kBounded);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("a FIFO, not a regular file"), std::string::npos) << r.err;
    r = pcdtool(tmp.path, "contact " + fifo + " -o " + tmp.path + "/s.png", kBounded);
    EXPECT_NE(r.err.find("a FIFO, not a regular file"), std::string::npos) << r.err;
    r = pcdtool(tmp.path, "info " + fifo, kBounded);
    EXPECT_NE(r.err.find("a FIFO, not a regular file"), std::string::npos) << r.err;
    // /dev/zero opens at once but has no end, so reading it whole would not return. The fault lies
    // in an option, hence code 2.
    r = pcdtool(tmp.path, "convert " + basePack_ + " --lut /dev/zero -o " + tmp.path + "/x.png", kBounded);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_FALSE(exists(tmp.path + "/x.png"));

    // The same damage has two outcomes. By default the tool warns, with the reason in brackets,
    // and converts 16Base with code 0; with --res 64base it fails with code 1. A residual file is
    // different: the rectangle lies outside 16Base, so there is nothing to fall back to.
    struct Case {
        const char *file;  // in the extension folder, made a FIFO
        const char *res;
        int code;
        const char *said;
    } cases[] = {
        {"info.ipe", "", 0, "64base extension files unusable (info.ipe is a FIFO"},
        {"info.ipe", " --res 64base", 1, "64base extension files unusable: info.ipe is a FIFO"},
        {"64base/info.ic", "", 0, "64base extension files unusable"},
        {"64base/info.ic", " --res 64base", 1, "64base extension files unusable"},
        {"", kFar64Rect.c_str(), 1, "3002"},  // a residual file
    };
    for (const Case &c : cases) {
        ExtensionDisc disc;
        // An empty name in the table stands for a residual file, whose name is known only once the
        // disc has been written.
        const std::string file = disc.ext(*c.file ? c.file : disc.residual());
        SCOPED_TRACE(file);
        ASSERT_TRUE(exists(file));
        ASSERT_EQ(unlink(file.c_str()), 0);
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        std::string out = disc.tmp.path + "/x.pgm";
        r = pcdtool(disc.tmp.path, "convert " + disc.pack + c.res + " --format gray -o " + out, kBounded);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        // The output must exist exactly when the run succeeded: a fallback writes it, and a
        // refusal leaves nothing.
        EXPECT_EQ(exists(out), c.code == 0);
    }
}

// A damaged information file or index: the default conversion gives 16Base
// with one warning, 64base asked for fails with the reason.
TEST_F(PcdTool, DamagedExtensionFallsBackToSixteenBaseOnlyByDefault) {
    for (const char *damaged : {"info.ipe", "64base/info.ic"}) {
        SCOPED_TRACE(damaged);
        ExtensionDisc disc;
        ASSERT_EQ(truncate(disc.ext(damaged).c_str(), 10), 0);
        std::string out = disc.tmp.path + "/x.pgm";
        ToolRun r = pcdtool(disc.tmp.path, "convert " + disc.pack + " --format gray -o " + out);
        ASSERT_EQ(r.code, 0) << r.err;
        // These 15 characters include the size, so they prove that the picture is the 16Base one
        // and not an interpolated 64Base.
        EXPECT_EQ(slurp(out).compare(0, 15, "P5\n3072 2048\n25"), 0);
        const std::string warning = "64base extension files unusable";
        ASSERT_NE(r.err.find(warning), std::string::npos) << r.err;
        // The second search starts one character after the first hit, so any repetition of the
        // warning is found.
        EXPECT_EQ(r.err.find(warning, r.err.find(warning) + 1), std::string::npos) << "said once: " << r.err;
        // x.pgm exists from the run before. Without --force the code 1 could come from that file
        // instead of the damaged extension.
        r = pcdtool(disc.tmp.path, "convert " + disc.pack + " --res 64base --format gray --force -o " + out);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;

        TempDir discs;
        // Only photo_cd is copied, so the disc run starts without the earlier output. It must
        // count the fallback as a converted picture and exit with 0.
        ASSERT_EQ(system(("cp -r " + disc.root + "/photo_cd " + discs.path).c_str()), 0);
        r = pcdtool(discs.path, "disc " + discs.path + " -o " + discs.path + "/out --type pgm --format gray");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("1 of 1 pictures"), std::string::npos) << r.out;
    }
}

// Outputs are made 0666 less the umask, as other tools make them.
TEST_F(PcdTool, OutputsFollowTheUmask) {
    TempDir out;
    for (const char *mask : {"077", "022", "002"}) {
        std::string name = out.path + "/u" + mask + ".ppm";
        // The umask is set in the shell that starts the tool, so the test program's own stays as
        // it was.
        ToolRun r = pcdtool(out.path, "convert " + basePack_ + " --res base/16 -o " + name, std::string("umask ") + mask + ";");
        ASSERT_EQ(r.code, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        // The mask is read as octal: 077 gives 0600, 022 gives 0644 and 002 gives 0664.
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~std::stoul(mask, nullptr, 8)) << mask;
    }
}

// Where hard links fail (FAT, exFAT, many FUSE and network mounts) a finished
// picture is still moved into place, and an existing one still kept.
TEST_F(PcdTool, FinishingWithoutHardLinks) {
    // The widths tell which run wrote the file: base/16 is 128 wide and base/4 is 256, both turned
    // upright. So 128 after the second run means that the old picture was kept, and 256 after the
    // third that --force replaced it.
    auto check = [&](const std::string &dir, const std::string &before) {
        std::string name = dir + "/x.png";
        ToolRun r = pcdtool(dir, "convert " + basePack_ + " --res base/16 -o " + name, before);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(readPng(name).width, 128);
        r = pcdtool(dir, "convert " + basePack_ + " --res base/4 -o " + name, before);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("exists"), std::string::npos) << r.err;
        EXPECT_EQ(readPng(name).width, 128) << "kept";
        r = pcdtool(dir, "convert " + basePack_ + " --res base/4 --force -o " + name, before);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(readPng(name).width, 256);
        EXPECT_EQ(listDir(dir).size(), 1u);
    };
    {
        SCOPED_TRACE("link and renameat2 failing");
        TempDir out;
        // Both calls are made to fail, so that neither a hard link nor renameat2 can move the
        // finished file into place.
        check(out.path, failing("link,renameat2"));
    }
    // A FAT file system of its own, where the sandbox lets it be mounted.
    TempDir tmp;
    std::string image = tmp.path + "/fat.img", mnt = tmp.path + "/mnt";
    mkdir(mnt.c_str(), 0700);
    // The steps are chained with &&, so a missing tool or a refused mount ends in the skip. The
    // check with failing calls has already run by then.
    if (system(("truncate -s 8M " + image + " && mkfs.vfat " + image + " >/dev/null 2>&1 && fusefat -o rw+ " +
                image + " " + mnt + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "no FUSE FAT mount here; the failing calls above stand for it";
    SCOPED_TRACE("FAT");
    check(mnt, "");
    // check uses only EXPECT, so a failed expectation does not skip this line. The file system
    // must be unmounted before tmp goes, because the image and the mount point lie inside it.
    EXPECT_EQ(system(("fusermount -u " + mnt).c_str()), 0);
}

// A refused fork leaves the work to this process (and the workers that did
// start): the same file, said once; disc converts every pack.
TEST_F(PcdTool, RefusedForksConvertInTheProcess) {
    TempDir out;
    for (const char *name : {"a.ppm", "a.png"}) {
        SCOPED_TRACE(name);
        // The expected file comes from a run whose forks work, under another name in the same
        // folder.
        ToolRun want = pcdtool(out.path, "convert " + sixteenPack_ + " --jobs 4 -o " + out.path + "/want-" + name);
        ASSERT_EQ(want.code, 0) << want.err;
        ToolRun r = pcdtool(out.path, "convert " + sixteenPack_ + " --jobs 4 -o " + out.path + "/" + name, failing("fork"));
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(slurp(out.path + "/" + name), slurp(out.path + "/want-" + name));
        const std::string said = "working in this process instead";
        ASSERT_NE(r.err.find(said), std::string::npos) << r.err;
        // Four workers were asked for, but the notice may appear only once.
        EXPECT_EQ(r.err.find(said, r.err.find(said) + 1), std::string::npos) << r.err;
    }
    TempDir disc;
    std::string images = disc.path + "/photo_cd/images";
    ASSERT_EQ(system(("mkdir -p " + images + " && cp " + basePack_ + " " + images + "/img0001.pcd && cp " +
                      basePack_ + " " + images + "/img0002.pcd").c_str()), 0);
    ToolRun r = pcdtool(disc.path, "disc " + disc.path + " -o " + disc.path + "/out --jobs 1 --res base/16", failing("fork"));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("2 of 2 pictures"), std::string::npos) << r.out;
}

// Temporary files of our pattern left by a killed run are removed when a
// later run writes the folder: only old ones that no process holds.
TEST_F(PcdTool, StaleTemporaryFilesOfKilledRunsAreRemoved) {
    TempDir out;
    // The age is taken off the present time and set as both access and modification time; a
    // negative age puts the file in the future.
    auto make = [&](const std::string &name, int ageSeconds) {
        std::string p = out.path + "/" + name;
        EXPECT_TRUE(pcdtest::writeFile(p, {1, 2, 3}));
        struct timespec t[2];
        clock_gettime(CLOCK_REALTIME, &t[0]);
        t[0].tv_sec -= ageSeconds;
        t[1] = t[0];
        utimensat(AT_FDCWD, p.c_str(), t, 0);
        return p;
    };
    // The first file meets every condition for removal. Each of the others misses one: held is
    // locked, fresh is dated an hour ahead so that a slow test cannot make it old, other lacks the
    // leading dot, and notOurs lacks the six characters after .part.
    std::string stale = make(".old.png.partAb12Cd", 3600);
    std::string held = make(".held.png.partXy34Zw", 3600);
    std::string fresh = make(".new.png.partQq56Rr", -3600);
    std::string other = make("mine.partAb12Cd", 3600);
    std::string notOurs = make(".notes.part", 3600);
    int fd = open(held.c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);  // a run still writing it
    ToolRun r = pcdtool(out.path, "convert " + basePack_ + " --res base/16 -o " + out.path + "/x.png");
    // Closing the descriptor drops the lock, so it has to stay open until the run is over.
    close(fd);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(exists(stale));
    for (const std::string &kept : {held, fresh, other, notOurs}) EXPECT_TRUE(exists(kept)) << kept;
}

// Workers end with their parent: a killed disc run leaves none behind.
TEST_F(PcdTool, WorkersEndWhenTheirParentIsKilled) {
    TempDir disc;
    std::string images = disc.path + "/photo_cd/images";
    ASSERT_EQ(system(("mkdir -p " + images).c_str()), 0);
    for (int i = 1; i <= 4; ++i)
        ASSERT_EQ(system(("cp " + sixteenPack_ + " " + images + "/img000" + std::to_string(i) + ".pcd").c_str()), 0);
    std::string out = disc.path + "/out";
    pid_t pid = fork();
    if (pid == 0) {
        // 64base from 16Base: each worker takes seconds.
        execl(PCDTOOL_PATH, PCDTOOL_PATH, "disc", disc.path.c_str(), "-o", out.c_str(), "--jobs", "2", "--type",
              "ppm", "--res", "64base", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Kill the parent once its workers are at work.
    auto children = [&]() {
        // Linux lists the children of a process's main thread here, as process ids separated by
        // spaces.
        std::string list = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
        return slurp(list);
    };
    // The wait for the first worker lasts at most 200 * 10 ms, 2 seconds.
    for (int i = 0; i < 200 && children().empty(); ++i) usleep(10000);
    // The list is read before the kill, since it cannot be read from the parent afterwards.
    std::string workers = children();
    ASSERT_FALSE(workers.empty());
    // SIGKILL cannot be caught, so the tool gets no chance to stop its workers: they have to end
    // without its help.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::istringstream ids(workers);
    for (pid_t w; ids >> w;) {
        bool gone = false;
        // Each worker gets 50 * 10 ms, half a second, to end.
        for (int i = 0; i < 50 && !gone; ++i) {
            std::string stat = slurp("/proc/" + std::to_string(w) + "/stat");
            // An empty text means that the process no longer exists. In the stat line the state
            // follows the name in brackets, so ") Z" marks a process that has ended and only waits
            // to be reaped; that counts as gone too.
            gone = stat.empty() || stat.find(") Z") != std::string::npos;
            if (!gone) usleep(10000);
        }
        EXPECT_TRUE(gone) << "worker " << w << " still running";
    }
}
