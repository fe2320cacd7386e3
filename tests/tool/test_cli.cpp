// pcdtool's command line: strict options, help, and the man page and the
// completion in step with it.
#include "pcdwriter.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <unistd.h>

using pcdtest::TempDir;
using namespace tooltest;

namespace {

// The tests here share one image pack, written once for the whole suite and only read afterwards.
// Each test makes its own TempDir for outputs, so a listing of that folder shows what the test's
// own commands left there, and tests don't depend on the order in which they run.
class CommandLine : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. pack_ is a path inside dir_, so it is good
    // only as long as dir_ lives. If the pack cannot be written, the ASSERT marks the suite as
    // failed here.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        pcdtest::PackOptions base;
        // Makes base the largest resolution in the pack. Tests rely on it: asking for 16base must
        // give the note "stores up to base, not 16base", or a refusal under --exact-res.
        base.highest = 3;
        base.seed = 21;
        // The stem "base" turns up in expected output names, such as base.pgm from disc and
        // 2-base-base_4.png from a --name template. Renaming this file means changing those
        // expectations.
        pack_ = dir_->path + "/base.pcd";
        ASSERT_TRUE(pcdtest::writeFile(pack_, pcdtest::makeImagePack(base).bytes));
    }
    static void TearDownTestSuite() { delete dir_; }
    static TempDir *dir_;
    static std::string pack_;
};
TempDir *CommandLine::dir_ = nullptr;
std::string CommandLine::pack_;

