// The kernel level: the processor and the environment read once, the tests'
// switch at every call.
#include "pcdkernels.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

PCDkernelLevel processorLevel() {
#ifdef PCD_X86_KERNELS
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx2"))
        return PCDkernelLevel::avx512;
    if (__builtin_cpu_supports("avx2")) return PCDkernelLevel::avx2;
#endif
    return PCDkernelLevel::baseline;
}

// PCD_SIMD: off keeps the plain loops, avx2 stops below AVX-512 (anything
// else: the processor's best).
PCDkernelLevel environmentLevel() {
    const PCDkernelLevel best = processorLevel();
    const char *setting = std::getenv("PCD_SIMD");
    if (setting == nullptr) return best;
    if (std::strcmp(setting, "off") == 0) return PCDkernelLevel::plain;
    if (std::strcmp(setting, "avx2") == 0) return std::min(best, PCDkernelLevel::avx2);
    return best;
}

std::atomic<int> allowedLevel{int(PCDkernelLevel::avx512)};

}  // namespace

PCDkernelLevel pcdKernelLevel() {
    static const int best = int(environmentLevel());
    return PCDkernelLevel(std::min(best, allowedLevel.load(std::memory_order_relaxed)));
}

void pcdLimitKernels(PCDkernelLevel most) {
    allowedLevel.store(int(most), std::memory_order_relaxed);
}

void pcdAllowVectorKernels(bool allowed) {
    pcdLimitKernels(allowed ? PCDkernelLevel::avx512 : PCDkernelLevel::plain);
}
