// Python classes NativeVectorBuffer and NativeMatrixBuffer over Vector and Matrix.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "arguments.h"
#include "array_input.h"
#include "bindings.h"
#include "buffers.h"
#include "float_lists.h"
#include "index_argument.h"
#include "pickling.h"
#include "reading.h"

namespace py = pybind11;

namespace korvan {

namespace {

// The buffer protocol exports the object's own storage, flat and writable.
py::buffer_info flat_buffer(std::vector<real_t>& values) {
    return py::buffer_info(values.data(), static_cast<py::ssize_t>(values.size()));
}

// Storage in a pickle state: from protocol 5 a PickleBuffer over the object's
// own storage, which a pickler with a buffer callback sends out of band;
// before that a bytes copy.
py::object pickled_storage(const py::object& self, const std::vector<real_t>& values, int protocol) {
    if (protocol >= 5) {
        return py::module_::import("pickle").attr("PickleBuffer")(self);
    }
    return py::bytes(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(real_t));
}

// The raw bytes of a pickled storage copied back as they were: values written
// through the buffer protocol (NaN, infinities) are restored, not validated.
std::vector<real_t> restored_storage(py::handle data, std::uint64_t count) {
    BufferExport bytes;
    if (!bytes.acquire(data.ptr(), PyBUF_SIMPLE)) {
        throw py::type_error("pickled storage must be a contiguous buffer");
    }
    const auto nbytes = static_cast<std::uint64_t>(bytes.get().len);
    if (nbytes % sizeof(real_t) != 0 || nbytes / sizeof(real_t) != count) {
        throw std::invalid_argument("pickled storage does not match its shape");
    }
    std::vector<real_t> values(count);
    // An empty exporter may hand out a null pointer, which memcpy must not see.
    if (count != 0) {
        std::memcpy(values.data(), bytes.get().buf, nbytes);
    }
    return values;
}

// States: (storage, size) for a vector, (storage, n_samples, n_features)
// for a matrix.
py::tuple vector_state(const py::object& self, int protocol) {
    const auto& v = self.cast<const Vector&>();
    return py::make_tuple(pickled_storage(self, v.values, protocol), v.values.size());
}

py::tuple matrix_state(const py::object& self, int protocol) {
    const auto& X = self.cast<const Matrix&>();
    return py::make_tuple(pickled_storage(self, X.data, protocol), X.n_samples, X.n_features);
}

// The items of a state tuple, which must have exactly the given layout.
py::tuple state_items(py::handle state, std::size_t count, const char* layout) {
    if (!py::isinstance<py::tuple>(state)) {
        throw py::type_error(std::string("pickled state must be a tuple ") + layout);
    }
    auto items = py::reinterpret_borrow<py::tuple>(state);
    if (items.size() != count) {
        throw std::invalid_argument(std::string("pickled state must be ") + layout);
    }
    return items;
}

std::uint64_t state_count(py::handle item) {
    if (!PyLong_Check(item.ptr())) {
        throw py::type_error("pickled sizes must be ints");
    }
    const unsigned long long count = PyLong_AsUnsignedLongLong(item.ptr());
    if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        throw std::invalid_argument("pickled storage does not match its shape");
    }
    return count;
}

Vector vector_from_state(py::handle state) {
    const py::tuple items = state_items(state, 2, "(storage, size)");
    const std::uint64_t size = state_count(items[1]);
    return Vector{restored_storage(items[0], size)};
}

Matrix matrix_from_state(py::handle state) {
    const py::tuple items = state_items(state, 3, "(storage, n_samples, n_features)");
    Matrix X;
    X.n_samples = state_count(items[1]);
    X.n_features = state_count(items[2]);
    // Only shapes that a matrix can have: at least one feature, and no more
    // values than its storage can hold, also when there are no samples.
    const std::uint64_t max_values = X.data.max_size();
    if (X.n_features == 0 || X.n_features > max_values || X.n_samples > max_values / X.n_features) {
        throw std::invalid_argument("pickled storage does not match its shape");
    }
    X.data = restored_storage(items[0], X.n_samples * X.n_features);
    return X;
}

}  // namespace

