// Orientation transform of a 16Base picture (3072 x 2048, 24-bit) by each
// transform code, next to a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "pcdtoolkit.h"

namespace {

constexpr int kWidth = 3072, kHeight = 2048;

std::vector<uint8_t> &picture(int depth) {
    static std::vector<uint8_t> pictures[5];
    std::vector<uint8_t> &p = pictures[depth / 8];
    if (p.empty()) {
        p.resize(size_t(kWidth) * kHeight * (depth / 8));
        uint32_t seed = 1;
        for (uint8_t &b : p) {
            seed = seed * 1664525u + 1013904223u;
            b = uint8_t(seed >> 24);
        }
    }
    return p;
}

// Shown as "Mpixel=<rate>/s".
void setPixels(benchmark::State &state, int depth) {
    state.counters["Mpixel"] = benchmark::Counter(double(kWidth) * kHeight / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(picture(depth).size()));
}

void BM_Transform(benchmark::State &state) {
    const int code = int(state.range(0)), depth = int(state.range(1));
    std::vector<uint8_t> &p = picture(depth);
    // Rows wider than 16 bits of row bytes cannot be described: 24-bit rows
    // of 3072 pixels need 9216 bytes, well inside.
    PCDpixmap src{p.data(), {0, 0, kHeight, kWidth}, uint16_t(depth), uint16_t(kWidth * depth / 8)};
    for (auto _ : state) {
        PCDpixmap result{};
        if (PCDapplyTransform(&src, &result, code, nullptr, 0, nullptr, 0) != 0) {
            state.SkipWithError("transform failed");
            break;
        }
        benchmark::DoNotOptimize(result.pixels);
        std::free(result.pixels);
    }
    setPixels(state, depth);
}

void BM_Memcpy(benchmark::State &state) {
    std::vector<uint8_t> &p = picture(24);
    for (auto _ : state) {
        uint8_t *dst = static_cast<uint8_t *>(std::malloc(p.size()));
        std::memcpy(dst, p.data(), p.size());
        benchmark::DoNotOptimize(dst);
        std::free(dst);
    }
    setPixels(state, 24);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transform)
    ->ArgNames({"code", "depth"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {24}})
    ->Args({4, 8})
    ->Args({7, 32})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
