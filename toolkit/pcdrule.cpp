// The resolution rule: names and sizes of the ladder, what a pack stores and
// what it can actually deliver, the default and the smallest that covers a
// size. Every front-end asks here instead of knowing it.
#include "pcd64base.h"
#include "pcdipe.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

// The position is the resolution number that pcdStoredWidth and pcdStoredHeight take: entry 0
// gives 3 << 5 by 1 << 6, or 96x64, and entry 3 gives 768x512. Names stay in lower case because
// PCDresolutionIndex lowers its input before comparing.
const char *const kNames[] = {"96x64", "base/16", "base/4", "base",   "4base",
                              "16base", "64base", "256base", "1024base"};
constexpr int32_t kNameCount = int32_t(sizeof kNames / sizeof kNames[0]);
// Entries 7 and 8 have a name and a size, but no lookup by name, check or mask search goes past 6.
constexpr int32_t kHighestSelectable = 6;

int32_t widthOf(int32_t r) { return pcdStoredWidth(r); }
int32_t heightOf(int32_t r) { return pcdStoredHeight(r); }

// Stored rows the probe of a resolution decodes: the last ones, which lie
// at the end of every section the resolution is built from.
int16_t probeRows(int32_t r) { return r == 6 ? 16 : 8; }

// A request of the caller's handle made for the rule, with every setting
// and the last request's geometry given back afterwards and the
// callbacks silent meanwhile.
class Borrowed {
public:
    explicit Borrowed(PCDimageRec *r) : r_(r), saved_(*r), quiet_(pcdQuietPasses) {
        r->progressProc = nullptr;
        r->abortProc = nullptr;
        pcdQuietPasses = true;
    }
    // Fields go back one by one, so whatever else a probe changes in the record stays changed. A
    // further setting touched by probe must be added here. The quiet flag returns to its earlier
    // value, not to false, so an enclosing quiet stretch stays quiet.
    ~Borrowed() {
        pcdQuietPasses = quiet_;
        r_->resolution = saved_.resolution;
        r_->format = saved_.format;
        r_->transform = saved_.transform;
        r_->planeBytes = saved_.planeBytes;
        r_->columnBytes = saved_.columnBytes;
        r_->imageRect = saved_.imageRect;
        r_->storedRect = saved_.storedRect;
        r_->startOffset = saved_.startOffset;
        r_->colStep = saved_.colStep;
        r_->rowStep = saved_.rowStep;
        r_->progressProc = saved_.progressProc;
        r_->abortProc = saved_.abortProc;
    }
    Borrowed(const Borrowed &) = delete;
    Borrowed &operator=(const Borrowed &) = delete;

private:
    PCDimageRec *r_;
    PCDimageRec saved_;
    bool quiet_;
};

// Decodes a full-width strip at the bottom of the stored image and returns the first failure. For
// resolution 3 that is rows 504 to 512 of 768 pixels, 18432 bytes. It overwrites the handle's
// settings, so the caller must hold a Borrowed.
PCDstatus probe(PCDimage image, int32_t r) {
    const int16_t rows = probeRows(r);
    PCDrect strip{int16_t(heightOf(r) - rows), 0, int16_t(heightOf(r)), int16_t(widthOf(r))};
    std::vector<uint8_t> pixels;
    try {
        pixels.resize(size_t(3) * widthOf(r) * rows);
    } catch (const std::bad_alloc &) {
        return pcdStatusNoMemory;
    }
    if (r == 6) return PCD64BaseBands(image).get(strip, 0, 3, pixels.data(), 3 * widthOf(r));
    PCDstatus st = PCDsetResolution(image, r);
    if (st == pcdStatusOk) st = PCDsetFormat(image, pcdFormatYCC);
    if (st == pcdStatusOk) st = PCDsetTransform(image, 0);
    // Set after the format, since a format change can itself alter the column bytes (see
    // columnBytesForFormat).
    if (st == pcdStatusOk) st = PCDsetPlaneColumn(image, 1, 3);
    if (st == pcdStatusOk) st = PCDgetBlock(image, &strip, pixels.data(), 3 * widthOf(r));
    return st;
}

void clear(char *file, int32_t fileBytes) {
    if (file != nullptr && fileBytes > 0) file[0] = '\0';
}

}  // namespace

const char *PCDresolutionName(int32_t resolution) {
    return resolution >= 0 && resolution < kNameCount ? kNames[resolution] : nullptr;
}

