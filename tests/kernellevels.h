// Runs a test body at every kernel level the processor and PCD_SIMD allow,
// from the plain loops up, and allows the best level again afterwards.
#ifndef TESTS_KERNELLEVELS_H
#define TESTS_KERNELLEVELS_H

#include <gtest/gtest.h>

#include "pcdkernels.h"

inline const char *kernelLevelName(PCDkernelLevel level) {
    switch (level) {
        case PCDkernelLevel::plain: return "plain loops";
        case PCDkernelLevel::baseline: return "baseline kernels";
        case PCDkernelLevel::avx2: return "AVX2 kernels";
        case PCDkernelLevel::avx512: return "AVX-512 kernels";
    }
    return "?";
}

template <typename Body>
void atEveryKernelLevel(Body body) {
    pcdAllowVectorKernels(true);
    const int best = int(pcdKernelLevel());
    for (int l = 0; l <= best; ++l) {
        const PCDkernelLevel level = PCDkernelLevel(l);
        SCOPED_TRACE(kernelLevelName(level));
        pcdLimitKernels(level);
        body(level);
    }
    pcdAllowVectorKernels(true);
}

#endif  // TESTS_KERNELLEVELS_H
