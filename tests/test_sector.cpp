// The sector buffer's window for the residual decoder, plain reading and
// positioning, PCDbufrows, and the interleave conversions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ipifixture.h"
#include "pcdpriv.h"
#include "pcdwriter.h"

namespace {

// Checks four-sector buffer windows, plain reads and seeks, row counts and sector renumbering
// against known bytes and numbers. The fixture writes a small pack to disk, keeps the same bytes
// in memory and opens the file; buffer tests then compare the record's window, cursor and
// remaining count with that copy. They also watch the descriptor's offset, which shows whether a
// call read from the file. The row and interleave tests are pure arithmetic and need no file.
constexpr off_t kSector = 2048;

class SectorBuffer : public testing::Test {
  protected:
    void SetUp() override {
        ipifix::MiniPack mp;
        mp.sectors = 398;  // the last window (396..399) is cut short
        file = mp.bytes();
        path = dir.path + "/img0001.pcd";
        ASSERT_TRUE(pcdtest::writeFile(path, file));
        ASSERT_EQ(PCDopen(path.c_str(), &image), 0);
    }
    void TearDown() override { EXPECT_EQ(PCDclose(image), 0); }
    PCDimageRec &rec() { return **image; }
    // A zero-length seek reports the offset without moving it, so checking does not disturb the
    // next read.
    off_t position() { return lseek(rec().fileDesc, 0, SEEK_CUR); }
    // True when the buffer holds file sectors first .. first + 3.
    bool holds(int first) {
        // Compares four full sectors, so first may be at most 394 in this 398-sector file; a
        // higher value would run past the vector.
        return std::memcmp(rec().secBuf, file.data() + first * kSector, 4 * kSector) == 0;
    }
    pcdtest::TempDir dir;
    std::string path;
    std::vector<uint8_t> file;
    PCDimage image = nullptr;
};

TEST_F(SectorBuffer, FlushPositionsTheCursorAndReadsOnlyForANewWindow) {
    struct Step {
        int16_t sector;
        bool reads;
        int16_t window;
        int offset;  // cursor offset into the buffer
    };
    // Order matters, as each step starts from the window the previous one left. Windows start at
    // multiples of four: sector 390 falls in window 388, at offset (390 - 388) * 2048 = 4096.
    const Step steps[] = {
        {388, true, 388, 0}, {389, false, 388, 2048}, {391, false, 388, 6144},
        {392, true, 392, 0}, {390, true, 388, 4096},  {388, false, 388, 0},
        {7, true, 4, 6144},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.sector);
        // 12345 is no multiple of 2048, so no window read can end there; finding it unchanged
        // proves the file was not touched.
        ASSERT_EQ(lseek(rec().fileDesc, 12345, SEEK_SET), 12345);
        PCDflushbuf(image, s.sector);
        EXPECT_EQ(rec().bufSector, s.window);
        EXPECT_EQ(rec().bufPtr, rec().secBuf + s.offset);
        EXPECT_EQ(rec().bufCount, 8192 - s.offset);
        EXPECT_TRUE(holds(s.window));
        // Reading a window leaves the file at its end; a held window costs
        // no system call at all.
        EXPECT_EQ(position(), s.reads ? (s.window + 4) * kSector : 12345);
    }
}

TEST_F(SectorBuffer, FillReadsTheNextWindowWithoutPositioning) {
    PCDflushbuf(image, 391);
    EXPECT_EQ(rec().bufCount, 2048);
    // Filling drops the 2048 unread bytes and reads on from where the flush left the descriptor,
    // sector 392. It also hands back the first byte, hence a count of 8191 and a cursor at 1.
    uint8_t first = PCDfillbuf(image);
    EXPECT_EQ(first, file[392 * kSector]);
    EXPECT_EQ(rec().bufSector, 392);
    EXPECT_EQ(rec().bufCount, 8191);
    EXPECT_EQ(rec().bufPtr, rec().secBuf + 1);
    EXPECT_TRUE(holds(392));
    EXPECT_EQ(position(), 396 * kSector);
}

