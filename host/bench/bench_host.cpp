// Reading a whole 16Base host image page by page through the host and the
// PhotoCD module, against one whole-picture block request of the toolkit
// and a plain copy of the picture.
#include "pcdtoolkit.h"
#include "pcdwriter.h"
#include "ze/zeFileFormat.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Times three ways of getting the same 3072 x 2048 picture of three-byte pixels into memory: one
// toolkit block, pages read through a format module, and a bare memcpy. A shared fixture writes
// the image pack and loads the modules once, before the first timed loop that needs it. Each run
// reports its throughput from the same 18,874,368 output bytes, so the rates compare directly.
constexpr int kWidth = 3072, kHeight = 2048, kBand = 16;

struct Fixture {
    pcdtest::TempDir dir;
    std::string path;
    zeFormatRegistry registry;
    Fixture() {
        pcdtest::PackOptions o;
        o.highest = 5;
        o.with64Base = false;
        path = dir.path + "/img0001.pcd";
        pcdtest::writeFile(path, pcdtest::makeImagePack(o).bytes);
        // The environment variable wins only when set and not empty. A module that fails to load
        // does not stop the fixture; openImage then returns null and the host benchmark is skipped
        // with an error.
        const char *env = std::getenv("ZE_MODULE_PATH");
        registry.loadModules(env && *env ? std::string(env) : std::string(ZE_BENCH_MODULE_DIR));
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_ToolkitWholePicture(benchmark::State &state) {
    PCDimage image = nullptr;
    if (PCDopen(fixture().path.c_str(), &image) != pcdStatusOk) {
        state.SkipWithError("PCDopen failed");
        return;
    }
    PCDsetFormat(image, pcdFormatYCC);
    PCDsetTransform(image, 0);
    PCDsetResolution(image, 5);
    std::vector<uint8_t> out(size_t(kWidth) * kHeight * 3);
    for (auto _ : state) {
        if (PCDgetBlock(image, nullptr, out.data(), kWidth * 3) != pcdStatusOk) {
            state.SkipWithError("PCDgetBlock failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    PCDclose(image);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

// Every page read afresh (the cache holds one page) and copied out through
// the tile call.
void BM_HostPagesThroughTiles(benchmark::State &state) {
    zeFileImg *image = fixture().registry.openImage(fixture().path.c_str());
    // The image is chosen first and resetCheck then applies the choice; pageBytes below must be
    // read after that, as it belongs to the chosen image.
    if (image == nullptr || image->setCurrentImg(5) != zeStatusOk || image->resetCheck() != zeStatusOk) {
        state.SkipWithError("the host could not open the pack");
        delete image;
        return;
    }
    image->setCacheLimit(image->pageBytes());
    std::vector<uint8_t> out(size_t(kWidth) * kHeight * 3);
    for (auto _ : state) {
        // Without this, pages left from the previous round could be served from memory and the
        // reading would drop out of the time.
        image->flush();
        for (int y = 0; y < kHeight; y += kBand)
            if (image->getTile(0, y, kWidth, kBand, out.data() + size_t(y) * kWidth * 3) != zeStatusOk) {
                state.SkipWithError("a page failed");
                break;
            }
        benchmark::DoNotOptimize(out.data());
    }
    delete image;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

// The copy floor: the picture moved once through memory.
void BM_MemcpyPicture(benchmark::State &state) {
    // Both buffers are written here, a with ones and b with zeros, so first-touch page faults fall
    // outside the timed loop.
    std::vector<uint8_t> a(size_t(kWidth) * kHeight * 3, 1), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}

BENCHMARK(BM_ToolkitWholePicture)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_HostPagesThroughTiles)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_MemcpyPicture)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
