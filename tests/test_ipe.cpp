// Image pack extension: the directory probe, the information file, opening
// a resolution's index, adding residuals to caller planes, and how a
// damaged tree is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ipewriter.h"
#include "pcdcodes.h"
#include "pcdipe.h"
#include "pcdpriv.h"
#include "pcdtoolkit.h"
#include "pcdwriter.h"

namespace fs = std::filesystem;
using pcdtest::IpeOptions;
using pcdtest::IpeTree;
using pcdtest::Planes;
using pcdtest::TempDir;

namespace {

// An image state with an extension record and nothing else: PCDReadIPE
// works on caller planes, so no pack is needed.
struct ExtImage {
    PCDimage image = nullptr;
    ExtImage() {
        // A handle is a pointer to the block's pointer, so the block itself is reached as *image.
        // Both records are zeroed at once, so every field starts null or zero whatever NewHandle
        // leaves in the block.
        image = reinterpret_cast<PCDimage>(NewHandle(sizeof(PCDimageRec)));
        std::memset(*image, 0, sizeof(PCDimageRec));
        imageRec(image)->ipeState = NewHandle(sizeof(PCDipeRec));
        std::memset(*imageRec(image)->ipeState, 0, sizeof(PCDipeRec));
    }
    // The extension record hangs off the image, so PCDIPEFree has to run while the image handle is
    // still valid. One test gets here with ipeState already disposed and set to null.
    ~ExtImage() {
        PCDIPEFree(image);
        DisposHandle(reinterpret_cast<Handle>(image));
    }
    // The handle is followed again on each call, so the result reflects what ipeState holds now. A
    // pointer kept from an earlier call is good only as long as that record lives.
    PCDipeRec *rec() const { return ipeRec(imageRec(image)->ipeState); }
};

// The planes are filled in the order y, c1, c2 from one mt19937 stream, keeping the low 8 bits of
// each draw. The standard fixes that sequence, so a seed gives the same picture on every platform
// and a failure can be repeated.
Planes randomPlanes(int w, int h, uint32_t seed) {
    Planes p(w, h);
    std::mt19937 rng(seed);
    for (auto *v : {&p.y, &p.c1, &p.c2})
        for (uint8_t &b : *v) b = uint8_t(rng());
    return p;
}

Planes constantPlanes(int w, int h, uint8_t value) {
    Planes p(w, h);
    for (auto *v : {&p.y, &p.c1, &p.c2}) std::fill(v->begin(), v->end(), value);
    return p;
}

// Plane 0 is y, 1 is c1 and any other number gives c2. The result refers into p, so it must not
// outlive the planes.
std::vector<uint8_t> &planeOf(Planes &p, int plane) {
    return plane == 0 ? p.y : plane == 1 ? p.c1 : p.c2;
}

// Writes big-endian over existing bytes: 0x00FFFFFF is stored as 00 FF FF FF. The vector does not
// grow, so at must leave four bytes before its end.
void put32(std::vector<uint8_t> &f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}
// Big-endian as well: 784 is 0x0310 and is stored as 03 10.
void put16(std::vector<uint8_t> &f, size_t at, uint16_t v) {
    f[at] = uint8_t(v >> 8);
    f[at + 1] = uint8_t(v);
}
// The inverse of put32. Each byte is widened to uint32_t before its shift, because a top byte of
// 0x80 or more shifted as a plain int would reach the sign bit.
uint32_t get32(const std::vector<uint8_t> &f, size_t at) {
    return uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
}

// A small picture, its extension tree written in a temporary folder, and an
// image whose extension record was filled from it.
struct SmallTree {
    // Members are initialized in the order they are declared here, and the order matters: dir is
    // built from tmp.path and tree from base. In reverse, ext is freed before the temporary folder
    // goes.
    TempDir tmp;
    std::string dir;
    Planes base;
    IpeTree tree;
    ExtImage ext;

    // The default size is odd both ways, so the last row and the last column stand at even
    // positions (262 and 390) with no odd neighbour after them. Nothing reaches the disk before
    // write(), which lets a test alter base or tree first.
    explicit SmallTree(const IpeOptions &o = {}, int w = 391, int h = 263, uint32_t seed = 5)
        : dir(tmp.path + "/ipe/img0001"),
          base(randomPlanes(w, h, seed)),
          tree(makeIpeTree(base, o)) {}
    // ASSERT_TRUE needs a function returning void. On failure it leaves write() but not the test
    // that called it, which then runs on with the failure recorded.
    void write() { ASSERT_TRUE(pcdtest::writeIpeTree(dir, tree)); }
    // PCDIPEinit must come first, since it fills the record that PCDIPEopen works from. If it
    // fails, its status is returned and the index is not tried.
    PCDstatus open(int32_t resolution = 6) {
        PCDstatus st = PCDIPEinit(ext.image, dir.c_str());
        return st != pcdStatusOk ? st : PCDIPEopen(ext.image, resolution);
    }
    // Writes, opens and adds plane p over a rectangle to a copy of the base
    // laid out with the given steps; returns the rectangle as added.
    PCDstatus add(int p, PCDrect r, std::vector<uint8_t> &got, int layout = 0) {
        // Both sizes may be zero for an empty rectangle. A rectangle that is not empty must lie
        // inside the base picture, because the buffer below covers just that.
        const int h = r.bottom - r.top, w = r.right - r.left;
        const std::vector<uint8_t> &src = planeOf(base, p);
        // Layouts: planar, pixel-interleaved with 3 bytes, rows bottom-up.
        const int pixel = layout == 1 ? 3 : 1;
        const int64_t rowBytes = int64_t(base.width) * pixel;
        // 0xEE fills the bytes that hold no sample, such as the two between neighbours in the
        // interleaved layout.
        std::vector<uint8_t> buf(size_t(rowBytes) * size_t(base.height) + 1, 0xEE);
        // Maps a picture position to its byte in the chosen layout. Bottom-up, row 0 of a picture
        // 263 rows high is stored as row 262, so going down the picture moves back in memory.
        auto at = [&](int row, int col) -> uint8_t & {
            int rr = layout == 2 ? base.height - 1 - row : row;
            return buf[size_t(rr * rowBytes + col * pixel)];
        };
        for (int y = 0; y < base.height; ++y)
            for (int x = 0; x < base.width; ++x)
                at(y, x) = src[size_t(y) * size_t(base.width) + size_t(x)];
        // Taken once the samples are in place. The loop below finds the matching byte by its
        // distance from buf.data(), which works in all three layouts without repeating the
        // mapping.
        std::vector<uint8_t> before = buf;
        // PCDReadIPE is given the address of the rectangle's top left sample, not of the plane. An
        // empty rectangle has no such sample, so the start of the buffer is passed to keep the
        // pointer non-null.
        uint8_t *origin = w > 0 && h > 0 ? &at(r.top, r.left) : buf.data();
        // Bottom-up rows need a negative step: with 391 samples in a row, the next picture row
        // lies 391 bytes earlier.
        int32_t rowStep = int32_t(layout == 2 ? -rowBytes : rowBytes);
        PCDstatus st = PCDReadIPE(ext.image, &r, origin, pixel, rowStep, int16_t(p));
        // The sizes are held at zero or above before the cast, since a negative one would turn
        // into a huge size_t.
        got.assign(size_t(std::max(0, h)) * size_t(std::max(0, w)), 0);
        // Nothing outside the rectangle may change.
        for (int y = 0; y < base.height; ++y)
            for (int x = 0; x < base.width; ++x) {
                // Rectangles are half-open: bottom and right name the first row and column not
                // included. Positions in got count from the rectangle's own corner.
                bool inside = y >= r.top && y < r.bottom && x >= r.left && x < r.right;
                if (inside)
                    got[size_t(y - r.top) * size_t(w) + size_t(x - r.left)] = at(y, x);
                else if (at(y, x) != before[size_t(&at(y, x) - buf.data())])
                    ADD_FAILURE() << "written outside the rectangle at " << y << "," << x;
            }
        // The status comes back after the comparison, so a refused or aborted read is also checked
        // for writes outside the rectangle.
        return st;
    }
};

}  // namespace

// ---------------------------------------------------------------- directory

namespace {
// The process-wide path is empty again when a test ends, however it ends.
struct IpePathReset {
    // A path left over from one test would redirect the probe of each later PCDopen that expects
    // the derived folder.
    ~IpePathReset() { PCDsetIPEpath(""); }
};
}  // namespace

