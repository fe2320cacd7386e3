// The host path: a file opened by name through the loaded "PhotoCD" module,
// then pages read through tiles of each host image. Input: a name byte
// (image pack or overview pack name), 8 parameter bytes, then the file.
#include "fuzz_input.h"
#include "ze/zeFileFormat.h"
#include "ze/zeImage.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

zeFormatRegistry *gRegistry = nullptr;
std::string gDir;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (gRegistry == nullptr) {
        gRegistry = new zeFormatRegistry;
        gRegistry->setQuiet(true);
        if (gRegistry->loadModules(PCD_MODULE_DIR) == 0) std::abort();
        gDir = pcdfuzz::tempFolder("host");
    }
    pcdfuzz::Input in(data, size);
    std::string path = gDir + ((in.byte() & 1) ? "/overview.pcd" : "/img0001.pcd");
    int y = in.u16(), images = in.range(1, 3);
    std::string params = in.take(5);
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(in.rest(), 1, in.restSize(), f);
    std::fclose(f);
    int status = 0;
    zeFileImg *image = gRegistry->openImage(path.c_str(), "r", &status);
    if (image != nullptr) {
        for (int i = 0; i < image->numImages() && i < images; ++i) {
            if (image->setCurrentImg(i) != 0 || image->resetCheck() != 0) continue;
            const zeSize &s = image->size();
            if (s.x <= 0 || s.y <= 0) continue;
            int rows = s.y < 16 ? s.y : 16;
            int top = (y % s.y) / 16 * 16;
            if (top + rows > s.y) top = s.y - rows;
            std::vector<uint8_t> tile(size_t(s.x) * rows * (s.c > 0 ? s.c : 1));
            image->getTile(0, top, s.x, rows, tile.data());
            volatile uint8_t sink = 0;
            for (uint8_t b : tile) sink = sink ^ b;
            (void)sink;
        }
        delete image;
    }
    std::remove(path.c_str());
    return 0;
}
