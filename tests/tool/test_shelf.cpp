// pcdtool as an archive uses it: metadata a validator accepts and that claims
// nothing the disc does not say, one rule for inputs and for outputs, many
// discs in one run, and the limits of the machine the tool runs on.
#include "cores.h"
#include "pcdwriter.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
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

// Defaults that count cores count those the process may run on: one under
// taskset -c 0, however many the machine has.
TEST(Cores, DefaultsCountTheProcessorsAllowed) {
    TempDir dir;
    pcdtest::PackOptions o;
    o.highest = 4;
    const std::string pack = dir.path + "/photo_cd/images/img0001.pcd";
    ASSERT_EQ(std::system(("mkdir -p " + dir.path + "/photo_cd/images").c_str()), 0);
    ASSERT_TRUE(pcdtest::writeFile(pack, pcdtest::makeImagePack(o).bytes));
    const std::string one = "taskset -c 0 ";
    ToolRun r = pcdtool(dir.path, "convert " + pack + " -v -o " + dir.path + "/a.png", one);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(", 1 worker\n"), std::string::npos) << r.out;
    r = pcdtool(dir.path, "disc " + dir.path + " --res base/16 -v -o " + dir.path + "/d", one);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("1 packs, 1 at a time"), std::string::npos) << r.err;
    // The server says how many workers it started once it listens.
    const std::string script = dir.path + "/serve.sh";
    std::ofstream(script) << one << PCDTOOL_PATH << " serve " << dir.path << " --port 0 >" << dir.path
                          << "/serve.out 2>&1 & p=$!\n"
                          << "for i in $(seq 600); do grep -q worker " << dir.path << "/serve.out && break; sleep 0.05; done\n"
                          << "kill $p; wait $p\n";
    run(dir.path, "sh " + script);
    EXPECT_NE(slurp(dir.path + "/serve.out").find("(1 worker)"), std::string::npos) << slurp(dir.path + "/serve.out");
}

