// Band-by-band conversion of an image pack into a picture file. At most a few
// bands live in memory, whatever the resolution.
#include "convert.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace pcdtool {

namespace {

// The position is the resolution number used everywhere here, and also the bit that stands for it
// in a pack's mask.
const char *const kResolutionNames[] = {"96x64", "base/16", "base/4", "base",
                                        "4base", "16base", "64base"};
// Aimed-at size of one band's buffer, 4 MiB; convertPack derives the number of rows from it.
constexpr size_t kBandBytes = size_t(4) << 20;

// Each step up doubles both sides: resolution 3 gives 768x512, resolution 6 gives 6144x4096.
int resWidthOf(int res) { return 3 << (res + 5); }
int resHeightOf(int res) { return 1 << (res + 6); }

// One band of rows in the delivered orientation.
struct Band {
    // right and bottom lie one past the last column and row. The fields take 16-bit values, which
    // the largest side, 6144, fits.
    PCDrect rect;  // delivered coordinates
    int width() const { return rect.right - rect.left; }
    int height() const { return rect.bottom - rect.top; }
};

std::string openWords(PCDstatus st) {
    switch (st) {
    case pcdStatusBadFormat: return "not a Photo CD image pack [3000]";
    case pcdStatusUnsupported: return "unsupported Photo CD version or kind [3002]";
    default: return statusWords(st);
    }
}

// Names the resolution being read, such as "file ends inside the 4base data [5]"; up to base the
// text says plane instead of data.
std::string blockWords(PCDstatus st, int resolution) {
    std::string name = resolutionName(resolution);
    switch (st) {
    case pcdStatusEndOfFile:
        return std::string("file ends inside the ") + (resolution <= 3 ? name + " plane" : name + " data") +
               " [5]";
    case pcdStatusBadFormat: return name + " residual data is damaged (line sync lost) [3000]";
    default: return statusWords(st);
    }
}

// 16Base to 64Base by the 2x rule, the last sample standing in beyond the
// right and bottom edges: what a 64Base block of the toolkit delivers when the
// pack has no extension to give it.
class Upscaler {
public:
    // Only borrows the image: the PackFile it came from closes it and must outlive this object.
    explicit Upscaler(PCDimage image) : image_(image) {}