// Each wrong command line: exit 2, one line naming the fault, nothing written.
TEST_F(CommandLine, WrongCommandLinesAreRefusedInOneLine) {
    TempDir out;
    const std::string o = " -o " + out.path + "/x.png";
    // args is a std::string because it is put together from temporary paths. words is a fragment
    // to look for in standard error, not the whole message, so the program name or other text
    // around it may change freely.
    struct Case {
        std::string args;
        const char *words;
    } cases[] = {
        {"convert --qualty=30 " + pack_ + o, "unknown option --qualty; did you mean --quality?"},
        {"convert --qualty 30 " + pack_ + o, "unknown option --qualty; did you mean --quality?"},
        {"info --jsn " + pack_, "unknown option --jsn; did you mean --json?"},
        {"convert --qual=30 " + pack_ + o, "unknown option --qual; did you mean --quality?"},
        {"convert -x " + pack_ + o, "unknown option -x"},
        {"convert " + pack_ + " -o", "-o needs a value"},
        {"convert " + pack_ + o + " --res", "--res needs a value"},
        {"convert --force=yes " + pack_ + o, "--force takes no value"},
        {"convert --stored --transform 3 " + pack_ + o, "--stored and --transform cannot be used together"},
        {"contact --cols=x " + pack_ + o, "--cols takes 1 to 100"},
        {"convrt " + pack_ + o, "unknown command convrt; did you mean convert?"},
        {"convert " + pack_ + " -o " + out.path + "/x.bmp", "unknown output type"},
        {"convert " + pack_ + " " + pack_ + " -o - --type png", "-o - takes one input"},
        {"contact " + pack_ + " -o " + out.path + "/s.exr", "thumbnails are 8-bit colour pictures, which exr"},
        {"thumbs " + pack_ + " -o " + out.path + " --type exr", "thumbnails are 8-bit colour pictures, which exr"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = pcdtool(out.path, c.args);
        // Exit code 2 stands for a command line that is refused as such. Inputs or writes that
        // fail later give 1 in the other tests, and scripts can tell the two apart.
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        // Exactly one newline means one complete line: a usage text printed after the message, or
        // a message without its line end, would fail here.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    // Checked once after the loop, so it covers every case together. A file left behind by any of
    // them fails here, without the trace saying which command line made it.
    EXPECT_TRUE(listDir(out.path).empty());
}

TEST_F(CommandLine, HelpAfterAnyCommandAndOptionsAnywhere) {
    TempDir out;
    // Five commands with three spellings of the request give 15 runs. The third puts another
    // option with its value before -h, so help must win even when it is not the first option.
    for (const char *c : {"info", "convert", "disc", "contact", "thumbs"})
        for (const char *h : {" --help", " -h", " --res base -h"}) {
            SCOPED_TRACE(std::string(c) + h);
            ToolRun r = pcdtool(out.path, std::string(c) + h);
            // info, contact and thumbs with --res are left out of the checks, which leaves 12 of
            // the 15 combinations. The tool has already run at this point; only its result is
            // ignored.
            if (std::string(h).find("res") != std::string::npos &&
                (std::string(c) == "info" || std::string(c) == "contact" || std::string(c) == "thumbs"))
                continue;  // no --res there
            EXPECT_EQ(r.code, 0) << r.err;
            // rfind with start position 0 can match only at the very beginning, so this is a
            // starts-with test: help for convert has to open with "usage: pcdtool convert".
            EXPECT_EQ(r.out.rfind(std::string("usage: pcdtool ") + c, 0), 0u) << r.out;
        }
    // --opt=value and --opt value, options after the arguments, `--` before a
    // name that starts with a dash.
    const std::string dashed = out.path + "/-pack.pcd";
    ASSERT_EQ(std::system(("cp " + pack_ + " " + dashed).c_str()), 0);
    struct Case {
        std::string args, file;
    } cases[] = {
        {"convert --res=base/4 " + pack_ + " -o " + out.path + "/a.ppm", "a.ppm"},
        {"convert " + pack_ + " --output " + out.path + "/b.ppm --res base/4", "b.ppm"},
        {"convert -o" + out.path + "/c.ppm --res base/4 -- " + dashed, "c.ppm"},
    };
    // Each case must both succeed and give a picture of the base/4 size. An option that was parsed
    // but then ignored would leave another size, which the exit code alone would not show.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = pcdtool(out.path, c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        // A binary PPM of 384x256 has a 15 byte header, "P6\n" (3) plus "384 256\n" (8) plus
        // "255\n" (4), then 3 bytes a pixel: 15 + 294912 = 294927 bytes in all.
        EXPECT_EQ(slurp(out.path + "/" + c.file).size(), 15u + 256 * 384 * 3);
    }
    // Options after the arguments also where the environment asks getopt to
    // stop at the first argument.
    ToolRun r = pcdtool(out.path, "convert " + pack_ + " -o " + out.path + "/d.ppm --res base/4", "POSIXLY_CORRECT=1 ");
    EXPECT_EQ(r.code, 0) << r.err;
    // The full base/4 size proves that both -o and --res were still read as options after the
    // pack's name. With parsing stopped at the first argument they would have been taken for
    // further inputs.
    EXPECT_EQ(slurp(out.path + "/d.ppm").size(), 15u + 256 * 384 * 3);
}

// Counts matches of a fragment in a tool's output. The search goes on one character after each
// match, so overlapping ones count too: "aa" is found twice in "aaa".
size_t count(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// PhotoYCC only where the file says so: PAM by its tuple type, TIFF by three
// named inks and no sRGB profile; elsewhere refused before anything is written.
TEST_F(CommandLine, PhotoYccIsNeverLabelledSrgb) {
    TempDir out;
    // These are the types that have no way to name the colour space of their samples. The refusal
    // is a usage error, code 2, and the folder must still be empty after all four.
    for (const char *ext : {"png", "jpg", "ppm", "pgm"}) {
        SCOPED_TRACE(ext);
        ToolRun r = pcdtool(out.path, "convert --format ycc " + pack_ + " -o " + out.path + "/y." + ext);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("cannot say that it holds PhotoYCC"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(listDir(out.path).empty());
    // base/4 keeps the picture at 384x256, the size that the header below and the row loop further
    // down are written for.
    ASSERT_EQ(pcdtool(out.path, "convert --format ycc --res base/4 " + pack_ + " -o " + out.path + "/y.pam").code, 0);
    const std::string pam = slurp(out.path + "/y.pam");
    // The whole header is compared byte for byte, so field order counts as well. Its length is
    // also the offset of the first sample in the row comparison below.
    const std::string header = "P7\nWIDTH 384\nHEIGHT 256\nDEPTH 3\nMAXVAL 255\nTUPLTYPE PHOTOYCC\nENDHDR\n";
    EXPECT_EQ(pam.substr(0, header.size()), header);
    // The counterpart: without --format ycc the same pack and type must be labelled RGB, so the
    // PHOTOYCC label is not simply written into every PAM.
    ASSERT_EQ(pcdtool(out.path, "convert --res base/4 " + pack_ + " -o " + out.path + "/c.pam").code, 0);
    EXPECT_NE(slurp(out.path + "/c.pam").find("TUPLTYPE RGB\n"), std::string::npos);
    // The same samples as the PAM, in a TIFF that says what they are.
    ASSERT_EQ(pcdtool(out.path, "convert --format ycc --res base/4 " + pack_ + " -o " + out.path + "/y.tif").code, 0);
    // Turns off libtiff's warnings for the rest of the process, not just for this file, so notes
    // about unusual tags do not clutter the test output.
    TIFFSetWarningHandler(nullptr);
    TIFF *t = TIFFOpen((out.path + "/y.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint16_t photometric = 0, inkset = 0;
    uint32_t iccSize = 0;
    void *icc = nullptr;
    char *inks = nullptr;
    // TIFFGetField leaves its argument alone when the tag is absent. The variables start at 0,
    // which is neither PHOTOMETRIC_SEPARATED nor INKSET_MULTIINK, so a missing tag fails the
    // checks below.
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(t, TIFFTAG_INKSET, &inkset);
    EXPECT_EQ(photometric, PHOTOMETRIC_SEPARATED);
    EXPECT_EQ(inkset, INKSET_MULTIINK);
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_INKNAMES, &inks), 1);
    // The ink names are stored one after another, each ended by a NUL, so a C string comparison
    // sees just the first of them.
    EXPECT_STREQ(inks, "PhotoYCC Y");
    // A return of 0 means that the tag is not in the file. The size and pointer arguments must
    // still be passed with these exact types, because the function is variadic and the compiler
    // cannot correct them.
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_ICCPROFILE, &iccSize, &icc), 0) << "no sRGB profile";
    std::vector<uint8_t> row(384 * 3);
    // Rows are read in order, 1152 bytes each, and row y is held against the PAM bytes from
    // header.size() + y * 1152. ASSERT ends the test at the first differing row instead of
    // reporting up to 256 of them.
    for (uint32_t y = 0; y < 256; ++y) {
        ASSERT_EQ(TIFFReadScanline(t, row.data(), y, 0), 1);
        ASSERT_EQ(pam.compare(header.size() + y * row.size(), row.size(),
                              reinterpret_cast<const char *>(row.data()), row.size()), 0) << "row " << y;
    }
    TIFFClose(t);
}

// Every command writes what its names say, and refuses names it cannot keep.
TEST_F(CommandLine, OutputsAreWhatTheirNamesSay) {
    TempDir out;
    pcdtest::OverviewOptions ov;
    // Two thumbnails, so the thumbs run below must leave exactly two files.
    ov.count = 2;
    const std::string overview = out.path + "/overview.pcd";
    ASSERT_TRUE(pcdtest::writeFile(overview, pcdtest::makeOverviewPack(ov).bytes));
    // From here the output folder holds two entries, overview.pcd and images. The count after the
    // refusals is measured against that.
    ASSERT_EQ(std::system(("mkdir -p " + out.path + "/images && cp " + pack_ + " " + out.path + "/images/").c_str()), 0);
    struct Refusal {
        std::string args;
        const char *words;
    } refusals[] = {
        {"contact " + overview + " -o " + out.path + "/sheet.gif", "unknown output type"},
        {"contact " + overview + " -o " + out.path + "/sheet.pgm", "pgm holds grey pictures"},
        {"contact " + overview + " --type jpg -o " + out.path + "/sheet.png", "does not end in .jpg"},
        {"thumbs " + overview + " --type gif -o " + out.path + "/t", "unknown --type gif"},
        {"disc " + out.path + "/images --type pgm -o " + out.path + "/d", "pgm holds grey pictures"},
        {"disc " + out.path + "/images --type ppm --format gray -o " + out.path + "/d", "ppm holds colour"},
        {"convert " + pack_ + " --format gray -o " + out.path + "/g.ppm", "ppm holds colour"},
        {"convert " + pack_ + " --type png -o " + out.path + "/g.jpg", "does not end in .png"},
    };
    for (const Refusal &c : refusals) {
        SCOPED_TRACE(c.args);
        ToolRun r = pcdtool(out.path, c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    }
    // The two are the overview pack and the images folder made above. Any sheet, picture or output
    // folder created by a refused command would raise the number.
    EXPECT_EQ(listDir(out.path).size(), 2u) << "nothing written";
    ASSERT_EQ(pcdtool(out.path, "contact " + overview + " -o " + out.path + "/sheet.jpg").code, 0);
    // A JPEG opens with its start marker FF D8, followed by the FF of the next marker. Looking at
    // the bytes shows that the content, not just the name, is a JPEG.
    EXPECT_EQ(slurp(out.path + "/sheet.jpg").substr(0, 3), "\xFF\xD8\xFF");
    ToolRun r = pcdtool(out.path, "disc " + out.path + "/images --res base/4 --type pgm --format gray -o " +
                                      out.path + "/d");
    ASSERT_EQ(r.code, 0) << r.err;
    // P5 is the signature of a binary grey map. The file is called base.pgm after the pack
    // base.pcd that was copied into the images folder.
    EXPECT_EQ(slurp(out.path + "/d/base.pgm").substr(0, 3), "P5\n");
    // thumbs makes its folder, and a folder it cannot write into is one failure.
    r = pcdtool(out.path, "thumbs " + overview + " -o " + out.path + "/t --type tif");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(listDir(out.path + "/t").size(), 2u);
    // A plain file with the name that the next command is given as its output folder, so that the
    // folder can be neither made nor used.
    ASSERT_TRUE(pcdtest::writeFile(out.path + "/file", {1}));
    r = pcdtool(out.path, "thumbs " + overview + " -o " + out.path + "/file");
    EXPECT_EQ(r.code, 2);
    // The overview holds two thumbnails, so a failure reported for each picture would show the
    // prefix twice. One message means that the folder is checked before the pictures are.
    EXPECT_EQ(count(r.err, "pcdtool:"), 1u) << r.err;
}

// Batches: many inputs into a folder, named by a template, names kept apart
// where they would fall on one file, outputs already there skipped.
TEST_F(CommandLine, BatchesNameEveryPictureApart) {
    TempDir out;
    // Laid out as a disc, with its packs under photo_cd/images, while in/more is an ordinary
    // folder beside it. The runs below tell the two apart: without -r only the disc's own packs
    // are taken.
    const std::string images = out.path + "/in/photo_cd/images";
    ASSERT_EQ(std::system(("mkdir -p " + images + " " + out.path + "/in/more").c_str()), 0);
    // img0003.pcd and img0003.PCD differ just in the case of the ending, so both want the output
    // name img0003.ppm. The three copies stay separate files only on a file system that respects
    // case.
    for (const char *n : {"/img0003.pcd", "/img0003.PCD", "/IMG0004.pcd"})
        ASSERT_EQ(std::system(("cp " + pack_ + " " + images + n).c_str()), 0);
    ASSERT_EQ(std::system(("cp " + pack_ + " " + out.path + "/in/more/img0009.pcd").c_str()), 0);
    const std::string dir = out.path + "/d";
    ToolRun r = pcdtool(out.path, "disc " + out.path + "/in --res base/16 --type ppm -o " + dir);
    ASSERT_EQ(r.code, 0) << r.err;
    // Three, not four: the pack in in/more is outside the disc's image folder and is not counted
    // without -r.
    EXPECT_NE(r.out.find("3 of 3 pictures converted"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("img0003.ppm would be written twice"), std::string::npos) << r.err;
    std::vector<std::string> names = listDir(dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"IMG0004.ppm", "img0003-2.ppm", "img0003.ppm"}));
    // Again: all three there already.
    r = pcdtool(out.path, "disc " + images + " --res base/16 --type ppm --skip-existing -o " + dir);
    // Skipping everything is a success. The -2 name must also be worked out the same way as in the
    // first run, or one of the three would be converted again instead of skipped.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("0 of 3 pictures converted"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 skipped"), std::string::npos) << r.out;
    // -r: the folders below too, each disc (here the disc and a folder of
    // loose packs) in a folder of its own.
    r = pcdtool(out.path, "disc -r " + out.path + "/in --res base/16 -o " + out.path + "/r -q");
    EXPECT_EQ(r.code, 0) << r.err;
    // The same three packs as before, two of them with clashing names, now in a folder named after
    // the one that holds the disc. The single pack of in/more goes to r/more.
    EXPECT_EQ(listDir(out.path + "/r/in").size(), 3u);
    EXPECT_EQ(listDir(out.path + "/r/more").size(), 1u);
    // -q silences the summary and also the note about a name that would be written twice, which
    // this input does cause, as the first run showed.
    EXPECT_TRUE(r.out.empty() && r.err.empty()) << r.out << r.err;
    // A FIFO named like a pack is refused by name, not opened.
    ASSERT_EQ(mkfifo((out.path + "/in/more/img0010.pcd").c_str(), 0600), 0);
    // Opening a FIFO that has no writer blocks, so a tool that tried to read it would hang here
    // and not merely give a wrong message. The check of the file type has to come first.
    r = pcdtool(out.path, "disc -r " + out.path + "/in --res base/16 -o " + out.path + "/f");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("img0010.pcd: not a regular file"), std::string::npos) << r.err;
    // One bad input turns the exit code to 1 but does not stop the batch: the three packs of the
    // disc and the one in more are still converted, 3 + 1 = 4.
    EXPECT_EQ(listDir(out.path + "/f/in").size() + listDir(out.path + "/f/more").size(), 4u);
    // convert A B -o DIR --name.
    r = pcdtool(out.path, "convert " + images + "/IMG0004.pcd " + pack_ + " -o " + out.path +
                              "/c --name '{n}-{name}-{res}' --res base/4 -v");
    ASSERT_EQ(r.code, 0) << r.err;
    names = listDir(out.path + "/c");
    std::sort(names.begin(), names.end());
    // {n} counts the inputs from 1 and {name} is the input's name without its ending. {res} gives
    // base_4 for base/4, since a slash would point into another folder.
    EXPECT_EQ(names, (std::vector<std::string>{"1-IMG0004-base_4.png", "2-base-base_4.png"}));
    // With -v there is one "converted " line for each input, on standard error.
    EXPECT_EQ(count(r.err, "converted "), 2u) << r.err;
    EXPECT_NE(r.err.find(" MB, "), std::string::npos) << r.err;
    // A resolution the packs do not store: their best with a note, or refused.
    r = pcdtool(out.path, "convert " + pack_ + " " + images + "/IMG0004.pcd -o " + out.path + "/e --res 16base");
    // Falling back to a smaller resolution still counts as success and gives one note per input.
    // The same request with --exact-res below turns each note into a failure and the exit code
    // into 1.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count(r.err, "stores up to base, not 16base: converted at base"), 2u) << r.err;
    r = pcdtool(out.path, "convert " + pack_ + " " + images + "/IMG0004.pcd -o " + out.path + "/x --res 16base --exact-res");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(count(r.err, "(--exact-res)"), 2u) << r.err;
    EXPECT_FALSE(exists(out.path + "/x")) << "a folder made for nothing is removed";
    r = pcdtool(out.path, "convert " + pack_ + " " + pack_ + " -o " + out.path + "/n --name 'a{nr}'");
    // A placeholder that is not known is a mistake in the command line, so it gives 2 and the
    // message lists the ones that exist.
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--name knows {name}, {n}, {res}, {disc} and {serial}, not {nr}"), std::string::npos) << r.err;
}

// A write that fails says why, for every encoder, and leaves nothing behind.
TEST_F(CommandLine, FailedWritesSayWhy) {
    TempDir out;
    for (const char *type : {"png", "tif", "jpg", "ppm"}) {
        SCOPED_TRACE(type);
        // The prefix runs in the shell before the tool. ulimit -f caps the size of a written file,
        // far below the more than a megabyte of a 768x512 PPM. Going over the cap normally kills
        // the process with SIGXFSZ; with the signal ignored, write fails with EFBIG instead, and
        // that is the reason the message must carry.
        ToolRun r = pcdtool(out.path, "convert " + pack_ + " --res base -o " + out.path + "/x." + type,
                            "trap '' XFSZ; ulimit -f 40; ");
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(std::strerror(EFBIG)), std::string::npos) << r.err;
        // The text after << is evaluated only when the comparison fails, and then the list has an
        // entry, so taking [0] does not touch an empty vector in a passing run.
        EXPECT_EQ(listDir(out.path), std::vector<std::string>{}) << listDir(out.path)[0];
    }
}

