// The largest number of features in one interaction, shared by the launch
// plan and the window enumeration.
#pragma once

#include <cstddef>

namespace korvan::cpu {

inline constexpr std::size_t kMaxArity = 5;

}  // namespace korvan::cpu
