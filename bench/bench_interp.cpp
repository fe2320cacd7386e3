// Interpolation kernels over a 16Base-sized plane (3072 x 2048), one byte per
// pixel (column step 1) or pixel-interleaved (column step 3), against a
// memcpy of the same bytes as the floor. The last argument of each kernel
// benchmark is the kernel level: 0 the plain loops, 1 the baseline kernels,
// 2 the best the processor has (AVX2 where it has them).
#include "pcdpriv.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kW = 3072, kH = 2048;

struct Plane {
    int32_t colStep, rowStep;
    std::vector<uint8_t> bytes;
    explicit Plane(int32_t cs) : colStep(cs), rowStep(cs * kW), bytes(size_t(cs) * kW * kH) {
        std::mt19937 rng(1);
        for (auto &b : bytes) b = uint8_t(rng());
    }
    uint8_t *row(int y) { return bytes.data() + size_t(y) * rowStep; }
};

// Limits the kernel level for one benchmark.
struct VectorKernels {
    explicit VectorKernels(int64_t level) { pcdLimitKernels(PCDkernelLevel(level)); }
    ~VectorKernels() { pcdAllowVectorKernels(true); }
};

void setCounters(benchmark::State &state) {
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
    state.counters["Mpixel/s"] = benchmark::Counter(double(state.iterations()) * kW * kH / 1e6,
                                                    benchmark::Counter::kIsRate);
}

// PCDlinear2 with factor 4 (spacing 2 to every pixel: 4Base positions to
// 16Base at 16Base, or 16Base to 64Base over a 64Base rectangle) and factor 8
// (spacing 4 to spacing 2: 4Base positions to 16Base positions at 64Base).
void BM_Linear2(benchmark::State &state) {
    const VectorKernels vk(state.range(2));
    Plane p(int32_t(state.range(0)));
    const PCDrect r{0, 0, kH, kW};
    const int16_t factor = int16_t(state.range(1));
    for (auto _ : state) {
        PCDlinear2(p.bytes.data(), p.colStep, p.rowStep, &r, factor);
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

// PCDlinear2 with factor 4 over the three planes of a pixel-interleaved
// picture: one plane after the other, as the road did, and all three in one
// pass over the rows. Items are pixels of the picture (three bytes each).
void BM_Linear2Factor4ThreePlanes(benchmark::State &state) {
    const VectorKernels vk(state.range(1));
    Plane p(3);
    const PCDrect r{0, 0, kH, kW};
    const bool together = state.range(0) != 0;
    for (auto _ : state) {
        if (together) {
            PCDlinear2Planes(p.bytes.data(), p.colStep, p.rowStep, 1, 3, &r, 4);
        } else {
            for (int k = 0; k < 3; ++k) PCDlinear2(p.bytes.data() + k, p.colStep, p.rowStep, &r, 4);
        }
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

// The 4x chroma step over the plane: f = 4 as at 16Base (spacing 8 to
// spacing 2), f = 2 as at 4Base (spacing 4 to every pixel); whole bands,
// the last sample row's partial band below.
void BM_Chroma4x(benchmark::State &state) {
    const VectorKernels vk(state.range(2));
    Plane p(int32_t(state.range(0)));
    const int f = int(state.range(1)), P = 2 * f, u = f / 2;
    for (auto _ : state) {
        int y = 0;
        for (; y < kH - P; y += P) PCDinterp4by4(p.row(y), p.rowStep, p.colStep, 0, kW, int16_t(f));
        PCDpartial4by4(p.row(y), p.rowStep, p.colStep, 0, kW, int16_t(f), int16_t((kH - 1 - y) / u), 0);
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

// The 4x chroma step at 16Base on the two chroma planes of a pixel-
// interleaved picture: one plane after the other, and both row by row.
void BM_Chroma4xTwoPlanes(benchmark::State &state) {
    const VectorKernels vk(state.range(1));
    Plane p(3);
    const int f = 4, P = 8;
    const bool together = state.range(0) != 0;
    auto steps = [&](uint8_t *base, int planes) {
        int y = 0;
        for (; y < kH - P; y += P)
            PCDinterp4by4Planes(base + size_t(y) * p.rowStep, p.rowStep, p.colStep, 0, kW, f, 1,
                                int16_t(planes));
        PCDpartial4by4Planes(base + size_t(y) * p.rowStep, p.rowStep, p.colStep, 0, kW, f,
                             int16_t((kH - 1 - y) / 2), 0, 1, int16_t(planes));
    };
    for (auto _ : state) {
        if (together) {
            steps(p.bytes.data() + 1, 2);
        } else {
            steps(p.bytes.data() + 1, 1);
            steps(p.bytes.data() + 2, 1);
        }
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

// The row kernels of the luminance step of the road: the 2x step from the
// Base spacing f to f/2 over the plane (f = 4 at 16Base, 2 at 4Base), the
// new rows from the old ones around them, then the old rows completed.
void BM_LuminanceRows(benchmark::State &state) {
    const VectorKernels vk(state.range(2));
    Plane p(int32_t(state.range(0)));
    const int f = int(state.range(1)), u = f / 2;
    for (auto _ : state) {
        int y = 0;
        for (; y < kH - f; y += f) {
            PCDinterpOdd2by2(p.row(y + u), p.row(y), p.row(y + f), p.colStep, 0, kW, int16_t(f));
            PCDinterpEven2by2(p.row(y), p.colStep, 0, kW, int16_t(f));
        }
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

void BM_MemcpyFloor(benchmark::State &state) {
    Plane a(int32_t(state.range(0))), b(int32_t(state.range(0)));
    for (auto _ : state) {
        std::memcpy(b.bytes.data(), a.bytes.data(), a.bytes.size());
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

}  // namespace

BENCHMARK(BM_Linear2)->ArgNames({"column", "factor", "level"})
    ->ArgsProduct({{1, 3}, {4, 8}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Linear2Factor4ThreePlanes)->ArgNames({"together", "level"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chroma4x)->ArgNames({"column", "f", "level"})
    ->ArgsProduct({{1, 3}, {4, 2}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chroma4xTwoPlanes)->ArgNames({"together", "level"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuminanceRows)->ArgNames({"column", "f", "level"})
    ->ArgsProduct({{1, 3}, {4, 2}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFloor)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
