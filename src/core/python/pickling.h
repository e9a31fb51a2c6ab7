// Life cycle of the core's class instances: construction, refusal of
// instances that hold no value, and pickling.
//
// An instance made by cls.__new__(cls) holds no value until __init__ or
// __setstate__ constructs one; using it before that raises TypeError, and
// constructing a value into an instance that already holds one raises
// ValueError. Pickles rebuild through cls._from_state(state), which always
// constructs; pickles that name copyreg.__newobj__ and a state still load
// through __setstate__.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "arguments.h"

namespace korvan {

namespace lifecycle {

// __getstate__ and __reduce__ know no protocol: their states hold copies.
constexpr int copying_protocol = 4;

// pybind11 silently skips __init__ and __setstate__ on an instance that
// already holds a value; ours refuse that case themselves, so pybind11 must
// call them as ordinary methods. They are defined as new-style constructors
// only for their signatures (self shown as the class).
void call_as_ordinary_method(pybind11::handle cls, const char* name);

// The instance's value slot; TypeError when self is not an instance of type.
pybind11::detail::value_and_holder value_slot(pybind11::handle self, pybind11::handle type,
                                              const std::type_info& value_type);

// ValueError "<class> object is already initialised" when the slot holds a value.
void check_holds_no_value(const pybind11::detail::value_and_holder& slot, pybind11::handle type);

// Raises TypeError naming the class; used in place of pybind11's lazy
// allocation, which would hand unconstructed memory to the methods.
[[noreturn]] void refuse_unconstructed(pybind11::handle type);

// Custom type setup of a class with the buffer protocol: an instance that
// holds no value refuses to export with that TypeError (pybind11 would wrap
// it in a BufferError).
void refuse_unconstructed_export(PyHeapTypeObject* heap_type);

// Moves the value made by make() into self, which must hold no value.
template <typename T, typename Make>
void construct(pybind11::handle self, Make&& make) {
    const pybind11::handle type = pybind11::type::of<T>();
    check_holds_no_value(value_slot(self, type, typeid(T)), type);
    T value = make();
    // make() may have run Python code that constructed self meanwhile.
    auto slot = value_slot(self, type, typeid(T));
    check_holds_no_value(slot, type);
    slot.value_ptr() = new T(std::move(value));
    slot.type->init_instance(reinterpret_cast<pybind11::detail::instance*>(self.ptr()), nullptr);
}

template <typename T>
void* refuse_allocation(std::size_t) {
    refuse_unconstructed(pybind11::type::of<T>());
}

}  // namespace lifecycle

// Registers __init__ from make(args...) (its arguments read by def_reading,
// named by arg_names), __getstate__, __setstate__, __reduce__, __reduce_ex__
// and the classmethod _from_state on cls. state(self, protocol) is what the
// class writes; from_state(state) checks that it is such a state and rebuilds
// the value (TypeError for wrong types, ValueError for anything else the
// class would not have written).
template <typename T, typename... Args, typename Make, typename State, typename FromState, typename... ArgNames>
void def_lifecycle(pybind11::class_<T>& cls, Make make, State state, FromState from_state,
                   const ArgNames&... arg_names) {
    namespace py = pybind11;
    py::detail::get_type_info(typeid(T))->operator_new = &lifecycle::refuse_allocation<T>;

    def_reading(
        cls, "__init__",
        [make](py::handle self, Args... args) {
            lifecycle::construct<T>(self, [&] { return make(std::forward<Args>(args)...); });
        },
        arg_names..., py::detail::is_new_style_constructor());
    cls.def(
        "__setstate__",
        [from_state](py::handle self, py::handle pickled) {
            lifecycle::construct<T>(self, [&] { return from_state(pickled); });
        },
        py::detail::is_new_style_constructor());
    lifecycle::call_as_ordinary_method(cls, "__init__");
    lifecycle::call_as_ordinary_method(cls, "__setstate__");

    cls.def("__getstate__", [state](const py::object& self) { return state(self, lifecycle::copying_protocol); });
    const auto reduce = [state](const py::object& self, int protocol) {
        return py::make_tuple(py::type::of(self).attr("_from_state"), py::make_tuple(state(self, protocol)));
    };
    def_reading(cls, "__reduce_ex__", reduce, py::arg("protocol"), py::pos_only());
    cls.def("__reduce__", [reduce](const py::object& self) { return reduce(self, lifecycle::copying_protocol); });

    py::cpp_function restore(
        [from_state](const py::type& subtype, py::handle pickled) {
            T value = from_state(pickled);
            py::object self = subtype.attr("__new__")(subtype);
            lifecycle::construct<T>(self, [&] { return std::move(value); });
            return self;
        },
        py::name("_from_state"));
    cls.attr("_from_state") = py::reinterpret_steal<py::object>(PyClassMethod_New(restore.ptr()));
}

// The binding library's base type, instantiated on its own (as copyreg does
// for protocols 0 and 1), would throw through the interpreter and abort the
// process; afterwards it raises TypeError. Process-wide, idempotent.
void guard_binding_base_type();

// A member of the enumeration Enum, returned as the object it is; in
// signatures it shows as Enum's class.
template <class Enum>
struct EnumMember {
    pybind11::object object;
};

// The member of enum_type whose value is value (TypeError naming type_name
// for anything but an int, ValueError for a value of no member).
pybind11::object member_of_value(pybind11::handle enum_type, pybind11::handle value, const std::string& type_name);

// Members pickle as references to the module attributes of their names, so
// that they load as the very same objects.
void pickle_members_by_name(pybind11::handle enum_type);

// An enumeration's members are its only instances, as with Python's own
// enumerations: calling the class with a member's value returns that member,
// which therefore pickles as the named one does.
template <class Enum>
void canonical_members(pybind11::handle enum_type) {
    namespace py = pybind11;
    const std::string type_name = py::str(enum_type.attr("__name__"));
    // A builtin function is no descriptor: as __new__ it is called with the
    // class. The binding's __init__ then leaves the member, which already
    // holds its value, as it is.
    py::setattr(enum_type, "__new__",
                py::cpp_function(
                    [type_name](py::handle cls, py::handle value) {
                        return EnumMember<Enum>{member_of_value(cls, value, type_name)};
                    },
                    py::name("__new__"), py::arg("cls"), py::arg("value")));
    pickle_members_by_name(enum_type);
}

}  // namespace korvan

namespace pybind11::detail {

template <class Enum>
struct type_caster<korvan::EnumMember<Enum>> {
    PYBIND11_TYPE_CASTER(korvan::EnumMember<Enum>, make_caster<Enum>::name);

    bool load(handle, bool) { return false; }

    static handle cast(const korvan::EnumMember<Enum>& member, return_value_policy, handle) {
        return member.object.inc_ref();
    }
};

}  // namespace pybind11::detail
