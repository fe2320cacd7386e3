// The adapter's classes in process: mappings, the name test, channel
// orders the classes do not offer by themselves, the descriptor
// constructor, statuses of refused files, and descriptors left behind.
#include "hosttest.h"
#include "pcdwriter.h"
#include "ze/zePCDImg.h"
#include "ze/zePCDOImg.h"
#include "ze/zePCDformat.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using namespace hosttest;

namespace {

// Counts the entries of /proc/self/fd. The count includes "." and ".." and the descriptor that
// opendir itself holds, so it is meaningful only as a difference between two calls; a directory
// that cannot be opened gives 0.
int openDescriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST(AdapterMappings, StatusOrientationAndName) {
    struct { PCDstatus toolkit; int host; } statuses[] = {
        {0, zeStatusOk}, {3000, zeStatusBadFile}, {3001, zeStatusFailed}, {3002, zeStatusBadFile},
        {5000, zeStatusNoMemory}, {3003, zeStatusFailed}, {5, zeStatusFailed}, {2, zeStatusFailed}};
    for (auto c : statuses) EXPECT_EQ(PCDstatusTOzeStatus(c.toolkit), c.host) << c.toolkit;
    struct { int32_t rotation; int orientation; } rotations[] = {
        {0, 1}, {4, 8}, {3, 3}, {7, 6}, {1, 1}, {-1, 1}};
    for (auto c : rotations) EXPECT_EQ(zePCDorientation(c.rotation), c.orientation) << c.rotation;
    // The test is on the end of the name, byte for byte: "myoverview.pcd" passes without a slash
    // before it, "verview.pcd" is one character too short, and a change of case in either half
    // fails. An empty or null name is answered false.
    struct { const char *name; bool overview; } names[] = {
        {"overview.pcd", true}, {"/a/b/overview.pcd", true}, {"myoverview.pcd", true},
        {"OVERVIEW.PCD", false}, {"overview.pcd.bak", false}, {"verview.pcd", false},
        {"overview.PCD", false}, {"", false}, {nullptr, false}};
    for (auto c : names) EXPECT_EQ(zePCDnamesOverview(c.name), c.overview) << (c.name ? c.name : "null");
}

// The image pack class with the channel order made changeable, to serve
// line-interleaved and separate-plane pages.
class OrderedPCDImg : public zePCDImg {
public:
    // The bit is added after the base constructor has run, so it joins the attributes zePCDImg
    // already offers; the plain class offers zeAttrCurrentImg alone.
    explicit OrderedPCDImg(const char *name) : zePCDImg(name, "r") { changeable_ |= zeAttrChannelOrder; }
};

// Writes one image pack for the whole suite and keeps it in statics, so the tests share the file
// and must leave it unchanged. pack_ holds the expected pictures and bytes beside path_, which is
// empty if the file could not be written.
class AdapterPack : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new pcdtest::TempDir;
        pcdtest::PackOptions o;
        o.highest = 4;
        o.rotation = 1;
        pack_ = new pcdtest::Pack(pcdtest::makeImagePack(o));
        path_ = writeTo(*dir_, "img0001.pcd", pack_->bytes);
    }
    static void TearDownTestSuite() {
        delete pack_;
        delete dir_;
    }
    static pcdtest::TempDir *dir_;
    static pcdtest::Pack *pack_;
    static std::string path_;
};
pcdtest::TempDir *AdapterPack::dir_;
pcdtest::Pack *AdapterPack::pack_;
std::string AdapterPack::path_;

TEST_F(AdapterPack, LineAndPlaneOrdersServeEveryImage) {
    for (int order : {zeOrderLine, zeOrderPlanes, zeOrderInterleaved}) {
        OrderedPCDImg image(path_.c_str());
        ASSERT_EQ(image.resetCheck(), zeStatusOk);
        ASSERT_EQ(image.setChannelOrder(order), zeStatusOk);
        for (int i = 0; i <= 4; ++i) {
            SCOPED_TRACE("order " + std::to_string(order) + " image " + std::to_string(i));
            // The request is applied by resetCheck, which must come before readAll, as that sizes
            // its buffer from image.size() before its first tile.
            ASSERT_EQ(image.setCurrentImg(i), zeStatusOk);
            ASSERT_EQ(image.resetCheck(), zeStatusOk);
            int status;
            std::vector<uint8_t> got = readAll(image, 48, &status);  // three pages per tile
            ASSERT_EQ(status, zeStatusOk);
            // Image 0 is the thumbnail stored at byte 8192, compared as 96x64 with averaged
            // luminance; images 1 to 4 have reference planes. The expected bytes are
            // pixel-interleaved for all three page orders, since tiles come out in that form
            // whatever the page layout.
            if (i == 0)
                EXPECT_EQ(got, small96x64(pack_->bytes, 8192));
            else
                EXPECT_TRUE(got == interleaved(pack_->reference[i]));
        }
    }
}

