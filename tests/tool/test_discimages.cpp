// Discs as folders and as disc images, through the real pcdtool: an image of
// the sample disc (ISO 9660, raw frames with a cue sheet or TOC file, two
// sessions) gives the files and facts the folder gives; copies with ";1"
// names convert; a disc's information file and overview pack are no failed
// pictures; damaged images fail clearly, pack by pack.
#include "pcdwriter.h"
#include "rawdisc.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <algorithm>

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
    // The same sessions as raw frames, each session a track of the cue sheet.
    ASSERT_TRUE(pcdtest::writeRawImage(sessions, dir_->path + "/sessions.bin", pcdtest::FrameKind::Mode2Form1Raw));
    char at[16];
    std::snprintf(at, sizeof at, "%02u:%02u:%02u", second / 4500, second / 75 % 60, second % 75);
    const std::string twoTracks = "FILE \"sessions.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                  "  TRACK 02 MODE2/2352\n    INDEX 01 " + std::string(at) + "\n";
    ASSERT_TRUE(pcdtest::writeFile(dir_->path + "/sessions.cue", std::vector<uint8_t>(twoTracks.begin(), twoTracks.end())));
    struct Case {
        std::string image;
        bool whole;  // every resolution (64Base with its extension files), else Base only
    } cases[] = {
        {dir_->path + "/sessions.cue", false},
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
    r = pcdtool(dir_->path, "convert " + iso_ + " -o " + dir_->path + "/none.png");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("a disc image, not an image pack: name a pack inside it (" + iso_ +
                         "/photo_cd/images/img0001.pcd)"),
              std::string::npos)
        << r.err;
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
    // Notes beside the discs that speak of files and tracks are no cue sheets.
    ASSERT_EQ(sh(t.path, "mkdir " + t.path + "/shelf && cp -r " + disc_ + " " + t.path + "/shelf/a && printf "
                             "'FILE the scans\\nTRACK 3 of 12\\n' > " + t.path + "/shelf/notes.txt"),
              "");
    r = pcdtool(t.path, "disc -r " + t.path + "/shelf --res base -o " + t.path + "/shelf.out");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("3 of 3 pictures converted"), std::string::npos) << r.out;
    r = pcdtool(t.path, "convert " + disc_ + "/photo_cd/*.pcd " + disc_ + "/photo_cd/images/*.pcd --res base -o " +
                            t.path + "/conv/");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("3 of 3 pictures converted"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// A shelf of a disc image and a folder of the same disc (one serial): disc -r
// finds the image among the files and names each disc's folder by its name,
// the image's without its extension.
TEST_F(DiscImages, AShelfHoldsImagesBesideFolders) {
    TempDir t;
    ASSERT_EQ(sh(t.path, "mkdir " + t.path + "/shelf && cp " + iso_ + " " + t.path + "/shelf/first.iso && cp -r " +
                             disc_ + " " + t.path + "/shelf/second"),
              "");
    ToolRun r = pcdtool(t.path, "disc -r " + t.path + "/shelf --res base -o " + t.path + "/out");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("6 of 6 pictures converted"), std::string::npos) << r.out;
    for (const char *disc : {"first", "second"})
        EXPECT_EQ(filesOf(t.path + "/out/" + disc), filesOf(dir_->path + "/folder.base")) << disc;
}

// ISO 9660 records of an image file, to damage them as a test needs.
struct IsoBytes {
    std::string bytes;
    static uint32_t le32(const char *p) {
        const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
        return u[0] | u[1] << 8 | u[2] << 16 | uint32_t(u[3]) << 24;
    }
    // The offset of the record named name (as stored, before ";") in the
    // folder whose extent starts at sector lsn; npos when missing.
    size_t record(uint32_t lsn, const std::string &name) const {
        for (size_t p = size_t(lsn) * 2048, end = p + 2048; p < end && bytes[p] != 0; p += uint8_t(bytes[p])) {
            const std::string n = bytes.substr(p + 33, uint8_t(bytes[p + 32]));
            if (n.substr(0, n.find(';')) == name) return p;
        }
        return std::string::npos;
    }
    uint32_t extentAt(size_t rec) const { return le32(&bytes[rec + 2]); }
    // Sets a record's extent, in both byte orders.
    void setExtent(size_t rec, uint32_t lsn) {
        for (int k = 0; k < 4; ++k) {
            bytes[rec + 2 + k] = char(lsn >> (8 * k));
            bytes[rec + 9 - k] = char(lsn >> (8 * k));
        }
    }
    uint32_t root() const { return le32(&bytes[16 * 2048 + 156 + 2]); }
};

