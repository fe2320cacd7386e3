// Deflate for pcdtool's lossless outputs, in pieces that workers compress
// apart and that join into one zlib stream.
#ifndef PICTURE_DEFLATE_H
#define PICTURE_DEFLATE_H

#include <cstddef>
#include <cstdint>
#include <string>

struct libdeflate_compressor;

namespace picture {

// Levels of the compressor (libdeflate's scale): 0 stored .. 12 smallest.
constexpr int kDeflateMinLevel = 0, kDeflateMaxLevel = 12;

// One compressor per level, made on first use and kept by the thread (each
// thread and each worker process has its own; so have the buffers of
// deflatePiece()): the encoders may run on many threads at once.
libdeflate_compressor *deflater(int level);

// Adler-32 of data (for one piece), and of two pieces one after the other.
uint32_t adler32Of(const uint8_t *data, size_t size);
uint32_t adler32Joined(uint32_t first, uint32_t second, size_t secondSize);

// The most bytes deflatePiece() appends for size bytes.
size_t deflatePieceBound(size_t size);

// Appends data to out as a piece of a raw deflate stream: blocks of its own
// (no reference reaches before its start), none of them final, ending on a
// byte boundary with an empty stored block, as a full flush ends. Pieces
// joined in any number make a stream that zlibTrailer() ends. false when the
// compressor's output could not be read back (out is then as it was).
bool deflatePiece(const uint8_t *data, size_t size, int level, std::string &out);

// The two bytes before the pieces of a zlib stream, and the bytes after them
// (an empty final block and the Adler-32 of everything the pieces hold).
std::string zlibHeader(int level);
std::string zlibTrailer(uint32_t adler);

}  // namespace picture

#endif
