// Opening and closing image packs: the checks of the information sector, the
// defaults of a new image, the sector numbers of the 16Base section, and
// what a failed open leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "ipewriter.h"
#include "ipifixture.h"
#include "packfixture.h"
#include "pcdpriv.h"
#include "pcdwriter.h"

namespace {

using ipifix::MiniPack;

// F_GETFD only asks for the descriptor's flags, so the probe changes nothing; it fails for a
// number that is not open.
bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The count covers numbers 0 to 1023. The system hands out the lowest free number, so a leaked
// descriptor raises the count as long as fewer than 1024 are in use.
int openDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += descriptorOpen(fd);
    return n;
}

// The tests of the open itself take the pack written, not opened.
using pcdtest::PackFixture;
constexpr PackFixture::WriteOnly kUnopened{};

TEST(Open, NewImageStartsAtBaseRgbWithTheDefaultSettings) {
    PackFixture pack(MiniPack{}.bytes(), kUnopened);
    PCDimage image = nullptr;
    ASSERT_EQ(PCDopen(pack.path.c_str(), &image), 0);
    ASSERT_NE(image, nullptr);
    const PCDimageRec &rec = **image;
    EXPECT_EQ(rec.packVersion, 0x0100);
    EXPECT_EQ(rec.resolution, 3);
    EXPECT_EQ(rec.format, pcdFormatRGB);
    EXPECT_EQ(rec.planeBytes, 1);
    EXPECT_EQ(rec.columnBytes, 3);
    EXPECT_EQ(rec.highestResolution, 3);
    EXPECT_EQ(rec.paletteMap, nullptr);
    EXPECT_EQ(rec.paletteCount, 256);
    // One sum checks three fields: the weights 1, 10 and 100 keep them apart as decimal digits
    // while each is below 10. The expected 233 means 3 red, 3 green and 2 blue bits, together 8,
    // which matches the 256 palette entries.
    EXPECT_EQ(rec.redBits + rec.greenBits * 10 + rec.blueBits * 100, 3 + 30 + 200);
    EXPECT_EQ(rec.imageInfo, nullptr);
    EXPECT_EQ(rec.ipeState, nullptr);
    EXPECT_EQ(rec.progressProc, nullptr);
    EXPECT_EQ(rec.abortProc, nullptr);
    EXPECT_EQ(rec.progressTotal, 0);
    EXPECT_EQ(rec.lpt4Base, nullptr);
    EXPECT_EQ(rec.compressor4Base, nullptr);
    EXPECT_EQ(rec.compressor16C2, nullptr);
    EXPECT_EQ(rec.sharpen, 0);
    EXPECT_NE(rec.secBuf, nullptr);
    EXPECT_EQ(rec.bufSector, 0);
    EXPECT_EQ(rec.bufCount, 0);
    EXPECT_EQ(ippath[0], '\0');
    EXPECT_EQ(PCDclose(image), 0);
}

// Bits 0 and 1 pick the rotation (0, 1, 2, 3 give 0, 4, 3, 7) and bits 2 and 3 the highest
// resolution, counted up from 3. For 0xF9 the low bits are 1001, so the rotation is 4 and the
// highest resolution 3 + 2 = 5. Rotations 4 and 7 exchange height and width, turning 512 by 768
// into 768 by 512.
TEST(Open, AttributeByteGivesRotationTransformSizeAndHighestResolution) {
    struct Case {
        uint8_t attributes;
        int32_t rotation, highest;
        int16_t bottom, right;
    };
    const Case cases[] = {
        {0x00, 0, 3, 512, 768}, {0x01, 4, 3, 768, 512}, {0x02, 3, 3, 512, 768},
        {0x03, 7, 3, 768, 512}, {0x04, 0, 4, 512, 768}, {0x08, 0, 5, 512, 768},
        {0xF9, 4, 5, 768, 512},  // bits above 3 are not used
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.attributes));
        MiniPack mp;
        mp.attributes = c.attributes;
        PackFixture pack(mp.bytes(), kUnopened);
        PCDimage image = nullptr;
        ASSERT_EQ(PCDopen(pack.path.c_str(), &image), 0);
        // No case expects -1, so a getter that returns 0 without writing its result is caught.
        int32_t rotation = -1, transform = -1;
        PCDrect size{};
        EXPECT_EQ(PCDgetRotation(image, &rotation), 0);
        EXPECT_EQ(PCDgetTransform(image, &transform), 0);
        EXPECT_EQ(PCDgetSize(image, &size), 0);
        EXPECT_EQ(rotation, c.rotation);
        EXPECT_EQ(transform, c.rotation);
        EXPECT_EQ((**image).highestResolution, c.highest);
        EXPECT_EQ(size.top, 0);
        EXPECT_EQ(size.left, 0);
        EXPECT_EQ(size.bottom, c.bottom);
        EXPECT_EQ(size.right, c.right);
        EXPECT_EQ(PCDclose(image), 0);
    }
}