TEST(IpeDirectory, DerivedFromThePackPath) {
    IpePathReset reset;
    TempDir tmp;
    // The temporary folder may itself be reached through a link. The derived directory comes out
    // resolved, so the expected one has to start from the resolved path too.
    const std::string real = fs::canonical(tmp.path).string();
    fs::create_directories(tmp.path + "/a/b/images");
    ASSERT_TRUE(pcdtest::writeFile(tmp.path + "/a/b/images/img0001.pcd", {1}));
    // A name shorter than img0001.pcd: the table below expects it to be kept whole, suffix
    // included, as the name of the extension folder.
    ASSERT_TRUE(pcdtest::writeFile(tmp.path + "/a/b/images/ab.pcd", {1}));
    // The ipe folder is looked for beside the real images folder, so a pack opened through this
    // link must still give a/b/ipe and not a folder beside the link.
    fs::create_symlink(tmp.path + "/a/b/images", tmp.path + "/link");
    // With an empty ipePath the directory is derived from the pack's resolved path. Otherwise it
    // is ipePath, one slash and the pack's name, so "/" must give "/img0001" without a doubled
    // slash.
    struct Case {
        const char *ipePath;
        std::string pack;
        std::string want;
    } cases[] = {
        {"", tmp.path + "/a/b/images/img0001.pcd", real + "/a/b/ipe/img0001"},
        {"", tmp.path + "/a/b/images/../images/./ab.pcd", real + "/a/b/ipe/ab.pcd"},
        {"", tmp.path + "/link/img0001.pcd", real + "/a/b/ipe/img0001"},
        {"/x", tmp.path + "/a/b/images/img0001.pcd", "/x/img0001"},
        {"/", tmp.path + "/a/b/images/img0001.pcd", "/img0001"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(PCDsetIPEpath(c.ipePath), pcdStatusOk);
        char out[1024];
        // Success is reported by returning the caller's own buffer, and failure by a null pointer.
        EXPECT_EQ(PCDmakeIpeFileDir(out, c.pack.c_str()), out) << c.pack;
        EXPECT_EQ(std::string(out), c.want) << c.pack;
    }
    ASSERT_EQ(PCDsetIPEpath(""), pcdStatusOk);
    // The buffer starts with text in it, so the check after the call proves that a failure empties
    // it.
    char out[1024] = "x";
    EXPECT_EQ(PCDmakeIpeFileDir(out, (tmp.path + "/missing.pcd").c_str()), nullptr);
    EXPECT_EQ(out[0], '\0');
}

TEST(IpeDirectory, PathsThatDoNotFitAreRefused) {
    IpePathReset reset;
    // The process-wide path holds 255 characters.
    const std::string fits(255, 'p'), tooLong(256, 'p');
    // One p makes way for the slash, so this path has exactly 255 characters, the longest that
    // fits.
    ASSERT_EQ(PCDsetIPEpath(("/" + fits.substr(1)).c_str()), pcdStatusOk);
    EXPECT_EQ(PCDsetIPEpath(tooLong.c_str()), pcdStatusBadArgument);
    // A refused path must leave the earlier one in force, not cut short or cleared.
    EXPECT_EQ(std::string(S_ipe_path), "/" + fits.substr(1));
    EXPECT_EQ(PCDsetIPEpath(nullptr), pcdStatusBadArgument);
    ASSERT_EQ(PCDsetIPEpath(""), pcdStatusOk);

    // A derived directory longer than the caller's 1024 bytes.
    TempDir tmp;
    std::string deep = tmp.path;
    // Each turn adds 221 characters, so five add 1105 and the result cannot fit in 1024 bytes. A
    // single name of 220 stays within the usual limit of 255, so the folders can still be created.
    for (int i = 0; i < 5; ++i) deep += "/" + std::string(220, char('a' + i));
    fs::create_directories(deep + "/images");
    ASSERT_TRUE(pcdtest::writeFile(deep + "/images/img0001.pcd", {1}));
    char out[1024];
    // The pack exists, so its length is what makes this fail: a path cut to fit would name another
    // folder.
    EXPECT_EQ(PCDmakeIpeFileDir(out, (deep + "/images/img0001.pcd").c_str()), nullptr);

}

// An extension folder whose path is longer than the record's 255 characters
// is read through its descriptor; the record's path fields stay empty.
TEST(IpeDirectory, PathsLongerThanTheRecordWork) {
    TempDir tmp;
    // Each step adds 101 characters until there are at least 300. From a temporary path of 20 the
    // lengths would be 121, 222 and 323.
    std::string dir = tmp.path;
    while (dir.size() < 300) dir += "/" + std::string(100, 'd');
    SmallTree t;
    // Changed before write(), so that the tree is written to the long path rather than to the
    // folder the constructor chose.
    t.dir = dir;
    t.write();
    ASSERT_EQ(PCDIPEinit(t.ext.image, dir.c_str()), pcdStatusOk);
    EXPECT_EQ(t.ext.rec()->ipeDir[0], '\0');
    ASSERT_EQ(PCDIPEopen(t.ext.image, 6), pcdStatusOk);
    EXPECT_EQ(t.ext.rec()->resDir[0], '\0');
    // The record's count is 16 bits wide, hence the cast of the vector's size.
    EXPECT_EQ(t.ext.rec()->icrdCount, int16_t(t.tree.regions.size()));
    PCDrect r{0, 0, 4, 4};
    std::vector<uint8_t> got;
    EXPECT_EQ(t.add(0, r, got), pcdStatusOk);
}

// ---------------------------------------------------------- information file

TEST(IpeInfo, ResolutionMaskAndDamagedFiles) {
    TempDir tmp;
    // 21 bytes is the shortest file accepted here: the resolution mask is byte 20, the last one.
    // The file of 20 bytes below ends just before it.
    std::vector<uint8_t> info(21, ' ');
    info[20] = 0x60;
    ASSERT_TRUE(pcdtest::writeFile(tmp.path + "/info.ipe", info));
    ExtImage ext;
    ASSERT_EQ(PCDIPEinit(ext.image, tmp.path.c_str()), pcdStatusOk);
    EXPECT_EQ(ext.rec()->resolutionMask, 0x60);
    EXPECT_EQ(pcdIpeResolutionMask(imageRec(ext.image)->ipeState), 0x60);
    EXPECT_EQ(std::string(ext.rec()->ipeDir), tmp.path);
    // An icFile of 0 means that no index is open. Reading the information file must not open one.
    EXPECT_EQ(ext.rec()->icFile, 0);

    // The same record is filled again, so the refusals below happen on an image that had been read
    // successfully before.
    ASSERT_TRUE(pcdtest::writeFile(tmp.path + "/info.ipe", std::vector<uint8_t>(20, ' ')));
    EXPECT_EQ(PCDIPEinit(ext.image, tmp.path.c_str()), pcdStatusBadFormat) << "20 bytes only";
    fs::remove(tmp.path + "/info.ipe");
    // Failures of the system come back as plain errno values, which lets a caller tell a missing
    // file from a damaged one.
    EXPECT_EQ(PCDIPEinit(ext.image, tmp.path.c_str()), ENOENT);
    EXPECT_EQ(PCDIPEinit(nullptr, tmp.path.c_str()), pcdStatusBadArgument);
    EXPECT_EQ(PCDIPEinit(ext.image, nullptr), pcdStatusBadArgument);
}

// ---------------------------------------------------------------- index open

TEST(IpeOpen, RefusalsAndTheFirstIndexKept) {
    ExtImage none;
    // Builds an image without any extension record. The field is set to null after the handle is
    // disposed, so that the destructor does not release it a second time.
    DisposHandle(imageRec(none.image)->ipeState);
    imageRec(none.image)->ipeState = nullptr;
    EXPECT_EQ(PCDIPEopen(none.image, 6), pcdStatusBadFormat);
    PCDrect r{0, 0, 1, 1};
    uint8_t px = 0;
    // The rectangle, pointer and plane are all valid here, which leaves the missing record as the
    // one reason to refuse.
    EXPECT_EQ(PCDReadIPE(none.image, &r, &px, 1, 1, 0), pcdStatusBadFormat);
    EXPECT_EQ(PCDIPEopen(nullptr, 6), pcdStatusBadArgument);

    SmallTree t;
    t.write();
    ASSERT_EQ(PCDIPEinit(t.ext.image, t.dir.c_str()), pcdStatusOk);
    // 3 and 9 are outside the accepted range and are refused as arguments. 7 is within it, so its
    // folder is looked for and found missing.
    EXPECT_EQ(PCDIPEopen(t.ext.image, 3), pcdStatusBadArgument);
    EXPECT_EQ(PCDIPEopen(t.ext.image, 9), pcdStatusBadArgument);
    EXPECT_EQ(PCDIPEopen(t.ext.image, 7), ENOENT) << "no 256base directory";
    // The failed attempts above must leave no index behind, or this open would keep it and not
    // read the 64base folder.
    ASSERT_EQ(PCDIPEopen(t.ext.image, 6), pcdStatusOk);
    EXPECT_EQ(t.ext.rec()->icrdCount, int16_t(t.tree.regions.size()));
    EXPECT_EQ(std::string(t.ext.rec()->resDir), t.dir + "/64base");
    // A second open, whatever resolution, keeps the first index.
    int16_t fd = t.ext.rec()->icFile;
    EXPECT_EQ(PCDIPEopen(t.ext.image, 7), pcdStatusOk);
    EXPECT_EQ(PCDIPEopen(t.ext.image, 42), pcdStatusOk);
    EXPECT_EQ(t.ext.rec()->icFile, fd);
    EXPECT_EQ(std::string(t.ext.rec()->resDir), t.dir + "/64base");
}

TEST(IpeOpen, ComponentRecordsAsStored) {
    IpeOptions o;
    o.extraBody = 9;  // longer bodies are passed over
    SmallTree t(o);
    t.write();
    ASSERT_EQ(t.open(), pcdStatusOk);
    const PCDipeRec *rec = t.ext.rec();
    ASSERT_EQ(rec->icrdCount, int16_t(t.tree.regions.size()));
    // Both tables start with a 16-bit count, and the record keeps the offset of the first entry
    // after it.
    EXPECT_EQ(rec->icrdOffset, t.tree.recordTable + 2);
    EXPECT_EQ(rec->nameOffset, t.tree.nameTable + 2);
    for (size_t i = 0; i < t.tree.regions.size(); ++i) {
        const pcdtest::IpeRegion &want = t.tree.regions[i];
        const PCDicrd &got = rec->icrd[i];
        EXPECT_EQ(got.component, want.component);
        // Coding 1 is what the tree writer uses unless IpeOptions says otherwise.
        EXPECT_EQ(got.coding, 1);
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.rows, want.rows);
        // Positions are compared in the component's own samples, the unit in which the region was
        // described, not in full picture rows.
        EXPECT_EQ(got.firstRow, want.firstRow) << "chroma positions halved";
        EXPECT_EQ(got.firstCol, want.firstCol);
        EXPECT_EQ(got.segWidth, want.segWidth);
        EXPECT_EQ(got.recordIndex, int16_t(i));
        EXPECT_EQ(got.pointerOffset, t.tree.pointerTable[i]);
    }
}

