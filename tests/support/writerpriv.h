// Internals of the test-support writer: single planes, the reference
// arithmetic, the bit writer and the Huffman code builder.
#ifndef WRITERPRIV_H
#define WRITERPRIV_H

#include <array>
#include <cstdint>
#include <vector>

#include "pcdwriter.h"

namespace pcdtest {
namespace detail {

// One plane of bytes.
struct Plane {
    int w = 0, h = 0;
    std::vector<uint8_t> v;
    Plane() = default;
    Plane(int width, int height) : w(width), h(height), v(size_t(width) * height) {}
    uint8_t &at(int r, int c) { return v[size_t(r) * w + c]; }
    uint8_t at(int r, int c) const { return v[size_t(r) * w + c]; }
};

inline int clampByte(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// A 32-bit integer hash: the seeded, repeatable source of every pseudo-random
// choice of the writer (scenes, residuals of extension trees).
inline uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}
inline int clampResidual(int v) { return v < -128 ? -128 : v > 127 ? 127 : v; }

Plane planeOf(const Planes &p, int which);
Planes planesOf(Plane y, Plane c1, Plane c2);

// 2x2 box average, rounded: the next lower level of a picture.
Plane halved(const Plane &p);
// The 2x rule: old samples at even positions, means in between, the last
// row and column standing in beyond the edges.
Plane doubled(const Plane &p);
// The 4x rule from samples at spacing 4 (bilinear weights in sixteenths).
Plane quadrupled(const Plane &p);
// What the base-plane reader delivers for luminance y and the stored
// half-size chroma planes: chroma expanded along rows, odd rows
// interpolated between row pairs, the last row keeping its pair's chroma.
Planes baseReaderPicture(const Plane &y, const Plane &c1, const Plane &c2);
// residual = clamp(target - predicted) to the signed 8-bit range; the
// prediction is corrected in place to what a decoder rebuilds.
std::vector<int8_t> residualsAgainst(const Plane &target, Plane &predicted);

// Most significant bit first bit writer.
class BitWriter {
public:
    void put(uint32_t value, int count);  // the low count bits of value (count <= 24)
    void ones(int count);
    void alignToByte();
    uint64_t position() const { return bits_; }
    std::vector<uint8_t> finish();  // the bytes, the last one padded with zeros

private:
    std::vector<uint8_t> bytes_;
    uint64_t acc_ = 0;
    int accBits_ = 0;
    uint64_t bits_ = 0;
};

// A prefix code for the 256 residual values and its stored table.
struct HuffCode {
    std::array<uint16_t, 256> code{};  // right-aligned, by value byte
    std::array<uint8_t, 256> length{}; // 0: value not in the table
    std::vector<uint8_t> stored;       // count byte and entries
};
// Builds a code from a histogram indexed by value byte. full: every value
// gets an entry and the longest code has 16 bits.
HuffCode buildHuffCode(const std::array<uint64_t, 256> &histogram, bool full);

}  // namespace detail
}  // namespace pcdtest

#endif  // WRITERPRIV_H
