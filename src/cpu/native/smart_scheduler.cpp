#include "smart_scheduler.h"

#include <algorithm>
#include <limits>

namespace korvan::cpu {

namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kSaturated : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? kSaturated : product;
}

}  // namespace

// ---------------------------------------------------------------------------
// Scheduler

SmartScheduler::SmartScheduler(std::uint64_t n_features, std::uint64_t n_ops, std::uint64_t n_interact_types)
    : n_features_(n_features), n_ops_(n_ops), n_interact_types_(n_interact_types) {}

bool SmartScheduler::exhausted() const {
    return cursor_.feature_a >= n_features_ || cursor_.feature_b >= n_features_;
}

std::uint64_t SmartScheduler::positions_left() const {
    if (exhausted()) return 0;
    const std::uint64_t ops = std::max<std::uint64_t>(n_ops_, 1);
    const std::uint64_t types = std::max<std::uint64_t>(n_interact_types_, 1);
    const std::uint64_t per_pair = saturating_mul(saturating_mul(ops, ops), types);
    const std::uint64_t rank_in_pair = saturating_add(
        saturating_mul(saturating_add(saturating_mul(cursor_.op_a, ops), cursor_.op_b), types), cursor_.interact_type);
    // Pairs after the cursor's: the rest of its row, then the rows of larger feature_a.
    const std::uint64_t rows_below = n_features_ - 1 - cursor_.feature_a;  // >= 1
    const std::uint64_t later_rows = rows_below % 2 == 0 ? saturating_mul(rows_below / 2, rows_below - 1)
                                                         : saturating_mul(rows_below, (rows_below - 1) / 2);
    const std::uint64_t later_pairs = saturating_add(n_features_ - 1 - cursor_.feature_b, later_rows);
    return saturating_add(per_pair - std::min(rank_in_pair, per_pair), saturating_mul(later_pairs, per_pair));
}

// Odometer with interact_type as the fastest digit; a count of 0 acts as 1.
// Digits and limits are plain locals, so they stay in registers while the
// positions are stored.
void SmartScheduler::walk(std::uint64_t count, std::vector<PairPosition>& out) {
    const std::uint64_t n_features = n_features_, n_ops = n_ops_, n_interact_types = n_interact_types_;
    std::uint64_t a = cursor_.feature_a, b = cursor_.feature_b, op_a = cursor_.op_a, op_b = cursor_.op_b,
                  type = cursor_.interact_type;
    for (std::uint64_t k = 0; k < count; ++k) {
        // Field by field: a whole position built on the stack and copied
        // would be read back before its stores complete, and stall.
        PairPosition& position = out.emplace_back();
        position.feature_a = a;
        position.feature_b = b;
        position.op_a = op_a;
        position.op_b = op_b;
        position.interact_type = type;
        if (++type < n_interact_types) continue;
        type = 0;
        if (++op_b < n_ops) continue;
        op_b = 0;
        if (++op_a < n_ops) continue;
        op_a = 0;
        if (++b < n_features) continue;
        b = ++a + 1;
        if (b >= n_features) a = n_features;  // exhausted
    }
    cursor_ = {a, b, op_a, op_b, type};
}

PairBatch SmartScheduler::generate_batch(std::uint64_t batch_size, StopPoller& stop) {
    // Room for the whole batch up to a bound; a larger batch grows as its
    // interactions arrive, so an unservable size fails only when memory
    // really runs out.
    constexpr std::uint64_t kMaxReserved = std::uint64_t{1} << 20;
    const std::uint64_t count = std::min(batch_size, positions_left());
    PairBatch batch;
    batch.start = cursor_;
    std::vector<PairPosition>& interactions = batch.interactions;
    try {
        interactions.reserve(static_cast<std::size_t>(std::min(count, kMaxReserved)));
        for (std::uint64_t done = 0; done < count;) {
            if (done != 0 && stop.should_stop()) throw Stopped{};
            const std::uint64_t chunk = std::min(count - done, kItemsPerPoll);
            walk(chunk, interactions);
            done += chunk;
        }
    } catch (...) {
        cursor_ = batch.start;
        throw;
    }
    handed_out_ += count;
    return batch;
}

void SmartScheduler::take_back(const PairBatch& batch) noexcept {
    handed_out_ -= batch.interactions.size();
    cursor_ = batch.start;
}

void SmartScheduler::reset() {
    handed_out_ = 0;
    cursor_ = Cursor{};
}

}  // namespace korvan::cpu