TEST(IpeOpen, DamagedIndexIsRefused) {
    // The damage is done to the tree in memory and then written out, so each case differs from a
    // good tree in just what its function changes.
    struct Case {
        const char *what;
        PCDstatus want;
        std::function<void(IpeTree &)> damage;
    };
    // In info.ic the version is at byte 40, the record table's offset at 44 and the name table's
    // at 48, so a file of 50 bytes ends inside the last of these. A record begins with its length,
    // two bytes of its own included: 1 is too short for those, and 2051 is one more than 2 + 2048.
    const Case cases[] = {
        {"refused writer version", pcdStatusBadFormat,
         [](IpeTree &t) {
             auto &ic = t.file("64base/info.ic");
             // Eleven bytes are copied, without a terminating zero. Signature and version are
             // judged together: this signature is refused at 784 but accepted at 785, and another
             // writer's version 1 is accepted.
             std::memcpy(ic.data(), "QUELM_DWS  ", 11);
             put16(ic, 40, 784);
         }},
        {"the refused signature at version 785", pcdStatusOk,
         [](IpeTree &t) {
             auto &ic = t.file("64base/info.ic");
             std::memcpy(ic.data(), "QUELM_DWS  ", 11);
             put16(ic, 40, 785);
         }},
        {"another writer's low version", pcdStatusOk,
         [](IpeTree &t) { put16(t.file("64base/info.ic"), 40, 1); }},
        {"header cut short", pcdStatusBadFormat,
         [](IpeTree &t) { t.file("64base/info.ic").resize(50); }},
        {"17 records", pcdStatusBadFormat,
         [](IpeTree &t) { put16(t.file("64base/info.ic"), t.recordTable, 17); }},
        {"record length 1", pcdStatusBadFormat,
         [](IpeTree &t) { put16(t.file("64base/info.ic"), t.recordAt[1], 1); }},
        {"record body beyond 2048 bytes", pcdStatusBadFormat,
         [](IpeTree &t) { put16(t.file("64base/info.ic"), t.recordAt[0], 2051); }},
        {"Huffman-coded record without its offsets", pcdStatusBadFormat,
         [](IpeTree &t) { put16(t.file("64base/info.ic"), t.recordAt.back(), 12); }},
        {"record table beyond the file", pcdStatusBadFormat,
         [](IpeTree &t) { put32(t.file("64base/info.ic"), 44, 0x00FFFFFF); }},
        {"name table beyond the file", pcdStatusBadFormat,
         [](IpeTree &t) { put32(t.file("64base/info.ic"), 48, 0x7FFFFFF0); }},
        {"index cut inside the records", pcdStatusBadFormat,
         [](IpeTree &t) { t.file("64base/info.ic").resize(t.recordAt[3] + 7); }},
    };
    for (const Case &c : cases) {
        // Each case gets a tree of its own, because the damage alters it for good.
        SmallTree t;
        c.damage(t.tree);
        t.write();
        EXPECT_EQ(t.open(), c.want) << c.what;
        if (c.want != pcdStatusOk) {
            // The broken index is not kept: asking again reports it again.
            EXPECT_EQ(t.ext.rec()->icFile, 0) << c.what;
            EXPECT_EQ(PCDIPEopen(t.ext.image, 6), c.want) << c.what;
            // PCDIPEinit did succeed, so the extension record is there but has no index. Reading
            // then returns success and leaves the samples alone.
            PCDrect r{0, 0, 4, 4};
            std::vector<uint8_t> got;
            EXPECT_EQ(t.add(0, r, got), pcdStatusOk) << c.what << ": nothing to add";
        }
    }
    SmallTree t;
    t.write();
    // Only the index goes. Its folder stays, so ENOENT here comes from the file and not from the
    // directory.
    fs::remove(t.dir + "/64base/info.ic");
    EXPECT_EQ(t.open(), ENOENT);
    // A record filled in by hand is opened by the folder it names.
    ExtImage ext;
    // 251 characters fit in the record, but with "/64base" added they make 258, more than a path
    // field holds. The single name of 250 is still a legal one, so the answer is ENOENT and not
    // that the name is too long.
    std::string dir = "/" + std::string(250, 'd');
    std::strcpy(ext.rec()->ipeDir, dir.c_str());
    // These fields stand for a record with no index open and no decode tables built, the state in
    // which PCDIPEopen really tries to open something.
    ext.rec()->icFile = 0;
    for (uint8_t *&p : ext.rec()->decodeTables) p = nullptr;
    EXPECT_EQ(PCDIPEopen(ext.image, 6), ENOENT);
}

// ---------------------------------------------------------- adding residuals

TEST(IpeAdd, WholePictureMatchesTheReference) {
    struct Case {
        const char *what;
        IpeOptions options;
        int w, h;
    };
    IpeOptions upper;
    upper.upperCaseNames = true;
    upper.segWidth = 24;
    IpeOptions oddSegments;
    // An odd width makes segments start at odd and even columns in turn, so rectangle borders and
    // segment borders meet in more ways.
    oddSegments.segWidth = 37;
    oddSegments.tilesAcross = 3;
    oddSegments.tilesDown = 1;
    oddSegments.files = 1;
    IpeOptions wide;
    // 127 is the largest value a signed byte holds, and residuals are decoded as signed bytes.
    wide.range = 127;
    wide.segWidth = 200;
    wide.tilesAcross = 1;
    const Case cases[] = {
        {"default", IpeOptions{}, 391, 263},
        {"names stored in capitals", upper, 200, 120},
        {"odd segment width, one file", oddSegments, 390, 262},
        {"full value range, wide segments", wide, 400, 100},
    };
    for (const Case &c : cases)
        for (int p = 0; p < 3; ++p) {
            // A new tree for each plane, so a plane is read without any decode tables that another
            // plane's read has built.
            SmallTree t(c.options, c.w, c.h);
            t.write();
            ASSERT_EQ(t.open(), pcdStatusOk) << c.what;
            // The members are top, left, bottom and right, all 16-bit. Without the casts the
            // braces would reject the int values as narrowing.
            PCDrect all{0, 0, int16_t(c.h), int16_t(c.w)};
            std::vector<uint8_t> got;
            ASSERT_EQ(t.add(p, all, got), pcdStatusOk) << c.what;
            // Guards the comparison after it: if neither the reader nor the reference added
            // anything, the two would agree for the wrong reason.
            EXPECT_NE(got, planeOf(t.base, p)) << c.what << ": residuals added";
            EXPECT_EQ(got, pcdtest::extendedRect(t.base, t.tree, p, 0, 0, c.h, c.w))
                << c.what << ", plane " << p;
        }
}

TEST(IpeAdd, RectanglesAndLayoutsMatchTheReference) {
    SmallTree t;
    t.write();
    ASSERT_EQ(t.open(), pcdStatusOk);
    // Odd and even edges are mixed on purpose, because a chroma sample belongs to an even position
    // and an odd edge needs a neighbour's. The picture is 263 rows by 391 columns, so those
    // numbers are the far edges.
    std::vector<PCDrect> rects = {
        {3, 5, 9, 12},         // odd top and left, even height and width
        {3, 5, 4, 6},          // one odd pixel
        {2, 4, 3, 5},          // one even pixel
        {3, 5, 10, 13},        // odd everything
        {0, 0, 263, 1},        // one column
        {262, 0, 263, 391},    // the last row
        {7, 7, 7, 20},         // empty
        {100, 100, 263, 391},  // to the far corner
    };
    std::mt19937 rng(3);
    for (int i = 0; i < 40; ++i) {
        int top = int(rng() % 263), left = int(rng() % 391);
        // The + 1 lets bottom reach 263 itself and also equal top, so empty rectangles occur too.
        // With top at 262 the remainder is taken by 2, giving 262 or 263. The columns work the
        // same way.
        int bottom = top + int(rng() % uint32_t(263 - top + 1));
        int right = left + int(rng() % uint32_t(391 - left + 1));
        rects.push_back({int16_t(top), int16_t(left), int16_t(bottom), int16_t(right)});
    }
    for (const PCDrect &r : rects)
        for (int p = 0; p < 3; ++p)
            for (int layout = 0; layout < 3; ++layout) {
                std::vector<uint8_t> got;
                // The helper copies the base afresh on each call, so residuals from one round do
                // not build up in the next, although the open index is shared.
                ASSERT_EQ(t.add(p, r, got, layout), pcdStatusOk);
                EXPECT_EQ(
                    got, pcdtest::extendedRect(t.base, t.tree, p, r.top, r.left, r.bottom, r.right))
                    << "plane " << p << " layout " << layout << " rect " << r.top << "," << r.left
                    << "-" << r.bottom << "," << r.right;
            }
}

