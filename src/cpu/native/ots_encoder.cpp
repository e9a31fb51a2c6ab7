#include "ots_encoder.h"

#include "dense_table.h"
#include "errors.h"
#include "huge_page_allocator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace korvan::cpu {

namespace {

constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;

__extension__ typedef unsigned __int128 u128;

std::uint64_t rotl(std::uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

std::uint64_t splitmix64_next(std::uint64_t& x) {
    x += kGoldenGamma;
    return mix64(x);
}

// Rows per task of the loops that treat rows independently.
constexpr std::size_t kRowsPerTask = std::size_t{1} << 14;

// The rows of one fit, with their largest category id found once.
struct TrainingRows {
    const std::vector<std::uint32_t>& categories;
    const std::vector<float>& targets;
    std::uint32_t max_id = categories.empty() ? 0 : *std::max_element(categories.begin(), categories.end());
};

// One row of a permutation: carrying the category and target along with the
// row index lets the encoding pass read the shuffled rows sequentially, leaving
// a single scattered access per row (the write of its result).
template <class Index>
struct ShuffledRow {
    Index row;
    std::uint32_t category;
    float target;
};

// How many steps ahead the shuffle and the encoding pass prefetch the memory
// they will touch; both are bound by memory latency, not by arithmetic. The
// shuffle prefetches a block of draws at once, so a longer block gives its
// first swaps more time: 128 is measured about a tenth faster than 32, while
// the encoding pass gains nothing from a longer reach.
constexpr std::size_t kShuffleLookahead = 128;
constexpr std::size_t kEncodeLookahead = 32;

// Fisher-Yates from the back. The draws depend on the generator alone, so a
// block of them is taken first and their targets prefetched before swapping.
// Gives up, half shuffled, when `stop` asks it to.
template <class Rows>
void shuffle_from_back(Rows& rows, Xoshiro256pp& rng, StopPoller& stop) {
    constexpr std::size_t kBlocksPerPoll = kItemsPerPoll / kShuffleLookahead;
    std::size_t draws[kShuffleLookahead];
    std::size_t blocks = 0;
    for (std::size_t i = rows.empty() ? 0 : rows.size() - 1; i >= 1;) {
        if (++blocks % kBlocksPerPoll == 0 && stop.should_stop()) {
            return;
        }
        const std::size_t block = std::min(kShuffleLookahead, i);
        for (std::size_t k = 0; k < block; ++k) {
            draws[k] = static_cast<std::size_t>(rng.uniform_below(i - k + 1));
            __builtin_prefetch(&rows[draws[k]], 1);
        }
        for (std::size_t k = 0; k < block; ++k) {
            std::swap(rows[i - k], rows[draws[k]]);
        }
        i -= block;
    }
}

// Each row sees only the totals of its category's earlier rows in the order.
// Gives up, with `out` partly written, when `stop` asks it to.
template <class Rows, class Table>
void encode_in_order(const Rows& shuffled, const Prior& prior, Table& running, float* out, StopPoller& stop) {
    const std::size_t n = shuffled.size();
    WideSums wide;
    for (std::size_t pos = 0; pos < n; ++pos) {
        if (pos % kItemsPerPoll == kItemsPerPoll - 1 && stop.should_stop()) {
            return;
        }
        if (pos + kEncodeLookahead < n) {
            __builtin_prefetch(&out[shuffled[pos + kEncodeLookahead].row], 1);
        }
        const auto& r = shuffled[pos];
        CategoryTotals& seen = running[r.category];
        out[r.row] = blend(prior, r.category, seen, wide);
        add_target(r.category, r.target, seen, wide);
    }
}

// Shuffled rows of one permutation after another: a slot of the parallel loop
// keeps them from block to block, so their pages are faulted in once per fit.
// Row indices are as narrow as the row count allows, to keep the rows small.
struct PermutationRows {
    HugePageVector<ShuffledRow<std::uint32_t>> narrow;
    HugePageVector<ShuffledRow<std::uint64_t>> wide;
};

// Gives up, with `out` partly written, when `stop` asks it to.
template <class Index>
void encode_permutation(const TrainingRows& training, std::uint64_t seed, const Prior& prior,
                        HugePageVector<ShuffledRow<Index>>& rows, float* out, StopPoller& stop) {
    const std::size_t n = training.categories.size();
    rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kItemsPerPoll == kItemsPerPoll - 1 && stop.should_stop()) {
            return;
        }
        rows[i] = {static_cast<Index>(i), training.categories[i], training.targets[i]};
    }
    Xoshiro256pp rng(seed);
    shuffle_from_back(rows, rng, stop);
    if (stop.should_stop()) {
        return;
    }

    if (fits_dense_table(training.max_id, n)) {
        DenseTable<CategoryTotals> running(training.max_id);
        encode_in_order(rows, prior, running, out, stop);
    } else {
        CategoryMap running;
        encode_in_order(rows, prior, running, out, stop);
    }
}

