// Pieces the benchmark programs share: a writer-made pack opened for the
// whole program, and the memcpy floor printed beside each figure.
#ifndef PCD_BENCHSUPPORT_H
#define PCD_BENCHSUPPORT_H

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "pcdkernels.h"
#include "pcdtoolkit.h"
#include "packfixture.h"
#include "pcdwriter.h"

// A pack of the project's writer, opened; the benchmarks need no 64Base
// reference.
inline std::vector<uint8_t> benchPackBytes(pcdtest::PackOptions o) {
    o.with64Base = false;
    return pcdtest::makeImagePack(o).bytes;
}
struct OpenedPack : pcdtest::PackFixture {
    explicit OpenedPack(const pcdtest::PackOptions &o) : PackFixture(benchPackBytes(o)) {}
};

// Limits the kernel level for one benchmark, which is skipped where the
// processor lacks that level.
struct KernelLevelFor {
    bool available;
    KernelLevelFor(benchmark::State &state, int64_t level) {
        pcdLimitKernels(PCDkernelLevel(level));
        available = pcdKernelLevel() == PCDkernelLevel(level);
        if (!available) state.SkipWithError("the processor lacks this level");
    }
    ~KernelLevelFor() { pcdAllowVectorKernels(true); }
};

// The floor: copying state.range(0) bytes.
inline void BM_MemcpyFloor(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    std::vector<uint8_t> a(n, 1), b(n);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), n);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

#endif
