// Python classes NativeVectorBuffer and NativeMatrixBuffer over Vector and Matrix.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "buffers.h"
#include "reading.h"

namespace py = pybind11;

namespace korvan {

namespace {

// Allocates all n slots first and then fills each exactly once, since a list made this way holds
// null pointers until its items are set; n of zero gives an empty list.
py::list to_float_list(const real_t* values, std::size_t n) {
    py::list out(n);
    for (std::size_t k = 0; k < n; ++k) {
        // PyList_SET_ITEM takes over the reference, so release() gives it up; without that the
        // float would be released twice.
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(k), py::float_(values[k]).release().ptr());
    }
    return out;
}

// The buffer protocol exports the object's own storage, flat and writable.
py::buffer_info flat_buffer(std::vector<real_t>& values) {
    // Pointer and length are fixed at export, so the vector must not be resized while a view
    // exists. A matrix is exported in one dimension too; its shape has to be read from n_samples
    // and n_features.
    return py::buffer_info(values.data(), static_cast<py::ssize_t>(values.size()));
}

}  // namespace

// Vector is registered before Matrix, so that the signatures pybind11 generates for Matrix methods
// returning a Vector show the Python class name.
void bind_buffers(py::module_& m) {
    py::class_<Vector>(m, "NativeVectorBuffer", py::buffer_protocol())
        .def(py::init(&read_vector))
        .def("__len__", [](const Vector& v) { return v.values.size(); })
        .def("__getitem__",
             [](const Vector& v, std::uint64_t index) {
                 // Iteration relies on this IndexError: without an __iter__, Python asks for items
                 // 0, 1, 2 and so on until it is raised. The index is unsigned, so -1 does not
                 // count from the end.
                 if (index >= v.values.size()) {
                     throw py::index_error();
                 }
                 return v.values[index];
             })
        .def_property_readonly("nbytes", [](const Vector& v) { return sizeof(real_t) * v.values.size(); })
        .def("to_list", [](const Vector& v) { return to_float_list(v.values.data(), v.values.size()); })
        .def("select",
             [](const Vector& v, const py::sequence& indices) {
                 // The length goes along with the indices because select subscripts without a
                 // bounds check of its own.
                 return select(v, read_index_list(indices, v.values.size()));
             })
        .def_buffer([](Vector& v) { return flat_buffer(v.values); });

    // Methods returning std::vector reach Python as lists through pybind11/stl.h; those returning
    // Vector or Matrix give new objects with their own storage.
    py::class_<Matrix>(m, "NativeMatrixBuffer", py::buffer_protocol())
        .def(py::init(&read_dense_matrix))
        .def_property_readonly("n_samples", [](const Matrix& X) { return X.n_samples; })
        .def_property_readonly("n_features", [](const Matrix& X) { return X.n_features; })
        .def_property_readonly("size", [](const Matrix& X) { return X.data.size(); })
        .def_property_readonly("nbytes", [](const Matrix& X) { return sizeof(real_t) * X.data.size(); })
        .def("value", &matrix_value)
        .def("row", &matrix_row)
        .def("rows",
             [](const Matrix& X) {
                 py::list out(X.n_samples);
                 for (std::uint64_t i = 0; i < X.n_samples; ++i) {
                     // Row i starts at i * n_features: with 3 features, row 2 begins at element 6.
                     PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i),
                                     to_float_list(X.data.data() + i * X.n_features, X.n_features).release().ptr());
                 }
                 return out;
             })
        .def("column", &matrix_column)
        .def("column_buffer", [](const Matrix& X, std::uint64_t j) { return Vector{matrix_column(X, j)}; })
        .def("to_list", [](const Matrix& X) { return to_float_list(X.data.data(), X.data.size()); })
        .def("select_rows",
             [](const Matrix& X, const py::sequence& indices) {
                 return select_rows(X, read_index_list(indices, X.n_samples));
             })
        .def("column_means", &column_means)
        .def("column_std", &column_std)
        .def("centered_column", &centered_column)
        .def("feature_major", &feature_major)
        .def_buffer([](Matrix& X) { return flat_buffer(X.data); });
}

}  // namespace korvan
