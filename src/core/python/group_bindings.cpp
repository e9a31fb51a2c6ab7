// Python face of the category groups' columns: NumPy arrays in, NumPy arrays
// out, checked under the interpreter lock; the columns are built without it.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "arguments.h"
#include "bindings.h"
#include "groups.h"
#include "numpy_arrays.h"
#include "without_lock.h"

namespace py = pybind11;

namespace korvan {

namespace {

using Folds = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using Table = std::tuple<Integers, Doubles, double, Integers, Doubles>;

// The tables of apply_group_tables, as learn_group_tables gave them.
struct GroupTables : SelfReading {
    // Table k belongs to candidate k of the same call, and applied_columns refuses a list of any
    // other length.
    std::vector<Table> tables;

    static constexpr auto signature = py::detail::make_caster<std::vector<Table>>::name;

    // The caster runs with conversion on, so it checks only that the object has the form of a list
    // of five-part tables. What the tables hold is checked later by table_of, because some of its
    // rules depend on the candidate's statistic.
    static GroupTables read(py::handle item, const ArgumentName& name) {
        py::detail::make_caster<std::vector<Table>> caster;
        if (!caster.load(item, /*convert=*/true)) {
            refuse_argument(name, "a list of the tables learn_group_tables gives", type_of(item));
        }
        GroupTables out;
        // The vector is moved out of the caster, so the arrays themselves are not copied here.
        out.tables = py::detail::cast_op<std::vector<Table>&&>(std::move(caster));
        return out;
    }
};

// Columns of a candidate array: statistic, group, second, feature, output.
constexpr py::ssize_t candidate_fields = 5;

// Needs at least one dimension, so callers run check_shape first and the caller of the binding
// gets that message, not an index error.
std::size_t rows_of(const py::array& array) {
    return static_cast<std::size_t>(array.shape(0));
}

// The arguments of one call, checked; the arrays are held so that the views stay valid.
struct GroupInputs {
    Integers codes_array, levels_array;
    Doubles X, targets;
    // Points into codes_array and levels_array, so it is valid only while this object holds those
    // two arrays.
    CodesView codes;
    std::vector<GroupCandidate> candidates;

    // Without targets (columns from learned tables) a target mean's output only names it.
    GroupInputs(const Integers& codes_given, const Integers& levels_given, const Integers& candidates_given,
                const Doubles& X_given, const std::optional<Doubles>& targets_given, bool targets_read = true)
        : codes_array(aligned(codes_given)), levels_array(aligned(levels_given)), X(aligned(X_given)) {
        check_shape(codes_array, 2, "codes");
        check_shape(levels_array, 1, "levels");
        check_shape(X, 2, "X");
        check_shape(candidates_given, 2, "candidates");
        const std::size_t n = rows_of(codes_array);
        // Rows and categories are numbered in 32 bits.
        if (n == 0 || n >= (std::size_t{1} << 31)) {
            throw std::invalid_argument("codes must have between 1 and 2**31 - 1 rows");
        }
        // May be zero. The loop over the codes then runs no steps, so its remainder by cols is
        // never taken with a zero divisor.
        const auto cols = static_cast<std::size_t>(codes_array.shape(1));
        if (rows_of(levels_array) != cols) {
            throw std::invalid_argument("levels must have one value per column of codes");
        }
        if (rows_of(X) != n) {
            throw std::invalid_argument("X must have one row per row of codes");
        }
        const std::int64_t* levels = levels_array.data();
        // The levels are checked before the codes because each code is compared with the level of
        // its column. The upper bound of 2**31 still leaves the largest code, 2**31 - 1, within a
        // signed 32-bit integer.
        for (std::size_t g = 0; g < cols; ++g) {
            if (levels[g] < 1 || levels[g] > (std::int64_t{1} << 31)) {
                throw std::invalid_argument("levels must be between 1 and 2**31");
            }
        }
        const std::int64_t* data = codes_array.data();
        // The codes are row-major, so k % cols is the column: with 3 columns, k = 7 is row 2,
        // column 1, and is compared with levels[1].
        for (std::size_t k = 0; k < n * cols; ++k) {
            if (data[k] < 0 || data[k] >= levels[k % cols]) {
                throw std::invalid_argument("codes must lie in [0, levels) of their column");
            }
        }
        // NaN would also break the ordering that ranks depend on, since it compares false with
        // every number.
        for (std::size_t k = 0; k < rows_of(X) * static_cast<std::size_t>(X.shape(1)); ++k) {
            if (!std::isfinite(X.data()[k])) {
                throw std::invalid_argument("X must be finite");
            }
        }
        // The bound on a candidate's output index. When targets are read but none are given it
        // stays 0, so a target mean is refused. When columns come from learned tables it is 2**31,
        // so an output of 4, say, is accepted with no targets at hand.
        std::size_t outputs = targets_read ? 0 : std::size_t{1} << 31;
        if (targets_given) {
            // Kept as a member, since values_of gathers target columns from it after the
            // constructor has returned.
            targets = aligned(*targets_given);
            check_shape(targets, 2, "targets");
            if (rows_of(targets) != n) {
                throw std::invalid_argument("targets must have one row per row of codes");
            }
            outputs = static_cast<std::size_t>(targets.shape(1));
            for (std::size_t k = 0; k < n * outputs; ++k) {
                if (!std::isfinite(targets.data()[k])) {
                    throw std::invalid_argument("targets must be finite");
                }
            }
        }
        codes = CodesView{data, levels, n, cols};
        parse_candidates(aligned(candidates_given), cols, static_cast<std::size_t>(X.shape(1)), outputs);
    }

