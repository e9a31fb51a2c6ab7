#include "batch_launcher.h"

#include <algorithm>
#include <limits>

#include "dense_table.h"
#include "errors.h"
#include "flat_hash_table.h"
#include "huge_page_allocator.h"

namespace korvan::cpu {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Stable counting sort of `items` by bucket_of(item), a value below `buckets`.
template <typename Items, typename BucketOf>
void counting_sort(Items& items, Items& scratch, std::size_t buckets, BucketOf bucket_of) {
    std::vector<std::size_t> next(buckets + 1, 0);
    for (const auto& item : items)
        ++next[bucket_of(item) + 1];
    for (std::size_t b = 1; b <= buckets; ++b)
        next[b] += next[b - 1];
    scratch.resize(items.size());
    for (const auto& item : items)
        scratch[next[bucket_of(item)]++] = item;
    items.swap(scratch);
}

// Calls visit(first, last) for consecutive runs of batch_size positions of
// 0 .. total-1. A zero batch size fails even when total is 0: each caller
// decides whether it reaches this point for empty input.
template <typename Visit>
void for_each_run(std::size_t total, std::uint64_t batch_size, Visit visit) {
    KORVAN_CHECK(batch_size != 0, "chunk size must be non-zero");
    for (std::size_t first = 0; first < total;) {
        const std::size_t last = total - first > batch_size ? first + static_cast<std::size_t>(batch_size) : total;
        visit(first, last);
        first = last;
    }
}

void check_template_count(std::size_t equations, const std::vector<std::uint32_t>* template_ids) {
    if (template_ids != nullptr && template_ids->size() != equations) {
        throw InvalidArgument("template_ids must have the same length as feature_sets");
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Ordering engine

namespace {

// The distinct members of every feature set as feature numbers, kept back to
// back: set i in [offsets[i], offsets[i + 1]). Features are numbered in
// first-seen order, each counted once per footprint that holds it.
struct Footprints {
    struct Feature {
        std::uint32_t feature;
        std::uint64_t equations;
        std::size_t last_equation;
    };
    HugePageVector<std::uint32_t> members;
    HugePageVector<std::size_t> offsets;
    std::vector<Feature> features;  // by number
};

// `numbers` maps a feature to its number plus one, 0 while it has none.
template <class Numbers>
Footprints number_footprints(const std::vector<U32Span>& feature_sets, std::size_t total_members, Numbers& numbers,
                             StopPoller& stop) {
    constexpr std::size_t kNoEquation = std::numeric_limits<std::size_t>::max();
    const std::size_t n = feature_sets.size();
    Footprints out;
    out.members.resize(total_members);
    out.offsets.resize(n + 1);
    out.offsets[0] = 0;
    std::size_t filled = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kItemsPerPoll == kItemsPerPoll - 1 && stop.should_stop()) throw Stopped{};
        for (const std::uint32_t feature : feature_sets[i]) {
            std::uint32_t& number_plus_one = numbers[feature];
            if (number_plus_one == 0) {
                out.features.push_back({feature, 0, kNoEquation});
                number_plus_one = static_cast<std::uint32_t>(out.features.size());
            }
            Footprints::Feature& seen = out.features[number_plus_one - 1];
            if (seen.last_equation == i) continue;
            seen.last_equation = i;
            ++seen.equations;
            out.members[filled++] = number_plus_one - 1;
        }
        out.offsets[i + 1] = filled;
    }
    return out;
}

}  // namespace

std::vector<std::uint64_t> cache_aware_order(const std::vector<U32Span>& feature_sets,
                                             const std::vector<std::uint32_t>* template_ids, StopPoller& stop) {
    const std::size_t n = feature_sets.size();
    std::size_t total = 0;
    std::uint32_t max_feature = 0;
    for (const U32Span& set : feature_sets) {
        total += set.size;
        for (const std::uint32_t feature : set)
            max_feature = std::max(max_feature, feature);
    }
    Footprints footprints;
    if (fits_dense_table(max_feature, total)) {
        DenseTable<std::uint32_t> numbers(max_feature);
        footprints = number_footprints(feature_sets, total, numbers, stop);
    } else {
        FlatHashTable<std::uint32_t, std::uint32_t> numbers;
        footprints = number_footprints(feature_sets, total, numbers, stop);
    }
    const auto& counts = footprints.features;
    std::uint32_t* members = footprints.members.data();
    const std::size_t* offsets = footprints.offsets.data();

    // Launch rank of every feature: most frequent first, the smaller feature
    // first among equally frequent ones. A footprint's smallest rank is its
    // anchor, the rest in ascending rank are its secondary features, and
    // comparing anchors by rank compares frequency, then feature.
    const std::size_t distinct = counts.size();
    std::vector<std::uint32_t> by_rank(distinct);
    for (std::size_t number = 0; number < distinct; ++number)
        by_rank[number] = static_cast<std::uint32_t>(number);
    std::sort(by_rank.begin(), by_rank.end(), [&](std::uint32_t a, std::uint32_t b) {
        return counts[a].equations != counts[b].equations ? counts[a].equations > counts[b].equations
                                                          : counts[a].feature < counts[b].feature;
    });
    std::vector<std::uint32_t> rank_of(distinct);
    std::vector<std::uint32_t> feature_at(distinct);
    for (std::size_t rank = 0; rank < distinct; ++rank) {
        rank_of[by_rank[rank]] = static_cast<std::uint32_t>(rank);
        feature_at[rank] = counts[by_rank[rank]].feature;
    }
    // Secondary features compare by feature id: through its place among the
    // distinct ids, a rank gives a key that counting sorts can take.
    std::vector<std::uint32_t> id_place(distinct);
    {
        std::vector<std::uint32_t> by_id(distinct);
        for (std::size_t rank = 0; rank < distinct; ++rank)
            by_id[rank] = static_cast<std::uint32_t>(rank);
        std::sort(by_id.begin(), by_id.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return feature_at[a] < feature_at[b]; });
        for (std::size_t place = 0; place < distinct; ++place)
            id_place[by_id[place]] = static_cast<std::uint32_t>(place);
    }

