// Ordered target statistics: a categorical feature becomes a numeric one, each
// row encoded only from the targets of the rows of its category that precede it
// in seeded random orders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "flat_hash_table.h"
#include "huge_page_allocator.h"
#include "stop_poller.h"

namespace korvan::cpu {

// xoshiro256++ seeded by SplitMix64: the same seed gives the same stream on
// every machine.
class Xoshiro256pp {
public:
    explicit Xoshiro256pp(std::uint64_t seed) noexcept;

    std::uint64_t next() noexcept;

    // Uniform integer in [0, bound), bound >= 1, without modulo bias.
    std::uint64_t uniform_below(std::uint64_t bound) noexcept;

private:
    std::uint64_t s_[4];
};

// A category's total in single precision; once its count passes 2^24, where
// adding a target of 1 no longer changes a single-precision sum, the total is
// accumulated in double precision (in a WideSums table beside it) and `sum`
// holds it rounded.
struct CategoryTotals {
    float sum = 0.0f;
    std::uint32_t count = 0;
};

// Totals of each category id met.
using CategoryMap = FlatHashTable<std::uint32_t, CategoryTotals>;

// Double-precision totals of the categories past 2^24 rows.
using WideSums = FlatHashTable<std::uint32_t, double>;

// Adds one target to a category's totals.
inline void add_target(std::uint32_t category, float target, CategoryTotals& totals, WideSums& wide) {
    constexpr std::uint32_t kExactCount = std::uint32_t{1} << 24;
    if (totals.count < kExactCount) {
        totals.sum += target;
    } else {
        auto [total, inserted] = wide.try_emplace(category);
        if (inserted) {
            total = totals.sum;
        }
        total += target;
        totals.sum = static_cast<float>(total);
    }
    totals.count += 1;
}

// One encoded value per row, in input order.
using Encodings = HugePageVector<float>;

// What fitting a set of rows yields: their per-category totals and their
// encodings.
struct OTSFit {
    CategoryMap category_stats;
    Encodings encoded;
};

class OTSEncoder {
public:
    // n_permutations 0 is taken as 1.
    OTSEncoder(float prior, float prior_weight, std::uint64_t seed, std::uint64_t n_permutations) noexcept;

    // The per-category totals of these rows and their encodings averaged over
    // the permutations; `stop` is polled between blocks of permutations. The
    // encoder is not changed: adopt() installs the totals once the encodings
    // have been delivered. A length mismatch throws InvalidArgument.
    OTSFit fit(const std::vector<std::uint32_t>& categories, const std::vector<float>& targets, StopPoller& stop) const;

    // Replaces the learned totals by those of a fit.
    void adopt(CategoryMap&& category_stats) noexcept { category_stats_ = std::move(category_stats); }

    // Encodes ids from the learned totals; unseen ids get the prior.
    Encodings transform(const std::vector<std::uint32_t>& categories, StopPoller& stop) const;

    std::size_t n_categories() const noexcept { return category_stats_.size(); }
    float get_prior() const noexcept { return prior_; }

private:
    CategoryMap category_stats_;
    std::uint64_t seed_;
    std::uint64_t n_permutations_;
    float prior_;
    float prior_weight_;
};

}  // namespace korvan::cpu
