// NumPy arrays as the search's bindings take them: C-contiguous arrays of one
// element type (cast when given another), aligned for it, of a stated number
// of dimensions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace korvan {

using Doubles = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;
using Integers = pybind11::array_t<std::int64_t, pybind11::array::c_style | pybind11::array::forcecast>;
using Bytes = pybind11::array_t<std::uint8_t, pybind11::array::c_style | pybind11::array::forcecast>;

// NumPy may hand out arrays whose data is not aligned for their type (views into a byte buffer
// that a cluster sent, say): those are copied once, so that the numeric code reads them as such.
template <class Array>
Array aligned(const Array& array) {
    using Value = typename Array::value_type;
    if (reinterpret_cast<std::uintptr_t>(array.data()) % alignof(Value) == 0) {
        return array;
    }
    Array copy(std::vector<pybind11::ssize_t>(array.shape(), array.shape() + array.ndim()));
    std::memcpy(copy.mutable_data(), array.data(), static_cast<std::size_t>(array.nbytes()));
    return copy;
}

inline void check_shape(const pybind11::array& array, pybind11::ssize_t ndim, const char* name) {
    if (array.ndim() != ndim) {
        throw std::invalid_argument(std::string(name) + " must be " + std::to_string(ndim) + "-D");
    }
}

}  // namespace korvan
