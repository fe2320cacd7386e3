// The base-plane line reader against a hand-made pack whose planes hold a
// known pattern: every delivered row, with chroma expanded and interpolated
// between pairs, for every plane, first row and format; raw pairs; the
// 96 x 64 rows; truncated files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pcdpriv.h"
#include "pcdwriter.h"

namespace {

// The width and height count luminance samples; both chroma planes have half as many each way.
// firstByte is the file offset of the plane's first row pair.
struct Plane {
    int res, width, height, firstByte;
};
const Plane kPlanes[] = {{1, 192, 128, 8192}, {2, 384, 256, 47104}, {3, 768, 512, 196608}};
// The Base plane takes 768 x 512 luminance bytes plus half as many for chroma, 589824 in all, and
// the hand-made file ends right there.
constexpr size_t kBaseEnd = 196608 + 589824;

// The sum wraps to a byte. The resolution and the product term are mixed in so that a row taken
// from another plane or position gives different values. Resolution 3, row 2, column 4 gives 14 +
// 12 + 33 + 8 = 67.
uint8_t luma(int res, int row, int col) { return uint8_t(row * 7 + col * 3 + res * 11 + (row * col) % 13); }
// Takes a pair number and a half-width column, not a picture row and column. The two chroma planes
// follow different formulas, so swapping them shows: pair 2, column 3 at resolution 1 gives 60 for
// plane 1 and 218 for plane 2.
uint8_t chroma(int plane, int res, int pair, int j) {
    return plane == 1 ? uint8_t(pair * 5 + j * 9 + 17 * res + (pair * j) % 29)
                      : uint8_t(255 - pair * 13 - j * 2 - (pair + j) % 7);
}

// A pack through the end of the Base plane: IPI with version 1.0, Base only.
std::vector<uint8_t> handMadePack() {
    std::vector<uint8_t> file(kBaseEnd, 0);
    std::memcpy(&file[2048], "PCD_IPI", 7);
    // The major version number follows the seven signature letters; the minor number is the zero
    // already in the next byte.
    file[2048 + 7] = 1;
    for (const Plane &p : kPlanes) {
        for (int k = 0; k < p.height / 2; ++k) {
            // A row pair takes three widths: two luminance rows, then half a row of each chroma
            // plane. At width 192 that is 576 bytes, so pair 10 starts at 8192 + 5760 = 13952.
            uint8_t *pair = &file[p.firstByte + size_t(k) * 3 * p.width];
            for (int c = 0; c < p.width; ++c) {
                pair[c] = luma(p.res, 2 * k, c);
                pair[p.width + c] = luma(p.res, 2 * k + 1, c);
            }
            for (int j = 0; j < p.width / 2; ++j) {
                pair[2 * p.width + j] = chroma(1, p.res, k, j);
                pair[2 * p.width + p.width / 2 + j] = chroma(2, p.res, k, j);
            }
        }
    }
    return file;
}

// Full-width chroma of a delivered row: even rows expand their own pair,
// odd rows take the mean with the next pair (the last row keeps its own).
uint8_t expectedChroma(int plane, const Plane &p, int row, int col) {
    const int k = row / 2, half = p.width / 2;
    auto s = [&](int pair, int j) { return int(chroma(plane, p.res, pair, j)); };
    // The last row has no pair below it to mix with; without this exception the expectation would
    // use pair 256 of Base, which does not exist.
    const bool between = (row & 1) && row != p.height - 1;
    int j = col / 2;
    if (j >= half - 1) j = half - 1;
    // The last column has no chroma sample to its right and repeats its own. At width 192, column
    // 189 mixes samples 94 and 95, while column 191 takes sample 95 alone.
    const bool odd = (col & 1) && col / 2 < half - 1;
    if (!between) return odd ? uint8_t((s(k, j) + s(k, j + 1) + 1) >> 1) : uint8_t(s(k, j));
    if (!odd) return uint8_t((s(k, j) + s(k + 1, j) + 1) >> 1);
    // The four samples are summed and rounded once. Rounding across and then down would differ:
    // with a single 1 among three zeros this gives 0, but two rounded means in a row can give 1.
    return uint8_t((s(k, j) + s(k + 1, j) + s(k, j + 1) + s(k + 1, j + 1) + 2) >> 2);
}

// Each test gets its own directory and at most one open image, which TearDown closes even when an
// ASSERT has ended the test early.
class BaseReader : public ::testing::Test {
protected:
    // Writes to the same path every time and overwrites image_ without closing it, so a test that
    // opens twice must close the first image itself.
    void open(const std::vector<uint8_t> &bytes) {
        path_ = dir_.path + "/img.pcd";
        ASSERT_TRUE(pcdtest::writeFile(path_, bytes));
        ASSERT_EQ(PCDopen(path_.c_str(), &image_), pcdStatusOk);
    }
    void TearDown() override {
        if (image_) PCDclose(image_);
    }
    void select(int res, int format) {
        ASSERT_EQ(PCDsetResolution(image_, res), pcdStatusOk);
        ASSERT_EQ(PCDsetFormat(image_, format), pcdStatusOk);
    }
    pcdtest::TempDir dir_;
    std::string path_;
    PCDimage image_ = nullptr;
};

TEST_F(BaseReader, DeliversEveryRowOfEveryPlane) {
    open(handMadePack());
    for (int format : {pcdFormatYCC, pcdFormatLuminance}) {
        for (const Plane &p : kPlanes) {
            // The starting rows cover both halves of a pair, at the top, in the middle and at the
            // bottom of the plane, where the last row has no following pair.
            for (int first : {0, 1, 6, 7, p.height - 2, p.height - 1}) {
                SCOPED_TRACE(testing::Message() << "format " << format << " res " << p.res
                                                << " first " << first);
                select(p.res, format);
                uint8_t *lines = nullptr;
                // Preparation starts at the even row of the pair, but the first row asked for may
                // be the odd one: for first 7 it prepares at 6 and then asks for 7. The reader
                // must deliver the second row of a pair without having been asked for the first.
                ASSERT_EQ(PCDprepareBase(image_, int16_t(first & ~1), &lines), pcdStatusOk);
                ASSERT_NE(lines, nullptr);
                for (int row = first; row < p.height; ++row) {
                    uint8_t *y = nullptr, *c1 = nullptr, *c2 = nullptr;
                    ASSERT_EQ(PCDnextBase(image_, int16_t(row), lines, &y, &c1, &c2), pcdStatusOk);
                    for (int c = 0; c < p.width; ++c) ASSERT_EQ(y[c], luma(p.res, row, c)) << row << "," << c;
                    if (format == pcdFormatLuminance) {
                        EXPECT_EQ(c1, nullptr);
                        continue;
                    }
                    for (int c = 0; c < p.width; ++c) {
                        ASSERT_EQ(c1[c], expectedChroma(1, p, row, c)) << row << "," << c;
                        ASSERT_EQ(c2[c], expectedChroma(2, p, row, c)) << row << "," << c;
                    }
                }
                // Every successful prepare is matched by a release before the next one, since each
                // starting row gets its own line buffer.
                PCDrelseBase(lines);
            }
        }
    }
}

TEST_F(BaseReader, ThumbnailRowsAreBlockMeansWithStoredChroma) {
    open(handMadePack());
    for (int format : {pcdFormatYCC, pcdFormatLuminance}) {
        // Resolution 0 has no plane of its own; its rows are made from the 192 x 128 plane, one
        // row from each stored pair.
        select(0, format);
        // Odd starting rows are passed on as they are here, because a row uses up a whole pair and
        // never begins in the middle of one.
        for (int first : {0, 5, 63}) {
            uint8_t *lines = nullptr;
            ASSERT_EQ(PCDprepareBase(image_, int16_t(first), &lines), pcdStatusOk);
            for (int row = first; row < 64; ++row) {
                uint8_t *y = nullptr, *c1 = nullptr, *c2 = nullptr;
                ASSERT_EQ(PCDnextBase(image_, int16_t(row), lines, &y, &c1, &c2), pcdStatusOk);
                for (int x = 0; x < 96; ++x) {
                    // Row 5 and column 7, for example, average rows 10 and 11 in columns 14 and
                    // 15. Adding 2 before the shift rounds to nearest, so a sum of 10 gives 3.
                    int sum = luma(1, 2 * row, 2 * x) + luma(1, 2 * row, 2 * x + 1) +
                              luma(1, 2 * row + 1, 2 * x) + luma(1, 2 * row + 1, 2 * x + 1);
                    ASSERT_EQ(y[x], (sum + 2) >> 2) << row << "," << x;
                    if (format == pcdFormatLuminance) continue;
                    // The stored chroma is already 96 x 64, so it must come through without
                    // expansion or interpolation.
                    ASSERT_EQ(c1[x], chroma(1, 1, row, x));
                    ASSERT_EQ(c2[x], chroma(2, 1, row, x));
                }
            }
            PCDrelseBase(lines);
        }
    }
}

TEST_F(BaseReader, RawPairsAsStored) {
    open(handMadePack());
    const Plane &base = kPlanes[2];
    for (int format : {pcdFormatYCC, pcdFormatLuminance}) {
        select(5, format);  // the raw reader always reads Base
        for (int first : {0, 1, 300, 511}) {
            SCOPED_TRACE(first);
            uint8_t *lines = nullptr;
            ASSERT_EQ(PCDprepareBaseRaw(image_, int16_t(first), &lines), pcdStatusOk);
            // The raw reader works in whole pairs, so rows 0 and 1 both start at pair 0, and row
            // 511 leaves just pair 255.
            for (int k = first / 2; k < 256; ++k) {
                uint8_t *ev = nullptr, *od = nullptr, *c1 = nullptr, *c2 = nullptr;
                // No row number is passed: each call must hand out the next pair after the one
                // before, starting from the pair chosen by the prepare call.
                ASSERT_EQ(PCDnextBaseRaw(image_, lines, &ev, &od, &c1, &c2), pcdStatusOk);
                for (int c = 0; c < 768; ++c) {
                    ASSERT_EQ(ev[c], luma(3, 2 * k, c));
                    ASSERT_EQ(od[c], luma(3, 2 * k + 1, c));
                }
                if (format == pcdFormatLuminance) continue;
                for (int j = 0; j < 384; ++j) {
                    ASSERT_EQ(c1[j], chroma(1, base.res, k, j));
                    ASSERT_EQ(c2[j], chroma(2, base.res, k, j));
                }
            }
            PCDrelseBase(lines);
        }
    }
}

// A pack cut inside a plane ends the reading with status 5 and never hands
// out rows it could not read.
TEST_F(BaseReader, TruncatedPlaneGivesEndOfFile) {
    std::vector<uint8_t> bytes = handMadePack();
    struct Case {
        int res;
        size_t cut;
    };
    // The cuts fall in different parts of a pair: the second luminance row of pair 10, the second
    // chroma half of pair 60 and the first luminance row of pair 100. The last one leaves no byte
    // of the Base plane at all.
    const Case cases[] = {{1, 8192 + 576 * 10 + 300},
                          {2, 47104 + 1152 * 60 + 1000},
                          {3, 196608 + 2304 * 100 + 500},
                          {3, 196608 + 2304 * 255 + 1600},  // inside the last pair's chroma
                          {3, 196608}};
    for (const Case &c : cases) {
        for (int format : {pcdFormatYCC, pcdFormatLuminance}) {
            SCOPED_TRACE(testing::Message() << c.cut << " format " << format);
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + c.cut);
            // The next open() reuses both the path and image_, so the old image is closed first.
            // Clearing the handle keeps TearDown from closing it a second time if that open fails.
            if (image_) PCDclose(image_);
            image_ = nullptr;
            open(cut);
            select(c.res, format);
            uint8_t *lines = nullptr;
            PCDstatus st = PCDprepareBase(image_, 0, &lines);
            int row = 0;
            // Gives 128, 256 and 512 rows for resolutions 1, 2 and 3.
            const int height = 1 << (c.res + 6);
            // The end may be reported by the prepare call or by any later row, as reading ahead
            // can meet it early. If every row were delivered, the status would still be OK and the
            // check below would fail.
            while (st == pcdStatusOk && row < height) {
                uint8_t *y, *c1, *c2;
                st = PCDnextBase(image_, int16_t(row++), lines, &y, &c1, &c2);
            }
            EXPECT_EQ(st, pcdStatusEndOfFile);
            // The buffer is released after a failure too, provided that the prepare call handed
            // one out.
            if (lines) PCDrelseBase(lines);

            uint8_t *raw = nullptr;
            if (c.res == 3) {
                st = PCDprepareBaseRaw(image_, 0, &raw);
                // Raw preparation must succeed for each of the Base cuts, even the one with no
                // Base data; here the end of the file may show up only when pairs are fetched.
                ASSERT_EQ(st, pcdStatusOk);
                for (int k = 0; k < 256 && st == pcdStatusOk; ++k) {
                    uint8_t *e, *o, *c1, *c2;
                    st = PCDnextBaseRaw(image_, raw, &e, &o, &c1, &c2);
                }
                EXPECT_EQ(st, pcdStatusEndOfFile);
                PCDrelseBase(raw);
            }
        }
    }
}

