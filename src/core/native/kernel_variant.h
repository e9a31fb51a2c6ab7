// Kernel variants of the core: every one that the processor family has is
// built into the module, and start-up picks the one to run, once per
// process. They differ only in the instructions of the lane and rank sums
// (lane_partials.h) and of the screening sums (screening_lanes.h), never in
// their bits.
#pragma once

#include "lane_partials.h"
#include "screening_lanes.h"
#include "processor_check.h"

namespace korvan {

struct KernelVariant {
    const char* name;
    AccumulateLanes* accumulate_lanes;
    SumSequentially* sequential_sums;
    AccumulateCandidates* accumulate_candidates;
    bool (*runs_here)();
};

inline constexpr const char* dispatch_variable = "KORVAN_CPU_DISPATCH";

namespace detail {
inline bool always() {
    return true;
}
#if defined(KORVAN_AVX2_KERNELS)
inline bool processor_runs_avx2() {
    return runs_avx2_kernels(probe_processor());
}
#endif
}  // namespace detail

// The variants this build holds, the portable "Default" first and the
// preferred one last.
inline constexpr KernelVariant kernel_variants[] = {
    {"Default", &portable::accumulate_lanes, &portable::sequential_sums, &portable::accumulate_candidates,
     &detail::always},
#if defined(KORVAN_AVX2_KERNELS)
    {"AVX2", &avx2::accumulate_lanes, &avx2::sequential_sums, &avx2::accumulate_candidates,
     &detail::processor_runs_avx2},
#elif defined(__aarch64__)
    // Advanced SIMD is part of every 64-bit Arm processor: the portable sums,
    // built for it, are this family's vector variant.
    {"NEON", &portable::accumulate_lanes, &portable::sequential_sums, &portable::accumulate_candidates,
     &detail::always},
#endif
};

// The variant named by `requested` when it is set and not empty, else the
// last of kernel_variants that this processor runs. Throws
// std::invalid_argument for a name this build does not hold or a variant
// this processor cannot run.
const KernelVariant& choose_kernel_variant(const char* requested);

// Chooses the variant as choose_kernel_variant does and runs it from then
// on. Only the first successful call chooses: a later one returns that
// choice, since a scoring call may be running its kernels on another thread.
const KernelVariant& select_kernel_variant(const char* requested);

// The variant that accumulate_lanes and sequential_sums run: "Default"
// until one is selected.
const KernelVariant& kernel_variant_in_use();

}  // namespace korvan