// Takes a single digit 0 to 6 or a name in any case: "4" and "4Base" both give 4. "7" and
// "256base" give -1, since the name search stops at 6.
int32_t PCDresolutionIndex(const char *name) {
    if (name == nullptr) return -1;
    if (name[0] >= '0' && name[0] <= '6' && name[1] == '\0') return name[0] - '0';
    char lowered[16];
    size_t n = 0;
    for (; name[n] != '\0'; ++n) {
        // Leaves room for the terminator: 15 characters fit, and a longer name could match no
        // entry anyway.
        if (n + 1 >= sizeof lowered) return -1;
        // tolower is undefined for negative values, which a plain char above 127 may have.
        lowered[n] = char(std::tolower(static_cast<unsigned char>(name[n])));
    }
    lowered[n] = '\0';
    for (int32_t r = 0; r <= kHighestSelectable; ++r)
        if (std::strcmp(lowered, kNames[r]) == 0) return r;
    return -1;
}

PCDstatus PCDresolutionSize(int32_t resolution, int32_t transform, int32_t *width, int32_t *height) {
    if (width == nullptr || height == nullptr || resolution < 0 || resolution >= kNameCount ||
        transform < 0 || transform > 7)
        return pcdStatusBadArgument;
    // Bit 4 of the transform swaps the sides: resolution 3 is 768x512 under transform 0 and
    // 512x768 under transform 4.
    const bool turned = (transform & 4) != 0;
    *width = turned ? heightOf(resolution) : widthOf(resolution);
    *height = turned ? widthOf(resolution) : heightOf(resolution);
    return pcdStatusOk;
}

PCDstatus PCDgetStored(PCDimage image, int32_t *packMask, int32_t *withExtension) {
    if (!validHandle(image) || packMask == nullptr || withExtension == nullptr)
        return pcdStatusBadArgument;
    const PCDimageRec *r = imageRec(image);
    int32_t mask = 0;
    // Bit 0 is never set, as the run starts at 1. A highest resolution of 4 gives 0x1E, and 5
    // gives 0x3E, or 0x7E once the extension's bit joins.
    for (int32_t res = 1; res <= 5 && res <= r->highestResolution; ++res) mask |= 1 << res;
    *packMask = mask;
    *withExtension = mask | (pcdHas64BaseResiduals(r) ? 1 << 6 : 0);
    return pcdStatusOk;
}

PCDstatus PCDcheckResolution(PCDimage image, int32_t resolution, char *file, int32_t fileBytes) {
    clear(file, fileBytes);
    if (!validHandle(image) || resolution < 1 || resolution > kHighestSelectable)
        return pcdStatusBadArgument;
    int32_t pack = 0, stored = 0;
    // The status can be dropped: the handle was checked above and both pointers are local.
    PCDgetStored(image, &pack, &stored);
    if (!(stored & (1 << resolution))) return pcdStatusBadArgument;
    PCDimageRec *r = imageRec(image);
    if (resolution == 6) {
        PCDstatus st = pcdIPEcheck(image, 6, file, fileBytes > 0 ? size_t(fileBytes) : 0);
        if (st != pcdStatusOk) return st;
    }
    Borrowed borrowed(r);
    PCDstatus st = probe(image, resolution);
    // The residuals' own failures belong to their files; the pack's own to
    // the pack.
    if (st != pcdStatusOk && resolution == 6 && file != nullptr && fileBytes > 0 && file[0] == '\0' &&
        probe(image, 5) == pcdStatusOk) {
        // Resolution 5 decodes and the check named no file, so the fault lies with the extension
        // and its directory is reported.
        const PCDipeRec *rec = ipeRec(r->ipeState);
        std::snprintf(file, size_t(fileBytes), "%s", rec->resDir);
    }
    return st;
}

