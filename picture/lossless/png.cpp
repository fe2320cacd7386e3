// PNG files written band by band: chunks of our own, pixels coded by
// PngCoder (in this process or in workers) into one zlib stream.
#include "png.h"

#include "deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace picture {

namespace {

constexpr int kTrialRows = 8;
constexpr int kTrialLevel = 1;
constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

void appendBE32(std::string &s, uint32_t v) {
    // Most significant byte first, as PNG stores its integers; code() writes the head of a coded
    // band the same way.
    const char b[4] = {char(v >> 24), char(v >> 16 & 0xff), char(v >> 8 & 0xff), char(v & 0xff)};
    s.append(b, 4);
}

uint32_t readBE32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// a is the byte to the left, b the one above, c the one above left. The distances are those from a
// + b - c, simplified: a=10, b=20, c=12 predicts 18, at distances 8, 2 and 6, so b is taken. Ties
// go to a, then b, as decoders must do the same.
inline uint8_t paeth(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// One row filtered by f into o (apart from the rows: the loops vectorise).
void filterRow(const uint8_t *__restrict r, const uint8_t *__restrict u, size_t n, int bpp, int f,
               uint8_t *__restrict o) {
    // The first k bytes of a row have no pixel to their left, which counts as 0, so each filter
    // that looks left handles them in a loop of their own. Differences wrap modulo 256. u may be
    // null for None and Sub only.
    const size_t k = size_t(bpp);
    switch (f) {
    case kFilterNone: std::memcpy(o, r, n); break;
    case kFilterSub:
        for (size_t i = 0; i < k && i < n; ++i) o[i] = r[i];
        for (size_t i = k; i < n; ++i) o[i] = uint8_t(r[i] - r[i - k]);
        break;
    case kFilterUp:
        for (size_t i = 0; i < n; ++i) o[i] = uint8_t(r[i] - u[i]);
        break;
    case kFilterAverage:
        for (size_t i = 0; i < k && i < n; ++i) o[i] = uint8_t(r[i] - (u[i] >> 1));
        // The sum is taken as int, so 255 + 255 does not wrap before it is halved.
        for (size_t i = k; i < n; ++i) o[i] = uint8_t(r[i] - ((r[i - k] + u[i]) >> 1));
        break;
    default:
        // With left and upper left both 0, the Paeth predictor comes down to the byte above.
        for (size_t i = 0; i < k && i < n; ++i) o[i] = uint8_t(r[i] - u[i]);
        for (size_t i = k; i < n; ++i) o[i] = uint8_t(r[i] - paeth(r[i - k], u[i], u[i - k]));
        break;
    }
}

// The sum of a filtered row's bytes' magnitudes, taken as signed.
uint32_t magnitude(const uint8_t *o, size_t n) {
    uint32_t sum = 0;
    // Read as signed, 253 is -3 and counts 3, the same as a byte of 3, so small differences either
    // way make a low sum.
    for (size_t i = 0; i < n; ++i) sum += uint32_t(std::abs(int(int8_t(o[i]))));
    return sum;
}

std::string chunk(const char *type, const std::string &data) {
    std::string c;
    appendBE32(c, uint32_t(data.size()));
    c.append(type, 4);
    c += data;
    // The CRC covers the type and the data but not the length, so the first 4 bytes are skipped.
    appendBE32(c, libdeflate_crc32(0, c.data() + 4, c.size() - 4));
    return c;
}

// Puts the file together in order: signature and header chunks on construction, one IDAT chunk for
// each coded band, then the zlib trailer and IEND in complete(). All IDAT chunks carry one zlib
// stream, so bands must arrive from top to bottom; adler_, rows_ and first_ carry its state from
// one band to the next.
class PngSink : public BandedSink {
public:
    PngSink(std::unique_ptr<ByteSink> out, const PictureShape &shape)
        : BandedSink(std::move(out), shape, std::unique_ptr<BandCoder>(new PngCoder(shape))),
          level_(shape.pngLevel >= 0 ? shape.pngLevel : deflateLevel(shape.effort)) {
        std::string ihdr;
        appendBE32(ihdr, uint32_t(shape.width));
        appendBE32(ihdr, uint32_t(shape.height));
        ihdr += char(shape.depth);
        ihdr += char(shape.channels == 1 ? 0 : 2);  // grey or RGB
        ihdr.append(3, '\0');                        // deflate, adaptive filtering, no interlace
        std::string head(reinterpret_cast<const char *>(kSignature), sizeof kSignature);
        head += chunk("IHDR", ihdr);
        if (!shape.icc.empty()) {
            // The profile's name, the NUL that ends it, and compression method 0 (zlib).
            std::string iccp = std::string("ICC profile") + '\0' + '\0';
            std::string packed(libdeflate_zlib_compress_bound(nullptr, shape.icc.size()), '\0');
            // packed starts at the bound for the worst case and is cut to the bytes really
            // written.
            packed.resize(libdeflate_zlib_compress(deflater(9), shape.icc.data(), shape.icc.size(), &packed[0],
                                                   packed.size()));
            head += chunk("iCCP", iccp + packed);
        } else {
            // sRGB, with the gamma and chromaticities of sRGB for older readers.
            head += chunk("sRGB", std::string(1, '\0'));
            std::string gama;
            // A gamma of 1/2.2, times 100000.
            appendBE32(gama, 45455);
            head += chunk("gAMA", gama);
            std::string chrm;
            // x and y of the white point, then of red, green and blue, each times 100000: 31270 is
            // 0.3127.
            for (uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) appendBE32(chrm, v);
            head += chunk("cHRM", chrm);
        }
        if (!shape.metadata.exif.empty()) head += chunk("eXIf", shape.metadata.exif);
        if (!shape.metadata.xmp.empty())  // uncompressed, no language, no translated keyword
            head += chunk("iTXt", std::string("XML:com.adobe.xmp") + '\0' + '\0' + '\0' + '\0' + '\0' +
                                      shape.metadata.xmp);
        // A constructor has no result to return, so a failed write here shows only in error_.
        put(head.data(), head.size());
    }

    bool writeCoded(const uint8_t *coded, size_t size) override {
        // A coded band starts with the 8 bytes PngCoder::code() puts there: the Adler-32 of the
        // filtered rows and their length, both needed to extend the checksum without the rows
        // themselves.
        if (size < 8) return fail("bad coded band");
        adler_ = adler32Joined(adler_, readBE32(coded), readBE32(coded + 4));
        // Capped because the last band may be shorter: with 100 rows in bands of 64 the count goes
        // 64, then 100.
        rows_ = std::min(shape_.height, rows_ + shape_.bandRows);
        const std::string prefix = first_ ? zlibHeader(level_) : std::string();
        first_ = false;
        return idat(prefix, coded + 8, size - 8);
    }

protected:
    bool complete() override {
        if (!flushRows()) return false;
        // Taken after flushRows(), so that adler_ includes any band the flush still writes.
        const std::string end = zlibTrailer(adler_);
        if (rows_ != shape_.height) return fail("picture incomplete");
        // first_ is still set here only if no band was written, which the check above lets through
        // for a height of 0 alone; the stream then still gets its header.
        if (!idat(first_ ? zlibHeader(level_) : std::string(), end.data(), end.size())) return false;
        const std::string iend = chunk("IEND", std::string());
        return put(iend.data(), iend.size());
    }

private:
    bool fail(const char *what) {
        // The first error is kept, as later ones may only follow from it.
        if (error_.empty()) error_ = what;
        return false;
    }
    bool put(const void *data, size_t size) {
        if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
            if (error_.empty()) error_ = std::strerror(errno);
            return false;
        }
        return true;
    }
    bool idat(const std::string &prefix, const void *data, size_t size) {
        std::string head;
        appendBE32(head, uint32_t(prefix.size() + size));
        head += "IDAT";
        head += prefix;
        // The CRC runs on from the type and prefix into the data, which spares copying the band
        // into one buffer with its head.
        const uint32_t crc = libdeflate_crc32(libdeflate_crc32(0, head.data() + 4, head.size() - 4), data, size);
        std::string tail;
        appendBE32(tail, uint32_t(crc));
        return put(head.data(), head.size()) && put(data, size) && put(tail.data(), tail.size());
    }

    int level_;
    uint32_t adler_ = 1;  // of no bytes
    int rows_ = 0;        // rows written, counted in bands
    bool first_ = true;
};

}  // namespace