// The control groups' CPU limit, read from a tree laid out as /proc and
// /sys/fs/cgroup are: v2 cpu.max and v1 quotas, on the group and above it.
TEST(Cores, ControlGroupLimits) {
    TempDir dir;
    auto put = [&](const std::string &path, const std::string &text) {
        ASSERT_EQ(std::system(("mkdir -p $(dirname " + dir.path + path + ")").c_str()), 0);
        std::ofstream(dir.path + path) << text;
    };
    const std::string v2 = "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    const std::string v1 = "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";
    put("/proc/self/cgroup", "0::/job/step\n");
    put("/proc/self/mountinfo", v2);
    EXPECT_EQ(picture::cgroupCpuLimit(dir.path), 0) << "no cpu.max: no limit";
    put("/sys/fs/cgroup/job/step/cpu.max", "max 100000\n");
    EXPECT_EQ(picture::cgroupCpuLimit(dir.path), 0);
    put("/sys/fs/cgroup/job/cpu.max", "250000 100000\n");
    EXPECT_EQ(picture::cgroupCpuLimit(dir.path), 3) << "the parent's 2.5 processors, rounded up";
    put("/sys/fs/cgroup/job/step/cpu.max", "50000 100000\n");
    EXPECT_EQ(picture::cgroupCpuLimit(dir.path), 1);
    // v1: the cpu controller's quota over its period; -1 is none.
    put("/proc/self/cgroup", "4:memory:/x\n2:cpu,cpuacct:/box\n0::/\n");
    put("/proc/self/mountinfo", v1);
    put("/sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "-1\n");
    put("/sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(picture::cgroupCpuLimit(dir.path), 0);
    put("/sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "400000\n");
    EXPECT_EQ(picture::cgroupCpuLimit(dir.path), 4);
    // A container mounts its own group as the hierarchy's root.
    put("/proc/self/mountinfo", "37 36 0:33 /box /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n");
    put("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "200000\n");
    put("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(picture::cgroupCpuLimit(dir.path), 2);
    EXPECT_GE(picture::usableCores(), 1);
}

// Standard input: never more than the largest pack the format can address
// is kept, and the scratch folder goes also when no watcher can be started.
TEST(Pipes, BoundedAndCleanedWithoutFork) {
    TempDir dir;
    const std::string scratch = dir.path + "/tmp";
    ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
    const std::string env = "TMPDIR=" + scratch + " ";
    ToolRun r = pcdtool(dir.path, "convert - -o " + dir.path + "/x.png < /dev/zero", "timeout 60 env " + env);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("standard input holds more than 67108864 bytes, the largest image pack there can be "
                         "(32768 sectors of 2048 bytes"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(listDir(scratch), std::vector<std::string>{});
    // fork refused: the process cleans up itself, at its end or when stopped.
    const std::string pack = writePack(dir.path + "/p.pcd");
    const std::string noFork = "timeout 60 env PCD_FAIL=fork LD_PRELOAD=" + std::string(FAILINJECT_PATH) +
                               " ASAN_OPTIONS=verify_asan_link_order=0:$ASAN_OPTIONS " + env;
    r = pcdtool(dir.path, "convert --res base/16 - -o - --type ppm < " + pack, noFork);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.size(), 192u * 128 * 3 + 15);
    EXPECT_EQ(listDir(scratch), std::vector<std::string>{});
    const std::string script = dir.path + "/stop.sh";
    std::ofstream(script) << "cd " << dir.path << " && mkfifo in && exec 3<>in\n"
                          << noFork << PCDTOOL_PATH << " convert - -o - --type png <in >/dev/null 2>&1 & p=$!\n"
                          // in.pcd is made once the scratch folder is set up
                          << "for i in $(seq 600); do [ -n \"$(ls -A tmp/*/ 2>/dev/null)\" ] && break; sleep 0.05; done\n"
                          << "ls -A tmp | wc -l; kill -TERM $p; wait $p\n"
                          << "ls -A tmp | wc -l\n";
    EXPECT_EQ(run(dir.path, "sh " + script).out, "1\n0\n");
}

// One rule for outputs: a path ending in '/' is a folder, and the folder
// of an output, file or folder, is made when missing (and removed again when
// nothing was written into it).
TEST(Outputs, FoldersAreMadeWhenMissing) {
    TempDir dir;
    const std::string pack = writePack(dir.path + "/p.pcd");
    pcdtest::OverviewOptions ov;
    const std::string overview = dir.path + "/overview.pcd";
    ASSERT_TRUE(pcdtest::writeFile(overview, pcdtest::makeOverviewPack(ov).bytes));
    struct Case {
        std::string args, made;
    } cases[] = {
        {"convert --res base/16 " + pack + " -o " + dir.path + "/new/", "/new/p.png"},
        {"convert --res base/16 " + pack + " -o " + dir.path + "/file/x.tif", "/file/x.tif"},
        {"contact " + overview + " -o " + dir.path + "/sheet/c.png", "/sheet/c.png"},
        {"thumbs " + overview + " -o " + dir.path + "/thumbs", "/thumbs/img0001.png"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = pcdtool(dir.path, c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(exists(dir.path + c.made)) << r.err;
    }
    ToolRun r = pcdtool(dir.path, "convert " + dir.path + "/missing.pcd -o " + dir.path + "/none/x.png");
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(exists(dir.path + "/none"));
    r = pcdtool(dir.path, "convert --res base/16 " + pack + " -o " + dir.path + "/no/such/x.png");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot make " + dir.path + "/no/such"), std::string::npos) << r.err;
}

// A disc folder on a shelf: photo_cd/images with its packs, and an
// information file with this serial unless it is empty.
void writeDisc(const std::string &root, const std::string &serial, std::vector<std::string> packs,
               uint32_t seed = 9) {
    ASSERT_EQ(std::system(("mkdir -p " + root + "/photo_cd/images").c_str()), 0);
    if (!serial.empty()) {
        pcdtest::DiscInfoFields d;
        d.serialNumber = serial;
        ASSERT_TRUE(pcdtest::writeFile(root + "/photo_cd/info.pcd", pcdtest::makeDiscInfo(d)));
    }
    for (const std::string &p : packs) writePack(root + "/photo_cd/images/" + p, seed++);
}

// The files below dir, by their paths from it, in order.
std::vector<std::string> tree(const std::string &dir) {
    std::vector<std::string> files;
    for (const std::string &l : lines(run(dir + "/..", "cd " + dir + " && find . -type f | LC_ALL=C sort").out))
        files.push_back(l.substr(2));
    return files;
}

// Several discs in one run: each disc's pictures in a folder named by its
// serial (its folder's name without one, or when discs share one), or side
// by side under a template that names the disc; what still collides is
// kept apart with a message that names both packs.
TEST(ShelfOfDiscs, EachDiscInAFolderOfItsOwn) {
    TempDir dir;
    const std::string shelf = dir.path + "/shelf";
    writeDisc(shelf + "/box1", "SERIAL-ONE", {"img0001.pcd", "img0002.pcd"});
    writeDisc(shelf + "/box2", "SERIAL/TWO", {"img0001.pcd"});
    ASSERT_EQ(std::system(("mkdir -p " + shelf + "/loose").c_str()), 0);
    writePack(shelf + "/loose/img0001.pcd");
    writePack(shelf + "/loose/IMG0001.PCD");
    const std::string out = dir.path + "/out";
    ToolRun r = pcdtool(dir.path, "disc -r " + shelf + " --res base/16 -o " + out);
    EXPECT_EQ(tree(out), (std::vector<std::string>{"SERIAL-ONE/img0001.png", "SERIAL-ONE/img0002.png",
                                                   "SERIAL_TWO/img0001.png", "loose/IMG0001.png",
                                                   "loose/img0001-2.png"}))
        << r.err;
    EXPECT_NE(r.err.find(shelf + "/loose/img0001.pcd: loose/img0001.png would fall on " + shelf +
                         "/loose/IMG0001.PCD's loose/IMG0001.png (names that differ only in case are one file on "
                         "many file systems): written as loose/img0001-2.png"),
              std::string::npos)
        << r.err;
    // A template that names the disc: one folder, the disc in each name.
    r = pcdtool(dir.path, "disc -r " + shelf + " --res base/16 --name '{disc}-{serial}-{name}' -o " + dir.path + "/flat");
    EXPECT_EQ(tree(dir.path + "/flat"),
              (std::vector<std::string>{"SERIAL-ONE-SERIAL-ONE-img0001.png", "SERIAL-ONE-SERIAL-ONE-img0002.png",
                                        "SERIAL_TWO-SERIAL_TWO-img0001.png", "loose--IMG0001.png",
                                        "loose--img0001-2.png"}))
        << r.err;
    // Two discs of one serial go by their folders' names; one disc alone
    // keeps its pictures in the output folder itself.
    const std::string twins = dir.path + "/twins";
    writeDisc(twins + "/first", "SAME", {"img0001.pcd"});
    writeDisc(twins + "/second", "SAME", {"img0001.pcd"});
    r = pcdtool(dir.path, "disc -r " + twins + " --res base/16 -o " + dir.path + "/t");
    EXPECT_EQ(tree(dir.path + "/t"), (std::vector<std::string>{"first/img0001.png", "second/img0001.png"})) << r.err;
    r = pcdtool(dir.path, "disc " + twins + "/first --res base/16 -o " + dir.path + "/one");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(tree(dir.path + "/one"), std::vector<std::string>{"img0001.png"});
    // Identical names from two packs: the message says they are the same.
    ASSERT_EQ(std::system(("mkdir -p " + dir.path + "/x " + dir.path + "/y").c_str()), 0);
    writePack(dir.path + "/x/a.pcd");
    writePack(dir.path + "/y/a.pcd");
    r = pcdtool(dir.path, "convert --res base/16 " + dir.path + "/x/a.pcd " + dir.path + "/y/a.pcd -o " + dir.path + "/c");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(dir.path + "/y/a.pcd: a.png would be written twice (also the name of " + dir.path +
                         "/x/a.pcd's picture): written as a-2.png"),
              std::string::npos)
        << r.err;
}

// One rule for inputs: info reads standard input as it reads a file.
TEST(Inputs, InfoReadsStandardInput) {
    TempDir dir;
    const std::string pack = writePack(dir.path + "/p.pcd");
    ToolRun file = pcdtool(dir.path, "info --json " + pack);
    ToolRun in = pcdtool(dir.path, "info --json - < " + pack);
    ASSERT_EQ(in.code, 0) << in.err;
    std::string want = file.out;
    want.replace(want.find("\"" + pack + "\""), pack.size() + 2, "\"-\"");
    EXPECT_EQ(in.out, want);
    in = pcdtool(dir.path, "info - < /dev/null");
    EXPECT_EQ(in.code, 1);
    EXPECT_NE(in.err.find("pcdtool: -: not a Photo CD file"), std::string::npos) << in.err;
    EXPECT_EQ(pcdtool(dir.path, "info - - < " + pack).code, 2);
}

// info takes the folders disc takes: an images folder, a folder of loose
// packs (its information file told of too), with -r those below.
TEST(Inputs, InfoTakesTheFoldersDiscTakes) {
    TempDir dir;
    writeDisc(dir.path + "/disc", "SERIAL-INFO", {"img0001.pcd", "img0002.pcd"});
    ASSERT_EQ(std::system(("mkdir -p " + dir.path + "/loose/deeper").c_str()), 0);
    writePack(dir.path + "/loose/a.pcd");
    writePack(dir.path + "/loose/deeper/b.pcd");
    ASSERT_TRUE(pcdtest::writeFile(dir.path + "/loose/info.pcd", pcdtest::makeDiscInfo({})));
    auto paths = [](const std::string &out) {
        std::vector<std::string> p;
        for (const std::string &l : lines(out))
            if (l.compare(0, 6, "path: ") == 0) p.push_back(l.substr(6));
        return p;
    };
    const std::string images = dir.path + "/disc/photo_cd/images";
    ToolRun r = pcdtool(dir.path, "info " + images);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(paths(r.out), (std::vector<std::string>{images + "/img0001.pcd", images + "/img0002.pcd"}));
    r = pcdtool(dir.path, "info " + dir.path + "/loose");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(paths(r.out), (std::vector<std::string>{dir.path + "/loose/a.pcd", dir.path + "/loose/info.pcd"}));
    EXPECT_NE(r.out.find("serial: PCDTEST00001"), std::string::npos) << r.out;
    r = pcdtool(dir.path, "info -r " + dir.path + "/loose");
    EXPECT_EQ(paths(r.out).size(), 3u) << r.out;
    // A disc is still one record; a folder without packs says so as disc does.
    r = pcdtool(dir.path, "info --json " + dir.path + "/disc");
    EXPECT_NE(r.out.find("\"kind\":\"disc\""), std::string::npos) << r.out;
    r = pcdtool(dir.path, "info " + dir.path + "/loose/deeper/..");
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(mkdir((dir.path + "/empty").c_str(), 0700), 0);
    r = pcdtool(dir.path, "info --json " + dir.path + "/empty");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("/empty: no image packs found"), std::string::npos) << r.out;
    // A name is escaped once for the message, by info as by disc.
    ASSERT_EQ(mkdir((dir.path + "/a\\b").c_str(), 0700), 0);
    for (const char *command : {"info ", "disc -o x "}) {
        r = pcdtool(dir.path, command + dir.path + "/'a\\b'");
        EXPECT_NE(r.err.find("/a\\\\b: no image packs found"), std::string::npos) << command << r.err;
    }
}

// The shelf of an archive: three discs our writer made, two with one
// serial, one without an information file, one copied with upper-case ";1"
// names, converted in one run: every picture in its disc's folder, the
// information files and overview packs left out, exit 0.
TEST(ShelfOfDiscs, AShelfConvertsInOneRun) {
    TempDir dir;
    const std::string shelf = dir.path + "/shelf";
    writeDisc(shelf + "/disc_a", "SHELF0000001", {"img0001.pcd", "img0002.pcd"}, 11);
    writeDisc(shelf + "/disc_b", "SHELF0000001", {"img0001.pcd"}, 21);
    writeDisc(shelf + "/disc_c", "", {"img0001.pcd", "img0002.pcd", "img0003.pcd"}, 31);
    pcdtest::OverviewOptions ov;
    ASSERT_TRUE(pcdtest::writeFile(shelf + "/disc_a/photo_cd/overview.pcd", pcdtest::makeOverviewPack(ov).bytes));
    // disc_b as some copy tools leave it: PHOTO_CD/IMAGES/IMG0001.PCD;1.
    ASSERT_EQ(std::system(("cd " + shelf + "/disc_b && find . -depth -mindepth 1 | while read p; do "
                           "d=$(dirname \"$p\"); b=$(basename \"$p\" | tr a-z A-Z); [ -f \"$p\" ] && b=\"$b;1\"; "
                           "mv \"$p\" \"$d/$b\"; done")
                              .c_str()),
              0);
    ASSERT_TRUE(exists(shelf + "/disc_b/PHOTO_CD/IMAGES/IMG0001.PCD;1"));
    const std::string out = dir.path + "/pictures";
    ToolRun r = pcdtool(dir.path, "disc -r " + shelf + " --res base/16 -o " + out);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("6 of 6 pictures converted"), std::string::npos) << r.out;
    EXPECT_EQ(tree(out), (std::vector<std::string>{"disc_a/img0001.png", "disc_a/img0002.png", "disc_b/IMG0001.png",
                                                   "disc_c/img0001.png", "disc_c/img0002.png", "disc_c/img0003.png"}))
        << r.err;
    // Each picture is its own pack's: the serial, where the disc has one,
    // in its metadata.
    EXPECT_EQ(exiftool(dir.path, "-XMP-pcd:DiscSerial " + out + "/disc_b/IMG0001.png"), "DiscSerial: SHELF0000001\n");
    EXPECT_EQ(exiftool(dir.path, "-XMP-pcd:DiscSerial " + out + "/disc_c/img0001.png"), "");
}

}  // namespace