// Row 511 must be served from its own pair. A reader that looked for a following pair to
// interpolate with would run into the end of the file on the very last row.
TEST_F(BaseReader, PlaneEndingAtFileEndReadsToTheLastRow) {
    open(handMadePack());  // the file ends with the Base plane
    for (int format : {pcdFormatYCC, pcdFormatLuminance}) {
        select(3, format);
        uint8_t *lines = nullptr;
        ASSERT_EQ(PCDprepareBase(image_, 0, &lines), pcdStatusOk);
        for (int row = 0; row < 512; ++row) {
            uint8_t *y, *c1, *c2;
            ASSERT_EQ(PCDnextBase(image_, int16_t(row), lines, &y, &c1, &c2), pcdStatusOk) << row;
        }
        PCDrelseBase(lines);
    }
}

TEST_F(BaseReader, RefusesWhatItCannotRead) {
    open(handMadePack());
    // Starts as a non-null marker that is never dereferenced, so the null check below proves that
    // the refused call cleared the pointer.
    uint8_t *lines = reinterpret_cast<uint8_t *>(1);
    select(4, pcdFormatYCC);
    EXPECT_EQ(PCDprepareBase(image_, 0, &lines), pcdStatusBadArgument);
    EXPECT_EQ(lines, nullptr);
    select(3, pcdFormatYCC);
    EXPECT_EQ(PCDprepareBase(image_, 512, &lines), pcdStatusBadArgument);
    EXPECT_EQ(PCDprepareBase(image_, -2, &lines), pcdStatusBadArgument);
    EXPECT_EQ(PCDprepareBase(nullptr, 0, &lines), pcdStatusBadArgument);
    EXPECT_EQ(PCDprepareBaseRaw(image_, 600, &lines), pcdStatusBadArgument);
    EXPECT_EQ(lines, nullptr);
    // A properly prepared buffer is needed here, so that the refusal below can only come from row
    // 512, one past the last.
    ASSERT_EQ(PCDprepareBase(image_, 0, &lines), pcdStatusOk);
    uint8_t *y, *c1, *c2;
    EXPECT_EQ(PCDnextBase(image_, 512, lines, &y, &c1, &c2), pcdStatusBadArgument);
    PCDrelseBase(lines);
}

