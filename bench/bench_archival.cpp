// The archival colour road alone on a 16Base picture of PhotoYCC samples,
// beside the toolkit's 8-bit table on the same samples, per output space.
#include "archival.h"
#include "pcdtoolkit.h"
#include "pcdwriter.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// The picture is built once, on the first call, and kept for the life of the process. Each
// benchmark calls this before its timing loop, so making the 3072 x 2048 scene (18,874,368 bytes)
// is never part of a measured iteration.
const std::vector<uint8_t> &samples() {
    static const std::vector<uint8_t> ycc = [] {
        pcdtest::Planes p = pcdtest::syntheticScene(3072, 2048, 5);
        std::vector<uint8_t> v(size_t(3072) * 2048 * 3);
        // Weaves the three planes into one pixel-interleaved buffer: pixel 2, for example, lands
        // in bytes 6, 7 and 8. The loop runs over the luminance plane, so both chroma planes must
        // be as long as it, and none longer than the 3072 x 2048 pixels allocated.
        for (size_t i = 0; i < p.y.size(); ++i) {
            v[3 * i] = p.y[i];
            v[3 * i + 1] = p.c1[i];
            v[3 * i + 2] = p.c2[i];
        }
        return v;
    }();
    return ycc;
}

// Copies the input twice, because two bytes per sample come to twice the input: 37,748,736 bytes
// written, the output size of a road with 2-byte samples.
void Floor(benchmark::State &state) {
    const std::vector<uint8_t> &in = samples();
    std::vector<uint8_t> out(in.size() * 2);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        std::memcpy(out.data() + in.size(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(Floor)->Unit(benchmark::kMillisecond);

void ToolkitTable(benchmark::State &state) {
    const std::vector<uint8_t> &in = samples();
    std::vector<uint8_t> out(in.size());
    for (auto _ : state) {
        // Source and destination share one layout: channels 1 byte apart, pixels 3 bytes apart.
        // The count is in pixels, 6,291,456 here, not bytes.
        PCDYCCtoRGB(in.data(), 1, 3, out.data(), 1, 3, uint32_t(in.size() / 3));
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(ToolkitTable)->Unit(benchmark::kMillisecond);

// The road is constructed before the loop, so its setup is left out of the time and only convert
// is measured, on the same input in every iteration.
void Road(benchmark::State &state, picture::ColorSpace space, int depth, picture::Highlights h,
          picture::Rendering rendering) {
    const std::vector<uint8_t> &in = samples();
    picture::ArchivalOptions o;
    o.on = true;
    o.space = space;
    o.depth = depth;
    o.highlights = h;
    o.rendering = rendering;
    picture::ColorRoad road(o);
    // The road must exist before the buffer, since it tells how many bytes a sample takes.
    std::vector<uint8_t> out(in.size() / 3 * 3 * size_t(road.sampleBytes()));
    for (auto _ : state) {
        road.convert(in.data(), in.size() / 3, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
using picture::ColorSpace;
using picture::Highlights;
using picture::Rendering;
// The scene-referred road (the same cases as before there were two renderings).
BENCHMARK_CAPTURE(Road, srgb16, ColorSpace::Srgb, 16, Highlights::Clip, Rendering::Scene)->Unit(benchmark::kMillisecond);
// Differs from srgb16 in the highlights argument alone, so the gap between the two is the cost of
// Compress.
BENCHMARK_CAPTURE(Road, srgb16_compress, ColorSpace::Srgb, 16, Highlights::Compress, Rendering::Scene)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Road, prophoto16, ColorSpace::ProPhoto, 16, Highlights::Clip, Rendering::Scene)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Road, linear_float, ColorSpace::Linear, 32, Highlights::Clip, Rendering::Scene)
    ->Unit(benchmark::kMillisecond);
// The display rendering, the default of --depth 16 and --colorspace.
BENCHMARK_CAPTURE(Road, display_srgb16, ColorSpace::Srgb, 16, Highlights::Clip, Rendering::Display)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Road, display_prophoto16, ColorSpace::ProPhoto, 16, Highlights::Clip, Rendering::Display)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
