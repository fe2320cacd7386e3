// TIFF files written strip by strip with libtiff, the strips coded by
// TiffCoder (in this process or in workers) and written raw, in order.
#include "tiff.h"

#include "png.h"
#include "deflate.h"

#include <libdeflate.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace picture {

namespace {

// Measured on 16Base pictures with the predictor: at level 4, PNG's
// default, strips of half a megabyte come out larger than zlib's default
// level makes 16-row strips of smooth scenes; level 5 makes them smaller on
// every scene tried.
constexpr int kDefaultTiffLevel = 5;

void appendBE32(std::string &s, uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16 & 0xff), char(v >> 8 & 0xff), char(v & 0xff)};
    s.append(b, 4);
}

// Horizontal differences of one row of samples (TIFF's predictor 2), from
// row into out (a forward loop over two buffers, which the compiler vectorises).
void differences(const uint8_t *__restrict row, uint8_t *__restrict out, size_t length, int channels) {
    const size_t k = std::min(length, size_t(channels));
    for (size_t i = 0; i < k; ++i) out[i] = row[i];
    for (size_t i = k; i < length; ++i) out[i] = uint8_t(row[i] - row[i - k]);
}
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

class TiffSink : public BandedSink {
public:
    TiffSink(std::unique_ptr<ByteSink> out, const PictureShape &shape)
        : BandedSink(std::move(out), shape, std::unique_ptr<BandCoder>(new TiffCoder(shape))),
          stripRows_(tiffStripRows(shape_)) {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        int fd = dup(fileno(file_));  // TIFFClose closes its descriptor
        tif_ = fd >= 0 ? TIFFFdOpen(fd, "output", "w") : nullptr;
        if (tif_ == nullptr) {
            if (fd >= 0) close(fd);
            error_ = "cannot start the TIFF stream";
            return;
        }
        uint64_t exifOffset = 0;
        if (!writeExifDirectory(shape.metadata, exifOffset)) return;
        TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, uint32_t(shape.width));
        TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, uint32_t(shape.height));
        TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, uint16_t(shape.channels));
        TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, uint16_t(shape.depth));
        if (shape.depth == 32) TIFFSetField(tif_, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_IEEEFP));
        TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
        if (shape.photoYcc) {
            // TIFF has no PhotoYCC photometric: three named inks say what the
            // samples are, so no reader takes them for RGB or YCbCr.
            static const char inks[] = "PhotoYCC Y\0PhotoYCC C1\0PhotoYCC C2";
            TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_SEPARATED));
            TIFFSetField(tif_, TIFFTAG_INKSET, uint16_t(INKSET_MULTIINK));
            TIFFSetField(tif_, TIFFTAG_NUMBEROFINKS, uint16_t(3));
            TIFFSetField(tif_, TIFFTAG_INKNAMES, int(sizeof inks), inks);
            TIFFSetField(tif_, TIFFTAG_IMAGEDESCRIPTION, "PhotoYCC: Y, C1, C2 as the image pack stores them");
        } else {
            TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC,
                         uint16_t(shape.channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB));
        }
        switch (shape.tiffCompression) {
        case TiffCompression::Deflate:
            TIFFSetField(tif_, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE));
            TIFFSetField(tif_, TIFFTAG_PREDICTOR,
                         uint16_t(shape.depth == 32 ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL));
            TIFFSetField(tif_, TIFFTAG_ZIPQUALITY, std::min(9, TiffCoder::levelFor(shape)));
            break;
        case TiffCompression::Lzw:
            TIFFSetField(tif_, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_LZW));
            TIFFSetField(tif_, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL));
            break;
        case TiffCompression::None:
            TIFFSetField(tif_, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_NONE));
            break;
        }
        TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, uint32_t(stripRows_));
        TIFFSetField(tif_, TIFFTAG_SOFTWARE, "pcdtool");
        // Required of every TIFF: no physical size is known, so the customary 72 an inch.
        TIFFSetField(tif_, TIFFTAG_XRESOLUTION, 72.0);
        TIFFSetField(tif_, TIFFTAG_YRESOLUTION, 72.0);
        TIFFSetField(tif_, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_INCH));
        if (shape.channels == 3 && !shape.photoYcc) {
            const std::string &icc = shape.icc.empty() ? srgbProfile() : shape.icc;
            TIFFSetField(tif_, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
        }
        setTags(shape.metadata, false);
        if (exifOffset != 0) TIFFSetField(tif_, TIFFTAG_EXIFIFD, exifOffset);
        const std::string &xmp = shape.metadata.xmp;
        if (!xmp.empty()) TIFFSetField(tif_, TIFFTAG_XMLPACKET, uint32_t(xmp.size()), xmp.data());
    }
    ~TiffSink() override {
        if (tif_ != nullptr) TIFFClose(tif_);
    }

    bool writeCoded(const uint8_t *coded, size_t total) override {
        if (tif_ == nullptr) return false;
        for (size_t at = 0; at < total;) {
            if (total - at < 4) return fail();
            const size_t size = size_t(coded[at]) << 24 | size_t(coded[at + 1]) << 16 |
                                size_t(coded[at + 2]) << 8 | size_t(coded[at + 3]);
            at += 4;
            if (total - at < size) return fail();
            tmsize_t done;
            errno = 0;
            if (TiffCoder::codedByLibtiff(shape_)) {
                // libtiff predicts in place: it gets a copy.
                scratch_.assign(coded + at, coded + at + size);
                done = TIFFWriteEncodedStrip(tif_, strip_, scratch_.data(), tmsize_t(size));
            } else {
                done = TIFFWriteRawStrip(tif_, strip_, const_cast<uint8_t *>(coded + at), tmsize_t(size));
            }
            if (done < 0) return fail();
            ++strip_;
            at += size;
        }
        return true;
    }