    // What places a footprint, in one record per equation: the sorts and the
    // group scan then read records in sequence instead of gathering from the
    // footprints at every step. The head holds the id places of the first
    // two secondary features (0 for those it lacks).
    struct Placement {
        std::uint32_t head[2];
        std::uint64_t index;
        std::uint32_t anchor;  // rank; 0 for an empty footprint
        std::uint32_t size;
    };
    HugePageVector<Placement> placements(n);
    std::size_t largest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kItemsPerPoll == kItemsPerPoll - 1 && stop.should_stop()) throw Stopped{};
        std::uint32_t* first = members + offsets[i];
        std::uint32_t* last = members + offsets[i + 1];
        for (std::uint32_t* m = first; m != last; ++m)
            *m = rank_of[*m];
        std::sort(first, last);
        const std::size_t size = static_cast<std::size_t>(last - first);
        largest = std::max(largest, size);
        placements[i] = {{size < 2 ? 0 : id_place[first[1]], size < 3 ? 0 : id_place[first[2]]},
                         i,
                         size == 0 ? 0 : first[0],
                         static_cast<std::uint32_t>(size)};
    }
    KORVAN_CHECK(largest <= kU32Max, "a footprint's size fits 32 bits");

    // Grouped by anchor (empty footprints after every anchor), then by size,
    // then by the first two secondary features, ascending positions within
    // equal keys: stable passes from the least significant key up.
    if (stop.should_stop()) throw Stopped{};
    HugePageVector<Placement> scratch;
    // Id places lie below `distinct`; a missing feature's 0 needs a bucket too
    // when no footprint has any member.
    counting_sort(placements, scratch, distinct + 1, [](const Placement& p) -> std::size_t { return p.head[1]; });
    counting_sort(placements, scratch, distinct + 1, [](const Placement& p) -> std::size_t { return p.head[0]; });
    counting_sort(placements, scratch, largest + 1, [](const Placement& p) -> std::size_t { return p.size; });
    counting_sort(placements, scratch, distinct + 1,
                  [&](const Placement& p) -> std::size_t { return p.size == 0 ? distinct : p.anchor; });

    // Equal keys: the further secondary features decide, then the template
    // id, then the position. Up to three members the key holds the whole
    // footprint, and without template ids the positions already ascend.
    const auto secondary = [&](std::uint64_t i, std::size_t k) -> std::uint64_t {
        return feature_at[members[offsets[i] + 1 + k]];
    };
    const auto template_of = [&](std::uint64_t i) -> std::uint32_t {
        return template_ids != nullptr && i < template_ids->size() ? (*template_ids)[i] : 0;
    };
    const auto same_key = [](const Placement& a, const Placement& b) {
        return a.anchor == b.anchor && a.size == b.size && a.head[0] == b.head[0] && a.head[1] == b.head[1];
    };
    if (stop.should_stop()) throw Stopped{};
    for (std::size_t run_begin = 0, polled = 0; run_begin < n;) {
        if (run_begin - polled >= kItemsPerPoll) {
            if (stop.should_stop()) throw Stopped{};
            polled = run_begin;
        }
        const Placement& leader = placements[run_begin];
        std::size_t run_end = run_begin + 1;
        while (run_end < n && same_key(placements[run_end], leader))
            ++run_end;
        const std::size_t size = leader.size;
        if (run_end - run_begin > 1 && (size > 3 || template_ids != nullptr)) {
            std::sort(placements.begin() + static_cast<std::ptrdiff_t>(run_begin),
                      placements.begin() + static_cast<std::ptrdiff_t>(run_end),
                      [&](const Placement& a, const Placement& b) {
                          for (std::size_t k = 2; k + 1 < size; ++k) {
                              const std::uint64_t sa = secondary(a.index, k);
                              const std::uint64_t sb = secondary(b.index, k);
                              if (sa != sb) return sa < sb;
                          }
                          const std::uint32_t ta = template_of(a.index);
                          const std::uint32_t tb = template_of(b.index);
                          if (ta != tb) return ta < tb;
                          return a.index < b.index;
                      });
        }
        run_begin = run_end;
    }
    std::vector<std::uint64_t> order(n);
    for (std::size_t k = 0; k < n; ++k)
        order[k] = placements[k].index;
    return order;
}

