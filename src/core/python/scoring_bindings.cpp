// Python face of the scoring functions: argument reading and validation
// under the interpreter lock, numeric work without it, results as new lists.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "arguments.h"
#include "array_input.h"
#include "bindings.h"
#include "buffers.h"
#include "combos.h"
#include "float_lists.h"
#include "pickling.h"
#include "reading.h"
#include "scoring.h"
#include "without_lock.h"

namespace py = pybind11;

namespace korvan {

namespace {

using FloatLists = py::typing::List<py::typing::List<float>>;

// An index of a combination at position at. pack_combos reads without a
// feature bound and packs what fits 64 bits; with a bound, an int beyond
// 64 bits is beyond the bound too (nullopt).
std::optional<std::int64_t> read_combo_index(py::handle item, const ComboValues& combos, bool bounded,
                                             const ElementAt& at) {
    const std::optional<std::int64_t> index = read_index_element(item, combos.name, ComboValues::expected, at);
    if (!index && !bounded) {
        refuse_argument(combos.name, ComboValues::expected, out_of_range<std::int64_t>(integer_of(item).value()), at);
    }
    return index;
}

std::int64_t checked_index(std::optional<std::int64_t> index, std::optional<std::uint64_t> n_features) {
    if (n_features && (!index || *index < 0 || static_cast<std::uint64_t>(*index) >= *n_features)) {
        throw std::invalid_argument("combo index out of feature bounds");
    }
    return *index;
}

// A 2-D integer array holds one combination per row, all of one length.
PackedCombos read_combos(const NumericArray& array, const ComboValues& combos,
                         std::optional<std::uint64_t> n_features) {
    const std::size_t count = array.extent(0);
    const std::size_t length = array.extent(1);
    if (n_features && count > 0 && length == 0) {
        throw std::invalid_argument("combination entries must be non-empty");
    }
    PackedCombos out;
    out.indices.reserve(array.size());
    for_each_int64(
        array, [&](std::optional<std::int64_t> index) { out.indices.push_back(checked_index(index, n_features)); },
        [&](std::size_t k, py::handle item) {
            return read_combo_index(item, combos, n_features.has_value(), ElementAt::element(k / length, k % length));
        });
    out.offsets.reserve(count + 1);
    for (std::size_t row = 1; row <= count; ++row) {
        out.offsets.push_back(row * length);
    }
    return out;
}

// Combination list reading. Without a feature bound (pack_combos) only the
// conversion is checked: empty, negative and huge indices pass through.
PackedCombos read_combos(const ComboValues& combos, std::optional<std::uint64_t> n_features) {
    NumericArray array;
    if (array.view(combos.items, 2)) {
        return read_combos(array, combos, n_features);
    }
    PackedCombos out;
    const std::size_t count = py::len(combos.items);
    reserve_claimed(out.offsets, count);
    for (std::size_t k = 0; k < count; ++k) {
        check_signals();
        // Constructing a py::sequence raises the TypeError for a non-sequence.
        const py::sequence combo = combos.items[k];
        const std::size_t length = py::len(combo);
        if (n_features && length == 0) {
            throw std::invalid_argument("combination entries must be non-empty");
        }
        for (std::size_t j = 0; j < length; ++j) {
            const std::optional<std::int64_t> index =
                read_combo_index(combo[j], combos, n_features.has_value(), ElementAt::element(k, j));
            out.indices.push_back(checked_index(index, n_features));
        }
        out.offsets.push_back(out.indices.size());
    }
    return out;
}

MetricId metric_from_name(std::string name) {
    // Only ASCII letters change case; any other text must match as it is.
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (name == "pearson") {
        return MetricId::Pearson;
    }
    if (name == "spearman") {
        return MetricId::Spearman;
    }
    if (name == "mutual_info") {
        return MetricId::MutualInfo;
    }
    if (name == "r2") {
        return MetricId::R2;
    }
    throw std::invalid_argument("unknown metric name: " + name);
}

// metric_ids as passed: None or a sequence of ints and metric names, read by
// read_metric_ids with the messages of its own.
struct MetricIds : SelfReading {
    py::object ids;
    ArgumentName name{};

    static constexpr auto signature = py::detail::const_name("object");