TEST_F(AdapterPack, ClassRecordAndFileAccessBrackets) {
    zePCDImg image(path_.c_str(), "r");
    ASSERT_EQ(image.resetCheck(), zeStatusOk);
    const char *chain[] = {"zePCDImg", "zeFileImg", "zeMemCacheImg", "zeImage", nullptr};
    for (int i = 0; i < 5; ++i) {
        if (chain[i]) EXPECT_STREQ(image.getClassName(i), chain[i]);
        else EXPECT_EQ(image.getClassName(i), nullptr);
    }
    EXPECT_EQ(image.getClassId(), &zePCDImg::classRecord);
    EXPECT_TRUE(image.derivesFrom(&zeFileImg::classRecord));
    EXPECT_FALSE(image.derivesFrom(&zePCDOImg::classRecord));
    ASSERT_NE(image.toolkitImage(), nullptr);
    EXPECT_EQ(image.changeable(), uint32_t(zeAttrCurrentImg));
    std::vector<uint8_t> page(image.pageBytes());
    zePgCB pcb{0, 0, 768, 16};
    EXPECT_EQ(image.setPage(page.data(), &pcb), zeStatusReadOnly);
    // The difference taken below spans both reads: the good one counts one file access, and the
    // refused one adds none. Its rows start off the 16-row page grid, 510 being 31 * 16 + 14, and
    // would run to row 525.
    uint64_t before = image.fileIOCount();
    EXPECT_EQ(image.getPage(page.data(), &pcb), zeStatusOk);
    zePgCB outside{0, 510, 768, 16};
    EXPECT_EQ(image.getPage(page.data(), &outside), zeStatusPageFailed);
    EXPECT_EQ(image.fileIOCount() - before, 1u);  // refused before any file access
    EXPECT_EQ(image.fileIODepth(), 0);
    EXPECT_EQ(image.getPage(nullptr, &pcb), zeStatusPageFailed);
}

TEST_F(AdapterPack, RefusedOpensKeepNoDescriptor) {
    std::vector<uint8_t> junk(40000, 0x5A);
    std::string junkPath = writeTo(*dir_, "junk.pcd", junk);
    std::string missing = dir_->path + "/missing.pcd";
    struct Case {
        const char *what;
        std::string path;
        const char *mode;
        int status;
    } cases[] = {{"write mode", path_, "w", zeStatusReadOnly},
                 {"no mode", path_, nullptr, zeStatusReadOnly},
                 {"not a pack", junkPath, "r", zeStatusBadFile},
                 {"missing", missing, "r", zeStatusFailed}};
    // Taken after the junk file is written, so the comparison at the end sees just what the
    // constructors and openFile calls leave open.
    int fds = openDescriptors();
    // A refused constructor still yields an object: it reports through status(), has no toolkit
    // image, and resetCheck does not revive it. A missing file is zeStatusFailed here, where
    // zePCDOImg answers zeStatusOpenFailed.
    for (const Case &c : cases) {
        zePCDImg image(c.path.c_str(), c.mode);
        EXPECT_EQ(image.status(), c.status) << c.what;
        EXPECT_EQ(image.toolkitImage(), nullptr) << c.what;
        EXPECT_NE(image.resetCheck(), zeStatusOk) << c.what;
    }
    zePCDformat format;
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(format.openFile(junkPath.c_str(), "r", nullptr, 2, 1, nullptr), nullptr);
        EXPECT_EQ(format.openFile(path_.c_str(), "w", nullptr, 2, 1, nullptr), nullptr);
    }
    { zePCDImg kept(path_.c_str(), "r"); }
    EXPECT_EQ(openDescriptors(), fds);
}

