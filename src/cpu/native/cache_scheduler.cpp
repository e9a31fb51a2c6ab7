#include "cache_scheduler.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "arity.h"

namespace korvan::cpu {

namespace {

constexpr std::uint64_t kMinArity = 2;

// All k-element combinations (k >= 1) of items, by position in lexicographic
// order, stored back to back: combination c occupies [c*k, (c+1)*k).
std::vector<std::uint32_t> combinations(const std::vector<std::uint32_t>& items, std::size_t k) {
    std::vector<std::uint32_t> result;
    const std::size_t n = items.size();
    if (k == 0 || n < k) return result;
    std::vector<std::size_t> positions(k);
    std::iota(positions.begin(), positions.end(), std::size_t{0});
    while (true) {
        for (std::size_t p : positions)
            result.push_back(items[p]);
        // Rightmost position that can still move right; the ones after it restart just behind it.
        std::size_t i = k;
        while (i > 0 && positions[i - 1] == n - k + (i - 1))
            --i;
        if (i == 0) return result;
        ++positions[i - 1];
        for (std::size_t j = i; j < k; ++j)
            positions[j] = positions[j - 1] + 1;
    }
}

// Membership of the current greedy window, with its features kept for sorting.
class Window {
public:
    explicit Window(std::uint64_t n_features) : member_(n_features, false) {}
    // Distinct features of the window and the combination together.
    std::size_t size_with(const std::uint32_t* combo, std::size_t k) const {
        std::size_t count = features_.size();
        for (std::size_t i = 0; i < k; ++i)
            count += member_[combo[i]] ? 0 : 1;
        return count;
    }
    void add(const std::uint32_t* combo, std::size_t k) {
        for (std::size_t i = 0; i < k; ++i) {
            if (!member_[combo[i]]) {
                member_[combo[i]] = true;
                features_.push_back(combo[i]);
            }
        }
    }
    // Hands out the window in ascending order and empties it.
    std::vector<std::uint32_t> take_sorted() {
        for (std::uint32_t f : features_)
            member_[f] = false;
        std::sort(features_.begin(), features_.end());
        return std::exchange(features_, {});
    }

private:
    std::vector<bool> member_;
    std::vector<std::uint32_t> features_;
};

}  // namespace

CacheAwareScheduler::CacheAwareScheduler(std::uint64_t n_features, std::uint64_t window_size,
                                         std::vector<std::uint32_t> ops, std::vector<std::uint32_t> interaction_types,
                                         std::uint64_t arity)
    : n_features_(n_features),
      window_size_(std::min(n_features, window_size)),
      ops_(std::move(ops)),
      interaction_types_(std::move(interaction_types)),
      arity_(std::clamp<std::uint64_t>(arity, kMinArity, kMaxArity)) {}

std::vector<CacheBatch> CacheAwareScheduler::generate_batches() const {
    return arity_ == 2 ? pair_windows() : greedy_windows();
}

// Each anchor i with its partners i+1.. cut into chunks of window_size - 1.
std::vector<CacheBatch> CacheAwareScheduler::pair_windows() const {
    std::vector<CacheBatch> batches;
    if (n_features_ < 2) return batches;
    const std::uint64_t step = std::max<std::uint64_t>(window_size_ == 0 ? 0 : window_size_ - 1, 1);
    const std::size_t per_partner = ops_.size() * ops_.size() * interaction_types_.size();
    for (std::uint64_t anchor = 0; anchor + 1 < n_features_; ++anchor) {
        for (std::uint64_t first = anchor + 1; first < n_features_;) {
            const std::uint64_t end = first + std::min(step, n_features_ - first);
            CacheBatch batch;
            batch.window_features.reserve(static_cast<std::size_t>(end - first + 1));
            batch.window_features.push_back(static_cast<std::uint32_t>(anchor));
            const std::size_t count = static_cast<std::size_t>(end - first) * per_partner;
            batch.features.reserve(2 * count);
            batch.ops.reserve(2 * count);
            batch.interact_types.reserve(count);
            for (std::uint64_t partner = first; partner < end; ++partner) {
                batch.window_features.push_back(static_cast<std::uint32_t>(partner));
                for (std::uint32_t op_a : ops_) {
                    for (std::uint32_t op_b : ops_) {
                        for (std::uint32_t type : interaction_types_) {
                            batch.features.insert(batch.features.end(), {static_cast<std::uint32_t>(anchor),
                                                                         static_cast<std::uint32_t>(partner)});
                            batch.ops.insert(batch.ops.end(), {op_a, op_b});
                            batch.interact_types.push_back(type);
                        }
                    }
                }
            }
            batches.push_back(std::move(batch));
            first = end;
        }
    }
    return batches;
}

// Combinations in order, a new window whenever the next one would overflow it.
std::vector<CacheBatch> CacheAwareScheduler::greedy_windows() const {
    std::vector<CacheBatch> batches;
    std::vector<std::uint32_t> features(static_cast<std::size_t>(n_features_));
    std::iota(features.begin(), features.end(), std::uint32_t{0});
    const std::size_t k = static_cast<std::size_t>(arity_);
    const std::vector<std::uint32_t> combos = combinations(features, k);
    if (combos.empty()) return batches;

    const std::size_t capacity = static_cast<std::size_t>(std::min(n_features_, std::max(window_size_, arity_)));
    Window window(n_features_);
    CacheBatch pending;
    for (std::size_t offset = 0; offset < combos.size(); offset += k) {
        const std::uint32_t* combo = combos.data() + offset;
        if (!pending.features.empty() && window.size_with(combo, k) > capacity) {
            pending.window_features = window.take_sorted();
            batches.push_back(std::exchange(pending, {}));
        }
        window.add(combo, k);
        for (std::uint32_t op : ops_) {
            for (std::uint32_t type : interaction_types_) {
                pending.features.insert(pending.features.end(), combo, combo + k);
                pending.ops.insert(pending.ops.end(), k, op);
                pending.interact_types.insert(pending.interact_types.end(), k - 1, type);
            }
        }
    }
    if (!pending.features.empty()) {
        pending.window_features = window.take_sorted();
        batches.push_back(std::move(pending));
    }
    return batches;
}

std::uint64_t CacheAwareScheduler::total_interactions() const {
    const std::uint64_t n_ops = ops_.size();
    const std::uint64_t n_types = interaction_types_.size();
    const std::uint64_t pairs = n_features_ * (n_features_ - 1) / 2;  // wraps before halving, by definition
    return n_ops * n_ops * n_types * pairs;
}

}  // namespace korvan::cpu