// The help and the man page say which output makes an archive master and
// which is for sharing, and the master's command line works as given.
TEST_F(CommandLine, HelpSaysWhichOutputToKeepAndWhichToShare) {
    TempDir out;
    // The same string is searched for in the help and later run as a command, so the advice given
    // there and the options tested cannot drift apart.
    const std::string recipe = "--depth 16 --colorspace prophoto --highlights compress";
    const std::string help = pcdtool(out.path, "convert --help").out;
    std::string flat;  // the help's lines joined where a line ends in a backslash
    for (size_t i = 0; i < help.size(); ++i) {
        if (help.compare(i, 2, "\\\n") == 0) {
            // Jumps over the line break and the indent that follows; the - 1 makes up for the
            // loop's ++i. "prophoto \", a line break and "   --highlights" become "prophoto
            // --highlights". If nothing but spaces follows, the result is npos - 1, which ++i
            // turns into npos, and the loop ends.
            i = help.find_first_not_of(' ', i + 2) - 1;
            continue;
        }
        flat += help[i];
    }
    EXPECT_NE(flat.find("archive master"), std::string::npos) << help;
    EXPECT_NE(flat.find("-o master.tif " + recipe), std::string::npos) << help;
    EXPECT_NE(flat.find("To share"), std::string::npos) << help;
    const std::string man = slurp(PCD_SOURCE_DIR "/docs/pcdtool.1");
    EXPECT_NE(man.find("An archive master"), std::string::npos);
    // In the man page's source each dash of an option is written as \-, so the recipe is spelled
    // out again here in that form.
    EXPECT_NE(man.find("\\-o master.tif \\-\\-depth 16 \\-\\-colorspace prophoto \\-\\-highlights compress"),
              std::string::npos);
    EXPECT_NE(man.find("To share"), std::string::npos);
    ToolRun r = pcdtool(out.path, "convert " + pack_ + " -o " + out.path + "/master.tif " + recipe);
    ASSERT_EQ(r.code, 0) << r.err;
    TIFF *tif = TIFFOpen((out.path + "/master.tif").c_str(), "r");
    ASSERT_NE(tif, nullptr);
    // Starts at 0 so that a file without the tag fails the check. The value shows that --depth 16
    // reached the file and was not just accepted.
    uint16_t bits = 0;
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    EXPECT_EQ(bits, 16);
    TIFFClose(tif);
}