int deflateLevel(Effort effort) {
    switch (effort) {
    case Effort::Fast: return 1;
    case Effort::Small: return 12;
    default: return 4;
    }
}

void filterRows(const uint8_t *rows, const uint8_t *above, int count, size_t rowBytes, size_t length,
                int pixelBytes, PngFilter filter, std::string &out) {
    size_t at = out.size();
    // Each row takes one byte more than its length, for the filter type in front of it.
    out.resize(at + (length + 1) * size_t(count));
    std::vector<uint8_t> trial(filter == kFilterAdaptive ? length : 0);
    for (int y = 0; y < count; ++y, at += length + 1) {
        const uint8_t *r = rows + size_t(y) * rowBytes;
        // Filters predict from the unfiltered row above, so it is read from the input and not from
        // out.
        const uint8_t *u = y > 0 ? r - rowBytes : above;
        uint8_t *o = reinterpret_cast<uint8_t *>(&out[at + 1]);
        int f = filter;
        // Up, Average and Paeth need a row above, so without one they become Sub; adaptive stays
        // and tries only None and Sub. The comparison relies on the order of the PngFilter values.
        if (u == nullptr && f >= kFilterUp) f = f == kFilterAdaptive ? kFilterAdaptive : kFilterSub;
        if (f == kFilterAdaptive) {
            filterRow(r, u, length, pixelBytes, kFilterNone, o);
            uint32_t best = magnitude(o, length);
            f = kFilterNone;
            for (int g = kFilterSub; g <= (u != nullptr ? kFilterPaeth : kFilterSub); ++g) {
                filterRow(r, u, length, pixelBytes, g, trial.data());
                const uint32_t sum = magnitude(trial.data(), length);
                // o holds the best row so far and trial the candidate; on a tie the earlier filter
                // stays.
                if (sum < best) {
                    best = sum;
                    f = g;
                    std::memcpy(o, trial.data(), length);
                }
            }
        } else {
            filterRow(r, u, length, pixelBytes, f, o);
        }
        out[at] = char(f);
    }
}