    static MetricIds read(py::handle item, const ArgumentName& name) {
        MetricIds out;
        out.ids = py::reinterpret_borrow<py::object>(item);
        out.name = name;
        return out;
    }
};

std::vector<MetricId> read_metric_ids(const MetricIds& metric_ids) {
    if (metric_ids.ids.is_none()) {
        return {MetricId::Pearson, MetricId::Spearman, MetricId::MutualInfo, MetricId::R2};
    }
    const py::sequence items = metric_ids.ids;
    const std::size_t count = py::len(items);
    std::vector<MetricId> out;
    reserve_claimed(out, count);
    for (std::size_t k = 0; k < count; ++k) {
        const py::object item = items[k];
        // Ints include bool and every int subclass; MetricId members are not
        // ints. An int beyond 32 bits is beyond [0, 3] too.
        if (PyLong_Check(item.ptr())) {
            const std::optional<std::int32_t> id = fitting<std::int32_t>(py::reinterpret_borrow<py::int_>(item));
            if (!id || *id < 0 || *id > 3) {
                throw std::invalid_argument("metric id must be in [0, 3]");
            }
            out.push_back(static_cast<MetricId>(*id));
        } else if (PyUnicode_Check(item.ptr())) {
            out.push_back(metric_from_name(
                read_text(item, metric_ids.name, "None or a sequence of int and str", ElementAt::element(k))));
        } else {
            throw std::invalid_argument("metric id must be an int or str");
        }
    }
    return out;
}

py::typing::Tuple<py::typing::List<int>, py::typing::List<int>> pack_combos(const ComboValues& combos) {
    const PackedCombos packed = read_combos(combos, std::nullopt);
    py::list indices(packed.indices.size());
    for (std::size_t k = 0; k < packed.indices.size(); ++k) {
        PyList_SET_ITEM(indices.ptr(), static_cast<Py_ssize_t>(k), py::int_(packed.indices[k]).release().ptr());
    }
    py::list offsets(packed.offsets.size());
    for (std::size_t k = 0; k < packed.offsets.size(); ++k) {
        const auto offset = static_cast<std::int64_t>(packed.offsets[k]);
        PyList_SET_ITEM(offsets.ptr(), static_cast<Py_ssize_t>(k), py::int_(offset).release().ptr());
    }
    return py::make_tuple(indices, offsets);
}

// Given means centre the columns as a sample's own means would: rows held out
// from a fit get the columns of the fitted rows' centring. Without them the
// columns are centred by the means of X.
std::optional<std::vector<real_t>> read_means(const std::optional<FloatValues>& given, const Matrix& X) {
    if (!given) {
        return std::nullopt;
    }
    std::vector<real_t> means = read_finite_values(*given, "means must be finite");
    if (means.size() != X.n_features) {
        throw std::invalid_argument("means must have one value per feature of X");
    }
    return means;
}

FloatLists interaction_matrix(const FloatRows& X_rows, const ComboValues& combos,
                              const std::optional<FloatValues>& given_means) {
    const Matrix X = read_dense_matrix(X_rows);
    const PackedCombos packed = read_combos(combos, X.n_features);
    const std::optional<std::vector<real_t>> means = read_means(given_means, X);
    const std::vector<real_t> columns = without_interpreter_lock([&](const Checkpoint& checkpoint) {
        return interaction_columns(X, packed, means ? &*means : nullptr, checkpoint);
    });
    return float_rows(columns.data(), packed.size(), X.n_samples);
}

FloatLists score_combos_buffer(const Matrix& X, const Vector& y, const ComboValues& combos, const MetricIds& metric_ids,
                               int mi_bins) {
    if (X.n_samples != y.values.size()) {
        throw std::invalid_argument("X and y must have the same number of samples");
    }
    const PackedCombos packed = read_combos(combos, X.n_features);
    std::vector<MetricId> metrics = read_metric_ids(metric_ids);

    const std::size_t metric_count = metrics.size();
    // Every input is converted: X and y are read in place from here on and no
    // Python object is touched, so the target's preparation runs beside other
    // threads too.
    const std::vector<real_t> results = without_interpreter_lock([&](const Checkpoint& checkpoint) {
        const ComboScorer scorer(X, y, std::move(metrics), mi_bins);
        return scorer.score(packed, checkpoint);
    });
    return float_rows(results.data(), packed.size(), metric_count);
}

}  // namespace

void bind_scoring(py::module_& m) {
    py::enum_<MetricId>(m, "MetricId")
        .value("Pearson", MetricId::Pearson)
        .value("Spearman", MetricId::Spearman)
        .value("MutualInfo", MetricId::MutualInfo)
        .value("R2", MetricId::R2)
        .export_values();
    canonical_members<MetricId>(m.attr("MetricId"));
    def_reading(m, "pack_combos", &pack_combos, py::arg("combos"), py::pos_only(),
                "Pack combos into flat native index and offset lists.");
    def_reading(m, "interaction_matrix", &interaction_matrix, py::arg("X"), py::arg("combos"),
                py::arg("means") = py::none(),
                "Interaction columns of X, one list per combination: a single index gives the raw\n"
                "column, two or more the product of the features centred by means (default: the\n"
                "column means of X; one finite value per feature, rounded to float32).");
    def_reading(m, "score_combos_buffer", &score_combos_buffer, py::arg("X"), py::arg("y"), py::arg("combos"),
                py::arg("metric_ids") = py::none(), py::arg("mi_bins") = static_cast<int>(kMaxMutualInfoBins),
                "Compute metrics directly from KORVAN native fp32 buffers.");
}

}  // namespace korvan