    // Turns each row of five integers into a GroupCandidate, in order, and throws at the first row
    // that breaks a rule. The position of a candidate in the vector is also its row in the output
    // array and its place in the list of tables.
    void parse_candidates(const Integers& given, std::size_t groups, std::size_t features, std::size_t outputs) {
        if (given.shape(1) != candidate_fields) {
            throw std::invalid_argument("candidates must have five columns: statistic, group, second, feature, output");
        }
        for (py::ssize_t k = 0; k < given.shape(0); ++k) {
            // A pointer to the whole row: the array is C-contiguous and has exactly five columns
            // by the check above, so row[0] to row[4] can be read directly.
            const std::int64_t* row = given.data(k, 0);
            if (row[0] < 0 || static_cast<std::size_t>(row[0]) >= group_statistic_count) {
                throw std::invalid_argument("statistic code out of range");
            }
            // Any negative second, feature or output becomes -1, meaning none, so that later code
            // has one value to test. A row (s, 0, -7, 2, -3) gives group 0, second -1, feature 2,
            // output -1. The group is kept as given, so a negative one is refused below.
            const GroupCandidate candidate{static_cast<GroupStatistic>(row[0]), row[1], row[2] < 0 ? -1 : row[2],
                                           row[3] < 0 ? -1 : row[3], row[4] < 0 ? -1 : row[4]};
            // The sign is tested before the cast, because a negative index would wrap to a huge
            // unsigned number.
            const auto within = [](std::int64_t index, std::size_t count) {
                return index >= 0 && static_cast<std::uint64_t>(index) < count;
            };
            if (!within(candidate.group, groups) || (candidate.second >= 0 && !within(candidate.second, groups)) ||
                candidate.second == candidate.group) {
                throw std::invalid_argument("a candidate's groups must be distinct columns of codes");
            }
            const bool over_feature = candidate.statistic == GroupStatistic::Mean ||
                                      candidate.statistic == GroupStatistic::Deviation ||
                                      candidate.statistic == GroupStatistic::Rank;
            if (over_feature != within(candidate.feature, features) || (over_feature && candidate.second >= 0)) {
                throw std::invalid_argument(
                    "a mean, deviation or rank takes one group and a feature of X; "
                    "other statistics take no feature");
            }
            const bool over_target = candidate.statistic == GroupStatistic::TargetMean;
            if (over_target != within(candidate.output, outputs)) {
                throw std::invalid_argument("a target mean takes an output of targets; other statistics take none");
            }
            candidates.push_back(candidate);
        }
    }

