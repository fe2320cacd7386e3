// Pieces the benchmark programs share: a writer-made pack opened for the
// whole program, and the memcpy floor printed beside each figure.
#ifndef PCD_BENCHSUPPORT_H
#define PCD_BENCHSUPPORT_H

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "pcdtoolkit.h"
#include "pcdwriter.h"

// A pack written by the test writer into a temporary folder and opened.
struct OpenedPack {
    pcdtest::TempDir dir;
    PCDimage image = nullptr;
    explicit OpenedPack(pcdtest::PackOptions o) {
        o.with64Base = false;  // the benchmarks need no 64Base reference
        std::string path = dir.path + "/img0001.pcd";
        pcdtest::writeFile(path, pcdtest::makeImagePack(o).bytes);
        PCDopen(path.c_str(), &image);
    }
    ~OpenedPack() {
        if (image) PCDclose(image);
    }
    OpenedPack(const OpenedPack &) = delete;
    OpenedPack &operator=(const OpenedPack &) = delete;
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
