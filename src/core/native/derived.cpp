/*
 * Evaluates columns derived from one feature, a join of two, or a join multiplied by a third, and
 * learns from a matrix what that evaluation needs. learn_operand_flags records which operators
 * suit each column, and defined_on tests a key against those flags, while adds_information judges
 * the key's form alone. learn_centres takes the operand means that build_column later subtracts,
 * so both need the same key. build_column works through operand_column and join_columns;
 * learn_bounds then derives limits and a fill value from a built column for apply_bounds. What is
 * learned travels in arguments, so it can be applied to other rows.
 */
#include "derived.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace korvan {

namespace {

// Neumaier's compensated sum: the rounding error of every addition is kept
// and added back once at the end.
class CompensatedSum {
public:
    // The larger operand comes first in the subtraction, which recovers the low bits that the
    // addition dropped. Adding 1 to 1e16 leaves total at 1e16, and (1e16 - 1e16) + 1 puts the lost
    // 1 into compensation_. The order of operations matters: algebraically the term is zero, so
    // reassociating it would remove the correction.
    void add(double value) {
        const double total = sum_ + value;
        compensation_ += std::fabs(sum_) >= std::fabs(value) ? (sum_ - total) + value : (value - total) + sum_;
        sum_ = total;
    }
    double value() const { return sum_ + compensation_; }

private:
    double sum_ = 0.0;
    double compensation_ = 0.0;
};

// The mean of values(i) for i < n: the compensated mean, then corrected by the
// mean of the residuals from it.
template <class Values>
double sound_mean(std::size_t n, Values&& values) {
    if (n == 0) {
        return 0.0;
    }
    CompensatedSum total;
    for (std::size_t i = 0; i < n; ++i) {
        total.add(values(i));
    }
    const double mean = total.value() / static_cast<double>(n);
    // Residuals from an infinite or NaN mean would carry no information, so it is returned
    // uncorrected.
    if (!std::isfinite(mean)) {
        return mean;
    }
    // The residuals are small beside the values, so their mean recovers what rounding took from
    // the first one. values is called twice for each index and must give the same result both
    // times.
    CompensatedSum residual;
    for (std::size_t i = 0; i < n; ++i) {
        residual.add(values(i) - mean);
    }
    return mean + residual.value() / static_cast<double>(n);
}

bool is_quotient(Join join) { return join == Join::Ratio || join == Join::InverseRatio; }

// The order statistic at a percentile of the m finite values in scratch,
// which it reorders.
double percentile(std::vector<double>& values, std::size_t m, double percent) {
    const PercentilePosition at = percentile_position(m, percent);
    const auto first = values.begin();
    // m must be at least 1. Everything behind position at.below is now no smaller than the element
    // there, so the next order statistic is simply the minimum of that tail and needs no second
    // selection. With m = 4 and percent = 50 the position is 1.5: below is sorted element 1, above
    // is element 2, and the result lies halfway.
    std::nth_element(first, first + static_cast<std::ptrdiff_t>(at.below), first + static_cast<std::ptrdiff_t>(m));
    const double below = values[at.below];
    if (at.fraction == 0.0 || at.below + 1 >= m) {
        return below;
    }
    const double above = *std::min_element(first + static_cast<std::ptrdiff_t>(at.below + 1),
                                            first + static_cast<std::ptrdiff_t>(m));
    return interpolate(below, above, at.fraction);
}

// 0-based ranks of x, ties sharing the mean of their first and last position.
void average_ranks(const double* x, std::size_t n, RankScratch& scratch, std::vector<double>& ranks) {
    scratch.order.resize(n);
    std::iota(scratch.order.begin(), scratch.order.end(), std::size_t{0});
    // Sorts indices, not values, so that ranks can be written back in sample order. x must hold no
    // NaN, which would break the strict ordering std::sort requires.
    std::sort(scratch.order.begin(), scratch.order.end(),
              [x](std::size_t i, std::size_t j) { return x[i] < x[j] || (x[i] == x[j] && i < j); });
    ranks.resize(n);
    for (std::size_t first = 0; first < n;) {
        std::size_t last = first;
        while (last + 1 < n && x[scratch.order[last + 1]] == x[scratch.order[first]]) {
            ++last;
        }
        // For x = {5, 7, 7, 9} the tie runs from position 1 to 2, so both sevens get 1.5 and the
        // ranks are 0, 1.5, 1.5, 3.
        const double rank = 0.5 * static_cast<double>(first + last);
        for (std::size_t k = first; k <= last; ++k) {
            ranks[scratch.order[k]] = rank;
        }
        first = last + 1;
    }
}

}  // namespace

