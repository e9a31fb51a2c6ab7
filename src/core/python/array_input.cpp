/*
 * Turns one element of a viewed buffer into a Python bool, int or float, with the conversion
 * chosen at compile time from the element type that visit() passes in.
 */
#include "array_input.h"

namespace py = pybind11;

namespace korvan {

namespace {

template <typename T>
py::object python_scalar(T value) {
    if constexpr (std::is_same_v<T, BoolByte>) {
        return py::bool_(value.byte != 0);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return py::int_(static_cast<long long>(value));
    } else if constexpr (std::is_integral_v<T>) {
        return py::int_(static_cast<unsigned long long>(value));
    } else {
        return py::float_(to_double(value));
    }
}

}  // namespace

py::object NumericArray::element(std::size_t k) const {
    // k is not bounds-checked here; the caller keeps it below size().
    return visit([k](const auto* data) { return python_scalar(data[k]); });
}

}  // namespace korvan
