// Data quality analysis of a raw data set before mining: non-finite values,
// missing values and alignment, per-feature entropy classes and the text report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stop_poller.h"

namespace korvan::cpu {

// A data set as a list of features (columns), each its own list of samples.
// Features may differ in length; the sample count is the first feature's length.
using FeatureColumns = std::vector<std::vector<float>>;

std::uint64_t sample_count(const FeatureColumns& data);

struct NanInfReport {
    std::uint64_t total = 0;  // first feature's length times the number of features
    std::uint64_t nan_count = 0;
    std::uint64_t inf_count = 0;
    std::uint64_t neg_inf_count = 0;
};

class NanInfHandler {
public:
    static NanInfReport analyze(const FeatureColumns& data);

    // Replaces NaN and infinite values in place, per feature, either by the given
    // value or by the mean of the feature's finite values.
    static void clean(FeatureColumns& data, bool nan_with_mean, bool inf_with_mean, float nan_value, float inf_value);
};

struct MissingValueReport {
    bool has_missing = false;
    std::uint64_t total_missing = 0;
    std::uint64_t complete_rows = 0;
    std::uint64_t complete_features = 0;
    std::vector<std::uint64_t> features_with_missing;
    std::vector<std::uint64_t> rows_with_missing;
};

struct FeatureLength {
    std::uint64_t feature_idx = 0;
    std::uint64_t length = 0;
};

struct AlignmentResult {
    std::uint64_t n_samples = 0;
    std::vector<FeatureLength> misaligned;  // every feature whose length differs from the first's

    bool aligned() const { return misaligned.empty(); }
};

class DataOrienter {
public:
    // A missing value is a NaN. A NaN at a row beyond the first feature's length
    // has no row to count in: that is an internal failure.
    static MissingValueReport analyze_missing(const FeatureColumns& data);
    static AlignmentResult check_alignment(const FeatureColumns& data);
};

// "Misaligned features: feature 1: len 2, feature 3: len 0" for a misaligned result.
std::string misalignment_message(const AlignmentResult& alignment);

enum class FeatureType : std::uint8_t {
    Constant = 0,
    LowVariance = 1,
    Normal = 2,
    HighCardinality = 3,
    UniqueId = 4,
    Categorical = 5,
};

const char* feature_type_name(FeatureType type);

struct FeatureEntropyReport {
    std::uint64_t feature_idx = 0;
    float entropy = 0.0f;  // normalised to the feature's length
    std::uint64_t unique_count = 0;
    float unique_ratio = 0.0f;
    FeatureType feature_type = FeatureType::Constant;
    std::string recommendation;
};

// Counting table of one worker (defined with the analysis).
class ValueKeyCounter;

class EntropyAnalyzer {
public:
    EntropyAnalyzer(float low_entropy_threshold, float high_cardinality_ratio, std::uint64_t categorical_max);

    // One report per feature, in feature order; features are analysed in parallel.
    std::vector<FeatureEntropyReport> analyze_all(const FeatureColumns& data, StopPoller& stop) const;

    static std::vector<std::uint64_t> get_features_to_drop(const std::vector<FeatureEntropyReport>& reports);
    static std::vector<std::uint64_t> get_id_features(const std::vector<FeatureEntropyReport>& reports);
    static std::vector<std::uint64_t> get_categorical_features(const std::vector<FeatureEntropyReport>& reports);

private:
    // Gives up, with a partial report, when `stop` asks it to.
    FeatureEntropyReport analyze_feature(std::uint64_t feature_idx, const std::vector<float>& values,
                                         ValueKeyCounter& counter, StopPoller& stop) const;
    void classify(FeatureEntropyReport& report, std::uint64_t n_values) const;

    float low_entropy_threshold_;
    float high_cardinality_ratio_;
    std::uint64_t categorical_max_;
};

class DataQualityAnalyzer {
public:
    DataQualityAnalyzer(float low_entropy_threshold, float high_cardinality_ratio, std::uint64_t categorical_max);

    const EntropyAnalyzer& entropy_analyzer() const { return entropy_; }

    // Every analysis of one data set as fixed-layout UTF-8 text.
    std::string full_report(const FeatureColumns& data, StopPoller& stop) const;

private:
    EntropyAnalyzer entropy_;
};

}  // namespace korvan::cpu