TEST(IpeAdd, ChromaEdgeFlagsReachTheRectangleBorder) {
    // Odd top and left, even width and height: the first and last row and
    // column of the rectangle receive residuals.
    IpeOptions o;
    o.tilesAcross = o.tilesDown = 1;
    o.segWidth = 8;
    o.range = 100;
    SmallTree t(o, 64, 32);
    // The base becomes flat grey while the residuals come from another picture, so got minus 128
    // is the residual itself. With a range of 100 the sums stay between 28 and 228 and clamping
    // cannot hide a wrong one.
    t.base = constantPlanes(64, 32, 128);
    t.tree = makeIpeTree(randomPlanes(64, 32, 9), o);
    t.write();
    ASSERT_EQ(t.open(), pcdStatusOk);
    PCDrect r{5, 7, 13, 17};
    std::vector<uint8_t> got;
    ASSERT_EQ(t.add(1, r, got), pcdStatusOk);
    // The picture is 64 wide, so a chroma row has 32 samples and sample (k, j) sits at k * 32 + j.
    auto res = [&](int k, int j) { return t.tree.residual[1][size_t(k) * 32 + size_t(j)]; };
    const int w = 10;
    // An odd first row or column rounds down to the sample before it: row 5 takes chroma row 2 and
    // column 7 takes chroma column 3.
    EXPECT_EQ(got[0], 128 + res(2, 3)) << "first row and column take the samples before";
    // Index 9 is column 7 + 9 = 16, which is even, so it takes chroma column 8.
    EXPECT_EQ(got[size_t(w - 1)], 128 + res(2, 8)) << "the even last column takes its own";
    EXPECT_EQ(got[size_t(7 * w)], 128 + res(6, 3)) << "last row takes the sample after";
    EXPECT_EQ(got[size_t(1 * w + 1)], 128 + res(3, 4)) << "even positions take their own";
    // This is row 7, column 9. Both are odd and neither lies on the border, so the grey value must
    // be unchanged.
    EXPECT_EQ(got[size_t(2 * w + 2)], 128) << "odd positions inside take none";
    // Even top and left, even height and width: the odd last row and column
    // take the samples after them.
    PCDrect e{4, 6, 10, 12};
    // The rectangle covers rows 4 to 9 and columns 6 to 11. An odd last row or column rounds up:
    // row 9 takes chroma row 5 and column 11 takes chroma column 6, while the even first row and
    // column take 2 and 3.
    ASSERT_EQ(t.add(1, e, got), pcdStatusOk);
    EXPECT_EQ(got[5 * 6 + 5], 128 + res(5, 6));
    EXPECT_EQ(got[5 * 6 + 0], 128 + res(5, 3));
    EXPECT_EQ(got[0 * 6 + 5], 128 + res(2, 6));
}

TEST(IpeAdd, ValuesAreClamped) {
    // Residuals made for one picture, added to planes of 3 and of 253.
    IpeOptions o;
    o.range = 40;
    o.segWidth = 16;
    // At level 3 a residual below -3 must stop at 0, and at 253 one above 2 must stop at 255. An
    // 8-bit sum without a clamp would wrap to the other end of the scale.
    for (uint8_t level : {uint8_t(3), uint8_t(253)}) {
        SmallTree t(o, 120, 80);
        // Only the base is replaced. The tree keeps the residuals made by the constructor, and the
        // reference is computed from this flat base.
        t.base = constantPlanes(120, 80, level);
        t.write();
        ASSERT_EQ(t.open(), pcdStatusOk);
        for (int p = 0; p < 3; ++p) {
            std::vector<uint8_t> got;
            ASSERT_EQ(t.add(p, {0, 0, 80, 120}, got), pcdStatusOk);
            EXPECT_EQ(got, pcdtest::extendedRect(t.base, t.tree, p, 0, 0, 80, 120));
            // Proves that the case being tested does occur, as a picture with no sample at a limit
            // would pass without clamping.
            bool clamped = false;
            for (uint8_t v : got) clamped |= v == 0 || v == 255;
            EXPECT_TRUE(clamped) << "level " << int(level);
        }
    }
}

TEST(IpeAdd, ArgumentsAndCodings) {
    SmallTree t;
    t.write();
    ASSERT_EQ(t.open(), pcdStatusOk);
    uint8_t px[16] = {};
    // Refused are a negative top, a negative left, a top below the bottom edge and a left beyond
    // the right edge. Equal edges are not among them: an empty rectangle is accepted.
    PCDrect ok{0, 0, 1, 1}, bad[] = {{-1, 0, 1, 1}, {0, -1, 1, 1}, {2, 0, 1, 1}, {0, 2, 1, 1}};
    EXPECT_EQ(PCDReadIPE(nullptr, &ok, px, 1, 1, 0), pcdStatusBadArgument);
    EXPECT_EQ(PCDReadIPE(t.ext.image, nullptr, px, 1, 1, 0), pcdStatusBadArgument);
    EXPECT_EQ(PCDReadIPE(t.ext.image, &ok, nullptr, 1, 1, 0), pcdStatusBadArgument);
    EXPECT_EQ(PCDReadIPE(t.ext.image, &ok, px, 1, 1, 3), pcdStatusBadArgument);
    EXPECT_EQ(PCDReadIPE(t.ext.image, &ok, px, 1, 1, -1), pcdStatusBadArgument);
    for (const PCDrect &r : bad)
        EXPECT_EQ(PCDReadIPE(t.ext.image, &r, px, 1, 1, 0), pcdStatusBadArgument);

    // Before an index is open nothing is added.
    ExtImage fresh;
    ASSERT_EQ(PCDIPEinit(fresh.image, t.dir.c_str()), pcdStatusOk);
    // A record that was filled but has no index open is not an error, so a caller may add
    // residuals without first asking whether there are any.
    EXPECT_EQ(PCDReadIPE(fresh.image, &ok, px, 1, 1, 0), pcdStatusOk);
    EXPECT_EQ(px[0], 0);

    // Codings 0 and 2 are refused, others passed over.
    for (uint8_t coding : {uint8_t(0), uint8_t(2), uint8_t(3), uint8_t(255)}) {
        IpeOptions o;
        o.coding = coding;
        SmallTree c(o, 60, 40);
        c.write();
        // The index opens whatever the coding is. It is judged when a plane is read, and the
        // refusal is pcdStatusBadArgument rather than pcdStatusBadFormat.
        ASSERT_EQ(c.open(), pcdStatusOk);
        std::vector<uint8_t> got;
        PCDstatus want = coding == 0 || coding == 2 ? pcdStatusBadArgument : pcdStatusOk;
        EXPECT_EQ(c.add(0, {0, 0, 40, 60}, got), want) << int(coding);
        if (want == pcdStatusOk) {
            EXPECT_EQ(got, c.base.y) << "nothing added";
        }
    }
}

