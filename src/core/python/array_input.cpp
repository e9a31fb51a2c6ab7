#include "array_input.h"

#include <cmath>
#include <optional>

namespace py = pybind11;

namespace korvan {

namespace {

constexpr bool little_endian_host = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// A struct-module byte-order prefix that means this host's order.
bool native_order_prefix(char prefix) {
    switch (prefix) {
        case '@':
        case '=': return true;
        case '<': return little_endian_host;
        case '>':
        case '!': return !little_endian_host;
        default: return false;
    }
}

std::optional<ElementType> integer_type(bool is_signed, Py_ssize_t itemsize) {
    switch (itemsize) {
        case 1: return is_signed ? ElementType::Int8 : ElementType::UInt8;
        case 2: return is_signed ? ElementType::Int16 : ElementType::UInt16;
        case 4: return is_signed ? ElementType::Int32 : ElementType::UInt32;
        case 8: return is_signed ? ElementType::Int64 : ElementType::UInt64;
        default: return std::nullopt;
    }
}

// The element type of a struct-module format of a single item. Integer widths
// come from the item size, which is how native ('l' of 8 bytes) and standard
// ('<l' of 4 bytes) sizes differ.
std::optional<ElementType> element_type(const char* format, Py_ssize_t itemsize) {
    if (format == nullptr) {
        format = "B";
    }
    if (format[0] != '\0' && format[1] != '\0') {
        if (!native_order_prefix(format[0])) {
            return std::nullopt;
        }
        ++format;
    }
    if (format[0] == '\0' || format[1] != '\0') {
        return std::nullopt;
    }
    switch (format[0]) {
        case 'e': return itemsize == 2 ? std::optional(ElementType::Float16) : std::nullopt;
        case 'f': return itemsize == 4 ? std::optional(ElementType::Float32) : std::nullopt;
        case 'd': return itemsize == 8 ? std::optional(ElementType::Float64) : std::nullopt;
        case '?': return itemsize == 1 ? std::optional(ElementType::Bool) : std::nullopt;
        case 'b':
        case 'h':
        case 'i':
        case 'l':
        case 'q': return integer_type(true, itemsize);
        case 'B':
        case 'H':
        case 'I':
        case 'L':
        case 'Q': return integer_type(false, itemsize);
        default: return std::nullopt;
    }
}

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

BufferExport::~BufferExport() { release(); }

void BufferExport::release() {
    if (held_) {
        PyBuffer_Release(&view_);
        held_ = false;
    }
}

bool BufferExport::acquire(py::handle obj, int flags) {
    release();
    if (!PyObject_CheckBuffer(obj.ptr())) {
        return false;
    }
    if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0) {
        PyErr_Clear();
        return false;
    }
    held_ = true;
    return true;
}

double half_to_double(Half value) {
    const bool negative = (value.bits & 0x8000u) != 0;
    const int exponent = (value.bits >> 10) & 0x1f;
    const int fraction = value.bits & 0x3ff;
    double magnitude;
    if (exponent == 0) {
        magnitude = std::ldexp(fraction, -24);  // zero or subnormal
    } else if (exponent == 0x1f) {
        magnitude = fraction == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    } else {
        magnitude = std::ldexp(fraction + 0x400, exponent - 25);
    }
    return negative ? -magnitude : magnitude;
}

bool NumericArray::view(py::handle obj, int ndim) {
    // PyBUF_C_CONTIGUOUS makes exporters refuse strided layouts.
    if (!export_.acquire(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) {
        return false;
    }
    const Py_buffer& buffer = export_.get();
    const auto type = buffer.ndim == ndim ? element_type(buffer.format, buffer.itemsize) : std::nullopt;
    if (!type || reinterpret_cast<std::uintptr_t>(buffer.buf) % static_cast<std::uintptr_t>(buffer.itemsize) != 0) {
        export_.release();
        return false;
    }
    type_ = *type;
    size_ = static_cast<std::size_t>(buffer.len / buffer.itemsize);
    return true;
}

py::object NumericArray::element(std::size_t k) const {
    return visit([k](const auto* data) { return python_scalar(data[k]); });
}

}  // namespace korvan
