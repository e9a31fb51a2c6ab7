// The Python class OTSEncoder: its constructor and methods, which convert
// arguments to the native types of ots_encoder.h and results back.
#include "classes.h"

namespace korvan::cpu {

namespace {

using namespace binding;

// Connects Python lists of category IDs and targets to the native encoder. Fitting computes the
// encoded values and the new statistics as a separate result, converts the values, and only then
// stores the statistics in the encoder. Later transform calls read those statistics, so
// fit_transform has to come first for them to reflect any data.
OTSEncoder construct(float prior, float prior_weight, std::uint64_t seed, std::uint64_t n_permutations) {
    return OTSEncoder(prior, prior_weight, seed, n_permutations);
}

Ref fit_transform(OTSEncoder& self, const std::vector<std::uint32_t>& categories, const std::vector<float>& targets) {
    binding::SignalPoller stop;
    // fit() hands back its outcome instead of leaving it in the encoder, which is what allows the
    // conversion below to fail without a half-finished update.
    OTSFit fitted = self.fit(categories, targets, stop);
    Ref encoded = binding::to_python(fitted.encoded);
    // Committed last: a call that fails on the way leaves the earlier totals.
    self.adopt(fitted);
    return encoded;
}

// Takes the encoder as const and adopts nothing, so encoding new categories does not teach it
// anything: repeated calls work from the same statistics.
Ref transform(const OTSEncoder& self, const std::vector<std::uint32_t>& categories) {
    binding::SignalPoller stop;
    return binding::to_python(self.transform(categories, stop));
}

}  // namespace

template <>
void PyOTSEncoder::declare(binding::ClassDeclaration<PyOTSEncoder>& c) {
    c.name("OTSEncoder");
    // Every argument has a default, so OTSEncoder() works without any, and the fixed default seed
    // of 42 makes two such encoders start alike.
    c.constructor<&construct>(param<F32>("prior", 0.5f), param<F32>("prior_weight", 1.0f), param<U64>("seed", 42),
                              param<U64>("n_permutations", 4));
    c.method<&fit_transform>("fit_transform",
                             "Fit and transform categories using OTS encoding\n"
                             "\n"
                             "Args:\n"
                             "    categories: Category IDs (u32 array)\n"
                             "    targets: Target values (f32 array)\n"
                             "\n"
                             "Returns:\n"
                             "    Encoded values (f32 array)",
                             param<ListOf<U32>>("categories"), param<ListOf<F32>>("targets"));
    c.method<&transform>("transform",
                         "Transform new categories using learned statistics\n"
                         "\n"
                         "Args:\n"
                         "    categories: Category IDs (u32 array)\n"
                         "\n"
                         "Returns:\n"
                         "    Encoded values (f32 array)",
                         param<ListOf<U32>>("categories"));
    c.method<&accessor<&OTSEncoder::n_categories>>("n_categories", "Get the number of unique categories learned");
    c.method<&accessor<&OTSEncoder::get_prior>>("get_prior", "Get prior value");
}

}  // namespace korvan::cpu
