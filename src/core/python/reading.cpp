#include "reading.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "array_input.h"
#include "without_lock.h"

namespace py = pybind11;

namespace korvan {

namespace {

// Python float conversion, then rounding to single precision; a double that
// would round to an infinity, or is not finite, is refused with the message.
real_t read_finite_real(py::handle item, const ArgumentName& name, const char* expected, const ElementAt& at,
                        const char* non_finite_message) {
    double value = 0.0;
    if (!read_float(item, value)) {
        refuse_argument(name, expected, type_of(item), at);
    }
    if (!rounds_to_finite_single(value)) {
        throw std::invalid_argument(non_finite_message);
    }
    return static_cast<real_t>(value);
}

void append_row(const FloatRows& rows, std::size_t i, const py::sequence& row, std::size_t n_features,
                std::vector<real_t>& data) {
    if (py::len(row) != n_features) {
        throw std::invalid_argument("X rows must all have the same feature count");
    }
    for (std::size_t j = 0; j < n_features; ++j) {
        data.push_back(
            read_finite_real(row[j], rows.name, FloatRows::expected, ElementAt::element(i, j), "X must be finite"));
    }
}

// Every element rounded as read_finite_real rounds it; any non-finite result
// is refused (with one message, wherever it is).
std::vector<real_t> read_finite_reals(const NumericArray& array, const char* non_finite_message) {
    std::vector<real_t> values(array.size());
    if (!array.visit([&](const auto* data) { return round_to_real(data, array.size(), values.data()); })) {
        throw std::invalid_argument(non_finite_message);
    }
    return values;
}

// The same checks in the same order as for nested sequences; the rows of an
// array all have the same length.
Matrix dense_matrix_from_array(const NumericArray& array) {
    const std::size_t n_samples = array.extent(0);
    const std::size_t n_features = array.extent(1);
    if (n_samples == 0) {
        throw std::invalid_argument("X must contain at least one sample");
    }
    if (n_features == 0) {
        throw std::invalid_argument("X must contain at least one feature");
    }
    Matrix X;
    X.n_samples = n_samples;
    X.n_features = n_features;
    X.data = read_finite_reals(array, "X must be finite");
    return X;
}

}  // namespace

std::optional<std::int64_t> read_index_element(py::handle item, const ArgumentName& name, const char* expected,
                                               const ElementAt& at) {
    const std::optional<py::int_> integer = integer_of(item);
    if (!integer) {
        refuse_argument(name, expected, type_of(item), at);
    }
    return fitting<std::int64_t>(*integer);
}

std::vector<real_t> read_finite_values(const FloatValues& values, const char* non_finite_message) {
    NumericArray array;
    if (array.view(values.items, 1)) {
        return read_finite_reals(array, non_finite_message);
    }
    const std::size_t n = py::len(values.items);
    std::vector<real_t> out;
    reserve_claimed(out, n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(read_finite_real(values.items[i], values.name, FloatValues::expected, ElementAt::element(i),
                                       non_finite_message));
    }
    return out;
}

Vector read_vector(const FloatValues& values) {
    return Vector{read_finite_values(values, "values must be finite")};
}

Matrix read_dense_matrix(const FloatRows& rows) {
    NumericArray array;
    if (array.view(rows.items, 2)) {
        return dense_matrix_from_array(array);
    }
    const std::size_t n_samples = py::len(rows.items);
    if (n_samples == 0) {
        throw std::invalid_argument("X must contain at least one sample");
    }
    // Constructing a py::sequence checks the type and raises TypeError
    // "Object of type '...' is not an instance of 'sequence'".
    const py::sequence first_row = rows.items[0];
    const std::size_t n_features = py::len(first_row);
    if (n_features == 0) {
        throw std::invalid_argument("X must contain at least one feature");
    }

    Matrix X;
    X.n_samples = n_samples;
    X.n_features = n_features;
    // Both counts come from __len__; their product may not even be representable.
    reserve_claimed(X.data, n_features <= SIZE_MAX / n_samples ? n_samples * n_features : SIZE_MAX);
    append_row(rows, 0, first_row, n_features, X.data);
    for (std::size_t i = 1; i < n_samples; ++i) {
        check_signals();
        append_row(rows, i, py::sequence(rows.items[i]), n_features, X.data);
    }
    return X;
}

std::vector<std::int64_t> read_index_list(const IndexValues& indices, std::uint64_t bound) {
    std::vector<std::int64_t> out;
    // An int beyond 64 bits is beyond every bound too.
    const auto append_index = [&](std::optional<std::int64_t> index) {
        if (!index || *index < 0 || static_cast<std::uint64_t>(*index) >= bound) {
            throw std::invalid_argument("row index out of bounds");
        }
        out.push_back(*index);
    };
    const auto read_element = [&](std::size_t k, py::handle item) {
        return read_index_element(item, indices.name, IndexValues::expected, ElementAt::element(k));
    };
    NumericArray array;
    if (array.view(indices.items, 1)) {
        out.reserve(array.size());
        for_each_int64(array, append_index, read_element);
        return out;
    }
    const std::size_t n = py::len(indices.items);
    reserve_claimed(out, n);
    for (std::size_t k = 0; k < n; ++k) {
        append_index(read_element(k, indices.items[k]));
    }
    return out;
}

}  // namespace korvan
