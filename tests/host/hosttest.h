// Helpers of the host tests: written packs on disk, hand-made overview
// packs, and the pictures a host image must show for them.
#ifndef HOSTTEST_H
#define HOSTTEST_H

#include "pcdwriter.h"
#include "ze/zeImage.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace hosttest {

// Pixel-interleaved PhotoYCC of a picture.
inline std::vector<uint8_t> interleaved(const pcdtest::Planes &p) {
    std::vector<uint8_t> out(size_t(p.width) * p.height * 3);
    for (size_t i = 0; i < size_t(p.width) * p.height; ++i) {
        out[3 * i] = p.y[i];
        out[3 * i + 1] = p.c1[i];
        out[3 * i + 2] = p.c2[i];
    }
    return out;
}

// Rows [top, bottom) of an interleaved picture of the given width.
inline std::vector<uint8_t> rows(const std::vector<uint8_t> &pic, int width, int top, int bottom) {
    return std::vector<uint8_t>(pic.begin() + size_t(top) * width * 3, pic.begin() + size_t(bottom) * width * 3);
}

// A 36864-byte plane laid out as Base/16 (64 row pairs: 192 + 192
// luminance, 96 C1, 96 C2), taken from a file at `offset`.
inline const uint8_t *rowPair(const std::vector<uint8_t> &file, size_t offset, int pair) {
    return file.data() + offset + size_t(pair) * 576;
}

// The 96x64 picture of such a plane: rounded 2x2 luminance means, chroma as
// stored.
inline std::vector<uint8_t> small96x64(const std::vector<uint8_t> &file, size_t offset) {
    std::vector<uint8_t> out;
    for (int k = 0; k < 64; ++k) {
        const uint8_t *p = rowPair(file, offset, k);
        for (int j = 0; j < 96; ++j) {
            int sum = p[2 * j] + p[2 * j + 1] + p[192 + 2 * j] + p[192 + 2 * j + 1];
            out.push_back(uint8_t((sum + 2) / 4));
            out.push_back(p[384 + j]);
            out.push_back(p[480 + j]);
        }
    }
    return out;
}

// Chroma k (1 or 2) of the 192x128 overview shape at (r, x).
inline int bigChroma(const std::vector<uint8_t> &file, size_t offset, int r, int x, int k) {
    if (r % 2 == 1)
        return r == 127 ? bigChroma(file, offset, 126, x, k)
                        : (bigChroma(file, offset, r - 1, x, k) + bigChroma(file, offset, r + 1, x, k)) / 2;
    const uint8_t *c = rowPair(file, offset, r / 2) + 384 + (k - 1) * 96;
    if (x % 2 == 0) return c[x / 2];
    return x == 191 ? c[95] : (c[(x - 1) / 2] + c[(x + 1) / 2]) / 2;
}

inline std::vector<uint8_t> big192x128(const std::vector<uint8_t> &file, size_t offset) {
    std::vector<uint8_t> out;
    for (int r = 0; r < 128; ++r)
        for (int x = 0; x < 192; ++x) {
            out.push_back(rowPair(file, offset, r / 2)[(r % 2) * 192 + x]);
            out.push_back(uint8_t(bigChroma(file, offset, r, x, 1)));
            out.push_back(uint8_t(bigChroma(file, offset, r, x, 2)));
        }
    return out;
}

// An overview pack of `count` thumbnails of pseudo-random bytes; thumbnail
// i's attribute byte holds rotations[i] (and high bits that must be ignored).
inline std::vector<uint8_t> handOverview(int count, const std::vector<int> &rotations = {},
                                         size_t thumbnailsWritten = size_t(-1)) {
    size_t n = std::min<size_t>(size_t(count), thumbnailsWritten);
    std::vector<uint8_t> file(10240 + n * 36864, 0);
    std::copy_n("PCD_OPA", 7, file.begin());
    file[7] = 0;
    file[8] = 5;
    file[10] = uint8_t(count >> 8);
    file[11] = uint8_t(count);
    for (int i = 0; i < count && 12 + i < 2048; ++i)
        file[12 + i] = uint8_t((i < int(rotations.size()) ? rotations[i] : 0) | 0xA4);
    uint32_t state = 12345;
    for (size_t b = 10240; b < file.size(); ++b) {
        state = state * 1103515245u + 12345u;
        file[b] = uint8_t(state >> 16);
    }
    return file;
}

// The whole current image read through tiles of `band` rows.
inline std::vector<uint8_t> readAll(zeImage &image, int band, int *status) {
    const zeSize &s = image.size();
    std::vector<uint8_t> out(size_t(s.x) * s.y * s.c);
    *status = zeStatusOk;
    for (int y = 0; y < s.y && *status == zeStatusOk; y += band) {
        int ny = std::min(band, s.y - y);
        *status = image.getTile(0, y, s.x, ny, out.data() + size_t(y) * s.x * s.c);
    }
    return out;
}

inline std::string writeTo(const pcdtest::TempDir &dir, const std::string &name,
                           const std::vector<uint8_t> &bytes) {
    std::string path = dir.path + "/" + name;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        std::system(("mkdir -p '" + dir.path + "/" + name.substr(0, slash) + "'").c_str());
    return pcdtest::writeFile(path, bytes) ? path : std::string();
}

}  // namespace hosttest

#endif  // HOSTTEST_H
