// Format parsing and half-precision widening of buffer input, checked against
// their definitions without the interpreter (built with no Python include path).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "buffer_format.h"

using korvan::BufferElement;

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

struct FormatCase {
    const char* format;
    std::ptrdiff_t itemsize;
    std::optional<BufferElement> element;
};

// Byte orders as on this host, which main() asserts is little-endian.
const FormatCase kFormats[] = {
    {nullptr, 1, BufferElement::UInt8},  // no format means unsigned bytes
    {"e", 2, BufferElement::Float16},
    {"f", 4, BufferElement::Float32},
    {"d", 8, BufferElement::Float64},
    {"?", 1, BufferElement::Bool},
    {"n", 8, BufferElement::Int64},
    {"N", 8, BufferElement::UInt64},
    {"@n", 8, BufferElement::Int64},
    {"=l", 4, BufferElement::Int32},  // standard size
    {"l", 8, BufferElement::Int64},   // native size
    {"<q", 8, BufferElement::Int64},
    {"=H", 2, BufferElement::UInt16},
    {"b", 1, BufferElement::Int8},
    {"<I", 4, BufferElement::UInt32},
    {">d", 8, std::nullopt},
    {"!i", 4, std::nullopt},
    {"e", 4, std::nullopt},  // a float format of the wrong size
    {"d", 4, std::nullopt},
    {"?", 2, std::nullopt},
    {"i", 3, std::nullopt},
    {"g", 16, std::nullopt},
    {"Zd", 16, std::nullopt},
    {"c", 1, std::nullopt},
    {"2i", 8, std::nullopt},
    {"<<d", 8, std::nullopt},
    {"", 1, std::nullopt},
    {"<", 1, std::nullopt},
};

// Binary16 by its definition: (-1)^s * 2^(e-15) * 1.f, subnormals 2^-14 * 0.f.
double half_by_definition(std::uint16_t bits) {
    const int exponent = (bits >> 10) & 0x1f;
    const int fraction = bits & 0x3ff;
    const double magnitude = exponent == 0      ? std::ldexp(fraction, -24)
                             : exponent == 0x1f ? INFINITY
                                                : std::ldexp(1024 + fraction, exponent - 25);
    return (bits & 0x8000) ? -magnitude : magnitude;
}

std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

int main() {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the format table is written for a little-endian host");
    for (const FormatCase& c : kFormats) {
        char what[64];
        std::snprintf(what, sizeof what, "format '%s' of %td bytes", c.format ? c.format : "(null)", c.itemsize);
        expect(korvan::buffer_element(c.format, c.itemsize) == c.element, what);
    }
    for (std::uint32_t bits = 0; bits <= 0xffff; ++bits) {
        const double got = korvan::to_double(korvan::Half{static_cast<std::uint16_t>(bits)});
        const bool nan = ((bits >> 10) & 0x1f) == 0x1f && (bits & 0x3ff) != 0;
        if (!nan) {
            expect(bits_of(got) == bits_of(half_by_definition(static_cast<std::uint16_t>(bits))), "half value");
            continue;
        }
        // A NaN keeps its sign and its ten fraction bits (quiet bit included) at the top of the fraction.
        const std::uint64_t out = bits_of(got);
        expect(std::isnan(got), "half NaN");
        expect((out >> 63) == (bits >> 15), "half NaN sign");
        expect(((out >> 42) & 0x3ff) == (bits & 0x3ff) && (out & ((std::uint64_t{1} << 42) - 1)) == 0,
               "half NaN payload");
    }
    std::printf("%d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
