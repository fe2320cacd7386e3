// Bad-input catalogue: writer packs damaged one class at a time (cut at
// every section, sections moved, lines out of order or without their sync,
// line pointers past their lines), each ending in a clear status, the
// pixels before the damage still exact, and nothing leaked or read outside
// a buffer (the sanitizer tree checks that). Classes that other programs
// already cover are listed in docs/robustness.md with their tests.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "huffsupport.h"

namespace {

using hufftest::OpenPack;
using pcdtest::Pack;

// One pack per highest stored resolution (3, 4, 5), written once for the
// program; 6 names a 16Base pack whose sector numbers are interleaved, one
// image sector in groups of three.
constexpr int kInterleaved = 6;
const Pack &packOf(int highest) {
    static Pack *packs[7] = {};
    if (packs[highest] == nullptr) {
        pcdtest::PackOptions o;
        o.highest = highest == kInterleaved ? 5 : highest;
        o.interleaveImage = highest == kInterleaved ? 1 : 0;
        o.interleaveOther = highest == kInterleaved ? 2 : 0;
        o.with64Base = false;
        o.seed = uint32_t(20 + highest);
        packs[highest] = new Pack(pcdtest::makeImagePack(o));
    }
    return *packs[highest];
}

size_t byteOf(uint64_t bit) { return size_t(bit / 8); }
constexpr size_t kSector = 2048;
constexpr size_t kIpi = kSector;  // the information sector is sector 1

const pcdtest::LineLocation &line16(const Pack &p, int type, int row) {
    for (const auto &l : p.lines16Base)
        if (l.type == type && l.row == row) return l;
    ADD_FAILURE() << "no 16Base line of type " << type << " row " << row;
    return p.lines16Base.front();
}

// A request in stored orientation and the status it must end with; the
// pixels of a successful request must equal the reference.
struct Request {
    int res;
    PCDrect rect;
    PCDstatus want;
    std::vector<int> formats = {12, 10};
};

// Rows [top, bottom) of resolution res, 64 columns from the left.
Request rows(int res, int top, int bottom, PCDstatus want, std::vector<int> formats = {12, 10}) {
    return {res, {int16_t(top), 0, int16_t(bottom), 64}, want, std::move(formats)};
}
// The last eight rows of resolution res.
Request lastRows(int res, PCDstatus want, std::vector<int> formats = {12, 10}) {
    int h = pcdtest::resHeight(res);
    return rows(res, h - 8, h, want, std::move(formats));
}

struct BadPack {
    const char *name;
    int highest;  // the intact pack it starts from
    std::function<void(std::vector<uint8_t> &, const Pack &)> damage;
    PCDstatus open;
    std::vector<Request> requests;
};

void check(const BadPack &c) {
    SCOPED_TRACE(c.name);
    const Pack &p = packOf(c.highest);
    std::vector<uint8_t> bytes = p.bytes;
    c.damage(bytes, p);
    OpenPack open(p, bytes);
    ASSERT_EQ(open.openStatus, c.open);
    if (c.open != pcdStatusOk) {
        EXPECT_EQ(open.image, nullptr);
        return;
    }
    for (const Request &r : c.requests) {
        for (int format : r.formats) {
            SCOPED_TRACE(testing::Message() << "resolution " << r.res << " rows " << r.rect.top
                                            << ".." << r.rect.bottom << " format " << format);
            pcdtest::Planes got;
            PCDstatus st = open.get(r.res, &r.rect, format, &got);
            EXPECT_EQ(st, r.want);
            if (st == pcdStatusOk && r.want == pcdStatusOk) {
                EXPECT_EQ(hufftest::compareRect(got, p.reference[r.res], r.rect, format == 10 ? 1 : 3), "");
            }
        }
    }
}

// A pack in a disc folder with an extension information file that offers
// 64Base, so that block requests reach 64Base (16Base interpolated).
struct DiscPack {
    pcdtest::TempDir tmp;
    PCDimage image = nullptr;
    PCDstatus openStatus = -1;
    explicit DiscPack(const std::vector<uint8_t> &bytes) {
        const std::string images = tmp.path + "/disc/images", ipe = tmp.path + "/disc/ipe/img0001";
        std::filesystem::create_directories(images);
        std::filesystem::create_directories(ipe);
        std::vector<uint8_t> info(21, ' ');
        info[20] = 0x20;
        EXPECT_TRUE(pcdtest::writeFile(ipe + "/info.ipe", info));
        EXPECT_TRUE(pcdtest::writeFile(images + "/img0001.pcd", bytes));
        openStatus = PCDopen((images + "/img0001.pcd").c_str(), &image);
    }
    ~DiscPack() {
        if (image) PCDclose(image);
    }
};

const PCDstatus kOk = pcdStatusOk, kBad = pcdStatusBadFormat, kEnd = pcdStatusEndOfFile;

void cut(std::vector<uint8_t> &b, size_t at) { pcdtest::truncateAt(b, at); }

// A 16Base pack cut at or inside every section: what lies before the cut
// is delivered exactly, what needs the missing bytes ends with 5.
TEST(TruncatedPack, EverySectionEndsWithEndOfFile) {
    const size_t base16 = 4 * kSector, base4 = 23 * kSector, base = 96 * kSector;
    const size_t lpt4 = 387 * kSector, table4 = 388 * kSector;
    auto start16 = [](const Pack &p) { return size_t(p.start16BaseFile) * kSector; };
    const BadPack cases[] = {
        {"inside the information sector", 5, [](auto &b, const Pack &) { cut(b, kIpi + 1000); },
         kBad, {}},
        {"after the information sector", 5, [](auto &b, const Pack &) { cut(b, kIpi + kSector); },
         kOk, {rows(1, 0, 8, kEnd), rows(3, 0, 8, kEnd), rows(5, 0, 8, kEnd)}},
        {"inside Base/16", 5, [&](auto &b, const Pack &) { cut(b, base16 + 36864 / 2); }, kOk,
         {rows(1, 0, 8, kOk), lastRows(1, kEnd), rows(2, 0, 8, kEnd)}},
        {"after Base/16", 5, [&](auto &b, const Pack &) { cut(b, base16 + 36864); }, kOk,
         {lastRows(1, kOk), rows(2, 0, 8, kEnd)}},
        {"inside Base/4", 5, [&](auto &b, const Pack &) { cut(b, base4 + 147456 / 2); }, kOk,
         {rows(2, 0, 8, kOk), lastRows(2, kEnd), rows(3, 0, 8, kEnd)}},
        {"inside Base", 5, [&](auto &b, const Pack &) { cut(b, base + 589824 / 2); }, kOk,
         {rows(3, 0, 8, kOk), lastRows(3, kEnd), rows(4, 0, 8, kEnd), rows(5, 0, 8, kEnd)}},
        {"after Base", 5, [&](auto &b, const Pack &) { cut(b, base + 589824); }, kOk,
         {lastRows(3, kOk), rows(4, 0, 8, kEnd), rows(5, 0, 8, kEnd)}},
        {"inside the 4Base line pointers", 5, [&](auto &b, const Pack &) { cut(b, lpt4 + 100); },
         kOk, {rows(4, 0, 8, kEnd)}},
        {"inside the 4Base table", 5, [&](auto &b, const Pack &) { cut(b, table4 + 10); }, kOk,
         {rows(4, 0, 8, kEnd)}},
        {"before the first 4Base line", 5,
         [](auto &b, const Pack &p) { cut(b, byteOf(p.lines4Base.front().syncBit)); }, kOk,
         {rows(4, 0, 8, kEnd), rows(5, 0, 8, kEnd)}},
        {"inside the 4Base lines", 5,
         [](auto &b, const Pack &p) { cut(b, byteOf(p.lines4Base[512].syncBit) + 100); }, kOk,
         {rows(4, 0, 8, kOk), rows(4, 500, 508, kOk), lastRows(4, kEnd)}},
        {"at the 16Base section", 5, [&](auto &b, const Pack &p) { cut(b, start16(p)); }, kOk,
         {lastRows(4, kOk), rows(5, 0, 8, kEnd)}},
        {"inside the 16Base line pointers", 5,
         [&](auto &b, const Pack &p) { cut(b, start16(p) + 10 * kSector + 100); }, kOk,
         {lastRows(4, kOk), rows(5, 0, 8, kEnd)}},
        {"inside the 16Base tables", 5,
         [&](auto &b, const Pack &p) { cut(b, start16(p) + 12 * kSector + 30); }, kOk,
         {rows(5, 0, 8, kEnd)}},
        {"inside the 16Base lines", 5,
         [](auto &b, const Pack &p) { cut(b, byteOf(p.lines16Base[p.lines16Base.size() / 2].syncBit)); },
         kOk, {rows(5, 0, 8, kOk), lastRows(5, kEnd)}},
        {"an interleaved pack inside its 4Base lines", kInterleaved,
         [](auto &b, const Pack &p) { cut(b, byteOf(p.lines4Base[300].syncBit) + 9); }, kOk,
         {rows(4, 0, 8, kOk), lastRows(4, kEnd), rows(5, 0, 8, kEnd)}},
        {"an interleaved pack inside its 16Base lines", kInterleaved,
         [](auto &b, const Pack &p) { cut(b, byteOf(p.lines16Base[3000].headerBit)); }, kOk,
         {rows(5, 0, 8, kOk), lastRows(5, kEnd), lastRows(4, kOk)}},
        {"a 4Base pack inside its 4Base lines", 4,
         [](auto &b, const Pack &p) { cut(b, byteOf(p.lines4Base[700].headerBit)); }, kOk,
         {rows(4, 0, 8, kOk), lastRows(4, kEnd)}},
    };
    for (const BadPack &c : cases) check(c);
}

// Section facts of the information sector that name places the file does
// not hold, or hold something else.
TEST(MisplacedSections, RefusedOrEndedWithAStatus) {
    auto put16 = [](std::vector<uint8_t> &b, size_t at, uint16_t v) {
        pcdtest::overwrite(b, at, {uint8_t(v >> 8), uint8_t(v)});
    };
    const size_t start16 = kIpi + 1539, end16 = kIpi + 1541, attributes = kIpi + 1538,
                 interleave = kIpi + 1545;
    const BadPack cases[] = {
        {"16Base start 0", 5, [&](auto &b, const Pack &) { put16(b, start16, 0); }, kOk,
         {lastRows(4, kOk), rows(5, 0, 8, kBad)}},
        {"16Base end 0", 5, [&](auto &b, const Pack &) { put16(b, end16, 0); }, kOk,
         {lastRows(4, kOk), rows(5, 0, 8, kBad)}},
        {"16Base start at the information sector", 5,
         [&](auto &b, const Pack &) { put16(b, start16, 1); }, kOk,
         {lastRows(4, kOk), rows(5, 0, 8, kBad, {12})}},
        {"16Base start inside the 4Base lines", 5,
         [&](auto &b, const Pack &) { put16(b, start16, 400); }, kOk,
         {lastRows(4, kOk), rows(5, 0, 8, kBad, {12})}},
        {"highest resolution 16Base claimed by a Base pack", 3,
         [&](auto &b, const Pack &) { b[attributes] |= 0x08; }, kOk,
         {lastRows(3, kOk), rows(4, 0, 8, kEnd), rows(5, 0, 8, kEnd)}},
        {"highest resolution 16Base claimed by a 4Base pack", 4,
         [&](auto &b, const Pack &) { b[attributes] = uint8_t((b[attributes] & ~0x0C) | 0x08); },
         kOk, {lastRows(4, kOk), rows(5, 0, 8, kBad)}},
        {"interleave claimed by a plain pack", 5,
         [&](auto &b, const Pack &) { b[interleave] = 0x11; }, kOk,
         {lastRows(3, kOk), rows(4, 0, 8, kOk), rows(5, 0, 8, kBad, {12})}},
    };
    for (const BadPack &c : cases) check(c);
}

// Coded lines whose order or sync is damaged: the search reports 3000 for
// a line it cannot find; a chroma-only fault leaves luminance requests exact.
TEST(DamagedLines, OutOfOrderOrWithoutSync) {
    auto swapRows = [](std::vector<uint8_t> &b, const pcdtest::LineLocation &a,
                       const pcdtest::LineLocation &c) {
        pcdtest::setLineHeader(b, a, a.type, c.row);
        pcdtest::setLineHeader(b, c, c.type, a.row);
    };
    const BadPack cases[] = {
        {"4Base rows 40 and 41 swapped", 5,
         [&](auto &b, const Pack &p) { swapRows(b, p.lines4Base[40], p.lines4Base[41]); }, kOk,
         {rows(4, 36, 48, kBad), rows(4, 0, 8, kOk), rows(4, 44, 52, kOk)}},
        {"16Base luminance rows 20 and 21 swapped", 5,
         [&](auto &b, const Pack &p) { swapRows(b, line16(p, 0, 20), line16(p, 0, 21)); }, kOk,
         {rows(5, 16, 32, kBad), rows(5, 0, 8, kOk)}},
        {"16Base chroma rows 20 and 22 swapped", 5,
         [&](auto &b, const Pack &p) { swapRows(b, line16(p, 2, 20), line16(p, 2, 22)); }, kOk,
         {rows(5, 16, 32, kBad, {12}), rows(5, 16, 32, kOk, {10})}},
        {"16Base luminance line of the unused type 1", 5,
         [&](auto &b, const Pack &p) { pcdtest::setLineHeader(b, line16(p, 0, 20), 1, 20); }, kOk,
         {rows(5, 16, 32, kBad, {10})}},
        {"16Base luminance sync lost", 5,
         [&](auto &b, const Pack &p) { pcdtest::breakLineSync(b, line16(p, 0, 30)); }, kOk,
         {rows(5, 24, 40, kBad), rows(5, 0, 8, kOk)}},
        {"16Base chroma 2 sync lost", 5,
         [&](auto &b, const Pack &p) { pcdtest::breakLineSync(b, line16(p, 3, 30)); }, kOk,
         {rows(5, 24, 40, kBad, {12}), rows(5, 24, 40, kOk, {10})}},
        {"last 4Base line's sync lost", 5,
         [&](auto &b, const Pack &p) { pcdtest::breakLineSync(b, p.lines4Base.back()); }, kOk,
         {lastRows(4, kBad), rows(4, 1000, 1008, kOk)}},
        {"closing 4Base sync lost", 5,
         [&](auto &b, const Pack &p) { pcdtest::breakLineSync(b, p.closing4Base); }, kOk,
         {lastRows(4, kOk)}},
        {"every 16Base sync lost but the closing one", 5,
         [&](auto &b, const Pack &p) {
             for (const auto &l : p.lines16Base) pcdtest::breakLineSync(b, l);
         },
         kOk, {rows(5, 0, 8, kEnd, {12}), rows(5, 0, 8, kBad, {10}), lastRows(4, kOk)}},
        {"every 16Base sync lost", 5,
         [&](auto &b, const Pack &p) {
             for (const auto &l : p.lines16Base) pcdtest::breakLineSync(b, l);
             pcdtest::breakLineSync(b, p.closing16Base);
         },
         kOk, {rows(5, 0, 8, kEnd), lastRows(5, kEnd, {10})}},
    };
    for (const BadPack &c : cases) check(c);
}

// Line pointers that name a sector after the line they stand for: the
// search meets a higher row first and gives up with 3000.
TEST(DamagedLinePointers, PastTheirLines) {
    auto entry = [](std::vector<uint8_t> &b, size_t at, uint16_t v) {
        pcdtest::overwrite(b, at, {uint8_t(v >> 8), uint8_t(v)});
    };
    const size_t lpt4 = 387 * kSector;
    const BadPack cases[] = {
        {"4Base rows 0-3 point at row 500", 5,
         [&](auto &b, const Pack &p) { entry(b, lpt4, p.lpt4Base[125]); }, kOk,
         {rows(4, 0, 8, kBad), rows(4, 8, 16, kOk)}},
        {"16Base row 100 points at row 900", 5,
         [&](auto &b, const Pack &p) {
             entry(b, size_t(p.start16BaseFile + 10) * kSector + 2 * 100, p.lpt16Base[900]);
         },
         kOk, {rows(5, 100, 108, kBad, {10}), rows(5, 102, 110, kOk, {10}), rows(5, 0, 8, kOk)}},
    };
    for (const BadPack &c : cases) check(c);
}

// Random bytes written over the residual sections (line pointers, tables,
// coded lines): whatever the status, it is one of the three the decoder
// gives for damaged data, and no byte outside the delivered rectangle (row
// padding, the bytes between wide pixels and guards around the buffer
// included) is written. Large and full-width rectangles, 64Base, every
// transform and buffer layout and the 16Base chroma on 4Base reach paths the
// small requests of the fuzzers do not.
TEST(RandomDamage, ResidualSectionsNeverWriteOutsideTheRectangle) {
    const Pack &p = packOf(5);
    std::mt19937 rng(77);
    const size_t from = 387 * kSector, to = p.bytes.size();
    constexpr size_t kGuard = 64;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        std::vector<uint8_t> bytes = p.bytes;
        const int hits = 1 + int(rng() % 40);
        for (int i = 0; i < hits; ++i) {
            size_t at = from + rng() % (to - from);
            size_t n = 1 + rng() % 16;
            for (size_t k = at; k < at + n && k < to; ++k) bytes[k] = uint8_t(rng());
        }
        DiscPack open(bytes);
        ASSERT_EQ(open.openStatus, kOk);
        for (int request = 0; request < 3; ++request) {
            const int res = 4 + int(rng() % 3);
            const int transform = int(rng() % 8);
            const int format = rng() % 2 ? 10 : 12;
            Use16CResidOn4Base = uint8_t(rng() % 2);
            PCDsetResolution(open.image, res);
            PCDsetFormat(open.image, format);
            PCDsetTransform(open.image, transform);
            PCDrect size;
            ASSERT_EQ(PCDgetSize(open.image, &size), kOk);
            const int w = 1 + int(rng() % size.right), h = 1 + int(rng() % 200);
            const int left = int(rng() % (size.right - w + 1)), top = int(rng() % (size.bottom - h + 1));
            const PCDrect rect{int16_t(top), int16_t(left), int16_t(top + h), int16_t(left + w)};
            // Layouts: interleaved, planes one after the other, wide pixels;
            // rows padded.
            const int channels = format == 10 ? 1 : 3;
            const int layout = int(rng() % 3);
            const int16_t column = int16_t(layout == 1 ? 1 : layout == 2 ? 4 : channels);
            const int32_t rowBytes = w * column + 5;
            const int32_t plane = layout == 1 ? rowBytes * h : 1;
            PCDsetPlaneColumn(open.image, plane, column);
            const size_t span = size_t(rowBytes) * h + size_t(plane) * (channels - 1);
            std::vector<uint8_t> buf(2 * kGuard + span, 0xC3);
            std::vector<bool> pixel(buf.size(), false);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int k = 0; k < channels; ++k)
                        pixel[kGuard + size_t(y) * rowBytes + size_t(x) * column + size_t(k) * plane] = true;
            const PCDstatus st = PCDgetBlock(open.image, &rect, buf.data() + kGuard, rowBytes);
            SCOPED_TRACE(testing::Message() << "resolution " << res << " transform " << transform
                                            << " format " << format << " layout " << layout
                                            << " rect " << top << "," << left << "," << top + h
                                            << "," << left + w);
            EXPECT_TRUE(st == kOk || st == kBad || st == kEnd) << "status " << st;
            for (size_t i = 0; i < buf.size(); ++i) {
                if (!pixel[i]) {
                    ASSERT_EQ(buf[i], 0xC3) << "byte " << i << " written";
                }
            }
        }
        Use16CResidOn4Base = 0;
    }
}

