// A positional index argument: an int or anything with __index__, not
// negative. pybind11's own integer conversion would fall back to __int__ and
// truncate a NumPy float scalar; here a float of every type is refused, as a
// Python float is.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

#include "arguments.h"

namespace korvan {

struct Index : SelfReading {
    std::uint64_t value = 0;

    static constexpr auto signature = pybind11::detail::const_name("int");

    static Index read(pybind11::handle item, const ArgumentName& name) {
        Index index;
        index.value = read_integer<std::uint64_t>(item, name, integer_expected<std::uint64_t>());
        return index;
    }
};

}  // namespace korvan
