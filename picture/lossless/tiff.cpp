// TIFF files written strip by strip with libtiff (the TIFF module), the
// strips coded by TiffCoder (in this process or in workers) and written raw,
// in order.
#include "tiff.h"

#include "png.h"
#include "deflate.h"

#include "../modules.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace picture {

namespace {

// Measured on 16Base pictures with the predictor: at level 4, PNG's
// default, strips of half a megabyte come out larger than zlib's default
// level makes 16-row strips of smooth scenes; level 5 makes them smaller on
// every scene tried.
constexpr int kDefaultTiffLevel = 5;

// The shifts fix the byte order whatever the machine's, and writeCoded reads the size back the
// same way: 300 becomes 0, 0, 1, 44.
void appendBE32(std::string &s, uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16 & 0xff), char(v >> 8 & 0xff), char(v & 0xff)};
    s.append(b, 4);
}

// Horizontal differences of one row of samples (TIFF's predictor 2), from
// row into out (a forward loop over two buffers, which the compiler vectorises).
void differences(const uint8_t *__restrict row, uint8_t *__restrict out, size_t length, int channels) {
    const size_t k = std::min(length, size_t(channels));
    for (size_t i = 0; i < k; ++i) out[i] = row[i];
    // The difference wraps modulo 256, so nothing is lost: 3 after 5 is stored as 254, and 5 + 254
    // gives 3 again.
    for (size_t i = k; i < length; ++i) out[i] = uint8_t(row[i] - row[i - k]);
}
// The same for 16-bit samples in the machine's byte order, step being the bytes of one pixel (6
// for three channels). The first pixel keeps left at 0 and so stays as it is. length has to be
// even, since each turn reads two bytes; memcpy lets a row start at any address.
void differences16(const uint8_t *row, uint8_t *out, size_t length, int channels) {
    const size_t step = 2 * size_t(channels);
    for (size_t i = 0; i < length; i += 2) {
        uint16_t v, left = 0;
        std::memcpy(&v, row + i, 2);
        if (i >= step) std::memcpy(&left, row + i - step, 2);
        v = uint16_t(v - left);
        std::memcpy(out + i, &v, 2);
    }
}

// Takes coded bands apart into strips and hands them to the module's TIFF handle. tif_ is set from
// a successful open until complete() takes it; while it is null, writeCoded and complete return
// false, so a failed constructor shows up there.
class TiffSink : public BandedSink {
public:
    TiffSink(std::unique_ptr<ByteSink> out, const PictureShape &shape)
        : BandedSink(std::move(out), shape, std::unique_ptr<BandCoder>(new TiffCoder(shape))),
          lib_(module<PcdTiffModule>("tiff", "TIFF output", error_)) {
        if (lib_ == nullptr) return;
        // The entries point into the strings of shape.metadata, and h points into this vector, so
        // neither may change before open is called.
        std::vector<PcdTiffTag> tags;
        for (const TiffTag &t : shape.metadata.tiffTags) {
            const bool bytes = t.type == TiffTag::Type::Ascii || t.type == TiffTag::Type::Undefined;
            tags.push_back({t.exifDirectory, t.tag, int(t.type), bytes ? t.value.c_str() : nullptr, t.value.size(), t.number});
        }
        PcdTiffHeader h{};
        h.width = shape.width;
        h.height = shape.height;
        h.channels = shape.channels;
        h.depth = shape.depth;
        h.photoYcc = shape.photoYcc;
        h.compression = shape.tiffCompression == TiffCompression::Deflate ? PCD_TIFF_DEFLATE
                        : shape.tiffCompression == TiffCompression::Lzw   ? PCD_TIFF_LZW
                                                                          : PCD_TIFF_NONE;
        // libdeflate's levels go up to 12 but zlib's stop at 9, hence the cap on what the header
        // carries.
        h.zipQuality = std::min(9, TiffCoder::levelFor(shape));
        // The coder takes its strip height from the same function, so the header and the coded
        // strips agree.
        h.stripRows = tiffStripRows(shape_);
        // Grey and PhotoYCC pictures leave h.icc empty; other three-channel ones without a profile
        // of their own get the sRGB one.
        if (shape.channels == 3 && !shape.photoYcc) {
            const std::string &icc = shape.icc.empty() ? srgbProfile() : shape.icc;
            h.icc = bytesOf(icc);
        }
        h.xmp = bytesOf(shape.metadata.xmp);
        h.tags = tags.data();
        h.tagCount = tags.size();
        int failed = 0;
        // Cleared so that a value left by some earlier call is not taken for this one's failure.
        errno = 0;
        tif_ = lib_->open(fileno(file_), &h, &failed);
        if (tif_ == nullptr) {
            if (failed) fail();
            else error_ = "cannot start the TIFF stream";
        }
    }
    ~TiffSink() override {
        if (tif_ != nullptr) lib_->abandon(tif_);
    }

