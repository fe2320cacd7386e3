// Fixtures of the residual-decoding tests: an image record over a file of
// hand-made bytes, a writer pack opened through the toolkit, and a bit writer
// for hand-made coded lines.
#ifndef HUFFSUPPORT_H
#define HUFFSUPPORT_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "packfixture.h"
#include "pcdhuff.h"
#include "pcdwriter.h"

namespace hufftest {

// An image record whose file holds the given bytes; only the fields the
// decoders read are set. Releases its decoders like the close does.
struct FakeImage {
    pcdtest::TempDir dir;
    PCDimage image = nullptr;
    explicit FakeImage(const std::vector<uint8_t> &bytes) {
        std::string path = dir.path + "/stream.bin";
        EXPECT_TRUE(pcdtest::writeFile(path, bytes));
        image = reinterpret_cast<PCDimage>(NewHandle(sizeof(PCDimageRec)));
        std::memset(*image, 0, sizeof(PCDimageRec));
        imageRec(image)->fileDesc = open(path.c_str(), O_RDONLY);
        EXPECT_EQ(PCDnewsecbuf(image), pcdStatusOk);
    }
    ~FakeImage() {
        PCDimageRec *r = imageRec(image);
        for (Handle *h : {&r->compressor4Base, &r->compressor16Y, &r->compressor16C1,
                          &r->compressor16C2})
            PCDHcloseCompressor(*h);
        PCDHdeleteHuffHeaders();
        PCDrelsesecbuf(image);
        std::free(r->lpt4Base);
        std::free(r->lpt16Base);
        close(r->fileDesc);
        DisposHandle(reinterpret_cast<Handle>(image));
    }
    PCDimageRec *rec() { return imageRec(image); }
    // Opens a decoder on the table at byte offset, stored in compressor4Base.
    PCDcompressor *openAt(int32_t offset, PCDstatus *status = nullptr) {
        PCDsetMark(image, offset, 0);
        PCDstatus st;
        rec()->compressor4Base = pcdOpenCompressor(image, &st);
        if (status) *status = st;
        return rec()->compressor4Base ? compressorRec(rec()->compressor4Base) : nullptr;
    }
    // Positions the window at a sector and restarts the decoder.
    void startAt(PCDcompressor *c, int16_t sector) {
        PCDemptysecbuf(image);
        PCDflushbuf(image, sector);
        PCDHpreDecode(c);
    }
};

inline int chainLength() {
    int n = 0;
    for (Handle h = chain; h != nullptr; h = huffHeader(h)->next) n++;
    return n;
}

// Bits, most significant first; put(0, n) writes n zeros for any n.
struct BitWriter {
    std::vector<uint8_t> bytes;
    uint64_t bits = 0;
    void put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; i--) {
            if (bits % 8 == 0) bytes.push_back(0);
            if (i < 32 && ((value >> i) & 1)) bytes.back() |= uint8_t(0x80 >> (bits % 8));
            bits++;
        }
    }
    void ones(int n) {
        for (int i = 0; i < n; i++) put(1, 1);
    }
    // Sync of n ones and its zero, then the header.
    void line(int type, int row, int syncOnes = 23, int spare = 0) {
        ones(syncOnes);
        put(0, 1);
        put(uint32_t(type), 2);
        put(spare & 1, 1);
        put(uint32_t(row), 12);
        put((spare >> 1) & 1, 1);
    }
    void padTo(size_t n) { bytes.resize(n, 0); bits = uint64_t(n) * 8; }
};

