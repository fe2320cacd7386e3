// Overview packs, disc information files and the damage helpers.
#include <stdexcept>

#include "pcdformat.h"
#include "writerpriv.h"

namespace pcdtest {

using namespace detail;

// Builds the file's bytes together with what a reader should find in them: for each thumbnail, its
// stored bytes and its decoded picture, both in index order.
Overview makeOverviewPack(const OverviewOptions &options) {
    if (options.count < 0 || options.count > kOverviewMaxImages) throw std::invalid_argument("overview count must be 0..2036");
    Overview ov;
    ov.bytes.assign(kOverviewFirstThumbnail + size_t(options.count) * kThumbBytes, 0);
    std::vector<uint8_t> &b = ov.bytes;
    const char *signature = "PCD_OPA";
    std::copy(signature, signature + 7, b.begin());
    b[7] = uint8_t(options.version >> 8);
    b[8] = uint8_t(options.version);
    b[10] = uint8_t(options.count >> 8);
    b[11] = uint8_t(options.count);
    for (int i = 0; i < options.count; i++) {
        // Images beyond the end of options.rotations get rotation 0. Only two bits are kept, so 5
        // would be stored as 1.
        int rotation = size_t(i) < options.rotations.size() ? options.rotations[size_t(i)] : 0;
        b[12 + size_t(i)] = uint8_t(rotation & 3);
        std::vector<uint8_t> stored;
        Plane y(192, 128), c1(96, 64), c2(96, 64);
        // An empty entry counts as none given, so supplied and synthetic thumbnails can be mixed
        // in one pack.
        if (size_t(i) < options.stored.size() && !options.stored[size_t(i)].empty()) {
            stored = options.stored[size_t(i)];
            if (stored.size() != size_t(kThumbBytes)) throw std::invalid_argument("a stored thumbnail has 36864 bytes");
            // Each of the 64 groups holds two luminance rows (384 bytes) and one row of each
            // chroma plane (96 each), 576 in all. Group 1 is read at byte 576 and goes to 384 in y
            // and to 96 in c1 and c2.
            for (int k = 0; k < 64; k++) {
                const uint8_t *pair = &stored[size_t(k) * kThumbPairBytes];
                std::copy(pair, pair + 384, y.v.begin() + k * 384);
                std::copy(pair + 384, pair + 480, c1.v.begin() + k * 96);
                std::copy(pair + 480, pair + 576, c2.v.begin() + k * 96);
            }
        } else {
            // Adding the index to the seed gives each thumbnail of a pack its own picture: seed 2
            // and index 3 make 2003.
            Planes scene = syntheticScene(192, 128, options.seed * 1000u + uint32_t(i));
            y = planeOf(scene, 0);
            c1 = halved(planeOf(scene, 1));
            c2 = halved(planeOf(scene, 2));
            for (int k = 0; k < 64; k++) {
                stored.insert(stored.end(), y.v.begin() + k * 384, y.v.begin() + (k + 1) * 384);
                stored.insert(stored.end(), c1.v.begin() + k * 96, c1.v.begin() + (k + 1) * 96);
                stored.insert(stored.end(), c2.v.begin() + k * 96, c2.v.begin() + (k + 1) * 96);
            }
        }
        // The copy must come before the next line, which moves stored away.
        std::copy(stored.begin(), stored.end(), b.begin() + long(kOverviewFirstThumbnail + size_t(i) * kThumbBytes));
        ov.stored.push_back(std::move(stored));
        ov.thumbnails.push_back(baseReaderPicture(y, c1, c2));
    }
    return ov;
}

std::vector<uint8_t> makeDiscInfo(const DiscInfoFields &f) {
    std::vector<uint8_t> b(2048, 0);
    const char *signature = "PHOTO_CD";
    std::copy(signature, signature + 8, b.begin());
    b[8] = f.versionHigh;
    b[9] = f.versionLow;
    // The serial number fills 12 bytes: a shorter one is padded with spaces, a longer one is cut.
    for (size_t i = 0; i < 12; i++) b[10 + i] = i < f.serialNumber.size() ? uint8_t(f.serialNumber[i]) : uint8_t(' ');
    for (int i = 0; i < 4; i++) {
        // Both times are stored high byte first: i = 0 takes the top eight bits, i = 3 the lowest.
        b[22 + size_t(i)] = uint8_t(f.creationTime >> (24 - 8 * i));
        b[26 + size_t(i)] = uint8_t(f.modificationTime >> (24 - 8 * i));
    }
    b[30] = uint8_t(f.imageCount >> 8);
    b[31] = uint8_t(f.imageCount);
    std::copy(f.extra.begin(), f.extra.end(), b.begin() + 32);
    return b;
}

// Bits count from the top of each byte: bit 10 is mask 0x20 of byte 1. A bit past the end of the
// file is ignored.
static void setBit(std::vector<uint8_t> &file, uint64_t bit, bool one) {
    size_t at = size_t(bit / 8);
    if (at >= file.size()) return;
    uint8_t mask = uint8_t(0x80u >> (bit % 8));
    file[at] = one ? uint8_t(file[at] | mask) : uint8_t(file[at] & ~mask);
}

void breakLineSync(std::vector<uint8_t> &file, const LineLocation &line) {
    // Zeros from the 5th one bit to 5 before the sync's end: the ones left
    // before them (with a code's trailing ones) and after them stay short.
    uint64_t ones = line.headerBit - 1 - line.syncBit;
    // With syncBit 100 and headerBit 124 there are 23 ones; bits 104 to 117 are cleared, leaving
    // four ones before and five after. A run of nine or fewer is left unchanged.
    for (uint64_t b = line.syncBit + 4; b + 5 < line.syncBit + ones; b++) setBit(file, b, false);
}

// The type takes the top two bits and the row the twelve above the lowest; type 2 and row 5 make
// 0x800A. Larger values are cut to those widths. Writing bit by bit lets the header start anywhere
// in a byte.
void setLineHeader(std::vector<uint8_t> &file, const LineLocation &line, int type, int row) {
    uint32_t header = uint32_t((type & 3) << 14) | uint32_t((row & 0xFFF) << 1);
    for (int i = 0; i < 16; i++) setBit(file, line.headerBit + uint64_t(i), ((header >> (15 - i)) & 1) != 0);
}

}  // namespace pcdtest
