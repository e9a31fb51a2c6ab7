// The start-up processor check, built like the module's start-up code (for
// the baseline processor). Argument: "yes" or "no", whether the processor
// and the system are expected to run AVX2 and FMA.
#include <cstdio>
#include <cstring>

#include "processor_check.h"

using korvan::ProcessorFeatures;
using korvan::runs_avx2_kernels;

// avx, avx2, fma, OSXSAVE, XCR0
static_assert(runs_avx2_kernels(ProcessorFeatures{true, true, true, true, 0x7}));
static_assert(runs_avx2_kernels(ProcessorFeatures{true, true, true, true, 0xe7}));
static_assert(!runs_avx2_kernels(ProcessorFeatures{true, false, true, true, 0x7}));
static_assert(!runs_avx2_kernels(ProcessorFeatures{true, true, false, true, 0x7}));
static_assert(!runs_avx2_kernels(ProcessorFeatures{false, true, true, true, 0x7}));
// The system does not save the YMM registers, or does not use XSAVE at all.
static_assert(!runs_avx2_kernels(ProcessorFeatures{true, true, true, true, 0x3}));
static_assert(!runs_avx2_kernels(ProcessorFeatures{true, true, true, true, 0x5}));
static_assert(!runs_avx2_kernels(ProcessorFeatures{true, true, true, false, 0x7}));
static_assert(!runs_avx2_kernels(ProcessorFeatures{}));

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const char* got = runs_avx2_kernels(korvan::probe_processor()) ? "yes" : "no";
    if (std::strcmp(got, argv[1]) != 0) {
        std::printf("processor check: runs AVX2 %s, expected %s\n", got, argv[1]);
        return 1;
    }
    return 0;
}