std::vector<std::uint64_t> launch_order(const std::vector<U32Span>& feature_sets,
                                        const std::vector<std::uint32_t>* template_ids, StopPoller& stop) {
    check_template_count(feature_sets.size(), template_ids);
    return cache_aware_order(feature_sets, template_ids, stop);
}

std::vector<IndexBatch> equation_batches(const std::vector<U32Span>& feature_sets,
                                         const std::vector<std::uint32_t>* template_ids, std::uint64_t batch_size,
                                         StopPoller& stop) {
    const std::vector<std::uint64_t> order = launch_order(feature_sets, template_ids, stop);
    std::vector<IndexBatch> batches;
    for_each_run(order.size(), batch_size, [&](std::size_t first, std::size_t last) {
        batches.emplace_back(order.begin() + first, order.begin() + last);
    });
    return batches;
}

std::vector<TemplateBatch> template_batches(const std::vector<U32Span>& feature_sets,
                                            const std::vector<std::uint32_t>& template_ids, std::uint64_t batch_size,
                                            StopPoller& stop) {
    const std::size_t n = feature_sets.size();
    check_template_count(n, &template_ids);

    // Input positions by ascending template id, ascending position within an id.
    std::vector<std::uint64_t> by_template(n);
    for (std::size_t i = 0; i < n; ++i)
        by_template[i] = i;
    std::sort(by_template.begin(), by_template.end(), [&](std::uint64_t a, std::uint64_t b) {
        return template_ids[a] != template_ids[b] ? template_ids[a] < template_ids[b] : a < b;
    });

    std::vector<TemplateBatch> batches;
    std::vector<U32Span> group_sets;
    for (std::size_t group_begin = 0; group_begin < n;) {
        const std::uint32_t template_id = template_ids[by_template[group_begin]];
        std::size_t group_end = group_begin;
        while (group_end < n && template_ids[by_template[group_end]] == template_id)
            ++group_end;

        group_sets.clear();
        for (std::size_t k = group_begin; k < group_end; ++k)
            group_sets.push_back(feature_sets[by_template[k]]);
        // Anchors are chosen among this template's equations only.
        const std::vector<std::uint64_t> group_order = cache_aware_order(group_sets, nullptr, stop);
        for_each_run(group_order.size(), batch_size, [&](std::size_t first, std::size_t last) {
            TemplateBatch& batch = batches.emplace_back();
            batch.template_id = template_id;
            batch.indices.reserve(last - first);
            for (std::size_t k = first; k < last; ++k) {
                batch.indices.push_back(by_template[group_begin + group_order[k]]);
            }
        });
        group_begin = group_end;
    }
    return batches;
}