// With interleave 0x21 a group is 1 image sector and 2 others. Stored sector 9 is 3 * 3 + 0 and
// becomes 3 * 1 + 0 = 3; sector 10 becomes 3 * 1 + 1 = 4. A position past the image sectors counts
// as the end of them, so 2 becomes 1. An end of 0 marks the section as absent, and then both start
// fields are 0.
TEST(Open, SixteenBaseStartIsKeptAsStoredAndAsAFileSector) {
    struct Case {
        uint8_t interleave;
        uint16_t start, end;
        int16_t start16Base, start16BaseRaw;
    };
    const Case cases[] = {
        {0x00, 1200, 0, 0, 0},  // no 16Base section: the start is ignored
        {0x21, 10, 0, 0, 0},    {0x00, 1200, 4000, 1200, 1200},
        {0x21, 10, 20, 4, 10},   // 10 is position 1 of group 3
        {0x21, 9, 1, 3, 9},      // end 1 stays non-zero after conversion
        {0x21, 9, 2, 3, 9},      // end 2 converts to 1
        {0x03, 30, 40, 30, 30},  // image sectors only: no interleaving
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.interleave) << " " << c.start << " " << c.end);
        MiniPack mp;
        mp.interleave = c.interleave;
        mp.start16 = c.start;
        mp.end16 = c.end;
        PackFixture pack(mp.bytes(), kUnopened);
        PCDimage image = nullptr;
        ASSERT_EQ(PCDopen(pack.path.c_str(), &image), 0);
        EXPECT_EQ((**image).start16Base, c.start16Base);
        EXPECT_EQ((**image).start16BaseRaw, c.start16BaseRaw);
        EXPECT_EQ((**image).interleaveImage, c.interleave & 15);
        EXPECT_EQ((**image).interleaveOther, c.interleave >> 4);
        EXPECT_EQ(PCDclose(image), 0);
    }
}

TEST(Open, SceneBalanceBytesGoToTheColourSettings) {
    std::vector<uint8_t> file = MiniPack{}.bytes();
    uint8_t *ipi = ipifix::ipiOf(file);
    const uint8_t sba[12] = {'S', 'B', 'A', 0x01, 0x02, 0x07, 0xFF, 0xF0, 0x00, 0x10, 0x80, 0x01};
    // The 12 bytes are 3 of signature, 2 of revision, 1 of command and 6 of values, which is why
    // the values are compared from sba + 6. They are compared as raw bytes, so they must stay in
    // file order whatever type holds them.
    std::memcpy(ipi + 225, sba, sizeof sba);
    PackFixture pack(file, kUnopened);
    PCDimage image = nullptr;
    ASSERT_EQ(PCDopen(pack.path.c_str(), &image), 0);
    ASSERT_TRUE(validHandle((**image).yccTables));
    const PCDcolorRec &colors = *colorRec((**image).yccTables);
    EXPECT_EQ(std::memcmp(colors.sbaSignature, "SBA", 3), 0);
    EXPECT_EQ(colors.sbaRevision[0], 0x01);
    EXPECT_EQ(colors.sbaRevision[1], 0x02);
    EXPECT_EQ(colors.sbaCommand, 0x07);
    EXPECT_EQ(std::memcmp(colors.sbaValues, sba + 6, 6), 0);
    const int16_t buttons[7] = {colors.brightness,  colors.redLevel,   colors.greenLevel,
                                colors.blueLevel,   colors.saturation, colors.clipWarning,
                                colors.sceneBalance};
    // Reading the balance bytes from the pack must only store them. All seven settings,
    // sceneBalance among them, still start at 0.
    for (int16_t b : buttons) EXPECT_EQ(b, 0);
    EXPECT_EQ(colors.lutHandle, nullptr);
    EXPECT_EQ(colors.lutSize, 0);
    EXPECT_EQ(PCDclose(image), 0);
}

