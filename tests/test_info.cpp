// The disc information file and the descriptive fields of an image pack's
// information sector.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ipifixture.h"
#include "pcdpriv.h"
#include "pcdwriter.h"

namespace {

// Builds byte images with known contents, writes them to a temporary directory, reads them back
// through the library and compares each decoded field with the bytes put in. InfoFile tests pass a
// path straight to PCDreadInfoFile, while ImageInfo tests edit the pack held in the fixture's file
// member, then open() writes it out and returns a handle for PCDreadImageInfo. Edits to that
// member therefore have to come before open(), and the handle is closed by the test itself.
// Hand-placed bytes pin down offsets; the AgreesWithTheTestWriter tests check the same readers
// against the separate pack writer.
std::vector<uint8_t> discInfoBytes(uint8_t high, uint8_t low, const char *signature = "PHOTO_CD") {
    std::vector<uint8_t> f(64, 0);
    std::memcpy(f.data(), signature, 8);
    f[8] = high;
    f[9] = low;
    std::memcpy(f.data() + 10, "SERIAL-12345", 12);
    const uint8_t numbers[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
                               0x01, 0x02, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    std::memcpy(f.data() + 22, numbers, sizeof numbers);
    return f;
}

class InfoFile : public testing::Test {
  protected:
    // The counter gives each call a path of its own, so a test can write several files without one
    // replacing another. A failed write is reported with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::string write(const std::vector<uint8_t> &bytes) {
        std::string path = dir.path + "/info" + std::to_string(++serial) + ".pcd";
        EXPECT_TRUE(pcdtest::writeFile(path, bytes));
        return path;
    }
    pcdtest::TempDir dir;
    int serial = 0;
};

TEST_F(InfoFile, EveryFieldInItsPlace) {
    PCDdiscInfo info;
    ASSERT_EQ(PCDreadInfoFile(write(discInfoBytes(1, 0)).c_str(), &info), 0);
    EXPECT_EQ(std::memcmp(info.signature, "PHOTO_CD", 8), 0);
    EXPECT_EQ(info.versionHigh, 1);
    EXPECT_EQ(info.versionLow, 0);
    EXPECT_EQ(std::memcmp(info.serialNumber, "SERIAL-12345", 12), 0);
    EXPECT_EQ(info.creationTime, 0x12345678u);
    EXPECT_EQ(info.modificationTime, 0x9ABCDEF0u);
    // Bytes 30 and 31 hold 0x01, 0x02 and the high byte comes first, giving 258; swapped bytes
    // would give 0x0201.
    EXPECT_EQ(info.imageCount, 0x0102);
    EXPECT_EQ(info.extra1, 0xA1);
    EXPECT_EQ(info.extra2, 0xA2);
    EXPECT_EQ(info.extra3[0], 0xA3);
    EXPECT_EQ(info.extra3[2], 0xA5);
    EXPECT_EQ(info.extra4, 0xA6);
}

TEST_F(InfoFile, AgreesWithTheTestWriter) {
    pcdtest::DiscInfoFields fields;
    // 321 is 0x0141, so both bytes of the count matter and a reader that swapped or dropped one
    // would fail.
    fields.imageCount = 321;
    fields.extra = {1, 2, 3, 4, 5, 6};
    PCDdiscInfo info;
    ASSERT_EQ(PCDreadInfoFile(write(pcdtest::makeDiscInfo(fields)).c_str(), &info), 0);
    EXPECT_EQ(std::string(info.serialNumber, 12), fields.serialNumber);
    EXPECT_EQ(info.creationTime, fields.creationTime);
    EXPECT_EQ(info.modificationTime, fields.modificationTime);
    EXPECT_EQ(info.imageCount, 321);
    EXPECT_EQ(info.extra1, 1);
    EXPECT_EQ(info.extra2, 2);
    EXPECT_EQ(info.extra3[1], 4);
    EXPECT_EQ(info.extra4, 6);
}

// The signature is judged before the version: an empty file is a bad format, while a bare
// signature gets as far as the version check and fails as 0.0. The lowest version accepted here is
// 0.5, with 0.4 just below it.
TEST_F(InfoFile, RefusalsLeaveTheRecordAlone) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        PCDstatus status;
    };
    const Case cases[] = {
        {"version 0.4", discInfoBytes(0, 4), pcdStatusUnsupported},
        {"version 0.0", discInfoBytes(0, 0), pcdStatusUnsupported},
        {"version 0.5", discInfoBytes(0, 5), 0},
        {"version 1.0", discInfoBytes(1, 0), 0},
        {"last letter", discInfoBytes(1, 0, "PHOTO_CE"), pcdStatusBadFormat},
        {"first letter", discInfoBytes(1, 0, "QHOTO_CD"), pcdStatusBadFormat},
        {"empty", {}, pcdStatusBadFormat},
        {"signature only", std::vector<uint8_t>{'P', 'H', 'O', 'T', 'O', '_', 'C', 'D'},
         pcdStatusUnsupported},  // the missing version bytes read as 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PCDdiscInfo info;
        // A fill pattern makes a partial write visible; comparing the whole record then shows that
        // a refused file left no field half filled.
        std::memset(&info, 0x5A, sizeof info);
        const PCDdiscInfo before = info;
        EXPECT_EQ(PCDreadInfoFile(write(c.bytes).c_str(), &info), c.status);
        if (c.status != 0) {
            EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
        }
    }
    PCDdiscInfo info;
    // System failures come back as plain errno values through the same return value as the
    // library's own statuses.
    EXPECT_EQ(PCDreadInfoFile((dir.path + "/missing").c_str(), &info), ENOENT);
    // A directory can be opened for reading, but reading from it fails, so this reaches a
    // different error from the missing file.
    EXPECT_EQ(PCDreadInfoFile(dir.path.c_str(), &info), EISDIR);
}

