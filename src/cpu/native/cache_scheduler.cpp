#include "cache_scheduler.h"

#include <algorithm>
#include <fstream>
#include <numeric>
#include <string>
#include <utility>

#include <unistd.h>

#include "arity.h"
#include "errors.h"

namespace korvan::cpu {

namespace {

constexpr std::uint64_t kMinArity = 2;

__extension__ typedef unsigned __int128 u128;
constexpr u128 kU64Max = static_cast<std::uint64_t>(-1);

// n choose k for k <= kMaxArity; none when it does not fit 64 bits.
std::optional<std::uint64_t> choose(std::uint64_t n, std::uint64_t k) {
    if (n < k) return 0;
    // Each step is C(n, i + 1), exact; with k <= 5 an intermediate beyond 64
    // bits means a result beyond them too.
    u128 count = 1;
    for (std::uint64_t i = 0; i < k; ++i) {
        count = count * (n - i) / (i + 1);
        if (count > kU64Max) return std::nullopt;
    }
    return static_cast<std::uint64_t>(count);
}

std::optional<std::uint64_t> product(std::optional<std::uint64_t> a, std::uint64_t b) {
    if (!a) return std::nullopt;
    const u128 result = static_cast<u128>(*a) * b;
    if (result > kU64Max) return std::nullopt;
    return static_cast<std::uint64_t>(result);
}

// What the system could hand out now (MemAvailable), or its physical memory
// where that is not reported.
std::uint64_t available_memory_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit) {
        if (key == "MemAvailable:") return kib * 1024;
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)
                                      : static_cast<std::uint64_t>(-1);
}

// All k-element combinations (k >= 1) of items, by position in lexicographic
// order, stored back to back: combination c occupies [c*k, (c+1)*k).
std::vector<std::uint32_t> combinations(const std::vector<std::uint32_t>& items, std::size_t k, StopPoller& stop) {
    std::vector<std::uint32_t> result;
    const std::size_t n = items.size();
    if (k == 0 || n < k) return result;
    std::vector<std::size_t> positions(k);
    std::iota(positions.begin(), positions.end(), std::size_t{0});
    for (std::uint64_t made = 1;; ++made) {
        if (made % kItemsPerPoll == 0 && stop.should_stop()) throw Stopped{};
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

std::vector<CacheBatch> CacheAwareScheduler::generate_batches(StopPoller& stop) const {
    check_result_fits();
    return arity_ == 2 ? pair_windows(stop) : greedy_windows(stop);
}

std::optional<std::uint64_t> CacheAwareScheduler::interaction_count() const {
    const std::uint64_t n_ops = ops_.size();
    const std::uint64_t n_types = interaction_types_.size();
    // A pair takes every two operators; a larger combination one for all its features.
    const std::uint64_t op_choices = arity_ == 2 ? n_ops * n_ops : n_ops;  // ops fit 32 bits of count each
    return product(product(choose(n_features_, arity_), op_choices), n_types);
}

// Every interaction holds 3 * arity - 1 codes, each taking 4 bytes here and an
// 8-byte entry in the lists of the Python result: a lower bound on what the
// result needs, refused when it exceeds the memory the system has available.
void CacheAwareScheduler::check_result_fits() const {
    constexpr std::uint64_t kBytesPerCode = 4 + 8;
    const std::optional<std::uint64_t> count = interaction_count();
    const std::uint64_t codes_per_interaction = 3 * arity_ - 1;
    const std::optional<std::uint64_t> bytes = product(product(count, codes_per_interaction), kBytesPerCode);
    const std::uint64_t memory = available_memory_bytes();
    if (bytes && *bytes <= memory) return;
    const std::string interactions = count ? std::to_string(*count) + " interactions" : "more than 2^64 interactions";
    const std::string needed = bytes ? "at least " + std::to_string(*bytes) + " bytes" : "more than 2^64 bytes";
    throw ResultTooLarge(interactions + " of arity " + std::to_string(arity_) + " need " + needed + " (" +
                         std::to_string(kBytesPerCode) + " for each of their " + std::to_string(codes_per_interaction) +
                         " codes, held natively and listed in the result), more than the " + std::to_string(memory) +
                         " bytes of memory available");
}

// Each anchor i with its partners i+1.. cut into chunks of window_size - 1.
std::vector<CacheBatch> CacheAwareScheduler::pair_windows(StopPoller& stop) const {
    std::vector<CacheBatch> batches;
    if (n_features_ < 2) return batches;
    const std::uint64_t step = std::max<std::uint64_t>(window_size_ == 0 ? 0 : window_size_ - 1, 1);
    const std::size_t per_partner = ops_.size() * ops_.size() * interaction_types_.size();
    for (std::uint64_t anchor = 0; anchor + 1 < n_features_; ++anchor) {
        for (std::uint64_t first = anchor + 1; first < n_features_;) {
            if (stop.should_stop()) throw Stopped{};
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
std::vector<CacheBatch> CacheAwareScheduler::greedy_windows(StopPoller& stop) const {
    std::vector<CacheBatch> batches;
    std::vector<std::uint32_t> features(static_cast<std::size_t>(n_features_));
    std::iota(features.begin(), features.end(), std::uint32_t{0});
    const std::size_t k = static_cast<std::size_t>(arity_);
    const std::vector<std::uint32_t> combos = combinations(features, k, stop);
    if (combos.empty()) return batches;

    const std::size_t capacity = static_cast<std::size_t>(std::min(n_features_, std::max(window_size_, arity_)));
    Window window(n_features_);
    CacheBatch pending;
    for (std::size_t offset = 0; offset < combos.size(); offset += k) {
        if ((offset / k) % kItemsPerPoll == kItemsPerPoll - 1 && stop.should_stop()) throw Stopped{};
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
    if (ops_.empty() || interaction_types_.empty()) {
        return 0;  // however many the features
    }
    const std::optional<std::uint64_t> count = interaction_count();
    if (!count) {
        throw InvalidArgument("more than 2^64 - 1 interactions of arity " + std::to_string(arity_) + " over " +
                              std::to_string(n_features_) + " features");
    }
    return *count;
}

}  // namespace korvan::cpu