// m must not be 0, since m - 1 is unsigned and would wrap. At percent = 100 the position is m - 1
// with fraction 0, so no element past the end is needed.
PercentilePosition percentile_position(std::size_t m, double percent) {
    const double position = percent / 100.0 * static_cast<double>(m - 1);
    const auto below = static_cast<std::size_t>(std::floor(position));
    return {below, position - static_cast<double>(below)};
}

double interpolate(double below, double above, double fraction) {
    if (fraction == 0.0) {
        return below;
    }
    const double spread = above - below;
    // Two finite values whose difference overflows are weighted instead.
    if (!std::isfinite(spread)) {
        // Between -1.5e308 and 1.5e308 the spread is infinite; at fraction 0.25 the weighted form
        // gives -7.5e307.
        return (1.0 - fraction) * below + fraction * above;
    }
    // Interpolated from the nearer of the two, as NumPy's percentiles are.
    return fraction < 0.5 ? below + spread * fraction : above - spread * (1.0 - fraction);
}

OperandFlags::OperandFlags(std::size_t n_features, std::vector<std::uint8_t> bits)
    : n_features_(n_features), bits_(std::move(bits)) {}

OperandFlags learn_operand_flags(const RowMajorView& X, const std::vector<bool>& encoded) {
    const std::size_t p = X.cols;
    // One pass over the rows, every column's state side by side.
    std::vector<char> positive(p, X.rows > 0);
    // These flags start true and are cleared by the first value that fails, zero and NaN included.
    // Without rows they start false, so an empty matrix does not make a column one-signed.
    std::vector<char> negative(p, X.rows > 0);
    // Tested on the square itself because it can underflow: 1e-200 is positive, yet its square is
    // 0.
    std::vector<char> squares_positive(p, X.rows > 0);
    // Up to three distinct values tell whether there are more than two.
    std::vector<double> first(p, 0.0);
    std::vector<double> second(p, 0.0);
    std::vector<std::uint8_t> distinct(p, 0);
    for (std::size_t i = 0; i < X.rows; ++i) {
        const double* row = X.data + i * p;
        for (std::size_t j = 0; j < p; ++j) {
            const double x = row[j];
            positive[j] &= x > 0.0;
            negative[j] &= x < 0.0;
            squares_positive[j] &= x * x > 0.0;
        }
        for (std::size_t j = 0; j < p; ++j) {
            const double x = row[j];
            // Counts up to 3 and then stops. The values 0, 1, 0, 2 take the count through 1, 2, 2,
            // 3.
            if (distinct[j] == 0) {
                first[j] = x;
                distinct[j] = 1;
            } else if (distinct[j] == 1 && x != first[j]) {
                second[j] = x;
                distinct[j] = 2;
            } else if (distinct[j] == 2 && x != first[j] && x != second[j]) {
                distinct[j] = 3;
            }
        }
    }
    std::vector<std::uint8_t> bits(p * operator_count, 0);
    for (std::size_t j = 0; j < p; ++j) {
        const bool one_sign = positive[j] || negative[j];
        // An operator maps two values to at most two, which is a linear function of the original
        // column, so such columns keep Identity alone. encoded may be shorter than the number of
        // columns; those past its end count as not encoded.
        const bool several = distinct[j] > 2 && !(j < encoded.size() && encoded[j]);
        for (std::size_t code = 0; code < operator_count; ++code) {
            const auto op = static_cast<Operator>(code);
            // Reciprocal also needs one strict sign, which rules out a zero divisor and a jump
            // across the pole.
            const bool usable = op == Operator::Identity || (several && (op != Operator::Reciprocal || one_sign));
            // Square makes mixed signs positive, as -2 and 3 become 4 and 9, so it has its own
            // test. The other operators keep the sign of their input, so the column's own answer
            // carries over.
            const bool keeps_sign = op == Operator::Square ? squares_positive[j] != 0 : one_sign;
            bits[j * operator_count + code] = static_cast<std::uint8_t>(
                (usable ? OperandFlags::usable_bit : 0) | (keeps_sign ? OperandFlags::one_signed_bit : 0));
        }
    }
    return OperandFlags(p, std::move(bits));
}

