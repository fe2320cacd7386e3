// The kernel level: the processor and the environment read once, the tests'
// switch at every call.
#include "pcdkernels.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

PCDkernelLevel processorLevel() {
    const char *setting = std::getenv("PCD_SIMD");
    if (setting != nullptr && std::strcmp(setting, "off") == 0) return PCDkernelLevel::plain;
#ifdef PCD_X86_KERNELS
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx2"))
        return PCDkernelLevel::avx512;
    if (__builtin_cpu_supports("avx2")) return PCDkernelLevel::avx2;
#endif
    return PCDkernelLevel::baseline;
}

std::atomic<int> allowedLevel{int(PCDkernelLevel::avx512)};

}  // namespace

PCDkernelLevel pcdKernelLevel() {
    static const int best = int(processorLevel());
    return PCDkernelLevel(std::min(best, allowedLevel.load(std::memory_order_relaxed)));
}

void pcdLimitKernels(PCDkernelLevel most) {
    allowedLevel.store(int(most), std::memory_order_relaxed);
}

void pcdAllowVectorKernels(bool allowed) {
    pcdLimitKernels(allowed ? PCDkernelLevel::avx512 : PCDkernelLevel::plain);
}
