// Processor features that the build's kernel variant executes. Only the
// variant's own kernel file is compiled for them; the rest of the module,
// start-up included, runs on the architecture's baseline, so that import can
// refuse a processor that lacks them instead of dying on an illegal
// instruction.
#pragma once

namespace korvan {

// The first feature that the AVX2 kernels need and the processor lacks, or
// nullptr when it has them all.
constexpr const char* missing_avx2_feature(bool has_avx2, bool has_fma) {
    return !has_avx2 ? "AVX2" : !has_fma ? "FMA" : nullptr;
}

// The feature this processor lacks for the build's kernel variant, or nullptr.
inline const char* missing_processor_feature() {
#if defined(KORVAN_VARIANT_AVX2)
    __builtin_cpu_init();
    return missing_avx2_feature(__builtin_cpu_supports("avx2") != 0, __builtin_cpu_supports("fma") != 0);
#else
    return nullptr;
#endif
}

}  // namespace korvan