TEST(IpeAdd, DamagedResidualsAreRefused) {
    struct Case {
        const char *what;
        PCDstatus want;
        std::function<void(IpeTree &)> damage;
    };
    // Names are 16-byte entries after the table's 16-bit count. The entry is cleared first, so a
    // shorter name leaves nothing of the old one behind it, and an empty name becomes sixteen zero
    // bytes. The name may have at most 16 characters.
    auto nameAt = [](IpeTree &t, int i, const char *name) {
        auto &ic = t.file("64base/info.ic");
        size_t at = t.nameTable + 2 + 16 * size_t(i);
        std::memset(&ic[at], 0, 16);
        std::memcpy(&ic[at], name, std::strlen(name));
    };
    // The first record's first segment: its file and offset.
    auto firstSegment = [](IpeTree &t) -> std::pair<std::vector<uint8_t> &, size_t> {
        // A pointer entry is 6 bytes: a 16-bit index into the name table, then the segment's
        // 32-bit offset in that file.
        auto &ic = t.file("64base/info.ic");
        size_t p = t.pointerTable[0];
        int index = ic[p] << 8 | ic[p + 1];
        // Adding 1000 and dropping the first digit pads the index to three digits: 2 becomes
        // "1002", then "002", giving res002.ipr. The vector is returned by reference, so changes
        // made through it reach the tree.
        return {t.file("64base/res" + std::to_string(1000 + index).substr(1) + ".ipr"),
                get32(ic, p + 2)};
    };
    // Counted from its start, a record has the region width at byte 4, the segment width at 12,
    // the offset of its pointer table at 14 and that of its Huffman table at 18. The cases
    // overwrite these fields, the tables they lead to, or the residual files.
    const Case cases[] = {
        {"segment without FF FF FE", pcdStatusBadFormat,
         [&](IpeTree &t) {
             auto s = firstSegment(t);
             s.first[s.second + 2] = 0xFF;
         }},
        {"segment beyond its file", pcdStatusBadFormat,
         [](IpeTree &t) { put32(t.file("64base/info.ic"), t.pointerTable[0] + 2, 0x7FFFFFF0); }},
        {"residual file cut inside a segment", pcdStatusBadFormat,
         [&](IpeTree &t) {
             auto s = firstSegment(t);
             s.first.resize(s.second + 9);
         }},
        {"file index beyond the name table", pcdStatusBadFormat,
         [](IpeTree &t) { put16(t.file("64base/info.ic"), t.pointerTable[0], 3); }},
        {"name with a slash", pcdStatusBadFormat, [&](IpeTree &t) { nameAt(t, 0, "../info.ic"); }},
        {"name ..", pcdStatusBadFormat, [&](IpeTree &t) { nameAt(t, 0, ".."); }},
        {"name .", pcdStatusBadFormat, [&](IpeTree &t) { nameAt(t, 0, "."); }},
        {"empty name", pcdStatusBadFormat, [&](IpeTree &t) { nameAt(t, 0, ""); }},
        {"missing residual file", ENOENT, [&](IpeTree &t) { nameAt(t, 0, "gone.ipr"); }},
        {"segment width 0", pcdStatusBadFormat,
         [](IpeTree &t) { put16(t.file("64base/info.ic"), t.recordAt[0] + 12, 0); }},
        {"negative region width", pcdStatusBadFormat,
         [](IpeTree &t) { put16(t.file("64base/info.ic"), t.recordAt[0] + 4, 0x8000); }},
        {"pointer table beyond the index", pcdStatusBadFormat,
         [](IpeTree &t) { put32(t.file("64base/info.ic"), t.recordAt[0] + 14, 0x00FFFFFF); }},
        {"pointer table runs past the index", pcdStatusBadFormat,
         [](IpeTree &t) {
             auto &ic = t.file("64base/info.ic");
             // The table starts inside the index, but the 12 bytes left hold just two entries of
             // 6, fewer than the region needs. Checking the start alone would not catch this.
             put32(ic, t.recordAt[0] + 14, uint32_t(ic.size() - 12));
         }},
        {"Huffman table beyond the index", pcdStatusBadFormat,
         [](IpeTree &t) { put32(t.file("64base/info.ic"), t.recordAt[0] + 18, 0x00FFFFFF); }},
        {"code length above 16", pcdStatusBadFormat,
         [](IpeTree &t) {
             auto &ic = t.file("64base/info.ic");
             // A code table starts with its entry count less one, and each entry with its code
             // length less one. The stored 16 therefore means a length of 17, one more than the 16
             // bits a code may have.
             ic[get32(ic, t.recordAt[0] + 18) + 1] = 16;
         }},
    };
    for (const Case &c : cases) {
        SmallTree t;
        c.damage(t.tree);
        t.write();
        // Opening must succeed for each of these: the damage comes to light when the segments and
        // tables are used, not when the index is read.
        ASSERT_EQ(t.open(), pcdStatusOk) << c.what;
        std::vector<uint8_t> got;
        // The whole plane is asked for, so the first record's first segment, where much of the
        // damage lies, is sure to be needed.
        EXPECT_EQ(t.add(0, {0, 0, 263, 391}, got), c.want) << c.what;
    }
}

TEST(IpeAdd, RandomDamageNeverWritesOutsideTheRectangle) {
    // Bytes of the index and of a residual file changed at random: any
    // status may come back, but nothing is read or written out of bounds
    // (the sanitizer tree checks the reads) and the plane outside the
    // rectangle stays as it was.
    IpeOptions o;
    o.segWidth = 16;
    std::mt19937 rng(12);
    int added = 0;
    for (int round = 0; round < 60; ++round) {
        SmallTree t(o, 96, 64, 6);
        auto &ic = t.tree.file("64base/info.ic");
        auto &res = t.tree.file("64base/res000.ipr");
        // Between one and six bytes are changed, the first in the index, the next in the residual
        // file, and so on in turn. A round with a single change therefore damages just the index.
        for (int k = 0; k < 1 + round % 6; ++k) {
            auto &f = (k % 2 == 0) ? ic : res;
            f[rng() % f.size()] = uint8_t(rng());
        }
        // Rounds 3, 10, 17 and so on also cut the index at a random length, which may be zero.
        if (round % 7 == 3) ic.resize(rng() % ic.size());
        t.write();
        if (t.open() != pcdStatusOk) continue;
        // Top is at most 19 and bottom at least 30, left at most 29 and right at least 40, so the
        // rectangle is not empty, and it stays within 64 rows and 96 columns. Braces evaluate left
        // to right, which keeps the random sequence repeatable.
        PCDrect r{int16_t(rng() % 20), int16_t(rng() % 30), int16_t(30 + rng() % 34),
                  int16_t(40 + rng() % 56)};
        for (int p = 0; p < 3; ++p) {
            std::vector<uint8_t> got;
            // The comparison counts as 0 or 1, so added is the number of planes read without an
            // error.
            added += t.add(p, r, got, round % 3) == pcdStatusOk;
        }
    }
    EXPECT_GT(added, 0) << "some damage leaves the planes decodable";
}

TEST(IpeAdd, RegionOutsideTheRectangleReadsNoFile) {
    IpeOptions o;
    o.tilesAcross = o.tilesDown = 1;
    SmallTree t(o, 100, 60);
    t.write();
    ASSERT_EQ(t.open(), pcdStatusOk);
    // The index is already open and its records are in memory. Residual files are opened when a
    // segment is needed, so their absence shows whether one was.
    for (int i = 0; i < o.files; ++i)
        fs::remove(t.dir + "/64base/res" + std::to_string(1000 + i).substr(1) + ".ipr");
    // A plane for rows and columns past the picture's regions.
    std::vector<uint8_t> plane(40 * 40, 77);
    // The picture ends at row 60 and column 100. The first rectangle starts below it and the
    // second to the right, and at half size, from row 35 or column 55, they are still outside its
    // 30 by 50 chroma samples.
    for (PCDrect r : {PCDrect{70, 0, 110, 40}, PCDrect{0, 110, 40, 150}}) {
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(PCDReadIPE(t.ext.image, &r, plane.data(), 1, 40, int16_t(p)), pcdStatusOk);
        EXPECT_EQ(plane, std::vector<uint8_t>(40 * 40, 77));
    }
    // Each record reports the rectangle's rows, in its own units, as progress.
    PCDimageRec *img = imageRec(t.ext.image);
    img->progressProc = [](int16_t, int16_t, intptr_t) -> int16_t { return 0; };
    // Set well above the 61 rows reported below, so the count does not run into the total.
    img->progressTotal = 10000;
    img->progressDone = 0;
    // This is a global, so it is reset to keep the result apart from whatever ran before.
    pcdFirstProgress = 0;
    PCDrect below{70, 0, 110, 40};
    ASSERT_EQ(PCDReadIPE(t.ext.image, &below, plane.data(), 1, 40, 0), pcdStatusOk);
    // Rows are counted even though the region lies elsewhere: 110 - 70 gives 40.
    EXPECT_EQ(img->progressDone, 40);
    ASSERT_EQ(PCDReadIPE(t.ext.image, &below, plane.data(), 1, 40, 1), pcdStatusOk);
    // The count carries on from the call before. Rows 70 to 109 need chroma rows 35 to 55, the
    // last one because row 109 is odd and rounds up, and that makes 21.
    EXPECT_EQ(img->progressDone, 40 + 21) << "chroma rows 35 to 55";
    img->progressProc = nullptr;
    img->progressTotal = 0;
    // Overlapping the region needs the files.
    PCDrect inside{0, 0, 10, 10};
    // Shows that the files really are gone, and so that the successful reads above did without
    // them.
    EXPECT_EQ(PCDReadIPE(t.ext.image, &inside, plane.data(), 1, 40, 0), ENOENT);
}

TEST(IpeAdd, AbortStopsTheWork) {
    SmallTree t;
    t.write();
    ASSERT_EQ(t.open(), pcdStatusOk);
    int polls = 0;
    // A function pointer cannot carry captures, so the counter travels through abortArg. Returning
    // a non-zero value asks for the stop.
    imageRec(t.ext.image)->abortProc = [](intptr_t arg) -> int16_t {
        ++*reinterpret_cast<int *>(arg);
        return 1;
    };
    imageRec(t.ext.image)->abortArg = reinterpret_cast<intptr_t>(&polls);
    // Another global, reset so that the single poll expected below does not depend on earlier
    // tests.
    pcdLastTime = 0;
    std::vector<uint8_t> got;
    EXPECT_EQ(t.add(0, {0, 0, 263, 391}, got), pcdStatusAborted);
    // The first refusal must end the work at once. A second poll would mean that another segment
    // or record was started after it.
    EXPECT_EQ(polls, 1);
}

