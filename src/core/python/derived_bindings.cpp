// Python face of the search's derived columns: NumPy arrays in, NumPy arrays
// out. Arguments are converted and checked under the interpreter lock; the
// numeric work runs without it.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "arguments.h"
#include "bindings.h"
#include "derived.h"
#include "numpy_arrays.h"
#include "screening.h"
#include "without_lock.h"

namespace py = pybind11;

namespace korvan {

namespace {

// Columns of a key array: a, op_a, b, op_b, join, c.
constexpr py::ssize_t key_fields = 6;

// The view borrows X's storage instead of copying it, so each caller keeps the aligned array in a
// local for as long as the view is in use. The shape is checked first because shape(1) means
// nothing for an array that is not two-dimensional.
RowMajorView matrix_view(const Doubles& X) {
    check_shape(X, 2, "X");
    const RowMajorView view{X.data(), static_cast<std::size_t>(X.shape(0)), static_cast<std::size_t>(X.shape(1))};
    // One flat pass over rows * cols values, so the code behind the view never meets NaN or
    // infinity. A matrix with no rows or no columns passes, as the loop then has nothing to look
    // at.
    for (std::size_t k = 0; k < view.rows * view.cols; ++k) {
        if (!std::isfinite(view.data[k])) {
            throw std::invalid_argument("X must be finite");
        }
    }
    return view;
}

// Unlike matrix_view this returns a copy, so the result does not depend on the array's lifetime.
// name only goes into the error texts, which lets one reader serve the target as well as
// one-dimensional residuals, gradients and hessians.
std::vector<double> vector_of(const Doubles& given, std::size_t n, const char* name) {
    const Doubles values = aligned(given);
    check_shape(values, 1, name);
    if (static_cast<std::size_t>(values.shape(0)) != n) {
        throw std::invalid_argument(std::string(name) + " must have one value per row of X");
    }
    std::vector<double> out(values.data(), values.data() + n);
    for (const double value : out) {
        if (!std::isfinite(value)) {
            throw std::invalid_argument(std::string(name) + " must be finite");
        }
    }
    return out;
}

// Expects a (features x operators) array, the layout in which operand_facts returns its flags, and
// copies it flat, one feature's flags after another.
OperandFlags flags_of(const Bytes& flags, std::size_t n_features) {
    check_shape(flags, 2, "flags");
    if (static_cast<std::size_t>(flags.shape(0)) != n_features ||
        static_cast<std::size_t>(flags.shape(1)) != operator_count) {
        throw std::invalid_argument("flags must have one row of operator flags per feature of X");
    }
    return OperandFlags(n_features, std::vector<std::uint8_t>(flags.data(), flags.data() + flags.size()));
}

// The negative test comes first, so the cast to unsigned only ever sees values it keeps unchanged.
// With 4 features, 0 to 3 pass while -1 and 4 throw. Optional features must be skipped by the
// caller, since their -1 would be refused here.
void check_feature(std::int64_t index, std::size_t n_features) {
    if (index < 0 || static_cast<std::uint64_t>(index) >= n_features) {
        throw std::invalid_argument("feature index out of bounds");
    }
}

// Parses each row into a DerivedKey and stops at the first bad one, so the result has exactly one
// key per row, in row order. Callers rely on that to pair keys with centres, bounds and output
// columns by position.
std::vector<DerivedKey> keys_of(const Integers& given, std::size_t n_features) {
    const Integers keys = aligned(given);
    check_shape(keys, 2, "keys");
    if (keys.shape(1) != key_fields) {
        throw std::invalid_argument("keys must have six columns: a, op_a, b, op_b, join, c");
    }
    std::vector<DerivedKey> out;
    out.reserve(static_cast<std::size_t>(keys.shape(0)));
    for (py::ssize_t k = 0; k < keys.shape(0); ++k) {
        const std::int64_t* row = keys.data(k, 0);
        // Both codes are checked before they are cast to Operator, even when the key has no second
        // feature: a row with a negative b still needs valid codes for op_b and join.
        for (const std::int64_t code : {row[1], row[3]}) {
            if (code < 0 || static_cast<std::size_t>(code) >= operator_count) {
                throw std::invalid_argument("operator code out of range");
            }
        }
        if (row[4] < 0 || static_cast<std::size_t>(row[4]) >= join_count) {
            throw std::invalid_argument("interaction type out of range");
        }
        // Any negative b or c means absent and is stored as -1, so later code has a single value
        // to test. A row 2, 0, -7, 0, 0, -3 becomes a = 2 with b = -1 and c = -1. The first
        // feature is copied as it stands, so a negative a fails the check below.
        const DerivedKey key{row[0],
                             static_cast<Operator>(row[1]),
                             row[2] < 0 ? -1 : row[2],
                             static_cast<Operator>(row[3]),
                             static_cast<Join>(row[4]),
                             row[5] < 0 ? -1 : row[5]};
        check_feature(key.a, n_features);
        if (key.b >= 0) {
            check_feature(key.b, n_features);
        }
        // A third factor needs a second one, joined as a product with both operands unchanged.
        // Features may repeat within a key, which units_of does not allow.
        if (key.c >= 0) {
            check_feature(key.c, n_features);
            if (key.b < 0 || key.join != Join::Product || key.op_a != Operator::Identity ||
                key.op_b != Operator::Identity) {
                throw std::invalid_argument("a third factor belongs to a plain product of two features");
            }
        }
        out.push_back(key);
    }
    return out;
}

// A unit names one, two or three features and carries no operators or join. As in keys_of, a
// negative b or c means absent, and a is required.
std::vector<SearchUnit> units_of(const Integers& given, std::size_t n_features) {
    const Integers units = aligned(given);
    check_shape(units, 2, "units");
    if (units.shape(1) != 3) {
        throw std::invalid_argument("units must have three columns: a, b, c");
    }
    std::vector<SearchUnit> out;
    out.reserve(static_cast<std::size_t>(units.shape(0)));
    for (py::ssize_t k = 0; k < units.shape(0); ++k) {
        const std::int64_t* row = units.data(k, 0);
        const SearchUnit unit{row[0], row[1] < 0 ? -1 : row[1], row[2] < 0 ? -1 : row[2]};
        check_feature(unit.a, n_features);
        if (unit.b >= 0) {
            check_feature(unit.b, n_features);
        }
        if (unit.c >= 0) {
            check_feature(unit.c, n_features);
        }
        // The first half refuses a pair of equal features. The second requires a unit with c to
        // have b as well, and c to differ from both. So 3, -1, -1 and 3, 5, 7 pass, while 3, 3, -1
        // and 3, -1, 7 throw.
        if ((unit.b >= 0 && unit.b == unit.a) ||
            (unit.c >= 0 && (unit.b < 0 || unit.c == unit.a || unit.c == unit.b))) {
            throw std::invalid_argument("a unit's features must be distinct");
        }
        out.push_back(unit);
    }
    return out;
}

// The reverse of keys_of: enums go back to their codes and an absent b or c is written as the -1
// it is stored as. The column order here and in keys_of must change together.
Integers key_rows(const std::vector<DerivedKey>& keys) {
    Integers out({static_cast<py::ssize_t>(keys.size()), key_fields});
    for (std::size_t k = 0; k < keys.size(); ++k) {
        std::int64_t* row = out.mutable_data(static_cast<py::ssize_t>(k), 0);
        const DerivedKey& key = keys[k];
        row[0] = key.a;
        row[1] = static_cast<std::int64_t>(key.op_a);
        row[2] = key.b;
        row[3] = static_cast<std::int64_t>(key.op_b);
        row[4] = static_cast<std::int64_t>(key.join);
        row[5] = key.c;
    }
    return out;
}

// Three finite values per key, row by row; `what` names them in the errors.
std::vector<std::array<double, 3>> finite_triples(const Doubles& given, std::size_t count, const char* name,
                                                  const char* what) {
    const Doubles values = aligned(given);
    check_shape(values, 2, name);
    // The row count must equal the number of keys, because callers index the result by key. With
    // no keys the array must still have shape (0, 3).
    if (static_cast<std::size_t>(values.shape(0)) != count || values.shape(1) != 3) {
        throw std::invalid_argument(std::string(name) + " must have three values per key" + what);
    }
    std::vector<std::array<double, 3>> out(count);
    for (std::size_t k = 0; k < count; ++k) {
        for (std::size_t f = 0; f < 3; ++f) {
            out[k][f] = *values.data(static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(f));
            if (!std::isfinite(out[k][f])) {
                throw std::invalid_argument(std::string(name) + " must be finite");
            }
        }
    }
    return out;
}

// Entry k belongs to key k. The three values keep their column order, the same order in which
// learn_key_centres writes them.
std::vector<Centres> centres_of(const Doubles& centres, std::size_t count) {
    std::vector<Centres> out;
    for (const auto& row : finite_triples(centres, count, "centres", "")) {
        out.push_back(Centres{{row[0], row[1], row[2]}});
    }
    return out;
}

std::vector<Bounds> bounds_of(const Doubles& bounds, std::size_t count) {
    std::vector<Bounds> out;
    for (const auto& row : finite_triples(bounds, count, "bounds", ": lower, upper, fill")) {
        // Equal bounds are allowed: 2, 2 passes and 3, 2 throws. finite_triples has already
        // refused NaN and infinities, so only the order is left to test. The fill value is not
        // compared with the bounds.
        if (!(row[0] <= row[1])) {
            throw std::invalid_argument("bounds must be finite with lower <= upper");
        }
        out.push_back(Bounds{row[0], row[1], row[2]});
    }
    return out;
}

// The rows of a (columns x rows) array as column views.
struct ColumnRows {
    // Points into the array given to column_rows, which must outlive this struct. Column k starts
    // at data + k * n, so with n = 100 column 2 begins at value 200.
    const double* data;
    std::size_t count;
    // Values per column, which is the array's second dimension.
    std::size_t n;
};

// Checks only the dimensionality, not the values, unlike matrix_view. Each caller sets its own
// rule: rank_correlations refuses NaN, while learn_column_bounds passes the values on as they are.
ColumnRows column_rows(const Doubles& columns) {
    check_shape(columns, 2, "columns");
    return {columns.data(), static_cast<std::size_t>(columns.shape(0)), static_cast<std::size_t>(columns.shape(1))};
}

// encoded lists feature indices rather than one flag per feature. It is spread into a mask with
// one entry per column of X, which learn_operand_flags reads next to the matrix.
py::tuple operand_facts(const Doubles& X_given, const Integers& encoded_given) {
    const Doubles X = aligned(X_given);
    const Integers encoded = aligned(encoded_given);
    const RowMajorView view = matrix_view(X);
    check_shape(encoded, 1, "encoded");
    std::vector<bool> is_encoded(view.cols, false);
    for (py::ssize_t k = 0; k < encoded.shape(0); ++k) {
        // The index is checked before it is used to write into the mask. Naming a feature twice
        // just sets the same entry again.
        check_feature(encoded.data()[k], view.cols);
        is_encoded[static_cast<std::size_t>(encoded.data()[k])] = true;
    }
    // Means and flags are computed in one stretch without the lock and come back as a pair. The
    // NumPy arrays are created only afterwards, since making Python objects needs the lock.
    auto [means, flags] = without_interpreter_lock(
        [&](const Checkpoint&) { return std::make_pair(sound_means(view), learn_operand_flags(view, is_encoded)); });
    Doubles mean_array(static_cast<py::ssize_t>(means.size()));
    std::copy(means.begin(), means.end(), mean_array.mutable_data());
    // The flat copy below relies on bits() holding view.cols * operator_count flags, feature by
    // feature, to fill this array exactly.
    Bytes flag_array({static_cast<py::ssize_t>(view.cols), static_cast<py::ssize_t>(operator_count)});
    std::copy(flags.bits().begin(), flags.bits().end(), flag_array.mutable_data());
    return py::make_tuple(mean_array, flag_array);
}

// Learns the centres that derived_columns later takes for the same keys. Both work by position, so
// the keys must be passed in the same order each time.
Doubles learn_key_centres(const Doubles& X_given, const Integers& keys) {
    const Doubles X = aligned(X_given);
    const RowMajorView view = matrix_view(X);
    const std::vector<DerivedKey> parsed = keys_of(keys, view.cols);
    const std::vector<Centres> centres = without_interpreter_lock([&](const Checkpoint& checkpoint) {
        std::vector<Centres> out;
        for (const DerivedKey& key : parsed) {
            // Called once before each key, so the time between two checkpoints is that of a single
            // key over all rows of X.
            checkpoint();
            out.push_back(learn_centres(view, key));
        }
        return out;
    });
    Doubles out({static_cast<py::ssize_t>(parsed.size()), py::ssize_t{3}});
    for (std::size_t k = 0; k < centres.size(); ++k) {
        std::copy(centres[k].values, centres[k].values + 3, out.mutable_data(static_cast<py::ssize_t>(k), 0));
    }
    return out;
}

// Each key fills one row of the result. Centres and bounds are taken as given, not learned from X,
// so columns for new rows can be built with values learned on other rows.
Doubles derived_columns(const Doubles& X_given, const Integers& keys, const Doubles& centres,
                        const std::optional<Doubles>& bounds) {
    const Doubles X = aligned(X_given);
    const RowMajorView view = matrix_view(X);
    const std::vector<DerivedKey> parsed = keys_of(keys, view.cols);
    const std::vector<Centres> parsed_centres = centres_of(centres, parsed.size());
    const bool bounded = bounds.has_value();
    // Left empty when no bounds are given; the loop reads it only if bounded is true.
    const std::vector<Bounds> parsed_bounds = bounded ? bounds_of(*bounds, parsed.size()) : std::vector<Bounds>();
    Doubles out({static_cast<py::ssize_t>(parsed.size()), static_cast<py::ssize_t>(view.rows)});
    // The array is allocated and its raw pointer taken while the lock is still held. The loop then
    // writes plain doubles and touches no Python object.
    double* values = out.mutable_data();
    without_interpreter_lock([&](const Checkpoint& checkpoint) {
        for (std::size_t k = 0; k < parsed.size(); ++k) {
            checkpoint();
            // Keys own separate stretches of view.rows values: with 1000 rows, key 3 writes values
            // 3000 to 3999.
            double* column = values + k * view.rows;
            build_column(view, parsed[k], parsed_centres[k], column);
            // Bounds are applied in place, so the column has to be built first.
            if (bounded) {
                apply_bounds(parsed_bounds[k], column, view.rows);
            }
        }
        // The value is discarded, as the results are already in the output array.
        return 0;
    });
    return out;
}

// Writes lower, upper and fill in the column order that bounds_of reads, so the result can be
// passed to derived_columns as its bounds.
Doubles learn_column_bounds(const Doubles& columns_given) {
    const Doubles columns = aligned(columns_given);
    const ColumnRows rows = column_rows(columns);
    const std::vector<Bounds> bounds = without_interpreter_lock([&](const Checkpoint& checkpoint) {
        std::vector<Bounds> out;
        // Shared by all columns, so that its storage can be reused from one call to the next.
        std::vector<double> scratch;
        for (std::size_t k = 0; k < rows.count; ++k) {
            checkpoint();
            out.push_back(learn_bounds(rows.data + k * rows.n, rows.n, scratch));
        }
        return out;
    });
    Doubles out({static_cast<py::ssize_t>(rows.count), py::ssize_t{3}});
    for (std::size_t k = 0; k < bounds.size(); ++k) {
        double* row = out.mutable_data(static_cast<py::ssize_t>(k), 0);
        row[0] = bounds[k].lower;
        row[1] = bounds[k].upper;
        row[2] = bounds[k].fill;
    }
    return out;
}

Doubles rank_correlations(const Doubles& columns_given, const Doubles& target) {
    const Doubles columns = aligned(columns_given);
    const ColumnRows rows = column_rows(columns);
    // The target needs one value per entry of a column, so its length is compared with the second
    // dimension of columns, not with the number of columns.
    const std::vector<double> y = vector_of(target, rows.n, "target");
    // NaN has no place in an ordering and so cannot be ranked. Infinities can, and are let through
    // here, while the target must be finite throughout.
    for (std::size_t k = 0; k < rows.count * rows.n; ++k) {
        if (std::isnan(rows.data[k])) {
            throw std::invalid_argument("columns must not hold NaN");
        }
    }
    const std::vector<double> rho = without_interpreter_lock([&](const Checkpoint& checkpoint) {
        std::vector<double> out;
        RankScratch scratch;
        for (std::size_t k = 0; k < rows.count; ++k) {
            checkpoint();
            out.push_back(rank_correlation(rows.data + k * rows.n, y.data(), rows.n, scratch));
        }
        return out;
    });
    Doubles out(static_cast<py::ssize_t>(rho.size()));
    std::copy(rho.begin(), rho.end(), out.mutable_data());
    return out;
}

// One residual (or gradient...) per column of a (rows x residuals) array, or a single one.
std::pair<std::vector<double>, std::size_t> residual_columns(const Doubles& given, std::size_t n,
                                                             const std::string& name = "residual") {
    const Doubles residuals = aligned(given);
    // A one-dimensional array counts as a single column, so callers see the same pair of values
    // and column count for shapes (n) and (n, 1).
    if (residuals.ndim() == 1) {
        return {vector_of(residuals, n, name.c_str()), 1};
    }
    check_shape(residuals, 2, name.c_str());
    // At least one column is required, so the count returned is never zero.
    if (static_cast<std::size_t>(residuals.shape(0)) != n || residuals.shape(1) < 1) {
        throw std::invalid_argument(name + " must have one value per row of X");
    }
    const auto count = static_cast<std::size_t>(residuals.shape(1));
    std::vector<double> columns(n * count);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t r = 0; r < count; ++r) {
            const double value = *residuals.data(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(r));
            if (!std::isfinite(value)) {
                throw std::invalid_argument(name + " must be finite");
            }
            // Transposes while copying: the input is row by row, the result column by column, so
            // that each residual is one contiguous run of n values. With n = 3 and two columns,
            // the value at row 1, column 1 lands at 1 * 3 + 1 = 4.
            columns[r * n + i] = value;
        }
    }
    return {std::move(columns), count};
}

