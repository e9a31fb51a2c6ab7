// Whether the processor, and the operating system, let the AVX2 kernels run.
// Only the AVX2 kernel file is compiled for those instructions; this check,
// like the rest of the module's start-up, runs on the baseline x86-64
// processor, so it must stay out of that file.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace korvan {

// What CPUID and XGETBV report about the vector instructions.
struct ProcessorFeatures {
    bool avx = false;
    bool avx2 = false;
    bool fma = false;
    bool os_saves_state = false;    // CPUID's OSXSAVE: the system uses XSAVE and XGETBV may be asked
    std::uint64_t saved_state = 0;  // XCR0: the register state the system saves on a context switch
};

// AVX2 and FMA work only if the processor has them and the system saves the
// SSE and YMM registers (XCR0 bits 1 and 2); a system that does not would
// corrupt them on every context switch, or fault on the first instruction.
constexpr bool runs_avx2_kernels(const ProcessorFeatures& features) {
    constexpr std::uint64_t sse_and_ymm = 0x6;
    return features.avx && features.avx2 && features.fma && features.os_saves_state &&
           (features.saved_state & sse_and_ymm) == sse_and_ymm;
}

#if defined(__x86_64__)
inline ProcessorFeatures probe_processor() {
    ProcessorFeatures features;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return features;
    }
    features.fma = (ecx & bit_FMA) != 0;
    features.os_saves_state = (ecx & bit_OSXSAVE) != 0;
    features.avx = (ecx & bit_AVX) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
        features.avx2 = (ebx & bit_AVX2) != 0;
    }
    if (features.os_saves_state) {
        // XGETBV itself is no VEX instruction; without OSXSAVE it would fault.
        std::uint32_t low = 0, high = 0;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        features.saved_state = (std::uint64_t{high} << 32) | low;
    }
    return features;
}
#endif

}  // namespace korvan