protected:
    bool complete() override {
        if (tif_ == nullptr || !flushRows()) return false;
        if (strip_ != TIFFNumberOfStrips(tif_)) return fail();
        errno = 0;
        bool ok = TIFFFlush(tif_) == 1;
        TIFFClose(tif_);
        tif_ = nullptr;
        return ok || fail();
    }

private:
    bool fail() {
        if (error_.empty()) error_ = encoderFailure("TIFF write failed");
        return false;
    }
    void setTags(const EmbeddedMetadata &metadata, bool exifDirectory) {
        for (const TiffTag &t : metadata.tiffTags) {
            if (t.exifDirectory != exifDirectory) continue;
            switch (t.type) {
            case TiffTag::Type::Ascii: TIFFSetField(tif_, t.tag, t.value.c_str()); break;
            case TiffTag::Type::Short: TIFFSetField(tif_, t.tag, uint16_t(t.number)); break;
            case TiffTag::Type::Long: TIFFSetField(tif_, t.tag, t.number); break;
            case TiffTag::Type::Undefined: TIFFSetField(tif_, t.tag, t.value.data()); break;  // 4 bytes
            }
        }
    }
    // The EXIF directory goes first, after the header, while no field of
    // the image's is set: writing it replaces the directory being filled.
    bool writeExifDirectory(const EmbeddedMetadata &metadata, uint64_t &offset) {
        if (std::none_of(metadata.tiffTags.begin(), metadata.tiffTags.end(),
                         [](const TiffTag &t) { return t.exifDirectory; }))
            return true;
        if (TIFFCreateEXIFDirectory(tif_) != 0) return fail();
        setTags(metadata, true);
        const bool written = TIFFWriteCustomDirectory(tif_, &offset) == 1;
        TIFFFreeDirectory(tif_);  // the new directory does not free the EXIF one's values
        return (written && TIFFCreateDirectory(tif_) == 0) || fail();
    }
    TIFF *tif_ = nullptr;
    int stripRows_;
    uint32_t strip_ = 0;
    std::vector<uint8_t> scratch_;
};

}  // namespace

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

size_t TiffCoder::codedBound(int rows) const {
    const int strips = (rows + stripRows_ - 1) / stripRows_;
    const size_t strip = length_ * size_t(stripRows_);
    return size_t(strips) * (4 + libdeflate_zlib_compress_bound(nullptr, strip));
}

bool TiffCoder::code(const uint8_t *rows, int count, size_t rowBytes, std::string &out) const {
    std::vector<uint8_t> strip;
    for (int top = 0; top < count; top += stripRows_) {
        const int n = std::min(stripRows_, count - top);
        strip.resize(length_ * size_t(n));
        for (int y = 0; y < n; ++y) {
            uint8_t *row = strip.data() + length_ * size_t(y);
            const uint8_t *from = rows + size_t(top + y) * rowBytes;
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
        appendBE32(out, 0);
        const size_t bound = libdeflate_zlib_compress_bound(c, strip.size());
        out.resize(at + 4 + bound);
        const size_t size = libdeflate_zlib_compress(c, strip.data(), strip.size(), &out[at + 4], bound);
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
