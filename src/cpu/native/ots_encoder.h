// Ordered target statistics: a categorical feature becomes a numeric one, each
// row encoded only from the targets of the rows of its category that precede it
// in seeded random orders.
#pragma once

#include <cmath>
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
// adding a target of 1 no longer changes a single-precision sum, or once the
// single-precision sum is no longer finite, the total is
// accumulated in double precision (in a WideSums table beside it) and `sum`
// holds it rounded.
struct CategoryTotals {
    float sum = 0.0f;
    std::uint32_t count = 0;
};

// Totals of each category id met.
using CategoryMap = FlatHashTable<std::uint32_t, CategoryTotals>;

// Double-precision totals of the categories past 2^24 rows or past the
// single-precision range.
using WideSums = FlatHashTable<std::uint32_t, double>;

// Adds one target to a category's totals.
inline void add_target(std::uint32_t category, float target, CategoryTotals& totals, WideSums& wide) {
    constexpr std::uint32_t kExactCount = std::uint32_t{1} << 24;
    if (totals.count < kExactCount) {
        const float sum = totals.sum + target;
        if (std::isfinite(sum)) {
            totals.sum = sum;
            totals.count += 1;
            return;
        }
    }
    auto [total, inserted] = wide.try_emplace(category);
    // A finite single-precision sum below 2^24 rows is the running total: an
    // entry left from an earlier overflow that came back into range is stale.
    if (inserted || (totals.count <= kExactCount && std::isfinite(totals.sum))) {
        total = totals.sum;
    }
    total += target;
    totals.sum = static_cast<float>(total);
    totals.count += 1;
}

// The settings that every encoding blends in.
struct Prior {
    float value;
    float weight;
    float weighted = value * weight;
};

// (prior x weight + sum) / (weight + count) in single precision. Where the
// weighted prior or the total overflows single precision, the blend, a mean of
// finite values, is computed in double precision from the double-precision
// total and rounded once.
inline float blend(const Prior& prior, std::uint32_t category, const CategoryTotals& totals, const WideSums& wide) {
    const float value = (prior.weighted + totals.sum) / (prior.weight + static_cast<float>(totals.count));
    if (std::isfinite(value)) {
        return value;
    }
    const double* wide_total = std::isfinite(totals.sum) ? nullptr : wide.find(category);
    const double total = wide_total != nullptr ? *wide_total : double{totals.sum};
    const double weighted = double{prior.value} * double{prior.weight};
    return static_cast<float>((weighted + total) / (double{prior.weight} + static_cast<double>(totals.count)));
}

// One encoded value per row, in input order.
using Encodings = HugePageVector<float>;

// What fitting a set of rows yields: their per-category totals and their
// encodings.
struct OTSFit {
    CategoryMap category_stats;
    WideSums wide_totals;
    Encodings encoded;
};

class OTSEncoder {
public:
    // n_permutations 0 is taken as 1. Throws InvalidArgument for a prior or
    // weight that is not finite, or more than kMaxPermutations.
    OTSEncoder(float prior, float prior_weight, std::uint64_t seed, std::uint64_t n_permutations);

    // Past 2^24 a single-precision average no longer takes in every
    // permutation: each added encoding is under half the sum's last place.
    static constexpr std::uint64_t kMaxPermutations = std::uint64_t{1} << 24;

    // The per-category totals of these rows and their encodings averaged over
    // the permutations; `stop` is polled between blocks of permutations. The
    // encoder is not changed: adopt() installs the totals once the encodings
    // have been delivered. A length mismatch throws InvalidArgument.
    OTSFit fit(const std::vector<std::uint32_t>& categories, const std::vector<float>& targets, StopPoller& stop) const;

    // Replaces the learned totals by those of a fit.
    void adopt(OTSFit& fit) noexcept {
        category_stats_ = std::move(fit.category_stats);
        wide_totals_ = std::move(fit.wide_totals);
    }

    // Encodes ids from the learned totals; unseen ids get the prior.
    Encodings transform(const std::vector<std::uint32_t>& categories, StopPoller& stop) const;

    std::size_t n_categories() const noexcept { return category_stats_.size(); }
    float get_prior() const noexcept { return prior_.value; }

private:
    CategoryMap category_stats_;
    WideSums wide_totals_;
    std::uint64_t seed_;
    std::uint64_t n_permutations_;
    Prior prior_;
};

}  // namespace korvan::cpu