std::vector<double> sound_means(const RowMajorView& X) {
    const std::size_t p = X.cols;
    std::vector<double> means(p, 0.0);
    if (X.rows == 0) {
        return means;
    }
    const auto n = static_cast<double>(X.rows);
    // Row by row, every column's compensated sum side by side; then the same for the
    // residuals from the first mean.
    std::vector<CompensatedSum> totals(p);
    for (std::size_t i = 0; i < X.rows; ++i) {
        const double* row = X.data + i * p;
        for (std::size_t j = 0; j < p; ++j) {
            totals[j].add(row[j]);
        }
    }
    for (std::size_t j = 0; j < p; ++j) {
        means[j] = totals[j].value() / n;
        // Restarted from zero because the next pass reuses the same sums for the residuals.
        totals[j] = CompensatedSum();
    }
    for (std::size_t i = 0; i < X.rows; ++i) {
        const double* row = X.data + i * p;
        for (std::size_t j = 0; j < p; ++j) {
            totals[j].add(row[j] - means[j]);
        }
    }
    for (std::size_t j = 0; j < p; ++j) {
        if (std::isfinite(means[j])) {
            means[j] += totals[j].value() / n;
        }
    }
    return means;
}

// A negative b marks a key with a single operand, and a negative c one without a third factor. A
// single operand under Identity is just the raw feature.
bool adds_information(const DerivedKey& key) {
    if (key.b < 0) {
        return key.op_a != Operator::Identity;
    }
    if (key.c >= 0) {
        return true;
    }
    const bool linear = key.op_a == Operator::Identity && key.op_b == Operator::Identity;
    if (linear && (key.join == Join::Sum || key.join == Join::Difference)) {
        return false;
    }
    // Dividing by a reciprocal is multiplication in another form: 6 / (1 / 2) is 6 * 2. For joins
    // that are not quotients this choice has no effect, as is_quotient is tested below.
    const Operator divisor = key.join == Join::Ratio ? key.op_b : key.op_a;
    return !(is_quotient(key.join) && divisor == Operator::Reciprocal);
}

bool defined_on(const DerivedKey& key, const OperandFlags& flags) {
    const auto a = static_cast<std::size_t>(key.a);
    if (!flags.usable(a, key.op_a)) {
        return false;
    }
    if (key.b < 0) {
        return true;
    }
    const auto b = static_cast<std::size_t>(key.b);
    if (!flags.usable(b, key.op_b)) {
        return false;
    }
    // The divisor must keep one strict sign after its operator, so that it is neither zero nor on
    // both sides of it in the rows the flags were learned from.
    if (key.join == Join::Ratio) {
        return flags.one_signed(b, key.op_b);
    }
    if (key.join == Join::InverseRatio) {
        return flags.one_signed(a, key.op_a);
    }
    // The third factor needs no check: it enters under Identity, which learn_operand_flags marks
    // usable for every column.
    return true;
}

Centres learn_centres(const RowMajorView& X, const DerivedKey& key) {
    Centres centres;
    // join_columns subtracts centres from its operands for Product alone, so a key with another
    // join gets the default Centres.
    if (key.b < 0 || key.join != Join::Product) {
        return centres;
    }
    std::vector<double> operand(X.rows);
    const auto operand_mean = [&](std::int64_t feature, Operator op) {
        operand_column(X, feature, op, operand.data());
        // The mean is taken after the operator: for 1 and 3 under Square it is 5, not the square
        // of their mean, 4.
        return sound_mean(X.rows, [&](std::size_t i) { return operand[i]; });
    };
    centres.values[0] = operand_mean(key.a, key.op_a);
    centres.values[1] = operand_mean(key.b, key.op_b);
    if (key.c >= 0) {
        centres.values[2] = operand_mean(key.c, Operator::Identity);
    }
    return centres;
}

// Copies the feature into out, which must have room for X.rows values, then transforms it in
// place. X itself is not changed.
void operand_column(const RowMajorView& X, std::int64_t feature, Operator op, double* out) {
    const auto j = static_cast<std::size_t>(feature);
    for (std::size_t i = 0; i < X.rows; ++i) {
        out[i] = X.at(i, j);
    }
    // One loop per operator, so that each vectorises where it can.
    switch (op) {
        case Operator::Identity:
            break;
        case Operator::SignedLog1p:
            for (std::size_t i = 0; i < X.rows; ++i) {
                // Working on the magnitude and restoring the sign extends the logarithm to
                // negative input and keeps the order of the values.
                out[i] = std::copysign(std::log1p(std::fabs(out[i])), out[i]);
            }
            break;
        case Operator::SignedSqrt:
            for (std::size_t i = 0; i < X.rows; ++i) {
                out[i] = std::copysign(std::sqrt(std::fabs(out[i])), out[i]);
            }
            break;
        case Operator::Square:
            for (std::size_t i = 0; i < X.rows; ++i) {
                out[i] = out[i] * out[i];
            }
            break;
        case Operator::Reciprocal:
            for (std::size_t i = 0; i < X.rows; ++i) {
                // A zero gives an infinity here, which learn_bounds leaves out when it learns from
                // the column.
                out[i] = 1.0 / out[i];
            }
            break;
    }
}