// Everything read from Python is parsed before the lock is released, so bad shapes or values raise
// before any screening work starts. The number of residuals travels with the flat vector, which
// does not show its own column count.
DerivedScreen make_screen(const Doubles& X_given, const Doubles& residual, const Bytes& flags) {
    const Doubles X = aligned(X_given);
    const RowMajorView view = matrix_view(X);
    const auto [target, n_residuals] = residual_columns(residual, view.rows);
    OperandFlags parsed = flags_of(flags, view.cols);
    // Built on the lock's far side; optional because the lock release needs a default value.
    return std::move(*without_interpreter_lock([&](const Checkpoint&) {
        return std::optional<DerivedScreen>(std::in_place, view, target, n_residuals, std::move(parsed));
    }));
}

// Gradients and hessians pass through the same reader, so both end up column by column with the
// same number of rows.
BoostedTargets boosted_targets(const Doubles& gradients, const Doubles& hessians, std::size_t rows) {
    auto [g, outputs] = residual_columns(gradients, rows, "gradients");
    auto [h, hessian_outputs] = residual_columns(hessians, rows, "hessians");
    // Only the output counts are compared, as residual_columns has already matched both row
    // counts. One-dimensional gradients therefore go together with (rows x 1) hessians, while two
    // outputs against one throw.
    if (hessian_outputs != outputs) {
        throw std::invalid_argument("hessians must have the shape of gradients");
    }
    return BoostedTargets(std::move(g), std::move(h), rows, outputs);
}

