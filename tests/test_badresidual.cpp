// Damaged residual data through whole block requests: every class of damage
// ends in a status (3000 for a lost line or an unusable table, 5 when the
// data ends early) or in wrong pixels, never in a crash, a hang or a read
// outside a buffer; line pointers before their section are mended.
#include <algorithm>
#include <functional>
#include <random>

#include "huffsupport.h"

namespace {

using hufftest::OpenPack;
using pcdtest::Pack;

// The pack is built on the first call and kept for the whole run, so every case shares it. It is
// handed out const, and check() damages only a copy of its bytes; changing the pack itself would
// carry damage from one case into the next.
const Pack &intact() {
    static Pack *p = [] {
        pcdtest::PackOptions o;
        o.with64Base = false;
        o.seed = 9;
        return new Pack(pcdtest::makeImagePack(o));
    }();
    return *p;
}

// When no line matches, the test is marked as failed but goes on with the first line, so the
// returned reference stays valid and the damage then lands on the wrong line.
const pcdtest::LineLocation &line16(const Pack &p, int type, int row) {
    for (const auto &l : p.lines16Base)
        if (l.type == type && l.row == row) return l;
    ADD_FAILURE() << "no such line";
    return p.lines16Base.front();
}

// Rounds down to the byte that holds the bit, so bit 19 gives byte 2. A line may start in the
// middle of that byte.
size_t byteOf(uint64_t bit) { return size_t(bit / 8); }

struct Damage {
    const char *name;
    std::function<void(std::vector<uint8_t> &, const Pack &)> apply;
    int res;
    // The order is top, left, bottom, right, with bottom and right exclusive: {8, 0, 20, 200} asks
    // for rows 8 to 19 and columns 0 to 199.
    PCDrect rect;                   // in stored orientation; bottom 0: whole picture
    std::vector<PCDstatus> allowed;  // the first is expected when exact is set
    bool exact;                      // the pixels must still be right
    // Format 10 is compared in one plane and format 12 in three. The cases that damage only chroma
    // narrow the list to 12.
    std::vector<int> formats = {12, 10};
};

void check(const Damage &d) {
    SCOPED_TRACE(d.name);
    const Pack &p = intact();
    std::vector<uint8_t> bytes = p.bytes;
    d.apply(bytes, p);
    OpenPack open(p, bytes);
    ASSERT_EQ(open.openStatus, pcdStatusOk);
    for (int format : d.formats) {
        pcdtest::Planes got;
        const PCDrect *rect = d.rect.bottom ? &d.rect : nullptr;
        PCDstatus st = open.get(d.res, rect, format, &got);
        EXPECT_NE(std::find(d.allowed.begin(), d.allowed.end(), st), d.allowed.end())
            << "status " << st << " format " << format;
        if (d.exact) {
            EXPECT_EQ(st, pcdStatusOk);
            PCDrect all{0, 0, int16_t(got.height), int16_t(got.width)};
            EXPECT_EQ(hufftest::compareRect(got, p.reference[d.res], rect ? *rect : all,
                                            format == 10 ? 1 : 3),
                      "");
        }
        // Lines decoded one at a time: the same status and the same bytes as
        // with the next line decoded beside each (pcdDecodeAhead).
        pcdAllowLinesAhead(false);
        pcdtest::Planes alone;
        const PCDstatus stAlone = open.get(d.res, rect, format, &alone);
        pcdAllowLinesAhead(true);
        EXPECT_EQ(stAlone, st) << "format " << format;
        EXPECT_TRUE(alone.y == got.y && alone.c1 == got.c1 && alone.c2 == got.c2)
            << "format " << format;
    }
    // The image stays usable after a failed request.
    pcdtest::Planes base;
    EXPECT_EQ(open.get(3, nullptr, 12, &base), pcdStatusOk);
}

const PCDstatus kOk = pcdStatusOk, kBad = pcdStatusBadFormat, kEnd = pcdStatusEndOfFile;

TEST(DamagedResidualSection, TruncatedZeroedOrBroken) {
    const Damage cases[] = {
        {"16Base section truncated inside a line",
         [](auto &b, const Pack &p) { pcdtest::truncateAt(b, byteOf(line16(p, 0, 1040).syncBit) + 700); },
         5, {1024, 0, 1056, 3072}, {kEnd}, false},
        {"4Base section truncated inside a line",
         [](auto &b, const Pack &p) { pcdtest::truncateAt(b, byteOf(p.lines4Base[500].headerBit) + 40); },
         4, {480, 0, 520, 1536}, {kEnd}, false},
        {"16Base lines zeroed to the end of the file",
         [](auto &b, const Pack &p) {
             size_t from = byteOf(p.lines16Base.front().syncBit);
             std::fill(b.begin() + from, b.end(), 0);
         },
         5, {100, 64, 140, 700}, {kEnd}, false},
        {"4Base lines zeroed",
         [](auto &b, const Pack &p) {
             std::fill(b.begin() + byteOf(p.lines4Base.front().syncBit),
                       b.begin() + byteOf(p.closing4Base.endBit), 0);
         },
         4, {0, 0, 16, 1536}, {kOk, kBad, kEnd}, false},
        {"a 4Base sync broken", [](auto &b, const Pack &p) { pcdtest::breakLineSync(b, p.lines4Base[20]); },
         4, {16, 0, 32, 100}, {kBad}, false},
        // The line search ahead finds the line after the broken one, the
        // search from the line's end a later one.
        {"a 16Base luminance sync broken",
         [](auto &b, const Pack &p) { pcdtest::breakLineSync(b, line16(p, 0, 21)); }, 5,
         {16, 0, 40, 3072}, {kOk, kBad, kEnd}, false},
        // The search ahead takes a false sync inside the codes for the next
        // line; the search from the line's end finds the real one.
        {"a false sync and header of the next row inside a luminance line",
         [](auto &b, const Pack &p) {
             pcdtest::LineLocation fake = line16(p, 0, 30);
             fake.headerBit += 16 + 240;
             for (uint64_t k = fake.headerBit - 24; k < fake.headerBit; k++) {
                 const uint8_t mask = uint8_t(0x80u >> (k % 8));
                 b[byteOf(k)] = k + 1 < fake.headerBit ? uint8_t(b[byteOf(k)] | mask)
                                                       : uint8_t(b[byteOf(k)] & ~mask);
             }
             pcdtest::setLineHeader(b, fake, 0, 31);
         },
         5, {28, 0, 40, 3072}, {kOk, kBad, kEnd}, false},
        {"a 16Base luminance header names another row",
         [](auto &b, const Pack &p) { pcdtest::setLineHeader(b, line16(p, 0, 10), 0, 4000); }, 5,
         {8, 0, 16, 3072}, {kBad}, false},
        {"a 16Base chroma header names a luminance line",
         [](auto &b, const Pack &p) { pcdtest::setLineHeader(b, line16(p, 2, 12), 0, 12); }, 5,
         {8, 0, 20, 200}, {kBad}, false, {12}},
        {"random bytes inside the codes",
         [](auto &b, const Pack &p) {
             std::mt19937 rng(5);
             for (const auto &l : p.lines16Base) {
                 if (l.row % 97 != 3) continue;
                 size_t from = byteOf(l.headerBit) + 4, to = byteOf(l.endBit) - 4;
                 for (size_t i = from; i < to; i += 1 + rng() % 40) b[i] = uint8_t(rng());
             }
         },
         5, {0, 0, 400, 3072}, {kOk, kBad, kEnd}, false},
    };
    for (const Damage &d : cases) check(d);
}

TEST(DamagedLinePointers, BeforeTheSectionMendedPastTheEndReported) {
    // Writes n pointers of two bytes each, high byte first, from byte offset at. 0x3000 becomes
    // the bytes 0x30, 0x00.
    auto fillLpt = [](std::vector<uint8_t> &b, size_t at, size_t n, uint16_t v) {
        for (size_t i = 0; i < n; i++) b[at + 2 * i] = uint8_t(v >> 8), b[at + 2 * i + 1] = uint8_t(v);
    };
    const Damage cases[] = {
        // Stored 0xFF00 wraps to a sector before the section: the search
        // starts at the section instead and finds every line.
        {"4Base entries before the section",
         [&](auto &b, const Pack &) { fillLpt(b, 792576, 256, 0xFF00); }, 4, {600, 7, 640, 300},
         {kOk}, true},
        {"16Base entries before the section",
         [&](auto &b, const Pack &p) { fillLpt(b, size_t(p.start16BaseFile + 10) * 2048, 2048, 0xFF00); },
         5, {32, 5, 64, 90}, {kOk}, true},
        {"4Base entries past the end of the file",
         [&](auto &b, const Pack &) { fillLpt(b, 792576, 256, 0x3000); }, 4, {40, 0, 48, 64},
         {kEnd}, false},
        {"4Base entries beyond signed 16-bit sectors",
         [&](auto &b, const Pack &) { fillLpt(b, 792576, 256, 0x9000); }, 4, {40, 0, 48, 64},
         {kEnd}, false},
        {"16Base entries past the end of the file",
         [&](auto &b, const Pack &p) { fillLpt(b, size_t(p.start16BaseFile + 10) * 2048, 2048, 0x2000); },
         5, {40, 0, 48, 64}, {kEnd}, false},
    };
    for (const Damage &d : cases) check(d);
}

TEST(DamagedTables, RefusedWithAStatus) {
    // The 2048 line pointers of 16Base take 4096 bytes, two sectors, from sector 10 of the
    // section, so the tables begin at its sector 12.
    auto table16 = [](const Pack &p) { return size_t(p.start16BaseFile + 12) * 2048; };
    const Damage cases[] = {
        {"4Base code longer than 16 bits", [](auto &b, const Pack &) { b[794624 + 1] = 19; }, 4,
         {0, 0, 8, 8}, {kBad}, false},
        {"16Base chroma 2 code longer than 16 bits",
         [&](auto &b, const Pack &p) {
             // The 16Base tables are stored back to back, so skipping the sizes of tables 1 and 2
             // lands on the one for chroma 2.
             size_t at = table16(p) + p.storedTables[1].size() + p.storedTables[2].size();
             // A table is a count byte followed by entries of four bytes that start with the code
             // length. This is the length in the fourth entry, at offset 13.
             b[at + 1 + 4 * 3] = 200;
         },
         5, {0, 0, 16, 16}, {kBad}, false, {12}},
        {"4Base table count byte runs past the file",
         [](auto &b, const Pack &) {
             // At four bytes an entry, this count claims more than 1000 bytes, while the file now
             // ends 600 bytes after the start of the table.
             b[794624] = 255;
             pcdtest::truncateAt(b, 794624 + 600);
         },
         4, {0, 0, 8, 8}, {kEnd}, false},
        {"16Base tables zeroed: one-code tables, wrong pixels",
         [&](auto &b, const Pack &p) { std::fill(b.begin() + table16(p), b.begin() + table16(p) + 2048, 0); },
         5, {0, 0, 16, 64}, {kOk, kBad, kEnd}, false},
        {"start of 16Base beyond the file",
         [](auto &b, const Pack &) { b[2048 + 1539] = 0x70, b[2048 + 1540] = 0, b[2048 + 1541] = 0x71; },
         5, {0, 0, 16, 64}, {kEnd}, false},
    };
    for (const Damage &d : cases) check(d);
}

TEST(HugeFile, StopsAtTheLastAddressableSector) {
    // The 16Base section moved to just below sector 32768 (its line pointers
    // are relative, so they stay right): it runs past what signed 16-bit
    // sector numbers can name.
    const Pack &p = intact();
    const size_t from = size_t(p.start16BaseFile) * 2048;
    // From sector 32700 only 68 sectors remain up to 32767, the largest signed 16-bit number. The
    // end moves by the same distance as the start, which keeps the length of the section.
    const uint16_t start = 32700, end = uint16_t(start + p.end16BaseFile - p.start16BaseFile);
    std::vector<uint8_t> bytes(p.bytes.begin(), p.bytes.begin() + from);
    bytes.resize(size_t(start) * 2048, 0);
    bytes.insert(bytes.end(), p.bytes.begin() + from, p.bytes.end());
    // Start and end lie side by side in the second sector, high byte first, so 32700 is written as
    // 0x7F, 0xBC. They must agree with where the section was just placed.
    pcdtest::overwrite(bytes, 2048 + 1539,
                       {uint8_t(start >> 8), uint8_t(start), uint8_t(end >> 8), uint8_t(end)});
    OpenPack open(p, bytes);
    ASSERT_EQ(open.openStatus, pcdStatusOk);
    pcdtest::Planes got;
    PCDrect top{0, 0, 8, 3072};
    EXPECT_EQ(open.get(5, &top, 12, &got), pcdStatusOk);
    EXPECT_EQ(hufftest::compareRect(got, p.reference[5], top, 3), "");
    // The first rows lie within the addressable sectors, but row 1600 is far beyond them. The
    // status must be end of file although the bytes are present in the file.
    PCDrect low{1600, 0, 1608, 64};
    EXPECT_EQ(open.get(5, &low, 12, &got), pcdStatusEndOfFile);
    PCDrect whole{0, 0, 2048, 3072};
    EXPECT_EQ(open.get(5, &whole, 10, &got), pcdStatusEndOfFile);
}

}  // namespace
