// NumPy arrays as the search's bindings take them: C-contiguous arrays of one
// element type (cast when given another), aligned for it, of a stated number
// of dimensions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "arguments.h"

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

// What an array argument is, as the messages say it: its type, and its
// element type when it is a NumPy array ("numpy.ndarray of float64").
inline std::string array_type_of(pybind11::handle item) {
    if (pybind11::isinstance<pybind11::array>(item)) {
        return type_of(item) + " of " +
               pybind11::str(pybind11::reinterpret_borrow<pybind11::array>(item).dtype()).cast<std::string>();
    }
    return type_of(item);
}

// An array argument: anything NumPy makes an array of the element type from
// (cast when of another numeric type). An integer array is never made from
// floating-point values, which NumPy's cast would truncate.
template <class Value, int Flags>
struct Conversion<pybind11::array_t<Value, Flags>> {
    using Array = pybind11::array_t<Value, Flags>;
    static constexpr auto name = pybind11::detail::make_caster<Array>::name;

    static Array read(pybind11::handle item, const ArgumentName& name) {
        const char* expected = std::is_integral_v<Value> ? "an array of int" : "an array of float";
        if constexpr (std::is_integral_v<Value>) {
            const auto natural = pybind11::reinterpret_steal<pybind11::array>(pybind11::array::ensure(item).release());
            if (natural && natural.size() > 0 && (natural.dtype().kind() == 'f' || natural.dtype().kind() == 'c')) {
                refuse_argument(name, expected, "values of " + pybind11::str(natural.dtype()).cast<std::string>());
            }
        }
        pybind11::detail::make_caster<Array> caster;
        if (!caster.load(item, /*convert=*/true)) {
            refuse_argument(name, expected, array_type_of(item));
        }
        return pybind11::detail::cast_op<Array&&>(std::move(caster));
    }
};

}  // namespace korvan