TEST_F(BaseReader, SkipsAcrossSectorsAndStopsAtTheEnd) {
    // Eight full sectors and 100 bytes more, so the end of the data does not fall on a sector
    // boundary.
    std::vector<uint8_t> bytes(8 * 2048 + 100);
    // The first term alone would repeat every 256 bytes. Adding i / 256 shifts each block, so a
    // read that is off by a whole sector is noticed.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 31 + i / 256);
    std::vector<uint8_t> file = handMadePack();
    open(file);
    // Point the image's reader at a small file of known bytes.
    std::string other = dir_.path + "/bytes";
    ASSERT_TRUE(pcdtest::writeFile(other, bytes));
    FILE *fp = fopen(other.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    PCDimageRec *r = imageRec(image_);
    // The pack's own descriptor is kept so that it can be put back before TearDown closes the
    // image.
    const int32_t savedFd = r->fileDesc;
    r->fileDesc = fileno(fp);
    // Drops what is still buffered from the pack; otherwise the first reads could return its bytes
    // and not those of the small file.
    r->bufCount = 0;
    struct Step {
        bool skip;
        int32_t count;
    };
    // Short reads alternate with skips that stay inside a sector, cross its edge or span several:
    // the skip of 8190 goes from byte 18 to 8208, just past the boundary at 8192. Two skips in a
    // row check that their lengths add up. The steps end at byte 14359.
    const Step steps[] = {{false, 10}, {true, 5},    {false, 3}, {true, 8190}, {false, 4},
                          {true, 4096}, {true, 1},   {false, 2}, {true, 2047}, {false, 1}};
    size_t pos = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(pos);
        if (s.skip) {
            ASSERT_EQ(PCDskipLineData(image_, s.count), pcdStatusOk);
        } else {
            std::vector<uint8_t> got(s.count);
            ASSERT_EQ(PCDgetLineData(image_, got.data(), s.count), pcdStatusOk);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + pos));
        }
        pos += s.count;
    }
    // 2125 bytes are left at this point and one more is requested, so a request that can be met
    // only in part must report the end of the file.
    std::vector<uint8_t> rest(bytes.size() - pos + 1);
    EXPECT_EQ(PCDgetLineData(image_, rest.data(), int32_t(rest.size())), pcdStatusEndOfFile);
    EXPECT_EQ(PCDskipLineData(image_, 5000), pcdStatusEndOfFile);
    r->fileDesc = savedFd;
    fclose(fp);
}