std::vector<U32Span> feature_set_views(const std::vector<FeatureSet>& feature_sets) {
    std::vector<U32Span> views;
    views.reserve(feature_sets.size());
    for (const FeatureSet& set : feature_sets)
        views.push_back(U32Span{set.data(), set.size()});
    return views;
}

std::vector<U32Span> feature_set_views(const PackedFeatureSets& feature_sets) {
    std::vector<U32Span> views(feature_sets.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
        const std::size_t begin = feature_sets.offsets[i];
        views[i] = U32Span{feature_sets.values.data() + begin, feature_sets.offsets[i + 1] - begin};
    }
    return views;
}

// ---------------------------------------------------------------------------
// Batch scheduler

std::uint32_t candidate_template_id(std::uint32_t kind, std::uint32_t arity) {
    // Exact in 64 bits; one clamp equals saturating the product and then the sum.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{kind} * 1000000u + arity, kU32Max));
}

BatchScheduler::BatchScheduler(std::uint64_t max_blocks)
    : max_blocks_(max_blocks), optimal_batch_size_(std::min(max_blocks, kBatchSizeCap)) {}

std::vector<std::uint64_t> BatchScheduler::get_optimal_batch_sizes() const {
    // min(2m, cap) and min(4m, cap) written so that no product can wrap.
    std::vector<std::uint64_t> sizes = {max_blocks_, 2 * std::min(max_blocks_, kBatchSizeCap / 2),
                                        4 * std::min(max_blocks_, kBatchSizeCap / 4), kBatchSizeCap};
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    return sizes;
}

namespace {

std::size_t interaction_width(std::size_t arity) {
    return arity > 1 ? arity - 1 : 1;
}

// Same bit pattern, read as signed: the GPU entry points take int32 arrays.
std::int32_t as_signed(std::uint32_t value) {
    return static_cast<std::int32_t>(value);
}

void append_signed(std::vector<std::int32_t>& out, const std::uint32_t* values, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
        out.push_back(as_signed(values[k]));
}

}  // namespace