// What a command writes on standard output is not lost quietly: a full disk
// or a reader that has gone is a failure with its reason.
TEST_F(CommandLine, LostStandardOutputFails) {
    TempDir out;
    const std::string o = " -o " + out.path;
    const std::string commands[] = {
        "info " + pack_,
        "info --json " + pack_,
        "--help",
        "convert --help",
        "--version",
        "--values convert",
        "convert --force --res base " + pack_ + o + "/x.png",
        "convert --res base " + pack_ + " " + pack_ + o + "/d --force",
        "convert - -o - --type ppm --res base <" + pack_,
        "serve --help",
    };
    // The list mixes commands whose result is text, conversions into files that report on standard
    // output, and one that sends the picture itself there. Each must notice the loss, even where
    // its files were written without trouble.
    for (const std::string &c : commands) {
        SCOPED_TRACE(c);
        // Every write to /dev/full fails with ENOSPC, as on a full disk. The redirection sits
        // inside a shell of its own, so standard error can still be read. The command stands in
        // single quotes, so entries of the list must not contain any.
        ToolRun r = run(out.path, std::string("sh -c '") + PCDTOOL_PATH + " " + c + " >/dev/full'");
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("standard output: " + std::string(std::strerror(ENOSPC))), std::string::npos) << r.err;
    }
    // A pipe whose reader has gone, with SIGPIPE ignored as a parent may leave it.
    const std::string gone = "python3 -c \"import os, subprocess, sys; r, w = os.pipe(); os.close(r); "
                             "sys.exit(subprocess.run(sys.argv[1:], stdout=w, restore_signals=False).returncode)\" ";
    // Python closes the read end of a pipe and gives the tool the write end as standard output.
    // Python itself ignores SIGPIPE, and restore_signals=False passes that on, so the tool gets
    // EPIPE from its write instead of being killed, and has to report it. sys.exit hands on the
    // tool's exit code.
    ToolRun r = run(out.path, gone + PCDTOOL_PATH + " info " + pack_);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("standard output: " + std::string(std::strerror(EPIPE))), std::string::npos) << r.err;
}

// Standard input and output: the same bytes as through files.
TEST_F(CommandLine, PipesCarryTheSameBytesAsFiles) {
    TempDir out;
    for (const char *type : {"png", "tif", "ppm"}) {
        SCOPED_TRACE(type);
        const std::string file = out.path + "/f." + type;
        ASSERT_EQ(pcdtool(out.path, "convert --res base/4 " + pack_ + " -q -o " + file).code, 0);
        ToolRun r = pcdtool(out.path, "convert --res base/4 - -o - --type " + std::string(type) + " < " + pack_);
        ASSERT_EQ(r.code, 0) << r.err;
        // Compared inside EXPECT_TRUE, so a mismatch does not print two binary pictures into the
        // log.
        EXPECT_TRUE(r.out == slurp(file));
        // The report that otherwise goes to standard output moves to standard error here, because
        // anything added to standard output would corrupt the picture.
        EXPECT_NE(r.err.find("standard output: base/4 384x256"), std::string::npos) << r.err;
    }
    // With "-" there is no file name whose ending could give the type, so --type is required, and
    // leaving it out is a usage error.
    ToolRun r = pcdtool(out.path, "convert " + pack_ + " -o -");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("-o - needs --type"), std::string::npos);
    // Empty input is a failure of the data, not of the command line: 1 instead of 2, and not a
    // single byte on standard output that a reader could take for a picture.
    r = pcdtool(out.path, "convert - -o - --type png < /dev/null");
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.empty());
}

