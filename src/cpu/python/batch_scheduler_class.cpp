// The Python class BatchScheduler: its constructor and methods, which convert
// arguments to the native types of batch_launcher.h and results back.
#include "classes.h"

namespace korvan::cpu {

namespace {

using namespace binding;

using FeatureSetsArg = ListOf<ListOf<U32>>;
// The ordering methods only read the sets: packed, they cost no allocation each.
using PackedFeatureSetsArg = binding::PackedListOf<U32>;
using TemplateIdsArg = Optional<ListOf<U32>>;

// The GPU backend's file name is checked as text and not kept: nothing here
// loads that library.
BatchScheduler construct(std::uint64_t max_blocks, const std::optional<std::string>&) {
    return BatchScheduler(max_blocks);
}

// The pointer borrows the vector inside `ids`, so it is valid only while that argument lives. None
// gives null, while an empty list gives a pointer to an empty vector, so the two stay distinct.
const std::vector<std::uint32_t>* present(const std::optional<std::vector<std::uint32_t>>& ids) {
    return ids ? &*ids : nullptr;
}

// Ints of one field shared across the whole result: candidates repeat a few
// kinds, features and codes many times. A table has no more slots than the
// field has entries; other values get ints of their own.
SharedInts shared_ints(const std::vector<Batch>& batches, std::vector<std::int32_t> Batch::* field) {
    // Starting at 0 keeps negative values out of the maximum, which is compared in signed 64 bits.
    // Entries 3, 3, -1 and 7 give largest = 7 and entries = 4, so the table gets min(8, 4) = 4
    // slots; with no entries it gets min(1, 0) = 0.
    std::uint64_t largest = 0;
    std::uint64_t entries = 0;
    for (const Batch& batch : batches) {
        entries += (batch.*field).size();
        for (std::int32_t value : batch.*field)
            largest = std::max<std::int64_t>(largest, value);
    }
    return SharedInts(std::min(largest + 1, entries));
}

// The native batches are finished before the result list is begun, so a failure in batching leaves
// no half-built list. An omitted ts_params reaches the scheduler as a null pointer.
Ref create_batches(const BatchScheduler& self, const std::vector<std::uint32_t>& candidate_kinds,
                   const std::vector<FeatureSet>& feature_sets, const std::vector<FeatureSet>& op_sets,
                   const std::vector<FeatureSet>& interaction_sets,
                   const std::optional<std::vector<std::vector<std::int32_t>>>& ts_params) {
    binding::SignalPoller stop;
    const std::vector<Batch> batches = self.create_batches(candidate_kinds, feature_sets, op_sets, interaction_sets,
                                                           ts_params ? &*ts_params : nullptr, stop);
    // Created after the batching and destroyed once the returned list is complete, so it spans
    // only the building of Python objects. Making many containers is what sets off Python's cyclic
    // collector.
    binding::GcPause gc_pause;
    // Each field has its own table, sized over all batches, so that equal values in different
    // batches can share an int. The tables must outlive build_list, whose callback uses them by
    // reference.
    SharedInts kinds = shared_ints(batches, &Batch::kinds);
    SharedInts features = shared_ints(batches, &Batch::features);
    SharedInts ops = shared_ints(batches, &Batch::ops);
    SharedInts interactions = shared_ints(batches, &Batch::interactions);
    SharedInts parameters = shared_ints(batches, &Batch::ts_params);
    // Callers get plain tuples, so the order is part of the interface: kinds, features, ops,
    // interactions, ts_params, arity, count.
    return binding::build_list(batches.size(), [&](std::size_t i) {
        const Batch& b = batches[i];
        return binding::build_tuple(binding::int_list(b.kinds, kinds), binding::int_list(b.features, features),
                                    binding::int_list(b.ops, ops), binding::int_list(b.interactions, interactions),
                                    binding::int_list(b.ts_params, parameters), binding::to_python(b.arity),
                                    binding::to_python(b.count));
    });
}

Ref order_equations(const BatchScheduler& self, const PackedFeatureSets& feature_sets,
                    const std::optional<std::vector<std::uint32_t>>& template_ids) {
    binding::SignalPoller stop;
    return binding::to_python(self.order_equations(feature_sets, present(template_ids), stop));
}

Ref create_equation_batches(const BatchScheduler& self, const PackedFeatureSets& feature_sets,
                            const std::optional<std::vector<std::uint32_t>>& template_ids) {
    binding::SignalPoller stop;
    const std::vector<IndexBatch> batches = self.create_equation_batches(feature_sets, present(template_ids), stop);
    binding::GcPause gc_pause;
    return binding::to_python(batches);
}

// The ids are required here, so they come as a plain vector and need no present(). Each item of
// the result is a tuple (template_id, indices).
Ref create_template_batches(const BatchScheduler& self, const PackedFeatureSets& feature_sets,
                            const std::vector<std::uint32_t>& template_ids) {
    binding::SignalPoller stop;
    const std::vector<TemplateBatch> batches = self.create_template_batches(feature_sets, template_ids, stop);
    binding::GcPause gc_pause;
    return binding::build_list(batches.size(), [&](std::size_t i) {
        return binding::build_tuple(binding::to_python(batches[i].template_id), binding::to_python(batches[i].indices));
    });
}

}  // namespace

// Parameters are listed in the order of the bound function's arguments after `self`, and the
// `type` of each kind must fit the argument it feeds: ListOf<U32> yields a
// std::vector<std::uint32_t>, TemplateIdsArg an optional one.
template <>
void PyBatchScheduler::declare(binding::ClassDeclaration<PyBatchScheduler>& c) {
    c.name("BatchScheduler");
    // Both show the same name to Python but feed different native types: create_batches takes
    // nested vectors, the three ordering methods take PackedFeatureSets.
    const auto feature_sets = param<FeatureSetsArg>("feature_sets");
    const auto packed_feature_sets = param<PackedFeatureSetsArg>("feature_sets");
    const auto template_ids = param<TemplateIdsArg>("template_ids", std::nullopt);
    // U64 accepts any object with __index__ and refuses a negative max_blocks with OverflowError.
    c.constructor<&construct>(param<U64>("max_blocks", BatchScheduler::kDefaultMaxBlocks),
                              param<Optional<binding::Text>>("cuda_dll_path", std::nullopt));
    c.method<&accessor<&BatchScheduler::max_blocks>>("max_blocks", "Get max blocks");
    c.method<&accessor<&BatchScheduler::optimal_batch_size>>("optimal_batch_size", "Get the optimal batch size");
    c.method<&accessor<&BatchScheduler::get_optimal_batch_sizes>>("get_optimal_batch_sizes",
                                                                  "Get optimal batch sizes for this GPU");
    c.method<&create_batches>("create_batches",
                              "Create homogeneous-arity descriptor batches for the CUDA arity-template ABI.",
                              param<ListOf<U32>>("candidate_kinds"), feature_sets, param<FeatureSetsArg>("op_sets"),
                              param<FeatureSetsArg>("interaction_sets"),
                              param<Optional<ListOf<ListOf<binding::I32>>>>("ts_params", std::nullopt));
    c.method<&order_equations>("order_equations",
                               "Return cache-locality-aware launch order for arbitrary equation\n"
                               "templates. Each feature set is the full feature footprint of one\n"
                               "equation; template IDs can encode operator/family parameters.",
                               packed_feature_sets, template_ids);
    c.method<&create_equation_batches>("create_equation_batches",
                                       "Return cache-locality-aware batches of original equation indices.",
                                       packed_feature_sets, template_ids);
    // template_ids is declared afresh without a default, in place of the shared optional one:
    // omitting it raises the missing-argument TypeError, and None is refused as a non-sequence.
    c.method<&create_template_batches>("create_template_batches",
                                       "Return cache-locality-aware batches grouped by a single execution\n"
                                       "template per batch. Template IDs represent static kernel shapes such as\n"
                                       "MI histogram capacity; mixed-template batches are intentionally not\n"
                                       "produced.",
                                       packed_feature_sets, param<ListOf<U32>>("template_ids"));
}

}  // namespace korvan::cpu