// Random section facts in the information sector (highest resolution,
// rotation, 16Base start and end, interleave), with requests at every
// resolution: the open either refuses the pack or every request ends in
// one of the statuses of damaged data, and nothing is written outside the
// rectangle.
TEST(RandomDamage, SectionFactsNeverLeadOutsideTheFile) {
    const Pack &p = packOf(5);
    std::mt19937 rng(4242);
    constexpr size_t kGuard = 32;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        std::vector<uint8_t> bytes = p.bytes;
        uint8_t *ipi = bytes.data() + kIpi;
        ipi[1538] = uint8_t(rng());
        if (rng() % 2) ipi[1539] = uint8_t(rng()), ipi[1540] = uint8_t(rng());
        if (rng() % 2) ipi[1541] = uint8_t(rng()), ipi[1542] = uint8_t(rng());
        if (rng() % 3 == 0) ipi[1545] = uint8_t(rng());
        OpenPack open(p, bytes);
        if (open.openStatus != kOk) {
            EXPECT_TRUE(open.openStatus == kBad || open.openStatus == pcdStatusUnsupported)
                << "open status " << open.openStatus;
            continue;
        }
        for (int res = 1; res <= 6; ++res) {
            const int format = rng() % 2 ? 10 : 11 + int(rng() % 2);
            PCDsetResolution(open.image, res);
            PCDsetFormat(open.image, format);
            PCDsetTransform(open.image, int32_t(rng() % 8));
            PCDrect size;
            ASSERT_EQ(PCDgetSize(open.image, &size), kOk);
            const int w = 1 + int(rng() % 96), h = 1 + int(rng() % 24);
            const int left = int(rng() % (size.right - w + 1)), top = int(rng() % (size.bottom - h + 1));
            const PCDrect rect{int16_t(top), int16_t(left), int16_t(top + h), int16_t(left + w)};
            const int channels = format == 10 ? 1 : 3;
            PCDsetPlaneColumn(open.image, 1, int16_t(channels));
            const int32_t rowBytes = w * channels;
            std::vector<uint8_t> buf(2 * kGuard + size_t(rowBytes) * h, 0x3C);
            const PCDstatus st = PCDgetBlock(open.image, &rect, buf.data() + kGuard, rowBytes);
            SCOPED_TRACE(testing::Message() << "resolution " << res << " format " << format);
            EXPECT_TRUE(st == kOk || st == kBad || st == kEnd || st == pcdStatusBadArgument)
                << "status " << st;
            for (size_t i = 0; i < kGuard; ++i) {
                ASSERT_EQ(buf[i], 0x3C);
                ASSERT_EQ(buf[buf.size() - 1 - i], 0x3C);
            }
        }
        int16_t lengths[4];
        PCDstatus st = PCDDogetHuffLengths(open.image, lengths);
        EXPECT_TRUE(st == kOk || st == kBad || st == kEnd) << "lengths status " << st;
    }
}

}  // namespace
