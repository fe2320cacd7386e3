// Overview packs: open, select, attribute calls and block requests whose
// choices come from the input: 16 parameter bytes, then the file.
#include "fuzz_input.h"
#include "pcdtoolkit.h"

#include <vector>

// Opens the input's file part as an overview pack and makes three rounds of selection, attribute
// calls and one block read on the same handle. The first 16 bytes are split off as a separate
// Input, so the choices never eat into the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pcdfuzz::Input in(data, size);
    std::string paramBytes = in.take(16);
    pcdfuzz::Input params(reinterpret_cast<const uint8_t *>(paramBytes.data()), paramBytes.size());
    int fd = pcdfuzz::memoryFile();
    if (fd < 0) return 0;
    pcdfuzz::putAt(fd, in.rest(), in.restSize(), 0);
    lseek(fd, 0, SEEK_SET);
    PCDoverview ov = nullptr;
    if (PCDOrefOpen(fd, &ov) != pcdStatusOk) {
        close(fd);
        return 0;
    }
    int16_t count = 0;
    PCDOgetCount(ov, &count);
    for (int request = 0; request < 3; ++request) {
        // Reaches past both ends on purpose: with two images the choice runs from -1 to 3.
        PCDOsetSelect(ov, int16_t(params.range(-1, count + 1)));
        int32_t rot = 0;
        PCDOgetRotation(ov, &rot);
        char name[12];
        PCDOgetFriend(ov, name);
        PCDrect quad;
        PCDOgetQuadRect(ov, params.range(-1, 5), &quad);
        PCDOsetResolution(ov, params.range(0, 1));
        int format = 10 + params.range(0, 2);
        PCDOsetFormat(ov, format);
        PCDOsetTransform(ov, params.range(0, 7));
        PCDrect size;
        PCDOgetSize(ov, &size);
        int w = params.range(0, size.right), h = params.range(0, size.bottom);
        // The corner and the extent are drawn separately, so a rectangle may cross the edge: left
        // 80 and width 50 on a side of 100 end at 130.
        int left = params.range(0, size.right), top = params.range(0, size.bottom);
        PCDrect r{int16_t(top), int16_t(left), int16_t(top + h), int16_t(left + w)};
        int ch = format == 10 ? 1 : 3;
        PCDOsetPlaneColumn(ov, 1, int16_t(ch));
        // An empty rectangle still gets one pixel of room.
        std::vector<uint8_t> buffer(size_t(w > 0 ? w : 1) * (h > 0 ? h : 1) * ch);
        PCDOgetBlockR(ov, &r, buffer.data(), w * ch);
        // Volatile keeps the compiler from dropping the reads of the buffer.
        volatile uint8_t sink = 0;
        for (uint8_t b : buffer) sink = sink ^ b;
        (void)sink;
    }
    PCDOclose(ov);
    return 0;
}
