#include "data_quality.h"

#include "errors.h"
#include "flat_hash_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

namespace korvan::cpu {

std::uint64_t sample_count(const FeatureColumns& data) {
    return data.empty() ? 0 : data.front().size();
}

// ---- Non-finite values ----

namespace {

struct NonFiniteCounts {
    std::uint64_t nan = 0;
    std::uint64_t inf = 0;
    std::uint64_t neg_inf = 0;

    NonFiniteCounts& operator+=(const NonFiniteCounts& other) {
        nan += other.nan;
        inf += other.inf;
        neg_inf += other.neg_inf;
        return *this;
    }
};

// Branch-free, so that the loop runs on vector lanes.
NonFiniteCounts count_non_finite(const std::vector<float>& values) {
    NonFiniteCounts counts;
    for (const float x : values) {
        counts.nan += std::isnan(x) ? 1 : 0;
        counts.inf += x == std::numeric_limits<float>::infinity() ? 1 : 0;
        counts.neg_inf += x == -std::numeric_limits<float>::infinity() ? 1 : 0;
    }
    return counts;
}

// Flags the rows in which the feature, which holds `nan` missing values, has
// one. A missing value beyond the row table (the first feature's length) has
// no row to be flagged in: that is an internal failure.
void flag_missing_rows(const std::vector<float>& values, std::uint64_t nan, std::vector<std::uint8_t>& row_missing) {
    const std::size_t in_rows = std::min(values.size(), row_missing.size());
    // Restricted pointers: the row flags, bytes, could otherwise alias anything.
    const float* __restrict x = values.data();
    std::uint8_t* __restrict missing_in_row = row_missing.data();
    std::uint64_t nan_in_rows = 0;
    for (std::size_t r = 0; r < in_rows; ++r) {
        const std::uint8_t missing = std::isnan(x[r]) ? 1 : 0;
        missing_in_row[r] |= missing;
        nan_in_rows += missing;
    }
    KORVAN_CHECK(nan_in_rows == nan, "row of a missing value beyond the row table");
}

}  // namespace

NanInfReport NanInfHandler::analyze(const FeatureColumns& data) {
    NanInfReport report;
    report.total = sample_count(data) * data.size();
    NonFiniteCounts counts;
    for (const std::vector<float>& values : data) {
        counts += count_non_finite(values);
    }
    report.nan_count = counts.nan;
    report.inf_count = counts.inf;
    report.neg_inf_count = counts.neg_inf;
    return report;
}

namespace {

template <class Sum>
Sum sum_of_finite(const std::vector<float>& values, std::uint64_t& count) {
    Sum sum = -0.0f;
    count = 0;
    for (const float x : values) {
        if (std::isfinite(x)) {
            sum += x;
            ++count;
        }
    }
    return sum;
}

// Sum in row order from -0.0, so a feature of -0.0 values keeps its sign;
// 0.0 when the feature has no finite value. Where the single-precision sum
// overflows, the mean of the finite values, itself finite, is taken from a
// double-precision sum and rounded once.
float mean_of_finite(const std::vector<float>& values) {
    std::uint64_t count = 0;
    const float sum = sum_of_finite<float>(values, count);
    if (count == 0) {
        return 0.0f;
    }
    if (!std::isfinite(sum)) {
        return static_cast<float>(sum_of_finite<double>(values, count) / static_cast<double>(count));
    }
    return sum / static_cast<float>(count);
}

}  // namespace

void NanInfHandler::clean(FeatureColumns& data, bool nan_with_mean, bool inf_with_mean, float nan_value,
                          float inf_value) {
    for (std::vector<float>& values : data) {
        const float mean = (nan_with_mean || inf_with_mean) ? mean_of_finite(values) : 0.0f;
        const float nan_replacement = nan_with_mean ? mean : nan_value;
        const float inf_replacement = inf_with_mean ? mean : inf_value;
        for (float& x : values) {
            if (std::isnan(x)) {
                x = nan_replacement;
            } else if (std::isinf(x)) {
                x = inf_replacement;
            }
        }
    }
}

// ---- Missing values and alignment ----

MissingValueReport DataOrienter::analyze_missing(const FeatureColumns& data) {
    MissingValueReport report;
    const std::uint64_t n_samples = sample_count(data);
    std::vector<std::uint8_t> row_missing(n_samples, 0);
    for (std::size_t f = 0; f < data.size(); ++f) {
        const std::uint64_t missing = count_non_finite(data[f]).nan;
        flag_missing_rows(data[f], missing, row_missing);
        report.total_missing += missing;
        if (missing != 0) {
            report.features_with_missing.push_back(f);
        }
    }
    for (std::size_t r = 0; r < row_missing.size(); ++r) {
        if (row_missing[r] != 0) {
            report.rows_with_missing.push_back(r);
        }
    }
    report.has_missing = report.total_missing != 0;
    report.complete_rows = n_samples - report.rows_with_missing.size();
    report.complete_features = data.size() - report.features_with_missing.size();
    return report;
}

AlignmentResult DataOrienter::check_alignment(const FeatureColumns& data) {
    AlignmentResult result;
    result.n_samples = sample_count(data);
    for (std::size_t f = 1; f < data.size(); ++f) {
        if (data[f].size() != result.n_samples) {
            result.misaligned.push_back({f, data[f].size()});
        }
    }
    return result;
}

std::string misalignment_message(const AlignmentResult& alignment) {
    std::string message = "Misaligned features: ";
    for (std::size_t i = 0; i < alignment.misaligned.size(); ++i) {
        const FeatureLength& item = alignment.misaligned[i];
        if (i != 0) {
            message += ", ";
        }
        message += "feature " + std::to_string(item.feature_idx) + ": len " + std::to_string(item.length);
    }
    return message;
}

// ---- Entropy analysis ----

const char* feature_type_name(FeatureType type) {
    switch (type) {
        case FeatureType::Constant:
            return "constant";
        case FeatureType::LowVariance:
            return "low_variance";
        case FeatureType::Normal:
            return "normal";
        case FeatureType::HighCardinality:
            return "high_cardinality";
        case FeatureType::UniqueId:
            return "unique_id";
        case FeatureType::Categorical:
            return "categorical";
    }
    return "";
}

namespace {

// Key of a finite value: x * 1e6 in single precision, rounded half away from
// zero, saturated to the 64-bit range (an overflowed product included).
std::int64_t value_key(float x) {
    const float scaled = x * 1000000.0f;
    if (scaled >= 0x1p63f) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (scaled <= -0x1p63f) {
        return std::numeric_limits<std::int64_t>::min();
    }
    // Truncation toward zero, then the fraction, which is exact: floats of
    // magnitude 2^23 and above have none, and smaller integers are exact floats.
    const std::int64_t truncated = static_cast<std::int64_t>(scaled);
    const float fraction = scaled - static_cast<float>(truncated);
    if (fraction >= 0.5f) {
        return truncated + 1;
    }
    if (fraction <= -0.5f) {
        return truncated - 1;
    }
    return truncated;
}

// Exactly three decimals, correctly rounded from the float's exact value with
// ties to even, independent of the C locale.
std::string three_decimals(float value) {
    char buffer[64];
    const std::to_chars_result written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    return std::string(buffer, written.ptr);
}

}  // namespace

// Counts value keys and keeps them in first-seen order, so that sums over the
// counts depend neither on the table's layout nor on its earlier use.
class ValueKeyCounter {
public:
    // Forgets the keys counted so far; a feature of `n_values` values follows.
    void start(std::size_t n_values);
    void add_run(const std::int64_t* keys, std::size_t n_keys);

