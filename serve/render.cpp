// Decoding goes through the converter's own band decoder (the same pixels as
// `pcdtool convert`), scaling through pixman's separable filters, turning
// through the toolkit's pixel-map transform and encoding through the
// converter's writers.
#include "render.h"

#include "convert.h"
#include "output.h"
#include "overview.h"
#include "threads.h"

#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <strings.h>
#include <vector>

namespace pcdserve {

namespace {

constexpr int kJpegQuality = 90;
constexpr int kFilterMargin = 3;  // pixels decoded around a region that is scaled
constexpr int kThumbnailSide = 192;
constexpr size_t kThreadedPixels = size_t(1) << 20;  // from about 4Base up
constexpr size_t kBandBytes = size_t(1) << 20;       // a shared band holds at most this, or kMinBandRows rows
constexpr int kMinBandRows = 16;

// Pixels with rows padded to four bytes, as pixman needs them.
struct Pixels {
    int width = 0, height = 0, channels = 3;
    size_t stride = 0;
    std::vector<uint8_t> bytes;
    // A row is rounded up to a multiple of four: 5 pixels of 3 bytes make 15, and (15 + 3) & ~3
    // gives 16. Bytes past width * channels are padding, so step between rows by stride, not by
    // width.
    Pixels(int w, int h, int c) : width(w), height(h), channels(c), stride((size_t(w) * c + 3) & ~size_t(3)) {
        bytes.resize(stride * size_t(h));
    }
    uint8_t *row(int y) { return bytes.data() + stride * size_t(y); }
};

int factorOf(const Image &image, int res) { return 1 << (image.fullRes - res); }

// Scales the part of src from (sx, sy), sw x sh wide, to all of dst.
void scale(Pixels &src, double sx, double sy, double sw, double sh, Pixels &dst) {
    const pixman_format_code_t format = src.channels == 1 ? PIXMAN_a8 : PIXMAN_b8g8r8;  // bytes R, G, B
    pixman_image_t *in = pixman_image_create_bits(format, src.width, src.height,
                                                  reinterpret_cast<uint32_t *>(src.bytes.data()), int(src.stride));
    pixman_image_t *out = pixman_image_create_bits(format, dst.width, dst.height,
                                                   reinterpret_cast<uint32_t *>(dst.bytes.data()), int(dst.stride));
    const double fx = sw / dst.width, fy = sh / dst.height;  // source pixels per output pixel
    pixman_transform_t t;
    pixman_transform_init_identity(&t);
    // pixman maps output positions back to the source, so the matrix holds source steps per output
    // pixel. With sw 300 and dst.width 200, fx is 1.5 and output position 10 reads from sx + 15.
    t.matrix[0][0] = pixman_double_to_fixed(fx);
    t.matrix[1][1] = pixman_double_to_fixed(fy);
    t.matrix[0][2] = pixman_double_to_fixed(sx);
    t.matrix[1][2] = pixman_double_to_fixed(sy);
    pixman_image_set_transform(in, &t);
    // Without this, filter taps beyond the source would read transparent black and darken the
    // picture's borders.
    pixman_image_set_repeat(in, PIXMAN_REPEAT_PAD);
    // Enlarging: a cubic reconstruction; reducing: a box over each source
    // pixel, then a Lanczos window as wide as an output pixel.
    auto reconstruct = [](double f) { return f < 1 ? PIXMAN_KERNEL_CUBIC : PIXMAN_KERNEL_BOX; };
    auto sample = [](double f) { return f > 1 ? PIXMAN_KERNEL_LANCZOS2 : PIXMAN_KERNEL_IMPULSE; };
    int count = 0;
    // The scales stay at 1 or more: when enlarging, the kernel must keep its width in source
    // pixels instead of shrinking with the output pixel. The last two arguments ask for 2^4 = 16
    // subpixel phases per axis.
    pixman_fixed_t *params = pixman_filter_create_separable_convolution(
        &count, pixman_double_to_fixed(std::max(1.0, fx)), pixman_double_to_fixed(std::max(1.0, fy)),
        reconstruct(fx), reconstruct(fy), sample(fx), sample(fy), 4, 4);
    pixman_image_set_filter(in, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, count);
    // pixman keeps its own copy of the parameters, so the array can go at once.
    std::free(params);
    pixman_image_composite32(PIXMAN_OP_SRC, in, nullptr, out, 0, 0, 0, 0, 0, 0, dst.width, dst.height);
    pixman_image_unref(in);
    pixman_image_unref(out);
}

// Turns or mirrors p by a toolkit transform code.
bool orient(Pixels &p, int transform, std::string &error) {
    PCDpixmap src{p.bytes.data(), {0, 0, int16_t(p.height), int16_t(p.width)}, uint16_t(8 * p.channels),
                  uint16_t(p.stride)};
    PCDpixmap result{};
    const PCDstatus st = PCDapplyTransform(&src, &result, transform, nullptr, 0, nullptr, 0);
    if (st != pcdStatusOk) {
        error = "cannot turn the picture: " + picture::statusWords(st);
        return false;
    }
    Pixels turned(result.bounds.right - result.bounds.left, result.bounds.bottom - result.bounds.top, p.channels);
    const size_t rowBytes = size_t(turned.width) * turned.channels;
    for (int y = 0; y < turned.height; ++y)
        std::memcpy(turned.row(y), result.pixels + size_t(y) * result.rowBytes, rowBytes);
    std::free(result.pixels);
    p = std::move(turned);
    return true;
}

bool encode(Pixels &p, Format format, std::string &body, std::string &error) {
    picture::PictureShape shape;
    shape.width = p.width;
    shape.height = p.height;
    shape.channels = p.channels;
    shape.jpegQuality = kJpegQuality;
    return picture::encodePicture(format, shape, p.bytes.data(), p.stride, body, error);
}

// The decoded rectangle at resolution res that holds the plan's region (and
// a margin for the filter when scaled), in that resolution's pixels.
struct Source {
    int res, left, top, right, bottom;
    bool exact;  // the rectangle is the region at the asked size: no scaling
};

Source sourceFor(const Image &image, const Plan &plan) {
    Source s{};
    s.res = resolutionFor(image, plan);
    const int f = factorOf(image, s.res);
    const int wr = image.width / f, hr = image.height / f;
    // The start rounds down and the end rounds up, so partly covered pixels are included. For x
    // 100, w 1000 and factor 4 the span is 25 to (1100 + 3) / 4 = 275, and with outW 250 this axis
    // is exact. For x 102 it is 25 to 276; the start is off the grid, so the margin widens it to
    // 22 to 279.
    s.left = plan.x / f, s.top = plan.y / f;
    s.right = std::min(wr, (plan.x + plan.w + f - 1) / f), s.bottom = std::min(hr, (plan.y + plan.h + f - 1) / f);
    // render skips scaling when this holds, so both ends must lie on the decoded grid. An end at
    // the picture's own edge passes too, as no pixels follow it.
    s.exact = plan.x % f == 0 && plan.y % f == 0 && s.right - s.left == plan.outW && s.bottom - s.top == plan.outH &&
              ((plan.x + plan.w) % f == 0 || plan.x + plan.w == image.width) &&
              ((plan.y + plan.h) % f == 0 || plan.y + plan.h == image.height);
    const int margin = s.exact ? 0 : kFilterMargin;
    s.left = std::max(0, s.left - margin), s.top = std::max(0, s.top - margin);
    s.right = std::min(wr, s.right + margin), s.bottom = std::min(hr, s.bottom + margin);
    return s;
}


bool banded(const Decoding &shared) { return shared.bands != nullptr && shared.bands->capacity() > 0; }

// What a band's key starts with: the pack as it is now (a pack replaced or
// rewritten is another) and its extension folder.
std::string bandPrefix(const Image &image) { return image.identity.text() + "/" + image.extension + "/"; }

// Runs work on an open pack of the image: one of the pool's when it keeps
// one of the pack as it is now, else one opened on the request's files;
// given back to the pool when it served. The bands of a pack's earlier
// versions are forgotten once one is seen changed.
bool withDecoder(const Image &image, const OpenImage &files, const Decoding &shared, std::string &error,
                 const std::function<bool(picture::PackDecoder &, std::string &)> &work) {
    const std::string version = image.identity.text();
    std::vector<std::string> old;
    std::unique_ptr<picture::PackDecoder> pack;
    if (shared.packs != nullptr) pack = shared.packs->take(image.id, version, &old);
    if (banded(shared))
        for (const std::string &v : old) shared.bands->forget(v + "/");
    if (!pack) {
        pack.reset(new picture::PackDecoder);
        if (!pack->open(files.pack(), files.extension(), error)) return false;
    }
    const bool ok = work(*pack, error);
    // Named as people know it, not by the descriptor it was opened on.
    for (size_t at; (at = error.find(pack->path())) != std::string::npos;)
        error.replace(at, pack->path().size(), image.label);
    if (ok && shared.packs != nullptr) shared.packs->give(image.id, version, std::move(pack));
    return ok;
}

}  // namespace

int resolutionFor(const Image &image, const Plan &plan) {
    // The region at res is the picture at res times plan.w / width: it
    // covers the answer when the whole picture is at least this large.
    auto need = [](long long out, long long whole, long long region) {
        return region <= 0 ? whole : int32_t(std::min(whole, (out * whole + region - 1) / region));
    };
    const int32_t res = PCDcoveringResolution(image.mask, image.upright, need(plan.outW, image.width, plan.w),
                                              need(plan.outH, image.height, plan.h));
    return res < 1 ? image.fullRes : res;
}

size_t renderBytes(const Image &image, const Plan &plan) {
    const Source s = sourceFor(image, plan);
    const size_t channels = plan.quality == Quality::Default ? 3 : 1;
    const size_t decoded = size_t(s.right - s.left) * (s.bottom - s.top) * channels;
    const size_t out = size_t(plan.outW) * plan.outH * channels;
    const size_t bands = size_t(4) << 20;  // the decoder's bands and the encoder's buffers
    // A shared band held while it is cut (the cache counts it until then),
    // and the stored cut of a turned picture with its turned copy.
    const size_t shared = kBandBytes + (image.upright != 0 ? 2 * decoded : 0);
    // The decoded pixels, the scaled and the turned copies when made, and
    // the encoded bytes (at most about the pixels' size).
    return decoded + (s.exact ? 0 : out) + (plan.transform != 0 ? out : 0) + out + bands + shared;
}

namespace {

// The image's pack at res, rows [top, top + rows) of its stored picture
// (transform 0) in full width, into band.
bool decodeBand(const Image &image, const OpenImage &files, const Decoding &shared, int res, int format,
                int top, int rows, std::vector<uint8_t> &band, std::string &error) {
    int32_t width = 0, height = 0;
    PCDresolutionSize(res, 0, &width, &height);
    const int channels = format == pcdFormatLuminance ? 1 : 3;
    const size_t rowBytes = size_t(width) * channels;
    band.resize(rowBytes * size_t(rows));
    picture::ConvertOptions opt;
    opt.resolution = res;
    opt.format = format;
    opt.transform = 0;
    opt.haveRect = true;
    opt.rectLeft = 0, opt.rectTop = top;
    opt.rectWidth = width, opt.rectHeight = rows;
    auto put = [&](const uint8_t *from, int at, int count, size_t bytes, std::string &) {
        for (int r = 0; r < count; ++r)
            std::memcpy(band.data() + size_t(at + r) * rowBytes, from + size_t(r) * bytes, rowBytes);
        return true;
    };
    return withDecoder(image, files, shared, error, [&](picture::PackDecoder &pack, std::string &why) {
        picture::ConvertResult result;
        // The band in one request of the toolkit: its margins decoded once.
        return pack.decode(opt, put, result, why, band.size() + 1);
    });
}

// Rows, rowBytes apart, of the stored rectangle under a region, top to
// bottom unless said otherwise: count of them from row y of it.
using StoredRows = std::function<bool(int y, const uint8_t *rows, int count, size_t rowBytes)>;

// The stored rectangle r at resolution res of the image from the shared
// bands, each piece handed to put; with ordered, top to bottom, else bands
// that others are making are passed over and handed over last.
bool fromBands(const Image &image, const OpenImage &files, const Decoding &shared, int res, int format,
               const PCDrect &r, bool ordered, const StoredRows &put, std::string &error) {
    int32_t width = 0, height = 0;
    PCDresolutionSize(res, 0, &width, &height);
    const int channels = format == pcdFormatLuminance ? 1 : 3;
    const int rows = bandRowsAt(width, height, channels);
    const size_t rowBytes = size_t(width) * channels;
    const size_t left = size_t(r.left) * channels;
    const std::string prefix = bandPrefix(image) + std::to_string(res) + "/" + std::to_string(format) + "/";
    // Band b, or null with busy or declined set when it is not to be had now.
    auto band = [&](int b, bool *busy, bool *declined) {
        const int top = b * rows, count = std::min(rows, int(height) - top);
        return shared.bands->get(
            prefix + std::to_string(b), rowBytes * size_t(count),
            [&](std::vector<uint8_t> &bytes, std::string &why) {
                return decodeBand(image, files, shared, res, format, top, count, bytes, why);
            },
            error, busy, declined);
    };
    // Band b's rows of the rectangle handed over.
    auto cut = [&](int b, const BandCache::Bytes &bytes) {
        const int top = std::max(b * rows, int(r.top)), bottom = std::min(b * rows + rows, int(r.bottom));
        return put(top - r.top, bytes->data() + size_t(top - b * rows) * rowBytes + left, bottom - top, rowBytes);
    };
    // Rows [top, bottom) of the rectangle decoded for this answer alone.
    auto direct = [&](int top, int bottom) {
        picture::ConvertOptions opt;
        opt.resolution = res;
        opt.format = format;
        opt.transform = 0;
        opt.haveRect = true;
        opt.rectLeft = r.left, opt.rectTop = top;
        opt.rectWidth = r.right - r.left, opt.rectHeight = bottom - top;
        auto rowsOf = [&](const uint8_t *from, int at, int count, size_t bytes, std::string &) {
            return put(top - r.top + at, from, count, bytes);
        };
        return withDecoder(image, files, shared, error, [&](picture::PackDecoder &pack, std::string &why) {
            picture::ConvertResult result;
            return pack.decode(opt, rowsOf, result, why);
        });
    };
    // Runs of bands the cache declines (asked for the first time: a single
    // view of a picture costs no more than its tiles) are decoded as one
    // rectangle; bands others are making are waited for at the end, when
    // the order allows, while this thread makes the next ones.
    std::vector<int> later;
    int run = -1;  // the first row of the declined run, or -1
    for (int b = r.top / rows; b * rows < r.bottom; ++b) {
        bool busy = false, declined = false;
        BandCache::Bytes got = band(b, ordered ? nullptr : &busy, &declined);
        if (!got && !busy && !declined) return false;
        if (declined) {
            if (run < 0) run = std::max(b * rows, int(r.top));
            continue;
        }
        if (run >= 0 && !direct(run, b * rows)) return false;
        run = -1;
        if (busy) later.push_back(b);
        else if (!cut(b, got)) return false;
    }
    if (run >= 0 && !direct(run, r.bottom)) return false;
    for (int b : later) {
        BandCache::Bytes got = band(b, nullptr, nullptr);
        if (!got || !cut(b, got)) return false;
    }
    return true;
}

// The stored rectangle under the region s (the toolkit's own mapping).
bool storedRect(const Image &image, const Source &s, int channels, PCDrect &r, std::string &error) {
    r = PCDrect{int16_t(s.top), int16_t(s.left), int16_t(s.bottom), int16_t(s.right)};
    int32_t start = 0, colStep = 0, rowStep = 0;
    const PCDstatus st = PCDcalcInputXform(image.upright, s.res, int16_t(channels), &r,
                                           int32_t(s.right - s.left) * channels, &start, &colStep, &rowStep);
    if (st != pcdStatusOk) error = image.label + ": " + picture::statusWords(st);
    return st == pcdStatusOk;
}

// The region s of the image from the shared bands into decoded: the
// stored rows cut out and turned upright.
bool fromBands(const Image &image, const OpenImage &files, const Decoding &shared, const Source &s,
               Pixels &decoded, std::string &error) {
    PCDrect r;
    if (!storedRect(image, s, decoded.channels, r, error)) return false;
    const bool turned = image.upright != 0;
    Pixels stored(turned ? r.right - r.left : 0, turned ? r.bottom - r.top : 0, decoded.channels);
    Pixels &into = turned ? stored : decoded;
    const size_t cut = size_t(r.right - r.left) * decoded.channels;
    auto put = [&](int y, const uint8_t *rows, int count, size_t rowBytes) {
        for (int k = 0; k < count; ++k) std::memcpy(into.row(y + k), rows + size_t(k) * rowBytes, cut);
        return true;
    };
    const int format = decoded.channels == 1 ? pcdFormatLuminance : pcdFormatRGB;
    if (!fromBands(image, files, shared, s.res, format, r, false, put, error)) return false;
    if (turned) {
        if (!orient(stored, image.upright, error)) return false;
        decoded = std::move(stored);
    }
    return true;
}

}  // namespace

int bandRowsAt(int width, int height, int channels) {
    const size_t row = size_t(width) * size_t(channels);
    int rows = kMinBandRows;
    while (size_t(rows) * 2 * row <= kBandBytes) rows *= 2;
    return std::min(rows, height);
}

bool render(const Image &image, const OpenImage &files, const Plan &plan, const Decoding &shared,
            std::string &body, std::string &error) {
    const Source s = sourceFor(image, plan);
    const bool color = plan.quality == Quality::Default;
    const bool large = size_t(s.right - s.left) * size_t(s.bottom - s.top) >= kThreadedPixels;
    if (!large && banded(shared) && s.exact && image.upright == 0 && plan.transform == 0 &&
        plan.quality != Quality::Bitonal) {
        // The answer's rows are rows of the bands as they are: encoded
        // from them, band by band.
        PCDrect r;
        if (!storedRect(image, s, color ? 3 : 1, r, error)) return false;
        picture::PictureShape shape;
        shape.width = r.right - r.left;
        shape.height = r.bottom - r.top;
        shape.channels = color ? 3 : 1;
        shape.jpegQuality = kJpegQuality;
        return picture::encodePictureRows(
            plan.format, shape,
            [&](const picture::RowWriter &write) {
                auto put = [&](int, const uint8_t *rows, int count, size_t rowBytes) {
                    return write(rows, count, rowBytes);
                };
                return fromBands(image, files, shared, s.res, color ? pcdFormatRGB : pcdFormatLuminance, r, true,
                                 put, error);
            },
            body, error);
    }
    Pixels decoded(s.right - s.left, s.bottom - s.top, color ? 3 : 1);
    if (!large && banded(shared)) {
        if (!fromBands(image, files, shared, s, decoded, error)) return false;
    } else {
        picture::ConvertOptions opt;
        opt.resolution = s.res;
        opt.format = color ? pcdFormatRGB : pcdFormatLuminance;
        opt.haveRect = true;
        opt.rectLeft = s.left, opt.rectTop = s.top;
        opt.rectWidth = decoded.width, opt.rectHeight = decoded.height;
        picture::ConvertResult result;
        const size_t rowBytes = size_t(decoded.width) * decoded.channels;
        auto put = [&](const uint8_t *rows, int top, int count, size_t bytes, std::string &) {
            for (int r = 0; r < count; ++r) std::memcpy(decoded.row(top + r), rows + size_t(r) * bytes, rowBytes);
            return true;
        };
        opt.extension = files.extension();
        // Large answers in bands on threads (rows of their own for each);
        // tiles on the request's thread, on an open pack of the pool, as the
        // server's workers serve them side by side.
        const bool ok = large ? picture::decodeRowsOnThreads(files.pack(), opt, picture::decodeThreads(), put,
                                                             result, error)
                              : withDecoder(image, files, shared, error,
                                            [&](picture::PackDecoder &pack, std::string &why) {
                                                return pack.decode(opt, put, result, why);
                                            });
        if (!ok) {
            // Named as people know it, not by the descriptor it was read through.
            for (size_t at; (at = error.find(files.pack())) != std::string::npos;)
                error.replace(at, files.pack().size(), image.label);
            return false;
        }
    }

    Pixels out = std::move(decoded);
    if (!s.exact) {
        const int f = factorOf(image, s.res);
        Pixels scaled(plan.outW, plan.outH, out.channels);
        scale(out, double(plan.x) / f - s.left, double(plan.y) / f - s.top, double(plan.w) / f,
              double(plan.h) / f, scaled);
        out = std::move(scaled);
    }
    if (plan.quality == Quality::Bitonal)
        for (int y = 0; y < out.height; ++y)
            for (uint8_t *p = out.row(y), *end = p + out.width; p < end; ++p) *p = *p >= 128 ? 255 : 0;
    if (plan.transform != 0 && !orient(out, plan.transform, error)) return false;
    return encode(out, plan.format, body, error);
}

bool thumbnail(const Image &image, const OpenImage &files, const Decoding &shared, std::string &body,
               std::string &error) {
    if (!files.overview().empty()) {
        const std::string name = image.path.substr(image.path.rfind('/') + 1);
        std::unique_ptr<Pixels> pixels;
        {
            picture::Overview ov;
            std::string unused;  // without the overview the pack's own thumbnail serves
            if (ov.open(files.overview(), unused)) {
                for (int k = 1; k <= ov.count() && !pixels; ++k) {
                    PCDrect size;
                    std::string friendName;
                    if (ov.select(k, 1, size, friendName) != pcdStatusOk ||
                        strcasecmp(friendName.c_str(), name.c_str()) != 0)
                        continue;
                    pixels.reset(new Pixels(size.right, size.bottom, 3));
                    if (ov.read(pixels->bytes.data(), int32_t(pixels->stride)) != pcdStatusOk) pixels.reset();
                }
            }
        }
        if (pixels) return encode(*pixels, Format::Jpeg, body, error);
    }
    Params p;
    p.size = Params::Size::Fit;
    p.sw = p.sh = kThumbnailSide;
    Plan plan;
    Limits limits;
    resolve(p, image.width, image.height, limits, plan);
    return render(image, files, plan, shared, body, error);
}

}  // namespace pcdserve