// The overview's thumbnail reader: rows of the selected thumbnail at
// 192 x 128 (chroma expanded and interpolated as for image packs) and at
// 96 x 64 (every second luminance sample, chroma as stored).
class OverviewReader : public ::testing::Test {
protected:
    void SetUp() override {
        pcdtest::OverviewOptions o;
        o.count = 3;
        ov_ = pcdtest::makeOverviewPack(o);
        path_ = dir_.path + "/overview.pcd";
    }
    // Kept apart from SetUp so that a test can write a shortened copy of the pack before it is
    // opened.
    void open(const std::vector<uint8_t> &bytes) {
        ASSERT_TRUE(pcdtest::writeFile(path_, bytes));
        ASSERT_EQ(PCDOopen(path_.c_str(), &overview_), pcdStatusOk);
    }
    void TearDown() override {
        if (overview_) PCDOclose(overview_);
    }
    pcdtest::Overview ov_;
    pcdtest::TempDir dir_;
    std::string path_;
    PCDoverview overview_ = nullptr;
};

TEST_F(OverviewReader, RowsOfTheSelectedThumbnail) {
    open(ov_.bytes);
    for (int selected : {1, 3}) {
        // Thumbnails are selected by numbers from 1, while the reference vectors count from 0. The
        // planes hold the expected full-size pixels, and stored holds the raw row pairs.
        const pcdtest::Planes &t = ov_.thumbnails[selected - 1];
        const std::vector<uint8_t> &stored = ov_.stored[selected - 1];
        ASSERT_EQ(PCDOsetSelect(overview_, int16_t(selected)), pcdStatusOk);
        for (int res : {1, 0}) {
            for (int format : {pcdFormatYCC, pcdFormatLuminance}) {
                ASSERT_EQ(PCDOsetResolution(overview_, res), pcdStatusOk);
                ASSERT_EQ(PCDOsetFormat(overview_, format), pcdStatusOk);
                const int height = res ? 128 : 64, width = res ? 192 : 96;
                for (int first : {0, 1, 5, height - 1}) {
                    SCOPED_TRACE(testing::Message() << "image " << selected << " res " << res
                                                    << " format " << format << " first " << first);
                    uint8_t *lines = nullptr;
                    ASSERT_EQ(PCDOprepareDisk(overview_, int16_t(first), &lines), pcdStatusOk);
                    for (int row = first; row < height; ++row) {
                        uint8_t *y = nullptr, *c1 = nullptr, *c2 = nullptr;
                        ASSERT_EQ(PCDOnextDisk(overview_, int16_t(row), lines, &y, &c1, &c2), pcdStatusOk);
                        for (int x = 0; x < width; ++x) {
                            if (res == 1) {
                                ASSERT_EQ(y[x], t.at(0, row, x)) << row << "," << x;
                                if (format == pcdFormatLuminance) continue;
                                ASSERT_EQ(c1[x], t.at(1, row, x)) << row << "," << x;
                                ASSERT_EQ(c2[x], t.at(2, row, x)) << row << "," << x;
                            } else {
                                // A pair of 576 bytes holds two luminance rows of 192, then 96
                                // bytes of each chroma plane from offsets 384 and 480. Only the
                                // even samples of the first luminance row are used, with no
                                // averaging as in image packs; column 95 reads sample 190.
                                const uint8_t *pair = &stored[size_t(row) * 576];
                                ASSERT_EQ(y[x], pair[2 * x]) << row << "," << x;
                                if (format == pcdFormatLuminance) continue;
                                ASSERT_EQ(c1[x], pair[384 + x]);
                                ASSERT_EQ(c2[x], pair[480 + x]);
                            }
                        }
                    }
                    PCDOrelseDisk(lines);
                }
            }
        }
    }
}