TEST_F(SectorBuffer, BytesPastTheEndOfTheFileReadAsZeros) {
    PCDflushbuf(image, 395);
    EXPECT_EQ(PCDfillbuf(image), file[396 * kSector]);
    EXPECT_EQ(std::memcmp(rec().secBuf, file.data() + 396 * kSector, 2 * kSector), 0);
    // Only sectors 396 and 397 exist, so the window's second half must be cleared, or bytes of
    // sectors 394 and 395 would remain from the previous window.
    std::vector<uint8_t> zeros(2 * kSector, 0);
    EXPECT_EQ(std::memcmp(rec().secBuf + 2 * kSector, zeros.data(), zeros.size()), 0);
    // Wholly past the end: every byte is zero, nothing is left over.
    PCDfillbuf(image);
    EXPECT_EQ(rec().bufSector, 400);
    std::vector<uint8_t> allZero(8192, 0);
    EXPECT_EQ(std::memcmp(rec().secBuf, allZero.data(), allZero.size()), 0);
    // A sector before the file's start cannot be positioned: zeros as well,
    // not the bytes at the current position.
    ASSERT_EQ(lseek(rec().fileDesc, 5 * kSector, SEEK_SET), 5 * kSector);
    // Rounding goes down, not toward zero: -3 belongs to window -4, one sector in.
    PCDflushbuf(image, -3);
    EXPECT_EQ(rec().bufSector, -4);
    EXPECT_EQ(rec().bufPtr, rec().secBuf + kSector);
    EXPECT_EQ(std::memcmp(rec().secBuf, allZero.data(), allZero.size()), 0);
}

TEST_F(SectorBuffer, EmptyingForgetsTheWindow) {
    PCDflushbuf(image, 388);
    PCDemptysecbuf(image);
    EXPECT_EQ(rec().bufSector, 0);
    EXPECT_EQ(rec().bufCount, 0);
    // Without this rewind the descriptor would still stand at sector 392 from the first flush, and
    // the position check below would pass even if nothing were read.
    ASSERT_EQ(lseek(rec().fileDesc, 0, SEEK_SET), 0);
    PCDflushbuf(image, 388);
    EXPECT_EQ(position(), 392 * kSector);  // read again
    EXPECT_TRUE(holds(388));
}

TEST_F(SectorBuffer, ReadSomeAndSetMark) {
    uint8_t bytes[16] = {};
    ASSERT_EQ(PCDsetMark(image, 5 * kSector + 3, 0), 0);
    ASSERT_EQ(PCDreadSome(image, bytes, 16), 0);
    EXPECT_EQ(std::memcmp(bytes, file.data() + 5 * kSector + 3, 16), 0);
    ASSERT_EQ(PCDsetMark(image, 10, 1), 0);
    EXPECT_EQ(position(), 5 * kSector + 3 + 16 + 10);
    ASSERT_EQ(PCDsetMark(image, -4, 2), 0);
    EXPECT_EQ(position(), off_t(file.size()) - 4);
    EXPECT_EQ(PCDreadSome(image, bytes, 16), 0);  // short read
    EXPECT_EQ(PCDreadSome(image, bytes, 16), 0);  // at the end
    EXPECT_EQ(PCDreadSome(image, bytes, 0), 0);

    // A seek the system refuses returns its errno, while an unknown mode or negative count gives
    // the toolkit's own status.
    EXPECT_EQ(PCDsetMark(image, -1, 0), EINVAL);
    EXPECT_EQ(PCDsetMark(image, 0, 3), pcdStatusBadArgument);
    EXPECT_EQ(PCDsetMark(image, 0, -1), pcdStatusBadArgument);
    EXPECT_EQ(PCDreadSome(image, bytes, -1), pcdStatusBadArgument);
}

