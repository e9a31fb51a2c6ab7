// Launch planning for the GPU backend: the cache-aware equation ordering engine
// and the BatchScheduler that cuts candidates into homogeneous-arity batches.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arity.h"
#include "packed_lists.h"
#include "stop_poller.h"

namespace korvan::cpu {

// Read-only view of a run of 32-bit values owned by the caller.
struct U32Span {
    const std::uint32_t* data = nullptr;
    std::size_t size = 0;

    const std::uint32_t* begin() const { return data; }
    const std::uint32_t* end() const { return data + size; }
    std::uint32_t operator[](std::size_t i) const { return data[i]; }
};

using FeatureSet = std::vector<std::uint32_t>;
using PackedFeatureSets = PackedLists<std::uint32_t>;
using IndexBatch = std::vector<std::uint64_t>;

// The launch order: a permutation of 0 .. n-1. Equation i takes template id i
// when template_ids holds one for it, 0 otherwise (also when it is null).
// Every function here that orders polls `stop` between its passes.
std::vector<std::uint64_t> cache_aware_order(const std::vector<U32Span>& feature_sets,
                                             const std::vector<std::uint32_t>* template_ids, StopPoller& stop);

// The same order after checking that template_ids, when given, has one id per equation.
std::vector<std::uint64_t> launch_order(const std::vector<U32Span>& feature_sets,
                                        const std::vector<std::uint32_t>* template_ids, StopPoller& stop);

std::vector<IndexBatch> equation_batches(const std::vector<U32Span>& feature_sets,
                                         const std::vector<std::uint32_t>* template_ids, std::uint64_t batch_size,
                                         StopPoller& stop);

struct TemplateBatch {
    std::uint32_t template_id = 0;
    IndexBatch indices;
};

std::vector<TemplateBatch> template_batches(const std::vector<U32Span>& feature_sets,
                                            const std::vector<std::uint32_t>& template_ids, std::uint64_t batch_size,
                                            StopPoller& stop);

// Views of caller-owned feature sets, in order.
std::vector<U32Span> feature_set_views(const std::vector<FeatureSet>& feature_sets);
std::vector<U32Span> feature_set_views(const PackedFeatureSets& feature_sets);

inline constexpr std::size_t kTsParamCount = 4;

// One candidate of a create_batches call; fixed-size storage, the first
// arity (features, ops) or max(arity - 1, 1) (interactions) entries are used.
struct CandidateDescriptor {
    std::array<std::uint32_t, kMaxArity> features{};
    std::array<std::uint32_t, kMaxArity> ops{};
    std::array<std::uint32_t, kMaxArity - 1> interactions{};
    std::array<std::int32_t, kTsParamCount> ts_params{};
    std::uint32_t kind = 0;
    std::uint32_t arity = 0;
};

// kind * 1,000,000 + arity, saturating at the largest unsigned 32-bit value.
std::uint32_t candidate_template_id(std::uint32_t kind, std::uint32_t arity);

// One homogeneous-arity batch in the layout of the GPU backend's arity-template
// entry points; every list entry carries the bit pattern of the stored value.
struct Batch {
    std::vector<std::int32_t> kinds;
    std::vector<std::int32_t> features;
    std::vector<std::int32_t> ops;
    std::vector<std::int32_t> interactions;
    std::vector<std::int32_t> ts_params;
    std::uint32_t arity = 0;
    std::uint64_t count = 0;
};

class BatchScheduler {
public:
    static constexpr std::uint64_t kDefaultMaxBlocks = 96;
    static constexpr std::uint64_t kBatchSizeCap = 1024;

    explicit BatchScheduler(std::uint64_t max_blocks = kDefaultMaxBlocks);

    std::uint64_t max_blocks() const { return max_blocks_; }
    std::uint64_t optimal_batch_size() const { return optimal_batch_size_; }
    std::vector<std::uint64_t> get_optimal_batch_sizes() const;

    // ts_params null: every candidate's parameters are zero.
    std::vector<Batch> create_batches(const std::vector<std::uint32_t>& candidate_kinds,
                                      const std::vector<FeatureSet>& feature_sets,
                                      const std::vector<FeatureSet>& op_sets,
                                      const std::vector<FeatureSet>& interaction_sets,
                                      const std::vector<std::vector<std::int32_t>>* ts_params, StopPoller& stop) const;

    std::vector<std::uint64_t> order_equations(const PackedFeatureSets& feature_sets,
                                               const std::vector<std::uint32_t>* template_ids, StopPoller& stop) const;
    std::vector<IndexBatch> create_equation_batches(const PackedFeatureSets& feature_sets,
                                                    const std::vector<std::uint32_t>* template_ids,
                                                    StopPoller& stop) const;
    std::vector<TemplateBatch> create_template_batches(const PackedFeatureSets& feature_sets,
                                                       const std::vector<std::uint32_t>& template_ids,
                                                       StopPoller& stop) const;

private:
    std::uint64_t max_blocks_;
    std::uint64_t optimal_batch_size_;
};

}  // namespace korvan::cpu