// Files that are not packs this toolkit reads: refused by both opens, with
// no image handed out, nothing allocated (the leak checker of the sanitizer
// build sees to that) and the descriptor as each open documents.
TEST(Open, RefusesFilesThatAreNotReadablePacks) {
    struct Case {
        const char *name;
        std::vector<uint8_t> file;
        PCDstatus status;
    };
    // Each changed pack starts from a fresh MiniPack with one field altered, so a refusal can only
    // come from that field.
    auto with = [](auto change) {
        MiniPack mp;
        change(mp);
        return mp.bytes();
    };
    std::vector<uint8_t> shortFile = MiniPack{}.bytes();
    shortFile.resize(ipifix::kSector + 1546);  // ends inside the information sector
    // Attributes 0x0C set both resolution bits, giving 3, one past the last defined value 2.
    // Interleave 0x20 asks for groups of 0 image and 2 other sectors, in which no image data could
    // be placed; 0x00, by contrast, is valid and means no interleaving.
    const Case cases[] = {
        {"empty file", {}, pcdStatusBadFormat},
        {"sector 0 only", std::vector<uint8_t>(ipifix::kSector, 0), pcdStatusBadFormat},
        {"ends inside sector 1", shortFile, pcdStatusBadFormat},
        {"signature differs in its last letter", with([](MiniPack &m) { m.signature = "PCD_IPJ"; }),
         pcdStatusBadFormat},
        {"overview signature", with([](MiniPack &m) { m.signature = "PCD_OPA"; }),
         pcdStatusBadFormat},
        {"version 4", with([](MiniPack &m) { m.version = 4; }), pcdStatusUnsupported},
        {"version 0", with([](MiniPack &m) { m.version = 0; }), pcdStatusUnsupported},
        {"reserved highest resolution", with([](MiniPack &m) { m.attributes = 0x0C; }),
         pcdStatusUnsupported},
        {"interleave groups without image sectors", with([](MiniPack &m) { m.interleave = 0x20; }),
         pcdStatusBadFormat},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PackFixture pack(c.file, kUnopened);

        PCDimage image = reinterpret_cast<PCDimage>(&pack);  // must be overwritten
        // The count is taken after the fixture has written its file and just before the open, so a
        // difference afterwards belongs to PCDopen alone.
        int before = openDescriptors();
        EXPECT_EQ(PCDopen(pack.path.c_str(), &image), c.status);
        EXPECT_EQ(image, nullptr);
        EXPECT_EQ(ippath[0], '\0');
        EXPECT_EQ(openDescriptors(), before);  // PCDopen closed its descriptor

        int probe = open(pack.path.c_str(), O_RDONLY);
        ASSERT_GE(probe, 0);

        // PCDopen has just set the pointer to null, so it is made non-null again; otherwise the
        // next check would pass even if PCDrefOpen never wrote to it.
        image = reinterpret_cast<PCDimage>(&pack);
        EXPECT_EQ(PCDrefOpen(probe, &image), c.status);
        EXPECT_EQ(image, nullptr);
        EXPECT_TRUE(descriptorOpen(probe));  // the caller's descriptor stays open
        close(probe);
    }
}

TEST(Open, AcceptsVersionsFromFive) {
    // The values are the lowest version accepted, an ordinary one and the largest that 16 bits
    // hold. The last would be refused as -1 if the field were compared as a signed 16-bit number.
    for (uint16_t version : {uint16_t(5), uint16_t(0x0100), uint16_t(0xFFFF)}) {
        SCOPED_TRACE(version);
        MiniPack mp;
        mp.version = version;
        PackFixture pack(mp.bytes(), kUnopened);
        PCDimage image = nullptr;
        ASSERT_EQ(PCDopen(pack.path.c_str(), &image), 0);
        EXPECT_EQ((**image).packVersion, version);
        EXPECT_EQ(PCDclose(image), 0);
    }
}

