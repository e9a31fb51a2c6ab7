// Python class NativeReportTable.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "arguments.h"
#include "bindings.h"
#include "index_argument.h"
#include "pickling.h"
#include "report_table.h"
#include "single_precision.h"

namespace py = pybind11;

namespace korvan {

namespace {

// The Python class's value: the native rows, and beside them each row's
// params, the caller's object, kept alive by the table.
struct ReportTableObject {
    NativeReportTable table;
    std::vector<py::object> params;

    void append(ReportRow row, py::object row_params) {
        params.push_back(std::move(row_params));
        try {
            table.append(std::move(row));
        } catch (...) {
            params.pop_back();
            throw;
        }
    }

    const py::object& params_of(std::size_t i) const {
        table.row(i);  // the bounds check
        return params[i];
    }

    // Sets every row's params to None (breaks reference cycles through them).
    // Each old value is released after its row is done with: releasing it may
    // run Python code that appends to this table.
    void clear_params() {
        for (std::size_t i = 0; i < params.size(); ++i) {
            const py::object released = std::exchange(params[i], py::none());
        }
    }
};

using ReportTableClass = py::class_<ReportTableObject>;

// The ten fields of a row as append converts them, in append's order.
using RowFields =
    std::tuple<std::vector<std::int64_t>, std::vector<std::string>, std::vector<std::string>, std::vector<double>,
               std::vector<std::string>, std::vector<double>, std::string, std::string, py::object, std::string>;

// A list argument of append: any sequence but a str or bytes, or a set,
// generator, dictionary view, map or zip object, consumed first (the lists
// pybind11 converts), each element an int, a float or a str.
template <class Element>
struct Collected : SelfReading {
    std::vector<Element> values;

    static constexpr auto signature = py::detail::make_caster<std::vector<Element>>::name;

    static const char* expected() {
        if constexpr (std::is_same_v<Element, std::int64_t>) {
            return "a sequence of int";
        } else if constexpr (std::is_same_v<Element, double>) {
            return "a sequence of float";
        } else {
            return "a sequence of str";
        }
    }

    static Element element(py::handle item, const ArgumentName& name, std::size_t k) {
        const ElementAt at = ElementAt::element(k);
        if constexpr (std::is_same_v<Element, std::int64_t>) {
            return read_integer<std::int64_t>(item, name, expected(), at);
        } else if constexpr (std::is_same_v<Element, double>) {
            double value = 0.0;
            if (!read_float(item, value)) {
                refuse_argument(name, expected(), type_of(item), at);
            }
            return value;
        } else {
            return read_text(item, name, expected(), at);
        }
    }

    static Collected read(py::handle item, const ArgumentName& name) {
        if (!py::detail::object_is_convertible_to_std_vector(item)) {
            refuse_argument(name, expected(), type_of(item));
        }
        const py::sequence items = PySequence_Check(item.ptr()) != 0
                                       ? py::reinterpret_borrow<py::sequence>(item)
                                       : py::sequence(py::tuple(py::reinterpret_borrow<py::iterable>(item)));
        Collected out;
        const std::size_t n = py::len(items);
        out.values.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            out.values.push_back(element(items[k], name, k));
        }
        return out;
    }
};

// Metric values are read as doubles and rounded here: converting a double
// beyond single precision's range straight to float is undefined.
std::vector<real_t> rounded_reals(const std::vector<double>& values) {
    std::vector<real_t> out(values.size());
    std::transform(values.begin(), values.end(), out.begin(), rounded_to_single);
    return out;
}

void append_fields(ReportTableObject& table, RowFields fields) {
    auto& [combo, feature_names, metric_names, metric_values, secondary_metric_names, secondary_metric_values, family,
           expression, params, candidate_id] = fields;
    table.append(
        ReportRow{std::move(combo), std::move(feature_names), std::move(metric_names), rounded_reals(metric_values),
                  std::move(secondary_metric_names), rounded_reals(secondary_metric_values), std::move(family),
                  std::move(expression), std::move(candidate_id)},
        std::move(params));
}

// Pickle state: one tuple of append's arguments per row, in row order;
// restoring appends them again (params objects are pickled as they are).
py::list table_state(const py::object& self, int /* protocol */) {
    const auto& object = self.cast<const ReportTableObject&>();
    py::list rows;
    for (std::size_t i = 0; i < object.table.size(); ++i) {
        const ReportRow& row = object.table.row(i);
        rows.append(py::make_tuple(row.combo, row.feature_names, row.metric_names, row.metric_values,
                                   row.secondary_metric_names, row.secondary_metric_values, row.family, row.expression,
                                   object.params[i], row.candidate_id));
    }
    return rows;
}

ReportTableObject table_from_state(py::handle state) {
    if (!py::isinstance<py::list>(state)) {
        throw py::type_error("pickled state must be a list of rows");
    }
    ReportTableObject table;
    for (py::handle row : state) {
        if (!py::isinstance<py::tuple>(row) || py::len(row) != std::tuple_size_v<RowFields>) {
            throw std::invalid_argument("pickled row must be a tuple of append's ten arguments");
        }
        RowFields fields;
        try {
            fields = row.cast<RowFields>();
        } catch (const py::cast_error&) {
            throw py::type_error("pickled row holds a value append does not take");
        }
        append_fields(table, std::move(fields));
    }
    return table;
}

// The params of every row take part in garbage collection, so that a table
// whose params refer back to it is freed.
int traverse_params(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!py::detail::is_holder_constructed(self)) {
        return 0;
    }
    const auto& object =
        *reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder().value_ptr<ReportTableObject>();
    for (const py::object& params : object.params) {
        Py_VISIT(params.ptr());
    }
    return 0;
}