// A damaged image: every other picture is still read, the damage is named,
// nothing crashes, and nothing outside the image and its sheet's own folder
// is read.
TEST_F(DiscImages, DamagedImagesFailClearlyPackByPack) {
    TempDir t;
    const std::string good = slurp(iso_);
    IsoBytes iso{good};
    const size_t photoCd = iso.record(iso.root(), "PHOTO_CD");
    ASSERT_NE(photoCd, std::string::npos);
    const uint32_t photoCdLsn = iso.extentAt(photoCd);
    const size_t images = iso.record(photoCdLsn, "IMAGES");
    ASSERT_NE(images, std::string::npos);
    const size_t second = iso.record(iso.extentAt(images), "IMG0002.PCD");
    ASSERT_NE(second, std::string::npos);
    const uint32_t secondLsn = iso.extentAt(second);
    auto write = [&](const std::string &name, const std::string &bytes) {
        EXPECT_TRUE(pcdtest::writeFile(t.path + "/" + name, std::vector<uint8_t>(bytes.begin(), bytes.end())));
        return t.path + "/" + name;
    };
    auto sheet = [&](const std::string &name, const std::string &file) {
        return write(name, pcdtest::cueSheet(file, pcdtest::FrameKind::Mode2Form1Raw));
    };
    raw(pcdtest::FrameKind::Mode2Form1Raw, false, "mode2");
    const std::string rawGood = slurp(dir_->path + "/mode2.bin");
    ASSERT_EQ(rawGood.size() % 2352, 0u);
    struct Case {
        const char *what;
        std::string image;
        int code;
        const char *converted;  // the summary's count, or "" when nothing starts
        const char *says;
    };
    std::vector<Case> cases;
    {
        // Cut inside the second pack: the first is whole.
        cases.push_back({"truncated", write("cut.iso", good.substr(0, (size_t(secondLsn) + 10) * 2048)), 1,
                         "1 of 3 pictures", "the image is truncated"});
    }
    {
        IsoBytes far{good};
        far.setExtent(far.record(far.extentAt(images), "IMG0002.PCD"), 0x00FFFFFF);
        cases.push_back({"extent beyond the image", write("far.iso", far.bytes), 1, "2 of 3 pictures",
                         "lie beyond the end of the image"});
    }
    {
        IsoBytes loop{good};
        loop.setExtent(images, photoCdLsn);  // images is photo_cd again
        cases.push_back({"folder loop", write("loop.iso", loop.bytes), 1, "", "a loop"});
    }
    {
        std::string lying = rawGood;
        lying[size_t(secondLsn + 3) * 2352 + 15] = 1;  // a mode 2 frame that says mode 1
        write("lying.bin", lying);
        cases.push_back({"mode byte", sheet("lying.cue", "lying.bin"), 1, "2 of 3 pictures",
                         "its header says mode 1 in a mode 2 track"});
    }
    {
        write("short.bin", rawGood.substr(0, size_t(secondLsn + 10) * 2352));
        cases.push_back({"sheet's file shorter", sheet("short.cue", "short.bin"), 1, "1 of 3 pictures",
                         "the image is truncated"});
    }
    // A sheet naming its file by another system's path means the file beside it.
    cases.push_back({"sheet naming another system's path", sheet("windows.cue", "C:\\rips\\lying.bin"), 1,
                     "2 of 3 pictures", "its header says mode 1 in a mode 2 track"});
    cases.push_back({"sheet's file missing", sheet("missing.cue", "nothere.bin"), 2, "",
                     "missing.cue: names nothere.bin, which is missing"});
    ASSERT_EQ(sh(t.path, "mkdir -p " + t.path + "/sheets && cp " + dir_->path + "/mode2.bin " + t.path), "");
    cases.push_back({"sheet naming a file outside its folder", sheet("sheets/outside.cue", "../mode2.bin"), 2, "",
                     "names ../mode2.bin, outside the sheet's own folder: refused"});
    cases.push_back({"sheet naming an absolute path", sheet("sheets/absolute.cue", t.path + "/mode2.bin"), 2, "",
                     "not a file in its own folder: refused"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun r = pcdtool(t.path, "disc " + c.image + " --res base -o " + t.path + "/out");
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_NE(r.out.find(c.converted), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        ToolRun info = pcdtool(t.path, "info " + c.image);
        EXPECT_NE(info.code, 0);
        EXPECT_NE(info.err.find(c.says), std::string::npos) << info.err;
        ASSERT_EQ(sh(t.path, "rm -rf " + t.path + "/out"), "");
    }
}

}  // namespace