// The scratch folder of a pipe goes, also when the tool is killed.
TEST_F(CommandLine, PipesLeaveNoScratchBehind) {
    TempDir dir;
    const std::string scratch = dir.path + "/tmp";
    ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
    // TMPDIR points the tool at a folder made for this test alone, so whatever is left in it was
    // left by the tool.
    ToolRun r = pcdtool(dir.path, "convert - -o - --type ppm < " + pack_, "TMPDIR=" + scratch + " ");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(listDir(scratch).empty());
    // Killed while it waits for its input: standard input a FIFO kept open.
    const std::string script = dir.path + "/kill.sh";
    // Descriptor 3 holds the FIFO open for reading and writing, so the tool's own open does not
    // block and its read sees no end of input. The script waits up to 100 x 0.05 = 5 seconds for
    // the scratch folder to appear, counts it, kills the tool, then waits as long again for it to
    // go. The stream is a temporary, so the script is written out and closed before sh runs it.
    std::ofstream(script) << "cd " << dir.path << " && mkfifo in && exec 3<>in\n"
                          << "TMPDIR=" << scratch << " " << PCDTOOL_PATH
                          << " convert - -o - --type png <in >/dev/null 2>&1 & p=$!\n"
                          << "for i in $(seq 100); do [ -n \"$(ls -A tmp)\" ] && break; sleep 0.05; done\n"
                          << "ls -A tmp | wc -l; kill -9 $p; wait $p\n"
                          << "for i in $(seq 100); do [ -z \"$(ls -A tmp)\" ] && break; sleep 0.05; done\n"
                          << "ls -A tmp | wc -l\n";
    std::system(("sh " + script + " >" + dir.path + "/out 2>/dev/null").c_str());
    // One entry while the tool waits, none after the kill. SIGKILL cannot be caught, so the killed
    // process cannot do this removal itself; that is also why the script polls for it.
    EXPECT_EQ(slurp(dir.path + "/out"), "1\n0\n");
}

// info in words people read: ISO 8601 times in UTC, codes with their words,
// the version as major.minor, text fields from ISO 8859-1 in UTF-8.
TEST(Info, FieldsInWords) {
    TempDir dir;
    pcdtest::PackOptions o;
    o.highest = 3;
    // High byte major, low byte minor: 0x0203 reads as "2.3", and as a plain number it is 2 * 256
    // + 3 = 515. The JSON gives both.
    o.info.version = 0x0203;
    o.info.scanTime = 1000000000;
    // Zero is a time like any other and must come out as 1970-01-01T00:00:00Z, not as an absent
    // field.
    o.info.modificationTime = 0;
    o.info.medium = 1;
    // In ISO 8859-1 each accented letter is one byte. In UTF-8 it takes two: E9 becomes C3 A9, and
    // C5 becomes C3 85.
    o.info.finisherName = "Caf\xE9 \xC5rhus";
    o.info.rightsStatus = 0xFF;
    const std::string pack = dir.path + "/p.pcd";
    ASSERT_TRUE(pcdtest::writeFile(pack, pcdtest::makeImagePack(o).bytes));
    ToolRun r = pcdtool(dir.path, "info --json " + pack);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char *member :
         {"\"version\":\"2.3\"", "\"version_number\":515", "\"scan_time\":1000000000",
          "\"scan_time_iso\":\"2001-09-09T01:46:40Z\"", "\"modification_time_iso\":\"1970-01-01T00:00:00Z\"",
          "\"medium\":1,\"medium_text\":\"colour reversal (slide)\"", "\"photofinisher\":\"Caf\xC3\xA9 \xC3\x85rhus\"",
          "\"rights_status\":255,\"rights_status_text\":\"not specified\""})
        EXPECT_NE(r.out.find(member), std::string::npos) << member << "\n" << r.out;
    r = pcdtool(dir.path, "info " + pack);
    // The line end belongs to the pattern, so nothing may follow the ISO time on its line.
    EXPECT_NE(r.out.find("scan_time: 1000000000 (2001-09-09T01:46:40Z)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("medium: 1 (colour reversal (slide))\n"), std::string::npos) << r.out;
}

// Walks from lead byte to lead byte and checks that each has the continuation bytes it announces.
// It looks at the pattern of the bytes, not at which characters they give. An empty string is
// valid.
bool validUtf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The top bits of the lead byte give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is
        // 3, 11110xxx is 4. Anything else, such as a stray continuation byte or FF, gives 0 and is
        // refused. C3 >> 5 is 6, so C3 A9 is read as one character of two bytes.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Refuses a sequence cut off by the end of the string, and so keeps the loop below from
        // reading past it.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

// Names that are not UTF-8 or hold control characters are escaped in
// messages and in JSON; each file that fails carries its own error; an
// overview pack that claims more thumbnails than it holds says so.
TEST(Info, HonestText) {
    TempDir dir;
    // FF can never occur in UTF-8, and ESC [2J is the sequence that clears a terminal, so printing
    // this name raw would both break the JSON and act on the user's screen.
    const std::string odd = dir.path + "/bad\xFF\x1B[2J.pcd";
    ASSERT_TRUE(pcdtest::writeFile(odd, std::vector<uint8_t>(8192, 7)));
    pcdtest::OverviewOptions ov;
    ov.count = 3;
    std::vector<uint8_t> bytes = pcdtest::makeOverviewPack(ov).bytes;
    // Keeps the first 10240 bytes, two thumbnails of 36864 bytes and 100 bytes of the third: 84068
    // bytes. The header still claims three, but only two are whole, and a thumbnail that was cut
    // short must not be counted as held.
    pcdtest::truncateAt(bytes, 10240 + 2 * 36864 + 100);
    const std::string overview = dir.path + "/overview.pcd";
    ASSERT_TRUE(pcdtest::writeFile(overview, bytes));
    // Both files go into one run, so the report has to carry an error for each. The single quotes
    // keep the shell from treating the bracket in the first name as a pattern.
    ToolRun r = pcdtool(dir.path, "info --json '" + odd + "' " + overview);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(validUtf8(r.out));
    EXPECT_EQ(r.out.find('\x1B'), std::string::npos);
    // Escaped twice: the message form \xFF contains a backslash, which JSON writes as two. In this
    // literal each of those is doubled once more.
    EXPECT_NE(r.out.find("bad\\\\xFF\\\\x1B[2J.pcd\",\"error\":\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"thumbnails_held\":2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the header claims 3 thumbnails, the file holds 2\"}"), std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, "\"image\":"), 2u) << "only the thumbnails held are listed";
    r = pcdtool(dir.path, "info '" + odd + "'");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.find('\x1B'), std::string::npos);
    // In a plain message the escape appears once, as \xFF. It is the same text that the JSON above
    // holds after decoding.
    EXPECT_NE(r.err.find("bad\\xFF\\x1B[2J.pcd: not a Photo CD file"), std::string::npos) << r.err;
    r = pcdtool(dir.path, "convert '" + odd + "' -o " + dir.path + "/x.png");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("bad\\xFF\\x1B[2J.pcd: not a Photo CD image pack"), std::string::npos) << r.err;
}