int clear_params(PyObject* self) {
    if (py::detail::is_holder_constructed(self)) {
        reinterpret_cast<py::detail::instance*>(self)
            ->get_value_and_holder()
            .value_ptr<ReportTableObject>()
            ->clear_params();
    }
    return 0;
}

void take_part_in_gc(PyHeapTypeObject* heap_type) {
    PyTypeObject& type = heap_type->ht_type;
    type.tp_flags |= Py_TPFLAGS_HAVE_GC;
    type.tp_traverse = &traverse_params;
    type.tp_clear = &clear_params;
}

// Accessor of one field of row i; a row index past the end raises IndexError.
template <typename Field>
void def_field_accessor(ReportTableClass& cls, const char* name, Field ReportRow::* field) {
    def_reading(
        cls, name,
        [field](const ReportTableObject& object, Index i) -> const Field& { return object.table.row(i.value).*field; },
        py::arg("i"), py::pos_only());
}

}  // namespace

void bind_report_table(py::module_& m) {
    ReportTableClass cls(m, "NativeReportTable", py::custom_type_setup(&take_part_in_gc));
    cls.def("__len__", [](const ReportTableObject& object) { return object.table.size(); });
    def_reading(
        cls, "append",
        [](ReportTableObject& table, Collected<std::int64_t> combo, Collected<std::string> feature_names,
           Collected<std::string> metric_names, Collected<double> metric_values,
           Collected<std::string> secondary_metric_names, Collected<double> secondary_metric_values, std::string family,
           std::string expression, py::object params, std::string candidate_id) {
            append_fields(
                table, RowFields{std::move(combo.values), std::move(feature_names.values),
                                 std::move(metric_names.values), std::move(metric_values.values),
                                 std::move(secondary_metric_names.values), std::move(secondary_metric_values.values),
                                 std::move(family), std::move(expression), std::move(params), std::move(candidate_id)});
        },
        py::arg("combo"), py::arg("feature_names"), py::arg("metric_names"), py::arg("metric_values"),
        py::arg("secondary_metric_names"), py::arg("secondary_metric_values"), py::arg("family"), py::arg("expression"),
        py::arg("params"), py::arg("candidate_id"));
    def_lifecycle<ReportTableObject>(cls, [] { return ReportTableObject(); }, &table_state, &table_from_state);

    def_field_accessor(cls, "combo", &ReportRow::combo);
    def_field_accessor(cls, "feature_names", &ReportRow::feature_names);
    def_field_accessor(cls, "metric_names", &ReportRow::metric_names);
    def_field_accessor(cls, "metric_values", &ReportRow::metric_values);
    def_field_accessor(cls, "secondary_metric_names", &ReportRow::secondary_metric_names);
    def_field_accessor(cls, "secondary_metric_values", &ReportRow::secondary_metric_values);
    def_field_accessor(cls, "family", &ReportRow::family);
    def_field_accessor(cls, "expression", &ReportRow::expression);
    def_reading(
        cls, "params", [](const ReportTableObject& object, Index i) { return object.params_of(i.value); }, py::arg("i"),
        py::pos_only());
    def_field_accessor(cls, "candidate_id", &ReportRow::candidate_id);
}

}  // namespace korvan
