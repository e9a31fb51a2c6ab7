// Python class NativeReportTable.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "report_table.h"

namespace py = pybind11;

namespace korvan {

namespace {

using ReportTableClass = py::class_<NativeReportTable>;

// Accessor of one field of row i; a row index past the end raises IndexError.
template <typename Field>
void def_field_accessor(ReportTableClass& cls, const char* name, Field ReportRow::*field) {
    // The member pointer is captured by value, so the accessor does not depend on this function's
    // frame. The unsigned parameter makes pybind11 refuse a negative index with TypeError, so -1
    // does not mean the last row.
    cls.def(name, [field](const NativeReportTable& table, std::uint64_t i) -> const Field& {
        // Returned by reference to avoid a copy inside the lambda, which relies on row() giving
        // access to a row that outlives it. A std::vector field becomes a new Python list on each
        // call, so editing that list does not change the table.
        return table.row(i).*field;
    });
}

}  // namespace

void bind_report_table(py::module_& m) {
    ReportTableClass cls(m, "NativeReportTable");
    // Having __len__ also makes an empty table false in a Python condition.
    cls.def(py::init<>())
        .def("__len__", &NativeReportTable::size)
        .def(
            "append",
            [](NativeReportTable& table, std::vector<std::int64_t> combo, std::vector<std::string> feature_names,
               std::vector<std::string> metric_names, std::vector<real_t> metric_values,
               std::vector<std::string> secondary_metric_names, std::vector<real_t> secondary_metric_values,
               std::string family, std::string expression, py::object params, std::string candidate_id) {
                // The braces fill ReportRow by position, so this order must follow its member
                // order. Several neighbours share a type, and swapping metric_names with
                // secondary_metric_names would still compile. The arguments are already fresh
                // native copies made by pybind11, hence the moves.
                table.append(ReportRow{std::move(combo), std::move(feature_names), std::move(metric_names),
                                       std::move(metric_values), std::move(secondary_metric_names),
                                       std::move(secondary_metric_values), std::move(family),
                                       std::move(expression), std::move(params), std::move(candidate_id)});
            },
            py::arg("combo"), py::arg("feature_names"), py::arg("metric_names"), py::arg("metric_values"),
            py::arg("secondary_metric_names"), py::arg("secondary_metric_values"), py::arg("family"),
            py::arg("expression"), py::arg("params"), py::arg("candidate_id"));

    def_field_accessor(cls, "combo", &ReportRow::combo);
    def_field_accessor(cls, "feature_names", &ReportRow::feature_names);
    def_field_accessor(cls, "metric_names", &ReportRow::metric_names);
    def_field_accessor(cls, "metric_values", &ReportRow::metric_values);
    def_field_accessor(cls, "secondary_metric_names", &ReportRow::secondary_metric_names);
    def_field_accessor(cls, "secondary_metric_values", &ReportRow::secondary_metric_values);
    def_field_accessor(cls, "family", &ReportRow::family);
    def_field_accessor(cls, "expression", &ReportRow::expression);
    // append takes params as a py::object, so it is not converted to a native type as the lists
    // and strings are. Handling it changes reference counts, which needs the interpreter lock.
    def_field_accessor(cls, "params", &ReportRow::params);
    def_field_accessor(cls, "candidate_id", &ReportRow::candidate_id);
}

}  // namespace korvan
