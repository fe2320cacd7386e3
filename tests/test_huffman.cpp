// Huffman tables and line pointer tables: building the decode table from a
// stored table, refusing unusable ones, sharing byte-identical tables across
// open images, releasing them with the last user, and loading the line
// pointer tables with and without interleave.
#include <algorithm>
#include <memory>

#include "huffsupport.h"

namespace {

using hufftest::Code;
using hufftest::FakeImage;
using hufftest::OpenPack;
using hufftest::storedTable;

// The decode-table entry (value, length) at an index.
std::pair<int, int> entry(const PCDcompressor *c, uint32_t i) {
    // The table is reached through a handle, hence the double dereference. An entry is two bytes,
    // value then length, so entry 3 sits at bytes 6 and 7. The value is signed: 0xF9 reads as -7.
    const uint8_t *t = reinterpret_cast<const uint8_t *>(*c->lookup);
    return {int8_t(t[2 * i]), t[2 * i + 1]};
}

// A file holding a table at offset 16, then filler.
std::vector<uint8_t> fileWithTable(const std::vector<uint8_t> &table, size_t filler = 64) {
    // The bytes before and after the table differ from each other, and the table does not start at
    // 0, so a wrong starting offset shows. With filler 0 the file ends with the table.
    std::vector<uint8_t> f(16 + table.size() + filler, 0x5A);
    std::fill(f.begin(), f.begin() + 16, 0xEE);
    std::copy(table.begin(), table.end(), f.begin() + 16);
    return f;
}

// Seeking by 0 from the current position reports it without moving it.
off_t position(FakeImage &img) { return lseek(img.rec()->fileDesc, 0, SEEK_CUR); }

TEST(DecodeTable, BuiltFromStoredEntries) {
    struct Case {
        const char *name;
        std::vector<Code> codes;
        int maxLength;
        std::vector<std::pair<int, int>> table;  // every entry, in index order
    };
    // A code is length, bits left-aligned in 16, value. The table index is the top maxLength bits:
    // with a maximum of 2, the 1-bit code 0x7FFF starts with 0 and fills entries 0 and 1, while
    // the 2-bit code 0xBFFF starts with 10 and fills entry 2.
    const Case cases[] = {
        {"two 1-bit codes", {{1, 0x0000, -1}, {1, 0x8000, 1}}, 1, {{-1, 1}, {1, 1}}},
        // One code of a two-entry table: the other entry is defined, not garbage.
        {"single 1-bit code", {{1, 0x8000, 9}}, 1, {{0, 1}, {9, 1}}},
        {"bits below the length ignored", {{1, 0x7FFF, 3}, {2, 0xBFFF, 4}, {2, 0xC000, 5}},
         2, {{3, 1}, {3, 1}, {4, 2}, {5, 2}}},
        {"overlap: the later entry wins", {{1, 0x0000, 1}, {2, 0x4000, 2}}, 2,
         {{1, 1}, {2, 2}, {0, 2}, {0, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeImage img(fileWithTable(storedTable(c.codes)));
        PCDstatus st;
        PCDcompressor *dec = img.openAt(16, &st);
        ASSERT_NE(dec, nullptr);
        EXPECT_EQ(st, pcdStatusOk);
        EXPECT_EQ(dec->maxLength, c.maxLength);
        // The table has one entry for every pattern of maxLength bits. This must hold before the
        // loop, which would otherwise index past the shorter one.
        ASSERT_EQ(size_t(1) << dec->maxLength, c.table.size());
        for (size_t i = 0; i < c.table.size(); i++) EXPECT_EQ(entry(dec, uint32_t(i)), c.table[i]) << i;
        // A stored table is one count byte and four bytes per code, so two codes leave the file at
        // 16 + 8 + 1 = 25.
        EXPECT_EQ(position(img), 16 + off_t(c.codes.size()) * 4 + 1);
    }
}

TEST(DecodeTable, FullTableFillsStoredAndLeavesFileAfterIt) {
    // 256 entries: 255 codes of 16 bits and one of 8 bits, 1025 bytes.
    std::vector<Code> codes;
    // The 16-bit codes fill one entry apiece, 0x0000 to 0x00FE. Values above 127 wrap to negative
    // in the cast, so the checks below use 5, which does not.
    for (int i = 0; i < 255; i++) codes.push_back({16, uint16_t(i), int8_t(i)});
    codes.push_back({8, 0xFF00, -7});
    FakeImage img(fileWithTable(storedTable(codes)));
    PCDcompressor *dec = img.openAt(16);
    ASSERT_NE(dec, nullptr);
    const PCDhuffHeader *h = huffHeader(dec->header);
    // 256 * 4 + 1 = 1025: the count byte is stored along with the entries.
    EXPECT_EQ(h->storedLength, 1025);
    EXPECT_EQ(dec->maxLength, 16);
    EXPECT_EQ(position(img), 16 + 1025);
    EXPECT_EQ(entry(dec, 0x0005), std::make_pair(5, 16));
    EXPECT_EQ(entry(dec, 0xFF00), std::make_pair(-7, 8));
    // The 8-bit code 0xFF covers the 256 entries from 0xFF00 to 0xFFFF; this is the last of them.
    EXPECT_EQ(entry(dec, 0xFFFF), std::make_pair(-7, 8));
    EXPECT_EQ(entry(dec, 0x8000), std::make_pair(0, 16));  // no code covers it
}

TEST(DecodeTable, UnusableTablesAreRefused) {
    struct Case {
        const char *name;
        std::vector<uint8_t> file;
        PCDstatus status;
    };
    std::vector<uint8_t> tooLong = storedTable({{1, 0x0000, 1}, {17, 0x8000, 2}});
    // Two codes make 9 bytes, and with filler 0 below the file is 25 bytes long, far short of the
    // 805 that a count byte of 200 calls for.
    std::vector<uint8_t> runsPast = storedTable({{1, 0x0000, 1}, {1, 0x8000, 2}});
    runsPast[0] = 200;  // says 201 entries; the file ends long before
    const Case cases[] = {
        {"code longer than 16 bits", fileWithTable(tooLong), pcdStatusBadFormat},
        {"count byte runs past the file", fileWithTable(runsPast, 0), pcdStatusEndOfFile},
        {"table offset at the end of the file", std::vector<uint8_t>(16, 0), pcdStatusEndOfFile},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeImage img(c.file);
        PCDstatus st;
        EXPECT_EQ(img.openAt(16, &st), nullptr);
        EXPECT_EQ(st, c.status);
        // A refused table must leave no header behind in the shared chain.
        EXPECT_EQ(chain, nullptr);
        EXPECT_EQ(PCDHopenCompressor(img.image), nullptr);
    }
}

TEST(DecodeTable, SkipMovesPastTheTable) {
    FakeImage img(fileWithTable(storedTable(hufftest::deepCodes())));
    PCDsetMark(img.image, 16, 0);
    EXPECT_EQ(PCDskipHuffTable(img.image), pcdStatusOk);
    // 17 codes take 17 * 4 + 1 = 69 bytes, so the position is 85. The chain stays empty because
    // skipping builds no decoder.
    EXPECT_EQ(position(img), 16 + 17 * 4 + 1);
    EXPECT_EQ(chain, nullptr);
}

TEST(Memcmpi, EqualOrNot) {
    const uint8_t a[] = {1, 2, 3, 4}, b[] = {1, 2, 3, 5};
    EXPECT_EQ(memcmpi(a, b, 0), 0);
    EXPECT_EQ(memcmpi(a, b, 3), 0);
    // The result is 1 in both orders: it tells equal from unequal, without the sign that memcmp
    // gives.
    EXPECT_EQ(memcmpi(a, b, 4), 1);
    EXPECT_EQ(memcmpi(b, a, 4), 1);
}

// ------------------------------------------------------------ the chain

TEST(Chain, IdenticalTablesShareOneHeaderUntilTheLastUserCloses) {
    std::vector<uint8_t> t = storedTable(hufftest::shallowCodes());
    std::vector<uint8_t> other = t;
    // Byte 0 is the count and bytes 1 to 4 are the first entry: length, two bytes of bits, value.
    // A table that differs in a value alone must not be shared.
    other[4] ^= 1;  // one value byte differs, codes identical
    FakeImage a(fileWithTable(t)), b(fileWithTable(t)), c(fileWithTable(other));
    PCDcompressor *da = a.openAt(16), *db = b.openAt(16), *dc = c.openAt(16);
    ASSERT_TRUE(da && db && dc);
    // Tables are matched by content, not by file: a and b are separate images, yet they get the
    // same header and the same decode table.
    EXPECT_EQ(da->header, db->header);
    EXPECT_EQ(da->lookup, db->lookup);
    EXPECT_NE(da->header, dc->header);
    EXPECT_EQ(huffHeader(da->header)->users, 2);
    EXPECT_EQ(hufftest::chainLength(), 2);
    Handle shared = da->header;

    PCDHcloseCompressor(a.rec()->compressor4Base);
    // Cleared so that the closed decoder cannot be reached, or closed again, through the record.
    a.rec()->compressor4Base = nullptr;
    PCDHdeleteHuffHeaders();
    // The header survives the sweep because b still uses it; what changes is its user count, from
    // 2 to 1.
    EXPECT_EQ(hufftest::chainLength(), 2);
    EXPECT_EQ(huffHeader(shared)->users, 1);

    PCDHcloseCompressor(b.rec()->compressor4Base);
    b.rec()->compressor4Base = nullptr;
    PCDHdeleteHuffHeaders();
    EXPECT_EQ(hufftest::chainLength(), 1);
    EXPECT_EQ(chain, dc->header);
    PCDHcloseCompressor(nullptr);  // accepted, does nothing
}

TEST(Chain, OpenPacksShareTablesAndCloseReleasesThem) {
    pcdtest::PackOptions o;
    o.with64Base = false;
    pcdtest::Pack pack = pcdtest::makeImagePack(o);
    std::vector<std::unique_ptr<OpenPack>> open;
    for (int i = 0; i < 3; i++) {
        open.push_back(std::make_unique<OpenPack>(pack, pack.bytes));
        ASSERT_EQ(open.back()->openStatus, pcdStatusOk);
        int16_t lengths[4];
        // Asking for the lengths binds all four decoders, so the chain fills without any picture
        // being decoded.
        ASSERT_EQ(PCDDogetHuffLengths(open.back()->image, lengths), pcdStatusOk);
    }
    // Four tables, whatever the number of images.
    EXPECT_EQ(hufftest::chainLength(), 4);
    for (Handle h = chain; h; h = huffHeader(h)->next) EXPECT_EQ(huffHeader(h)->users, 3);
    open.pop_back();
    // Two users remain after one pack closes, so no table goes yet.
    EXPECT_EQ(hufftest::chainLength(), 4);
    open.clear();
    EXPECT_EQ(chain, nullptr);
}

TEST(Chain, ManyOpensRequestsAndClosesLeaveNothing) {
    pcdtest::PackOptions o;
    o.highest = 4;
    OpenPack first(o);
    for (int i = 0; i < 20; i++) {
        OpenPack p(first.pack, first.pack.bytes);
        ASSERT_EQ(p.openStatus, pcdStatusOk);
        // A band of 16 rows moving down by 8 at a time, from rows 0 to 16 up to rows 152 to 168,
        // so successive requests overlap by half.
        PCDrect r{int16_t(8 * i), 0, int16_t(8 * i + 16), 64};
        pcdtest::Planes got;
        ASSERT_EQ(p.get(4, &r, 12, &got), pcdStatusOk);
        EXPECT_EQ(hufftest::compareRect(got, p.pack.reference[4], r, 3), "");
    }
    // The first pack is still open here, but it was asked for nothing and so holds no table.
    EXPECT_EQ(chain, nullptr);
}

// ----------------------------------------------------- lengths, LPTs

int maxStoredLength(const std::vector<uint8_t> &t) {
    int m = 0;
    // Length bytes sit at 1, 5, 9 and so on, and hold the length minus one: a stored 15 means 16
    // bits.
    for (size_t i = 1; i < t.size(); i += 4) m = std::max(m, t[i] + 1);
    return m;
}

TEST(HuffLengths, PerStoredResolution) {
    for (int highest : {3, 4, 5}) {
        SCOPED_TRACE(highest);
        pcdtest::PackOptions o;
        o.highest = highest;
        o.with64Base = false;
        OpenPack p(o);
        ASSERT_EQ(p.openStatus, pcdStatusOk);
        // Starting from -1 shows that the zeros expected for absent tables were really written.
        int16_t lengths[4] = {-1, -1, -1, -1};
        ASSERT_EQ(PCDDogetHuffLengths(p.image, lengths), pcdStatusOk);
        for (int i = 0; i < 4; i++) {
            // Entry 0 belongs to 4Base and entries 1 to 3 to 16Base, so highest 4 has the first
            // alone and highest 3 has none.
            bool stored = (i == 0 && highest >= 4) || (i > 0 && highest == 5);
            EXPECT_EQ(lengths[i], stored ? maxStoredLength(p.pack.storedTables[i]) : 0) << i;
        }
    }
}

TEST(HuffLengths, BindsChromaDecodersAfterALuminanceOnlyRequest) {
    pcdtest::PackOptions o;
    o.with64Base = false;
    OpenPack p(o);
    PCDrect r{0, 0, 16, 16};
    pcdtest::Planes got;
    ASSERT_EQ(p.get(5, &r, 10, &got), pcdStatusOk);
    PCDimageRec *rec = imageRec(p.image);
    ASSERT_NE(rec->compressor16Y, nullptr);
    // Luminance alone needs no chroma table, so this decoder is still unbound; the length query
    // below has to bind it.
    EXPECT_EQ(rec->compressor16C1, nullptr);
    int16_t lengths[4];
    ASSERT_EQ(PCDDogetHuffLengths(p.image, lengths), pcdStatusOk);
    ASSERT_NE(rec->compressor16C1, nullptr);
    ASSERT_NE(rec->compressor16C2, nullptr);
    for (int i = 1; i < 4; i++) {
        Handle h = compressorRec(i == 1 ? rec->compressor16Y
                                        : i == 2 ? rec->compressor16C1 : rec->compressor16C2)
                       ->header;
        const std::vector<uint8_t> &want = p.pack.storedTables[i];
        // Asserted first, because the comparison below reads want.size() bytes from the stored
        // copy.
        ASSERT_EQ(huffHeader(h)->storedLength, int16_t(want.size()));
        EXPECT_EQ(std::memcmp(huffHeader(h)->stored, want.data(), want.size()), 0) << i;
    }
}

TEST(LinePointers, ConvertedToFileSectors) {
    struct Case {
        int image, other;
    };
    for (Case c : {Case{0, 0}, Case{1, 2}, Case{3, 1}}) {
        SCOPED_TRACE(c.other);
        pcdtest::PackOptions o;
        o.interleaveImage = c.image;
        o.interleaveOther = c.other;
        o.with64Base = false;
        OpenPack p(o);
        ASSERT_EQ(p.openStatus, pcdStatusOk);
        PCDimageRec *r = imageRec(p.image);
        // Removes the other sectors from an interleaved sector number. With 3 image sectors to 1
        // other, sector 514 is 128 whole groups and 2 more, so 128 * 3 + 2 = 386. The number is
        // reduced to 16 bits before the division, as the pointers are 16 bits wide.
        auto fileSector = [&](uint32_t interleaved) {
            if (c.other == 0) return uint16_t(interleaved);
            uint32_t g = c.image + c.other;
            return uint16_t((interleaved & 0xFFFF) / g * c.image + (interleaved & 0xFFFF) % g);
        };
        // Base ends at byte 196608 + 256 * 2304 = 786432, which is sector 384 at 2048 bytes each.
        // Interleaved 1 to 2 that becomes 1152, and 3 to 1 it becomes 512; fileSector turns both
        // back into 384.
        uint32_t base4 = 384;
        if (c.other != 0) base4 = 384 / c.image * (c.image + c.other) + 384 % c.image;
        ASSERT_EQ(PCDloadLpt(p.image, 4), 1);
        for (int i = 0; i < 256; i++)
            ASSERT_EQ(r->lpt4Base[i], fileSector(p.pack.lpt4Base[i] + base4)) << i;
        ASSERT_EQ(PCDloadLpt(p.image, 5), 1);
        for (int i = 0; i < 2048; i++)
            ASSERT_EQ(r->lpt16Base[i],
                      fileSector(p.pack.lpt16Base[i] + uint16_t(r->start16BaseRaw)))
                << i;
        std::free(r->lpt4Base);
        std::free(r->lpt16Base);
        // The record must not keep pointers to the freed tables, since the request below runs on
        // the same image.
        r->lpt4Base = r->lpt16Base = nullptr;
        // And every request over the interleaved pack stays exact.
        PCDrect rect{40, 96, 72, 160};
        pcdtest::Planes got;
        ASSERT_EQ(p.get(5, &rect, 12, &got), pcdStatusOk);
        EXPECT_EQ(hufftest::compareRect(got, p.pack.reference[5], rect, 3), "");
    }
}

}  // namespace
