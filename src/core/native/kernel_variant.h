// The kernel variant is fixed when the module is built, never probed at run time.
#pragma once

namespace korvan {

#if defined(KORVAN_VARIANT_AVX2)
inline constexpr const char* kernel_variant_name = "AVX2";
#elif defined(KORVAN_VARIANT_NEON)
inline constexpr const char* kernel_variant_name = "NEON";
#else
inline constexpr const char* kernel_variant_name = "Default";
#endif

inline constexpr const char* portable_variant_name = "Default";

}  // namespace korvan
