// Resumable enumeration of unique pairwise interactions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stop_poller.h"

namespace korvan::cpu {

// One position of the walk: an interaction in the walk's own order.
struct PairPosition {
    std::uint64_t feature_a = 0;
    std::uint64_t feature_b = 1;
    std::uint64_t op_a = 0;
    std::uint64_t op_b = 0;
    std::uint64_t interact_type = 0;
};

struct PairBatch {
    std::vector<PairPosition> interactions;
    PairPosition start;  // the walk's position before the batch
};

// Walks every (feature_a < feature_b, op_a, op_b, interact_type) in a fixed
// odometer order and hands each interaction out once, in batches. Since
// feature_a < feature_b at every position, no two positions share a key even
// for order-free types: the walk's prefix before the cursor is exactly the set
// of interactions handed out, and nothing else needs remembering.
class SmartScheduler {
public:
    SmartScheduler(std::uint64_t n_features, std::uint64_t n_ops, std::uint64_t n_interact_types);

    // Polls `stop` between chunks of the walk; a failure or a stop leaves the
    // scheduler as it was.
    PairBatch generate_batch(std::uint64_t batch_size, StopPoller& stop);
    // Undoes `batch`, the last one handed out, e.g. when it cannot be delivered.
    void take_back(const PairBatch& batch) noexcept;
    std::uint64_t count_seen() const { return handed_out_; }
    void reset();

    // Every value of a PairPosition field lies below its bound.
    std::uint64_t feature_bound() const { return n_features_; }
    std::uint64_t op_bound() const { return std::max<std::uint64_t>(n_ops_, 1); }
    std::uint64_t interact_type_bound() const { return std::max<std::uint64_t>(n_interact_types_, 1); }

private:
    using Cursor = PairPosition;

    bool exhausted() const;
    // Appends the next `count` positions, all within the walk, and moves past them.
    void walk(std::uint64_t count, std::vector<PairPosition>& out);
    std::uint64_t positions_left() const;  // saturating

    std::uint64_t n_features_;
    std::uint64_t n_ops_;
    std::uint64_t n_interact_types_;
    Cursor cursor_;
    std::uint64_t handed_out_ = 0;  // positions before the cursor
};

}  // namespace korvan::cpu
