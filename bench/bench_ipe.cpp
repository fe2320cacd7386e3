// Adding the extension residuals of all three planes over a whole 64Base
// picture (6144 x 4096, pixel-interleaved PhotoYCC), with a memcpy of the
// same bytes as the floor. The tree comes from the test-support writer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ipewriter.h"
#include "pcdipe.h"
#include "pcdpriv.h"

namespace {

constexpr int kW = 6144, kH = 4096;

// One written tree and an image whose extension index is open, shared by
// every benchmark of the program.
struct Fixture {
    pcdtest::TempDir tmp;
    PCDimage image = nullptr;
    std::vector<uint8_t> picture;  // pixel-interleaved Y, C1, C2
    bool ok = false;

    Fixture() {
        pcdtest::Planes base(kW, kH);
        std::mt19937 rng(2);
        for (auto *p : {&base.y, &base.c1, &base.c2})
            for (uint8_t &v : *p) v = uint8_t(64 + rng() % 128);
        picture.resize(size_t(kW) * kH * 3);
        for (size_t i = 0; i < base.y.size(); ++i) {
            picture[3 * i] = base.y[i];
            picture[3 * i + 1] = base.c1[i];
            picture[3 * i + 2] = base.c2[i];
        }
        const std::string dir = tmp.path + "/img0001";
        if (!pcdtest::writeIpeTree(dir, pcdtest::makeIpeTree(base))) return;
        image = reinterpret_cast<PCDimage>(NewHandle(sizeof(PCDimageRec)));
        std::memset(*image, 0, sizeof(PCDimageRec));
        imageRec(image)->ipeState = NewHandle(sizeof(PCDipeRec));
        std::memset(*imageRec(image)->ipeState, 0, sizeof(PCDipeRec));
        ok = PCDIPEinit(image, dir.c_str()) == pcdStatusOk && PCDIPEopen(image, 6) == pcdStatusOk;
    }
    ~Fixture() {
        if (image == nullptr) return;
        PCDIPEFree(image);
        DisposHandle(reinterpret_cast<Handle>(image));
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void setCounters(benchmark::State &state) {
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
    state.counters["Mpixel/s"] =
        benchmark::Counter(double(state.iterations()) * kW * kH / 1e6, benchmark::Counter::kIsRate);
}

// PCDReadIPE on Y, C1 and C2 over the whole picture. The residuals pile up
// from one iteration to the next; clamping keeps every value in range and
// the work per pixel is the same.
void BM_ReadIPEAllPlanes(benchmark::State &state) {
    Fixture &f = fixture();
    if (!f.ok) {
        state.SkipWithError("extension tree could not be written or opened");
        return;
    }
    std::vector<uint8_t> work = f.picture;
    const PCDrect whole{0, 0, kH, kW};
    for (auto _ : state) {
        for (int16_t plane = 0; plane < 3; ++plane) {
            PCDstatus st = PCDReadIPE(f.image, &whole, work.data() + plane, 3, kW * 3, plane);
            if (st != pcdStatusOk) state.SkipWithError("PCDReadIPE failed");
        }
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

// One plane at a time (0 luminance, 1 and 2 chroma, whose samples cover
// 2 x 2 pixels each); pixels are still counted over the whole picture.
void BM_ReadIPEOnePlane(benchmark::State &state) {
    Fixture &f = fixture();
    if (!f.ok) {
        state.SkipWithError("extension tree could not be written or opened");
        return;
    }
    std::vector<uint8_t> work = f.picture;
    const PCDrect whole{0, 0, kH, kW};
    const int16_t plane = int16_t(state.range(0));
    for (auto _ : state) {
        if (PCDReadIPE(f.image, &whole, work.data() + plane, 3, kW * 3, plane) != pcdStatusOk)
            state.SkipWithError("PCDReadIPE failed");
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

// The floor: copying the same picture once.
void BM_MemcpyFloor(benchmark::State &state) {
    const std::vector<uint8_t> &src = fixture().picture;
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

}  // namespace

BENCHMARK(BM_ReadIPEAllPlanes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadIPEOnePlane)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
