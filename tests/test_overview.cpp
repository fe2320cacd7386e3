// Overview packs: open and its failures, attributes, the buffered reader's
// promises (counted system calls), and block requests compared with the
// writer's reference for every thumbnail, resolution, format, transform and
// buffer layout.
#include "pcdcat.h"
#include "pcdwriter.h"
#include "refcolor.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// ------------------------------------------------ Counting read and lseek
// Only calls on the watched descriptor are counted.
namespace {
// The value -1 switches counting off. Tests set this to the pack's descriptor only after opening,
// so the reads made by the open itself are not counted.
int gWatchFd = -1;
// The counters only ever grow here, so a test sets them to zero right before the calls it wants to
// measure.
int gReads = 0, gSeeks = 0;
// The arguments of the latest watched seek let a test tell a mere question for the position
// (offset 0 from SEEK_CUR) from a real move.
off_t gLastSeekOffset = -1;
int gLastSeekWhence = -1;
}  // namespace

// A definition with C linkage in the test program takes the place of the C library's read for
// calls that the dynamic linker resolves by name, so reads can be counted without changing the
// reader.
extern "C" ssize_t read(int fd, void *buf, size_t n) {
    using Fn = ssize_t (*)(int, void *, size_t);
    // RTLD_NEXT finds the next definition after this one. An ordinary lookup could return this
    // wrapper and recurse without end. Being static, the pointer is looked up once.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "read"));
    // The test for fd >= 0 matters while nothing is watched: a call on descriptor -1 would
    // otherwise equal gWatchFd and be counted.
    if (fd == gWatchFd && fd >= 0) ++gReads;
    return real(fd, buf, n);
}

extern "C" off_t lseek(int fd, off_t offset, int whence) {
    using Fn = off_t (*)(int, off_t, int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "lseek"));
    if (fd == gWatchFd && fd >= 0) {
        // The seek is recorded before it is passed on, so one that the system refuses counts as
        // well.
        ++gSeeks;
        gLastSeekOffset = offset;
        gLastSeekWhence = whence;
    }
    return real(fd, offset, whence);
}

namespace {

using pcdtest::Overview;
using pcdtest::Planes;

// Owns the handle and closes the pack when a test ends, also when a failed ASSERT leaves early. A
// test that closes the pack itself must set ov back to nullptr, or it would be closed twice.
struct OpenPack {
    PCDoverview ov = nullptr;
    ~OpenPack() {
        if (ov) PCDOclose(ov);
    }
    // The handle is a pointer to a pointer, hence the double step to the record. It must be open
    // when this is called.
    int fd() const { return (*ov)->fileDesc; }
};

class OverviewTest : public ::testing::Test {
protected:
    pcdtest::TempDir dir;
    // Calls that keep the default name return the same path, so a test that writes several packs
    // must be done with one before it writes the next.
    std::string write(const std::vector<uint8_t> &bytes, const std::string &name = "overview.pcd") {
        const std::string path = dir.path + "/" + name;
        EXPECT_TRUE(pcdtest::writeFile(path, bytes));
        return path;
    }
    // Builds the one 2048-byte sector that an open needs: signature in bytes 0 to 6, then version
    // (bytes 7 and 8) and count (bytes 10 and 11), high byte first. Attribute bytes start at 12,
    // one per image, and stay 0, which means rotation 0. A count of 3 gives b[10] = 0 and b[11] =
    // 3.
    static std::vector<uint8_t> header(uint16_t count, uint16_t version = 0x0100) {
        std::vector<uint8_t> b(2048, 0);
        std::memcpy(b.data(), "PCD_OPA", 7);
        b[7] = uint8_t(version >> 8), b[8] = uint8_t(version);
        b[10] = uint8_t(count >> 8), b[11] = uint8_t(count);
        return b;
    }
};

// ------------------------------------------------------------ Open

TEST_F(OverviewTest, BadFilesFailCleanly) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        PCDstatus want;
    };
    const auto h3 = header(3);
    auto sig = h3;
    // Changes only the last letter of the signature, so a comparison that stopped short of all
    // seven bytes would let this file through.
    sig[6] = 'B';
    // The short files cover nothing at all, a header without the rest of its sector, and a sector
    // lacking one byte. All three must end as end of file, while a full sector with wrong contents
    // gets a status of its own.
    std::vector<Case> cases = {
        {"empty", {}, pcdStatusEndOfFile},
        {"header only", std::vector<uint8_t>(h3.begin(), h3.begin() + 12), pcdStatusEndOfFile},
        {"2047 bytes", std::vector<uint8_t>(h3.begin(), h3.end() - 1), pcdStatusEndOfFile},
        {"wrong signature", sig, pcdStatusBadFormat},
        {"version 4", header(3, 4), pcdStatusUnsupported},
        {"version 0", header(3, 0), pcdStatusUnsupported},
    };
    for (const auto &c : cases) {
        const std::string path = write(c.bytes);
        // Starts from a non-null value, so the check for nullptr below shows that a failed open
        // clears the handle.
        PCDoverview ov = reinterpret_cast<PCDoverview>(uintptr_t(1));
        EXPECT_EQ(PCDOopen(path.c_str(), &ov), c.want) << c.name;
        EXPECT_EQ(ov, nullptr) << c.name;
        // The descriptor variant leaves the caller's descriptor open.
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(PCDOrefOpen(fd, &ov), c.want) << c.name;
        EXPECT_EQ(ov, nullptr);
        // F_GETFD returns -1 for a closed descriptor, which makes it a harmless probe of whether
        // one is still open.
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << c.name;
        ::close(fd);
    }
    PCDoverview ov = nullptr;
    // Errors of the system come back as their errno value, through the same status type as the
    // library's own codes.
    EXPECT_EQ(PCDOopen((dir.path + "/missing.pcd").c_str(), &ov), ENOENT);
    EXPECT_EQ(PCDOopen(nullptr, &ov), pcdStatusBadArgument);
    EXPECT_EQ(PCDOopen("x", nullptr), pcdStatusBadArgument);
    EXPECT_EQ(PCDOrefOpen(-1, &ov), pcdStatusBadArgument);
}