// Differs from make_screen in its targets: a gradient and hessian pair takes the place of the
// residuals. The targets and flags are moved into the screen inside the lambda, so that lambda can
// run only once.
DerivedScreen make_boosted_screen(const Doubles& X_given, const Doubles& gradients, const Doubles& hessians,
                                  const Bytes& flags) {
    const Doubles X = aligned(X_given);
    const RowMajorView view = matrix_view(X);
    BoostedTargets targets = boosted_targets(gradients, hessians, view.rows);
    OperandFlags parsed = flags_of(flags, view.cols);
    return std::move(*without_interpreter_lock([&](const Checkpoint&) {
        return std::optional<DerivedScreen>(std::in_place, view, std::move(targets), std::move(parsed));
    }));
}

// Columns are the second dimension here, unlike in rank_correlations and the output of
// derived_columns, where each column is a row of the array. An array from derived_columns has to
// be transposed before it is passed in.
Doubles boosted_gains(const Doubles& columns_given, const Doubles& gradients, const Doubles& hessians) {
    const Doubles columns = aligned(columns_given);
    const RowMajorView view = matrix_view(columns);
    const BoostedTargets targets = boosted_targets(gradients, hessians, view.rows);
    const std::vector<double> gains = without_interpreter_lock([&](const Checkpoint& checkpoint) {
        std::vector<double> out;
        // A buffer for one column at a time. In a row-major view the neighbours within a column
        // lie view.cols values apart, while gain() takes a pointer to a contiguous column.
        std::vector<double> column(view.rows);
        BoostedTargets::Scratch scratch;
        for (std::size_t j = 0; j < view.cols; ++j) {
            checkpoint();
            for (std::size_t i = 0; i < view.rows; ++i) {
                column[i] = view.at(i, j);
            }
            out.push_back(targets.gain(column.data(), scratch));
        }
        return out;
    });
    Doubles out(static_cast<py::ssize_t>(gains.size()));
    std::copy(gains.begin(), gains.end(), out.mutable_data());
    return out;
}