PCDstatus PCDgetReadable(PCDimage image, int32_t *mask, int32_t *failed, PCDstatus *failure, char *file,
                         int32_t fileBytes) {
    clear(file, fileBytes);
    if (!validHandle(image) || mask == nullptr) return pcdStatusBadArgument;
    int32_t pack = 0, stored = 0;
    PCDgetStored(image, &pack, &stored);
    // Each resolution builds on those below it, and a file is cut from its
    // end: when the highest decodes, all do. Otherwise the run ends below
    // the lowest that fails. A probe that ran out of memory says nothing of
    // the file.
    const int32_t highest = PCDhighestResolution(stored);
    int32_t readable = 0, first = -1;
    PCDstatus why = pcdStatusOk;
    // Each check clears the buffer it is given, so a success lower down would wipe the name of the
    // failure above it. The scratch buffer prevents that; if it cannot be allocated, the result
    // merely lacks a name.
    char *const lowest = fileBytes > 0 && file != nullptr ? new (std::nothrow) char[size_t(fileBytes)] : nullptr;
    for (int32_t res = highest; res >= 1; --res) {
        PCDstatus st = PCDcheckResolution(image, res, lowest, lowest != nullptr ? fileBytes : 0);
        if (st == pcdStatusNoMemory) {
            delete[] lowest;
            return st;
        }
        if (st == pcdStatusOk) {
            // Keeps the stored bits up to res: with 0x7E stored, a failure at 6 and success at 5
            // leave 0x7E & 0x3F = 0x3E.
            readable = stored & ((1 << (res + 1)) - 1);
            break;
        }
        // Overwritten on the way down, so the lowest failure is the one reported. With nothing
        // stored the loop never runs and first stays -1.
        first = res;
        why = st;
        if (lowest != nullptr) std::memcpy(file, lowest, size_t(fileBytes));
    }
    delete[] lowest;
    *mask = readable;
    if (failed != nullptr) *failed = first;
    if (failure != nullptr) *failure = first < 0 ? PCDstatus(pcdStatusOk) : why;
    return pcdStatusOk;
}

int32_t PCDhighestResolution(int32_t mask) {
    for (int32_t r = kHighestSelectable; r >= 0; --r)
        if (mask & (1 << r)) return r;
    return -1;
}

// Sizes grow with r, so the first fit is the smallest. With mask 0x3E, transform 0 and 1000x600
// wanted, 768x512 is too small and 1536x1024 gives 4. If none covers the size, the highest in the
// mask is returned, or -1 for an empty one.
int32_t PCDcoveringResolution(int32_t mask, int32_t transform, int32_t width, int32_t height) {
    if (transform < 0 || transform > 7) return -1;
    for (int32_t r = 0; r <= kHighestSelectable; ++r) {
        if (!(mask & (1 << r))) continue;
        int32_t w = 0, h = 0;
        PCDresolutionSize(r, transform, &w, &h);
        if (w >= width && h >= height) return r;
    }
    return PCDhighestResolution(mask);
}

PCDstatus PCDgetDeliveredBlock(PCDimage image, const PCDrect *rect, uint8_t *buffer, int32_t rowBytes) {
    if (!validHandle(image) || buffer == nullptr) return pcdStatusBadArgument;
    const PCDimageRec *r = imageRec(image);
    if (r->resolution < 6) return PCDgetBlock(image, rect, buffer, rowBytes);
    const int16_t planes = r->format == pcdFormatLuminance ? 1 : 3;
    // The bands are told only a channel count, so the layout must be tightly interleaved: one byte
    // per pixel for luminance, three otherwise.
    if (r->planeBytes != 1 || r->columnBytes != planes) return pcdStatusBadArgument;
    const PCDrect whole = r->imageRect;
    const PCDrect asked = rect != nullptr ? *rect : whole;
    if (!PCDrectContains(&whole, &asked)) return pcdStatusBadArgument;
    // The bands make requests of their own: the caller's settings stay.
    const int32_t format = r->format, transform = r->transform;
    PCDstatus st = PCD64BaseBands(image).get(asked, transform, planes, buffer, rowBytes);
    // Runs even after a failed get, and drops these statuses so that st keeps the get's result.
    // The plane and column come last because setting the format may change them.
    PCDsetResolution(image, 6);
    PCDsetFormat(image, format);
    PCDsetTransform(image, transform);
    PCDsetPlaneColumn(image, 1, planes);
    if (st != pcdStatusOk || format != pcdFormatRGB) return st;
    const uint32_t w = uint32_t(asked.right - asked.left);
    // Converts each row in place, stopping at the first failure with the later rows still
    // unconverted.
    for (int32_t y = 0; y < asked.bottom - asked.top && st == pcdStatusOk; ++y) {
        uint8_t *row = buffer + ptrdiff_t(y) * rowBytes;
        st = PCDconvertYCCtoRGB(image, row, 1, 3, row, 1, 3, w);
    }
    return st;
}