// A stored table from (length, code, value) entries; code left-aligned.
struct Code {
    int length;
    uint16_t code;  // left-aligned in 16 bits
    int8_t value;
};
inline std::vector<uint8_t> storedTable(const std::vector<Code> &codes) {
    std::vector<uint8_t> t{uint8_t(codes.size() - 1)};
    for (const Code &c : codes) {
        t.push_back(uint8_t(c.length - 1));
        t.push_back(uint8_t(c.code >> 8));
        t.push_back(uint8_t(c.code));
        t.push_back(uint8_t(c.value));
    }
    return t;
}
// A complete prefix code of short and middle-sized codes (2 to 8 bits).
inline std::vector<Code> shallowCodes() {
    return {{2, 0x0000, 0},  {2, 0x4000, 1},  {3, 0x8000, -1}, {4, 0xA000, 2}, {5, 0xB000, -2},
            {6, 0xB800, 3},  {7, 0xBC00, -3}, {8, 0xBE00, 4},  {8, 0xBF00, -4}, {2, 0xC000, 5}};
}
// A complete prefix code with every length from 1 to 16: length k < 16 is
// k - 1 ones and a zero, and the two 16-bit codes are 15 ones and a bit.
inline std::vector<Code> deepCodes() {
    std::vector<Code> codes;
    for (int k = 1; k < 16; k++)
        codes.push_back({k, uint16_t(uint16_t(0xFFFF << (17 - k)) & 0xFFFF), int8_t(k * (k % 2 ? 7 : -7))});
    codes.push_back({16, 0xFFFE, 127});
    codes.push_back({16, 0xFFFF, -128});
    return codes;
}

// A writer pack opened through the toolkit.
struct OpenPack : pcdtest::PackFixture {
    pcdtest::Pack pack;
    explicit OpenPack(const pcdtest::PackOptions &o) : pack(pcdtest::makeImagePack(o)) {
        reopen(pack.bytes);
    }
    OpenPack(const pcdtest::Pack &p, const std::vector<uint8_t> &bytes) : pack(p) { reopen(bytes); }
    void reopen(const std::vector<uint8_t> &bytes) {
        PackFixture::reopen(bytes);
        EXPECT_TRUE(written);
    }
    // A rectangle (stored orientation, transform 0) of resolution res as
    // three planes of w x h, or the whole picture for a null rect; delivered
    // in planes, or with interleaved three-byte pixels.
    PCDstatus get(int res, const PCDrect *rect, int format, pcdtest::Planes *out,
                  bool interleaved = false) {
        PCDsetResolution(image, res);
        PCDsetFormat(image, format);
        PCDsetTransform(image, 0);
        PCDrect r = rect ? *rect : PCDrect{0, 0, int16_t(pcdtest::resHeight(res)),
                                           int16_t(pcdtest::resWidth(res))};
        const int w = r.right - r.left, h = r.bottom - r.top;
        const size_t n = size_t(w) * h;
        const size_t plane = interleaved ? 1 : n, column = interleaved ? 3 : 1;
        PCDsetPlaneColumn(image, int32_t(plane), int16_t(column));
        std::vector<uint8_t> buf(n * 3, 0xA5);
        PCDstatus st = PCDgetBlock(image, rect, buf.data(), int32_t(w * column));
        *out = pcdtest::Planes(w, h);
        for (size_t i = 0; i < n; i++) {
            out->y[i] = buf[i * column];
            out->c1[i] = buf[i * column + plane];
            out->c2[i] = buf[i * column + 2 * plane];
        }
        return st;
    }
};

// Differences between a delivered rectangle and the reference picture.
inline std::string compareRect(const pcdtest::Planes &got, const pcdtest::Planes &ref,
                               const PCDrect &r, int planes) {
    long bad = 0;
    std::string first;
    for (int p = 0; p < planes; p++)
        for (int y = r.top; y < r.bottom; y++)
            for (int x = r.left; x < r.right; x++)
                if (got.at(p, y - r.top, x - r.left) != ref.at(p, y, x) && bad++ == 0)
                    first = "plane " + std::to_string(p) + " row " + std::to_string(y) +
                            " col " + std::to_string(x) + ": " +
                            std::to_string(got.at(p, y - r.top, x - r.left)) + " want " +
                            std::to_string(ref.at(p, y, x));
    return bad == 0 ? std::string() : std::to_string(bad) + " differ, first " + first;
}

}  // namespace hufftest

#endif  // HUFFSUPPORT_H