    bool writeCoded(const uint8_t *coded, size_t total) override {
        if (tif_ == nullptr) return false;
        for (size_t at = 0; at < total;) {
            // Both checks compare with what is left (total - at) instead of adding to at, so a
            // huge size cannot overflow past them. A cut-off band fails here before anything
            // beyond it is read.
            if (total - at < 4) return fail();
            const size_t size = size_t(coded[at]) << 24 | size_t(coded[at + 1]) << 16 |
                                size_t(coded[at + 2]) << 8 | size_t(coded[at + 3]);
            at += 4;
            if (total - at < size) return fail();
            errno = 0;
            bool done;
            if (TiffCoder::codedByLibtiff(shape_)) {
                // libtiff predicts in place: it gets a copy.
                scratch_.assign(coded + at, coded + at + size);
                done = lib_->writeStrip(tif_, 1, scratch_.data(), size) != 0;
            } else {
                done = lib_->writeStrip(tif_, 0, const_cast<uint8_t *>(coded + at), size) != 0;
            }
            if (!done) return fail();
            at += size;
        }
        return true;
    }

protected:
    bool complete() override {
        if (tif_ == nullptr || !flushRows()) return false;
        errno = 0;
        // The handle is given up before finish gets it, so the destructor does not abandon it a
        // second time, even when finish fails.
        void *tif = tif_;
        tif_ = nullptr;
        return lib_->finish(tif) != 0 || fail();
    }

private:
    static PcdBytes bytesOf(const std::string &s) { return {reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }
    bool fail() {
        // The first reason is kept; later failures that follow from it do not replace it.
        if (error_.empty()) error_ = encoderFailure("TIFF write failed");
        return false;
    }
    const PcdTiffModule *lib_;
    void *tif_ = nullptr;
    std::vector<uint8_t> scratch_;
};

}  // namespace

// Without bands the whole picture is one strip.
int tiffStripRows(const PictureShape &shape) { return shape.bandRows > 0 ? shape.bandRows : shape.height; }

TiffCoder::TiffCoder(const PictureShape &shape)
    : compression_(shape.tiffCompression), level_(levelFor(shape)), stripRows_(tiffStripRows(shape)),
      channels_(shape.channels), bits_(shape.depth), raw_(codedByLibtiff(shape)), length_(shape.rowBytes()) {}

int TiffCoder::levelFor(const PictureShape &shape) {
    return shape.effort == Effort::Default ? kDefaultTiffLevel : deflateLevel(shape.effort);
}

bool TiffCoder::codedByLibtiff(const PictureShape &shape) {
    return shape.tiffCompression == TiffCompression::Lzw ||
           (shape.tiffCompression == TiffCompression::Deflate && shape.depth == 32);
}

// Rounds up to whole strips and counts each at full height, so a short last one is merely
// overestimated: 20 rows in strips of 8 give (20 + 7) / 8 = 3. The 4 is the size before each
// strip; the null compressor asks for a bound that holds for any compressor.
size_t TiffCoder::codedBound(int rows) const {
    const int strips = (rows + stripRows_ - 1) / stripRows_;
    const size_t strip = length_ * size_t(stripRows_);
    return size_t(strips) * (4 + libdeflate_zlib_compress_bound(nullptr, strip));
}

bool TiffCoder::code(const uint8_t *rows, int count, size_t rowBytes, std::string &out) const {
    std::vector<uint8_t> strip;
    // Strips are counted from the band's first row, and just the last may be shorter: 20 rows in
    // strips of 8 make 8, 8 and 4.
    for (int top = 0; top < count; top += stripRows_) {
        const int n = std::min(stripRows_, count - top);
        strip.resize(length_ * size_t(n));
        for (int y = 0; y < n; ++y) {
            uint8_t *row = strip.data() + length_ * size_t(y);
            const uint8_t *from = rows + size_t(top + y) * rowBytes;
            // Rows are copied one at a time because the source rows lie rowBytes apart, while a
            // strip holds them packed at length_ bytes.
            if (raw_ || compression_ != TiffCompression::Deflate) std::memcpy(row, from, length_);
            else if (bits_ == 16) differences16(from, row, length_, channels_);
            else differences(from, row, length_, channels_);
        }
        if (raw_ || compression_ != TiffCompression::Deflate) {
            appendBE32(out, uint32_t(strip.size()));
            out.append(reinterpret_cast<const char *>(strip.data()), strip.size());
            continue;
        }
        libdeflate_compressor *c = deflater(level_);
        if (c == nullptr) return false;
        const size_t at = out.size();
        // Holds the place of the size, which is known only after compression and is filled in
        // below.
        appendBE32(out, 0);
        const size_t bound = libdeflate_zlib_compress_bound(c, strip.size());
        out.resize(at + 4 + bound);
        const size_t size = libdeflate_zlib_compress(c, strip.data(), strip.size(), &out[at + 4], bound);
        // libdeflate returns 0 when the result does not fit. The strip begun is taken off again,
        // while those finished before it stay in out.
        if (size == 0) {
            out.resize(at);
            return false;
        }
        out.resize(at + 4 + size);
        for (int i = 0; i < 4; ++i) out[at + size_t(i)] = char(size >> (24 - 8 * i) & 0xff);
    }
    return true;
}

std::unique_ptr<PictureSink> newTiffSink(std::unique_ptr<ByteSink> out, const PictureShape &shape) {
    return std::unique_ptr<PictureSink>(new TiffSink(std::move(out), banded(shape)));
}

}  // namespace picture