TEST_F(OverviewTest, OpensWithDefaultsAndCloses) {
    auto bytes = header(3);  // exactly 2048 bytes: the first 8192-byte read is short
    // Only the low two bits count: 0x05 & 3 = 1. Rotation 1 makes transform 4 the default, which
    // is why the size below is 192 rows by 128 columns and not 128 by 192.
    bytes[12] = 0x05;        // image 1: rotation 1, other bits ignored
    OpenPack p;
    ASSERT_EQ(PCDOopen(write(bytes).c_str(), &p.ov), 0);
    int32_t v = -1;
    int16_t s = -1, col = -1;
    EXPECT_EQ(PCDOgetResolution(p.ov, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(PCDOgetFormat(p.ov, &v), 0);
    EXPECT_EQ(v, 11);
    EXPECT_EQ(PCDOgetTransform(p.ov, &v), 0);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(PCDOgetSelect(p.ov, &s), 0);
    EXPECT_EQ(s, 1);
    EXPECT_EQ(PCDOgetPlaneColumn(p.ov, &v, &col), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(col, 3);
    EXPECT_EQ((*p.ov)->packVersion, 0x0100);
    PCDrect r{};
    EXPECT_EQ(PCDOgetSize(p.ov, &r), 0);
    EXPECT_EQ(r.bottom, 192);
    EXPECT_EQ(r.right, 128);

    // PCDOclose closes the descriptor; PCDOrefClose leaves it open.
    const int fd = p.fd();
    EXPECT_EQ(PCDOclose(p.ov), 0);
    // Keeps the destructor of p from closing the handle again.
    p.ov = nullptr;
    // The probe is meaningful only because nothing has been opened since the close; a new open
    // could be given the same number.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    const int fd2 = ::open(write(bytes).c_str(), O_RDONLY);
    PCDoverview ov = nullptr;
    ASSERT_EQ(PCDOrefOpen(fd2, &ov), 0);
    EXPECT_EQ(PCDOrefClose(ov), 0);
    EXPECT_NE(fcntl(fd2, F_GETFD), -1);
    ::close(fd2);
    EXPECT_EQ(PCDOclose(nullptr), pcdStatusBadArgument);
    EXPECT_EQ(PCDOrefClose(nullptr), pcdStatusBadArgument);
}

// The sector has 2048 - 12 = 2036 attribute bytes, so a larger count has no attributes to go with
// it. The count 0xFFFF is 65535, which would also not fit the int16_t that PCDOgetCount fills.
TEST_F(OverviewTest, CountsBeyondTheAttributeSectorAreHeldTo2036) {
    OpenPack p;
    ASSERT_EQ(PCDOopen(write(header(0xFFFF)).c_str(), &p.ov), 0);
    int16_t n = 0;
    EXPECT_EQ(PCDOgetCount(p.ov, &n), 0);
    EXPECT_EQ(n, 2036);
    EXPECT_EQ(PCDOsetSelect(p.ov, 2037), pcdStatusBadArgument);
    EXPECT_EQ(PCDOsetSelect(p.ov, 2036), 0);
    // The pack holds no thumbnail at all: a clean end of file.
    std::vector<uint8_t> buf(3 * 192 * 128);
    // The file ends at byte 2048, long before the first thumbnail at 10240. A row of 576 bytes is
    // 192 pixels of 3 bytes.
    EXPECT_EQ(PCDOgetBlock(p.ov, buf.data(), 576), pcdStatusEndOfFile);
    // Exactly enough room: eleven characters such as "img1000.pcd" and the terminating zero.
    char name[12];
    ASSERT_EQ(PCDOsetSelect(p.ov, 1000), 0);
    EXPECT_EQ(PCDOgetFriend(p.ov, name), 0);
    EXPECT_STREQ(name, "img1000.pcd");
}

TEST_F(OverviewTest, EmptyPackDeliversNothing) {
    OpenPack p;
    ASSERT_EQ(PCDOopen(write(header(0)).c_str(), &p.ov), 0);
    int16_t n = -1;
    EXPECT_EQ(PCDOgetCount(p.ov, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(PCDOsetSelect(p.ov, 1), pcdStatusBadArgument);
    std::vector<uint8_t> buf(3 * 192 * 128);
    // With no image to select, the request itself is refused, unlike a pack that promises images
    // but lacks their data, which reports end of file.
    EXPECT_EQ(PCDOgetBlock(p.ov, buf.data(), 576), pcdStatusBadArgument);
}

TEST_F(OverviewTest, MissingThumbnailsEndCleanly) {
    pcdtest::OverviewOptions opt;
    opt.count = 3;
    Overview pack = pcdtest::makeOverviewPack(opt);
    // Thumbnail 2 cut in its middle, thumbnail 3 missing.
    pcdtest::truncateAt(pack.bytes, 10240 + 36864 + 20000);
    OpenPack p;
    ASSERT_EQ(PCDOopen(write(pack.bytes).c_str(), &p.ov), 0);
    std::vector<uint8_t> buf(3 * 192 * 128);
    for (int format : {10, 11, 12}) {
        ASSERT_EQ(PCDOsetFormat(p.ov, format), 0);
        // Going back to image 1 at the end shows that running into the end of the file does not
        // spoil later requests on the same handle.
        for (int16_t image : {1, 2, 3, 1}) {
            ASSERT_EQ(PCDOsetSelect(p.ov, image), 0);
            EXPECT_EQ(PCDOgetBlock(p.ov, buf.data(), 576),
                      image == 1 ? pcdStatusOk : pcdStatusEndOfFile)
                << "format " << format << " image " << image;
        }
    }
}

// ------------------------------------------------------------ Attributes

TEST_F(OverviewTest, AttributeCalls) {
    auto bytes = header(3);
    bytes[12] = 0xFC;  // image 1: rotation 0 (high bits ignored)
    bytes[13] = 0x05;  // image 2: rotation 1
    bytes[14] = 0xFF;  // image 3: rotation 3
    OpenPack p;
    ASSERT_EQ(PCDOopen(write(bytes).c_str(), &p.ov), 0);
    int32_t v = -1;

    // The transform is the one expected after a successful selection; for refused images it is not
    // looked at.
    struct SelectCase {
        int16_t image;
        PCDstatus want;
        int32_t transform;
    };
    for (const auto &c : std::vector<SelectCase>{{0, 3001, 0}, {4, 3001, 0}, {-1, 3001, 0},
                                                 {2, 0, 4}, {3, 0, 7}, {1, 0, 0}}) {
        // Transform 6 is the upright transform of none of these images. Finding it afterwards
        // proves that a refused selection changed nothing, and finding another value proves that a
        // successful one set the transform from the image's rotation, for example 1 to 4 and 3 to
        // 7.
        ASSERT_EQ(PCDOsetTransform(p.ov, 6), 0);
        EXPECT_EQ(PCDOsetSelect(p.ov, c.image), c.want) << c.image;
        ASSERT_EQ(PCDOgetTransform(p.ov, &v), 0);
        EXPECT_EQ(v, c.want == 0 ? c.transform : 6) << c.image;
        if (c.want == 0) {
            ASSERT_EQ(PCDOgetRotation(p.ov, &v), 0);
            EXPECT_EQ(v, c.transform);
        }
    }

    // Selecting image 2 brings in transform 4, which swaps the sides: 192 rows by 128 columns.
    ASSERT_EQ(PCDOsetSelect(p.ov, 2), 0);
    PCDrect r{};
    ASSERT_EQ(PCDOgetSize(p.ov, &r), 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.bottom, 192);
    EXPECT_EQ(r.right, 128);
    // Without a turn the lower resolution is 64 rows by 96 columns, half of 128 by 192 each way.
    ASSERT_EQ(PCDOsetTransform(p.ov, 0), 0);
    ASSERT_EQ(PCDOsetResolution(p.ov, 0), 0);
    ASSERT_EQ(PCDOgetSize(p.ov, &r), 0);
    EXPECT_EQ(r.bottom, 64);
    EXPECT_EQ(r.right, 96);
    ASSERT_EQ(PCDOsetResolution(p.ov, 1), 0);

    struct RangeCase {
        const char *name;
        // The three setters share one signature, so a function pointer lets a single table cover
        // them.
        PCDstatus (*set)(PCDoverview, int32_t);
        int32_t value;
        PCDstatus want;
    };
    // Tries the values next to the accepted ranges: transforms 0 to 7, resolutions 0 and 1,
    // formats 10 to 12.
    const RangeCase ranges[] = {
        {"transform -1", PCDOsetTransform, -1, 3001}, {"transform 8", PCDOsetTransform, 8, 3001},
        {"transform 7", PCDOsetTransform, 7, 0},      {"resolution 2", PCDOsetResolution, 2, 3001},
        {"resolution -1", PCDOsetResolution, -1, 3001}, {"format 9", PCDOsetFormat, 9, 3001},
        {"format 13", PCDOsetFormat, 13, 3001},
    };
    for (const auto &c : ranges) EXPECT_EQ(c.set(p.ov, c.value), c.want) << c.name;

    // Format and column bytes.
    int16_t col = 0;
    // While no column has been set by the caller, it follows the format: 1 byte for format 10, 3
    // bytes for formats 11 and 12.
    ASSERT_EQ(PCDOsetFormat(p.ov, 10), 0);
    ASSERT_EQ(PCDOgetPlaneColumn(p.ov, &v, &col), 0);
    EXPECT_EQ(col, 1);
    ASSERT_EQ(PCDOgetBytesPerRow(p.ov, 192, &v), 0);
    EXPECT_EQ(v, 192);
    ASSERT_EQ(PCDOsetFormat(p.ov, 12), 0);
    ASSERT_EQ(PCDOgetPlaneColumn(p.ov, &v, &col), 0);
    EXPECT_EQ(col, 3);
    // From here on the caller's own plane and column hold, so the change to format 11 below must
    // leave 5 and 4 alone instead of going back to 3. A row of 192 pixels then takes 192 * 4 = 768
    // bytes.
    ASSERT_EQ(PCDOsetPlaneColumn(p.ov, 5, 4), 0);
    ASSERT_EQ(PCDOsetFormat(p.ov, 11), 0);
    ASSERT_EQ(PCDOgetPlaneColumn(p.ov, &v, &col), 0);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(col, 4);
    ASSERT_EQ(PCDOgetBytesPerRow(p.ov, 192, &v), 0);
    EXPECT_EQ(v, 768);

    // Names of the image packs.
    char name[12];
    ASSERT_EQ(PCDOsetSelect(p.ov, 3), 0);
    ASSERT_EQ(PCDOgetFriend(p.ov, name), 0);
    EXPECT_STREQ(name, "img0003.pcd");

    // Null handles and out-arguments.
    int16_t s16 = 0;
    EXPECT_EQ(PCDOgetCount(nullptr, &s16), 3001);
    EXPECT_EQ(PCDOgetCount(p.ov, nullptr), 3001);
    EXPECT_EQ(PCDOgetSelect(p.ov, nullptr), 3001);
    EXPECT_EQ(PCDOgetRotation(p.ov, nullptr), 3001);
    EXPECT_EQ(PCDOgetResolution(p.ov, nullptr), 3001);
    EXPECT_EQ(PCDOgetFormat(p.ov, nullptr), 3001);
    EXPECT_EQ(PCDOgetPlaneColumn(p.ov, &v, nullptr), 3001);
    EXPECT_EQ(PCDOgetPlaneColumn(p.ov, nullptr, &col), 3001);
    EXPECT_EQ(PCDOgetBytesPerRow(p.ov, 10, nullptr), 3001);
    EXPECT_EQ(PCDOgetSize(p.ov, nullptr), 3001);
    EXPECT_EQ(PCDOgetFriend(p.ov, nullptr), 3001);
    EXPECT_EQ(PCDOgetQuadRect(p.ov, 1, nullptr), 3001);
    EXPECT_EQ(PCDOsetSelect(nullptr, 1), 3001);
    EXPECT_EQ(PCDOsetPlaneColumn(nullptr, 1, 3), 3001);
    EXPECT_EQ(PCDOreadSome(p.ov, nullptr, 4), 3001);
    EXPECT_EQ(PCDOreadSome(p.ov, name, -1), 3001);
    EXPECT_EQ(PCDOsetMark(nullptr, 0, 0), 3001);
    // A small buffer is enough, because the call with a null handle must be refused before it
    // writes.
    std::vector<uint8_t> buf(16);
    EXPECT_EQ(PCDOgetBlock(p.ov, nullptr, 576), 3001);
    EXPECT_EQ(PCDOgetBlock(nullptr, buf.data(), 576), 3001);
}

// Quadrant 0 is the whole picture, and 1 to 4 are its quarters as stored: top left, top right,
// bottom left, bottom right. The rectangle is given in the turned picture, so with transform 4
// quadrant 1 lies at the bottom left, rows 97 to 192. Right and lower quarters are expected to
// start one past the middle, at 97 and 65.
TEST_F(OverviewTest, QuadrantRectangles) {
    OpenPack p;
    ASSERT_EQ(PCDOopen(write(header(1)).c_str(), &p.ov), 0);
    struct Case {
        int32_t transform, resolution, quadrant;
        PCDrect want;
        PCDstatus status;
    };
    const Case cases[] = {
        {0, 1, 0, {0, 0, 128, 192}, 0},  {0, 1, 1, {0, 0, 64, 96}, 0},
        {0, 1, 2, {0, 97, 64, 192}, 0},  {0, 1, 3, {65, 0, 128, 96}, 0},
        {0, 1, 4, {65, 97, 128, 192}, 0}, {4, 1, 1, {97, 0, 192, 64}, 0},
        {3, 0, 1, {33, 49, 64, 96}, 0},  {0, 1, 5, {}, 3001},
        {0, 1, -1, {}, 3001},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(PCDOsetTransform(p.ov, c.transform), 0);
        ASSERT_EQ(PCDOsetResolution(p.ov, c.resolution), 0);
        // The value -7 appears in no expected rectangle, so it shows below that a refused quadrant
        // leaves the result untouched.
        PCDrect r{-7, -7, -7, -7};
        EXPECT_EQ(PCDOgetQuadRect(p.ov, c.quadrant, &r), c.status) << c.quadrant;
        if (c.status != 0) {
            EXPECT_EQ(r.top, -7);
            continue;
        }
        EXPECT_EQ(r.top, c.want.top) << c.transform << " q" << c.quadrant;
        EXPECT_EQ(r.left, c.want.left) << c.transform << " q" << c.quadrant;
        EXPECT_EQ(r.bottom, c.want.bottom) << c.transform << " q" << c.quadrant;
        EXPECT_EQ(r.right, c.want.right) << c.transform << " q" << c.quadrant;
    }
}

// ------------------------------------------------------------ Buffered reader

std::vector<uint8_t> patterned(size_t n) {
    std::vector<uint8_t> b(n);
    // The term i * 7 alone repeats every 256 bytes. Adding i >> 8 makes neighbouring blocks
    // differ, so data from a wrong place is noticed: byte 1 is 7, byte 257 is 1800 mod 256 = 8.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + (i >> 8));
    // Puts a header over the pattern so that the pack opens, with version 0x0100 and one image.
    // The size n must therefore be at least 12.
    std::memcpy(b.data(), "PCD_OPA", 7);
    b[7] = 1, b[8] = 0, b[10] = 0, b[11] = 1;
    return b;
}

TEST_F(OverviewTest, SetMarkServesMovesFromTheBuffer) {
    const auto bytes = patterned(10240 + 36864);
    OpenPack p;
    ASSERT_EQ(PCDOopen(write(bytes).c_str(), &p.ov), 0);
    gWatchFd = p.fd();
    std::vector<uint8_t> got(576);
    // The last argument chooses the origin: 0 is the start of the file, 1 the current position, 2
    // the end. Position 10240 lies beyond the first 8192 bytes read at the open, so the buffer has
    // to be filled anew.
    ASSERT_EQ(PCDOsetMark(p.ov, 10240, 0), 0);
    ASSERT_EQ(PCDOreadSome(p.ov, got.data(), 576), 0);
    EXPECT_EQ(0, std::memcmp(got.data(), bytes.data() + 10240, 576));

    // Absolute move into the unread part: only the question for the position.
    gReads = gSeeks = 0;
    // Position 10816 is 10240 + 576, the next unread byte. An absolute target can be compared with
    // the buffer only once the buffer's own place in the file is known, and that is what the
    // single seek asks for.
    ASSERT_EQ(PCDOsetMark(p.ov, 10816, 0), 0);
    EXPECT_EQ(gReads, 0);
    EXPECT_EQ(gSeeks, 1);
    EXPECT_EQ(gLastSeekOffset, 0);
    EXPECT_EQ(gLastSeekWhence, SEEK_CUR);

    // Forward from the current position within the buffer: no call at all.
    gReads = gSeeks = 0;
    ASSERT_EQ(PCDOsetMark(p.ov, 192, 1), 0);
    // A relative move within the buffer needs no file position, so not even that question is
    // allowed. The counters are not reset until the next section, so the later checks also cover
    // the reads from the buffer.
    EXPECT_EQ(gReads + gSeeks, 0);
    ASSERT_EQ(PCDOreadSome(p.ov, got.data(), 100), 0);
    EXPECT_EQ(gReads + gSeeks, 0);
    EXPECT_EQ(0, std::memcmp(got.data(), bytes.data() + 10816 + 192, 100));

    // Back over bytes already read, inside the buffer and beyond its start.
    ASSERT_EQ(PCDOsetMark(p.ov, -150, 1), 0);
    EXPECT_EQ(gReads + gSeeks, 0);
    ASSERT_EQ(PCDOreadSome(p.ov, got.data(), 10), 0);
    EXPECT_EQ(0, std::memcmp(got.data(), bytes.data() + 10816 + 192 + 100 - 150, 10));
    // From 10968 this leads to 5968, before the first byte requested after the absolute move, so
    // the bytes must come from the file again.
    ASSERT_EQ(PCDOsetMark(p.ov, -5000, 1), 0);
    ASSERT_EQ(PCDOreadSome(p.ov, got.data(), 300), 0);
    EXPECT_EQ(0, std::memcmp(got.data(), bytes.data() + 10816 + 192 + 100 - 150 + 10 - 5000, 300));

    // Forward past the buffer's end, and from the end of the file.
    ASSERT_EQ(PCDOsetMark(p.ov, 20000, 1), 0);
    // The sum follows every move and read since 10816 and gives 26268, the position after the jump
    // of 20000 bytes.
    const size_t here = 10816 + 192 + 100 - 150 + 10 - 5000 + 300 + 20000;
    ASSERT_EQ(PCDOreadSome(p.ov, got.data(), 50), 0);
    EXPECT_EQ(0, std::memcmp(got.data(), bytes.data() + here, 50));
    ASSERT_EQ(PCDOsetMark(p.ov, -40, 2), 0);
    ASSERT_EQ(PCDOreadSome(p.ov, got.data(), 40), 0);
    EXPECT_EQ(0, std::memcmp(got.data(), bytes.data() + bytes.size() - 40, 40));
    // The 40 bytes before it reached the last byte of the file exactly, so even one more must
    // fail.
    EXPECT_EQ(PCDOreadSome(p.ov, got.data(), 1), pcdStatusEndOfFile);

    // A refused move keeps the reading position.
    ASSERT_EQ(PCDOsetMark(p.ov, 3000, 0), 0);
    ASSERT_EQ(PCDOreadSome(p.ov, got.data(), 10), 0);
    // Three different reasons for refusal: a negative absolute position, a relative move to before
    // the start, and an unknown origin. The next read must go on at 3010, right after the ten
    // bytes read from 3000.
    EXPECT_EQ(PCDOsetMark(p.ov, -1, 0), EINVAL);
    EXPECT_EQ(PCDOsetMark(p.ov, -100000, 1), EINVAL);
    EXPECT_EQ(PCDOsetMark(p.ov, 0, 77), EINVAL);
    ASSERT_EQ(PCDOreadSome(p.ov, got.data(), 10), 0);
    EXPECT_EQ(0, std::memcmp(got.data(), bytes.data() + 3010, 10));
    // Stops counting before the pack is closed, since a later open may be given the same
    // descriptor number.
    gWatchFd = -1;
}

// Rectangles that deliver nothing read and write nothing: an empty one inside
// the thumbnail succeeds (as for image packs), one reaching outside it is
// refused.
TEST_F(OverviewTest, RectanglesThatDeliverNothingReadAndWriteNothing) {
    pcdtest::OverviewOptions opt;
    opt.count = 1;
    const Overview pack = pcdtest::makeOverviewPack(opt);
    OpenPack p;
    ASSERT_EQ(PCDOopen(write(pack.bytes).c_str(), &p.ov), 0);
    struct Case {
        int32_t transform, resolution;
        PCDrect rect;
        PCDstatus expected;
    };
    const PCDstatus ok = pcdStatusOk, bad = pcdStatusBadArgument;
    // The limits are those of the turned picture, and an empty rectangle may lie on its far edge,
    // as {128, 192, 128, 192} does. The same whole-picture rectangle that fits transform 0 fails
    // with transform 4, where only 128 columns exist. Inverted rectangles have right < left or
    // bottom < top.
    const Case cases[] = {
        // empty, inside
        {0, 1, {0, 0, 0, 0}, ok},     {0, 1, {128, 192, 128, 192}, ok}, {0, 1, {5, 5, 5, 10}, ok},
        {0, 1, {5, 5, 90, 5}, ok},    {4, 1, {0, 3, 192, 3}, ok},       {7, 0, {96, 0, 96, 64}, ok},
        // outside, or inverted
        {0, 1, {0, 0, 129, 192}, bad}, {0, 1, {0, 0, 128, 193}, bad}, {0, 1, {-1, 0, 10, 10}, bad},
        {0, 1, {0, -2, 10, 10}, bad},  {0, 1, {5, 9, 8, 4}, bad},     {0, 1, {9, 5, 8, 10}, bad},
        {4, 1, {0, 0, 128, 192}, bad}, {0, 0, {0, 0, 65, 96}, bad},   {5, 0, {0, 0, 96, 65}, bad},
    };
    // One fill serves all cases, and the loop at the end checks it once; a byte written by any of
    // them would remain visible.
    std::vector<uint8_t> buf(3 * 200 * 200, 0xA5);
    for (const auto &c : cases) {
        ASSERT_EQ(PCDOsetTransform(p.ov, c.transform), 0);
        ASSERT_EQ(PCDOsetResolution(p.ov, c.resolution), 0);
        gWatchFd = p.fd();
        gReads = gSeeks = 0;
        EXPECT_EQ(PCDOgetBlockR(p.ov, &c.rect, buf.data(), 600), c.expected)
            << c.rect.top << "," << c.rect.left << "," << c.rect.bottom << "," << c.rect.right;
        EXPECT_EQ(gReads + gSeeks, 0);
        gWatchFd = -1;
    }
    for (uint8_t b : buf) ASSERT_EQ(b, 0xA5);
}

// ------------------------------------------------------------ Exactness

// The stored picture a request of this resolution reads: the writer's
// thumbnail at 192 x 128; at 96 x 64 the even luminance row's even samples
// and the pair's stored chroma.
Planes storedPicture(const Overview &pack, int index, int resolution) {
    // At the full size the writer's own planes are the reference. The lower one is picked directly
    // from the stored bytes.
    if (resolution == 1) return pack.thumbnails[size_t(index)];
    const std::vector<uint8_t> &s = pack.stored[size_t(index)];
    Planes p(96, 64);
    for (int r = 0; r < 64; ++r)
        for (int x = 0; x < 96; ++x) {
            // Each pair of rows takes 576 bytes: two luminance rows of 192, then 96 samples of
            // each chroma plane. For r = 0 and x = 1 the three samples are bytes 2, 385 and 481.
            const uint8_t *pair = s.data() + r * 576;
            p.at(0, r, x) = pair[2 * x];
            p.at(1, r, x) = pair[384 + x];
            p.at(2, r, x) = pair[480 + x];
        }
    return p;
}

// Describes how pixels lie in the caller's buffer: planeBytes is the distance between the channels
// of a pixel, columnBytes between pixels, and rowPad the bytes left over after each row.
struct BufferLayout {
    const char *name;
    int32_t planeBytes;  // 0: one plane after the other (rows x row bytes)
    int16_t columnBytes;
    int32_t rowPad;
};
const BufferLayout kLayouts[] = {
    {"interleaved", 1, 3, 0},
    {"planes", 0, 1, 0},
    {"wide pixels, padded rows", 1, 4, 9},
};

// Runs one request and compares every delivered byte (and the bytes around
// them) with the reference.
void checkRequest(PCDoverview ov, const Planes &turnedPic, const PCDcolorRec &colors, int format,
                  const BufferLayout &lay, const PCDrect *rect, const std::string &what) {
    // Without a rectangle the whole picture is requested through PCDOgetBlock, otherwise
    // PCDOgetBlockR is used. The caller must already have set image, resolution, transform and
    // format on ov to agree with turnedPic; only plane and column are set here, and they stay set
    // afterwards.
    const PCDrect r = rect ? *rect : PCDrect{0, 0, int16_t(turnedPic.height), int16_t(turnedPic.width)};
    const int w = r.right - r.left, h = r.bottom - r.top;
    const int channels = format == 10 ? 1 : 3;
    const int16_t cb = lay.columnBytes;
    // For 192 pixels in the padded layout this is 192 * 4 + 9 = 777 bytes.
    const int32_t rowBytes = w * cb + lay.rowPad;
    const int32_t pb = lay.planeBytes ? lay.planeBytes : rowBytes * h;
    ASSERT_EQ(PCDOsetPlaneColumn(ov, pb, cb), 0);
    // Has room for the rows, for two further planes and for 8 spare bytes, all filled with a
    // marker so that stray writes show up.
    std::vector<uint8_t> buf(size_t(rowBytes) * h + size_t(pb) * 2 + 8, 0x3C);
    const PCDstatus st = rect ? PCDOgetBlockR(ov, rect, buf.data(), rowBytes)
                              : PCDOgetBlock(ov, buf.data(), rowBytes);
    ASSERT_EQ(st, 0) << what;
    std::vector<bool> written(buf.size(), false);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int sy = r.top + y, sx = r.left + x;
            uint8_t want[3];
            const uint8_t yv = turnedPic.at(0, sy, sx), c1 = turnedPic.at(1, sy, sx),
                          c2 = turnedPic.at(2, sy, sx);
            // Only format 11 is converted to RGB. Formats 10 and 12 deliver the samples as they
            // are, and with format 10 only the first is compared.
            if (format == 11) {
                pcdtest::referenceYccToRgb(&colors, yv, c1, c2, want);
            } else {
                want[0] = yv, want[1] = c1, want[2] = c2;
            }
            for (int k = 0; k < channels; ++k) {
                // In the padded layout with 192 columns, channel 1 of pixel (1, 2) is at 777 + 2 *
                // 4 + 1 = 786.
                const size_t off = size_t(y) * rowBytes + size_t(x) * cb + size_t(k) * pb;
                written[off] = true;
                if (buf[off] != want[k]) {
                    FAIL() << what << ": pixel (" << sy << "," << sx << ") channel " << k << " is "
                           << int(buf[off]) << ", want " << int(want[k]);
                }
            }
        }
    // Covers the unused fourth byte of wide pixels, the row padding, the spare bytes and, for
    // format 10, the places of the other channels.
    for (size_t i = 0; i < buf.size(); ++i)
        if (!written[i] && buf[i] != 0x3C) FAIL() << what << ": wrote byte " << i << " outside the pixels";
}

TEST_F(OverviewTest, EveryThumbnailMatchesTheReference) {
    pcdtest::OverviewOptions opt;
    opt.count = 4;
    opt.rotations = {0, 1, 2, 3};
    const Overview pack = pcdtest::makeOverviewPack(opt);
    OpenPack p;
    ASSERT_EQ(PCDOopen(write(pack.bytes).c_str(), &p.ov), 0);
    // The reference converts with the colour record behind the tables of the open pack, so both
    // sides work from the same settings.
    const PCDcolorRec colors = *colorRec((*p.ov)->yccTables);
    // The fixed seed gives the same rectangles on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    for (int image = 1; image <= opt.count; ++image) {
        ASSERT_EQ(PCDOsetSelect(p.ov, int16_t(image)), 0);
        int32_t upright = -1;
        ASSERT_EQ(PCDOgetRotation(p.ov, &upright), 0);
        // Upright transforms for rotations 0 to 3, in the order in which the four images store
        // them.
        const int32_t kUpright[4] = {0, 4, 3, 7};
        EXPECT_EQ(upright, kUpright[image - 1]);
        for (int res : {1, 0}) {
            ASSERT_EQ(PCDOsetResolution(p.ov, res), 0);
            const Planes stored = storedPicture(pack, image - 1, res);
            for (int transform = 0; transform < 8; ++transform) {
                // Overrides the upright transform that the selection chose, so each image is tried
                // in all eight positions.
                ASSERT_EQ(PCDOsetTransform(p.ov, transform), 0);
                const Planes t = pcdtest::turned(stored, transform);
                for (int format : {10, 11, 12}) {
                    ASSERT_EQ(PCDOsetFormat(p.ov, format), 0);
                    for (const auto &lay : kLayouts) {
                        const std::string what = "image " + std::to_string(image) + " res " +
                                                 std::to_string(res) + " transform " +
                                                 std::to_string(transform) + " format " +
                                                 std::to_string(format) + " " + lay.name;
                        checkRequest(p.ov, t, colors, format, lay, nullptr, what);
                        // A rectangle gives the same pixels as the whole.
                        const int top = int(rng() % (t.height - 1)), left = int(rng() % (t.width - 1));
                        const int bottom = top + 1 + int(rng() % (t.height - top));
                        const int right = left + 1 + int(rng() % (t.width - left));
                        const PCDrect rect{int16_t(top), int16_t(left), int16_t(bottom), int16_t(right)};
                        checkRequest(p.ov, t, colors, format, lay, &rect, what + " rect");
                        // A failure inside checkRequest returns only from that function. Without
                        // this check the loops would run on and repeat the same fault many times
                        // over.
                        if (HasFatalFailure() || HasFailure()) return;
                    }
                }
            }
        }
    }
}

TEST_F(OverviewTest, OddRowsLastRowsAndTheSmallestPictureReadTheirPairs) {
    pcdtest::OverviewOptions opt;
    opt.count = 2;
    const Overview pack = pcdtest::makeOverviewPack(opt);
    OpenPack p;
    ASSERT_EQ(PCDOopen(write(pack.bytes).c_str(), &p.ov), 0);
    const PCDcolorRec colors = *colorRec((*p.ov)->yccTables);
    ASSERT_EQ(PCDOsetTransform(p.ov, 0), 0);
    struct Case {
        const char *name;
        int16_t image;
        int resolution, format;
        PCDrect rect;
    };
    // Rows are stored in pairs that share their chroma, so a request may start in the middle of
    // one. Row 5 is the second row of the pair starting at row 4, and row 127 that of the last
    // pair, whose data begins 63 * 576 = 36288 bytes into the thumbnail.
    const Case cases[] = {
        {"odd first row, colour", 1, 1, 12, {5, 3, 9, 50}},
        {"odd first row, luminance", 2, 1, 10, {5, 0, 8, 192}},
        {"single odd row", 2, 1, 12, {7, 0, 8, 192}},
        {"row 127 alone", 1, 1, 12, {127, 0, 128, 192}},
        {"last rows, RGB", 2, 1, 11, {120, 180, 128, 192}},
        {"96 x 64 from row 1", 2, 0, 12, {1, 1, 64, 96}},
        {"96 x 64 luminance", 1, 0, 10, {0, 0, 64, 96}},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(PCDOsetSelect(p.ov, c.image), 0);
        // Must follow the selection, which sets the transform from the image's rotation. With
        // transform 0 the stored picture serves as the reference without being turned.
        ASSERT_EQ(PCDOsetTransform(p.ov, 0), 0);
        ASSERT_EQ(PCDOsetResolution(p.ov, c.resolution), 0);
        ASSERT_EQ(PCDOsetFormat(p.ov, c.format), 0);
        const Planes stored = storedPicture(pack, c.image - 1, c.resolution);
        checkRequest(p.ov, stored, colors, c.format, kLayouts[0], &c.rect, c.name);
    }
    // 96 x 64: pixel (0, 1) has luminance byte 2 of the first row and the
    // first pair's chroma sample 1; image 2's first pair lies at 47104.
    ASSERT_EQ(PCDOsetSelect(p.ov, 2), 0);
    ASSERT_EQ(PCDOsetResolution(p.ov, 0), 0);
    ASSERT_EQ(PCDOsetFormat(p.ov, 12), 0);
    // Set explicitly, because the byte positions checked below hold only for three adjacent
    // channels per pixel: pixel (0, 1) then occupies bytes 3 to 5.
    ASSERT_EQ(PCDOsetPlaneColumn(p.ov, 1, 3), 0);
    std::vector<uint8_t> buf(3 * 96 * 64);
    ASSERT_EQ(PCDOgetBlock(p.ov, buf.data(), 288), 0);
    EXPECT_EQ(buf[3], pack.bytes[47104 + 2]);
    EXPECT_EQ(buf[4], pack.bytes[47104 + 384 + 1]);
    EXPECT_EQ(buf[5], pack.bytes[47104 + 480 + 1]);
}

}  // namespace
