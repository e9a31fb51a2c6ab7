// Resumable enumeration of unique pairwise interactions.
#pragma once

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

// Two (feature, op) pairs and an interaction type; order-free types keep the
// smaller pair first, so both orders of one interaction share a key.
struct InteractionKey {
    std::uint64_t first_feature, first_op, second_feature, second_op, interact_type;
    bool operator==(const InteractionKey& other) const;
};

// Open-addressing hash table of fixed-size slots; `empty` marks a free slot.
template <class Slot, class Hash>
class OpenTable {
public:
    explicit OpenTable(Slot empty) : empty_(empty) {}
    bool insert(const Slot& slot);  // false when already present
    void erase(const Slot& slot);    // nothing when absent
    std::size_t size() const { return size_; }
    void clear();

private:
    void grow();

    Slot empty_;
    std::vector<Slot> slots_;  // power-of-two count, at most half full
    std::size_t size_ = 0;
};

// The set of keys handed out. Where the scheduler's field ranges allow, a key
// is stored as one 64-bit mixed-radix number (a fifth of its size), else whole.
class SeenSet {
public:
    SeenSet(std::uint64_t n_features, std::uint64_t n_ops, std::uint64_t n_interact_types);
    bool insert(const InteractionKey& key);  // false when already present
    void erase(const InteractionKey& key);
    std::uint64_t size() const;
    void clear();

private:
    struct WordHash {
        std::uint64_t operator()(std::uint64_t word) const;
    };
    struct KeyHash {
        std::uint64_t operator()(const InteractionKey& key) const;
    };

    std::uint64_t number_of(const InteractionKey& key) const;

    std::uint64_t n_features_, n_ops_, n_interact_types_;  // ranges, at least 1
    bool packed_;
    OpenTable<std::uint64_t, WordHash> words_;      // key number + 1; 0 is free
    OpenTable<InteractionKey, KeyHash> keys_;       // used when a key number could overflow
};

// Walks every (feature_a < feature_b, op_a, op_b, interact_type) in a fixed
// odometer order and hands each interaction out once, in batches.
class SmartScheduler {
public:
    SmartScheduler(std::uint64_t n_features, std::uint64_t n_ops, std::uint64_t n_interact_types);

    // Polls `stop` between chunks of the walk; a failure or a stop leaves the
    // scheduler as it was.
    PairBatch generate_batch(std::uint64_t batch_size, StopPoller& stop);
    // Undoes `batch`, the last one handed out, e.g. when it cannot be delivered.
    void take_back(const PairBatch& batch) noexcept;
    std::uint64_t count_seen() const { return seen_.size(); }
    void reset();

private:
    using Cursor = PairPosition;

    static InteractionKey key_of(const Cursor& cursor);
    bool exhausted() const;
    void advance();
    std::uint64_t positions_left() const;  // saturating

    SeenSet seen_;
    std::uint64_t n_features_;
    std::uint64_t n_ops_;
    std::uint64_t n_interact_types_;
    Cursor cursor_;
};

}  // namespace korvan::cpu
