// Base-road speed: the whole Base picture (768 x 512) in RGB, PhotoYCC and
// luminance, pixel-interleaved, and a 256 x 256 rectangle; each beside a
// memcpy of the same output size as the floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "pcdpriv.h"
#include "benchsupport.h"
#include "pcdwriter.h"

namespace {

OpenedPack &fixture() {
    static OpenedPack f([] {
        pcdtest::PackOptions o;
        o.highest = 3;
        return o;
    }());
    return f;
}

// args: format, rectangle side (0: whole picture)
void BM_BaseBlock(benchmark::State &state) {
    PCDimage image = fixture().image;
    const int format = int(state.range(0)), side = int(state.range(1));
    const int ch = format == pcdFormatLuminance ? 1 : 3;
    PCDsetResolution(image, 3);
    PCDsetTransform(image, 0);
    PCDsetFormat(image, format);
    PCDsetPlaneColumn(image, 1, int16_t(ch));
    const PCDrect r = side ? PCDrect{100, 200, int16_t(100 + side), int16_t(200 + side)}
                           : PCDrect{0, 0, 512, 768};
    const int w = r.right - r.left, h = r.bottom - r.top;
    std::vector<uint8_t> buf(size_t(w) * h * ch);
    for (auto _ : state) {
        if (PCDgetBlock(image, &r, buf.data(), w * ch) != pcdStatusOk) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.counters["pixels/s"] = benchmark::Counter(double(w) * h, benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * ch);
}

}  // namespace

BENCHMARK(BM_BaseBlock)->ArgNames({"format", "side"})
    ->Args({11, 0})->Args({12, 0})->Args({10, 0})->Args({11, 256})
    ->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_MemcpyFloor)->ArgName("bytes")
    ->Arg(768 * 512 * 3)->Arg(768 * 512)->Arg(256 * 256 * 3)
    ->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
