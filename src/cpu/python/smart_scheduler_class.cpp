// The Python class SmartScheduler: its constructor and methods, which convert
// arguments to the native types of smart_scheduler.h and results back.
#include "classes.h"

namespace korvan::cpu {

namespace {

using namespace binding;

SmartScheduler construct(std::uint64_t n_features, std::uint64_t n_ops, std::uint64_t n_interact_types) {
    return SmartScheduler(n_features, n_ops, n_interact_types);
}

// One list per field, its ints shared across the list: a batch holds few
// distinct features, operators and types.
Ref generate_batch(SmartScheduler& self, std::uint64_t batch_size) {
    binding::SignalPoller stop;
    const PairBatch batch = self.generate_batch(batch_size, stop);
    const std::vector<PairPosition>& interactions = batch.interactions;
    auto column = [&](std::uint64_t PairPosition::* field, std::uint64_t bound) {
        binding::SharedInts ints(static_cast<std::size_t>(std::min<std::uint64_t>(bound, interactions.size())));
        return ints.list_of(interactions.size(), [&](std::size_t i) { return interactions[i].*field; });
    };
    try {
        return binding::build_tuple(column(&PairPosition::feature_a, self.feature_bound()),
                                    column(&PairPosition::feature_b, self.feature_bound()),
                                    column(&PairPosition::op_a, self.op_bound()),
                                    column(&PairPosition::op_b, self.op_bound()),
                                    column(&PairPosition::interact_type, self.interact_type_bound()));
    } catch (...) {
        self.take_back(batch);  // a batch that cannot be delivered was not handed out
        throw;
    }
}

Ref reset(SmartScheduler& self) {
    self.reset();
    return binding::none();
}

}  // namespace

template <>
void PySmartScheduler::declare(binding::ClassDeclaration<PySmartScheduler>& c) {
    c.name("SmartScheduler");
    c.constructor<&construct>(param<U64>("n_features"), param<U64>("n_ops"), param<U64>("n_interact_types"));
    c.method<&generate_batch>("generate_batch",
                              "Generate a batch of unique interactions.\n"
                              "Returns tuple of lists: (feature_a, feature_b, op_a, op_b, interact_type)",
                              param<U64>("batch_size"));
    c.method<&accessor<&SmartScheduler::count_seen>>("count_seen", "Total number of unique interactions found so far");
    c.method<&reset>("reset", "Reset the scheduler to initial state");
}

}  // namespace korvan::cpu
