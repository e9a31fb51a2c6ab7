// Reading Python sequences into the core's owned buffers (shared by the
// buffer constructors, interaction_matrix and the selections).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "buffers.h"

namespace korvan {

// Room for the items a sequence claims to hold, but never more than a bound:
// __len__ may lie, so beyond the bound storage grows as items actually arrive.
template <class T>
void reserve_claimed(std::vector<T>& values, std::size_t claimed) {
    constexpr std::size_t kMaxUpFront = std::size_t{1} << 16;
    values.reserve(claimed < kMaxUpFront ? claimed : kMaxUpFront);
}

// The binding library's integer conversion without its last resort, __int__,
// which would truncate floats that are not Python floats (NumPy's float32):
// only ints, objects with __index__ and bool scalars convert, anything else
// raises the library's conversion error, as a Python float does.
std::int64_t read_int64(pybind11::handle item);

// Each value converted once and rounded to single precision; non-finite
// results are refused with the given message.
std::vector<real_t> read_finite_values(const pybind11::sequence& values, const char* non_finite_message);

// read_finite_values with the message of the vector buffer.
Vector read_vector(const pybind11::sequence& values);

// Dense matrix reading of a sequence of rows; messages name X.
Matrix read_dense_matrix(const pybind11::sequence& rows);

// Index list reading: each element a signed 64-bit int in [0, bound).
std::vector<std::int64_t> read_index_list(const pybind11::sequence& indices, std::uint64_t bound);

}  // namespace korvan