// Encodes the rows in the order drawn from `seed` into out[0 .. n).
void encode_permutation_into(const TrainingRows& training, std::uint64_t seed, const Prior& prior,
                             PermutationRows& rows, float* out, StopPoller& stop) {
    if (training.categories.size() <= (std::size_t{1} << 32)) {
        encode_permutation(training, seed, prior, rows.narrow, out, stop);
    } else {
        encode_permutation(training, seed, prior, rows.wide, out, stop);
    }
}

Encodings encode_single_permutation(const TrainingRows& training, std::uint64_t seed, const Prior& prior,
                                    StopPoller& stop) {
    Encodings out(training.categories.size());  // every row is written
    PermutationRows rows;
    SharedStop shared_stop(stop);
    encode_permutation_into(training, seed, prior, rows, out.data(), shared_stop);
    shared_stop.throw_if_stopped();
    return out;
}

// Permutations run in blocks: enough for every worker, more while the block's
// encodings stay small. Memory is then bounded whatever the count, and the
// caller can stop between blocks.
std::uint64_t permutations_per_block(std::size_t n_rows, std::uint64_t n_permutations) {
    constexpr std::size_t kBlockValues = std::size_t{1} << 22;
    constexpr std::uint64_t kMaxBlock = 64;
    const std::uint64_t by_memory = std::clamp<std::uint64_t>(kBlockValues / n_rows, 1, kMaxBlock);
    const auto workers = static_cast<std::uint64_t>(tbb::this_task_arena::max_concurrency());
    return std::min(n_permutations, std::max(by_memory, workers));
}

// Whether a single-precision sum of the permutations' encodings could
// overflow: each encoding is a mean of the prior and targets, no larger than
// the largest of their magnitudes (half the range leaves room for rounding).
bool sum_may_overflow(const TrainingRows& training, const Prior& prior, std::uint64_t n_permutations) {
    float largest = std::fabs(prior.value);
    for (const float target : training.targets) {
        if (std::isfinite(target)) {
            largest = std::max(largest, std::fabs(target));
        }
    }
    return double{largest} * static_cast<double>(n_permutations) >= double{std::numeric_limits<float>::max()} / 2;
}

// Sum is the type the encodings are added in: float, or double where a
// single-precision sum could overflow (then rounded once, after the division).
template <class Sum>
Encodings average_over_permutations(const TrainingRows& training, std::uint64_t seed, std::uint64_t n_permutations,
                                    const Prior& prior, StopPoller& stop) {
    constexpr bool kSingle = std::is_same_v<Sum, float>;
    const std::size_t n = training.categories.size();
    // Each task owns its generator, tables and output; results are kept by
    // permutation index and added in increasing p, block after block, so the
    // sum depends neither on scheduling nor on the block size.
    const std::uint64_t block = permutations_per_block(n, n_permutations);
    // Every row of an encoding is written by each permutation, so the
    // encodings are allocated once and reused block after block.
    std::vector<Encodings> encodings(block);
    for (Encodings& encoding : encodings) {
        encoding.resize(n);
    }
    std::vector<PermutationRows> shuffled(block);
    const float reciprocal = 1.0f / static_cast<float>(n_permutations);
    HugePageVector<Sum> sums(n);  // every row is written by the first block
    Encodings averaged(kSingle ? 0 : n);
    SharedStop shared_stop(stop);
    for (std::uint64_t first = 0, count = 0; first < n_permutations; first += count) {
        if (first > 0 && shared_stop.should_stop()) {
            throw Stopped{};
        }
        count = std::min(block, n_permutations - first);
        tbb::parallel_for(std::uint64_t{0}, count, [&](std::uint64_t k) {
            encode_permutation_into(training, seed + (first + k) * kGoldenGamma, prior, shuffled[k],
                                    encodings[k].data(), shared_stop);
        });
        shared_stop.throw_if_stopped();
        // Rows are independent, and each still starts from 0.0, adds its
        // encodings in increasing p and is scaled after the last one.
        const bool opening = first == 0;
        const bool closing = first + count == n_permutations;
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRowsPerTask),
                          [&](const tbb::blocked_range<std::size_t>& rows) {
                              Sum* sum = sums.data();
                              for (std::uint64_t k = 0; k < count; ++k) {
                                  const float* encoding = encodings[k].data();
                                  if (opening && k == 0) {
                                      for (std::size_t i = rows.begin(); i != rows.end(); ++i) {
                                          sum[i] = Sum{0} + Sum{encoding[i]};  // -0.0 becomes +0.0
                                      }
                                  } else {
                                      for (std::size_t i = rows.begin(); i != rows.end(); ++i) {
                                          sum[i] += encoding[i];
                                      }
                                  }
                              }
                              if (!closing) {
                                  return;
                              }
                              for (std::size_t i = rows.begin(); i != rows.end(); ++i) {
                                  if constexpr (kSingle) {
                                      sum[i] *= reciprocal;
                                  } else {
                                      averaged[i] = static_cast<float>(sum[i] / static_cast<double>(n_permutations));
                                  }
                              }
                          });
    }
    if constexpr (kSingle) {
        return sums;
    } else {
        return averaged;
    }
}