// Entry k of the result is the number of candidates for unit k. The units are checked against the
// screen's own feature count, since no X is passed here.
Integers candidate_counts(const DerivedScreen& screen, const Integers& units) {
    const std::vector<SearchUnit> parsed = units_of(units, screen.n_features());
    Integers out(static_cast<py::ssize_t>(parsed.size()));
    std::int64_t* counts = out.mutable_data();
    without_interpreter_lock([&](const Checkpoint& checkpoint) {
        for (std::size_t k = 0; k < parsed.size(); ++k) {
            // Runs the checkpoint at units 0, 4096, 8192 and so on, instead of before every unit
            // as the column loops above do.
            if (k % 4096 == 0) {
                checkpoint();
            }
            counts[k] = screen.candidate_count(parsed[k]);
        }
        return 0;
    });
    return out;
}

// Parses the units, lets the screen score them and unpacks its best candidates into arrays.
// first_ordinal, max_scored and keep go to score() unchanged.
py::tuple screen_units(const DerivedScreen& screen, const Integers& units, std::int64_t first_ordinal,
                       std::int64_t max_scored, std::size_t keep) {
    const std::vector<SearchUnit> parsed = units_of(units, screen.n_features());
    const ScreenResult result = without_interpreter_lock([&](const Checkpoint& checkpoint) {
        // The checkpoint is handed on because the whole loop over candidates runs inside score().
        return screen.score(parsed, first_ordinal, max_scored, keep, checkpoint);
    });
    std::vector<DerivedKey> keys;
    Doubles scores(static_cast<py::ssize_t>(result.best.size()));
    Integers ordinals(static_cast<py::ssize_t>(result.best.size()));
    // The order of result.best is kept, so row k of the keys, scores and ordinals describes the
    // same candidate.
    for (std::size_t k = 0; k < result.best.size(); ++k) {
        keys.push_back(result.best[k].key);
        scores.mutable_data()[k] = result.best[k].score;
        ordinals.mutable_data()[k] = result.best[k].ordinal;
    }
    // The count of scored candidates is returned separately, as the arrays cover only those in
    // result.best.
    return py::make_tuple(key_rows(keys), scores, ordinals, result.scored);
}

}  // namespace

