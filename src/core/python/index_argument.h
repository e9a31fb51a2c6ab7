// A positional index argument: an int or anything with __index__. pybind11's
// own integer conversion would fall back to __int__ and truncate a NumPy float
// scalar; here a float of every type is refused, as a Python float is.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

namespace korvan {

struct Index {
    std::uint64_t value = 0;
};

}  // namespace korvan

namespace pybind11::detail {

template <>
struct type_caster<korvan::Index> {
    PYBIND11_TYPE_CASTER(korvan::Index, const_name("int"));

    bool load(handle source, bool /*convert*/) {
        if (PyFloat_Check(source.ptr()) || !PyIndex_Check(source.ptr())) {
            return false;
        }
        const object index = reinterpret_steal<object>(PyNumber_Index(source.ptr()));
        const unsigned long long number = index ? PyLong_AsUnsignedLongLong(index.ptr()) : 0;
        if (PyErr_Occurred()) {
            // Negative or too large: no overload matches, as for any other int.
            PyErr_Clear();
            return false;
        }
        value.value = number;
        return true;
    }
};

}  // namespace pybind11::detail
