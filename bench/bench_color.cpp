// Colour stage speed on a whole Base picture (768 x 512): RGB conversion by
// rows and in place, reduction to a palette with and without dithering,
// against a memcpy of the same bytes as the floor.
// Targets: conversion well inside a 2 ms whole-Base request; reduction
// >= 300 Mpixel/s plain and >= 60 Mpixel/s dithered.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "benchsupport.h"
#include "pcdpriv.h"

namespace {

constexpr int kWidth = 768, kRows = 512;
constexpr size_t kPixels = size_t(kWidth) * kRows;

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = uint8_t(rng());
    return v;
}

// An image state record with what the colour calls read.
struct FakeImage {
    PCDimage image = reinterpret_cast<PCDimage>(NewHandle(sizeof(PCDimageRec)));
    FakeImage() {
        std::memset(*image, 0, sizeof(PCDimageRec));
        (*image)->yccTables = pcdNewColorRec();
        (*image)->format = pcdFormatRGB;
        (*image)->planeBytes = 1;
        (*image)->columnBytes = 3;
    }
    ~FakeImage() {
        std::free((*image)->paletteMap);
        pcdDisposeColorRec((*image)->yccTables);
        DisposHandle(reinterpret_cast<Handle>(image));
    }
};

void setRate(benchmark::State &state, size_t bytes) {
    state.counters["Mpixel/s"] =
        benchmark::Counter(double(kPixels) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}

void BM_MemcpyFloor(benchmark::State &state) {
    const std::vector<uint8_t> src = randomBytes(3 * kPixels, 1);
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    setRate(state, src.size());
}
BENCHMARK(BM_MemcpyFloor);

// The block reader's road: one call per row, pixel-interleaved output.
void BM_RowConverter(benchmark::State &state) {
    FakeImage img;
    colorRec((*img.image)->yccTables)->brightness = int16_t(state.range(0));
    const std::vector<uint8_t> planes = randomBytes(3 * kPixels, 2);
    std::vector<uint8_t> dst(3 * kPixels);
    for (auto _ : state) {
        for (int j = 0; j < kRows; ++j) {
            const size_t o = size_t(j) * kWidth;
            PCDiYCCtoRGB((*img.image)->yccTables, planes.data() + o, planes.data() + kPixels + o,
                         planes.data() + 2 * kPixels + o, 0, dst.data() + 3 * o, 1, 3, kWidth);
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    setRate(state, dst.size());
}
BENCHMARK(BM_RowConverter)->Arg(0)->Arg(10);

// The interpolated road: the whole picture in place, interleaved or planar,
// at one kernel level (0 plain, 2 AVX2, 3 AVX-512).
void BM_ImageToRGB(benchmark::State &state) {
    const KernelLevelFor level(state, state.range(1));
    if (!level.available) return;
    FakeImage img;
    const bool planar = state.range(0) != 0;
    std::vector<uint8_t> buf = randomBytes(3 * kPixels, 3);
    const PCDrect rect{0, 0, kRows, kWidth};
    for (auto _ : state) {
        if (planar)
            PCDimageToRGB(img.image, buf.data(), &rect, 1, kWidth, int32_t(kPixels));
        else
            PCDimageToRGB(img.image, buf.data(), &rect, 3, 3 * kWidth, 1);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    setRate(state, buf.size());
}
BENCHMARK(BM_ImageToRGB)->ArgNames({"planar", "level"})
    ->Args({0, 0})->Args({0, 2})->Args({0, 3})->Args({1, 2})->Args({1, 3});

void BM_Reduce(benchmark::State &state) {
    FakeImage img;
    std::vector<PCDcolor> colors;
    for (int i = 0; i < 216; ++i) {
        PCDcolor c{};
        c.pixel = unsigned(i);
        c.red = uint16_t(i % 6 * 13107), c.green = uint16_t(i / 6 % 6 * 13107);
        c.blue = uint16_t(i / 36 * 13107);
        colors.push_back(c);
    }
    PCDsetColors(img.image, colors.data(), uint16_t(colors.size()), 3, 3, 2);
    uint8_t saved = 0;
    PCDgetDither(&saved);
    PCDsetDither(uint8_t(state.range(0)));
    const std::vector<uint8_t> rgb = randomBytes(3 * kPixels, 4);
    std::vector<uint8_t> dst(kPixels);
    for (auto _ : state) {
        PCDreduceColor(img.image, rgb.data(), dst.data(), kWidth, kRows);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    PCDsetDither(saved);
    setRate(state, rgb.size());
}
BENCHMARK(BM_Reduce)->ArgName("dither")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
