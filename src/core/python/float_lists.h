// New Python lists of floats over single-precision values, each widened exactly.
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

#include "buffers.h"
#include "without_lock.h"

namespace korvan {

inline pybind11::list float_list(const real_t* values, std::size_t n) {
    pybind11::list out(n);
    for (std::size_t k = 0; k < n; ++k) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), pybind11::float_(values[k]).release().ptr());
    }
    return out;
}

// One list per row of row-major values.
inline pybind11::list float_rows(const real_t* values, std::size_t rows, std::size_t columns) {
    pybind11::list out(rows);
    for (std::size_t k = 0; k < rows; ++k) {
        check_signals();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k),
                        float_list(values + k * columns, columns).release().ptr());
    }
    return out;
}

}  // namespace korvan
