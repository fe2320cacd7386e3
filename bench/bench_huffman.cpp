// Residual decoding throughput over a writer-made 16Base pack: the three
// passes over whole 16Base pictures and the 16Base passes over a whole
// 64Base work buffer, and the bare decode loops (line search plus
// PCDHapply / PCDHskip) over the 16Base luminance stream, into planes and
// into interleaved three-byte pixels. Items are values. With --once=WHAT a
// single call for callgrind (bench/residual_instructions.sh).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "pcdhuff.h"
#include "pcdwriter.h"

namespace {

struct Fixture : OpenedPack {
    Fixture() : OpenedPack(pcdtest::PackOptions{}) {}
    // Work buffer for a whole picture of resolution res, in planes or with
    // interleaved three-byte pixels; gives the pixel step.
    int select(int res, bool interleaved, std::vector<uint8_t> *buf, PCDrect *strip) {
        int w = pcdtest::resWidth(res), h = pcdtest::resHeight(res);
        PCDsetResolution(image, res);
        PCDsetFormat(image, 12);
        PCDsetTransform(image, 0);
        PCDsetPlaneColumn(image, interleaved ? 1 : w * h, interleaved ? 3 : 1);
        buf->assign(size_t(w) * h * 3, 128);
        *strip = PCDrect{0, 0, int16_t(h), int16_t(w)};
        return interleaved ? 3 : 1;
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

using Pass = PCDstatus (*)(PCDimage, const PCDrect *, uint8_t *, int32_t, int32_t);

// state.range(0): 1 for interleaved pixels, 0 for planes.
void runPass(benchmark::State &state, Pass pass, int res, int64_t values) {
    Fixture &f = fixture();
    std::vector<uint8_t> buf;
    PCDrect strip;
    const int step = f.select(res, state.range(0) != 0, &buf, &strip);
    for (auto _ : state) {
        PCDstatus st = pass(f.image, &strip, buf.data(), step, step * strip.right);
        if (st != pcdStatusOk) state.SkipWithError("pass failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * values);
}

void BM_Pass4Base(benchmark::State &s) { runPass(s, PCDapply4TV, 4, 1536 * 1024); }
// At 16Base the 4Base lines are decoded into a buffer and spread over the grid.
void BM_Pass4BaseOn16Base(benchmark::State &s) { runPass(s, PCDapply4TV, 5, 1536 * 1024); }
void BM_Pass16Luma(benchmark::State &s) { runPass(s, PCDapply16TVy, 5, 3072 * 2048); }
void BM_Pass16Chroma(benchmark::State &s) { runPass(s, PCDapply16TVc, 5, 2 * 1536 * 1024); }
// At 64Base the 16Base lines are decoded into a buffer and spread over the
// 2 x 2 grid of the interpolated picture (6144 x 4096).
void BM_Pass16LumaOn64Base(benchmark::State &s) { runPass(s, PCDapply16TVy, 6, 3072 * 2048); }
void BM_Pass16ChromaOn64Base(benchmark::State &s) {
    runPass(s, PCDapply16TVc, 6, 2 * 1536 * 1024);
}

// The luminance lines of 16Base, found one after the other and decoded into
// a row (apply) or passed over (skip).
void lumaStream(benchmark::State &state, bool apply) {
    Fixture &f = fixture();
    std::vector<uint8_t> buf;
    PCDrect strip;
    const int step = f.select(5, state.range(0) != 0, &buf, &strip);
    int16_t lengths[4];
    PCDDogetHuffLengths(f.image, lengths);
    PCDimageRec *r = imageRec(f.image);
    PCDcompressor *dec = compressorRec(r->compressor16Y);
    PCDloadLpt(f.image, 5);
    const int16_t first = int16_t(r->lpt16Base[0]);
    for (auto _ : state) {
        PCDemptysecbuf(f.image);
        PCDflushbuf(f.image, first);
        PCDHpreDecode(dec);
        for (int y = 0; y < 2048; y++) {
            if (eateolline(dec, int16_t(y), 0) != pcdStatusOk) {
                state.SkipWithError("line lost");
                break;
            }
            if (apply)
                PCDHapply(dec, buf.data() + size_t(y) * 3072 * step, step, 3072);
            else
                PCDHskip(dec, 3072);
        }
        benchmark::DoNotOptimize(buf.data());
    }
    std::free(r->lpt16Base);
    r->lpt16Base = nullptr;
    state.SetItemsProcessed(state.iterations() * 3072 * 2048);
}
void BM_LumaApply(benchmark::State &s) { lumaStream(s, true); }
void BM_LumaSkip(benchmark::State &s) { lumaStream(s, false); }

BENCHMARK(BM_Pass4Base)->ArgName("interleaved")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pass4BaseOn16Base)
    ->ArgName("interleaved")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pass16Luma)->ArgName("interleaved")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pass16Chroma)->ArgName("interleaved")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pass16LumaOn64Base)
    ->ArgName("interleaved")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pass16ChromaOn64Base)
    ->ArgName("interleaved")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LumaApply)->ArgName("interleaved")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LumaSkip)->ArgName("interleaved")->Arg(0)->Unit(benchmark::kMillisecond);
// The floor: copying as many bytes as a 16Base plane has values.
BENCHMARK(BM_MemcpyFloor)->ArgName("bytes")->Arg(3072 * 2048)->Unit(benchmark::kMillisecond);

// One pass of a kind, once, for instruction counts under callgrind
// (bench/residual_instructions.sh): "request" a whole 16Base RGB picture
// through PCDgetBlock, "luma"/"chroma"/"4base" the passes over a 16Base
// work buffer of interleaved pixels.
int runOnce(const std::string &what) {
    Fixture &f = fixture();
    std::vector<uint8_t> buf;
    PCDrect strip;
    const int step = f.select(5, true, &buf, &strip);
    PCDstatus st = pcdStatusOk;
    if (what == "request") {
        PCDsetFormat(f.image, pcdFormatRGB);
        PCDsetPlaneColumn(f.image, 1, 3);
        st = PCDgetBlock(f.image, &strip, buf.data(), 3 * strip.right);
    } else if (what == "luma") {
        st = PCDapply16TVy(f.image, &strip, buf.data(), step, step * strip.right);
    } else if (what == "chroma") {
        st = PCDapply16TVc(f.image, &strip, buf.data(), step, step * strip.right);
    } else if (what == "4base") {
        st = PCDapply4TV(f.image, &strip, buf.data(), step, step * strip.right);
    } else {
        std::fprintf(stderr, "--once takes request, luma, chroma or 4base\n");
        return 2;
    }
    return st == pcdStatusOk ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strncmp(argv[1], "--once=", 7) == 0) return runOnce(argv[1] + 7);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
