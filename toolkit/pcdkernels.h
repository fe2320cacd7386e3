// The choice of the vector kernels, made in one place for every area.
//
// A level names a set of kernels: plain (the scalar loops only), baseline
// (kernels the build's own instruction set runs: the dense interpolation
// chunks), avx2 (the x86 kernels, used where the processor has AVX2) and
// avx512 (AVX-512 with byte permutes: the colour conversion sixteen pixels
// at a time; the other areas keep their AVX2 kernels there). Each area
// (interpolation, colour conversion, residual addition) keeps a table of its
// kernels per level beside its scalar loops, and takes the entry of the
// current level once per call, before its pixel loops. Every level gives the
// same bytes.
#ifndef PCDKERNELS_H
#define PCDKERNELS_H

// The one platform guard: x86 processors and a compiler that builds single
// functions for a wider instruction set (GCC, clang).
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PCD_X86_KERNELS 1
#define PCD_TARGET(isa) __attribute__((target(isa)))
#endif

// Always inlined, and vector types of the compiler, where it knows them.
#if defined(__GNUC__)
#define PCD_INLINE inline __attribute__((always_inline))
#define PCD_VECTOR_TYPES 1
#else
#define PCD_INLINE inline
#endif

enum class PCDkernelLevel : int { plain = 0, baseline = 1, avx2 = 2, avx512 = 3 };
// Every level; an area's table holds at least the levels up to avx2, and an
// area without kernels of a higher level takes its highest entry there.
constexpr int kPCDallKernelLevels = 4;
constexpr int kPCDkernelLevels = 3;

// The level of a call starting now: the best the processor has (PCD_SIMD=off
// in the environment: plain), read once per process, and no higher than the
// tests' switch allows at the moment of the call.
PCDkernelLevel pcdKernelLevel();

// The tests' switch, one for the process (a relaxed atomic): false keeps the
// plain loops from the next call on, true allows the best level again.
void pcdAllowVectorKernels(bool allowed);
// The same switch by level, for tests that compare every level.
void pcdLimitKernels(PCDkernelLevel most);

// An area's kernels for a call starting now, from its table of one entry
// per level.
template <typename Kernels, int N>
const Kernels &pcdKernelsOf(const Kernels (&byLevel)[N]) {
    static_assert(N >= kPCDkernelLevels && N <= kPCDallKernelLevels, "one entry per level");
    const int level = int(pcdKernelLevel());
    return byLevel[level < N ? level : N - 1];
}

#endif  // PCDKERNELS_H
