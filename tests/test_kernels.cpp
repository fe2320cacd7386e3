// The kernel level: what the processor, PCD_SIMD and the tests' switch
// choose, call by call. (Every level's bytes are compared with the plain
// loops' in the interpolation, colour and residual tests.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernellevels.h"
#include "pcdpriv.h"

namespace {

bool simdInEnvironment(const char *value) {
    const char *setting = std::getenv("PCD_SIMD");
    return setting != nullptr && std::strcmp(setting, value) == 0;
}

PCDkernelLevel bestLevel() {
    pcdAllowVectorKernels(true);
    return pcdKernelLevel();
}

// PCD_SIMD=off (the scalar. run of this program) keeps the plain loops
// whatever the switch says; otherwise the build's baseline kernels at
// least, AVX2 exactly where the processor has it, and AVX-512 where it also
// has the byte permutes, unless PCD_SIMD=avx2 (the avx2. run) stops there.
TEST(KernelLevel, EnvironmentAndProcessorSetTheBestLevel) {
    const PCDkernelLevel best = bestLevel();
    if (simdInEnvironment("off")) {
        EXPECT_EQ(best, PCDkernelLevel::plain);
        return;
    }
#ifdef PCD_X86_KERNELS
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512vbmi") && !simdInEnvironment("avx2");
    EXPECT_EQ(best, !__builtin_cpu_supports("avx2") ? PCDkernelLevel::baseline
                    : avx512                        ? PCDkernelLevel::avx512
                                                    : PCDkernelLevel::avx2);
#else
    EXPECT_EQ(best, PCDkernelLevel::baseline);
#endif
}

// The switch holds from the next call on, and never raises a call above
// the best level.
TEST(KernelLevel, SwitchLimitsEveryLaterCall) {
    const int best = int(bestLevel());
    for (int limit = 0; limit < kPCDallKernelLevels; ++limit) {
        pcdLimitKernels(PCDkernelLevel(limit));
        EXPECT_EQ(int(pcdKernelLevel()), std::min(limit, best)) << "limit " << limit;
    }
    pcdAllowVectorKernels(false);
    EXPECT_EQ(pcdKernelLevel(), PCDkernelLevel::plain);
    pcdAllowVectorKernels(true);
    EXPECT_EQ(int(pcdKernelLevel()), best);
}

// The helper of the comparing tests visits each level up to the best once,
// the plain loops first, and leaves the best level allowed.
TEST(KernelLevel, EveryLevelVisitedFromThePlainLoopsUp) {
    const int best = int(bestLevel());
    std::vector<int> seen;
    atEveryKernelLevel([&](PCDkernelLevel level) {
        EXPECT_EQ(pcdKernelLevel(), level);
        seen.push_back(int(level));
    });
    ASSERT_EQ(int(seen.size()), best + 1);
    for (int l = 0; l <= best; ++l) EXPECT_EQ(seen[size_t(l)], l);
    EXPECT_EQ(int(pcdKernelLevel()), best);
}

// An area whose table stops at AVX2 takes that entry at the higher levels;
// one with an entry for every level takes its own.
TEST(KernelLevel, AreasWithoutAHigherLevelTakeTheirHighestEntry) {
    static const int upToAvx2[kPCDkernelLevels] = {0, 1, 2};
    static const int every[kPCDallKernelLevels] = {0, 1, 2, 3};
    atEveryKernelLevel([&](PCDkernelLevel level) {
        EXPECT_EQ(pcdKernelsOf(upToAvx2), std::min(int(level), 2));
        EXPECT_EQ(pcdKernelsOf(every), int(level));
    });
}

}  // namespace