    std::size_t distinct_keys() const { return keys_.size(); }

    // Calls visit(count) for every key, in first-seen order.
    template <class Visit>
    void for_each_count(Visit&& visit) const {
        for (const std::uint64_t count : counts_)
            visit(count);
    }

private:
    FlatHashTable<std::int64_t, std::size_t> position_;  // of each key in keys_ and counts_
    std::vector<std::int64_t> keys_;
    std::vector<std::uint64_t> counts_;
    std::size_t n_values_ = 0;
};

void ValueKeyCounter::start(std::size_t n_values) {
    // Each erasure costs a cache miss: once the keys fill a fair share of the
    // table, one sequential sweep is cheaper. The table keeps its size for
    // later features.
    if (16 * keys_.size() > position_.capacity()) {
        position_.clear();
    } else {
        for (const std::int64_t key : keys_) {
            position_.erase(key);
        }
    }
    keys_.clear();
    counts_.clear();
    n_values_ = n_values;
}

void ValueKeyCounter::add_run(const std::int64_t* keys, std::size_t n_keys) {
    // A feature that keeps bringing new keys may well have as many as values:
    // growing its table in large steps spares most of the rehashing.
    constexpr std::size_t kManyKeys = 4096;
    constexpr std::size_t kGrowthStep = 16;
    if (keys_.size() >= kManyKeys && 2 * (position_.size() + n_keys) > position_.capacity()) {
        position_.reserve(std::min(n_values_, kGrowthStep * keys_.size()));
    }
    // Touch every home slot of the run first so that the cache misses overlap.
    for (std::size_t i = 0; i < n_keys; ++i) {
        position_.prefetch(keys[i]);
    }
    for (std::size_t i = 0; i < n_keys; ++i) {
        auto [position, inserted] = position_.try_emplace(keys[i]);
        if (inserted) {
            position = keys_.size();
            keys_.push_back(keys[i]);
            counts_.push_back(0);
        }
        ++counts_[position];
    }
}

EntropyAnalyzer::EntropyAnalyzer(float low_entropy_threshold, float high_cardinality_ratio,
                                 std::uint64_t categorical_max)
    : low_entropy_threshold_(low_entropy_threshold),
      high_cardinality_ratio_(high_cardinality_ratio),
      categorical_max_(categorical_max) {}

FeatureEntropyReport EntropyAnalyzer::analyze_feature(std::uint64_t feature_idx, const std::vector<float>& values,
                                                      ValueKeyCounter& counter, StopPoller& stop) const {
    FeatureEntropyReport report;
    report.feature_idx = feature_idx;
    if (values.empty()) {
        report.recommendation = "Empty feature - remove";
        return report;
    }
    counter.start(values.size());
    constexpr std::size_t kRunLength = 64;
    std::int64_t run[kRunLength];
    std::size_t run_size = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i % kItemsPerPoll == kItemsPerPoll - 1 && stop.should_stop()) {
            return report;
        }
        const float x = values[i];
        if (std::isfinite(x)) {
            run[run_size++] = value_key(x);
            if (run_size == kRunLength) {
                counter.add_run(run, run_size);
                run_size = 0;
            }
        }
    }
    counter.add_run(run, run_size);
    // Probabilities are over the full length, non-finite values included; every
    // counted key has p > 0. Summing from -0.0 leaves a constant feature at -0.0.
    const float n = static_cast<float>(values.size());
    const auto term = [n](std::uint64_t count) {
        const float p = static_cast<float>(count) / n;
        return -(p * std::log2(p));
    };
    // The keys of a wide feature mostly share a few small counts: their terms
    // are worked out once.
    constexpr std::uint64_t kSmallCounts = 64;
    float small_count_terms[kSmallCounts];
    for (std::uint64_t count = 1; count < kSmallCounts; ++count) {
        small_count_terms[count] = term(count);
    }
    float sum = -0.0f;
    counter.for_each_count(
        [&](std::uint64_t count) { sum += count < kSmallCounts ? small_count_terms[count] : term(count); });
    const float max_entropy = std::log2(n);
    report.entropy = max_entropy > 0.0f ? sum / max_entropy : 0.0f;
    report.unique_count = counter.distinct_keys();
    report.unique_ratio = static_cast<float>(report.unique_count) / n;
    classify(report, values.size());
    return report;
}