class ImageInfo : public testing::Test {
  protected:
    void SetUp() override {
        file = ipifix::MiniPack{}.bytes();
        uint8_t *ipi = ipifix::ipiOf(file);
        // Multiplying by 3 modulo 256 repeats a value only after 256 positions (offsets 9 and 265
        // both hold 28), so a field read from a slightly wrong offset cannot match.
        for (int k = 9; k < 331; ++k) ipi[k] = uint8_t(k * 3 + 1);  // every byte its own
        ipi[331] = 0x42;
        setRightsName("");
    }
    // Blanks the whole 30-byte field first, so a shorter name leaves nothing of the previous one.
    // The name may hold zero bytes, as its size is used, but must not exceed 30 bytes or it would
    // run past the field.
    void setRightsName(const std::string &name) {
        // Looked up afresh on each call, since resizing or replacing the vector would leave an
        // older pointer dangling.
        uint8_t *ipi = ipifix::ipiOf(file);
        std::memset(ipi + 332, ' ', 30);
        std::memcpy(ipi + 332, name.data(), name.size());
    }
    PCDimage open() {
        // The path is kept in the fixture so that a test can rewrite the file while its image is
        // still open.
        path = dir.path + "/img" + std::to_string(++serial) + ".pcd";
        EXPECT_TRUE(pcdtest::writeFile(path, file));
        PCDimage image = nullptr;
        EXPECT_EQ(PCDopen(path.c_str(), &image), 0);
        return image;
    }
    pcdtest::TempDir dir;
    std::string path;
    int serial = 0;
    std::vector<uint8_t> file;
};

TEST_F(ImageInfo, FieldsComeFromTheirOffsets) {
    PCDimage image = open();
    PCDimageInfo info;
    ASSERT_EQ(PCDreadImageInfo(image, &info), 0);
    const uint8_t *ipi = ipifix::ipiOf(file);
    EXPECT_EQ(info.version, 0x0100);
    struct Field {
        const char *name;
        const void *at;
        int offset, width;
    };
    // Together with the single values checked below, these ranges cover offsets 9 to 330 without a
    // gap: 9 + 2 = 11, 11 + 2 = 13, then the two times and the medium up to 22, and so on.
    const Field fields[] = {
        {"softwareVersion", info.softwareVersion, 9, 2},
        {"magnification", info.magnification, 11, 2},
        {"productType", info.productType, 22, 20},
        {"scannerVendor", info.scannerVendor, 42, 20},
        {"scannerProduct", info.scannerProduct, 62, 16},
        {"scannerFirmwareRevision", info.scannerFirmwareRevision, 78, 4},
        {"scannerFirmwareDate", info.scannerFirmwareDate, 82, 8},
        {"scannerSerialNumber", info.scannerSerialNumber, 90, 20},
        {"scannerPixelSize", info.scannerPixelSize, 110, 2},
        {"workstationMaker", info.workstationMaker, 112, 20},
        {"finisherEscapes", info.finisherEscapes, 133, 32},
        {"finisherName", info.finisherName, 165, 60},
        {"sbaSignature", info.sbaSignature, 225, 3},
        {"sbaRevision", info.sbaRevision, 228, 2},
        {"sbaData", info.sbaData, 231, 100},
    };
    for (const Field &f : fields)
        EXPECT_EQ(std::memcmp(f.at, ipi + f.offset, size_t(f.width)), 0) << f.name;
    EXPECT_EQ(info.scanTime, be32(ipi + 13));
    EXPECT_EQ(info.modificationTime, be32(ipi + 17));
    EXPECT_EQ(info.medium, ipi[21]);
    EXPECT_EQ(info.finisherCharacterSet, ipi[132]);
    EXPECT_EQ(info.sbaCommand, ipi[230]);
    EXPECT_EQ(info.rightsStatus, 0x42);
    EXPECT_EQ(PCDclose(image), 0);
}