TEST_F(OverviewReader, CutThumbnailGivesEndOfFileAndBadRowsAreRefused) {
    // The second thumbnail starts one thumbnail of 36864 bytes after 10240. The cut leaves it 30
    // whole pairs and 200 bytes of the next, so both resolutions run out part of the way down.
    const size_t cut = 10240 + 36864 + 576 * 30 + 200;  // inside image 2
    open(std::vector<uint8_t>(ov_.bytes.begin(), ov_.bytes.begin() + cut));
    ASSERT_EQ(PCDOsetSelect(overview_, 2), pcdStatusOk);
    for (int res : {1, 0}) {
        for (int format : {pcdFormatYCC, pcdFormatLuminance}) {
            PCDOsetResolution(overview_, res);
            PCDOsetFormat(overview_, format);
            uint8_t *lines = nullptr;
            PCDstatus st = PCDOprepareDisk(overview_, 0, &lines);
            for (int row = 0; st == pcdStatusOk && row < (res ? 128 : 64); ++row) {
                uint8_t *y, *c1, *c2;
                st = PCDOnextDisk(overview_, int16_t(row), lines, &y, &c1, &c2);
            }
            EXPECT_EQ(st, pcdStatusEndOfFile) << "res " << res << " format " << format;
            if (lines) PCDOrelseDisk(lines);
        }
    }
    // Row 64 is out of range only at this resolution, which has rows 0 to 63; at 192 x 128 it
    // would be an ordinary row.
    PCDOsetResolution(overview_, 0);
    uint8_t *lines = reinterpret_cast<uint8_t *>(1);
    EXPECT_EQ(PCDOprepareDisk(overview_, 64, &lines), pcdStatusBadArgument);
    EXPECT_EQ(lines, nullptr);
    EXPECT_EQ(PCDOprepareDisk(nullptr, 0, &lines), pcdStatusBadArgument);
}

}  // namespace