TEST(IpeAdd, SectorBufferIsNotTouched) {
    // The extension reads through a buffer of its own, so a pack's window
    // stays what it was.
    SmallTree t;
    t.write();
    ASSERT_EQ(t.open(), pcdStatusOk);
    std::vector<uint8_t> sec(kSecBufBytes, 0x3C);
    // A recognizable window is set up by hand: filled memory, a position and a count. All of it is
    // compared after the read except bufPtr.
    PCDimageRec *img = imageRec(t.ext.image);
    img->secBuf = sec.data();
    img->bufSector = 388;
    img->bufCount = 100;
    img->bufPtr = sec.data() + 8092;
    std::vector<uint8_t> got;
    ASSERT_EQ(t.add(0, {0, 0, 263, 391}, got), pcdStatusOk);
    EXPECT_EQ(sec, std::vector<uint8_t>(kSecBufBytes, 0x3C));
    EXPECT_EQ(img->bufSector, 388);
    EXPECT_EQ(img->bufCount, 100);
    // sec is declared after t and so is destroyed first. The pointers are cleared to keep the
    // image from holding freed memory while it is torn down.
    img->secBuf = nullptr;
    img->bufPtr = nullptr;
}

TEST(IpeAdd, DecodeTablesAreBuiltOncePerRecord) {
    SmallTree t;
    t.write();
    ASSERT_EQ(t.open(), pcdStatusOk);
    std::vector<uint8_t> got;
    ASSERT_EQ(t.add(1, {0, 0, 10, 10}, got), pcdStatusOk);
    const PCDipeRec *rec = t.ext.rec();
    for (int i = 0; i < rec->icrdCount; ++i) {
        // Just plane 1 was read, so records of the other components must have no table yet: tables
        // are built when a record is first needed, not on opening.
        EXPECT_EQ(rec->decodeTables[i] != nullptr, rec->icrd[i].component == 1) << "record " << i;
    }
    // The table format: (value, length) at entries F .. F | (0xFFFF >> L) of
    // each code, F its stored 16 bits (for the extension, stored bits past a
    // code's length start it later in its block; the pack's reader ignores
    // them).
    std::vector<uint8_t> table(131072, 0);
    // The first 2 means three entries. Each has its length less one, 16 stored bits and a value:
    // length 1 at 0x0000 for 5, length 3 at 0xA000 for -3, length 2 at 0xD000 for 9.
    const uint8_t stored[] = {2, 0, 0x00, 0x00, 5, 2, 0xA0, 0x00, uint8_t(-3), 1, 0xD0, 0x00, 9};
    for (bool fromStoredBits : {true, false}) {
        SCOPED_TRACE(fromStoredBits ? "extension" : "pack");
        // False means that the codes were accepted.
        EXPECT_FALSE(pcdParseCodes(stored, {16, 0, fromStoredBits}, table.data()));
        EXPECT_EQ(table[1], 1);
        EXPECT_EQ(table[2 * 0x7FFF], 5);
        EXPECT_EQ(table[2 * 0x7FFF + 1], 1);
        EXPECT_EQ(table[2 * 0xA000 + 1], 3);
        EXPECT_EQ(int8_t(table[2 * 0xBFFF]), -3);
        EXPECT_EQ(table[2 * 0xD000], 9);
        EXPECT_EQ(table[2 * 0xFFFF], 9);
        // With length 2 the stored 0xD000 has a bit set past the code. The extension fills 0xD000
        // to 0xFFFF and leaves 0xC000 empty, while the pack's reader drops that bit and fills from
        // 0xC000.
        EXPECT_EQ(table[2 * 0xC000 + 1], fromStoredBits ? 0 : 2) << "stored bits past the length";
    }
}

// A table whose code set has a hole: the extension's reader decodes the
// hole as value 0 of no bits, so the rest of that segment adds nothing (the
// pack's reader moves on by the longest code: DecodeValues tests it).
TEST(IpeAdd, CodeNoEntryCoversEndsItsSegment) {
    SmallTree t;
    auto &ic = t.tree.file("64base/info.ic");
    std::map<uint32_t, int> removed;  // table offset: the value that lost its code
    auto tableOf = [&](size_t record) { return get32(ic, t.tree.recordAt[record] + 18); };
    for (size_t i = 0; i < t.tree.regions.size(); ++i) {
        // Records may share a table. Each one is changed once, since a second pass would take away
        // another value's code and lose track of the first.
        if (t.tree.regions[i].component != 0 || removed.count(tableOf(i))) continue;
        // Points past the count byte at the first entry, which is why the count is read back as
        // e[-1]. An entry is 4 bytes: length, two bytes of code, value.
        uint8_t *e = &ic[tableOf(i) + 1];
        const int n = e[-1] + 1;
        ASSERT_GE(n, 3);
        // The shortest code goes to the most frequent value in Huffman coding and covers the
        // widest stretch of patterns, so its loss is the most likely to be met in the data.
        int a = 0;  // the shortest code before the last entry
        for (int k = 1; k < n - 1; ++k)
            if (e[4 * k] < e[4 * a]) a = k;
        removed[tableOf(i)] = int8_t(e[4 * a + 3]);
        // Length and code are copied but the value stays. Two entries now claim one code, and the
        // patterns of the old code belong to no entry.
        std::memcpy(&e[4 * a], &e[4 * (n - 1)], 3);  // the last entry's code, which wins
    }
    t.write();
    ASSERT_EQ(t.open(), pcdStatusOk);
    const int w = t.base.width;
    // Built by hand, because extendedRect knows nothing of the hole. It starts as the base, and
    // residuals are added up to the point where each segment breaks off.
    std::vector<uint8_t> want = planeOf(t.base, 0);
    for (size_t i = 0; i < t.tree.regions.size(); ++i) {
        const pcdtest::IpeRegion &g = t.tree.regions[i];
        if (g.component != 0) continue;
        for (int y = g.firstRow; y < g.firstRow + g.rows; ++y)
            for (int s = 0; s < g.width / g.segWidth; ++s) {
                // Reset for every row and segment: a segment holds one row of its width, and the
                // reader starts each at its own offset, so damage does not pass into the next.
                bool ended = false;
                const int end = g.firstCol + (s + 1) * g.segWidth;
                for (int x = g.firstCol + s * g.segWidth; x < end; ++x) {
                    const size_t at = size_t(y) * size_t(w) + size_t(x);
                    const int v = t.tree.residual[0][at];
                    // The flag is set before the addition is decided, so the sample whose code is
                    // gone receives nothing either, and neither does the rest of its segment.
                    ended = ended || v == removed[tableOf(i)];
                    if (!ended) want[at] = uint8_t(std::clamp(int(want[at]) + v, 0, 255));
                }
            }
    }
    std::vector<uint8_t> got;
    ASSERT_EQ(t.add(0, {0, 0, int16_t(t.base.height), int16_t(w)}, got), pcdStatusOk);
    EXPECT_EQ(got, want);
    EXPECT_NE(got, pcdtest::extendedRect(t.base, t.tree, 0, 0, 0, t.base.height, w))
        << "the hole was met";
}

// ------------------------------------------------------ packs with extensions

namespace {

using pcdtest::Pack;
using pcdtest::PackOptions;

// Packs shared by the program, each written on first use (writing them is
// the slow part).
const Pack &packOf(int highest, bool with64Base = false) {
    // References to map elements stay valid as others are added, so callers may hold the result.
    // It is const because later tests use the same pack, and each Disc writes a copy to damage or
    // extend.
    static std::map<std::pair<int, bool>, Pack> made;
    auto key = std::make_pair(highest, with64Base);
    auto it = made.find(key);
    if (it == made.end()) {
        PackOptions o;
        o.highest = highest;
        o.seed = 31;
        o.with64Base = with64Base;
        it = made.emplace(key, pcdtest::makeImagePack(o)).first;
    }
    return it->second;
}

// A disc folder: disc/images/img0001.pcd, its extension in disc/ipe/img0001.
struct Disc {
    TempDir tmp;
    std::string pack, ipeDir;
    explicit Disc(const Pack &p)
        : pack(tmp.path + "/disc/images/img0001.pcd"), ipeDir(tmp.path + "/disc/ipe/img0001") {
        fs::create_directories(tmp.path + "/disc/images");
        // The folder is made but left empty. A pack opened now has no extension until info() or a
        // tree writer has put info.ipe there.
        fs::create_directories(ipeDir);
        EXPECT_TRUE(pcdtest::writeFile(pack, p.bytes));
    }
    // Must run before the pack is opened, because the probe takes place inside PCDopen.
    void info(uint8_t mask) {
        std::vector<uint8_t> f(21, ' ');
        f[20] = mask;
        EXPECT_TRUE(pcdtest::writeFile(ipeDir + "/info.ipe", f));
    }
};

struct Opened {
    PCDimage image = nullptr;
    PCDstatus status;
    // If the open fails, image stays null and the destructor has nothing to close. Declared after
    // its Disc, an Opened is also closed before the folder is deleted.
    explicit Opened(const std::string &path) { status = PCDopen(path.c_str(), &image); }
    ~Opened() {
        if (image) PCDclose(image);
    }
    std::pair<int32_t, int16_t> count() const {
        // -1 is no possible answer, so an output left unwritten shows up in the comparison.
        int32_t mask = -1;
        int16_t n = -1;
        EXPECT_EQ(PCDgetCount(image, &mask, &n), pcdStatusOk);
        return {mask, n};
    }
};

}  // namespace