// info --json is JSON a parser reads back exactly: backslashes, quotes,
// controls and the characters that turn text in the pack's fields and in
// names, and names that are not UTF-8 as messages show them. The same
// names in messages: controls and turning characters escaped.
TEST(Info, JsonReadsBackExactly) {
    TempDir dir;
    pcdtest::PackOptions o;
    o.highest = 3;
    o.info.rightsFileName = "c:\\photos\\a";
    o.info.finisherName = "LAB \"42\"";
    const std::vector<uint8_t> pack = pcdtest::makeImagePack(o).bytes;
    // A name that is valid UTF-8 must come back exactly as it is on disk. One that is not comes
    // back in the escaped form used in messages, where a real backslash is doubled so that it
    // cannot be mistaken for the start of an escape.
    struct Case {
        std::string name;     // the file's name
        std::string decoded;  // its "path" as a parser gives it, after the folder
    } cases[] = {
        {"back\\slash \"q\".pcd", "back\\slash \"q\".pcd"},
        {"tab\tnew\nline.pcd", "tab\tnew\nline.pcd"},
        {"turn\xE2\x80\xAEgnp.pcd", "turn\xE2\x80\xAEgnp.pcd"},
        {"caf\xE9\\.pcd", "caf\\xE9\\\\.pcd"},  // not UTF-8: as in messages
    };
    // The script writes two fields for each file, the path and then the rights file and finisher
    // joined by "|", each closed by a NUL. A line break could not separate them, as one of the
    // names contains one, but a NUL cannot occur in a file name.
    std::string script = "import json, sys\nd = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                         "for f in d['files']:\n"
                         "    sys.stdout.buffer.write(f['path'].encode('utf-8') + b'\\0')\n"
                         "    i = f['info']\n"
                         "    sys.stdout.buffer.write((i['rights_file'] + '|' + i['photofinisher']).encode() + b'\\0')\n";
    std::ofstream(dir.path + "/read.py") << script;
    std::string args = "info --json";
    // The same valid pack is stored under each name, so differences in the result come from the
    // names alone. The names are put in single quotes for the shell and must not contain any.
    for (const Case &c : cases) {
        ASSERT_TRUE(pcdtest::writeFile(dir.path + "/" + c.name, pack));
        args += " '" + dir.path + "/" + c.name + "'";
    }
    ToolRun r = pcdtool(dir.path, args);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string json = r.out;
    std::ofstream(dir.path + "/info.json", std::ios::binary) << json;
    EXPECT_TRUE(validUtf8(json));
    EXPECT_EQ(json.find("\xE2\x80\xAE"), std::string::npos) << "U+202E stands raw in the document";
    // The character is there as an escape that any parser turns back, while the raw bytes are
    // absent, so viewing the document cannot reverse the text around it.
    EXPECT_NE(json.find("\\u202e"), std::string::npos);
    ToolRun read = run(dir.path, "python3 " + dir.path + "/read.py " + dir.path + "/info.json");
    ASSERT_EQ(read.code, 0) << read.err;
    std::vector<std::string> got;
    // Cuts the output at each NUL. The loop counts on the NUL that the script writes after every
    // field, the last one included.
    for (size_t at = 0; at < read.out.size();) {
        const size_t end = read.out.find('\0', at);
        got.push_back(read.out.substr(at, end - at));
        at = end + 1;
    }
    // Two fields for each of the four names, 8 in all. This has to be an ASSERT, because the loop
    // below indexes got without checking.
    ASSERT_EQ(got.size(), 2 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(got[2 * i], dir.path + "/" + cases[i].decoded);
        EXPECT_EQ(got[2 * i + 1], "c:\\photos\\a|LAB \"42\"");
    }
    // Messages: the turning character and the controls escaped.
    for (const Case &c : {cases[1], cases[2]}) ASSERT_TRUE(pcdtest::writeFile(dir.path + "/" + c.name, {1, 2, 3}));
    // The pack under this name now holds just three bytes, so convert fails and has to print the
    // name.
    r = pcdtool(dir.path, "convert '" + dir.path + "/" + cases[2].name + "' -o " + dir.path + "/x.png");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("turn\\u202Egnp.pcd: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\xE2\x80\xAE"), std::string::npos) << r.err;
    r = pcdtool(dir.path, "convert '" + dir.path + "/" + cases[1].name + "' -o " + dir.path + "/x.png");
    // A raw line break in the name would split the message in two; as \x0A it stays on one line.
    EXPECT_NE(r.err.find("tab\\x09new\\x0Aline.pcd: "), std::string::npos) << r.err;
}

