// Interpolated-road speed and memory: whole 4Base and 16Base pictures in RGB,
// 16Base luminance, a 512 x 512 16Base rectangle, each beside a memcpy of
// the same output size; a whole 16Base RGB request at each kernel level (one
// thread; run under `taskset -c N` for one core; target <= 12 ms); and the
// heap a whole 16Base request holds beyond the caller's buffer, decode
// tables included, measured by counting every allocation of the process
// while the request runs.
//
// Instructions of a whole request: valgrind --tool=callgrind on
// `pcdtool convert IN.pcd --res 16base --jobs 1` (valgrind hides AVX-512
// from the processor, so it counts the AVX2 level at most).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <string>
#include <vector>

#include "pcdpriv.h"
#include "benchsupport.h"
#include "pcdwriter.h"

// ------------------------------------------------- Counting allocator

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {
std::atomic<long long> gInUse{0}, gPeak{0};
void grew(void *p) {
    if (!p) return;
    long long now = gInUse += (long long)malloc_usable_size(p);
    long long peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
}
void shrinks(void *p) {
    if (p) gInUse -= (long long)malloc_usable_size(p);
}
}  // namespace

extern "C" {
void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    grew(p);
    return p;
}
void *calloc(size_t n, size_t size) {
    void *p = __libc_calloc(n, size);
    grew(p);
    return p;
}
void *realloc(void *old, size_t n) {
    shrinks(old);
    void *p = __libc_realloc(old, n);
    grew(p ? p : (n ? old : nullptr));
    return p;
}
void free(void *p) {
    shrinks(p);
    __libc_free(p);
}
}
void *operator new(size_t n) {
    void *p = malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void *operator new[](size_t n) { return operator new(n); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }

namespace {

// The pack is written at once and opened when first shared.
struct Fixture : pcdtest::PackFixture {
    Fixture() {
        pcdtest::PackOptions o;
        o.highest = 5;
        written = pcdtest::writeFile(path, benchPackBytes(o));
    }
    // The image the speed runs share (its decoders are made once).
    PCDimage shared() {
        if (!image) PCDopen(path.c_str(), &image);
        return image;
    }
    // Closes it, so that no decode table of the process stays in use.
    void release() { close(); }
};
Fixture &fixture() {
    static Fixture f;
    return f;
}

struct Request {
    int res, format;
    PCDrect rect;
};

PCDstatus run(PCDimage image, const Request &q, std::vector<uint8_t> &buf) {
    const int ch = q.format == pcdFormatLuminance ? 1 : 3;
    PCDsetResolution(image, q.res);
    PCDsetTransform(image, 0);
    PCDsetFormat(image, q.format);
    PCDsetPlaneColumn(image, 1, int16_t(ch));
    const int w = q.rect.right - q.rect.left, h = q.rect.bottom - q.rect.top;
    buf.resize(size_t(w) * h * ch);
    return PCDgetBlock(image, &q.rect, buf.data(), w * ch);
}

// args: resolution, format, rectangle side (0: whole picture)
void BM_HighResBlock(benchmark::State &state) {
    const int res = int(state.range(0)), side = int(state.range(2));
    const Request q{res, int(state.range(1)),
                    side ? PCDrect{600, 1000, int16_t(600 + side), int16_t(1000 + side)}
                         : PCDrect{0, 0, int16_t(pcdtest::resHeight(res)), int16_t(pcdtest::resWidth(res))}};
    std::vector<uint8_t> buf;
    PCDimage image = fixture().shared();
    run(image, q, buf);  // decoders made once per image, as in use
    for (auto _ : state) {
        if (run(image, q, buf) != pcdStatusOk) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    const double pixels = double(q.rect.right - q.rect.left) * (q.rect.bottom - q.rect.top);
    state.counters["pixels/s"] = benchmark::Counter(pixels, benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

// A whole 16Base RGB request at one kernel level (0 plain, 2 AVX2, 3 AVX-512).
void BM_Whole16BaseByLevel(benchmark::State &state) {
    const KernelLevelFor level(state, state.range(0));
    if (!level.available) return;
    const Request q{5, pcdFormatRGB, PCDrect{0, 0, 2048, 3072}};
    std::vector<uint8_t> buf;
    PCDimage image = fixture().shared();
    run(image, q, buf);
    for (auto _ : state) {
        if (run(image, q, buf) != pcdStatusOk) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

// Peak heap beyond the caller's buffer during a whole 16Base request on a
// freshly opened image, with no other image open, so that the decoders and
// their shared tables are made inside the request.
void BM_HeapOfWhole16Base(benchmark::State &state) {
    const int format = int(state.range(0));
    const Request q{5, format, PCDrect{0, 0, 2048, 3072}};
    std::vector<uint8_t> buf(size_t(3072) * 2048 * (format == pcdFormatLuminance ? 1 : 3));
    long long worst = 0;
    fixture().release();
    for (auto _ : state) {
        state.PauseTiming();
        PCDimage image = nullptr;
        PCDopen(fixture().path.c_str(), &image);
        const long long before = gInUse.load();
        gPeak = before;
        state.ResumeTiming();
        if (run(image, q, buf) != pcdStatusOk) state.SkipWithError("request failed");
        state.PauseTiming();
        worst = std::max(worst, gPeak.load() - before);
        PCDclose(image);
        state.ResumeTiming();
    }
    state.counters["peak_heap_bytes"] = double(worst);
    state.counters["limit_bytes"] = double(1 << 20);
}

}  // namespace

BENCHMARK(BM_HighResBlock)->ArgNames({"res", "format", "side"})
    ->Args({5, 11, 0})->Args({4, 11, 0})->Args({5, 11, 512})->Args({5, 10, 0})->Args({5, 12, 0})
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Whole16BaseByLevel)->ArgName("level")->Arg(0)->Arg(2)->Arg(3)
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MemcpyFloor)->ArgName("bytes")
    ->Arg(3072 * 2048 * 3)->Arg(1536 * 1024 * 3)->Arg(512 * 512 * 3)->Arg(3072 * 2048)
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_HeapOfWhole16Base)->ArgName("format")->Arg(11)->Arg(10)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