    // The values a candidate is learned over: its feature, its target output, or none (empty).
    // Each column is gathered from its row-major array once per call, however many candidates read it.
    const std::vector<double>& values_of(const GroupCandidate& candidate) {
        // Static because the function returns a reference, which must outlive the call.
        static const std::vector<double> none;
        if (candidate.feature >= 0) {
            return gathered(features_, X, candidate.feature);
        }
        // Targets that were not given leave a default-constructed array of one dimension, so the
        // test for two dimensions tells whether there are any. A target mean applied from a
        // learned table therefore gets the empty vector.
        if (candidate.output >= 0 && targets.ndim() == 2) {
            return gathered(outputs_, targets, candidate.output);
        }
        return none;
    }

    // Allocates the output without filling it: row k holds candidate k, starting at element k *
    // codes.rows. It creates a Python object, so it is called while the interpreter lock is held.
    Doubles columns() const {
        return Doubles({static_cast<py::ssize_t>(candidates.size()), static_cast<py::ssize_t>(codes.rows)});
    }

private:
    // One slot per column of X and of targets, filled on first use. Nothing guards the filling, so
    // a GroupInputs serves one thread at a time.
    std::vector<std::vector<double>> features_, outputs_;

    // Returns a reference into the cache that lasts as long as this object. It reads only the
    // array's memory and shape, which lets the loops call it without the interpreter lock.
    const std::vector<double>& gathered(std::vector<std::vector<double>>& kept, const Doubles& matrix,
                                        std::int64_t column) {
        const auto stride = static_cast<std::size_t>(matrix.shape(1));
        // Creates the slots on the first call. Later calls ask for the same size and change
        // nothing, so references handed out earlier stay valid.
        kept.resize(stride);
        std::vector<double>& values = kept[static_cast<std::size_t>(column)];
        // Empty can stand for not yet gathered because there is at least one row, so a filled
        // column is never empty.
        if (values.empty()) {
            values.resize(codes.rows);
            for (std::size_t i = 0; i < codes.rows; ++i) {
                // With a stride of 4, column 2 of row 3 is element 3 * 4 + 2 = 14.
                values[i] = matrix.data()[i * stride + static_cast<std::size_t>(column)];
            }
        }
        return values;
    }
};

// The finiteness test comes as well as the sign test because NaN would pass a comparison with zero
// alone.
double checked_weight(double prior_weight) {
    if (!std::isfinite(prior_weight) || prior_weight <= 0.0) {
        throw std::invalid_argument("prior_weight must be finite and positive");
    }
    return prior_weight;
}

// A missing prior is accepted and passed on as missing: the target mean is then blended with the
// mean of the rows instead.
void checked_prior(std::optional<double> prior) {
    if (prior && !std::isfinite(*prior)) {
        throw std::invalid_argument("prior must be finite");
    }
}

// Does everything that touches Python objects first: checks the arguments, copies the folds and
// allocates the result. The loop without the lock then works on plain memory and writes each
// candidate's column into its own row.
Doubles training_columns(const Integers& codes, const Integers& levels, const Integers& candidates, const Doubles& X,
                         const std::optional<Doubles>& targets, const std::optional<Folds>& folds_given,
                         double prior_weight, std::optional<double> prior) {
    GroupInputs inputs(codes, levels, candidates, X, targets);
    checked_weight(prior_weight);
    checked_prior(prior);
    // With no folds given, every row stays in fold 0 and the count stays 1.
    std::vector<std::int32_t> fold(inputs.codes.rows, 0);
    std::size_t folds = 1;
    if (folds_given) {
        const Folds folds_array = aligned(*folds_given);
        check_shape(folds_array, 1, "folds");
        if (rows_of(folds_array) != inputs.codes.rows) {
            throw std::invalid_argument("folds must have one value per row of codes");
        }
        for (std::size_t i = 0; i < inputs.codes.rows; ++i) {
            fold[i] = folds_array.data()[i];
            // The lower bound matters for the kernel and for the count below, where a negative
            // fold would turn into a huge unsigned number.
            if (fold[i] < 0 || fold[i] >= 1 << 16) {
                throw std::invalid_argument("folds must lie in [0, 65536)");
            }
            // The count is the highest fold plus one, not the number of distinct folds: folds 0,
            // 2, 2 give 3, and fold 1 has no rows.
            folds = std::max(folds, static_cast<std::size_t>(fold[i]) + 1);
        }
    }
    Doubles out = inputs.columns();
    // Taken before the lock is released. The local array keeps the memory alive until the loop has
    // finished.
    double* data = out.mutable_data();
    without_interpreter_lock([&](const Checkpoint& checkpoint) {
        // A feature's order serves every rank over it in the call.
        std::vector<std::vector<std::uint32_t>> orders(static_cast<std::size_t>(inputs.X.shape(1)));
        for (std::size_t k = 0; k < inputs.candidates.size(); ++k) {
            checkpoint();
            const GroupCandidate& candidate = inputs.candidates[k];
            const std::vector<double>& values = inputs.values_of(candidate);
            // Stays null for statistics other than a rank.
            const std::uint32_t* order = nullptr;
            if (candidate.statistic == GroupStatistic::Rank) {
                std::vector<std::uint32_t>& kept = orders[static_cast<std::size_t>(candidate.feature)];
                // As with gathered columns, empty means not yet sorted. Two ranks over feature 3
                // within different groups sort it once and share the order.
                if (kept.empty()) {
                    kept = ascending_order(values.data(), values.size());
                }
                order = kept.data();
            }
            training_group_column(inputs.codes, candidate, values.data(), order, fold.data(), folds, prior_weight,
                                  prior, data + k * inputs.codes.rows);
        }
        return 0;
    });
    return out;
}

// Copies into a new NumPy array, so the result does not depend on the vector's lifetime. It must
// run with the interpreter lock held.
template <class Value>
py::array_t<Value> array_of(const std::vector<Value>& values) {
    py::array_t<Value> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// Learns the tables as plain C++ vectors without the lock and converts them to NumPy arrays only
// after the lock is held again.
std::vector<Table> learn_tables(const Integers& codes, const Integers& levels, const Integers& candidates,
                                const Doubles& X, const std::optional<Doubles>& targets, double prior_weight,
                                std::optional<double> prior) {
    GroupInputs inputs(codes, levels, candidates, X, targets);
    checked_weight(prior_weight);
    checked_prior(prior);
    const std::vector<GroupTable> tables = without_interpreter_lock([&](const Checkpoint& checkpoint) {
        std::vector<GroupTable> out;
        for (const GroupCandidate& candidate : inputs.candidates) {
            checkpoint();
            out.push_back(
                learn_group_table(inputs.codes, candidate, inputs.values_of(candidate).data(), prior_weight, prior));
        }
        return out;
    });
    std::vector<Table> out;
    for (const GroupTable& table : tables) {
        // This order is the one table_of reads by position. Changing it would also make tables
        // that were pickled earlier unreadable.
        out.emplace_back(array_of(table.keys), array_of(table.values), table.unseen, array_of(table.offsets),
                         array_of(table.sorted));
    }
    return out;
}

// A table as learn_tables gave it, checked: a pickled estimator may have been altered.
GroupTable table_of(const Table& given, const GroupCandidate& candidate) {
    const Integers keys = aligned(std::get<0>(given)), offsets = aligned(std::get<3>(given));
    const Doubles values = aligned(std::get<1>(given)), sorted = aligned(std::get<4>(given));
    const double unseen = std::get<2>(given);
    // Copies the arrays into vectors, so the loop without the lock uses no Python memory and later
    // changes to the caller's arrays cannot undo the checks below.
    GroupTable table{{keys.data(), keys.data() + keys.size()},
                     {values.data(), values.data() + values.size()},
                     unseen,
                     {offsets.data(), offsets.data() + offsets.size()},
                     {sorted.data(), sorted.data() + sorted.size()}};
    // Keys must be strictly ascending: sorted, with no two neighbours equal. Keys 2, 5, 9 pass,
    // while 2, 5, 5 fail on the repeated 5.
    bool sound = table.values.size() == table.keys.size() && std::isfinite(table.unseen) &&
                 std::is_sorted(table.keys.begin(), table.keys.end()) &&
                 std::adjacent_find(table.keys.begin(), table.keys.end()) == table.keys.end();
    for (const double value : table.values) {
        sound = sound && std::isfinite(value);
    }
    if (candidate.statistic == GroupStatistic::Rank) {
        // Group g owns the part of sorted from offsets[g] up to offsets[g + 1], so two keys need
        // three offsets, such as 0, 3, 5 with five sorted values. The size is compared first
        // because front and back need a vector that is not empty.
        sound = sound && table.offsets.size() == table.keys.size() + 1 && table.offsets.front() == 0 &&
                table.offsets.back() == static_cast<std::int64_t>(table.sorted.size());
        for (std::size_t g = 0; sound && g < table.keys.size(); ++g) {
            sound =
                table.offsets[g] < table.offsets[g + 1] &&
                std::is_sorted(table.sorted.begin() + table.offsets[g], table.sorted.begin() + table.offsets[g + 1]);
        }
    }
    if (!sound) {
        throw std::invalid_argument("a group table is not one that learn_group_tables gave");
    }
    return table;
}

// Takes no targets, weight or prior, since their effect is already in the tables' values. The
// candidates are parsed before the tables, because table_of needs each candidate's statistic.
Doubles applied_columns(const Integers& codes, const Integers& levels, const Integers& candidates, const Doubles& X,
                        const GroupTables& given) {
    const std::vector<Table>& given_tables = given.tables;
    GroupInputs inputs(codes, levels, candidates, X, std::nullopt, false);
    if (given_tables.size() != inputs.candidates.size()) {
        throw std::invalid_argument("tables must hold one table per candidate");
    }
    std::vector<GroupTable> tables;
    for (std::size_t k = 0; k < given_tables.size(); ++k) {
        tables.push_back(table_of(given_tables[k], inputs.candidates[k]));
    }
    Doubles out = inputs.columns();
    double* data = out.mutable_data();
    without_interpreter_lock([&](const Checkpoint& checkpoint) {
        for (std::size_t k = 0; k < inputs.candidates.size(); ++k) {
            checkpoint();
            // Empty for a target mean, whose column comes from the codes and the table.
            const std::vector<double>& feature = inputs.values_of(inputs.candidates[k]);
            group_column(inputs.codes, inputs.candidates[k], tables[k], feature.data(), data + k * inputs.codes.rows);
        }
        return 0;
    });
    return out;
}

}  // namespace

// The argument names are matched to the functions' parameters by position, so both must be kept in
// the same order. group_columns and learn_group_tables share the default weight, so training
// columns and learned tables blend alike when the caller names none.
void bind_groups(py::module_& m) {
    def_reading(m, "group_columns", &training_columns, py::arg("codes"), py::arg("levels"), py::arg("candidates"),
                py::arg("X"), py::arg("targets") = py::none(), py::arg("folds") = py::none(),
                py::arg("prior_weight") = 10.0, py::arg("prior") = py::none(),
                "The candidates' columns over the training rows of codes (candidates x rows): a target\n"
                "mean from the other folds' rows (blended with prior, or else with their mean), the rest\n"
                "from the tables the rows learn.");
    def_reading(m, "learn_group_tables", &learn_tables, py::arg("codes"), py::arg("levels"), py::arg("candidates"),
                py::arg("X"), py::arg("targets") = py::none(), py::arg("prior_weight") = 10.0,
                py::arg("prior") = py::none(),
                "Per candidate, its table over the rows of codes: (keys, values, unseen, offsets, sorted); a\n"
                "target mean is blended with prior, or else with the mean of the rows.");
    def_reading(m, "apply_group_tables", &applied_columns, py::arg("codes"), py::arg("levels"), py::arg("candidates"),
                py::arg("X"), py::arg("tables"),
                "The candidates' columns over the rows of codes from their learned tables (candidates x rows).");
}

}  // namespace korvan