// The argument names listed for each function are its Python keywords and must follow the order of
// the C++ parameters. The None default for bounds arrives in derived_columns as an empty optional.
void bind_derived(py::module_& m) {
    def_reading(m, "operand_facts", &operand_facts, py::arg("X"), py::arg("encoded"),
                "The sound double-precision column means of X and, per feature and operator, the flags\n"
                "1 (the operator applies) and 2 (the operand keeps one sign).");
    def_reading(m, "learn_centres", &learn_key_centres, py::arg("X"), py::arg("keys"),
                "Per key, the means over X's rows of a product's operands (zeros otherwise).");
    def_reading(m, "derived_columns", &derived_columns, py::arg("X"), py::arg("keys"), py::arg("centres"),
                py::arg("bounds") = py::none(),
                "The columns of the keys over X's rows (keys x rows), within their bounds if given.");
    def_reading(m, "learn_bounds", &learn_column_bounds, py::arg("columns"),
                "Per row of columns: the 0.5 and 99.5 percentiles of its finite values and the mean of\n"
                "the clipped ones.");
    def_reading(m, "rank_correlations", &rank_correlations, py::arg("columns"), py::arg("target"),
                "Spearman's rank correlation of each row of columns with the target, in double precision.");
    def_reading(m, "boosted_gains", &boosted_gains, py::arg("columns"), py::arg("gradients"), py::arg("hessians"),
                "Per column of columns (rows x columns): the loss reduction, as a share of what the predictions\n"
                "leave, of a Newton step on its quantile bins fitted on one half of the rows (by parity) and\n"
                "judged on the other, both ways; gradients and hessians (rows, or rows x outputs) of the loss.");
    py::class_<DerivedScreen> screen(m, "DerivedScreen");
    // The constructor's argument names appear twice, in read_arguments and as py::arg, so a change
    // to make_screen's parameters has to be made in both lists.
    screen
        .def(py::init(read_arguments("DerivedScreen", {"X", "residual", "flags"}, &make_screen)), py::arg("X"),
             py::arg("residual"), py::arg("flags"))
        .def_property_readonly("n_samples", &DerivedScreen::n_samples)
        .def_property_readonly("n_features", &DerivedScreen::n_features);
    // Bound on the class, so the leading DerivedScreen parameter is the Python self and is not
    // among the named arguments.
    def_reading(screen, "candidate_counts", &candidate_counts, py::arg("units"));
    def_reading(screen, "score", &screen_units, py::arg("units"), py::arg("first_ordinal"), py::arg("max_scored"),
                py::arg("keep"));
    // A module function that returns the same class as the DerivedScreen constructor, so
    // candidate_counts and score work on either kind of screen.
    def_reading(m, "boosted_screen", &make_boosted_screen, py::arg("X"), py::arg("gradients"), py::arg("hessians"),
                py::arg("flags"),
                "A DerivedScreen that scores each candidate by its boosted gain (see boosted_gains) less the\n"
                "sum of its members' alone (those above zero).");
}

}  // namespace korvan