std::vector<Batch> BatchScheduler::create_batches(const std::vector<std::uint32_t>& candidate_kinds,
                                                  const std::vector<FeatureSet>& feature_sets,
                                                  const std::vector<FeatureSet>& op_sets,
                                                  const std::vector<FeatureSet>& interaction_sets,
                                                  const std::vector<std::vector<std::int32_t>>* ts_params,
                                                  StopPoller& stop) const {
    const std::size_t n = feature_sets.size();
    if (candidate_kinds.size() != n || op_sets.size() != n || interaction_sets.size() != n) {
        throw InvalidArgument("All inputs must have same length");
    }
    if (ts_params != nullptr && ts_params->size() != n) {
        throw InvalidArgument("ts_params must have same length as feature_sets");
    }

    std::vector<CandidateDescriptor> candidates(n);
    std::array<std::vector<std::uint64_t>, kMaxArity + 1> members_by_arity;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kItemsPerPoll == kItemsPerPoll - 1 && stop.should_stop()) throw Stopped{};
        const std::size_t arity = feature_sets[i].size();
        if (arity == 0 || arity > kMaxArity) throw InvalidArgument("feature arity must be in [1, 5]");
        if (op_sets[i].size() != arity || interaction_sets[i].size() != interaction_width(arity)) {
            throw InvalidArgument("op/interactions lengths must match arity");
        }
        CandidateDescriptor& c = candidates[i];
        c.arity = static_cast<std::uint32_t>(arity);
        c.kind = candidate_kinds[i];
        std::copy(feature_sets[i].begin(), feature_sets[i].end(), c.features.begin());
        std::copy(op_sets[i].begin(), op_sets[i].end(), c.ops.begin());
        std::copy(interaction_sets[i].begin(), interaction_sets[i].end(), c.interactions.begin());
        if (ts_params != nullptr) {
            const std::vector<std::int32_t>& params = (*ts_params)[i];
            std::copy_n(params.begin(), std::min(params.size(), kTsParamCount), c.ts_params.begin());
        }
        members_by_arity[arity].push_back(i);
    }

    std::vector<Batch> batches;
    std::vector<U32Span> group_features;
    std::vector<std::uint32_t> group_templates;
    for (std::size_t arity = 1; arity <= kMaxArity; ++arity) {
        const std::vector<std::uint64_t>& members = members_by_arity[arity];
        if (members.empty()) continue;
        group_features.clear();
        group_templates.clear();
        for (std::uint64_t i : members) {
            const CandidateDescriptor& c = candidates[i];
            group_features.push_back(U32Span{c.features.data(), arity});
            group_templates.push_back(candidate_template_id(c.kind, c.arity));
        }
        // The table of this call counts only this arity's candidates.
        const std::vector<std::uint64_t> order = cache_aware_order(group_features, &group_templates, stop);

        // With max_blocks 0 the batch size is 0; like the ordering methods,
        // such an object fails here rather than producing no batches.
        const std::size_t width = interaction_width(arity);
        for_each_run(order.size(), optimal_batch_size_, [&](std::size_t first, std::size_t last) {
            Batch& batch = batches.emplace_back();
            batch.arity = static_cast<std::uint32_t>(arity);
            batch.count = last - first;
            batch.kinds.reserve(batch.count);
            batch.features.reserve(batch.count * arity);
            batch.ops.reserve(batch.count * arity);
            batch.interactions.reserve(batch.count * width);
            batch.ts_params.reserve(batch.count * kTsParamCount);
            for (std::size_t k = first; k < last; ++k) {
                const CandidateDescriptor& c = candidates[members[order[k]]];
                batch.kinds.push_back(as_signed(c.kind));
                append_signed(batch.features, c.features.data(), arity);
                append_signed(batch.ops, c.ops.data(), arity);
                append_signed(batch.interactions, c.interactions.data(), width);
                batch.ts_params.insert(batch.ts_params.end(), c.ts_params.begin(), c.ts_params.end());
            }
        });
    }
    return batches;
}

std::vector<std::uint64_t> BatchScheduler::order_equations(const PackedFeatureSets& feature_sets,
                                                           const std::vector<std::uint32_t>* template_ids,
                                                           StopPoller& stop) const {
    return launch_order(feature_set_views(feature_sets), template_ids, stop);
}

std::vector<IndexBatch> BatchScheduler::create_equation_batches(const PackedFeatureSets& feature_sets,
                                                                const std::vector<std::uint32_t>* template_ids,
                                                                StopPoller& stop) const {
    return equation_batches(feature_set_views(feature_sets), template_ids, optimal_batch_size_, stop);
}

std::vector<TemplateBatch> BatchScheduler::create_template_batches(const PackedFeatureSets& feature_sets,
                                                                   const std::vector<std::uint32_t>& template_ids,
                                                                   StopPoller& stop) const {
    return template_batches(feature_set_views(feature_sets), template_ids, optimal_batch_size_, stop);
}

}  // namespace korvan::cpu