TEST(Open, SystemErrorsPassThrough) {
    pcdtest::TempDir dir;
    PCDimage image = nullptr;
    // Failures of the system come back as its own error numbers, not turned into a toolkit status,
    // and the image pointer is null after them too.
    EXPECT_EQ(PCDopen((dir.path + "/missing.pcd").c_str(), &image), ENOENT);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(PCDopen(dir.path.c_str(), &image), EISDIR);  // read() of a folder fails
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(PCDrefOpen(-1, &image), EBADF);
    EXPECT_EQ(image, nullptr);
}

TEST(Close, PathCloseClosesTheDescriptorAndRefCloseLeavesIt) {
    PackFixture pack(MiniPack{}.bytes(), kUnopened);
    // Both rounds open through PCDrefOpen, so the closing call alone decides what happens to the
    // descriptor: how the image was opened plays no part.
    for (bool byPath : {true, false}) {
        SCOPED_TRACE(byPath);
        int fd = open(pack.path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        PCDimage image = nullptr;
        ASSERT_EQ(PCDrefOpen(fd, &image), 0);
        EXPECT_EQ((**image).fileDesc, fd);
        EXPECT_EQ(byPath ? PCDclose(image) : PCDrefClose(image), 0);
        EXPECT_EQ(descriptorOpen(fd), !byPath);
        // After PCDclose the number is already free, and closing it again could hit an unrelated
        // file that has since been given the same number.
        if (!byPath) close(fd);
    }
}

TEST(Close, ReleasesWhatTheImageCollected) {
    PackFixture pack(MiniPack{}.bytes(), kUnopened);
    PCDimage image = nullptr;
    ASSERT_EQ(PCDopen(pack.path.c_str(), &image), 0);
    // The information is read and two tables are then hung on the record by hand, so that the
    // close has several separate blocks to release without any decoding.
    PCDimageInfo info;
    ASSERT_EQ(PCDreadImageInfo(image, &info), 0);
    (**image).paletteMap = static_cast<PCDcolor *>(std::calloc(256, sizeof(PCDcolor)));
    (**image).lpt4Base = static_cast<uint16_t *>(std::calloc(1024, sizeof(uint16_t)));
    EXPECT_EQ(PCDclose(image), 0);  // the leak checker sees anything left behind
}

// A path longer than the path buffer is opened under its own name, never
// under the buffer's truncated copy of it.
TEST(Open, LongPathOpensTheFileNamed) {
    pcdtest::TempDir dir;
    std::string folder = dir.path;
    // The length is built from folder names of 60 characters because file systems commonly limit a
    // single name to 255. mkdir makes one level at a time, so each folder is created before the
    // next is added.
    while (folder.size() < 200) {
        folder += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    }
    // The extra 1 is the slash. A folder path of 230 characters, for example, gets 24 letters: 230
    // + 1 + 24 = 255. The long name is then 275 characters, and its first 255 are exactly the
    // short name.
    std::string shortName = folder + "/" + std::string(255 - folder.size() - 1, 'p');
    ASSERT_EQ(shortName.size(), 255u);
    std::string longName = shortName + std::string(20, 'q');
    // The two packs differ only in the rotation, 0 against 4, so the rotation read back tells
    // which of the files was really opened.
    MiniPack truncated, named;
    named.attributes = 0x01;
    ASSERT_TRUE(pcdtest::writeFile(shortName, truncated.bytes()));
    ASSERT_TRUE(pcdtest::writeFile(longName, named.bytes()));

    // Both names lead to the same extension folder, and both are probed:
    // the path buffer's limit costs a long name nothing.
    std::string ipeDir = pcdtest::ipeDirFor(shortName);
    ASSERT_EQ(ipeDir, pcdtest::ipeDirFor(longName));
    std::filesystem::create_directories(ipeDir);
    // The smallest information file that counts has 21 bytes, with the resolution mask in the last
    // one. A non-null ipeState below shows that it was found.
    std::vector<uint8_t> info(21, 0);
    info[20] = 0x20;
    ASSERT_TRUE(pcdtest::writeFile(ipeDir + "/info.ipe", info));

    PCDimage image = nullptr;
    ASSERT_EQ(PCDopen(longName.c_str(), &image), 0);
    EXPECT_EQ((**image).rotation, 4);
    EXPECT_NE((**image).ipeState, nullptr);
    EXPECT_EQ(ippath[0], '\0');
    EXPECT_EQ(PCDclose(image), 0);

    ASSERT_EQ(PCDopen(shortName.c_str(), &image), 0);  // 255 characters still fit
    EXPECT_EQ((**image).rotation, 0);
    EXPECT_NE((**image).ipeState, nullptr);
    EXPECT_EQ(PCDclose(image), 0);
}

// What is not a regular file is refused by every open before a byte is read,
// so that a FIFO without a writer never blocks and a device never streams.
TEST(Open, OnlyRegularFilesAreRead) {
    pcdtest::TempDir dir;
    std::string fifo = dir.path + "/fifo";
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        PCDstatus want;
    } cases[] = {{fifo, pcdStatusUnsupported}, {"/dev/zero", pcdStatusUnsupported}, {dir.path, EISDIR}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        PCDimage image = nullptr;
        EXPECT_EQ(PCDopen(c.path.c_str(), &image), c.want);
        PCDoverview ov = nullptr;
        EXPECT_EQ(PCDOopen(c.path.c_str(), &ov), c.want);
        PCDdiscInfo info;
        EXPECT_EQ(PCDreadInfoFile(c.path.c_str(), &info), c.want);
    }
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // The write end is still open here, so a read from the empty pipe would wait for data rather
    // than report the end of the file. The refusal must therefore come before any read.
    PCDimage image = nullptr;
    EXPECT_EQ(PCDrefOpen(pipeEnds[0], &image), pcdStatusUnsupported);
    PCDoverview ov = nullptr;
    EXPECT_EQ(PCDOrefOpen(pipeEnds[0], &ov), pcdStatusUnsupported);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

// Packs of the test writer, as a decoder meets them.
TEST(Open, AgreesWithTheTestWriter) {
    struct Case {
        int highest, rotation, image, other;
    };
    const Case cases[] = {{3, 0, 0, 0}, {3, 1, 0, 0}, {3, 2, 1, 2},
                          {3, 3, 0, 0}, {4, 1, 2, 1}, {5, 3, 1, 2}};
    // Indexed by the writer's rotation code, this gives the value the record should hold, the same
    // mapping as for the attribute bits: code 1 becomes 4 and code 3 becomes 7.
    static const int32_t upright[4] = {0, 4, 3, 7};
    pcdtest::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "highest " << c.highest << " rotation " << c.rotation
                                        << " interleave " << c.image << "," << c.other);
        pcdtest::PackOptions options;
        options.highest = c.highest;
        options.rotation = c.rotation;
        options.interleaveImage = c.image;
        options.interleaveOther = c.other;
        pcdtest::Pack pack = pcdtest::makeImagePack(options);
        std::string path = dir.path + "/img0001.pcd";
        ASSERT_TRUE(pcdtest::writeFile(path, pack.bytes));
        PCDimage image = nullptr;
        ASSERT_EQ(PCDopen(path.c_str(), &image), 0);
        const PCDimageRec &rec = **image;
        EXPECT_EQ(rec.packVersion, options.info.version);
        EXPECT_EQ(rec.highestResolution, c.highest);
        EXPECT_EQ(rec.rotation, upright[c.rotation]);
        EXPECT_EQ(rec.transform, upright[c.rotation]);
        EXPECT_EQ(rec.start16Base, c.highest == 5 ? pack.start16BaseFile : 0);
        EXPECT_EQ(rec.interleaveImage, c.image);
        EXPECT_EQ(rec.interleaveOther, c.other);
        if (c.highest >= 4) {
            // The 4Base section's first window is read from where the file holds it.
            PCDflushbuf(image, 388);
            // The sector number is a position in the file: 388 * 2048 = 794624 bytes from its
            // start, even in the cases with interleaved sectors. The window compared is 8192 /
            // 2048 = 4 sectors long.
            EXPECT_EQ(std::memcmp(rec.secBuf, pack.bytes.data() + 388 * 2048, 8192), 0);
        }
        EXPECT_EQ(PCDclose(image), 0);
    }
}

