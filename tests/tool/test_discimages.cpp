// Discs as folders and as disc images, through the real pcdtool: an image of
// the sample disc (ISO 9660, raw frames with a cue sheet or TOC file, two
// sessions) gives the files and facts the folder gives; copies with ";1"
// names convert; a disc's information file and overview pack are no failed
// pictures; damaged images fail clearly, pack by pack.
#include "pcdwriter.h"
#include "rawdisc.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using pcdtest::TempDir;
using namespace tooltest;

namespace {

std::string sh(const std::string &dir, const std::string &command) {
    ToolRun r = run(dir, command);
    return r.code == 0 ? "" : command + ": " + r.err;
}

// The files of a folder and their bytes.
std::vector<std::pair<std::string, std::string>> filesOf(const std::string &dir) {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> names = listDir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) files.push_back({n, slurp(dir + "/" + n)});
    return files;
}

// The info --json document without the paths, which name the folder or the image.
std::string withoutPaths(std::string json) {
    for (const std::string key : {"\"path\":\"", "\"image\":\""}) {
        for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at)) {
            const size_t end = json.find('"', at + key.size());
            json.erase(at, end + 1 - at);
            if (at < json.size() && json[at] == ',') json.erase(at, 1);
        }
    }
    return json;
}

class DiscImages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        disc_ = dir_->path + "/sample";
        ASSERT_EQ(sh(dir_->path, std::string(PCDWRITE_PATH) + " sample " + disc_), "");
        iso_ = dir_->path + "/sample.iso";
        ASSERT_TRUE(pcdtest::makeIso(disc_, iso_)) << "xorriso";
        ToolRun r = pcdtool(dir_->path, "disc " + disc_ + " -o " + dir_->path + "/folder.out");
        ASSERT_EQ(r.code, 0) << r.err;
        r = pcdtool(dir_->path, "disc " + disc_ + " --res base -o " + dir_->path + "/folder.base");
        ASSERT_EQ(r.code, 0) << r.err;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // A raw image of the ISO in frames of kind, with a cue sheet or TOC file.
    static std::string raw(pcdtest::FrameKind kind, bool toc, const std::string &name) {
        const std::string bin = dir_->path + "/" + name + ".bin";
        EXPECT_TRUE(pcdtest::writeRawImage(iso_, bin, kind));
        struct stat st;
        stat(iso_.c_str(), &st);
        const std::string sheet = dir_->path + "/" + name + (toc ? ".toc" : ".cue");
        const std::string text = toc ? pcdtest::tocFile(name + ".bin", kind, uint32_t(st.st_size / 2048))
                                     : pcdtest::cueSheet(name + ".bin", kind);
        EXPECT_TRUE(pcdtest::writeFile(sheet, std::vector<uint8_t>(text.begin(), text.end())));
        return sheet;
    }
    static TempDir *dir_;
    static std::string disc_, iso_;
};
TempDir *DiscImages::dir_ = nullptr;
std::string DiscImages::disc_, DiscImages::iso_;

TEST_F(DiscImages, EveryKindOfImageWritesTheFilesOfTheFolder) {
    uint32_t second = 0;
    const std::string sessions = dir_->path + "/sessions.iso";
    ASSERT_TRUE(pcdtest::makeTwoSessions(disc_, "photo_cd/images/img0003.pcd", sessions, second));
    struct Case {
        std::string image;
        bool whole;  // every resolution (64Base with its extension files), else Base only
    } cases[] = {
        {iso_, true},
        {raw(pcdtest::FrameKind::Mode2Form1Raw, false, "mode2"), true},
        {sessions, true},
        {raw(pcdtest::FrameKind::Mode1Raw, false, "mode1"), false},
        {raw(pcdtest::FrameKind::Mode2Form1Cooked, false, "mode2336"), false},
        {raw(pcdtest::FrameKind::Mode2Form1Raw, true, "toc2352"), false},
        {raw(pcdtest::FrameKind::Mode2Form1Cooked, true, "toc2336"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image);
        const std::string out = dir_->path + "/image.out";
        ASSERT_EQ(sh(dir_->path, "rm -rf " + out), "");
        ToolRun r = pcdtool(dir_->path, "disc " + c.image + (c.whole ? "" : " --res base") + " -o " + out);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("3 of 3 pictures"), std::string::npos) << r.out;
        EXPECT_EQ(filesOf(out), filesOf(dir_->path + (c.whole ? "/folder.out" : "/folder.base")));
        // info gives the facts of the folder.
        ToolRun a = pcdtool(dir_->path, "info --json " + c.image), b = pcdtool(dir_->path, "info --json " + disc_);
        ASSERT_EQ(a.code, 0) << a.err;
        EXPECT_EQ(withoutPaths(a.out), withoutPaths(b.out));
    }
}

// One pack of an image converts by its path inside the image, in any case
// and with the ";1" version; the overview pack makes its contact sheet.
TEST_F(DiscImages, APathInsideTheImageNamesOnePack) {
    const std::string out = dir_->path + "/one.png";
    ToolRun r = pcdtool(dir_->path, "convert '" + iso_ + "/PHOTO_CD/IMAGES/IMG0002.PCD;1' --force -o " + out);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(out), slurp(dir_->path + "/folder.out/img0002.png"));
    r = pcdtool(dir_->path, "contact " + iso_ + "/photo_cd/overview.pcd --force -o " + dir_->path + "/a.png");
    ASSERT_EQ(r.code, 0) << r.err;
    r = pcdtool(dir_->path, "contact " + disc_ + "/photo_cd/overview.pcd --force -o " + dir_->path + "/b.png");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(dir_->path + "/a.png"), slurp(dir_->path + "/b.png"));
    r = pcdtool(dir_->path, "convert " + iso_ + "/photo_cd/images/img0009.pcd -o " + dir_->path + "/none.png");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("img0009.pcd: no such file in the image"), std::string::npos) << r.err;
}

// A disc copied with the names a disc shows (upper case, ";1") converts
// with disc, as info and convert already read it.
TEST_F(DiscImages, ACopyWithVersionedNamesConverts) {
    TempDir copy;
    ASSERT_EQ(sh(copy.path, "mkdir -p " + copy.path + "/PHOTO_CD/IMAGES"), "");
    for (const char *n : {"img0001", "img0002", "img0003"})
        ASSERT_EQ(sh(copy.path, "cp " + disc_ + "/photo_cd/images/" + n + ".pcd '" + copy.path +
                                    "/PHOTO_CD/IMAGES/" + std::string(n) + ".PCD;1'"),
                  "");
    ToolRun r = pcdtool(copy.path, "disc " + copy.path + " --res base -o " + copy.path + "/out");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("3 of 3 pictures"), std::string::npos) << r.out;
}

// The sample disc's information file and overview pack are part of it:
// left out of disc -r and of convert's *.pcd, listed with -v.
TEST_F(DiscImages, InformationFileAndOverviewAreNoFailedPictures) {
    TempDir t;
    ToolRun r = pcdtool(t.path, "disc -r " + disc_ + " --res base -v -o " + t.path + "/out");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("3 of 3 pictures converted"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("left out " + disc_ + "/photo_cd/info.pcd: the disc's information file"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("overview.pcd: an overview pack"), std::string::npos) << r.err;
    r = pcdtool(t.path, "convert " + disc_ + "/photo_cd/*.pcd " + disc_ + "/photo_cd/images/*.pcd --res base -o " +
                            t.path + "/conv/");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("3 of 3 pictures converted"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

}  // namespace
