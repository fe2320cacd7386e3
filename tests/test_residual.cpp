// The residual bit stream: decoding values across words and windows in any
// split of calls, the line search and its give-up rules, the end of the
// data, the byte pre-search, the line application with replication, and
// whole pictures over every kind of stream the writer makes.
#include <algorithm>
#include <functional>
#include <memory>
#include <random>

#include "huffsupport.h"
#include "kernellevels.h"

namespace {

using hufftest::BitWriter;
using hufftest::Code;
using hufftest::FakeImage;
using hufftest::OpenPack;

constexpr int32_t kStreamStart = 8192;  // the stream starts at sector 4

// A file with the table at byte 16 and the stream `sectorsIn` sectors after
// sector 4.
std::vector<uint8_t> streamFile(const std::vector<Code> &codes, const std::vector<uint8_t> &stream,
                                int sectorsIn = 0) {
    std::vector<uint8_t> f(kStreamStart + sectorsIn * 2048, 0);
    std::vector<uint8_t> t = hufftest::storedTable(codes);
    std::copy(t.begin(), t.end(), f.begin() + 16);
    f.insert(f.end(), stream.begin(), stream.end());
    return f;
}

struct Stream {
    FakeImage img;
    PCDcompressor *dec;
    Stream(const std::vector<Code> &codes, const std::vector<uint8_t> &stream, int sectorsIn = 0)
        : img(streamFile(codes, stream, sectorsIn)) {
        dec = img.openAt(16);
        EXPECT_NE(dec, nullptr);
        img.startAt(dec, int16_t(4 + sectorsIn));
    }
};

const std::vector<Code> kTwoCodes = {{1, 0x0000, -5}, {1, 0x8000, 5}};

std::vector<Code> fullCodes() {
    // 256 codes: 16 of 4 bits (minus one prefix) and 16-bit codes under it.
    std::vector<Code> c;
    for (int i = 0; i < 15; i++) c.push_back({4, uint16_t(i << 12), int8_t(i - 7)});
    for (int i = 0; i < 241; i++) c.push_back({16, uint16_t(0xF000 | i), int8_t(i - 120)});
    return c;
}

// ------------------------------------------------------- decoding values

// Values written after a line header are read back in random pieces through
// all three decoding calls, wherever the line starts in the window.
TEST(DecodeValues, AnySplitAcrossWordsAndWindows) {
    struct Case {
        const char *name;
        std::vector<Code> codes;
        int sectorsIn;
        int leadBits;
    };
    const Case cases[] = {
        {"shallow codes, window start", hufftest::shallowCodes(), 0, 0},
        {"shallow codes, odd bit start", hufftest::shallowCodes(), 1, 13},
        {"deep codes, last sector of window", hufftest::deepCodes(), 3, 5},
        {"full 16-bit table", fullCodes(), 2, 9},
        {"one-bit codes, six to a lookup", kTwoCodes, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(7);
        BitWriter w;
        w.put(0, c.leadBits);
        w.line(0, 0);
        std::vector<int> values;
        for (int i = 0; i < 40000; i++) {
            const Code &k = c.codes[rng() % c.codes.size()];
            w.put(uint32_t(k.code >> (16 - k.length)), k.length);
            values.push_back(k.value);
        }
        w.line(0, 1);
        w.put(0, 32);
        Stream s(c.codes, w.bytes, c.sectorsIn);
        ASSERT_EQ(eateolline(s.dec, 0, 0), pcdStatusOk);
        size_t at = 0;
        while (at < values.size()) {
            int32_t n = int32_t(std::min<size_t>(1 + rng() % 900, values.size() - at));
            std::vector<uint8_t> out(n, 128);
            switch (rng() % 4) {
            case 0:
                ASSERT_EQ(PCDHdecode(s.dec, out.data(), n), n);
                for (int32_t i = 0; i < n; i++)
                    ASSERT_EQ(int(out[i]) - 128, values[at + i]) << at + i;
                break;
            case 1:
                ASSERT_EQ(PCDHapply(s.dec, out.data() + n - 1, -1, n), n);  // backwards
                for (int32_t i = 0; i < n; i++)
                    ASSERT_EQ(int(out[n - 1 - i]) - 128, values[at + i]) << at + i;
                break;
            case 2: {  // every third byte, as in interleaved pixels
                std::vector<uint8_t> px(size_t(3) * n, 128);
                ASSERT_EQ(PCDHapply(s.dec, px.data(), 3, n), n);
                for (int32_t i = 0; i < n; i++)
                    ASSERT_EQ(int(px[size_t(3) * i]) - 128, values[at + i]) << at + i;
                break;
            }
            default:
                ASSERT_EQ(PCDHskip(s.dec, n), n);
            }
            at += n;
        }
        // The reader stands exactly at the next line.
        EXPECT_EQ(eateolline(s.dec, 1, 0), pcdStatusOk);
    }
}

// A code of every length at every place of a refill's lookups: runs of 0 to
// 40 one-bit codes (six to a lookup), each followed by one code of the next
// length from 1 to 16, from every bit offset of a byte. The runs move each
// length over every lookup of a refill and over the refills' byte borders,
// and the codes longer than a lookup's index (12 to 16 bits) onto every
// place where the unchecked lookups must stop. Read back in one call and in
// pieces of 1 to 97 values, at steps 1 and 3.
TEST(DecodeValues, EveryCodeLengthAtEveryPlaceOfARefill) {
    const std::vector<Code> codes = hufftest::deepCodes();  // one length each, 16 twice
    std::mt19937 rng(13);
    for (int lead = 0; lead < 8; lead++) {
        SCOPED_TRACE(testing::Message() << "lead bits " << lead);
        BitWriter w;
        w.put(0, lead);
        w.line(0, 0);
        std::vector<int> values;
        auto put = [&](const Code &k) {
            w.put(uint32_t(k.code >> (16 - k.length)), k.length);
            values.push_back(k.value);
        };
        for (int run = 0; run <= 40; run++)
            for (size_t length = 0; length < codes.size(); length++) {
                for (int i = 0; i < run; i++) put(codes[0]);
                put(codes[length]);
            }
        w.line(0, 1);
        w.put(0, 32);
        for (int split = 0; split < 3; split++) {
            SCOPED_TRACE(split == 0 ? "one call" : split == 1 ? "pieces, step 1" : "pieces, step 3");
            Stream s(codes, w.bytes, lead % 4);
            ASSERT_EQ(eateolline(s.dec, 0, 0), pcdStatusOk);
            std::vector<int> got;
            for (size_t at = 0; at < values.size();) {
                const int32_t n = split == 0 ? int32_t(values.size())
                                             : int32_t(std::min<size_t>(1 + rng() % 97, values.size() - at));
                const int32_t step = split == 2 ? 3 : 1;
                std::vector<uint8_t> px(size_t(step) * size_t(n), 128);
                ASSERT_EQ(PCDHapply(s.dec, px.data(), step, n), n);
                // The pixels start at 128: the sums are the values, clamped.
                for (int32_t i = 0; i < n; i++) got.push_back(int(px[size_t(step) * size_t(i)]) - 128);
                at += size_t(n);
            }
            for (size_t i = 0; i < values.size(); i++)
                ASSERT_EQ(got[i], std::clamp(values[i], -128, 127)) << i;
            EXPECT_EQ(eateolline(s.dec, 1, 0), pcdStatusOk);
        }
    }
}

// A file cut inside a line: the codes before the cut come out as written,
// the bits past it read as zeros (the code they cut short included), and the
// search for the next line then reports the end of the data. Cuts near the
// line's start, at odd and even bytes, and at the window's end.
TEST(DecodeValues, CutInsideALineReadsZerosThenTheSearchEnds) {
    const std::vector<Code> codes = hufftest::deepCodes();
    std::mt19937 rng(17);
    BitWriter w;
    w.line(0, 0);
    const size_t header = size_t(w.bits);  // the codes start after it
    std::vector<int> bits(header, 0);       // the stream's bits (the header's not needed)
    for (int i = 0; i < 8000; i++) {
        const Code &k = codes[rng() % 4 == 0 ? rng() % codes.size() : rng() % 3];
        for (int j = 0; j < k.length; j++) bits.push_back(int((k.code >> (15 - j)) & 1));
        w.put(uint32_t(k.code >> (16 - k.length)), k.length);
    }
    const size_t cuts[] = {6, 7, 8, 9, 40, 41, 1000, 2047, 2048, 2049, 2100};
    for (size_t cut : cuts) {
        SCOPED_TRACE(testing::Message() << "cut at byte " << cut);
        ASSERT_LT(cut, w.bytes.size());
        const std::vector<uint8_t> stream(w.bytes.begin(), w.bytes.begin() + ptrdiff_t(cut));
        // The value and length of the code at a bit, with zeros past the cut.
        auto codeAt = [&](size_t at) {
            for (const Code &k : codes) {
                bool match = true;
                for (int j = 0; j < k.length && match; j++) {
                    const size_t b = at + size_t(j);
                    match = (b < 8 * cut ? bits[b] : 0) == int((k.code >> (15 - j)) & 1);
                }
                if (match) return std::make_pair(int(k.value), k.length);
            }
            return std::make_pair(0, 16);  // not reached: the code set is complete
        };
        std::vector<int> want;
        for (size_t at = header; want.size() < 10000;) {
            const auto [value, length] = codeAt(at);
            want.push_back(value);
            at += size_t(length);
        }
        Stream s(codes, stream, 3);
        ASSERT_EQ(eateolline(s.dec, 0, 0), pcdStatusOk);
        std::vector<uint8_t> got(want.size());
        ASSERT_EQ(PCDHdecode(s.dec, got.data(), 1000), 1000);
        ASSERT_EQ(PCDHdecode(s.dec, got.data() + 1000, 9000), 9000);
        for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(int(got[i]) - 128, want[i]) << i;
        EXPECT_EQ(eateolline(s.dec, 1, 0), pcdStatusEndOfFile);
    }
}

// Tables outside the format's rules decode exactly as their decode table
// says: overlapping codes (the later one wins) and positions no code covers
// (value 0, the longest length). Checked against a plain reader of the table.
TEST(DecodeValues, MalformedTablesDecodeAsTheirTable) {
    struct Case {
        const char *name;
        std::vector<Code> codes;
    };
    const Case cases[] = {
        {"overlapping codes", {{1, 0x0000, 1}, {2, 0x4000, 2}, {3, 0xC000, 3}, {2, 0x8000, -9}}},
        {"incomplete code set", {{2, 0x0000, 4}, {3, 0x4000, -4}, {5, 0x8000, 6}}},
        {"one 1-bit code", {{1, 0x8000, 9}}},
        {"incomplete, long codes", {{3, 0x2000, 1}, {14, 0x0004, 2}, {16, 0x8001, 3}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int m = 0;
        for (const Code &k : c.codes) m = std::max(m, k.length);
        std::vector<std::pair<int, int>> table(size_t(1) << m, {0, m});
        for (const Code &k : c.codes) {
            uint32_t first = uint32_t(k.code >> (16 - k.length)) << (m - k.length);
            for (uint32_t i = 0; i < (1u << (m - k.length)); i++) table[first + i] = {k.value, k.length};
        }
        std::mt19937 rng(3);
        BitWriter w;
        w.line(0, 0);
        std::vector<int> bits;
        for (int i = 0; i < 60000; i++) bits.push_back(int(rng() & 1));
        for (int b : bits) w.put(uint32_t(b), 1);
        w.put(0, 64);
        std::vector<int> want;
        for (size_t at = 0; at + 16 < bits.size();) {
            uint32_t index = 0;
            for (int i = 0; i < m; i++) index = index << 1 | uint32_t(bits[at + i]);
            want.push_back(table[index].first);
            at += size_t(table[index].second);
        }
        Stream s(c.codes, w.bytes);
        ASSERT_EQ(eateolline(s.dec, 0, 0), pcdStatusOk);
        std::vector<uint8_t> got(want.size());
        PCDHdecode(s.dec, got.data(), int32_t(want.size() / 2));
        PCDHdecode(s.dec, got.data() + want.size() / 2, int32_t(want.size() - want.size() / 2));
        for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(int(got[i]) - 128, want[i]) << i;
    }
}

TEST(DecodeValues, ApplyClampsAndDecodeOffsets) {
    struct Case {
        uint8_t pixel;
        int bit;  // 0: -5, 1: +5
        uint8_t applied, decoded;
    };
    const Case cases[] = {{253, 1, 255, 133}, {3, 0, 0, 0x7B}, {100, 1, 105, 133}, {5, 0, 0, 0x7B},
                          {0, 0, 0, 0x7B}, {255, 1, 255, 133}, {4, 0, 0, 0x7B}, {6, 0, 1, 0x7B}};
    BitWriter w;
    w.line(0, 0);
    for (const Case &c : cases) w.put(uint32_t(c.bit), 1);
    for (const Case &c : cases) w.put(uint32_t(c.bit), 1);
    w.put(0, 32);
    Stream s(kTwoCodes, w.bytes);
    ASSERT_EQ(eateolline(s.dec, 0, 0), pcdStatusOk);
    for (const Case &c : cases) {
        uint8_t p = c.pixel;
        PCDHapply(s.dec, &p, 1, 1);
        EXPECT_EQ(p, c.applied) << int(c.pixel);
    }
    for (const Case &c : cases) {
        uint8_t v;
        PCDHdecode(s.dec, &v, 1);
        EXPECT_EQ(v, c.decoded);
    }
}

// The next line decoded beside the current one: its values are taken only
// where the line search from the current line's end stands where the search
// ahead did, in the same window; else it is decoded again after that search.
// One-bit codes make every stream bit one value, so that a false sync inside
// a line leaves the line's length as it is.
TEST(LinesAhead, TakenOnlyWhereTheSearchFromTheLineEndStands) {
    struct Case {
        const char *name;
        int sectorsIn;
        int firstLength;   // values of line 0 (the request reads kLine)
        bool falseSync;    // line 0 holds a sync and a header of row 1
        bool secondLine;   // line 1 is there (else line 2 follows line 0)
        bool taken;
        PCDstatus search;  // of the search for line 1 from line 0's end
    };
    constexpr int32_t kLine = 3072;
    const Case cases[] = {
        {"two lines in the window", 0, kLine, false, true, true, pcdStatusOk},
        {"a false sync of the next row inside the line", 0, kLine, true, true, false, pcdStatusOk},
        {"the next line runs past the window", 0, 8150 * 8, false, true, false, pcdStatusOk},
        {"the next line missing", 0, kLine, false, false, false, pcdStatusBadFormat},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(21);
        BitWriter w;
        std::vector<int> first, second;
        w.line(0, 0);
        for (int i = 0; i < c.firstLength; i++) {
            int bit = int(rng() & 1);
            // 23 ones and a zero, then the header: type 0, a zero, row 1 in
            // 12 bits, a zero.
            if (c.falseSync && i >= 500 && i < 540) bit = i < 523 || i == 538 ? 1 : 0;
            w.put(uint32_t(bit), 1);
            first.push_back(bit ? 5 : -5);
        }
        if (c.secondLine) {
            w.line(0, 1);
            for (int i = 0; i < kLine; i++) {
                const int bit = int(rng() & 1);
                w.put(uint32_t(bit), 1);
                second.push_back(bit ? 5 : -5);
            }
        }
        w.line(0, 2);
        w.put(0, 8 * 2048);
        Stream s(kTwoCodes, w.bytes, c.sectorsIn);
        ASSERT_EQ(eateolline(s.dec, 0, 0), pcdStatusOk);
        std::vector<uint8_t> line(kLine), next(kLine);
        PCDlineAhead ahead;
        pcdDecodeAhead(s.dec, 1, 0, line.data(), next.data(), kLine, &ahead);
        for (int32_t i = 0; i < kLine; i++) ASSERT_EQ(int(line[size_t(i)]) - 128, first[size_t(i)]) << i;
        if (c.firstLength > kLine) PCDHskip(s.dec, c.firstLength - kLine);
        ASSERT_EQ(eateolline(s.dec, 1, 0), c.search);
        if (c.search != pcdStatusOk) continue;
        const bool taken = pcdTakeAhead(s.dec, ahead);
        EXPECT_EQ(taken, c.taken);
        if (!taken) PCDHdecode(s.dec, next.data(), kLine);
        for (int32_t i = 0; i < kLine; i++) ASSERT_EQ(int(next[size_t(i)]) - 128, second[size_t(i)]) << i;
        // The reader stands at the line after.
        EXPECT_EQ(eateolline(s.dec, 2, 0), pcdStatusOk);
    }
}

// ------------------------------------------------------------ line search

// Each case: a stream, the line wanted, and the status; a found line is
// told by its first value (after it, one code of kTwoCodes).
TEST(LineSearch, FindsOrGivesUp) {
    struct Case {
        const char *name;
        std::function<void(BitWriter &)> build;
        int row, type;
        PCDstatus status;
        int value;  // first value of the line found
    };
    auto code = [](BitWriter &w, int v) { w.put(v > 0 ? 1 : 0, 1); };
    const Case cases[] = {
        {"byte-aligned FF FF FE", [&](BitWriter &w) { w.line(0, 3); code(w, 5); }, 3, 0,
         pcdStatusOk, 5},
        {"first one bit lowest of a byte",
         [&](BitWriter &w) { w.put(0, 7); w.line(0, 3); code(w, -5); }, 3, 0, pcdStatusOk, -5},
        {"sync across the window's end",
         [&](BitWriter &w) { w.put(0, 8192 * 8 - 11); w.line(2, 9); code(w, 5); }, 9, 2,
         pcdStatusOk, 5},
        {"header across the window's end",
         [&](BitWriter &w) { w.put(0, 8192 * 8 - 29); w.line(0, 4); code(w, -5); }, 4, -1,
         pcdStatusOk, -5},
        {"30 ones are one sync", [&](BitWriter &w) { w.line(0, 2, 30); code(w, 5); }, 2, 0,
         pcdStatusOk, 5},
        {"22 ones are no sync",
         [&](BitWriter &w) {
             w.put(0, 3);
             w.line(0, 2, 22);
             code(w, 5);
             w.line(0, 2);
             code(w, -5);
         },
         2, 0, pcdStatusOk, -5},
        {"unused header bits are ignored", [&](BitWriter &w) { w.line(3, 7, 23, 3); code(w, 5); },
         7, 3, pcdStatusOk, 5},
        {"lower rows and other types are passed",
         [&](BitWriter &w) {
             w.line(0, 1);
             code(w, 5);
             w.line(2, 2);
             code(w, 5);
             w.line(0, 2);
             code(w, -5);
         },
         2, 0, pcdStatusOk, -5},
        {"chroma search passes a higher luminance line",
         [&](BitWriter &w) {
             w.line(0, 11);
             code(w, 5);
             w.line(2, 10);
             code(w, -5);
         },
         10, 2, pcdStatusOk, -5},
        {"chroma 2 after chroma 1 of its row",
         [&](BitWriter &w) {
             w.line(2, 10);
             code(w, 5);
             w.line(3, 10);
             code(w, -5);
         },
         10, 3, pcdStatusOk, -5},
        {"luminance search meets a higher luminance line",
         [&](BitWriter &w) {
             w.line(0, 11);
             w.line(0, 10);
         },
         10, 0, pcdStatusBadFormat, 0},
        {"any-type search meets a higher line",
         [&](BitWriter &w) {
             w.line(0, 11);
             w.line(0, 10);
         },
         10, -1, pcdStatusBadFormat, 0},
        {"chroma search meets a higher chroma line",
         [&](BitWriter &w) {
             w.line(3, 12);
             w.line(2, 10);
         },
         10, 2, pcdStatusBadFormat, 0},
        {"9214 lower headers, then the line",
         [&](BitWriter &w) {
             for (int i = 0; i < 9214; i++) w.line(0, 0);
             w.line(0, 5);
             code(w, 5);
         },
         5, 0, pcdStatusOk, 5},
        {"9215 lower headers: gives up",
         [&](BitWriter &w) {
             for (int i = 0; i < 9215; i++) w.line(0, 0);
             w.line(0, 5);
         },
         5, 0, pcdStatusBadFormat, 0},
        {"no sync before the end of the data",
         [&](BitWriter &w) { w.put(0, 3 * 8192 * 8 + 17); }, 1, 0, pcdStatusEndOfFile, 0},
        {"data ends inside the header",
         [&](BitWriter &w) {
             w.ones(23);
             w.put(0, 1);
             w.put(0, 5);
         },
         0, 0, pcdStatusEndOfFile, 0},
        {"data ends inside the sync", [&](BitWriter &w) { w.put(0, 9); w.ones(20); }, 0, 0,
         pcdStatusEndOfFile, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BitWriter w;
        c.build(w);
        if (c.status != pcdStatusEndOfFile) w.put(0, 64);
        Stream s(kTwoCodes, w.bytes);
        ASSERT_EQ(eateolline(s.dec, int16_t(c.row), int16_t(c.type)), c.status);
        if (c.status != pcdStatusOk) continue;
        uint8_t v;
        PCDHdecode(s.dec, &v, 1);
        EXPECT_EQ(int(v) - 128, c.value);
    }
}

TEST(LineSearch, EndOfDataAfterDecodingIntoIt) {
    // A line whose codes run past the end: decoding yields zeros' values and
    // stays inside the buffer; the next search reports the early end.
    BitWriter w;
    w.line(0, 0);
    for (int i = 0; i < 100; i++) w.put(1, 1);
    Stream s(kTwoCodes, w.bytes, 1);
    ASSERT_EQ(eateolline(s.dec, 0, 0), pcdStatusOk);
    std::vector<uint8_t> out(20000);
    PCDHdecode(s.dec, out.data(), int32_t(out.size()));
    for (int i = 0; i < 100; i++) ASSERT_EQ(out[i], 133) << i;
    EXPECT_EQ(out.back(), 123);
    EXPECT_EQ(eateolline(s.dec, 1, 0), pcdStatusEndOfFile);
    EXPECT_EQ(eateolline(s.dec, 1, 0), pcdStatusEndOfFile);
    PCDimageRec *r = s.img.rec();
    EXPECT_GE(r->bufPtr, r->secBuf);
    EXPECT_LE(r->bufPtr + r->bufCount, r->secBuf + kSecBufBytes);
}

// ------------------------------------------------------------ pre-search

// A line decoded only in part, the pre-search, and the next line found at
// any distance; coded bytes FF FF before the sync only start the bit search
// early.
TEST(PreSearch, NextLineFoundAfterPartialDecode) {
    struct Case {
        const char *name;
        int fillerBits;  // coded zeros between the first values and the next line
        bool ffInData;
    };
    const Case cases[] = {
        {"next line close by", 40, false},
        {"next line in the next window", 9000 * 8, false},
        {"next line three windows on", 8192 * 8 * 3 + 77, false},
        {"FF FF inside the codes first", 3000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BitWriter w;
        w.put(0, 5);
        w.line(0, 0);
        for (int i = 0; i < 64; i++) w.put(i & 1, 1);
        if (c.ffInData) w.put(0x3FFFFF, 22), w.put(0, 1);
        w.put(0, c.fillerBits);
        w.line(0, 1);
        w.put(1, 1);
        w.put(0, 64);
        Stream s(kTwoCodes, w.bytes, 1);
        ASSERT_EQ(eateolline(s.dec, 0, 0), pcdStatusOk);
        std::vector<uint8_t> out(10);
        PCDHdecode(s.dec, out.data(), 10);
        EXPECT_EQ(out[1], 133);
        preSearchEol(s.img.image, s.dec);
        ASSERT_EQ(eateolline(s.dec, 1, 0), pcdStatusOk);
        PCDHdecode(s.dec, out.data(), 1);
        EXPECT_EQ(out[0], 133);
    }
}

TEST(PreSearch, KeepsTheDecoderNearTheWindowStart) {
    // The next line's sync begins in the last two bits of a window, and the
    // cursor stands 2 bytes into the next one: the sync starts in the
    // decoder's held words, so the pre-search leaves the decoder as it is.
    BitWriter w;
    w.put(0, 8192 * 8 - 40 - 3);
    w.line(0, 0);
    w.put(1, 1);
    w.line(0, 1);
    w.put(0, 1);
    w.put(0, 64);
    Stream s(kTwoCodes, w.bytes);
    ASSERT_EQ(eateolline(s.dec, 0, 0), pcdStatusOk);
    uint8_t v;
    PCDHdecode(s.dec, &v, 1);
    EXPECT_EQ(v, 133);
    PCDimageRec *r = s.img.rec();
    ASSERT_LT(r->bufPtr - r->secBuf, 4);
    preSearchEol(s.img.image, s.dec);
    ASSERT_EQ(eateolline(s.dec, 1, 0), pcdStatusOk);
    PCDHdecode(s.dec, &v, 1);
    EXPECT_EQ(v, 123);
}

// ------------------------------------------------------ line application

TEST(ApplyLine, ReplicationAtTheEdges) {
    struct Case {
        const char *name;
        int factor, left, right;
        std::vector<int> sampleOf;  // per column from left; -1: untouched
    };
    const Case cases[] = {
        {"factor 4, columns 3 to 9", 4, 3, 10, {1, 2, -1, 3, -1, 4, 5}},
        {"factor 4, columns 3 to 10", 4, 3, 11, {1, 2, -1, 3, -1, 4, -1, 5}},
        {"factor 2: every column its own", 2, 5, 9, {5, 6, 7, 8}},
        {"factor 8, columns 6 to 14", 8, 6, 15, {1, 1, 2, -1, -1, -1, 3, 4, 4}},
        {"last sample reused at the right edge", 8, 6136, 6144,
         {1534, -1, -1, -1, 1535, 1535, 1535, 1535}},
    };
    std::vector<uint8_t> line(1536);
    for (int i = 0; i < 1536; i++) line[i] = uint8_t(128 + (i % 61) - 30);
    for (const Case &c : cases) {
        for (int step : {1, 3}) {
            SCOPED_TRACE(testing::Message() << c.name << ", step " << step);
            std::vector<uint8_t> row(size_t(c.right - c.left) * step, 100);
            PCDHapplyC(line.data(), row.data(), int16_t(c.left), int16_t(c.right), step,
                       int16_t(c.factor));
            std::vector<uint8_t> twin(row.size(), 100);
            PCD4on1664(twin.data(), line.data(), int16_t(c.left), int16_t(c.right), step,
                       int16_t(c.factor));
            EXPECT_EQ(row, twin);
            for (size_t i = 0; i < c.sampleOf.size(); i++) {
                int want = c.sampleOf[i] < 0 ? 100 : 100 + line[c.sampleOf[i]] - 128;
                EXPECT_EQ(row[i * step], want) << "column " << c.left + int(i);
                if (step > 1) {
                    EXPECT_EQ(row[i * step + 1], 100);
                }
            }
        }
    }
}

// Runs of stored residuals at the steps of every layout, at every kernel
// level: each sample gets its clamped sum, no other byte
// changes, and nothing outside the run's first to last sample is touched
// (the buffer ends at the last sample).
TEST(ApplyLine, StridedRunsClampEverySampleAndNothingElse) {
    const int32_t jumps[] = {1, 2, 3, 6, 12, -3, -6};
    const int32_t counts[] = {1, 15, 16, 17, 33, 48, 49, 1536};
    std::mt19937 rng(11);
    atEveryKernelLevel([&](PCDkernelLevel) {
        for (int32_t jump : jumps) {
            for (int32_t n : counts) {
                SCOPED_TRACE(testing::Message() << "jump " << jump << " n " << n);
                const size_t span = size_t(std::abs(jump)) * size_t(n - 1) + 1;
                std::vector<uint8_t> before(span), stored{};
                stored.resize(size_t(n));
                // Extremes often: pixels 0 and 255, residuals -128 and +127.
                for (uint8_t &b : before) b = uint8_t(rng() % 4 == 0 ? (rng() & 1) * 255 : rng());
                for (uint8_t &v : stored) v = uint8_t(rng() % 4 == 0 ? (rng() & 1) * 255 : rng());
                std::unique_ptr<uint8_t[]> px(new uint8_t[span]);  // exactly the run's bytes
                std::copy(before.begin(), before.end(), px.get());
                uint8_t *first = px.get() + (jump < 0 ? span - 1 : 0);
                pcdAddStoredRun(first, stored.data(), n, jump);
                std::vector<uint8_t> want = before;
                for (int32_t i = 0; i < n; i++) {
                    size_t at = size_t(first - px.get()) + size_t(ptrdiff_t(i) * jump);
                    want[at] = uint8_t(std::clamp(int(want[at]) + int(stored[size_t(i)]) - 128, 0, 255));
                }
                ASSERT_TRUE(std::equal(want.begin(), want.end(), px.get()));
            }
        }
    });
}

// Two planes' runs at once (the chroma planes of one row): the same sums as
// one run after the other, whatever the planes' distance.
TEST(ApplyLine, PairedRunsEqualTwoRuns) {
    struct Case {
        int32_t other, jump;
    };
    const Case cases[] = {{1, 6}, {1, 3}, {2, 6}, {1, -6}, {4000, 2}};
    std::mt19937 rng(5);
    atEveryKernelLevel([&](PCDkernelLevel) {
        for (const Case &c : cases) {
            for (int32_t n : {16, 17, 40, 768}) {
                SCOPED_TRACE(testing::Message() << "other " << c.other << " jump " << c.jump
                                                << " n " << n);
                const size_t span =
                    size_t(std::abs(c.jump)) * size_t(n - 1) + 1 + size_t(c.other);
                std::vector<uint8_t> before(span), a{}, b{};
                a.resize(size_t(n));
                b.resize(size_t(n));
                for (uint8_t &v : before) v = uint8_t(rng() % 4 == 0 ? (rng() & 1) * 255 : rng());
                for (uint8_t &v : a) v = uint8_t(rng());
                for (uint8_t &v : b) v = uint8_t(rng() % 3 == 0 ? (rng() & 1) * 255 : rng());
                std::unique_ptr<uint8_t[]> got(new uint8_t[span]);
                std::copy(before.begin(), before.end(), got.get());
                std::vector<uint8_t> want = before;
                const size_t start = c.jump < 0 ? span - 1 - size_t(c.other) : 0;
                pcdAddStoredPair(got.get() + start, a.data(), b.data(), c.other, n, c.jump);
                pcdAddStored(want.data() + start, a.data(), n, c.jump);
                pcdAddStored(want.data() + start + c.other, b.data(), n, c.jump);
                ASSERT_TRUE(std::equal(want.begin(), want.end(), got.get()));
            }
        }
    });
}

TEST(ApplyLine, SixteenOnSixtyFourUsesThePartialLine) {
    // line[0] is the sample of column left / 2; the last column carries
    // line[n - 1] at the right edge.
    std::vector<uint8_t> line = {128 + 1, 128 + 2, 128 + 3, 128 + 4};
    std::vector<uint8_t> row(8, 50);
    PCD16on64(row.data(), 6137, 6144, line.data(), 4, 1);  // columns 6137..6143
    EXPECT_EQ(row[0], 51);  // 6137 carries 6136 (line[0])
    EXPECT_EQ(row[1], 52);  // 6138
    EXPECT_EQ(row[2], 50);
    EXPECT_EQ(row[3], 53);  // 6140
    EXPECT_EQ(row[4], 50);
    EXPECT_EQ(row[5], 54);  // 6142, the last grid column
    EXPECT_EQ(row[6], 54);  // 6143 carries the last sample again
    EXPECT_EQ(row[7], 50);
}

// -------------------------------------------- whole pictures, all streams

TEST(WholePictures, EveryKindOfStreamIsExact) {
    struct Case {
        const char *name;
        pcdtest::PackOptions options;
    };
    auto opts = [](auto tweak) {
        pcdtest::PackOptions o;
        o.with64Base = false;
        tweak(o);
        return o;
    };
    const Case cases[] = {
        {"bit-packed lines", opts([](pcdtest::PackOptions &) {})},
        {"byte-aligned lines", opts([](pcdtest::PackOptions &o) { o.byteAligned = true; })},
        {"30-bit syncs", opts([](pcdtest::PackOptions &o) { o.syncOnes = 30; })},
        {"full 16-bit tables", opts([](pcdtest::PackOptions &o) { o.fullTables = true; })},
        {"interleaved", opts([](pcdtest::PackOptions &o) {
             o.interleaveImage = 2;
             o.interleaveOther = 1;
             o.seed = 5;
         })},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OpenPack p(c.options);
        ASSERT_EQ(p.openStatus, pcdStatusOk);
        // 4Base whole, 16Base a full-width band (every line kind, every window).
        const PCDrect areas[] = {{0, 0, 1024, 1536}, {1000, 0, 1160, 3072}};
        for (int res : {4, 5}) {
            const PCDrect &a = areas[res - 4];
            pcdtest::Planes got;
            ASSERT_EQ(p.get(res, &a, 12, &got), pcdStatusOk) << res;
            EXPECT_EQ(hufftest::compareRect(got, p.pack.reference[res], a, 3), "") << res;
        }
    }
}

}  // namespace
