// pcdtool's command line: strict options, help, and the README in step.
#include "pcdwriter.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using pcdtest::TempDir;
using namespace tooltest;

namespace {

class CommandLine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        pcdtest::PackOptions base;
        base.highest = 3;
        base.seed = 21;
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
        {"contact --type png " + pack_ + o, "unknown option --type"},
        {"convrt " + pack_ + o, "unknown command convrt; did you mean convert?"},
        {"convert " + pack_ + " " + pack_ + " -o " + out.path + "/x.bmp", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = pcdtool(out.path, c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    EXPECT_TRUE(listDir(out.path).empty());
}

TEST_F(CommandLine, HelpAfterAnyCommandAndOptionsAnywhere) {
    TempDir out;
    for (const char *c : {"info", "convert", "disc", "contact", "thumbs"})
        for (const char *h : {" --help", " -h", " --res base -h"}) {
            SCOPED_TRACE(std::string(c) + h);
            ToolRun r = pcdtool(out.path, std::string(c) + h);
            if (std::string(h).find("res") != std::string::npos &&
                (std::string(c) == "info" || std::string(c) == "contact" || std::string(c) == "thumbs"))
                continue;  // no --res there
            EXPECT_EQ(r.code, 0) << r.err;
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
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = pcdtool(out.path, c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(slurp(out.path + "/" + c.file).size(), 15u + 256 * 384 * 3);
    }
}

// The README's usage section is what the tool's help prints.
TEST(Readme, UsageSectionIsTheToolsHelp) {
    TempDir out;
    std::string expected = "```text\n$ pcdtool --help\n";
    ToolRun top = pcdtool(out.path, "--help");
    ASSERT_EQ(top.code, 0);
    expected += top.out;
    for (const char *c : {"info", "convert", "disc", "contact", "thumbs"}) {
        ToolRun r = pcdtool(out.path, std::string(c) + " --help");
        expected += std::string("\n$ pcdtool ") + c + " --help\n" + r.out;
    }
    expected += "```\n";
    std::string readme = slurp(PCD_SOURCE_DIR "/README.md");
    size_t begin = readme.find("<!-- usage begin");
    size_t end = readme.find("<!-- usage end");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    begin = readme.find('\n', begin) + 1;
    EXPECT_EQ(readme.substr(begin, end - begin), expected)
        << "run scripts/readme-usage after changing the options";
}

}  // namespace