void bind_buffers(py::module_& m) {
    py::class_<Vector> vector(m, "NativeVectorBuffer", py::buffer_protocol(),
                              py::custom_type_setup(&lifecycle::refuse_unconstructed_export));
    vector.def("__len__", [](const Vector& v) { return v.values.size(); });
    def_reading(
        vector, "__getitem__",
        [](const Vector& v, Index index) {
            if (index.value >= v.values.size()) {
                throw py::index_error();
            }
            return v.values[index.value];
        },
        py::arg("index"), py::pos_only());
    vector.def_property_readonly("nbytes", [](const Vector& v) { return sizeof(real_t) * v.values.size(); })
        .def("to_list", [](const Vector& v) { return float_list(v.values.data(), v.values.size()); })
        .def_buffer([](Vector& v) { return flat_buffer(v.values); });
    def_reading(
        vector, "select",
        [](const Vector& v, const IndexValues& indices) {
            return select(v, read_index_list(indices, v.values.size()));
        },
        py::arg("indices"), py::pos_only());
    def_lifecycle<Vector, const FloatValues&>(vector, &read_vector, &vector_state, &vector_from_state,
                                              py::arg("values"), py::pos_only());

    py::class_<Matrix> matrix(m, "NativeMatrixBuffer", py::buffer_protocol(),
                              py::custom_type_setup(&lifecycle::refuse_unconstructed_export));
    matrix.def_property_readonly("n_samples", [](const Matrix& X) { return X.n_samples; })
        .def_property_readonly("n_features", [](const Matrix& X) { return X.n_features; })
        .def_property_readonly("size", [](const Matrix& X) { return X.data.size(); })
        .def_property_readonly("nbytes", [](const Matrix& X) { return sizeof(real_t) * X.data.size(); })
        .def("rows", [](const Matrix& X) { return float_rows(X.data.data(), X.n_samples, X.n_features); })
        .def("to_list", [](const Matrix& X) { return float_list(X.data.data(), X.data.size()); })
        .def("column_means", &column_means)
        .def("feature_major", &feature_major)
        .def_buffer([](Matrix& X) {
            X.copies.stop();  // a writer may change the storage behind the kept copies
            return flat_buffer(X.data);
        });
    def_reading(
        matrix, "value", [](const Matrix& X, Index row, Index col) { return matrix_value(X, row.value, col.value); },
        py::arg("row"), py::arg("col"), py::pos_only());
    def_reading(
        matrix, "row", [](const Matrix& X, Index i) { return matrix_row(X, i.value); }, py::arg("i"), py::pos_only());
    def_reading(
        matrix, "column", [](const Matrix& X, Index j) { return matrix_column(X, j.value); }, py::arg("j"),
        py::pos_only());
    def_reading(
        matrix, "column_buffer", [](const Matrix& X, Index j) { return Vector{matrix_column(X, j.value)}; },
        py::arg("j"), py::pos_only());
    def_reading(
        matrix, "select_rows",
        [](const Matrix& X, const IndexValues& indices) {
            return select_rows(X, read_index_list(indices, X.n_samples));
        },
        py::arg("indices"), py::pos_only());
    def_reading(
        matrix, "column_std", [](const Matrix& X, Index j) { return column_std(X, j.value); }, py::arg("j"),
        py::pos_only());
    // The mean is read as a double and rounded here, where a mean beyond
    // single precision's range becomes an infinity rather than undefined.
    def_reading(
        matrix, "centered_column",
        [](const Matrix& X, Index j, double mean) { return centered_column(X, j.value, rounded_to_single(mean)); },
        py::arg("j"), py::arg("mean"), py::pos_only());
    def_lifecycle<Matrix, const FloatRows&>(matrix, &read_dense_matrix, &matrix_state, &matrix_from_state,
                                            py::arg("rows"), py::pos_only());
}

}  // namespace korvan