    // Fills the delivered band (format 12, interleaved, rowBytes) of transform t.
    PCDstatus fill(const Band &band, int transform, uint8_t *out, int32_t rowBytes) {
        // The call rewrites stored from delivered to stored coordinates and gives the start offset
        // and the steps that lead from one stored sample to its place in the output. The loops
        // below walk the stored picture, and the steps do the turning.
        PCDrect stored = band.rect;
        int32_t start = 0, colStep = 0, rowStep = 0;
        PCDcalcInputXform(transform, 6, 3, &stored, rowBytes, &start, &colStep, &rowStep);
        PCDrect src;
        src.top = int16_t(stored.top / 2);
        src.left = int16_t(stored.left / 2);
        // Takes in the right and lower neighbours that odd positions need. For stored rows 0 to 15
        // the bottom is 15 / 2 + 2 = 9, so rows 0 to 8 are read and row 15 can average 7 and 8.
        // The limits are the sides of 16Base.
        src.bottom = int16_t(std::min(2048, (stored.bottom - 1) / 2 + 2));
        src.right = int16_t(std::min(3072, (stored.right - 1) / 2 + 2));
        int sw = src.right - src.left, sh = src.bottom - src.top;
        samples_.resize(size_t(sw) * sh * 3);
        // The rectangle is in stored coordinates, so the image must be set to 16Base, transform 0
        // and three interleaved bytes, as convertPack does before upscaling. Any other transform
        // would turn the picture twice.
        PCDstatus st = PCDgetBlock(image_, &src, samples_.data(), sw * 3);
        if (st != pcdStatusOk) return st;
        // Takes coordinates of the 16Base picture. Only at the picture's edge does the clamp act:
        // for stored row 4095 the lower neighbour would be 2048, and row 2047 is used again.
        auto at = [&](int y, int x, int p) {
            y = std::min(y, src.bottom - 1) - src.top;
            x = std::min(x, src.right - 1) - src.left;
            return int(samples_[(size_t(y) * sw + x) * 3 + p]);
        };
        for (int y = stored.top; y < stored.bottom; ++y) {
            uint8_t *row = out + start + int32_t(y - stored.top) * rowStep;
            int y0 = y >> 1;
            for (int x = stored.left; x < stored.right; ++x) {
                int x0 = x >> 1;
                uint8_t *px = row + int32_t(x - stored.left) * colStep;
                for (int p = 0; p < 3; ++p) {
                    int v;
                    // Even positions copy a sample; the others average two or four, rounded to
                    // nearest with halves going up: 10 and 13 give (23 + 1) >> 1 = 12.
                    if (!(y & 1) && !(x & 1)) v = at(y0, x0, p);
                    else if (!(y & 1)) v = (at(y0, x0, p) + at(y0, x0 + 1, p) + 1) >> 1;
                    else if (!(x & 1)) v = (at(y0, x0, p) + at(y0 + 1, x0, p) + 1) >> 1;
                    else
                        v = (at(y0, x0, p) + at(y0, x0 + 1, p) + at(y0 + 1, x0, p) +
                             at(y0 + 1, x0 + 1, p) + 2) >> 2;
                    px[p] = uint8_t(v);
                }
            }
        }
        return pcdStatusOk;
    }

private:
    PCDimage image_;
    std::vector<uint8_t> samples_;
};

// Adds the extension residuals of all three planes to a delivered 64Base band.
PCDstatus addExtension(PCDimage image, const Band &band, int transform, uint8_t *ycc,
                       int32_t rowBytes) {
    // Starts as the delivered rectangle and is turned into stored coordinates by the call, as in
    // Upscaler::fill; PCDReadIPE gets the steps to reach each sample in the delivered band.
    PCDrect stored = band.rect;
    int32_t start = 0, colStep = 0, rowStep = 0;
    PCDcalcInputXform(transform, 6, 3, &stored, rowBytes, &start, &colStep, &rowStep);
    // The planes are interleaved, so each starts one byte after the one before. The first failure
    // ends the work with the band partly updated, and convertPack then gives up the picture.
    for (int16_t plane = 0; plane < 3; ++plane) {
        PCDstatus st = PCDReadIPE(image, &stored, ycc + start + plane, colStep, rowStep, plane);
        if (st != pcdStatusOk) return st;
    }
    return pcdStatusOk;
}

}  // namespace

std::string statusWords(PCDstatus status) {
    return std::string(PCDstatusText(status)) + " [" + std::to_string(status) + "]";
}

// Takes either the name or the number, so "4base" and "4" are the same. 96x64, number 0, is not
// accepted, and resolution is left alone when nothing matches.
bool parseResolution(const std::string &text, int &resolution) {
    for (int i = 1; i <= 6; ++i)
        if (text == kResolutionNames[i] || text == std::to_string(i)) {
            resolution = i;
            return true;
        }
    return false;
}

const char *resolutionName(int resolution) {
    return resolution >= 0 && resolution <= 6 ? kResolutionNames[resolution] : "?";
}

PackFile::~PackFile() {
    if (image_ != nullptr) PCDclose(image_);
}

PCDstatus PackFile::open(const std::string &path, std::string &message) {
    PCDstatus st = PCDopen(path.c_str(), &image_);
    if (st != pcdStatusOk) {
        // Keeps the destructor from closing an image that was never opened.
        image_ = nullptr;
        message = path + ": " + openWords(st);
    }
    return st;
}

int32_t PackFile::mask() const {
    int32_t mask = 0;
    int16_t count = 0;
    PCDgetCount(image_, &mask, &count);
    return mask;
}

