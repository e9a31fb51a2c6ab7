// Direct reading of contiguous numeric arrays (NumPy arrays, array.array,
// memoryviews, ...) handed to the core where it reads sequences of numbers.
// The readers take an array this way only when it is C-contiguous, aligned,
// of the expected dimensionality and of a native-order numeric format;
// everything else goes through the element-by-element path. The values and
// the errors are those the element-by-element path gives for the elements as
// Python scalars (what tolist() holds).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "buffer_format.h"
#include "buffers.h"
#include "readable_buffer.h"
#include "single_precision.h"

namespace korvan {

// The element's value as a signed 64-bit integer when the element-by-element
// path would take it without complaint: integers that fit and bools. Floating
// elements never qualify; that path refuses Python floats as integers.
template <typename T>
bool exact_int64(T value, std::int64_t& out) {
    if constexpr (std::is_same_v<T, BoolByte>) {
        out = value.byte != 0 ? 1 : 0;
        return true;
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        out = static_cast<std::int64_t>(value);
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    } else if constexpr (std::is_integral_v<T>) {
        out = value;
        return true;
    } else {
        return false;
    }
}

static_assert(std::is_same_v<real_t, float>, "values are rounded to real_t by the shared single-precision rule");

// Rounds every element to single precision through double, as Python float
// conversion followed by rounding does. False when any result would not be
// finite; every element is written either way (0 for those), so that the
// loop needs no branch.
template <typename T>
bool round_to_real(const T* source, std::size_t n, real_t* target) {
    bool all_finite = true;
    for (std::size_t k = 0; k < n; ++k) {
        const double value = to_double(source[k]);
        const bool finite = rounds_to_finite_single(value);
        target[k] = static_cast<real_t>(finite ? value : 0.0);
        all_finite &= finite;
    }
    return all_finite;
}

// A read-only view of a C-contiguous numeric buffer, released with the view.
class NumericArray {
public:
    // Takes the buffer of obj when it can be read directly (ReadableBuffer's
    // rule for ndim dimensions). Otherwise false, with nothing raised.
    bool view(pybind11::handle obj, int ndim) { return buffer_.view(obj.ptr(), ndim); }

    std::size_t extent(int dim) const { return buffer_.extent(dim); }
    std::size_t size() const { return buffer_.size(); }

    // Element k (flat, row-major) as the Python scalar that reading element
    // by element would see: a float, an int or a bool.
    pybind11::object element(std::size_t k) const;

    // Calls visitor with a typed pointer to the first element.
    template <typename Visitor>
    decltype(auto) visit(Visitor&& visitor) const {
        return buffer_.visit(std::forward<Visitor>(visitor));
    }

private:
    ReadableBuffer buffer_;
};

// Calls consume(value) for every element in flat order with its signed
// 64-bit value. An element without an exact one is read by
// read_element(k, element k as the Python scalar that reading element by
// element would see), which gives its value or raises.
template <typename Consume, typename ReadElement>
void for_each_int64(const NumericArray& array, Consume&& consume, ReadElement&& read_element) {
    array.visit([&](const auto* data) {
        for (std::size_t k = 0; k < array.size(); ++k) {
            std::int64_t value;
            if (exact_int64(data[k], value)) {
                consume(std::optional<std::int64_t>(value));
            } else {
                consume(read_element(k, array.element(k)));
            }
        }
    });
}

}  // namespace korvan
