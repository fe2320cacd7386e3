// Input files of pcdtool: opened without blocking, regular files only where a
// pack or a table is expected, read within a bound.
#ifndef PICTURE_INFILE_H
#define PICTURE_INFILE_H

#include <cstddef>
#include <string>

namespace picture {

// The largest image pack the format can address: sector numbers are signed
// 16-bit, so sector 32767 (of 2048 bytes) is the last a pack can use. 64 MiB.
constexpr long long kLargestPack = 32768LL * 2048;

// A descriptor for reading path, or -1 with errno set. Opening never waits
// (a FIFO without a writer, a device); with regularOnly anything but a
// regular file is refused (errno EINVAL).
int openInput(const std::string &path, bool regularOnly);

// What path is when it is not a regular file ("a FIFO, not a regular
// file"); empty for a regular file or one that cannot be asked about.
std::string notRegularWords(const std::string &path);

// Reads at most most bytes of path into bytes (any kind of file: a table may
// come through a pipe); false with a message when it holds more, or on error.
bool readBounded(const std::string &path, size_t most, std::string &bytes, std::string &error);

}  // namespace picture

#endif
