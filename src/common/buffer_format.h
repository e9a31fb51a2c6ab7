// Element formats of numeric buffers that both modules read without their
// items, and the doubles their elements stand for. Knows nothing of Python:
// a format is the struct-module string an exporter hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

namespace korvan {

// IEEE 754 binary16 bit pattern.
struct Half {
    std::uint16_t bits;
};

// One element of a bool buffer: any non-zero byte is True.
struct BoolByte {
    std::uint8_t byte;
};

enum class BufferElement { Float16, Float32, Float64, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Bool };

namespace buffer_format_detail {

// A struct-module byte-order prefix that means this host's order.
constexpr bool native_order(char prefix) {
    constexpr bool little_endian_host = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    switch (prefix) {
        case '@':
        case '=':
            return true;
        case '<':
            return little_endian_host;
        case '>':
        case '!':
            return !little_endian_host;
        default:
            return false;
    }
}

constexpr std::optional<BufferElement> integer(bool is_signed, std::ptrdiff_t itemsize) {
    switch (itemsize) {
        case 1:
            return is_signed ? BufferElement::Int8 : BufferElement::UInt8;
        case 2:
            return is_signed ? BufferElement::Int16 : BufferElement::UInt16;
        case 4:
            return is_signed ? BufferElement::Int32 : BufferElement::UInt32;
        case 8:
            return is_signed ? BufferElement::Int64 : BufferElement::UInt64;
        default:
            return std::nullopt;
    }
}

constexpr std::optional<BufferElement> sized(BufferElement element, std::ptrdiff_t itemsize, std::ptrdiff_t expected) {
    if (itemsize != expected) return std::nullopt;
    return element;
}

}  // namespace buffer_format_detail

// The element type of a single-item struct-module format in this host's byte
// order (null means "B"); anything else is not read directly. Integer widths
// come from the item size: native 'l' has 8 bytes, '<l' 4; 'n' and 'N' are
// ssize_t and size_t.
constexpr std::optional<BufferElement> buffer_element(const char* format, std::ptrdiff_t itemsize) {
    namespace d = buffer_format_detail;
    if (!format) format = "B";
    if (format[0] != '\0' && format[1] != '\0') {
        if (!d::native_order(format[0])) return std::nullopt;
        ++format;
    }
    if (format[0] == '\0' || format[1] != '\0') return std::nullopt;
    switch (format[0]) {
        case 'e':
            return d::sized(BufferElement::Float16, itemsize, 2);
        case 'f':
            return d::sized(BufferElement::Float32, itemsize, 4);
        case 'd':
            return d::sized(BufferElement::Float64, itemsize, 8);
        case '?':
            return d::sized(BufferElement::Bool, itemsize, 1);
        case 'b':
        case 'h':
        case 'i':
        case 'l':
        case 'q':
        case 'n':
            return d::integer(true, itemsize);
        case 'B':
        case 'H':
        case 'I':
        case 'L':
        case 'Q':
        case 'N':
            return d::integer(false, itemsize);
        default:
            return std::nullopt;
    }
}

// Calls visitor with a typed pointer to the first of data's elements.
template <class Visitor>
decltype(auto) visit_buffer_elements(BufferElement element, const void* data, Visitor&& visitor) {
    switch (element) {
        case BufferElement::Float16:
            return visitor(static_cast<const Half*>(data));
        case BufferElement::Float32:
            return visitor(static_cast<const float*>(data));
        case BufferElement::Float64:
            return visitor(static_cast<const double*>(data));
        case BufferElement::Int8:
            return visitor(static_cast<const std::int8_t*>(data));
        case BufferElement::Int16:
            return visitor(static_cast<const std::int16_t*>(data));
        case BufferElement::Int32:
            return visitor(static_cast<const std::int32_t*>(data));
        case BufferElement::Int64:
            return visitor(static_cast<const std::int64_t*>(data));
        case BufferElement::UInt8:
            return visitor(static_cast<const std::uint8_t*>(data));
        case BufferElement::UInt16:
            return visitor(static_cast<const std::uint16_t*>(data));
        case BufferElement::UInt32:
            return visitor(static_cast<const std::uint32_t*>(data));
        case BufferElement::UInt64:
            return visitor(static_cast<const std::uint64_t*>(data));
        case BufferElement::Bool:
            break;
    }
    // Bool, outside the switch so that every path returns.
    return visitor(static_cast<const BoolByte*>(data));
}

// The double that Python float() gives for an element: exact for half
// precision (a NaN keeps its sign and payload, as NumPy's widening does) and
// for bools, rounded to nearest for 64-bit integers.
inline double to_double(Half value) {
    const std::uint64_t sign = static_cast<std::uint64_t>(value.bits & 0x8000u) << 48;
    const std::uint64_t exponent = (value.bits >> 10) & 0x1fu;
    const std::uint64_t fraction = value.bits & 0x3ffu;
    if (exponent == 0) {  // zero or subnormal: fraction * 2^-24
        const double magnitude = static_cast<double>(fraction) * 0x1p-24;
        return sign ? -magnitude : magnitude;
    }
    const std::uint64_t double_exponent = exponent == 0x1f ? 0x7ff : exponent - 15 + 1023;
    const std::uint64_t bits = sign | double_exponent << 52 | fraction << 42;
    double out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}
inline double to_double(BoolByte value) {
    return value.byte != 0 ? 1.0 : 0.0;
}
template <class T>
double to_double(T value) {
    static_assert(std::is_arithmetic_v<T>);
    return static_cast<double>(value);
}

}  // namespace korvan
