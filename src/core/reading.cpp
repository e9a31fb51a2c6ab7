/*
 * Copies Python sequences into native vectors, a row-major matrix and an index list, checking each
 * element on the way. Every read goes through the Python API, so the caller must hold the
 * interpreter lock. Bad contents leave as std::invalid_argument, which pybind11 turns into
 * ValueError, and a partly filled result is dropped with the exception.
 */
#include "reading.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace py = pybind11;

namespace korvan {

namespace {

// Python float conversion, then rounding to single precision: a double that
// is finite but beyond single range becomes infinite and is refused here.
real_t read_finite_real(py::handle item, const char* non_finite_message) {
    const real_t value = static_cast<real_t>(py::cast<double>(item));
    // Only overflow is caught: 1e39 becomes infinite and is refused, while 1e-50 rounds to 0 and
    // passes.
    if (!std::isfinite(value)) {
        throw std::invalid_argument(non_finite_message);
    }
    return value;
}

void append_row(const py::sequence& row, std::size_t n_features, std::vector<real_t>& data) {
    // Checked before anything is appended, so value j of row i always lands at data[i * n_features
    // + j].
    if (py::len(row) != n_features) {
        throw std::invalid_argument("X rows must all have the same feature count");
    }
    for (std::size_t j = 0; j < n_features; ++j) {
        data.push_back(read_finite_real(row[j], "X must be finite"));
    }
}

}  // namespace

Vector read_vector(const py::sequence& values) {
    // Zero length is accepted here and gives an empty Vector, unlike in read_dense_matrix.
    const std::size_t n = py::len(values);
    Vector out;
    out.values.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.values.push_back(read_finite_real(values[i], "values must be finite"));
    }
    return out;
}

Matrix read_dense_matrix(const py::sequence& rows) {
    const std::size_t n_samples = py::len(rows);
    if (n_samples == 0) {
        throw std::invalid_argument("X must contain at least one sample");
    }
    // Constructing a py::sequence checks the type and raises TypeError
    // "Object of type '...' is not an instance of 'sequence'".
    const py::sequence first_row = rows[0];
    // The first row sets the width that append_row then demands of the others.
    const std::size_t n_features = py::len(first_row);
    if (n_features == 0) {
        throw std::invalid_argument("X must contain at least one feature");
    }

    Matrix X;
    X.n_samples = n_samples;
    X.n_features = n_features;
    X.data.reserve(n_samples * n_features);
    append_row(first_row, n_features, X.data);
    for (std::size_t i = 1; i < n_samples; ++i) {
        append_row(py::sequence(rows[i]), n_features, X.data);
    }
    return X;
}

std::vector<std::int64_t> read_index_list(const py::sequence& indices, std::uint64_t bound) {
    const std::size_t n = py::len(indices);
    std::vector<std::int64_t> out;
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const auto index = py::cast<std::int64_t>(indices[k]);
        // The sign test makes the unsigned cast exact. With bound 5, index 4 passes while 5 and -1
        // are refused, so negative indices do not count from the end. Order and duplicates are
        // kept.
        if (index < 0 || static_cast<std::uint64_t>(index) >= bound) {
            throw std::invalid_argument("row index out of bounds");
        }
        out.push_back(index);
    }
    return out;
}

}  // namespace korvan
