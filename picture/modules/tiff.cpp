// The TIFF module: libtiff writing the directories and the strips that the
// picture library's TIFF sink codes (lossless/tiff.cpp).
#include "abi.h"

#include <tiffio.h>

#include <unistd.h>

namespace {

// An open TIFF and the index of the strip that comes next.
struct Tiff {
    TIFF *tif;
    uint32_t strip = 0;
};

// Sets the tags of one directory and passes over those of the other, so it is called once for
// each. TIFFSetField is variadic and cannot convert its arguments: each must have the type that
// libtiff expects for the tag.
void setTags(TIFF *tif, const PcdTiffHeader &h, bool exifDirectory) {
    for (size_t i = 0; i < h.tagCount; ++i) {
        const PcdTiffTag &t = h.tags[i];
        if ((t.exifDirectory != 0) != exifDirectory) continue;
        switch (t.type) {
        case PCD_TAG_ASCII: TIFFSetField(tif, t.tag, t.value); break;
        case PCD_TAG_SHORT: TIFFSetField(tif, t.tag, uint16_t(t.number)); break;
        case PCD_TAG_LONG: TIFFSetField(tif, t.tag, t.number); break;
        case PCD_TAG_UNDEFINED: TIFFSetField(tif, t.tag, t.value); break;  // 4 bytes
        }
    }
}

// The EXIF directory goes first, after the header, while no field of the
// image's is set: writing it replaces the directory being filled.
bool writeExifDirectory(TIFF *tif, const PcdTiffHeader &h, uint64_t &offset) {
    bool any = false;
    for (size_t i = 0; i < h.tagCount; ++i) any = any || h.tags[i].exifDirectory != 0;
    // Without EXIF tags the offset stays 0, and open then writes no pointer to an EXIF directory.
    if (!any) return true;
    // The two calls that create a directory return 0 on success, but TIFFWriteCustomDirectory
    // returns 1.
    if (TIFFCreateEXIFDirectory(tif) != 0) return false;
    setTags(tif, h, true);
    const bool written = TIFFWriteCustomDirectory(tif, &offset) == 1;
    TIFFFreeDirectory(tif);  // the new directory does not free the EXIF one's values
    return written && TIFFCreateDirectory(tif) == 0;
}

void *open(int descriptor, const PcdTiffHeader *header, int *failed) {
    const PcdTiffHeader &h = *header;
    *failed = 0;
    // The handlers are global to libtiff, not tied to one file; null ones keep it from printing to
    // stderr. Failures reach the caller through return values.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    int fd = dup(descriptor);  // TIFFClose closes its descriptor
    TIFF *tif = fd >= 0 ? TIFFFdOpen(fd, "output", "w") : nullptr;
    if (tif == nullptr) {
        // A failed TIFFFdOpen leaves the duplicate open, so it is closed here. Once it succeeds,
        // TIFFClose does that.
        if (fd >= 0) close(fd);
        return nullptr;
    }
    uint64_t exifOffset = 0;
    if (!writeExifDirectory(tif, h, exifOffset)) {
        TIFFClose(tif);
        *failed = 1;
        return nullptr;
    }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(h.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h.height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(h.channels));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(h.depth));
    // Other depths keep the TIFF default, unsigned integers.
    if (h.depth == 32) TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_IEEEFP));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    if (h.photoYcc) {
        // TIFF has no PhotoYCC photometric: three named inks say what the
        // samples are, so no reader takes them for RGB or YCbCr.
        static const char inks[] = "PhotoYCC Y\0PhotoYCC C1\0PhotoYCC C2";
        // The ink names form one block separated by NULs. Its size counts the last NUL too: 11 +
        // 12 + 12 = 35 bytes.
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_SEPARATED));
        TIFFSetField(tif, TIFFTAG_INKSET, uint16_t(INKSET_MULTIINK));
        TIFFSetField(tif, TIFFTAG_NUMBEROFINKS, uint16_t(3));
        TIFFSetField(tif, TIFFTAG_INKNAMES, int(sizeof inks), inks);
        TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "PhotoYCC: Y, C1, C2 as the image pack stores them");
    } else {
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(h.channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB));
    }
    // Compression is set before the predictor and the zip level, because libtiff knows those
    // fields only once their codec is chosen.
    switch (h.compression) {
    case PCD_TIFF_DEFLATE:
        TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE));
        // Raw strips bypass libtiff's codec, so whoever codes them must have applied the same
        // predictor that is declared here.
        TIFFSetField(tif, TIFFTAG_PREDICTOR, uint16_t(h.depth == 32 ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL));
        TIFFSetField(tif, TIFFTAG_ZIPQUALITY, h.zipQuality);
        break;
    case PCD_TIFF_LZW:
        TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_LZW));
        TIFFSetField(tif, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL));
        break;
    default: TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_NONE)); break;
    }
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(h.stripRows));
    TIFFSetField(tif, TIFFTAG_SOFTWARE, "pcdtool");
    // Required of every TIFF: no physical size is known, so the customary 72 an inch.
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 72.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 72.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_INCH));
    if (h.icc.size > 0) TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(h.icc.size), h.icc.data);
    // Set after the fixed fields above, so a tag with the same number, such as Software, replaces
    // the default.
    setTags(tif, h, false);
    // The offset is passed as 64 bits, the width libtiff reads for this tag.
    if (exifOffset != 0) TIFFSetField(tif, TIFFTAG_EXIFIFD, exifOffset);
    if (h.xmp.size > 0) TIFFSetField(tif, TIFFTAG_XMLPACKET, uint32_t(h.xmp.size), h.xmp.data);
    return new Tiff{tif};
}

// Strips must come in order, since the index is counted here and not given by the caller. It moves
// on only after a successful write.
int writeStrip(void *handle, int encode, uint8_t *data, size_t size) {
    Tiff &t = *static_cast<Tiff *>(handle);
    const tmsize_t done = encode ? TIFFWriteEncodedStrip(t.tif, t.strip, data, tmsize_t(size))
                                 : TIFFWriteRawStrip(t.tif, t.strip, data, tmsize_t(size));
    if (done < 0) return 0;
    ++t.strip;
    return 1;
}

// The strip count follows from height and rows per strip: 100 rows at 16 a strip need 7. The
// result is settled before TIFFClose, which returns nothing, and the handle is freed whether or
// not it is good.
int finish(void *handle) {
    Tiff *t = static_cast<Tiff *>(handle);
    const bool ok = t->strip == TIFFNumberOfStrips(t->tif) && TIFFFlush(t->tif) == 1;
    TIFFClose(t->tif);
    delete t;
    return ok;
}

void abandon(void *handle) {
    Tiff *t = static_cast<Tiff *>(handle);
    // Closes the module's duplicate only; the caller's own descriptor stays open. TIFFClose may
    // still write to the file.
    TIFFClose(t->tif);
    delete t;
}

const PcdTiffModule kTable = {PCD_MODULE_ABI, open, writeStrip, finish, abandon};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void *pcdtoolModule(int abi) {
    return abi == PCD_MODULE_ABI ? &kTable : nullptr;
}
