// Extension trees: an information file, an index file and one residual file
// written from the input beside a pack, then the index opened and residuals
// added to a caller's plane. Input: u16 length and info.ipe, u16 length and
// info.ic, a name byte count and the residual file's name, 8 parameter
// bytes, then the residual file.
#include "fuzz_input.h"
#include "minipack.h"
#include "pcdtoolkit.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string gRoot;

bool writeAll(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    return std::fclose(f) == 0;
}

void setUp() {
    gRoot = pcdfuzz::tempFolder("ipe");
    for (const char *d : {"/photo_cd", "/photo_cd/images", "/photo_cd/ipe", "/photo_cd/ipe/img0001",
                          "/photo_cd/ipe/img0001/64base"})
        mkdir((gRoot + d).c_str(), 0755);
    std::vector<uint8_t> pack = pcdfuzz::headerOnlyPack(5);
    writeAll(gRoot + "/photo_cd/images/img0001.pcd", std::string(pack.begin(), pack.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (gRoot.empty()) setUp();
    pcdfuzz::Input in(data, size);
    std::string dir = gRoot + "/photo_cd/ipe/img0001";
    std::string ipe = in.take(in.u16() % 64);
    std::string ic = in.take(in.u16());
    std::string name = in.take(in.byte() % 13);
    for (char &c : name)
        if (c == '/' || c == 0) c = '_';
    if (name.empty() || name == "." || name == "..") name = "ipe00001.res";
    int rx = in.range(0, 6143), ry = in.range(0, 4095);
    int w = in.range(0, 64), h = in.range(0, 64);
    writeAll(dir + "/info.ipe", ipe);
    writeAll(dir + "/64base/info.ic", ic);
    writeAll(dir + "/64base/" + name, in.take(in.restSize()));

    PCDimage image = nullptr;
    if (PCDopen((gRoot + "/photo_cd/images/img0001.pcd").c_str(), &image) != pcdStatusOk) return 0;
    int32_t mask = 0;
    int16_t count = 0;
    PCDgetCount(image, &mask, &count);
    if (PCDIPEopen(image, 6) == pcdStatusOk) {
        std::vector<uint8_t> plane(size_t(w > 0 ? w : 1) * (h > 0 ? h : 1), 128);
        PCDrect r{int16_t(ry), int16_t(rx), int16_t(ry + h), int16_t(rx + w)};
        for (int16_t p = 0; p < 3; ++p) PCDReadIPE(image, &r, plane.data(), 1, w, p);
        volatile uint8_t sink = 0;
        for (uint8_t b : plane) sink = sink ^ b;
        (void)sink;
    }
    PCDclose(image);
    return 0;
}