void EntropyAnalyzer::classify(FeatureEntropyReport& report, std::uint64_t n_values) const {
    if (report.unique_count < 2) {
        report.feature_type = FeatureType::Constant;
        report.recommendation = "DROP: Constant feature provides no information";
    } else if (report.unique_count == n_values) {
        report.feature_type = FeatureType::UniqueId;
        report.recommendation = "ID COLUMN: Each value unique - use for indexing, not modeling";
    } else if (report.entropy < low_entropy_threshold_) {
        report.feature_type = FeatureType::LowVariance;
        report.recommendation = "CONSIDER DROP: Very low variance (entropy=" + three_decimals(report.entropy) + ")";
    } else if (report.unique_ratio > high_cardinality_ratio_) {
        report.feature_type = FeatureType::HighCardinality;
        report.recommendation = "HIGH CARDINALITY: Possible ID/datetime - investigate before using";
    } else if (report.unique_count <= categorical_max_) {
        report.feature_type = FeatureType::Categorical;
        report.recommendation =
            "CATEGORICAL: " + std::to_string(report.unique_count) + " unique values - consider encoding";
    } else {
        report.feature_type = FeatureType::Normal;
        report.recommendation = "KEEP: Good variance for modeling";
    }
}

std::vector<FeatureEntropyReport> EntropyAnalyzer::analyze_all(const FeatureColumns& data, StopPoller& stop) const {
    std::vector<FeatureEntropyReport> reports(data.size());
    SharedStop shared_stop(stop);
    // One counting table per worker, reused from feature to feature.
    tbb::enumerable_thread_specific<ValueKeyCounter> counters;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, data.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& features) {
            ValueKeyCounter& counter = counters.local();
            for (std::size_t f = features.begin(); f != features.end() && !shared_stop.should_stop(); ++f) {
                reports[f] = analyze_feature(f, data[f], counter, shared_stop);
            }
        },
        tbb::simple_partitioner());
    shared_stop.throw_if_stopped();
    return reports;
}

namespace {

template <typename Selected>
std::vector<std::uint64_t> select_features(const std::vector<FeatureEntropyReport>& reports, Selected selected) {
    std::vector<std::uint64_t> indices;
    for (const FeatureEntropyReport& report : reports) {
        if (selected(report.feature_type)) {
            indices.push_back(report.feature_idx);
        }
    }
    return indices;
}

}  // namespace