// The commands `pcdtool --help` lists, so that a new command is checked too.
std::vector<std::string> toolCommands(const std::string &dir) {
    std::istringstream help(pcdtool(dir, "--help").out);
    std::vector<std::string> names;
    bool inList = false;
    // Takes lines between "commands:" and the next empty line. Only an indent of exactly two
    // spaces starts a command; deeper lines continue a description. The name runs up to the next
    // space, so a line "  convert  ..." gives "convert".
    for (std::string line; std::getline(help, line);) {
        if (line == "commands:") inList = true;
        else if (line.empty()) inList = false;
        else if (inList && line.compare(0, 2, "  ") == 0 && line[2] != ' ')
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return names;
}

// The man page describes every option the help lists.
TEST(Docs, ManPageNamesEveryOption) {
    TempDir dir;
    const std::string man = slurp(PCD_SOURCE_DIR "/docs/pcdtool.1");
    ASSERT_FALSE(man.empty());
    const std::vector<std::string> commands = toolCommands(dir.path);
    // Without a lower limit, a change in the help's layout could empty the list, and the loop
    // below would pass without checking anything.
    EXPECT_GE(commands.size(), 5u);
    for (const std::string &c : commands) {
        std::istringstream help(pcdtool(dir.path, c + " --help").out);
        for (std::string line; std::getline(help, line);) {
            const size_t at = line.find("--");
            // Keeps lines whose first "--" stands within the option column, at 12 or less, as in "
            // -o, --output" where it is at 6. Lines of description that merely mention an option
            // further to the right are passed over.
            if (line.compare(0, 2, "  ") != 0 || at == std::string::npos || at > 12) continue;
            std::string name = line.substr(at, line.find(' ', at) - at), roff;
            // Rewrites the name as the man page's source spells it: --res becomes \-\-res.
            for (char ch : name) roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
            EXPECT_NE(man.find(roff), std::string::npos) << c << " " << name;
        }
    }
}

// The completion offers the commands and options the tool's help lists.
TEST(Docs, CompletionOffersTheToolsOwnOptions) {
    TempDir dir;
    const std::string tool = PCDTOOL_PATH;
    const std::string script = dir.path + "/complete.sh";
    // The tool's own folder goes first in PATH, so a pcdtool installed elsewhere is not picked up.
    // t imitates what bash does on Tab: it sets the words, takes the last one as the word being
    // completed, calls the completion function and prints the offers on one line.
    std::ofstream(script) << "PATH=" << tool.substr(0, tool.rfind('/')) << ":$PATH\n"
                          << "source " PCD_SOURCE_DIR "/tools/pcdtool.bash\n"
                          << "t() { COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _pcdtool;"
                             " echo \"${COMPREPLY[*]}\"; }\n"
                          << "t pcdtool co\nt pcdtool convert --qu\nt pcdtool disc --res 16\n"
                             "t pcdtool thumbs --ty\nt pcdtool convert --jobs ''\nt pcdtool disc --colors\n";
    std::system(("bash " + script + " >" + dir.path + "/out 2>&1").c_str());
    // One line for each call of t, in order. The empty line belongs to --jobs, which has no fixed
    // values to offer. Standard error goes into the same file, so a complaint from the script
    // fails the comparison as well.
    EXPECT_EQ(slurp(dir.path + "/out"), "convert contact\n--quality --quiet\n16base\n--type\n\n--colorspace\n");
}

// The man page's text without its font and dash escapes.
std::string roffText(const std::string &roff) {
    // Drops three things: the backslash of \-, font changes such as \fB, and double quotes.
    // \fB\-\-res\fR comes out as --res. Any other backslash is kept as it stands.
    std::string t;
    for (size_t i = 0; i < roff.size(); ++i) {
        if (roff[i] == '\\' && i + 1 < roff.size() && roff[i + 1] == '-') {
            t += '-';
            ++i;
        } else if (roff[i] == '\\' && i + 2 < roff.size() && roff[i + 1] == 'f') {
            // Together with the loop's ++i this skips three characters: the backslash, the f and a
            // one-letter font name.
            i += 2;
        } else if (roff[i] != '"') {
            t += roff[i];
        }
    }
    return t;
}

// The man page's entry of --option in the section of command: from its .TP
// head to the next entry or section; empty when there is none.
std::string manEntry(const std::string &man, const std::string &command, const std::string &option) {
    // The space after the name keeps a command from matching a section whose name merely begins
    // with it.
    const size_t section = man.find("\n.SS " + command + " ");
    if (section == std::string::npos) return "";
    // The section ends at the next .SS or .SH, whichever comes first. A find that fails gives
    // npos, the largest value, so min still works, and a last section runs to the end of the page.
    const size_t sectionEnd = std::min(man.find("\n.SS ", section + 1), man.find("\n.SH ", section + 1));
    std::string roff;
    for (size_t at = man.find("\n.TP\n", section); at < sectionEnd; at = man.find("\n.TP\n", at + 1)) {
        // The pattern is five characters long, so at + 5 is the start of the line after .TP, which
        // holds the option's name.
        const size_t head = at + 5, headEnd = man.find('\n', head);
        const std::string text = roffText(man.substr(head, headEnd - head)) + "\n";
        // The option must be followed by a space or the end of the line, for which a line end was
        // added above. So --res does not match the head of an option that only begins that way.
        if (text.find(option + " ") == std::string::npos && text.find(option + "\n") == std::string::npos) continue;
        // The search starts at the line end that closes the head, so an entry without a body
        // yields an empty string instead of running into the next one.
        size_t end = std::min({man.find("\n.TP\n", headEnd), man.find("\n.PP", headEnd), sectionEnd});
        roff = man.substr(headEnd, end - headEnd);
        break;
    }
    return roffText(roff);
}

// The lines of --option in a command's help.
std::string helpEntry(const std::string &help, const std::string &option) {
    std::istringstream in(help);
    std::string entry;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        const size_t indent = line.find_first_not_of(' ');
        // An option's own line is indented by fewer than 8 columns and starts with a dash. Lines
        // with 10 or more spaces continue the entry, and anything between ends it.
        const bool head = indent != std::string::npos && indent < 8 && line[indent] == '-';
        if (head) inside = line.find(option + " ") != std::string::npos;
        else if (line.compare(0, 10, "          ") != 0) inside = false;
        // On the head line the text is kept only from behind the option's name. inside is true
        // there only if the name was found, so find cannot return npos at this point.
        if (inside) entry += line.substr(head ? line.find(option) + option.size() : 0) + "\n";
    }
    return entry;
}

// Whether word stands in text on its own (not inside a longer name).
bool namesWord(const std::string &text, const std::string &word) {
    // Slash and underscore count as parts of a word, so "base" is not found in "base/4" or
    // "16base", though it is in "base, 4base" before the comma. Every occurrence is tried, as the
    // first may sit inside a longer name.
    auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_'; };
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        if ((at == 0 || !part(text[at - 1])) && (at + word.size() == text.size() || !part(text[at + word.size()])))
            return true;
    return false;
}

// A run of numbers said as "FIRST to LAST" or "FIRST..LAST" names each of them.
bool namesValue(const std::string &text, const std::string &value, const std::vector<std::string> &all) {
    if (namesWord(text, value)) return true;
    // The range form is accepted only when all values are plain numbers: for 1 2 3, "1 to 3" also
    // names 2. all must not be empty, since front and back are read; the caller passes the list it
    // is looping over, so it has at least one value.
    const bool numbers = std::all_of(all.begin(), all.end(), [](const std::string &v) {
        return !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
    });
    return numbers && (text.find(all.front() + " to " + all.back()) != std::string::npos ||
                       text.find(all.front() + ".." + all.back()) != std::string::npos);
}

