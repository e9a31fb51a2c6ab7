// The Python class DataQualityAnalyzer: its constructor and methods, which convert
// arguments to the native types of data_quality.h and results back.
#include "classes.h"

namespace korvan::cpu {

namespace {

using namespace binding;
using DataArgument = binding::ListOf<binding::ListOf<F32>>;

// Exposes native quality checks over a list of float columns, each handler converting one native
// report into a tuple, list or number. The NaN/Inf, missing-value and alignment handlers call
// static functions and ignore the analyzer, so the constructor's thresholds do not affect them.
// The entropy handlers and the full report go through the analyzer and take a SignalPoller along.
// No handler here keeps a result for the next one, so they can be called in any order.
DataQualityAnalyzer construct(float low_entropy_threshold, float high_cardinality_ratio,
                              std::uint64_t categorical_max) {
    return DataQualityAnalyzer(low_entropy_threshold, high_cardinality_ratio, categorical_max);
}

// Callers unpack this tuple by position, so the order of the four counts is part of the interface
// and must match the text in declare().
Ref analyze_nan_inf(const DataQualityAnalyzer&, const FeatureColumns& data) {
    const NanInfReport report = NanInfHandler::analyze(data);
    return binding::build_tuple(to_python(report.total), to_python(report.nan_count), to_python(report.inf_count),
                                to_python(report.neg_inf_count));
}

// The columns are taken by value because the cleaning changes them in place. The result reaches
// the caller only through the returned lists.
Ref clean_nan_inf(const DataQualityAnalyzer&, FeatureColumns data, float nan_replace, float inf_replace) {
    // The two false flags select replacement by the given values, where clean_nan_inf_mean passes
    // true for both to get the means.
    NanInfHandler::clean(data, false, false, nan_replace, inf_replace);
    return to_python(data);
}

Ref clean_nan_inf_mean(const DataQualityAnalyzer&, FeatureColumns data) {
    // The mean form has no replacement values to take from the caller, so zeros fill those two
    // parameters.
    NanInfHandler::clean(data, true, true, 0.0f, 0.0f);
    return to_python(data);
}

Ref analyze_missing(const DataQualityAnalyzer&, const FeatureColumns& data) {
    const MissingValueReport report = DataOrienter::analyze_missing(data);
    return binding::build_tuple(to_python(report.has_missing), to_python(report.total_missing),
                                to_python(report.complete_rows), to_python(report.complete_features),
                                to_python(report.features_with_missing), to_python(report.rows_with_missing));
}

// Returns a plain sample count when the columns are aligned. Otherwise it throws InvalidArgument
// with a message built from the alignment result, so a caller never has to tell a count from a
// list of bad columns.
Ref check_alignment(const DataQualityAnalyzer&, const FeatureColumns& data) {
    const AlignmentResult alignment = DataOrienter::check_alignment(data);
    if (!alignment.aligned()) {
        throw InvalidArgument(misalignment_message(alignment));
    }
    return to_python(alignment.n_samples);
}

// The native analysis finishes for all columns before the first Python tuple is built. Each tuple
// carries its own feature_idx, and the feature type is passed as its name instead of the enum
// value.
Ref analyze_entropy(const DataQualityAnalyzer& self, const FeatureColumns& data) {
    binding::SignalPoller stop;
    const std::vector<FeatureEntropyReport> reports = self.entropy_analyzer().analyze_all(data, stop);
    return binding::build_list(reports.size(), [&](std::size_t i) {
        const FeatureEntropyReport& report = reports[i];
        return binding::build_tuple(to_python(report.feature_idx), to_python(report.entropy),
                                    to_python(report.unique_count), to_python(report.unique_ratio),
                                    to_python(feature_type_name(report.feature_type)),
                                    to_python(report.recommendation));
    });
}

// Runs the entropy analysis over all columns and then keeps only the selected indices. The ID and
// categorical variants below do the same, so asking for all three lists costs three full analyses,
// while one analyze_entropy call returns the type and recommendation of every feature.
Ref get_features_to_drop(const DataQualityAnalyzer& self, const FeatureColumns& data) {
    binding::SignalPoller stop;
    return to_python(EntropyAnalyzer::get_features_to_drop(self.entropy_analyzer().analyze_all(data, stop)));
}

Ref get_id_features(const DataQualityAnalyzer& self, const FeatureColumns& data) {
    binding::SignalPoller stop;
    return to_python(EntropyAnalyzer::get_id_features(self.entropy_analyzer().analyze_all(data, stop)));
}

Ref get_categorical_features(const DataQualityAnalyzer& self, const FeatureColumns& data) {
    binding::SignalPoller stop;
    return to_python(EntropyAnalyzer::get_categorical_features(self.entropy_analyzer().analyze_all(data, stop)));
}

// Here the native side assembles the whole report, and the handler only converts it.
Ref full_report(const DataQualityAnalyzer& self, const FeatureColumns& data) {
    binding::SignalPoller stop;
    return to_python(self.full_report(data, stop));
}

}  // namespace

template <>
void PyDataQualityAnalyzer::declare(binding::ClassDeclaration<PyDataQualityAnalyzer>& c) {
    c.name("DataQualityAnalyzer");
    // One descriptor serves all methods below, so they share the same argument name and the same
    // conversion from a list of float lists.
    const auto data = param<DataArgument>("data");
    // The order must follow the parameters of construct(): the first two are both floats, so
    // swapping them would still compile but exchange the thresholds.
    c.constructor<&construct>(param<F32>("low_entropy_threshold", 0.1f), param<F32>("high_cardinality_ratio", 0.95f),
                              param<binding::U64>("categorical_max", 50));
    c.method<&full_report>("full_report", "Full data quality report", data);
    c.method<&analyze_nan_inf>("analyze_nan_inf",
                               "Analyze NaN/Inf in data\n"
                               "Returns: (total, nan_count, inf_count, neg_inf_count)",
                               data);
    // Neither replacement has a default, so the caller must choose both values explicitly.
    c.method<&clean_nan_inf>("clean_nan_inf", "Clean NaN/Inf by replacing with value", data, param<F32>("nan_replace"),
                             param<F32>("inf_replace"));
    c.method<&clean_nan_inf_mean>("clean_nan_inf_mean", "Clean NaN/Inf by replacing with mean", data);
    c.method<&analyze_missing>("analyze_missing",
                               "Analyze missing values\n"
                               "Returns: (has_missing, total_missing, complete_rows, complete_features, "
                               "features_with_missing, rows_with_missing)",
                               data);
    c.method<&check_alignment>("check_alignment",
                               "Check data alignment\n"
                               "Returns: Ok(n_samples) or list of misaligned (feature_idx, actual_length)",
                               data);
    c.method<&analyze_entropy>("analyze_entropy",
                               "Analyze feature entropy\n"
                               "Returns list of (feature_idx, entropy, unique_count, unique_ratio, type_str, "
                               "recommendation)",
                               data);
    c.method<&get_id_features>("get_id_features", "Get indices of ID columns", data);
    c.method<&get_features_to_drop>("get_features_to_drop", "Get indices of features to drop (constant/low variance)",
                                    data);
    c.method<&get_categorical_features>("get_categorical_features", "Get indices of categorical features", data);
}

}  // namespace korvan::cpu
