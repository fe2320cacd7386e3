// In-memory pixel work: the orientation transform of pixel maps, palette
// maps, colour reduction and 1-bit dithering, on maps described by the input.
#include "fuzz_input.h"
#include "minipack.h"
#include "pcdtoolkit.h"

#include <cstdlib>
#include <vector>

namespace {

// Runs three sections in turn on one input, each drawing its sizes and settings before its pixel
// bytes, so what an earlier section takes shifts what later ones see. This handle is opened on the
// first call from a header-only pack and kept for the following ones; the palette section sets its
// colours on it anew in each run.
PCDimage gImage = nullptr;

// Returns its argument, so the caller's choice of 0, 1 or 2 becomes the callback's result.
int16_t abortAt(intptr_t arg) { return int16_t(arg); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (gImage == nullptr) {
        std::vector<uint8_t> pack = pcdfuzz::headerOnlyPack(3);
        int fd = pcdfuzz::memoryFile();
        pcdfuzz::putAt(fd, pack.data(), pack.size(), 0);
        lseek(fd, 0, SEEK_SET);
        if (PCDrefOpen(fd, &gImage) != pcdStatusOk) std::abort();
    }
    pcdfuzz::Input in(data, size);
    static const uint16_t depths[] = {1, 2, 4, 8, 16, 24, 32, 3};
    // Transform of a map of at most 64x64 pixels.
    {
        uint16_t depth = depths[in.byte() % 8];
        int w = in.range(0, 64), h = in.range(0, 64);
        // Rounds the bits of a row up to whole bytes: 10 pixels of depth 3 are 30 bits, so 4
        // bytes.
        int minRow = (w * depth + 7) / 8;
        uint16_t rowBytes = uint16_t(in.range(0, minRow + 8));
        // rowBytes may be less than a row needs, so the larger of the two sizes the buffer.
        std::vector<uint8_t> pixels(size_t(rowBytes > minRow ? rowBytes : minRow) * (h ? h : 1) + 1);
        // A short input fills just the front; the rest stays zero.
        std::string fill = in.take(pixels.size());
        std::copy(fill.begin(), fill.end(), pixels.begin());
        PCDpixmap src{pixels.data(), {0, 0, int16_t(h), int16_t(w)}, depth, rowBytes};
        PCDpixmap result{};
        int code = in.range(0, 8);
        PCDstatus st = PCDapplyTransform(&src, &result, code, in.byte() & 1 ? abortAt : nullptr,
                                         in.byte() % 3, nullptr, 0);
        if (st == pcdStatusOk) {
            volatile uint8_t sink = 0;
            size_t n = size_t(result.rowBytes) * size_t(result.bounds.bottom - result.bounds.top);
            for (size_t i = 0; i < n; ++i) sink = sink ^ result.pixels[i];
            (void)sink;
            // The result's pixels belong to the caller after a success and are released with free.
            std::free(result.pixels);
        }
    }
    // Palette map and reduction.
    {
        // Goes beyond 256 entries, the number an 8-bit index can address.
        uint16_t count = uint16_t(in.range(0, 258));
        std::vector<PCDcolor> colors(count ? count : 1);
        for (PCDcolor &c : colors) {
            c.red = in.u16();
            c.green = in.u16();
            c.blue = in.u16();
            c.pixel = in.byte();
        }
        // The three widths add up to 8 unless the first two exceed it: 3 and 3 leave 2, while 6
        // and 5 give -3, stored as 253.
        uint8_t rb = in.byte() % 9, gb = in.byte() % 9, bb = uint8_t(8 - rb - gb);
        if (in.byte() & 1) bb = in.byte() % 9;
        PCDsetColors(gImage, colors.data(), count, rb, gb, bb);
        // Takes no image, so it is set in each run rather than left from the input before.
        PCDsetDither(in.byte() & 1);
        uint16_t w = uint16_t(in.range(0, 64)), rows = uint16_t(in.range(0, 16));
        // Three bytes per pixel go in and one comes out; the extra byte keeps both buffers
        // non-empty at zero size.
        std::vector<uint8_t> src(size_t(w) * rows * 3 + 1), dst(size_t(w) * rows + 1);
        std::string fill = in.take(src.size());
        std::copy(fill.begin(), fill.end(), src.begin());
        PCDreduceColor(gImage, src.data(), dst.data(), w, rows);
    }
    // 1-bit dither of a grey plane.
    {
        int w = in.range(0, 64), h = in.range(0, 32);
        int16_t column = int16_t(in.range(1, 3));
        std::vector<uint8_t> src(size_t(w) * h * column + 1);
        // One bit per pixel with rows padded to whole bytes: a width of 10 takes 2.
        std::vector<uint8_t> dst(size_t((w + 7) / 8) * h + 1);
        std::string fill = in.take(src.size());
        std::copy(fill.begin(), fill.end(), src.begin());
        PCDrect r{0, 0, int16_t(h), int16_t(w)};
        PCDdither(src.data(), &r, column, w * column, dst.data(), (w + 7) / 8);
    }
    return 0;
}