Encodings average_over_permutations(const TrainingRows& training, std::uint64_t seed, std::uint64_t n_permutations,
                                    const Prior& prior, StopPoller& stop) {
    if (training.categories.empty()) {
        return {};
    }
    if (sum_may_overflow(training, prior, n_permutations)) {
        return average_over_permutations<double>(training, seed, n_permutations, prior, stop);
    }
    return average_over_permutations<float>(training, seed, n_permutations, prior, stop);
}

template <class Table>
void add_rows(const std::vector<std::uint32_t>& categories, const std::vector<float>& targets, Table& totals,
              WideSums& wide) {
    for (std::size_t i = 0; i < categories.size(); ++i) {
        add_target(categories[i], targets[i], totals[categories[i]], wide);
    }
}

// Each category's totals, summed in row order; through an array where the ids
// allow, then moved into the map in id order.
void category_totals(const TrainingRows& training, CategoryMap& totals, WideSums& wide) {
    if (!fits_dense_table(training.max_id, training.categories.size())) {
        add_rows(training.categories, training.targets, totals, wide);
        return;
    }
    DenseTable<CategoryTotals> dense(training.max_id);
    add_rows(training.categories, training.targets, dense, wide);
    for (std::uint64_t id = 0; id <= training.max_id; ++id) {
        const CategoryTotals& t = dense[static_cast<std::uint32_t>(id)];
        if (t.count != 0) {
            totals[static_cast<std::uint32_t>(id)] = t;
        }
    }
}

}  // namespace

Xoshiro256pp::Xoshiro256pp(std::uint64_t seed) noexcept {
    // SplitMix64 maps distinct inputs to distinct outputs, so at most one of the
    // four words can be zero and the all-zero state never arises.
    std::uint64_t x = seed;
    for (std::uint64_t& word : s_) {
        word = splitmix64_next(x);
    }
}

std::uint64_t Xoshiro256pp::next() noexcept {
    const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

std::uint64_t Xoshiro256pp::uniform_below(std::uint64_t bound) noexcept {
    // Widening multiply; the high half is the result. Accepting only low halves
    // below `bound` shifted up to the top bit (a multiple of `bound`) leaves the
    // same number of accepted draws for every result: no bias.
    if (bound <= 0xFFFFFFFFULL) {
        const auto bound32 = static_cast<std::uint32_t>(bound);
        const std::uint32_t zone = (bound32 << __builtin_clz(bound32)) - 1;
        for (;;) {
            const std::uint64_t m = (next() >> 32) * bound;
            if (static_cast<std::uint32_t>(m) <= zone) {
                return m >> 32;
            }
        }
    }
    const std::uint64_t zone = (bound << __builtin_clzll(bound)) - 1;
    for (;;) {
        const u128 m = static_cast<u128>(next()) * bound;
        if (static_cast<std::uint64_t>(m) <= zone) {
            return static_cast<std::uint64_t>(m >> 64);
        }
    }
}

OTSEncoder::OTSEncoder(float prior, float prior_weight, std::uint64_t seed, std::uint64_t n_permutations)
    : seed_(seed), n_permutations_(n_permutations == 0 ? 1 : n_permutations), prior_{prior, prior_weight} {
    // A Python float past the single-precision range arrives as an infinity.
    if (!std::isfinite(prior)) {
        throw InvalidArgument("prior must be finite in single precision");
    }
    if (!std::isfinite(prior_weight)) {
        throw InvalidArgument("prior_weight must be finite in single precision");
    }
    if (n_permutations > kMaxPermutations) {
        throw InvalidArgument("n_permutations must be at most " + std::to_string(kMaxPermutations));
    }
}

OTSFit OTSEncoder::fit(const std::vector<std::uint32_t>& categories, const std::vector<float>& targets,
                       StopPoller& stop) const {
    if (categories.size() != targets.size()) {
        throw InvalidArgument("categories and targets must have same length");
    }
    const TrainingRows training{categories, targets};
    OTSFit fitted;
    category_totals(training, fitted.category_stats, fitted.wide_totals);
    fitted.encoded = n_permutations_ == 1 ? encode_single_permutation(training, seed_, prior_, stop)
                                          : average_over_permutations(training, seed_, n_permutations_, prior_, stop);
    return fitted;
}

Encodings OTSEncoder::transform(const std::vector<std::uint32_t>& categories, StopPoller& stop) const {
    Encodings out(categories.size());  // every id is written
    SharedStop shared_stop(stop);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, categories.size(), kRowsPerTask),
                      [&](const tbb::blocked_range<std::size_t>& chunk) {
                          if (shared_stop.should_stop()) {
                              return;
                          }
                          for (std::size_t i = chunk.begin(); i != chunk.end(); ++i) {
                              const CategoryTotals* t = category_stats_.find(categories[i]);
                              out[i] = t == nullptr ? prior_.value : blend(prior_, categories[i], *t, wide_totals_);
                          }
                      });
    shared_stop.throw_if_stopped();
    return out;
}

}  // namespace korvan::cpu