// Base is the least it answers, and 64Base is left out on purpose: that depends on extension
// files, and convertPack tests its bit by itself.
int PackFile::highest() const {
    int32_t m = mask();
    int h = 3;
    for (int r = 4; r <= 5; ++r)
        if (m & (1 << r)) h = r;
    return h;
}

int PackFile::rotation() const {
    int32_t r = 0;
    PCDgetRotation(image_, &r);
    return r;
}

// All checks and settings come before the output is opened, so a refused request does not touch
// it. After that each band goes through reading, extension residuals, colour conversion and
// writing, in that order.
bool convertPack(const std::string &in, const std::string &out, FileKind kind,
                 const ConvertOptions &opt, ConvertResult &result, std::string &message) {
    PackFile pack;
    if (pack.open(in, message) != pcdStatusOk) return false;
    PCDimage image = pack.image();
    const int32_t mask = pack.mask();
    const int highest = pack.highest();

    int res = opt.resolution;
    // Left to itself it takes 64Base only when the mask has it; interpolated 64Base has to be
    // asked for.
    if (res < 0) res = (mask & 64) ? 6 : highest;
    const bool extension64 = res == 6 && (mask & 64);
    const bool upscale = res == 6 && !(mask & 64);
    // 64Base is let through here, since without its bit it can still be interpolated from 16Base;
    // the next test sees to that.
    if (res < 6 && !(mask & (1 << res))) {
        message = in + ": resolution " + resolutionName(res) + " not stored in this pack (highest: " +
                  resolutionName(highest) + ")";
        return false;
    }
    if (upscale && highest < 5) {
        message = in + ": resolution 64base needs 16base, not stored in this pack (highest: " +
                  resolutionName(highest) + ")";
        return false;
    }
    if (extension64) {
        PCDstatus st = PCDIPEopen(image, 6);
        if (st != pcdStatusOk) {
            message = in + ": extension files unusable: " + statusWords(st);
            return false;
        }
    }

    const int transform = opt.transform >= 0 ? opt.transform : pack.rotation();
    const int channels = opt.format == pcdFormatLuminance ? 1 : 3;
    // 64Base is built as PhotoYCC (the extension residuals and the upscaling
    // work on PhotoYCC), then converted.
    const bool viaYcc = res == 6;
    const int blockFormat = viaYcc ? pcdFormatYCC : opt.format;
    // Each setting is tried only while the ones before it succeeded, so st keeps the first
    // failure. For upscaling the image is set to 16Base and left unturned, because Upscaler
    // applies the transform itself.
    PCDstatus st = PCDsetResolution(image, upscale ? 5 : res);
    if (st == pcdStatusOk) st = PCDsetFormat(image, blockFormat);
    if (st == pcdStatusOk) st = PCDsetTransform(image, upscale ? 0 : transform);
    if (st == pcdStatusOk) st = PCDsetPlaneColumn(image, 1, int16_t(blockFormat == pcdFormatLuminance ? 1 : 3));
    if (st == pcdStatusOk && opt.haveButtons) st = PCDsetColorButtons(image, opt.buttons);
    if (st == pcdStatusOk && !opt.lut.empty()) {
        Handle table = NewHandle(int32_t(opt.lut.size()));
        if (table == nullptr || *table == nullptr) {
            st = pcdStatusNoMemory;
        } else {
            std::memcpy(*table, opt.lut.data(), opt.lut.size());
            st = PCDsetLutHandle(image, table, int16_t(opt.lut.size()));
        }
        if (table != nullptr) DisposHandle(table);
    }
    if (st != pcdStatusOk) {
        message = in + ": " + statusWords(st);
        return false;
    }

    // The whole picture in the delivered orientation.
    const int fullW = (transform & 4) ? resHeightOf(res) : resWidthOf(res);
    // Bit 4 of the transform swaps the sides: base becomes 512 wide and 768 high.
    const int fullH = (transform & 4) ? resWidthOf(res) : resHeightOf(res);
    Band whole{{0, 0, int16_t(fullH), int16_t(fullW)}};
    if (opt.haveRect) {
        // Tested in delivered coordinates and before the narrowing to 16 bits below, so the casts
        // there cannot cut off a value.
        if (opt.rectLeft < 0 || opt.rectTop < 0 || opt.rectWidth <= 0 || opt.rectHeight <= 0 ||
            opt.rectLeft + opt.rectWidth > fullW || opt.rectTop + opt.rectHeight > fullH) {
            message = in + ": rectangle outside the " + std::to_string(fullW) + "x" +
                      std::to_string(fullH) + " picture";
            return false;
        }
        whole.rect = {int16_t(opt.rectTop), int16_t(opt.rectLeft),
                      int16_t(opt.rectTop + opt.rectHeight), int16_t(opt.rectLeft + opt.rectWidth)};
    }
    result.resolution = res;
    result.width = whole.width();
    result.height = whole.height();
    result.interpolated64 = upscale;

    PictureShape shape;
    shape.width = whole.width();
    shape.height = whole.height();
    shape.channels = channels;
    shape.jpegQuality = opt.jpegQuality;
    shape.pngLevel = opt.pngLevel;
    std::string error;
    auto sink = openPicture(out, kind, shape, opt.force, error);
    if (!sink) {
        message = error;
        return false;
    }

    const int32_t blockRowBytes = whole.width() * (blockFormat == pcdFormatLuminance ? 1 : 3);
    // Whole multiples of 16 rows, and at least 16 so that the loop moves on. A full 64Base row has
    // 18432 bytes: 4194304 / 18432 gives 227, rounded down to 224 rows.
    int bandRows = int(std::max<size_t>(16, kBandBytes / size_t(blockRowBytes)) & ~size_t(15));
    std::vector<uint8_t> block(size_t(blockRowBytes) * bandRows);
    std::vector<uint8_t> converted(viaYcc ? size_t(whole.width()) * channels * bandRows : 0);
    Upscaler upscaler(image);
    for (int top = whole.rect.top; top < whole.rect.bottom; top += bandRows) {
        Band band{{int16_t(top), whole.rect.left,
                   int16_t(std::min<int>(top + bandRows, whole.rect.bottom)), whole.rect.right}};
        // Both ways fill block in the delivered orientation, so the steps after this need not know
        // which was taken. The last band may be shorter than the buffer.
        st = upscale ? upscaler.fill(band, transform, block.data(), blockRowBytes)
                     : PCDgetBlock(image, &band.rect, block.data(), blockRowBytes);
        // The residuals belong to PhotoYCC samples, so they must be added before the conversion
        // below.
        if (st == pcdStatusOk && extension64)
            st = addExtension(image, band, transform, block.data(), blockRowBytes);
        if (st != pcdStatusOk) {
            // When upscaling, it is 16Base data that could not be read, so the message names that.
            message = in + ": " + blockWords(st, upscale ? 5 : res);
            return false;
        }
        const uint8_t *rows = block.data();
        size_t rowBytes = size_t(blockRowBytes);
        if (viaYcc && opt.format != pcdFormatYCC) {
            size_t pixels = size_t(band.width()) * band.height();
            if (opt.format == pcdFormatRGB) {
                st = PCDconvertYCCtoRGB(image, block.data(), 1, 3, converted.data(), 1, 3,
                                        uint32_t(pixels));
            } else {
                // Luminance is the first byte of each PhotoYCC triple, so every third byte is
                // kept.
                for (size_t i = 0; i < pixels; ++i) converted[i] = block[i * 3];
            }
            if (st != pcdStatusOk) {
                message = in + ": " + statusWords(st);
                return false;
            }
            rows = converted.data();
            rowBytes = size_t(band.width()) * channels;
        }
        if (!sink->writeRows(rows, band.height(), rowBytes)) {
            message = out + ": " + sink->error();
            return false;
        }
    }
    // Reached only after the last band has been written; success is reported only if finishing the
    // file works too.
    if (!sink->finish(error)) {
        message = error;
        return false;
    }
    return true;
}

}  // namespace pcdtool