void build_column(const RowMajorView& X, const DerivedKey& key, const Centres& centres, double* out) {
    operand_column(X, key.a, key.op_a, out);
    if (key.b < 0) {
        return;
    }
    std::vector<double> right(X.rows);
    operand_column(X, key.b, key.op_b, right.data());
    // out is both left operand and destination. This works because join_columns reads element i
    // before writing it and touches no other; a loop that looked at neighbours would need a
    // separate buffer.
    join_columns(key.join, out, right.data(), X.rows, centres, out);
    if (key.c >= 0) {
        // The right operand has been consumed by the join, so its buffer is reused for the third
        // feature.
        operand_column(X, key.c, Operator::Identity, right.data());
        for (std::size_t i = 0; i < X.rows; ++i) {
            out[i] = out[i] * (right[i] - centres.values[2]);
        }
    }
}

void join_columns(Join join, const double* left, const double* right, std::size_t n, const Centres& centres,
                  double* out) {
    // One loop per interaction type, so that each vectorises.
    switch (join) {
        case Join::Product:
            for (std::size_t i = 0; i < n; ++i) {
                // With centres 1 and 2, operands 3 and 5 give 2 * 3 = 6.
                out[i] = (left[i] - centres.values[0]) * (right[i] - centres.values[1]);
            }
            break;
        case Join::Sum:
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = left[i] + right[i];
            }
            break;
        case Join::Ratio:
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = left[i] / right[i];
            }
            break;
        case Join::InverseRatio:
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = right[i] / left[i];
            }
            break;
        case Join::Difference:
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = left[i] - right[i];
            }
            break;
    }
}

Bounds learn_bounds(const double* column, std::size_t n, std::vector<double>& scratch) {
    scratch.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isfinite(column[i])) {
            scratch.push_back(column[i]);
        }
    }
    const std::size_t m = scratch.size();
    Bounds bounds;
    // A column with no finite value keeps the default Bounds, and percentile is not called with m
    // = 0.
    if (m == 0) {
        return bounds;
    }
    bounds.lower = percentile(scratch, m, lower_percentile);
    // The first call reordered scratch but kept its values, so this selection and the sum below
    // still see the same m numbers.
    bounds.upper = percentile(scratch, m, upper_percentile);
    CompensatedSum total;
    for (const double value : scratch) {
        total.add(std::min(std::max(value, bounds.lower), bounds.upper));
    }
    // The fill is the mean of the clipped values, so outliers pull it less. It is clipped again
    // because rounding in the mean could carry it just past a bound, for instance when both bounds
    // are equal.
    bounds.fill = std::min(std::max(total.value() / static_cast<double>(m), bounds.lower), bounds.upper);
    return bounds;
}

void apply_bounds(const Bounds& bounds, double* column, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        column[i] = bounded(column[i], bounds);
    }
}

// The Pearson correlation of the average ranks, which is Spearman's coefficient. For x = {1, 2, 3}
// and y = {10, 30, 20} the centred ranks are -1, 0, 1 and -1, 1, 0, so cross is 1, both sums of
// squares are 2 and the result is 0.5.
double rank_correlation(const double* x, const double* y, std::size_t n, RankScratch& scratch) {
    if (n < 2) {
        return 0.0;
    }
    average_ranks(x, n, scratch, scratch.ranks);
    average_ranks(y, n, scratch, scratch.other);
    // Average ranks sum to n(n-1)/2 exactly, so their mean is exact.
    const double mean = 0.5 * static_cast<double>(n - 1);
    double cross = 0.0;
    double x_squares = 0.0;
    double y_squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double u = scratch.ranks[i] - mean;
        const double v = scratch.other[i] - mean;
        cross += u * v;
        x_squares += u * u;
        y_squares += v * v;
    }
    // A constant input puts every rank at the mean and leaves a zero sum of squares; 0 is returned
    // instead of dividing by zero.
    if (!(x_squares > 0.0) || !(y_squares > 0.0)) {
        return 0.0;
    }
    // Rounding can push a perfect correlation slightly beyond 1 in magnitude, hence the clamp.
    return std::clamp(cross / std::sqrt(x_squares * y_squares), -1.0, 1.0);
}

}  // namespace korvan