namespace {

struct Availability {
    int highest;
    uint8_t mask;  // byte 20 of info.ipe
    // Bit n stands for resolution n, and the count is the number of bits set: 126 is resolutions 1
    // to 6, six in all.
    int32_t wantMask;
    int16_t wantCount;
};

// PCDgetCount reports the documented mask, and a block request is refused
// exactly at the resolutions (4 to 6) that the mask does not offer.
void checkAvailability(const Availability &c) {
    Disc disc(packOf(c.highest));
    disc.info(c.mask);
    Opened img(disc.pack);
    ASSERT_EQ(img.status, pcdStatusOk);
    // Shows that info.ipe was found and accepted. Without this, a failed probe could pass for a
    // mask that offers nothing.
    ASSERT_NE(imageRec(img.image)->ipeState, nullptr);
    const std::string what =
        "highest " + std::to_string(c.highest) + " mask " + std::to_string(c.mask);
    EXPECT_EQ(img.count(), std::make_pair(c.wantMask, c.wantCount)) << what;
    ASSERT_EQ(PCDsetFormat(img.image, pcdFormatYCC), pcdStatusOk);
    for (int res = 4; res <= 6; ++res) {
        ASSERT_EQ(PCDsetResolution(img.image, res), pcdStatusOk);
        std::vector<uint8_t> buf(16 * 16 * 3);
        PCDrect r{0, 0, 16, 16};
        PCDstatus st = PCDgetBlock(img.image, &r, buf.data(), 16 * 3);
        bool offered = (c.wantMask >> res) & 1;
        // Just pcdStatusBadArgument counts as a refusal. Whether an offered block can be
        // delivered, and what is in it, is left to other tests.
        EXPECT_EQ(st == pcdStatusBadArgument, !offered)
            << what << " resolution " << res << " status " << st;
    }
}

}  // namespace

TEST(IpePack, CountAndBlockRequestsAgree) {
    // Bits 0x20, 0x40 and 0x80 stand for resolutions 6, 7 and 8, and they count only as an
    // unbroken run: 0xA0 lacks 7, so 8 is dropped and 126 remains. If the pack itself stops at 4
    // or 3, the run is broken below 6 and the extension adds nothing.
    const Availability cases[] = {
        {5, 0x20, 126, 6}, {5, 0x60, 254, 7}, {5, 0xE0, 510, 8}, {5, 0xA0, 126, 6},
        {4, 0x20, 30, 4},  {4, 0xE0, 30, 4},  {3, 0x20, 14, 3},  {3, 0x60, 14, 3},
    };
    for (const Availability &c : cases) checkAvailability(c);
}

// An information file that lists no 64Base: the count offers no
// extension resolution, so a 64Base request must be refused too.
TEST(IpePack, NoSixtyFourBaseWhenTheMaskLacksIt) {
    // 0x40 offers resolution 7 without 6, so it counts for as little as an empty mask, and 62
    // means resolutions 1 to 5.
    const Availability cases[] = {{5, 0x40, 62, 5}, {5, 0x00, 62, 5}};
    for (const Availability &c : cases) checkAvailability(c);
}