TEST_F(ImageInfo, RightsFileNameIsTrimmedAndLowerCased) {
    struct Case {
        std::string stored;  // padded with blanks to 30
        std::string expected;
    };
    // Names with zero bytes are given an explicit length, because a string built from a bare
    // literal would stop at the first zero. Zeros before a letter are kept, as the last case
    // shows.
    const Case cases[] = {
        {"RIGHTS.TXT", "rights.txt"},
        {"", " "},  // 30 blanks: one blank is kept
        {"A", "a"},
        {std::string(30, 'Z'), std::string(30, 'z')},
        {std::string("AB\0\0\0", 5), "ab"},
        {std::string("A B 1_X\0", 8), "a b 1_x"},
        {std::string("\0\0\0C", 4), std::string("\0\0\0c", 4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        setRightsName(c.stored);
        PCDimage image = open();
        PCDimageInfo info;
        ASSERT_EQ(PCDreadImageInfo(image, &info), 0);
        // Compared by length rather than as a C string, so zeros inside the expected name count
        // too.
        EXPECT_EQ(std::string(info.rightsFileName, c.expected.size()), c.expected);
        // For the name of 30 letters this looks at index 30, so the record needs room for a
        // terminator beyond the stored width.
        EXPECT_EQ(info.rightsFileName[c.expected.size()], '\0');
        EXPECT_EQ(PCDclose(image), 0);
    }
}

TEST_F(ImageInfo, MadeOnceAndKeptWithoutTouchingTheSectorBuffer) {
    setRightsName("FIRST");
    // Eight sectors make the window of sectors 4 to 7 exist in full, and the fill gives it known
    // contents.
    file.resize(8 * 2048, 0x77);
    PCDimage image = open();
    PCDflushbuf(image, 5);  // hold the window of sectors 4 to 7
    const int16_t count = (**image).bufCount;
    PCDimageInfo first;
    ASSERT_EQ(PCDreadImageInfo(image, &first), 0);
    // Had the information sector been loaded through the shared buffer, the window's start, count
    // or bytes would have changed.
    EXPECT_EQ((**image).bufSector, 4);
    EXPECT_EQ((**image).bufCount, count);
    EXPECT_EQ(std::memcmp((**image).secBuf, file.data() + 4 * 2048, 4 * 2048), 0);
    // Another name on disc: the second call must not read the file again.
    setRightsName("SECOND");
    ASSERT_TRUE(pcdtest::writeFile(path, file));
    // Seeking by 0 from the current position only reports it; an ordinary read on this descriptor
    // during the second call would move it.
    off_t position = lseek((**image).fileDesc, 0, SEEK_CUR);
    PCDimageInfo second;
    ASSERT_EQ(PCDreadImageInfo(image, &second), 0);
    EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
    EXPECT_STREQ(second.rightsFileName, "first");
    EXPECT_EQ(lseek((**image).fileDesc, 0, SEEK_CUR), position);
    EXPECT_EQ(PCDclose(image), 0);
}

TEST_F(ImageInfo, AgreesWithTheTestWriter) {
    pcdtest::PackOptions options;
    options.highest = 3;
    options.info.rightsFileName = "USAGE.TXT";
    options.info.finisherName = "NEIGHBOURHOOD LAB";
    pcdtest::Pack pack = pcdtest::makeImagePack(options);
    // Replaces the pack prepared in SetUp, so open() writes the test writer's bytes instead.
    file = pack.bytes;
    PCDimage image = open();
    PCDimageInfo info;
    ASSERT_EQ(PCDreadImageInfo(image, &info), 0);
    EXPECT_EQ(info.version, options.info.version);
    EXPECT_EQ(info.scanTime, options.info.scanTime);
    EXPECT_EQ(info.modificationTime, options.info.modificationTime);
    // Only the first 7 characters are compared, the length of the expected text, because the field
    // is wider than the name; the finisher name is cut to its 17 in the same way.
    EXPECT_EQ(std::string(info.productType, 7), options.info.productType);
    EXPECT_EQ(std::string(info.finisherName, 17), options.info.finisherName);
    EXPECT_STREQ(info.rightsFileName, "usage.txt");
    EXPECT_EQ(PCDclose(image), 0);
}

}  // namespace
