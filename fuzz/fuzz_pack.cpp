// Image packs: open by descriptor, then block requests whose resolution,
// format, transform, layout and rectangle come from the input, and the image
// information. The input is 32 parameter bytes, a mode byte and the file: the
// file as it stands, or an IPI sector with the rest placed at the 4Base or
// the 16Base section, so that small inputs reach the residual decoder.
#include "fuzz_input.h"
#include "pcdformat.h"
#include "pcdtoolkit.h"

#include <vector>

namespace {

constexpr uint16_t kFarthestStart = 1024;  // sectors

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pcdfuzz::Input in(data, size);
    std::string paramBytes = in.take(32);
    pcdfuzz::Input params(reinterpret_cast<const uint8_t *>(paramBytes.data()), paramBytes.size());
    int mode = in.byte() % 3;
    int fd = pcdfuzz::memoryFile();
    if (fd < 0) return 0;
    if (mode == 0) {
        pcdfuzz::putAt(fd, in.rest(), in.restSize(), 0);
    } else {
        std::string ipi = in.take(kSectorBytes);
        off_t at = k4BaseFirstByte;
        if (mode == 2 && ipi.size() > size_t(kIpi16BaseEnd)) {
            // The 16Base section within the first few megabytes: a start far
            // out only makes every line search read megabytes of zeros.
            uint16_t start = uint16_t((uint8_t(ipi[kIpi16BaseStart]) << 8 | uint8_t(ipi[kIpi16BaseStart + 1])) %
                                      kFarthestStart);
            ipi[kIpi16BaseStart] = char(start >> 8);
            ipi[kIpi16BaseStart + 1] = char(start);
            at = off_t(start) * kSectorBytes;
        }
        pcdfuzz::putAt(fd, ipi.data(), ipi.size(), kIpiOffset);
        pcdfuzz::putAt(fd, in.rest(), in.restSize(), at);
    }
    lseek(fd, 0, SEEK_SET);
    PCDimage image = nullptr;
    if (PCDrefOpen(fd, &image) == pcdStatusOk) {
        PCDimageInfo info;
        PCDreadImageInfo(image, &info);
        for (int request = 0; request < 3; ++request) {
            int res = params.range(0, 6);
            int format = 10 + params.range(0, 2);
            int transform = params.range(0, 7);
            int layout = params.range(0, 2);
            PCDsetResolution(image, res);
            PCDsetFormat(image, format);
            PCDsetTransform(image, transform);
            PCDrect size;
            PCDgetSize(image, &size);
            // A rectangle of at most 64x64 inside the picture (or just outside).
            int w = params.range(0, 64), h = params.range(0, 64);
            int left = params.range(0, size.right), top = params.range(0, size.bottom);
            PCDrect r{int16_t(top), int16_t(left), int16_t(top + h), int16_t(left + w)};
            int ch = format == 10 ? 1 : 3;
            int32_t plane = layout == 0 ? 1 : layout == 1 ? w : w * h;
            int16_t column = int16_t(layout == 0 ? ch : 1);
            int32_t rowBytes = layout == 1 ? w * ch : w * column;
            PCDsetPlaneColumn(image, plane, column);
            std::vector<uint8_t> buffer(size_t(w > 0 ? w : 1) * (h > 0 ? h : 1) * 3 + 16);
            PCDgetBlock(image, &r, buffer.data(), rowBytes);
            volatile uint8_t sink = 0;
            for (uint8_t b : buffer) sink = sink ^ b;  // every output byte is read
            (void)sink;
        }
        int16_t lengths[4];
        PCDDogetHuffLengths(image, lengths);
        PCDclose(image);
    } else {
        close(fd);
    }
    return 0;
}