// Every option with a few values: the completion offers exactly them, and
// the help and the man page name each (the types: no other type either).
TEST(Docs, HelpManPageAndCompletionAgreeOnEveryValue) {
    TempDir dir;
    const std::string man = slurp(PCD_SOURCE_DIR "/docs/pcdtool.1");
    const std::string tool = PCDTOOL_PATH;
    const std::vector<std::string> allTypes = {"png", "tif", "jpg", "ppm", "pgm", "pam", "exr"};
    int checked = 0;
    for (const std::string &c : toolCommands(dir.path)) {
        const std::string help = pcdtool(dir.path, c + " --help").out;
        // Each line that --values prints is an option followed by its values, separated by spaces.
        // This list is the reference that the completion, the help and the man page are held
        // against.
        std::istringstream values(pcdtool(dir.path, "--values " + c).out);
        std::string script = "PATH=" + tool.substr(0, tool.rfind('/')) + ":$PATH\nsource " PCD_SOURCE_DIR
                             "/tools/pcdtool.bash\n"
                             "t() { COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _pcdtool;"
                             " echo \"${COMPREPLY[*]}\"; }\n";
        std::vector<std::pair<std::string, std::vector<std::string>>> rows;
        for (std::string line; std::getline(values, line);) {
            std::istringstream words(line);
            std::string option, v;
            words >> option;
            std::vector<std::string> list;
            while (words >> v) list.push_back(v);
            // Every row adds one call of t with an empty last word, which asks the completion for
            // all values. The order matters: row i and line i of the output belong together.
            rows.push_back({option, list});
            script += "t pcdtool " + c + " " + option + " ''\n";
        }
        std::ofstream(dir.path + "/complete.sh") << script;
        std::system(("bash " + dir.path + "/complete.sh >" + dir.path + "/out 2>&1").c_str());
        std::istringstream offered(slurp(dir.path + "/out"));
        for (const auto &row : rows) {
            SCOPED_TRACE(c + " " + row.first);
            ++checked;
            std::string want, got;
            for (const std::string &v : row.second) want += (want.empty() ? "" : " ") + v;
            // Reads one line per row, in step with the calls written above. If the script printed
            // too few lines, got is empty and the comparison fails.
            std::getline(offered, got);
            EXPECT_EQ(got, want) << "the completion";
            // disc takes convert's options and is described by convert's entries
            std::string entry = manEntry(man, c, row.first);
            if (entry.empty()) entry = manEntry(man, "convert", row.first);
            EXPECT_FALSE(entry.empty()) << "no man page entry";
            const std::string said = helpEntry(help, row.first);
            for (const std::string &v : row.second) {
                EXPECT_TRUE(namesValue(entry, v, row.second)) << v << " not in the man page:" << entry;
                EXPECT_TRUE(namesValue(said, v, row.second)) << v << " not in the help:" << said;
            }
            // For types the reverse holds as well: if a command does not take exr, neither its
            // help nor its man page entry may mention it as a word.
            if (row.first == "--type")
                for (const std::string &t : allTypes)
                    if (std::find(row.second.begin(), row.second.end(), t) == row.second.end()) {
                        EXPECT_FALSE(namesWord(entry, t)) << t << " in the man page";
                        EXPECT_FALSE(namesWord(said, t)) << t << " in the help";
                    }
        }
    }
    // Fails if --values prints little or nothing, in which case the loops above would have had
    // nothing to compare.
    EXPECT_GE(checked, 12);
}

// The README is a first page: at most 200 lines, its first block the two
// set-up commands (scripts that exist), and its examples run as given, on
// the sample disc the writer makes (the server's only to its help).
TEST(Readme, IsAFirstPageWhoseExamplesRun) {
    const std::string readme = slurp(PCD_SOURCE_DIR "/README.md");
    EXPECT_LE(std::count(readme.begin(), readme.end(), '\n'), 200);
    // Returns the text of the first sh block at or after a position, or an empty string when there
    // is none. The opening fence with its line end is 6 characters long.
    auto block = [&](size_t from) {
        const size_t open = readme.find("```sh\n", from);
        const size_t close = readme.find("```", open + 6);
        return open == std::string::npos ? std::string() : readme.substr(open + 6, close - open - 6);
    };
    std::istringstream setup(block(0));
    std::vector<std::string> commands;
    for (std::string line; std::getline(setup, line);) commands.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(commands, (std::vector<std::string>{"scripts/demo", "scripts/test"}));
    for (const std::string &c : commands) EXPECT_EQ(access((PCD_SOURCE_DIR "/" + c).c_str(), X_OK), 0) << c;
    // The first fence of any kind must also be the first sh fence, so no other block may stand
    // before the set-up commands.
    EXPECT_EQ(readme.find("```sh\n"), readme.find("```")) << "the set-up commands come first";

    TempDir dir;
    const std::string tool = PCDTOOL_PATH, writer = PCDWRITE_PATH;
    ASSERT_EQ(run(dir.path, writer + " sample " + dir.path + "/disc").code, 0);
    // The shelf holds two copies of the sample disc, for examples that work on a folder of discs.
    ASSERT_EQ(run(dir.path, "mkdir -p " + dir.path + "/shelf && cp -r " + dir.path + "/disc " + dir.path +
                                "/shelf/one && cp -r " + dir.path + "/disc " + dir.path + "/shelf/two").code, 0);
    const std::string pack = dir.path + "/disc/photo_cd/images/img0001.pcd";
    std::istringstream examples(block(readme.find("## Eight examples")));
    int ran = 0;
    for (std::string line; std::getline(examples, line);) {
        // Cuts off the explanation after an example, which starts with two spaces and a #. Without
        // one, find gives npos and the whole line is kept.
        line = line.substr(0, line.find("  #"));
        SCOPED_TRACE(line);
        ++ran;
        auto replace = [&](const std::string &from, const std::string &to) {
            // The search goes on behind the inserted text. The path put in for "pcdtool " can end
            // in that very word, and searching it again would never finish.
            for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
                line.replace(at, from.size(), to);
        };
        replace("/media/cdrom", dir.path + "/disc");
        // The space in front limits this to the name standing as an argument of its own, and
        // leaves alone a path that merely ends in it.
        replace(" img0001.pcd", " " + pack);
        replace(" shelf", " " + dir.path + "/shelf");
        replace("pcdtool ", tool + " ");
        replace("pcdwrite ", writer + " ");
        // A server would keep running and hold up the test, so its example is only checked as far
        // as its help.
        if (line.find(" serve ") != std::string::npos) line += " --help";
        // Runs inside the temporary folder, so outputs that an example names without a path land
        // there and not in the source tree.
        ToolRun r = run(dir.path, "cd " + dir.path + " && " + line);
        EXPECT_EQ(r.code, 0) << r.err;
    }
    // Matches the number in the README's heading. It also catches a heading that was renamed: the
    // block would then be empty and no example would run.
    EXPECT_EQ(ran, 8);
}

}  // namespace
