// The test-support writer's own invariants, read back from its files with a
// parser of this test's own (no toolkit code): the sector map and IPI, line
// pointer entries naming the sector that holds each line's sync, no false
// sync anywhere in coded data, stored table shapes, section starts under
// interleave, and residual streams that rebuild the reference exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pcdwriter.h"
#include "writerpriv.h"

namespace {

using pcdtest::LineLocation;
using pcdtest::Pack;
using pcdtest::PackOptions;
using pcdtest::Planes;

uint32_t be16(const std::vector<uint8_t> &b, size_t at) { return uint32_t(b[at] << 8 | b[at + 1]); }
int bitAt(const std::vector<uint8_t> &b, uint64_t bit) { return (b[size_t(bit / 8)] >> (7 - bit % 8)) & 1; }

uint32_t removeInterleave(uint32_t h, int image, int other) {
    if (other == 0) return h;
    return (h / uint32_t(image + other)) * uint32_t(image) + h % uint32_t(image + other);
}
uint32_t addInterleave(uint32_t h, int image, int other) {
    if (other == 0) return h;
    return (h / uint32_t(image)) * uint32_t(image + other) + h % uint32_t(image);
}

// Header positions of every sync (23 or more ones, then a zero) in a bit
// range whose ends lie on bytes; walked a byte at a time, since a run inside
// one byte is too short to matter.
std::vector<uint64_t> syncsIn(const std::vector<uint8_t> &b, uint64_t from, uint64_t to) {
    std::vector<uint64_t> found;
    int ones = 0;
    for (size_t at = size_t(from / 8); at < size_t(to / 8) && at < b.size(); at++) {
        unsigned v = b[at];
        if (v == 0xFF) {
            ones += 8;
            continue;
        }
        int lead = 0;
        while (v & (0x80u >> lead)) lead++;
        if (ones + lead >= 23) found.push_back(uint64_t(at) * 8 + uint64_t(lead) + 1);
        int trail = 0;
        while (v & (1u << trail)) trail++;
        ones = trail;
    }
    return found;
}

// A stored table read back: entry count, longest code and a decode table
// indexed by the next 16 bits (value, length; length 0 where no code fits).
struct Table {
    size_t length = 0;
    int entries = 0, longest = 0;
    double kraft = 0;
    std::vector<std::pair<int8_t, int>> decode = std::vector<std::pair<int8_t, int>>(65536, {0, 0});
};
Table readTable(const std::vector<uint8_t> &b, size_t at) {
    Table t;
    t.entries = b[at] + 1;
    t.length = size_t(4 * t.entries + 1);
    for (int i = 0; i < t.entries; i++) {
        size_t e = at + 1 + 4 * size_t(i);
        int len = b[e] + 1;
        uint32_t code = be16(b, e + 1) >> (16 - len);
        t.longest = std::max(t.longest, len);
        t.kraft += 1.0 / double(1u << len);
        uint32_t first = code << (16 - len), last = first | ((1u << (16 - len)) - 1);
        for (uint32_t k = first; k <= last; k++) {
            EXPECT_EQ(t.decode[k].second, 0) << "codes overlap";
            t.decode[k] = {int8_t(b[e + 3]), len};
        }
    }
    return t;
}

struct Header {
    int type, row;
};
Header headerAt(const std::vector<uint8_t> &b, uint64_t bit) {
    uint32_t h = 0;
    for (int i = 0; i < 16; i++) h = h << 1 | uint32_t(bitAt(b, bit + uint64_t(i)));
    return {int(h >> 14), int((h >> 1) & 0xFFF)};
}

// Decodes count values after a header; returns the bit after the last code.
uint64_t decodeLine(const std::vector<uint8_t> &b, uint64_t bit, const Table &t, int count, std::vector<int> &out) {
    out.resize(size_t(count));
    const uint8_t *data = b.data();
    const size_t size = b.size();
    for (int i = 0; i < count; i++) {
        size_t at = size_t(bit / 8);
        uint32_t word = 0;
        for (size_t k = 0; k < 3; k++) word = word << 8 | (at + k < size ? data[at + k] : 0u);
        uint32_t next = (word >> (8 - bit % 8)) & 0xFFFF;
        const std::pair<int8_t, int> &e = t.decode[next];
        if (e.second == 0) {
            ADD_FAILURE() << "no code at bit " << bit;
            return bit;
        }
        out[size_t(i)] = e.first;
        bit += uint64_t(e.second);
    }
    return bit;
}

void addResiduals(uint8_t *row, const std::vector<int> &values) {
    const int *v = values.data();
    for (size_t x = 0, n = values.size(); x < n; x++) {
        int s = row[x] + v[x];
        row[x] = uint8_t(s < 0 ? 0 : s > 255 ? 255 : s);
    }
}

// The 2x rule on one plane (width w, height h), last sample standing in.
std::vector<uint8_t> twoX(const std::vector<uint8_t> &p, int w, int h) {
    std::vector<uint8_t> o(size_t(4) * w * h);
    const uint8_t *src = p.data();
    uint8_t *dst = o.data();
    for (int r = 0; r < 2 * h; r++) {
        const uint8_t *a = src + size_t(r / 2) * w;
        const uint8_t *c = src + size_t(std::min(r / 2 + (r & 1), h - 1)) * w;
        uint8_t *row = dst + size_t(r) * 2 * w;
        for (int x = 0; x < 2 * w; x++) {
            int c0 = x / 2, c1 = std::min(c0 + (x & 1), w - 1);
            row[x] = uint8_t((a[c0] + a[c1] + c[c0] + c[c1] + 2) >> 2);
        }
    }
    return o;
}

// The 4x rule from a quarter-size plane.
std::vector<uint8_t> fourX(const std::vector<uint8_t> &p, int w, int h) {
    std::vector<uint8_t> o(size_t(16) * w * h);
    const uint8_t *src = p.data();
    uint8_t *dst = o.data();
    for (int r = 0; r < 4 * h; r++) {
        const uint8_t *a = src + size_t(r / 4) * w;
        const uint8_t *c = src + size_t(std::min(r / 4 + 1, h - 1)) * w;
        int i = r % 4;
        uint8_t *row = dst + size_t(r) * 4 * w;
        for (int x = 0; x < 4 * w; x++) {
            int c0 = x / 4, c1 = std::min(c0 + 1, w - 1), j = x % 4;
            int v = (4 - i) * (4 - j) * a[c0] + (4 - i) * j * a[c1] + i * (4 - j) * c[c0] + i * j * c[c1];
            row[x] = uint8_t((v + 8) >> 4);
        }
    }
    return o;
}

// Base luminance and one stored Base chroma plane (384 x 256) from the file.
std::vector<uint8_t> baseLuma(const std::vector<uint8_t> &b) {
    std::vector<uint8_t> y;
    for (int k = 0; k < 256; k++) y.insert(y.end(), b.begin() + 196608 + k * 2304, b.begin() + 196608 + k * 2304 + 1536);
    return y;
}
std::vector<uint8_t> baseChroma(const std::vector<uint8_t> &b, int plane) {
    std::vector<uint8_t> c;
    for (int k = 0; k < 256; k++) {
        size_t at = 196608 + size_t(k) * 2304 + 1536 + size_t(plane - 1) * 384;
        c.insert(c.end(), b.begin() + long(at), b.begin() + long(at) + 384);
    }
    return c;
}

// One section checked line by line: every sync in the section is a line the
// writer recorded (so none is false), in order, with its header; every
// line decodes to the residuals that rebuild the given planes.
struct SectionCheck {
    const std::vector<uint8_t> &file;
    uint64_t from, to;  // bit range of the section's stream
    const std::vector<LineLocation> &lines;
    const LineLocation &closing;
};
void expectSyncsAreLines(const SectionCheck &s) {
    std::vector<uint64_t> syncs = syncsIn(s.file, s.from, s.to);
    ASSERT_EQ(syncs.size(), s.lines.size() + 1);
    for (size_t i = 0; i < s.lines.size(); i++) {
        ASSERT_EQ(syncs[i], s.lines[i].headerBit) << "line " << i;
        Header h = headerAt(s.file, syncs[i]);
        EXPECT_EQ(h.type, s.lines[i].type);
        EXPECT_EQ(h.row, s.lines[i].row);
    }
    EXPECT_EQ(syncs.back(), s.closing.headerBit);
}

struct Case {
    const char *name;
    int highest, rotation, image, other;
    bool byteAligned, fullTables;
    int syncOnes, start16Base;
};
const Case kCases[] = {
    {"base", 3, 0, 0, 0, false, false, 23, 0},
    {"4base_rotated", 4, 1, 0, 0, false, false, 23, 0},
    {"4base_full_tables", 4, 2, 0, 0, false, true, 23, 0},
    {"16base", 5, 0, 0, 0, false, false, 23, 0},
    {"16base_interleaved_aligned", 5, 3, 1, 2, true, false, 30, 0},
    {"16base_interleaved_placed", 5, 0, 3, 1, false, false, 23, 2500},
    {"16base_full_tables", 5, 0, 0, 0, false, true, 23, 0},
};

class WriterPack : public ::testing::TestWithParam<Case> {};

TEST_P(WriterPack, LayoutTablesLinesAndResiduals) {
    const Case &c = GetParam();
    PackOptions o;
    o.highest = c.highest;
    o.rotation = c.rotation;
    o.interleaveImage = c.image;
    o.interleaveOther = c.other;
    o.byteAligned = c.byteAligned;
    o.fullTables = c.fullTables;
    o.syncOnes = c.syncOnes;
    o.start16Base = c.start16Base;
    o.with64Base = false;
    o.seed = 3;
    Pack p = pcdtest::makeImagePack(o);
    const std::vector<uint8_t> &b = p.bytes;

    // IPI.
    ASSERT_GE(b.size(), 786432u);
    EXPECT_EQ(b.size() % 2048, 0u);
    EXPECT_EQ(std::string(b.begin() + 2048, b.begin() + 2055), "PCD_IPI");
    EXPECT_EQ(be16(b, 2048 + 7), 0x0100u);
    EXPECT_EQ(b[2048 + 1538] & 3, c.rotation);
    EXPECT_EQ((b[2048 + 1538] >> 2) & 3, c.highest - 3);
    EXPECT_EQ(b[2048 + 1545], uint8_t(c.other << 4 | c.image));
    uint32_t start16 = be16(b, 2048 + 1539), end16 = be16(b, 2048 + 1541);

    // Base planes hold the reference luminance of resolutions 1 to 3.
    const size_t firstByte[4] = {0, 8192, 47104, 196608};
    for (int r = 1; r <= 3; r++) {
        int w = pcdtest::resWidth(r);
        const Planes &ref = p.reference[size_t(r)];
        for (int k = 0; k < pcdtest::resHeight(r) / 2; k += 37)
            EXPECT_TRUE(std::equal(ref.y.begin() + long(2 * k * w), ref.y.begin() + long(2 * k * w + 2 * w),
                                   b.begin() + long(firstByte[r] + size_t(k) * 3 * w)))
                << "resolution " << r << " pair " << k;
    }
    if (c.highest == 3) {
        EXPECT_EQ(start16, 0u);
        EXPECT_EQ(end16, 0u);
        EXPECT_EQ(b.size(), 786432u);
        return;
    }

    // 4Base: table in sector 388, LPT in 387 naming each 4th line's sync sector.
    Table t4 = readTable(b, 388 * 2048);
    EXPECT_EQ(t4.length, p.storedTables[0].size());
    EXPECT_LE(t4.longest, 16);
    EXPECT_LT(t4.kraft, 1.0);
    if (c.fullTables) {
        EXPECT_EQ(t4.entries, 256);
        EXPECT_EQ(t4.longest, 16);
    }
    uint32_t b4 = addInterleave(384, c.image, c.other);
    for (int k = 0; k < 256; k++) {
        uint32_t entry = be16(b, 387 * 2048 + 2 * size_t(k));
        EXPECT_EQ(entry, p.lpt4Base[size_t(k)]);
        uint32_t sector = removeInterleave((entry + b4) & 0xFFFF, c.image, c.other);
        ASSERT_EQ(sector, p.lines4Base[size_t(4 * k)].syncBit / 8 / 2048) << "4Base entry " << k;
    }
    ASSERT_EQ(p.lines4Base.size(), 1024u);
    EXPECT_EQ(p.closing4Base.row, 1024);
    uint64_t from4 = 389 * 2048 * 8;
    expectSyncsAreLines({b, from4, p.closing4Base.endBit + 8, p.lines4Base, p.closing4Base});
    std::vector<uint8_t> y4 = twoX(baseLuma(b), 768, 512);
    std::vector<int> values;
    for (int row = 0; row < 1024; row++) {
        const LineLocation &l = p.lines4Base[size_t(row)];
        if (c.byteAligned) {
            EXPECT_EQ(l.syncBit % 8, 0u);
        }
        EXPECT_EQ(l.headerBit - l.syncBit, uint64_t(c.syncOnes + 1));
        if (row > 0 && !c.byteAligned) {
            EXPECT_EQ(l.syncBit, p.lines4Base[size_t(row - 1)].endBit) << "no padding";
        }
        EXPECT_EQ(decodeLine(b, l.headerBit + 16, t4, 1536, values), l.endBit);
        addResiduals(&y4[size_t(row) * 1536], values);
    }
    EXPECT_EQ(y4, p.reference[4].y);
    EXPECT_EQ(fourX(baseChroma(b, 1), 384, 256), p.reference[4].c1);
    if (c.highest == 4) {
        EXPECT_EQ(start16, 0u);
        EXPECT_EQ(end16, 0u);
        return;
    }

    // 16Base: section start and end in interleaved numbering, LPT at +10,
    // three tables at +12, lines Y(2k), Y(2k+1), C1(2k), C2(2k).
    uint32_t s16 = removeInterleave(start16, c.image, c.other);
    EXPECT_EQ(s16, uint32_t(p.start16BaseFile));
    if (c.start16Base != 0) {
        EXPECT_EQ(s16, uint32_t(c.start16Base));
    }
    EXPECT_GE(s16 * 2048, p.closing4Base.endBit / 8);
    EXPECT_EQ(removeInterleave(end16, c.image, c.other), uint32_t(p.end16BaseFile));
    EXPECT_EQ(size_t(p.end16BaseFile + 1) * 2048, b.size());
    size_t at = (s16 + 12) * 2048;
    Table t16[3];
    for (int i = 0; i < 3; i++) {
        t16[i] = readTable(b, at);
        EXPECT_EQ(t16[i].length, p.storedTables[size_t(i + 1)].size());
        EXPECT_LE(t16[i].longest, 16);
        at += t16[i].length;
    }
    ASSERT_EQ(p.lines16Base.size(), 4096u);
    EXPECT_EQ(p.closing16Base.row, 2048);
    for (int e = 0; e < 2048; e++) {
        uint32_t entry = be16(b, (s16 + 10) * 2048 + 2 * size_t(e));
        uint32_t sector = removeInterleave((entry + start16) & 0xFFFF, c.image, c.other);
        const LineLocation &l = p.lines16Base[size_t(2 * e)];  // Y(2k) for even e, C1(2k) for odd e
        EXPECT_EQ(l.type, e % 2 == 0 ? 0 : 2);
        EXPECT_EQ(l.row, e % 2 == 0 ? e : e - 1);
        ASSERT_EQ(sector, l.syncBit / 8 / 2048) << "16Base entry " << e;
    }
    expectSyncsAreLines({b, p.lines16Base[0].syncBit, p.closing16Base.endBit + 8, p.lines16Base, p.closing16Base});
    std::vector<uint8_t> y16 = twoX(p.reference[4].y, 1536, 1024);
    std::vector<uint8_t> c4[2] = {fourX(baseChroma(b, 1), 384, 256), fourX(baseChroma(b, 2), 384, 256)};
    for (size_t i = 0; i < p.lines16Base.size(); i++) {
        const LineLocation &l = p.lines16Base[i];
        int kind = l.type == 0 ? 0 : l.type - 1;
        int count = l.type == 0 ? 3072 : 1536;
        EXPECT_EQ(decodeLine(b, l.headerBit + 16, t16[kind], count, values), l.endBit);
        uint8_t *row = l.type == 0 ? &y16[size_t(l.row) * 3072] : &c4[kind - 1][size_t(l.row / 2) * 1536];
        addResiduals(row, values);
    }
    EXPECT_EQ(y16, p.reference[5].y);
    EXPECT_EQ(c4[0], p.reference4With16C.c1);
    EXPECT_EQ(c4[1], p.reference4With16C.c2);
    EXPECT_EQ(twoX(c4[1], 1536, 1024), p.reference[5].c2);
}

INSTANTIATE_TEST_SUITE_P(Options, WriterPack, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// The reference of the base resolutions is what the base-plane reader
// delivers: chroma expanded along the row (the last sample repeated), odd
// rows the mean of the pairs above and below, the last row its own pair's.
TEST(WriterReference, BaseChromaFollowsTheReaderRules) {
    Planes src(768, 512);
    for (int r = 0; r < 512; r++)
        for (int x = 0; x < 768; x++) {
            src.at(0, r, x) = uint8_t(x + r);
            src.at(1, r, x) = uint8_t((x / 2) * 4);  // stored C1 of column pair j: 4j (mod 256)
            src.at(2, r, x) = uint8_t((r / 2) * 2);  // stored C2 of row pair k: 2k (mod 256)
        }
    PackOptions o;
    o.highest = 3;
    o.source = &src;
    Pack p = pcdtest::makeImagePack(o);
    const Planes &ref = p.reference[3];
    EXPECT_EQ(ref.at(1, 0, 2), 4);
    EXPECT_EQ(ref.at(1, 0, 3), 6);      // (4 + 8 + 1) >> 1
    EXPECT_EQ(ref.at(1, 0, 766), 252);  // the last sample, 4 * 383 mod 256
    EXPECT_EQ(ref.at(1, 0, 767), 252);
    EXPECT_EQ(ref.at(2, 2, 5), 2);
    EXPECT_EQ(ref.at(2, 3, 5), 3);      // (2 + 4 + 2 + 4 + 2) >> 2
    EXPECT_EQ(ref.at(2, 511, 0), 254);  // last row: pair 255's own chroma
    EXPECT_EQ(ref.at(0, 300, 200), uint8_t(500));
    EXPECT_EQ(ref.at(1, 300, 200), p.bytes[196608 + 150 * 2304 + 1536 + 100]);
}

TEST(WriterReference, TurnedFollowsTransformCodes) {
    Planes p(3, 2);  // 0 1 2 / 3 4 5
    for (int i = 0; i < 6; i++) p.y[size_t(i)] = uint8_t(i);
    struct {
        int transform;
        std::vector<uint8_t> y;
        int width;
    } cases[] = {
        {0, {0, 1, 2, 3, 4, 5}, 3}, {1, {3, 4, 5, 0, 1, 2}, 3}, {2, {2, 1, 0, 5, 4, 3}, 3},
        {3, {5, 4, 3, 2, 1, 0}, 3}, {4, {2, 5, 1, 4, 0, 3}, 2}, {7, {3, 0, 4, 1, 5, 2}, 2},
    };
    for (const auto &c : cases) {
        Planes t = pcdtest::turned(p, c.transform);
        EXPECT_EQ(t.width, c.width) << c.transform;
        EXPECT_EQ(t.y, c.y) << c.transform;
    }
}

// Codes from skewed histograms stay within 16 bits, stay prefix-free, and
// no run of ones inside coded data (a code's tail and the next code's head,
// or a code's inside) reaches the 23 ones of a sync.
TEST(WriterHuffman, CodesKeepTheLengthAndSyncBounds) {
    struct Case {
        const char *name;
        std::vector<uint64_t> weights;  // for values 0, 1, 2, ...
        bool full;
    };
    std::vector<uint64_t> fibonacci{1, 1};
    while (fibonacci.size() < 60) fibonacci.push_back(fibonacci[fibonacci.size() - 1] + fibonacci[fibonacci.size() - 2]);
    std::vector<uint64_t> halving;
    for (int i = 0; i < 40; i++) halving.push_back(uint64_t(1) << (40 - i));
    const Case cases[] = {
        {"one value", {1000}, false},
        {"two values", {5, 1}, false},
        {"fibonacci", fibonacci, false},
        {"halving", halving, false},
        {"uniform", std::vector<uint64_t>(256, 7), false},
        {"full from one value", {1000}, true},
        {"full fibonacci", fibonacci, true},
    };
    for (const Case &c : cases) {
        std::array<uint64_t, 256> hist{};
        for (size_t i = 0; i < c.weights.size(); i++) hist[i] = c.weights[i];
        pcdtest::detail::HuffCode hc = pcdtest::detail::buildHuffCode(hist, c.full);
        int entries = hc.stored[0] + 1, longest = 0, maxLead = 0, maxTail = 0, maxInside = 0;
        EXPECT_EQ(hc.stored.size(), size_t(4 * entries + 1)) << c.name;
        std::vector<std::string> codes;
        for (int v = 0; v < 256; v++) {
            int len = hc.length[size_t(v)];
            if (len == 0) continue;
            std::string bits;
            for (int k = len - 1; k >= 0; k--) bits += (hc.code[size_t(v)] >> k) & 1 ? '1' : '0';
            codes.push_back(bits);
            longest = std::max(longest, len);
            size_t lead = bits.find('0'), tail = bits.size() - 1 - bits.rfind('0');
            ASSERT_NE(lead, std::string::npos) << c.name << ": an all-ones code";
            maxLead = std::max(maxLead, int(lead));
            maxTail = std::max(maxTail, int(tail));
            int run = 0;
            for (char b : bits) maxInside = std::max(maxInside, run = b == '1' ? run + 1 : 0);
        }
        EXPECT_EQ(int(codes.size()), entries) << c.name;
        EXPECT_LE(longest, 16) << c.name;
        EXPECT_LE(maxLead + maxTail, 22) << c.name;
        EXPECT_LE(maxInside, 22) << c.name;
        if (c.full) {
            EXPECT_EQ(entries, 256) << c.name;
            EXPECT_EQ(longest, 16) << c.name;
        }
        for (size_t i = 0; i < codes.size(); i++) {
            for (size_t j = 0; j < codes.size(); j++) {
                if (i == j) continue;
                EXPECT_NE(codes[j].compare(0, codes[i].size(), codes[i]), 0) << c.name << ": not prefix-free";
            }
        }
    }
}

TEST(WriterDamage, BrokenSyncAndRewrittenHeader) {
    PackOptions o;
    o.highest = 4;
    Pack p = pcdtest::makeImagePack(o);
    std::vector<uint8_t> file = p.bytes;
    pcdtest::breakLineSync(file, p.lines4Base[10]);
    pcdtest::setLineHeader(file, p.lines4Base[20], 0, 99);
    std::vector<uint64_t> syncs = syncsIn(file, 389 * 2048 * 8, p.closing4Base.endBit + 8);
    ASSERT_EQ(syncs.size(), 1024u);
    EXPECT_EQ(syncs[9], p.lines4Base[9].headerBit);
    EXPECT_EQ(syncs[10], p.lines4Base[11].headerBit);
    EXPECT_EQ(headerAt(file, p.lines4Base[20].headerBit).row, 99);
    EXPECT_EQ(headerAt(file, p.lines4Base[21].headerBit).row, 21);
}

TEST(WriterFiles, OverviewAndDiscInformation) {
    pcdtest::OverviewOptions o;
    o.count = 3;
    o.rotations = {0, 3};
    pcdtest::Overview ov = pcdtest::makeOverviewPack(o);
    ASSERT_EQ(ov.bytes.size(), 10240u + 3 * 36864);
    EXPECT_EQ(std::string(ov.bytes.begin(), ov.bytes.begin() + 7), "PCD_OPA");
    EXPECT_EQ(be16(ov.bytes, 10), 3u);
    EXPECT_EQ(ov.bytes[13], 3);
    EXPECT_EQ(ov.bytes[14], 0);
    ASSERT_EQ(ov.thumbnails.size(), 3u);
    // Thumbnail 2, pair 5: luminance of rows 10 and 11, then the pair's C1.
    size_t pair = 10240 + 2 * 36864 + 5 * 576;
    EXPECT_EQ(ov.bytes[pair + 7], ov.thumbnails[2].at(0, 10, 7));
    EXPECT_EQ(ov.bytes[pair + 192 + 7], ov.thumbnails[2].at(0, 11, 7));
    EXPECT_EQ(ov.bytes[pair + 384 + 4], ov.thumbnails[2].at(1, 10, 8));
    EXPECT_NE(ov.stored[0], ov.stored[1]);

    // A pack's own Base/16 as a thumbnail reads back as the pack's resolution 1.
    PackOptions po;
    po.highest = 3;
    Pack pack = pcdtest::makeImagePack(po);
    o.count = 1;
    o.stored = {std::vector<uint8_t>(pack.bytes.begin() + 8192, pack.bytes.begin() + 8192 + 36864)};
    pcdtest::Overview fromPack = pcdtest::makeOverviewPack(o);
    EXPECT_TRUE(std::equal(pack.bytes.begin() + 8192, pack.bytes.begin() + 8192 + 36864, fromPack.bytes.begin() + 10240));
    EXPECT_EQ(fromPack.thumbnails[0].y, pack.reference[1].y);
    EXPECT_EQ(fromPack.thumbnails[0].c1, pack.reference[1].c1);
    EXPECT_EQ(fromPack.thumbnails[0].c2, pack.reference[1].c2);

    pcdtest::DiscInfoFields f;
    f.imageCount = 0x1234;
    std::vector<uint8_t> info = pcdtest::makeDiscInfo(f);
    EXPECT_EQ(std::string(info.begin(), info.begin() + 8), "PHOTO_CD");
    EXPECT_EQ(std::string(info.begin() + 10, info.begin() + 22), "PCDTEST00001");
    EXPECT_EQ(be16(info, 30), 0x1234u);
    EXPECT_EQ(be16(info, 26), 0x2A00u);
}

}  // namespace