TEST(BufRows, WholeRowsThatFit) {
    struct Case {
        PCDrect rect;
        int16_t column;
        int32_t bytes;
        int32_t rows;
    };
    // The result is the smaller of the rectangle's height and the whole rows that fit. For the
    // offset rectangle a row takes (120 - 20) * 3 = 300 bytes, so 2999 bytes hold 9; using the
    // right edge as width would give 8.
    const Case cases[] = {
        {{0, 0, 50, 100}, 3, 3000, 10},  {{0, 0, 50, 100}, 3, 30000, 50},
        {{10, 20, 60, 120}, 3, 2999, 9}, {{0, 0, 50, 100}, 1, 100, 1},
        {{0, 0, 50, 100}, 3, 299, 0},    {{0, 0, 0, 100}, 3, 3000, 0},
        {{0, 0, 50, 0}, 3, 3000, 0},     {{0, 0, 50, 100}, 0, 3000, 0},
        {{0, 0, 50, 100}, -3, 3000, 0},  {{5, 0, 0, 100}, 3, 3000, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PCDbufrows(&c.rect, c.column, c.bytes), c.rows)
            << c.rect.bottom << "x" << c.rect.right << " " << c.column << " " << c.bytes;
}

TEST(Interleave, Conversions) {
    struct Case {
        bool add;
        int16_t image, other;
        std::vector<uint16_t> in, out;
    };
    // With one image and two other sectors per group, adding turns 4 into 4 * 3 = 12, and removing
    // turns 10 into 10 / 3 = 3 groups plus remainder 1, which is 4.
    const Case cases[] = {
        {false, 1, 2, {10, 0, 1, 2, 3}, {4, 0, 1, 2, 1}},
        {true, 1, 2, {4, 0, 1}, {12, 0, 3}},  // the first sector of each group
        {false, 2, 1, {0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 2, 3, 4, 4}},
        {true, 2, 1, {0, 1, 2, 3, 4}, {0, 1, 3, 4, 6}},
        {true, 1, 2, {65535}, {65533}},  // 196605 kept to 16 bits
        {false, 3, 0, {7, 9}, {7, 9}},   // no interleaving
        {true, 3, 0, {7, 9}, {7, 9}},
        {false, 0, 2, {7, 9}, {7, 9}},  // no image sectors: left alone
        {true, 0, 2, {7, 9}, {7, 9}},
        {true, -2, 2, {7, 9}, {7, 9}},
        {false, -2, 2, {7, 9}, {7, 9}},
    };
    for (const Case &c : cases) {
        std::vector<uint16_t> v = c.in;
        PCDstatus s = c.add ? PCDaddInterleave(v.data(), int32_t(v.size()), c.image, c.other)
                            : PCDremoveInterleave(v.data(), int32_t(v.size()), c.image, c.other);
        EXPECT_EQ(s, 0);
        EXPECT_EQ(v, c.out) << c.add << " " << c.image << "," << c.other;
    }
    // Every count converts exactly the values it names.
    for (int32_t count = 0; count <= 9; ++count) {
        // 30 becomes 10 when converted, and the tenth value lies beyond even the largest count, so
        // an overrun shows up as a changed 30.
        std::vector<uint16_t> v(10, 30);
        PCDremoveInterleave(v.data(), count, 1, 2);
        for (int32_t k = 0; k < 10; ++k) EXPECT_EQ(v[k], k < count ? 10 : 30) << count;
    }
    // Adding then removing gives the image-only number back.
    for (int16_t i = 1; i <= 15; ++i) {
        // The reverse order is no identity: with 1 and 2, removing leaves 2 as 2, and adding then
        // gives 6.
        for (int16_t o = 1; o <= 15; ++o) {
            // The largest product, 1995 * 16 = 31920, stays within 16 bits, so wrapping cannot
            // spoil the round trip.
            for (uint16_t h = 0; h < 2000; h += 7) {
                uint16_t v = h;
                PCDaddInterleave(&v, 1, i, o);
                PCDremoveInterleave(&v, 1, i, o);
                ASSERT_EQ(v, h) << i << "," << o;
            }
        }
    }
}

}  // namespace
