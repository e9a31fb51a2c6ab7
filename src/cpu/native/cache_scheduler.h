// Exhaustive enumeration of interactions of one arity in cache-local windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "stop_poller.h"

namespace korvan::cpu {

// One batch: its window and its interactions, stored back to back. With
// arity a, interaction k owns features and ops [k*a, (k+1)*a) and
// interact_types [k*(a-1), (k+1)*(a-1)); every feature is in the window.
struct CacheBatch {
    std::vector<std::uint32_t> window_features;  // distinct, ascending
    std::vector<std::uint32_t> features;
    std::vector<std::uint32_t> ops;
    std::vector<std::uint32_t> interact_types;
};

class CacheAwareScheduler {
public:
    // window_size is lowered to n_features; arity is clamped into 2..5.
    CacheAwareScheduler(std::uint64_t n_features, std::uint64_t window_size, std::vector<std::uint32_t> ops,
                        std::vector<std::uint32_t> interaction_types, std::uint64_t arity);

    // Throws ResultTooLarge, before building anything, when the interactions
    // could not fit in this machine's memory.
    std::vector<CacheBatch> generate_batches(StopPoller& stop) const;
    // Number of interactions generate_batches() hands out; none when it does
    // not fit 64 bits.
    std::optional<std::uint64_t> interaction_count() const;
    // interaction_count(); throws InvalidArgument when it does not fit 64 bits.
    std::uint64_t total_interactions() const;
    std::uint64_t n_features() const { return n_features_; }
    std::uint64_t window_size() const { return window_size_; }
    std::uint64_t arity() const { return arity_; }

private:
    void check_result_fits() const;
    std::vector<CacheBatch> pair_windows(StopPoller& stop) const;
    std::vector<CacheBatch> greedy_windows(StopPoller& stop) const;

    std::uint64_t n_features_;
    std::uint64_t window_size_;
    std::vector<std::uint32_t> ops_;
    std::vector<std::uint32_t> interaction_types_;
    std::uint64_t arity_;
};

}  // namespace korvan::cpu
