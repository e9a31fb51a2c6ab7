// Pickling of the core's classes: the unpickler makes a bare instance of the
// object's class and restores it with __setstate__, at every protocol.
#pragma once

#include <utility>

#include <pybind11/pybind11.h>

namespace korvan {

// The reduce value (copyreg.__newobj__, (type(self),), state).
inline pybind11::tuple reduce_to_state(pybind11::handle self, pybind11::object state) {
    return pybind11::make_tuple(pybind11::module_::import("copyreg").attr("__newobj__"),
                                pybind11::make_tuple(pybind11::type::handle_of(self)), std::move(state));
}

}  // namespace korvan
