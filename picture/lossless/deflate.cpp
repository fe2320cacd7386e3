// Pieces of one deflate stream compressed apart. libdeflate compresses a
// whole buffer into a complete stream, whose last block is marked final;
// zlib's inflate, stopping at block boundaries, tells where that last block
// starts and where the stream ends to the bit, so that the mark can be
// cleared and the piece ended on a byte boundary like a full flush.
#include "deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace picture {

libdeflate_compressor *deflater(int level) {
    struct Free {
        void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
    };
    // One set per thread: the image server encodes on several threads at once.
    thread_local std::unique_ptr<libdeflate_compressor, Free> kept[kDeflateMaxLevel + 1];
    if (level < kDeflateMinLevel || level > kDeflateMaxLevel) return nullptr;
    if (!kept[level]) kept[level].reset(libdeflate_alloc_compressor(level));
    return kept[level].get();
}

uint32_t adler32Of(const uint8_t *data, size_t size) { return libdeflate_adler32(1, data, size); }

uint32_t adler32Joined(uint32_t first, uint32_t second, size_t secondSize) {
    return uint32_t(adler32_combine(first, second, z_off_t(secondSize)));
}

size_t deflatePieceBound(size_t size) {
    // libdeflate's bound holds for every level; the stored block follows.
    return libdeflate_deflate_compress_bound(nullptr, size) + 8;
}

namespace {

// Bit positions in a complete raw deflate stream of `raw` bytes: where its
// final block's header starts, and where the stream ends.
bool locateFinalBlock(const uint8_t *stream, size_t size, size_t raw, uint64_t &finalHeader, uint64_t &end) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    // Kept for the next piece: the output is only looked at by inflate.
    thread_local std::vector<uint8_t> scratch;
    if (scratch.size() < std::max<size_t>(raw, 1)) scratch.resize(std::max<size_t>(raw, 1));
    z.next_in = const_cast<Bytef *>(stream);
    z.avail_in = uInt(size);
    uint64_t boundary = 0;  // the start of the block being decoded
    bool ok = false;
    for (;;) {
        z.next_out = scratch.data();
        z.avail_out = uInt(scratch.size());
        const int rc = inflate(&z, Z_BLOCK);
        if (rc != Z_OK) break;
        if (z.data_type & 128) {  // at the end of a block: fewer than 8 bits unused
            const uint64_t at = uint64_t(size - z.avail_in) * 8 - uint64_t(z.data_type & 7);
            if (z.data_type & 64) {  // the final one
                finalHeader = boundary;
                end = at;
                ok = true;
                break;
            }
            boundary = at;
        }
    }
    inflateEnd(&z);
    return ok;
}

}  // namespace

bool deflatePiece(const uint8_t *data, size_t size, int level, std::string &out) {
    libdeflate_compressor *c = deflater(level);
    if (c == nullptr) return false;
    thread_local std::vector<uint8_t> piece;  // kept for the thread's next piece
    const size_t bound = libdeflate_deflate_compress_bound(c, size);
    if (piece.size() < bound + 8) piece.resize(bound + 8);
    const size_t n = libdeflate_deflate_compress(c, data, size, piece.data(), bound);
    uint64_t finalHeader = 0, end = 0;
    if (n == 0 || !locateFinalBlock(piece.data(), n, size, finalHeader, end)) return false;
    piece[finalHeader / 8] &= uint8_t(~(1u << (finalHeader % 8)));
    // An empty stored block: three zero header bits, to the next byte, then
    // its lengths 0 and ~0.
    size_t bytes = size_t((end + 7) / 8);
    const int used = int(end % 8);
    if (used != 0) piece[bytes - 1] &= uint8_t((1u << used) - 1);
    if (used == 0 || used > 5) piece[bytes++] = 0;
    const uint8_t lengths[4] = {0, 0, 0xff, 0xff};
    for (uint8_t b : lengths) piece[bytes++] = b;
    out.append(reinterpret_cast<const char *>(piece.data()), bytes);
    return true;
}

std::string zlibHeader(int level) {
    // Deflate with a 32 KiB window; the level hint as zlib sets it.
    const uint8_t hint = level <= 1 ? 0 : level <= 5 ? 1 : level <= 6 ? 2 : 3;
    uint16_t header = uint16_t(0x7800 | hint << 6);
    header = uint16_t(header + (31 - header % 31) % 31);
    return std::string{char(header >> 8), char(header & 0xff)};
}

std::string zlibTrailer(uint32_t adler) {
    return std::string{char(0x03), char(0x00), char(adler >> 24), char(adler >> 16 & 0xff),
                       char(adler >> 8 & 0xff), char(adler & 0xff)};
}

}  // namespace picture