std::vector<std::uint64_t> EntropyAnalyzer::get_features_to_drop(const std::vector<FeatureEntropyReport>& reports) {
    return select_features(
        reports, [](FeatureType type) { return type == FeatureType::Constant || type == FeatureType::LowVariance; });
}

std::vector<std::uint64_t> EntropyAnalyzer::get_id_features(const std::vector<FeatureEntropyReport>& reports) {
    return select_features(reports, [](FeatureType type) {
        return type == FeatureType::HighCardinality || type == FeatureType::UniqueId;
    });
}

std::vector<std::uint64_t> EntropyAnalyzer::get_categorical_features(const std::vector<FeatureEntropyReport>& reports) {
    return select_features(reports, [](FeatureType type) { return type == FeatureType::Categorical; });
}

// ---- Quality report ----

DataQualityAnalyzer::DataQualityAnalyzer(float low_entropy_threshold, float high_cardinality_ratio,
                                         std::uint64_t categorical_max)
    : entropy_(low_entropy_threshold, high_cardinality_ratio, categorical_max) {}

namespace {

std::string index_list(const std::vector<std::uint64_t>& indices) {
    std::string text = "[";
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (i != 0) {
            text += ", ";
        }
        text += std::to_string(indices[i]);
    }
    text += "]";
    return text;
}

// The counts of the report's non-finite and missing sections: what
// NanInfHandler::analyze and DataOrienter::analyze_missing find, in one walk
// over the features and without the lists of rows and features, which the
// report does not show.
struct ReportCounts {
    NonFiniteCounts non_finite;
    std::uint64_t complete_rows = 0;
    std::uint64_t complete_features = 0;
};

ReportCounts count_for_report(const FeatureColumns& data, StopPoller& stop) {
    ReportCounts counts;
    const std::uint64_t n_samples = sample_count(data);
    std::vector<std::uint8_t> row_missing(n_samples, 0);
    for (const std::vector<float>& values : data) {
        if (stop.should_stop()) {
            throw Stopped{};
        }
        const NonFiniteCounts feature = count_non_finite(values);
        flag_missing_rows(values, feature.nan, row_missing);
        counts.non_finite += feature;
        counts.complete_features += feature.nan == 0 ? 1 : 0;
    }
    for (const std::uint8_t missing : row_missing) {
        counts.complete_rows += missing == 0 ? 1 : 0;
    }
    return counts;
}

}  // namespace

std::string DataQualityAnalyzer::full_report(const FeatureColumns& data, StopPoller& stop) const {
    const std::uint64_t n_features = data.size();
    const std::uint64_t n_samples = sample_count(data);
    const AlignmentResult alignment = DataOrienter::check_alignment(data);
    // The workers start on the entropy analysis while this thread counts; a
    // stop asked for by either ends both.
    SharedStop shared_stop(stop);
    std::vector<FeatureEntropyReport> entropy;
    tbb::task_group entropy_analysis;
    entropy_analysis.run([&] { entropy = entropy_.analyze_all(data, shared_stop); });
    ReportCounts counts;
    try {
        counts = count_for_report(data, shared_stop);
    } catch (...) {
        // The counting's failure is the one reported, once the analysis is over.
        try {
            entropy_analysis.wait();
        } catch (...) {
        }
        throw;
    }
    entropy_analysis.wait();
    const std::vector<std::uint64_t> to_drop = EntropyAnalyzer::get_features_to_drop(entropy);
    const std::vector<std::uint64_t> id_features = EntropyAnalyzer::get_id_features(entropy);
    const std::vector<std::uint64_t> categorical = EntropyAnalyzer::get_categorical_features(entropy);

    using std::to_string;
    std::string text = "=== Data Quality Report ===\n";
    text += "Shape: " + to_string(n_features) + " features \u00d7 " + to_string(n_samples) + " samples\n\n";
    text += std::string("ALIGNMENT: ") + (alignment.aligned() ? "OK" : "MISALIGNED!") + "\n";
    text += "\nNaN/Inf Analysis:\n";
    text += "  NaN count: " + to_string(counts.non_finite.nan) + "\n";
    text +=
        "  Inf count: " + to_string(counts.non_finite.inf) + " (+) " + to_string(counts.non_finite.neg_inf) + " (-)\n";
    text += "\nMissing Values:\n";
    // Every NaN is a missing value.
    text += "  Total missing: " + to_string(counts.non_finite.nan) + "\n";
    text += "  Complete rows: " + to_string(counts.complete_rows) + "/" + to_string(n_samples) + "\n";
    text += "  Complete features: " + to_string(counts.complete_features) + "/" + to_string(n_features) + "\n";
    text += "\nEntropy Analysis:\n";
    text += "  Features to DROP: " + index_list(to_drop) + "\n";
    text += "  ID columns: " + index_list(id_features) + "\n";
    text += "  Categorical: " + index_list(categorical) + "\n";
    return text;
}

}  // namespace korvan::cpu
