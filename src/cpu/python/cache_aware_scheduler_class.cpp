// The Python class CacheAwareScheduler: its constructor and methods, which convert
// arguments to the native types of cache_scheduler.h and results back.
#include "classes.h"

namespace korvan::cpu {

namespace {

using namespace binding;

// Turns the scheduler's native batches into nested Python lists and tuples of ints. Either
// generate method runs the native generation with a SignalPoller, sizes three pools of shared ints
// from the finished batches, and then builds the result one batch at a time. The two differ in
// shape: one cuts each batch into a tuple per interaction, the other returns three whole columns
// per batch. The pools must be sized first, because the conversion moves the batches out of their
// vector.
CacheAwareScheduler construct(std::uint64_t n_features, std::uint64_t window_size, std::vector<std::uint32_t> ops,
                              std::vector<std::uint32_t> interaction_types, std::uint64_t arity) {
    return CacheAwareScheduler(n_features, window_size, std::move(ops), std::move(interaction_types), arity);
}

// Ints shared across a whole result, one per distinct feature, operator and type.
std::uint64_t shared_range(const std::vector<CacheBatch>& batches, std::vector<std::uint32_t> CacheBatch::* field) {
    std::uint64_t largest = 0;
    for (const CacheBatch& batch : batches) {
        for (std::uint32_t value : batch.*field)
            largest = std::max<std::uint64_t>(largest, value);
    }
    // An exclusive upper bound: codes 0, 3 and 5 give 6. The sum is 64-bit, so the code 4294967295
    // gives 4294967296 and does not wrap to 0. With no batches, or only empty ones, the bound is
    // 1.
    return largest + 1;
}

// The feature bound comes from the scheduler itself. Operator and type codes are chosen by the
// caller of the constructor and need not be consecutive, so their bounds are found by scanning the
// batches.
struct ResultInts {
    ResultInts(const CacheAwareScheduler& self, const std::vector<CacheBatch>& batches)
        : features(self.n_features()),
          ops(shared_range(batches, &CacheBatch::ops)),
          types(shared_range(batches, &CacheBatch::interact_types)) {}
    SharedInts features, ops, types;
};

// The flat form reads each code as signed 32-bit; shared ints lie below 2^31,
// where both readings agree.
Ref signed_list(const std::vector<std::uint32_t>& values, SharedInts& ints) {
    // The cast decides what Python sees: 3 stays 3, while 4294967295 would come out as -1.
    return ints.list_of(values.size(), [&](std::size_t i) { return static_cast<std::int32_t>(values[i]); });
}

// Each batch's native storage is released as soon as it is converted.
Ref generate_batches(const CacheAwareScheduler& self) {
    binding::SignalPoller stop;
    std::vector<CacheBatch> batches = self.generate_batches(stop);
    binding::GcPause gc_pause;
    ResultInts ints(self, batches);
    const std::size_t arity = static_cast<std::size_t>(self.arity());
    return binding::build_list(batches.size(), [&](std::size_t b) {
        // The move leaves batches[b] without its contents, so each index can be converted only
        // once. The local then frees them when the lambda returns.
        const CacheBatch batch = std::move(batches[b]);
        // An interaction of n features has n - 1 types between them, which relies on an arity of
        // at least 2. With arity 3, 8 stored types make 4 interactions.
        Ref interactions = binding::build_list(batch.interact_types.size() / (arity - 1), [&](std::size_t k) {
            // Features and operators advance by arity, types by arity - 1. With arity 3,
            // interaction 2 starts at offset 6 in the first two and at offset 4 in the types.
            return binding::build_tuple(
                binding::int_list(batch.features.data() + k * arity, arity, ints.features),
                binding::int_list(batch.ops.data() + k * arity, arity, ints.ops),
                binding::int_list(batch.interact_types.data() + k * (arity - 1), arity - 1, ints.types));
        });
        return binding::build_tuple(binding::int_list(batch.window_features, ints.features), std::move(interactions));
    });
}

Ref generate_flat_batches(const CacheAwareScheduler& self) {
    binding::SignalPoller stop;
    std::vector<CacheBatch> batches = self.generate_batches(stop);
    binding::GcPause gc_pause;
    ResultInts ints(self, batches);
    return binding::build_list(batches.size(), [&](std::size_t b) {
        const CacheBatch batch = std::move(batches[b]);
        // The tuple carries neither the window features nor the arity, so a reader must know the
        // arity to cut the columns into interactions.
        return binding::build_tuple(signed_list(batch.features, ints.features), signed_list(batch.ops, ints.ops),
                                    signed_list(batch.interact_types, ints.types));
    });
}

}  // namespace

template <>
void PyCacheAwareScheduler::declare(binding::ClassDeclaration<PyCacheAwareScheduler>& c) {
    c.name("CacheAwareScheduler");
    // Only n_features has no default. Given alone, it yields a window size of 4, operators 0 to 3,
    // the single interaction type 0, and pairs.
    c.constructor<&construct>(param<U64>("n_features"), param<U64>("window_size", 4),
                              computed<ListOf<U32>>("ops", {0, 1, 2, 3}),
                              computed<ListOf<U32>>("interaction_types", {0}), param<U64>("arity", 2));
    c.method<&generate_batches>("generate_batches",
                                "Generate cache-local batches\n"
                                "\n"
                                "Returns list of (window_features, interactions) where:\n"
                                "- window_features: feature working set for locality planning\n"
                                "- interactions: list of (features, ops, interact_types) tuples");
    c.method<&generate_flat_batches>("generate_flat_batches",
                                     "Generate flat list of all interactions (for pipeline submit)\n"
                                     "\n"
                                     "Returns list of (indices_flat, ops_flat, interact_flat) ready for GPU");
    c.method<&accessor<&CacheAwareScheduler::total_interactions>>("total_interactions",
                                                                  "Get total number of interactions");
    c.method<&accessor<&CacheAwareScheduler::window_size>>("window_size", "Get window size");
}

}  // namespace korvan::cpu
