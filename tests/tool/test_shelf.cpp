// pcdtool as an archive uses it: metadata a validator accepts and that claims
// nothing the disc does not say, one rule for inputs and for outputs, many
// discs in one run, and the limits of the machine the tool runs on.
#include "pcdwriter.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using pcdtest::TempDir;
using namespace tooltest;

namespace {

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start))
        out.push_back(text.substr(start, nl - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// A Base pack (quick to write and to convert) with these rights fields.
std::string writePack(const std::string &path, uint32_t seed = 5, uint8_t rightsStatus = 0xFF,
                      const std::string &rightsFile = "") {
    pcdtest::PackOptions o;
    o.highest = 3;
    o.seed = seed;
    o.info.rightsStatus = rightsStatus;
    o.info.rightsFileName = rightsFile;
    EXPECT_TRUE(pcdtest::writeFile(path, pcdtest::makeImagePack(o).bytes));
    return path;
}

// exiftool's answer about one file, as "Tag: value" lines.
std::string exiftool(const std::string &dir, const std::string &args) {
    return run(dir, "exiftool -S " + args).out;
}

// The EXIF standard's required fields for each container, checked by a
// validator: only TIFF's deflate compression (not baseline) is noted.
TEST(ArchiveMetadata, ValidatorFindsNothingMissing) {
    TempDir dir;
    const std::string pack = writePack(dir.path + "/img0001.pcd");
    const char *cases[][2] = {{"a.png", ""},           {"a.tif", ""}, {"a.jpg", ""}, {"g.jpg", "--format gray"},
                              {"g.png", "--format gray"}, {"w.tif", "--depth 16 --colorspace rec2020"},
                              {"s.tif", "--strip"},      {"n.tif", "--tiff-compression none"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c[0]);
        const std::string out = dir.path + "/" + c[0];
        ToolRun r = pcdtool(dir.path, "convert " + pack + " -q -o " + out + " " + c[1]);
        ASSERT_EQ(r.code, 0) << r.err;
        std::vector<std::string> warnings;
        for (const std::string &l : lines(exiftool(dir.path, "-validate -warning -a " + out)))
            if (l.compare(0, 9, "Warning: ") == 0 && l.find("0x0103 Compression") == std::string::npos)
                warnings.push_back(l);
        EXPECT_EQ(warnings, std::vector<std::string>{});
        const bool compressedTiff = out.find(".tif") != std::string::npos && std::string(c[1]).find("none") == std::string::npos;
        EXPECT_EQ(count(exiftool(dir.path, "-validate " + out), "Validate: OK"), compressedTiff ? 0u : 1u);
        if (std::string(c[1]) != "--strip") {
            // Stored times are UTC, and say so.
            const std::string times = exiftool(dir.path, "-OffsetTime -OffsetTimeDigitized " + out);
            EXPECT_EQ(times, "OffsetTime: +00:00\nOffsetTimeDigitized: +00:00\n");
        }
    }
}

// Copyright and dc:rights only from what the disc states about the rights;
// the raw status always in the pack's own namespace.
TEST(ArchiveMetadata, RightsOnlyAsTheDiscStatesThem) {
    TempDir dir;
    struct Case {
        uint8_t status;
        const char *file;
        const char *rights;  // empty: no Copyright, no dc:rights
    } cases[] = {
        {0, "", ""},
        {0xFF, "", ""},
        {1, "", "Usage restrictions apply"},
        {1, "TERMS.TXT", "Usage restrictions apply; terms of use in terms.txt on the disc"},
        {0xFF, "TERMS.TXT", "Terms of use in terms.txt on the disc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.file);
        const std::string pack = writePack(dir.path + "/p.pcd", 5, c.status, c.file);
        for (const char *type : {"png", "tif", "jpg"}) {
            SCOPED_TRACE(type);
            const std::string out = dir.path + "/r." + type;
            ASSERT_EQ(pcdtool(dir.path, "convert " + pack + " --force -q -o " + out).code, 0);
            const std::string got = exiftool(dir.path, "-Copyright -XMP-dc:Rights -XMP-pcd:RightsStatus " + out);
            const std::string want = std::string(*c.rights ? std::string("Copyright: ") + c.rights + "\nRights: " +
                                                                 c.rights + "\n"
                                                           : "") +
                                     "RightsStatus: " + std::to_string(c.status) + "\n";
            EXPECT_EQ(got, want);
        }
    }
}

// A misspelt long option is answered with the option meant: spelt otherwise,
// or a longer word for a short option.
TEST(CommandLineWords, NearWordsAreSuggested) {
    TempDir dir;
    const std::string pack = writePack(dir.path + "/p.pcd");
    const char *cases[][2] = {
        {"convert --colour srgb", "--colorspace"},  {"convert --color-space srgb", "--colorspace"},
        {"convert --resolution base", "--res"},     {"disc --Recursive", "--recursive"},
        {"convert --tiff_compression lzw", "--tiff-compression"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c[0]);
        ToolRun r = pcdtool(dir.path, std::string(c[0]) + " " + pack + " -o " + dir.path + "/x.png");
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(std::string("; did you mean ") + c[1] + "?"), std::string::npos) << r.err;
    }
}

}  // namespace