// The extension is looked for beside a pack opened by path, never for a
// bare descriptor, and an unusable one leaves the pack without it.
TEST(Open, ExtensionOffersSixtyFourBaseOnlyWhenOpenedByPathWithAWholeInfoFile) {
    pcdtest::TempDir dir;
    std::string images = dir.path + "/photo_cd/images";
    ASSERT_EQ(mkdir((dir.path + "/photo_cd").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(images.c_str(), 0700), 0);
    MiniPack mp;
    mp.attributes = 0x08;  // stores 16Base
    std::string path = images + "/img0001.pcd";
    ASSERT_TRUE(pcdtest::writeFile(path, mp.bytes()));
    std::string ipeDir = pcdtest::ipeDirFor(path);
    ASSERT_FALSE(ipeDir.empty());
    std::filesystem::create_directories(ipeDir);

    auto countOf = [](PCDimage image) {
        int32_t mask = 0;
        int16_t count = 0;
        EXPECT_EQ(PCDgetCount(image, &mask, &count), 0);
        return std::make_pair(mask, int(count));
    };
    PCDimage image = nullptr;
    // A folder without its information file: no extension.
    ASSERT_EQ(PCDopen(path.c_str(), &image), 0);
    EXPECT_EQ((**image).ipeState, nullptr);
    // Bit n of the mask stands for resolution n: 2 + 4 + 8 + 16 + 32 = 62 covers 1 to 5, five in
    // all. The extension adds bit 6, so 62 + 64 = 126 and the count becomes 6.
    EXPECT_EQ(countOf(image), std::make_pair(62, 5));
    EXPECT_EQ(PCDclose(image), 0);

    std::vector<uint8_t> info(21, 0);
    info[20] = 0x20;  // 64Base
    ASSERT_TRUE(pcdtest::writeFile(ipeDir + "/info.ipe", info));
    ASSERT_EQ(PCDopen(path.c_str(), &image), 0);
    EXPECT_NE((**image).ipeState, nullptr);
    EXPECT_EQ(countOf(image), std::make_pair(126, 6));
    EXPECT_EQ(PCDclose(image), 0);

    // The information file is still whole at this point, so the missing extension can only be due
    // to opening by descriptor. PCDclose also closes fd, so no separate close follows.
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(PCDrefOpen(fd, &image), 0);
    EXPECT_EQ((**image).ipeState, nullptr);
    EXPECT_EQ(countOf(image), std::make_pair(62, 5));
    EXPECT_EQ(PCDclose(image), 0);

    // The mask is at index 20, so a file of 20 bytes ends just before it. The pack itself must
    // still open normally.
    info.resize(20);  // too short to hold the mask
    ASSERT_TRUE(pcdtest::writeFile(ipeDir + "/info.ipe", info));
    ASSERT_EQ(PCDopen(path.c_str(), &image), 0);
    EXPECT_EQ((**image).ipeState, nullptr);
    EXPECT_EQ(PCDclose(image), 0);
}

TEST(Versions, ToolkitVersionIsTwoAndInternalVersionFillsTwentyBytes) {
    int16_t version = 0;
    EXPECT_EQ(PCDgetToolkitVersion(&version), 0);
    EXPECT_EQ(version, 2);
    char text[24];
    // The filler makes an overrun visible: 19 characters and the closing zero take indexes 0 to
    // 19, and index 20 must still hold an x.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(PCDgetInternalVersion(text), 0);
    EXPECT_EQ(std::strlen(text), 19u);
    EXPECT_EQ(text[20], 'x');  // exactly 20 bytes written
}

TEST(Versions, PacksFromVersionFiveAreReadAndStrneqComparesNBytes) {
    EXPECT_EQ(PCDdiskVersionCheck(0), pcdStatusUnsupported);
    EXPECT_EQ(PCDdiskVersionCheck(4), pcdStatusUnsupported);
    EXPECT_EQ(PCDdiskVersionCheck(5), 0);
    EXPECT_EQ(PCDdiskVersionCheck(0xFFFF), 0);
    struct Case {
        const char *a, *b;
        int16_t n;
        int16_t equal;
    };
    const Case cases[] = {
        {"PCD_IPI", "PCD_IPI", 7, 1}, {"PCD_IPI", "PCD_IPJ", 7, 0}, {"PCD_IPI", "PCD_IPJ", 6, 1},
        {"abc", "xyz", 0, 1},         {"abc", "abc", -1, 0},        {"\0b", "\0c", 2, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(PCDstrneq(c.a, c.b, c.n), c.equal) << c.a << c.n;
}

}  // namespace
