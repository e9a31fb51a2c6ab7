// Derived columns of the search: one prepared feature under an operator, two
// joined by an interaction type, or a plain product of three centred
// features. Built in double precision from the prepared (double) matrix; the
// same code builds a column when it is screened, picked and transformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvan {

// The codes are the positions the Python tables name.
enum class Operator : std::uint8_t { Identity, SignedLog1p, SignedSqrt, Square, Reciprocal };
inline constexpr std::size_t operator_count = 5;

enum class Join : std::uint8_t { Product, Sum, Ratio, InverseRatio, Difference };
inline constexpr std::size_t join_count = 5;

// op_a of feature a alone (b < 0), or op_a(a) joined with op_b(b): a product
// of the two centred operands, a sum, a quotient either way or a difference.
// A plain product may take a third centred factor c (c < 0: none).
struct DerivedKey {
    std::int64_t a = 0;
    Operator op_a = Operator::Identity;
    std::int64_t b = -1;
    Operator op_b = Operator::Identity;
    Join join = Join::Product;
    std::int64_t c = -1;
};

// A row-major matrix of doubles held elsewhere: row i, feature j is
// data[i * cols + j].
struct RowMajorView {
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;

    double at(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
};

// Per feature and operator, learned on the training values of the feature.
class OperandFlags {
public:
    OperandFlags() = default;
    OperandFlags(std::size_t n_features, std::vector<std::uint8_t> bits);

    // Operators other than identity apply to a feature with more than two
    // values that is not a target encoding (on two values every operator is an
    // affine map of the feature; an encoding's training rows hold noisier
    // ordered encodings than new rows, which an operator would distort
    // differently); a reciprocal needs a feature of one sign.
    bool usable(std::size_t j, Operator op) const { return bits_[slot(j, op)] & usable_bit; }
    // The operand keeps one sign on the training values, so it may divide.
    bool one_signed(std::size_t j, Operator op) const { return bits_[slot(j, op)] & one_signed_bit; }

    std::size_t n_features() const { return n_features_; }
    const std::vector<std::uint8_t>& bits() const { return bits_; }

    static constexpr std::uint8_t usable_bit = 1;
    static constexpr std::uint8_t one_signed_bit = 2;

private:
    static std::size_t slot(std::size_t j, Operator op) { return j * operator_count + static_cast<std::size_t>(op); }

    std::size_t n_features_ = 0;
    std::vector<std::uint8_t> bits_;
};

OperandFlags learn_operand_flags(const RowMajorView& X, const std::vector<bool>& encoded);

// Column means in double precision: a compensated sum divided by n, then
// corrected by the mean of the residuals from it, so that a large offset next
// to a small spread keeps its digits. 0 for a column of no rows.
std::vector<double> sound_means(const RowMajorView& X);

// False for columns that are linear in the prepared ones (a feature alone
// without an operator, a sum or difference of two untransformed features) and
// for a quotient by a reciprocal, which is a product.
bool adds_information(const DerivedKey& key);

// Whether the key's operators apply to its features and a quotient's divisor
// keeps one sign.
bool defined_on(const DerivedKey& key, const OperandFlags& flags);

// The training means of a product's operands (zeros for the other kinds and
// for factors it does not have).
struct Centres {
    double values[3] = {0.0, 0.0, 0.0};
};

Centres learn_centres(const RowMajorView& X, const DerivedKey& key);

// op applied to feature j over X's rows: x, sign(x) * log1p(|x|),
// sign(x) * sqrt(|x|), x * x or 1 / x.
void operand_column(const RowMajorView& X, std::int64_t feature, Operator op, double* out);

// The operands joined row by row as join_operands does, in one loop per type
// (out may be left).
void join_columns(Join join, const double* left, const double* right, std::size_t n, const Centres& centres,
                  double* out);

// The column of the key over X's rows (before bounds). A quotient by zero
// gives an infinity or NaN, which the bounds take care of.
void build_column(const RowMajorView& X, const DerivedKey& key, const Centres& centres, double* out);

// The two operand values of a row joined as the key says.
inline double join_operands(Join join, double left, double right, const Centres& centres) {
    switch (join) {
        case Join::Product:
            return (left - centres.values[0]) * (right - centres.values[1]);
        case Join::Sum:
            return left + right;
        case Join::Ratio:
            return left / right;
        case Join::InverseRatio:
            return right / left;
        case Join::Difference:
            return left - right;
    }
    return 0.0;
}

// Bounds learned on a column's training values and applied unchanged to new
// rows: the 0.5 and 99.5 percentiles of the finite values (linear
// interpolation between order statistics), and the mean of the clipped ones,
// which stands in for a value that cannot be computed. All zeros when no value
// is finite.
struct Bounds {
    double lower = 0.0;
    double upper = 0.0;
    double fill = 0.0;
};

inline constexpr double lower_percentile = 0.5;
inline constexpr double upper_percentile = 99.5;

// Where the percentile of m sorted values falls: between order statistics
// `below` and below + 1, `fraction` of the way.
struct PercentilePosition {
    std::size_t below;
    double fraction;
};
PercentilePosition percentile_position(std::size_t m, double percent);

// The percentile between two neighbouring order statistics.
double interpolate(double below, double above, double fraction);

// scratch is working storage reused from column to column.
Bounds learn_bounds(const double* column, std::size_t n, std::vector<double>& scratch);

// NaN to the fill, then clipped to [lower, upper] (an infinity goes to its bound).
inline double bounded(double value, const Bounds& bounds) {
    if (value != value) {
        return bounds.fill;
    }
    return value < bounds.lower ? bounds.lower : (value > bounds.upper ? bounds.upper : value);
}

void apply_bounds(const Bounds& bounds, double* column, std::size_t n);

// Spearman's rank correlation of a column with a target, in double precision,
// ties sharing their mean rank; 0 when either is constant. scratch is reused.
struct RankScratch {
    std::vector<std::size_t> order;
    std::vector<double> ranks;
    std::vector<double> other;
};
double rank_correlation(const double* x, const double* y, std::size_t n, RankScratch& scratch);

}  // namespace korvan