TEST(AdapterOverview, DescriptorConstructorLeavesTheDescriptorToItsOwner) {
    pcdtest::TempDir dir;
    // handOverview ors 0xA4 into the rotation, so thumbnail 1 carries 0xA7; the orientation
    // checked below must come from its low two bits, 3.
    std::vector<uint8_t> ov = handOverview(3, {0, 3, 1});
    std::string path = writeTo(dir, "overview.pcd", ov);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        zePCDOImg image(fd);
        ASSERT_EQ(image.resetCheck(), zeStatusOk);
        EXPECT_EQ(image.numImages(), 3);
        ASSERT_EQ(image.setCurrentImg(1), zeStatusOk);
        ASSERT_EQ(image.resetCheck(), zeStatusOk);
        EXPECT_EQ(image.orientation(), zeOrientClockwise);
        std::vector<uint8_t> got(192 * 128 * 3);
        ASSERT_EQ(image.getTile(0, 0, 192, 128, got.data()), zeStatusOk);
        // Thumbnails start at byte 10240 and take 36864 bytes each, so thumbnail 1 begins at
        // 47104.
        EXPECT_EQ(got, big192x128(ov, 10240 + 36864));
        EXPECT_EQ(image.changeable(), uint32_t(zeAttrCurrentImg | zeAttrSize));
        zePgCB pcb{0, 0, 192, 128};
        EXPECT_EQ(image.setPage(got.data(), &pcb), zeStatusReadOnly);
    }
    // fcntl with F_GETFD fails with -1 on a closed descriptor. The block above has ended, so the
    // image's destructor has already run.
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the object closed the caller's descriptor";
    // On an image pack the header is refused; the descriptor stays open.
    pcdtest::PackOptions o;
    o.highest = 3;
    std::string packPath = writeTo(dir, "img0001.pcd", pcdtest::makeImagePack(o).bytes);
    int packFd = open(packPath.c_str(), O_RDONLY);
    {
        zePCDOImg image(packFd);
        EXPECT_EQ(image.status(), zeStatusBadHeader);
    }
    EXPECT_NE(fcntl(packFd, F_GETFD), -1);
    close(packFd);
    close(fd);
}

TEST(AdapterOverview, RefusalsByStatus) {
    pcdtest::TempDir dir;
    std::vector<uint8_t> good = handOverview(2);
    std::vector<uint8_t> tooMany = handOverview(1);
    // 2036 is 0x7F4, so byte 10 is 7 and byte 11 is 0xF4 + 1 = 245, together 2037. The attribute
    // bytes start at 12, and 12 + 2037 = 2049 passes the 2048-byte header by one.
    tooMany[10] = 2036 >> 8;  // 2037 thumbnails cannot have their attribute bytes in the header
    tooMany[11] = (2036 & 0xFF) + 1;
    std::vector<uint8_t> badSignature = good;
    badSignature[6] = 'B';
    std::vector<uint8_t> shortHeader = good;
    pcdtest::truncateAt(shortHeader, 2047);
    std::string goodPath = writeTo(dir, "good/overview.pcd", good);
    struct Case {
        const char *what;
        std::string path;
        const char *mode;
        int status;
    } cases[] = {{"write mode", goodPath, "w", zeStatusReadOnly},
                 {"missing", dir.path + "/none/overview.pcd", "r", zeStatusOpenFailed},
                 {"too many thumbnails", writeTo(dir, "many/overview.pcd", tooMany), "r", zeStatusBadHeader},
                 {"no signature", writeTo(dir, "sig/overview.pcd", badSignature), "r", zeStatusBadHeader},
                 {"short header", writeTo(dir, "short/overview.pcd", shortHeader), "r", zeStatusBadHeader},
                 {"accepted", goodPath, "r", zeStatusOk}};
    int fds = openDescriptors();
    for (const Case &c : cases) {
        zePCDOImg image(c.path.c_str(), c.mode);
        EXPECT_EQ(image.status(), c.status) << c.what;
    }
    EXPECT_EQ(openDescriptors(), fds);
    // 12 + 2036 fills the 2048-byte header exactly. Just one thumbnail's data is written, so
    // opening must accept the count without finding the others in the file.
    std::vector<uint8_t> atLimit = handOverview(2036, {}, 1);  // the largest count is accepted
    zePCDOImg image(writeTo(dir, "limit/overview.pcd", atLimit).c_str(), "r");
    EXPECT_EQ(image.status(), zeStatusOk);
    EXPECT_EQ(image.numImages(), 2036);
}

}  // namespace