// A pngLevel of 0 or more overrides the effort and is capped at the compressor's highest level.
PngCoder::PngCoder(const PictureShape &shape)
    : level_(shape.pngLevel >= 0 ? std::min(shape.pngLevel, kDeflateMaxLevel) : deflateLevel(shape.effort)),
      pixelBytes_(shape.channels * sampleBytes(shape)), length_(shape.rowBytes()) {}

size_t PngCoder::codedBound(int rows) const { return 8 + deflatePieceBound((length_ + 1) * size_t(rows)); }

PngFilter PngCoder::chooseFilter(const uint8_t *rows, int count, size_t rowBytes) const {
    // A single row has none above it within the band, so there is nothing for Up, Average or Paeth
    // to be ranked on.
    if (count < 2) return kFilterAdaptive;
    // The middle half of the band's middle rows, each filter deflated: as
    // sure a choice as whole rows on the scenes tried (grain, smooth skies,
    // edges), at a fraction of the cost. A weaker level ranks Sub too high
    // on smooth scenes; a per-row choice made larger files at our levels.
    const int n = std::min(kTrialRows, count);
    const size_t pixel = size_t(pixelBytes_);
    // Rounded down to whole pixels but at least one: 3000 bytes at 3 a pixel give a width of 1500,
    // starting at byte 750. In a band of 64 rows the trial takes rows 28 to 35.
    const size_t width = std::max(pixel, length_ / 2 / pixel * pixel);
    const uint8_t *start = rows + size_t((count - n) / 2) * rowBytes + (length_ - width) / 2 / pixel * pixel;
    libdeflate_compressor *c = deflater(kTrialLevel);
    if (c == nullptr) return kFilterSub;
    std::string filtered, packed(libdeflate_deflate_compress_bound(c, (width + 1) * size_t(n)), '\0');
    PngFilter best = kFilterSub;
    size_t smallest = SIZE_MAX;
    for (PngFilter f : {kFilterSub, kFilterNone, kFilterUp, kFilterAverage, kFilterPaeth}) {
        filtered.clear();
        filterRows(start, nullptr, n, rowBytes, width, pixelBytes_, f, filtered);
        size_t size = libdeflate_deflate_compress(c, filtered.data(), filtered.size(), &packed[0], packed.size());
        // 0 means the result did not fit in packed, so the filter is ranked by its uncompressed
        // size.
        if (size == 0) size = filtered.size();
        // Strictly smaller, so on a tie the filter earlier in the list wins, Sub before all
        // others.
        if (size < smallest) {
            smallest = size;
            best = f;
        }
    }
    return best;
}

bool PngCoder::code(const uint8_t *rows, int count, size_t rowBytes, std::string &out) const {
    std::string filtered;
    filtered.reserve((length_ + 1) * size_t(count));
    // No row above is passed, even where the picture has one: a band then depends on nothing
    // outside itself and can be coded apart from the others.
    filterRows(rows, nullptr, count, rowBytes, length_, pixelBytes_, chooseFilter(rows, count, rowBytes), filtered);
    const size_t at = out.size();
    appendBE32(out, adler32Of(reinterpret_cast<const uint8_t *>(filtered.data()), filtered.size()));
    appendBE32(out, uint32_t(filtered.size()));
    if (deflatePiece(reinterpret_cast<const uint8_t *>(filtered.data()), filtered.size(), level_, out)) return true;
    // Takes back the 8 bytes of the head, so that a failed call leaves out as it was.
    out.resize(at);
    return false;
}

std::unique_ptr<PictureSink> newPngSink(std::unique_ptr<ByteSink> out, const PictureShape &shape) {
    return std::unique_ptr<PictureSink>(new PngSink(std::move(out), banded(shape)));
}

}  // namespace picture
