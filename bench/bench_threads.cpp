// Requests side by side: N threads, each decoding its own 16Base pack (a
// 1024 x 1024 RGB rectangle per request) on its own handle. Pixels per
// second of real time over all threads, for N from 1 up to the cores (at
// most 8); N threads should give about N times one thread's figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "benchsupport.h"

namespace {

constexpr int kMaxThreads = 8;
constexpr int kSide = 1024;

// One pack per thread, all different (own scenes, so own tables too).
const std::vector<std::unique_ptr<OpenedPack>> &packs() {
    static const std::vector<std::unique_ptr<OpenedPack>> made = [] {
        std::vector<std::unique_ptr<OpenedPack>> v;
        for (int i = 0; i < kMaxThreads; ++i) {
            pcdtest::PackOptions o;
            o.highest = 5;
            o.seed = uint32_t(100 + i);
            v.push_back(std::make_unique<OpenedPack>(o));
            PCDsetResolution(v.back()->image, 5);
            PCDsetFormat(v.back()->image, pcdFormatRGB);
        }
        return v;
    }();
    return made;
}

void BM_ThreadsDecoding(benchmark::State &state) {
    PCDimage image = packs()[size_t(state.thread_index())]->image;
    std::vector<uint8_t> out(size_t(kSide) * kSide * 3);
    const PCDrect rect{512, 1024, 512 + kSide, 1024 + kSide};
    for (auto _ : state) {
        if (PCDgetBlock(image, &rect, out.data(), kSide * 3) != pcdStatusOk) {
            state.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSide * kSide);
}

void threadCounts(benchmark::internal::Benchmark *b) {
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    for (int n = 1; n <= std::min(kMaxThreads, cores); n *= 2) b->Threads(n);
}

}  // namespace

BENCHMARK(BM_ThreadsDecoding)->Apply(threadCounts)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_MAIN();
