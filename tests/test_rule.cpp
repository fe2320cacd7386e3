// The resolution rule: names and sizes of the ladder, what packs store and
// what they can actually deliver when cut short or when their extension
// files are damaged, the default and the smallest resolution that covers a
// size; the handle a check borrows is given back as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ipewriter.h"
#include "packfixture.h"
#include "pcdformat.h"
#include "pcdtoolkit.h"

namespace {

namespace fs = std::filesystem;

// Each step up the ladder doubles both sides, so with no turn entry 0 is 96 x 64 and entry 3 is 3
// << 8 by 1 << 9, that is 768 x 512. The names array is in index order, which lets one loop check
// name, index and size together.
TEST(ResolutionRule, NamesIndexesAndSizes) {
    const char *names[] = {"96x64", "base/16", "base/4", "base", "4base", "16base", "64base", "256base", "1024base"};
    for (int r = 0; r <= 8; ++r) {
        ASSERT_NE(PCDresolutionName(r), nullptr);
        EXPECT_STREQ(PCDresolutionName(r), names[r]);
        // Indexes 7 and 8 have a name and a size but cannot be chosen by name: their names parse
        // to -1.
        EXPECT_EQ(PCDresolutionIndex(names[r]), r <= 6 ? r : -1) << names[r];
        int32_t w = 0, h = 0;
        ASSERT_EQ(PCDresolutionSize(r, 0, &w, &h), pcdStatusOk);
        EXPECT_EQ(w, 3 << (r + 5));
        EXPECT_EQ(h, 1 << (r + 6));
        ASSERT_EQ(PCDresolutionSize(r, 7, &w, &h), pcdStatusOk);
        EXPECT_EQ(w, 1 << (r + 6)) << "a quarter turn swaps them";
    }
    EXPECT_EQ(PCDresolutionName(-1), nullptr);
    EXPECT_EQ(PCDresolutionName(9), nullptr);
    // Parsing ignores letter case and also takes a lone digit as an index. The refused strings
    // below mark the limits: no digit above 6, no second digit, no trailing blank.
    EXPECT_EQ(PCDresolutionIndex("16Base"), 5);
    EXPECT_EQ(PCDresolutionIndex("5"), 5);
    for (const char *bad : {"", "7", "55", "9base", "base/8", "16base "}) EXPECT_EQ(PCDresolutionIndex(bad), -1) << bad;
    EXPECT_EQ(PCDresolutionIndex(nullptr), -1);
    int32_t w = 0, h = 0;
    // Transforms run from 0 to 7 and sizes exist for indexes 0 to 8, so each of these calls is one
    // past an end.
    EXPECT_EQ(PCDresolutionSize(3, 8, &w, &h), pcdStatusBadArgument);
    EXPECT_EQ(PCDresolutionSize(9, 0, &w, &h), pcdStatusBadArgument);
}

TEST(ResolutionRule, HighestAndCovering) {
    EXPECT_EQ(PCDhighestResolution(0), -1);
    // Bit r of a mask stands for resolution r: 62 is bits 1 to 5, and 126 adds bit 6. Bit 7 must
    // be ignored rather than returned as the highest.
    EXPECT_EQ(PCDhighestResolution(62), 5);
    EXPECT_EQ(PCDhighestResolution(126 | 128), 6) << "256Base is not selectable";
    // The wanted size is compared with the turned picture. Under transform 4, resolution 4 is 1024
    // x 1536, so a width of 1100 moves up to 5. When nothing in the mask is large enough, the
    // largest present is the answer (5000 wide gives 5 under mask 62). An empty mask or a
    // transform of 8 gives -1.
    struct Case {
        int32_t mask, transform, width, height, want;
    } cases[] = {
        {62, 0, 1, 1, 1},          {62, 0, 192, 128, 1},     {62, 0, 193, 128, 2},   {62, 0, 800, 600, 4},
        {62, 4, 600, 800, 4},      {62, 4, 1100, 600, 5},     {62, 0, 5000, 100, 5},  {126, 0, 5000, 100, 6},
        {14, 0, 3000, 2000, 3},    {48, 0, 10, 10, 4},       {0, 0, 10, 10, -1},     {62, 8, 10, 10, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PCDcoveringResolution(c.mask, c.transform, c.width, c.height), c.want)
            << c.mask << " " << c.transform << " " << c.width << "x" << c.height;
}

struct Readable {
    // The starting mask and failed values match no expected result, so a call that leaves them
    // unwritten fails the comparisons.
    int32_t mask = -1, failed = -2;
    PCDstatus why = -1;
    std::string file;
};

Readable readableOf(PCDimage image) {
    Readable r;
    char file[1024];
    // EXPECT is used because the ASSERT macros cannot return from a function that yields a value.
    EXPECT_EQ(PCDgetReadable(image, &r.mask, &r.failed, &r.why, file, sizeof file), pcdStatusOk);
    r.file = file;
    return r;
}

// The callback argument carries the address of the caller's int, which must outlive the
// registration.
int16_t countCalls(int16_t, int16_t, intptr_t arg) {
    ++*reinterpret_cast<int *>(arg);
    return 0;
}

// Cut at each section: the run of readable resolutions ends below the cut,
// and the check says the file ends inside that resolution's data.
TEST(ResolutionRule, CutPacksDeliverWhatLiesBeforeTheCut) {
    pcdtest::PackOptions o;
    o.highest = 5;
    o.with64Base = false;
    const pcdtest::Pack pack = pcdtest::makeImagePack(o);
    struct Case {
        const char *what;
        size_t cut;  // 0: whole
        // A cut inside resolution n leaves bits 1 to n - 1: failing at 3 leaves bits 1 and 2, a
        // mask of 6.
        int32_t mask, failed;
    } cases[] = {
        {"whole", 0, 62, -1},
        {"inside base/16", kBase16FirstByte + 1000, 0, 1},
        {"inside base/4", kBase4FirstByte + 1000, 2, 2},
        {"inside base", kBaseFirstByte + 100000, 6, 3},
        {"inside 4base", size_t(k4BaseFirstByte) + 200000, 14, 4},
        {"inside 16base", size_t(pack.start16BaseFile + pack.end16BaseFile) / 2 * kSectorBytes, 30, 5},
        {"the last sector of 16base", size_t(pack.end16BaseFile) * kSectorBytes, 30, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Truncation edits the bytes in place, so each case works on its own copy of the shared
        // pack.
        std::vector<uint8_t> bytes = pack.bytes;
        if (c.cut) pcdtest::truncateAt(bytes, c.cut);
        pcdtest::PackFixture f(bytes);
        ASSERT_EQ(f.openStatus, pcdStatusOk);
        int32_t own = 0, withExtension = 0;
        ASSERT_EQ(PCDgetStored(f.image, &own, &withExtension), pcdStatusOk);
        // The stored mask stays 62 however short the file is; only the readable mask reflects the
        // cut.
        EXPECT_EQ(own, 62);
        EXPECT_EQ(withExtension, 62);
        // The caller's settings and callbacks come back untouched.
        ASSERT_EQ(PCDsetResolution(f.image, 2), pcdStatusOk);
        ASSERT_EQ(PCDsetFormat(f.image, pcdFormatLuminance), pcdStatusOk);
        ASSERT_EQ(PCDsetTransform(f.image, 7), pcdStatusOk);
        int calls = 0;
        ASSERT_EQ(PCDsetProgress(f.image, countCalls, reinterpret_cast<intptr_t>(&calls)), pcdStatusOk);
        testing::internal::CaptureStderr();
        const Readable r = readableOf(f.image);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a probe's failure is an answer, not a fault";
        EXPECT_EQ(r.mask, c.mask);
        EXPECT_EQ(r.failed, c.failed);
        EXPECT_EQ(r.why, c.failed < 0 ? pcdStatusOk : pcdStatusEndOfFile);
        EXPECT_EQ(r.file, "") << "the pack itself is at fault";
        EXPECT_EQ(PCDhighestResolution(r.mask), c.failed < 0 ? 5 : c.failed == 1 ? -1 : c.failed - 1);
        // The probe decodes on the caller's handle, yet must not report progress to the caller's
        // callback.
        EXPECT_EQ(calls, 0);
        int32_t res = 0, transform = 0, format = 0;
        PCDrect size{};
        PCDgetResolution(f.image, &res);
        PCDgetTransform(f.image, &transform);
        PCDgetFormat(f.image, &format);
        PCDgetSize(f.image, &size);
        EXPECT_EQ(res, 2);
        EXPECT_EQ(transform, 7);
        EXPECT_EQ(format, pcdFormatLuminance);
        // Resolution 2 is 384 x 256, and transform 7 swaps the sides, so the height is 384 and the
        // width 256.
        EXPECT_EQ(size.bottom, 384);
        EXPECT_EQ(size.right, 256);
        if (c.failed > 0) {
            // Asking about the failed resolution directly gives the same reason, here without a
            // buffer for the file name.
            EXPECT_EQ(PCDcheckResolution(f.image, c.failed, nullptr, 0), pcdStatusEndOfFile);
        }
    }
}

// A pack with its extension tree beside it, whole and damaged in the ways a
// copy damages it: 64Base is stored, and readable only while every file the
// index names is there and whole; the check names the file at fault.
TEST(ResolutionRule, DamagedExtensionFilesLoseOnlySixtyFourBase) {
    pcdtest::PackOptions o;
    o.highest = 5;
    o.seed = 5;
    const pcdtest::Pack pack = pcdtest::makeImagePack(o);
    struct Case {
        const char *what;
        // Receives the extension directory and the written tree, so each case finds its target by
        // the name actually stored.
        std::function<void(const std::string &dir, const pcdtest::IpeTree &)> damage;
        bool readable;
        // Only the ending is compared, because the path starts with a temporary directory that
        // differs per run.
        const char *file;  // ending of the path named
    } cases[] = {
        {"whole", [](const std::string &, const pcdtest::IpeTree &) {}, true, ""},
        {"a residual file missing",
         [](const std::string &d, const pcdtest::IpeTree &t) { fs::remove(d + "/64base/" + t.storedNames[1]); },
         false, "res001.ipr"},
        {"a residual file empty",
         [](const std::string &d, const pcdtest::IpeTree &t) { fs::resize_file(d + "/64base/" + t.storedNames[2], 0); },
         false, "res002.ipr"},
        {"a residual file cut short",
         [](const std::string &d, const pcdtest::IpeTree &t) {
             const std::string p = d + "/64base/" + t.storedNames[0];
             fs::resize_file(p, fs::file_size(p) / 2);
         },
         false, "res000.ipr"},
        {"a FIFO for a residual file",
         [](const std::string &d, const pcdtest::IpeTree &t) {
             const std::string p = d + "/64base/" + t.storedNames[0];
             fs::remove(p);
             // Opening a FIFO for reading normally blocks until a writer appears, so this case
             // also shows that the check returns instead of hanging.
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
         },
         false, "res000.ipr"},
        {"the index cut inside its pointer tables",
         [](const std::string &d, const pcdtest::IpeTree &t) { fs::resize_file(d + "/64base/info.ic", t.pointerTable[0] + 10); },
         false, "info.ic"},
        {"no resolution folder", [](const std::string &d, const pcdtest::IpeTree &) { fs::remove_all(d + "/64base"); },
         false, "64base"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory per case keeps one case's damage out of the next.
        pcdtest::TempDir dir;
        const std::string images = dir.path + "/photo_cd/images";
        fs::create_directories(images);
        const std::string path = images + "/img0001.pcd";
        ASSERT_TRUE(pcdtest::writeFile(path, pack.bytes));
        pcdtest::IpeOptions io;
        // The cases index storedNames up to 2, so at least three residual files are needed.
        io.files = 3;
        pcdtest::IpeTree tree;
        ASSERT_TRUE(pcdtest::writeIpeForPack(path, pack, io, &tree));
        // The damage needs the names filled in by the writer, and is done before the open so that
        // the handle never sees the whole tree.
        c.damage(pcdtest::ipeDirFor(path), tree);
        PCDimage image = nullptr;
        ASSERT_EQ(PCDopen(path.c_str(), &image), pcdStatusOk);
        int32_t own = 0, withExtension = 0;
        ASSERT_EQ(PCDgetStored(image, &own, &withExtension), pcdStatusOk);
        EXPECT_EQ(own, 62);
        // Resolution 6 still counts as stored in every damaged case, even with its folder gone.
        EXPECT_EQ(withExtension, 126);
        const Readable r = readableOf(image);
        // Losing the extension clears bit 6 alone: 126 - 64 = 62.
        EXPECT_EQ(r.mask, c.readable ? 126 : 62);
        EXPECT_EQ(r.failed, c.readable ? -1 : 6);
        const std::string end = c.file;
        EXPECT_TRUE(r.file.size() >= end.size() && r.file.compare(r.file.size() - end.size(), end.size(), end) == 0)
            << r.file;
        PCDclose(image);
    }
}

}  // namespace