TEST(IpePack, WhereTheOpenLooks) {
    IpePathReset reset;
    const Pack &p = packOf(5);
    // By descriptor: never probes.
    {
        Disc disc(p);
        disc.info(0x20);
        // A descriptor carries no path from which a folder could be derived. It stays the
        // caller's, so it is closed here after PCDrefClose.
        int fd = ::open(disc.pack.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        PCDimage image = nullptr;
        ASSERT_EQ(PCDrefOpen(fd, &image), pcdStatusOk);
        EXPECT_EQ(imageRec(image)->ipeState, nullptr);
        PCDrefClose(image);
        ::close(fd);
    }
    // The process-wide path redirects; an empty one restores the derived place.
    {
        Disc disc(p);
        TempDir elsewhere;
        std::vector<uint8_t> f(21, ' ');
        f[20] = 0x60;
        // The process-wide path is a parent folder: the pack's name is still added to it.
        fs::create_directories(elsewhere.path + "/img0001");
        ASSERT_TRUE(pcdtest::writeFile(elsewhere.path + "/img0001/info.ipe", f));
        ASSERT_EQ(PCDsetIPEpath(elsewhere.path.c_str()), pcdStatusOk);
        {
            Opened img(disc.pack);
            ASSERT_EQ(img.status, pcdStatusOk);
            EXPECT_EQ(img.count(), std::make_pair(int32_t(254), int16_t(7)));
        }
        ASSERT_EQ(PCDsetIPEpath(""), pcdStatusOk);
        // The disc's own ipe folder has been empty all along, so once the redirection is gone the
        // pack's five resolutions are what is left.
        Opened img(disc.pack);
        EXPECT_EQ(imageRec(img.image)->ipeState, nullptr) << "no info.ipe at the derived place";
        EXPECT_EQ(img.count(), std::make_pair(int32_t(62), int16_t(5)));
    }
    // A damaged information file: the pack opens without the extension.
    for (size_t length : {size_t(0), size_t(20)}) {
        Disc disc(p);
        ASSERT_TRUE(
            pcdtest::writeFile(disc.ipeDir + "/info.ipe", std::vector<uint8_t>(length, 0x20)));
        Opened img(disc.pack);
        ASSERT_EQ(img.status, pcdStatusOk);
        EXPECT_EQ(imageRec(img.image)->ipeState, nullptr);
        EXPECT_EQ(img.count(), std::make_pair(int32_t(62), int16_t(5)));
    }
}

namespace {

// Every name below root upper-cased, the files given a ";1" version, as copies
// of discs made on other systems show them.
void upperCaseNames(const std::string &root) {
    // The paths are gathered before anything is renamed, since renaming entries during the walk
    // could make the iterator skip or repeat some.
    std::vector<fs::path> all;
    for (const auto &e : fs::recursive_directory_iterator(root)) all.push_back(e.path());
    // A path is longer than that of any folder above it, so sorting by length handles the contents
    // before their folder. The other way round, the stored paths would name folders that no longer
    // exist.
    std::sort(all.begin(), all.end(), [](const fs::path &a, const fs::path &b) {
        return a.string().size() > b.string().size();  // deepest first
    });
    for (const fs::path &p : all) {
        std::string name = p.filename().string();
        // toupper is defined for values of unsigned char and EOF, so a plain char, which may be
        // negative, is converted first.
        for (char &c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
        // Asked before the rename, while p still names the file.
        if (fs::is_regular_file(p)) name += ";1";
        fs::rename(p, p.parent_path() / name);
    }
}

// The residuals of plane 0 over a rectangle of the 64Base picture.
std::vector<uint8_t> addedResiduals(const std::string &pack) {
    Opened img(pack);
    EXPECT_EQ(img.status, pcdStatusOk);
    EXPECT_EQ(img.count(), std::make_pair(int32_t(126), int16_t(6)));
    EXPECT_EQ(PCDIPEopen(img.image, 6), pcdStatusOk);
    // Rows 1000 to 1047 and columns 2000 to 2063 make 48 rows of 64 samples. On flat 128 a changed
    // sample means that a residual was added.
    std::vector<uint8_t> plane(64 * 48, 128);
    PCDrect r{1000, 2000, 1048, 2064};
    EXPECT_EQ(PCDReadIPE(img.image, &r, plane.data(), 1, 64, 0), pcdStatusOk);
    return plane;
}

}  // namespace

// Copies whose names are upper case, with ";1" versions, keep their
// extension: each name is found whatever its case.
TEST(IpePack, UpperCaseCopiesKeepTheirExtension) {
    const Pack &p = packOf(5, true);
    Disc lower(p), upper(p);
    ASSERT_TRUE(pcdtest::writeIpeForPack(lower.pack, p, IpeOptions{}));
    ASSERT_TRUE(pcdtest::writeIpeForPack(upper.pack, p, IpeOptions{}));
    std::vector<uint8_t> want = addedResiduals(lower.pack);
    // Without this, two discs whose extension added nothing would count as equal.
    EXPECT_NE(want, std::vector<uint8_t>(want.size(), 128)) << "residuals were added";
    upperCaseNames(upper.tmp.path + "/disc");
    // Confirms that the renaming reached the deepest level. Otherwise the comparison could succeed
    // on names still in lower case.
    ASSERT_TRUE(fs::exists(upper.tmp.path + "/disc/IPE/IMG0001/64BASE/INFO.IC;1"));
    EXPECT_EQ(addedResiduals(upper.tmp.path + "/disc/IMAGES/IMG0001.PCD;1"), want);
}

// FIFOs where extension files are expected: nothing blocks; the probe goes
// without the extension, an index or a residual file is refused.
TEST(IpePack, FifosInTheTreeAreRefused) {
    const Pack &p = packOf(5, true);
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        Disc disc(p);
        ASSERT_TRUE(pcdtest::writeIpeForPack(disc.pack, p, IpeOptions{}));
        std::vector<std::string> files = {disc.ipeDir + (which == 0 ? "/info.ipe" : "/64base/info.ic")};
        if (which == 2) {  // every residual file
            files.clear();
            // The names are collected before any file is replaced, so the folder does not change
            // while it is being read. The index stays a normal file, since this round has to get
            // past opening it.
            for (const auto &e : fs::directory_iterator(disc.ipeDir + "/64base"))
                if (e.path().filename() != "info.ic") files.push_back(e.path().string());
        }
        for (const std::string &file : files) {
            // Opening a FIFO for reading normally waits until someone opens it for writing. No one
            // does here, so a plain open would hang the test rather than fail it.
            ASSERT_EQ(fs::remove(file), true) << file;
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        }
        Opened img(disc.pack);
        ASSERT_EQ(img.status, pcdStatusOk);
        if (which == 0) {
            EXPECT_EQ(imageRec(img.image)->ipeState, nullptr);
            continue;
        }
        PCDstatus st = PCDIPEopen(img.image, 6);
        if (which == 1) {
            EXPECT_EQ(st, pcdStatusUnsupported);
            continue;
        }
        ASSERT_EQ(st, pcdStatusOk);
        // Four rows across the full width of 6144 at the top of the picture, enough to need at
        // least one residual file.
        std::vector<uint8_t> plane(6144 * 4, 128);
        PCDrect r{0, 0, 4, 6144};
        EXPECT_EQ(PCDReadIPE(img.image, &r, plane.data(), 1, 6144, 0), pcdStatusUnsupported);
    }
}

TEST(IpePack, DamagedTreeLeavesThePackUsable) {
    const Pack &p = packOf(5);
    Disc disc(p);
    IpeOptions o;
    pcdtest::IpeTree tree = makeIpeTree(randomPlanes(300, 200, 4), o);
    auto &ic = tree.file("64base/info.ic");
    std::memcpy(ic.data(), "QUELM_DWS  ", 11);
    // 0x0300 is 768, below 785, so together with the signature above it the index is refused.
    put16(ic, 40, 0x0300);
    ASSERT_TRUE(pcdtest::writeIpeTree(disc.ipeDir, tree));
    Opened img(disc.pack);
    ASSERT_EQ(img.status, pcdStatusOk);
    EXPECT_EQ(PCDIPEopen(img.image, 6), pcdStatusBadFormat);
    // The count rests on the mask in info.ipe, which is sound here, so the refused index does not
    // take resolution 6 away from it.
    EXPECT_EQ(img.count(), std::make_pair(int32_t(126), int16_t(6)));
    std::vector<uint8_t> buf(64 * 64 * 3);
    ASSERT_EQ(PCDsetFormat(img.image, pcdFormatYCC), pcdStatusOk);
    ASSERT_EQ(PCDsetTransform(img.image, 0), pcdStatusOk);
    PCDrect r{0, 0, 64, 64};
    ASSERT_EQ(PCDgetBlock(img.image, &r, buf.data(), 64 * 3), pcdStatusOk);
    // No resolution was set, so the block comes from the default one, 3. The first of each pixel's
    // three bytes is plane 0.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            ASSERT_EQ(buf[size_t(y * 64 + x) * 3], p.reference[3].at(0, y, x)) << y << "," << x;
}

TEST(IpePack, SixtyFourBaseWithExtensionMatchesTheReference) {
    const Pack &p = packOf(5, true);
    const Planes &base = p.reference[6];
    ASSERT_EQ(base.width, 6144);
    Disc disc(p);
    IpeTree tree;
    ASSERT_TRUE(pcdtest::writeIpeForPack(disc.pack, p, IpeOptions{}, &tree));
    // Both sides are resolved first, so the comparison is between real folders and not spellings.
    EXPECT_EQ(fs::canonical(pcdtest::ipeDirFor(disc.pack)), fs::canonical(disc.ipeDir));
    Opened img(disc.pack);
    ASSERT_EQ(img.status, pcdStatusOk);
    ASSERT_EQ(PCDIPEopen(img.image, 6), pcdStatusOk);
    ASSERT_EQ(PCDsetResolution(img.image, 6), pcdStatusOk);
    ASSERT_EQ(PCDsetFormat(img.image, pcdFormatYCC), pcdStatusOk);
    ASSERT_EQ(PCDsetTransform(img.image, 0), pcdStatusOk);
    // Neighbouring planes are 1 byte apart and neighbouring pixels 3. The reads below depend on
    // this: they start at byte plane of the buffer with a pixel step of 3.
    ASSERT_EQ(PCDsetPlaneColumn(img.image, 1, 3), pcdStatusOk);

    // Rectangles first (a block request after extension reads must still be
    // right), then the whole picture.
    std::mt19937 rng(8);
    // One rectangle has an odd top and left, the other ends in the bottom right corner. The random
    // ones reach row 4089 and column 6139 at most, inside 4096 by 6144, and have at least one row
    // and one column.
    std::vector<PCDrect> rects = {{1, 3, 18, 40}, {4094, 6100, 4096, 6144}};
    for (int i = 0; i < 6; ++i) {
        int top = int(rng() % 4000), left = int(rng() % 6000);
        int bottom = top + 1 + int(rng() % 90), right = left + 1 + int(rng() % 140);
        rects.push_back({int16_t(top), int16_t(left), int16_t(bottom), int16_t(right)});
    }
    rects.push_back({0, 0, 4096, 6144});
    for (const PCDrect &r : rects) {
        const int h = r.bottom - r.top, w = r.right - r.left;
        std::vector<uint8_t> buf(size_t(h) * size_t(w) * 3);
        ASSERT_EQ(PCDgetBlock(img.image, &r, buf.data(), w * 3), pcdStatusOk);
        for (int plane = 0; plane < 3; ++plane) {
            std::vector<uint8_t> got(size_t(h) * size_t(w)), block(got.size());
            // Copied just before this plane's residuals are added. For planes 1 and 2 it therefore
            // also shows that adding to the earlier planes left their neighbours' bytes alone.
            for (size_t i = 0; i < got.size(); ++i) block[i] = buf[i * 3 + size_t(plane)];
            std::vector<uint8_t> want16;
            for (int y = r.top; y < r.bottom; ++y)
                for (int x = r.left; x < r.right; ++x) want16.push_back(base.at(plane, y, x));
            ASSERT_EQ(PCDReadIPE(img.image, &r, buf.data() + plane, 3, w * 3, int16_t(plane)),
                      pcdStatusOk);
            for (size_t i = 0; i < got.size(); ++i) got[i] = buf[i * 3 + size_t(plane)];
            const std::string at = "plane " + std::to_string(plane) + " rect " +
                                   std::to_string(r.top) + "," + std::to_string(r.left) + "-" +
                                   std::to_string(r.bottom) + "," + std::to_string(r.right);
            // EXPECT_TRUE on the comparison is enough: EXPECT_EQ would try to describe vectors
            // that hold 25 million samples for the whole picture.
            EXPECT_TRUE(block == want16) << "64Base block before the extension, " << at;
            EXPECT_TRUE(got ==
                        pcdtest::extendedRect(base, tree, plane, r.top, r.left, r.bottom, r.right))
                << at;
        }
    }
}

namespace {
// Links are followed again when a test ends, however it ends.
struct FollowLinksReset {
    ~FollowLinksReset() { PCDsetFollowLinks(1); }
};
}  // namespace

TEST(IpeOpen, LinksInsideTheFolderAreRefusedWhenNotFollowed) {
    // Each entry of the extension folder in turn a link to a copy kept
    // elsewhere: followed by default, refused after PCDsetFollowLinks(0).
    FollowLinksReset reset;
    for (const char *entry : {"64base", "64base/info.ic", "64base/res000.ipr"}) {
        for (uint8_t follow : {1, 0}) {
            SCOPED_TRACE(std::string(entry) + (follow ? " followed" : " refused"));
            SmallTree t;
            t.write();
            // The copy stays in the same temporary folder but outside the extension folder, so
            // rename does not have to cross file systems and the link leads out of the tree.
            const std::string at = t.dir + "/" + entry, kept = t.tmp.path + "/kept";
            ASSERT_EQ(std::rename(at.c_str(), kept.c_str()), 0);
            ASSERT_EQ(symlink(kept.c_str(), at.c_str()), 0);
            // Set before the tree is opened, as each step from PCDIPEinit onwards may meet the
            // link. The call names no image, so it holds for the whole process until it is
            // changed.
            ASSERT_EQ(PCDsetFollowLinks(follow), pcdStatusOk);
            PCDstatus st = t.open();
            std::vector<uint8_t> got;
            // A linked residual file is met only when its samples are read, so a successful open
            // is followed by the whole plane. The status of whichever step failed is what gets
            // judged.
            if (st == pcdStatusOk) st = t.add(0, PCDrect{0, 0, int16_t(t.base.height), int16_t(t.base.width)}, got);
            if (follow) EXPECT_EQ(st, pcdStatusOk);
            else EXPECT_NE(st, pcdStatusOk);
        }
    }
}
