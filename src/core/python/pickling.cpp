/*
 * Controls how bound Python objects come to hold their C++ values, and lets enum members be looked
 * up and pickled. An object can exist before its value does, so the code tests whether the holder
 * is constructed before a value is placed or its buffer is exported. Guarding the base type stops
 * classes with no bound C++ type from being instantiated at all.
 */
#include "pickling.h"

#include "python_compat.h"

namespace py = pybind11;

namespace korvan {

namespace lifecycle {

namespace {

std::string class_name(py::handle type) {
    return py::str(type.attr("__name__"));
}

}  // namespace

// Clears the constructor flags on every overload in the chain. pybind11 then passes self as an
// ordinary argument instead of a value slot, and does not skip the call for an object that is
// already initialised.
void call_as_ordinary_method(py::handle cls, const char* name) {
    const py::object method = cls.attr(name);
    const py::handle function = py::detail::get_function(method);
    auto* record = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr()));
    for (; record != nullptr; record = record->next) {
        record->is_constructor = false;
        record->is_new_style_constructor = false;
    }
}

py::detail::value_and_holder value_slot(py::handle self, py::handle type, const std::type_info& value_type) {
    // Must come before the cast below, which would read a foreign object's memory as a pybind11
    // instance. Subclasses pass.
    if (!PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()))) {
        throw py::type_error("expected a " + class_name(type) + " object");
    }
    return reinterpret_cast<py::detail::instance*>(self.ptr())
        ->get_value_and_holder(py::detail::get_type_info(value_type));
}

void check_holds_no_value(const py::detail::value_and_holder& slot, py::handle type) {
    if (slot.holder_constructed()) {
        throw py::value_error(class_name(type) + " object is already initialised");
    }
}

namespace {

// Only sets the Python error, so both the throwing and the C-style callers can use it. If the name
// cannot be had, the error from that lookup is left in place.
void set_unconstructed_error(PyTypeObject* type) {
    PyObject* name = korvan::python_compat::type_name(type);
    if (name != nullptr) {
        PyErr_Format(PyExc_TypeError, "%U object is uninitialised: construct it by calling the class", name);
        Py_DECREF(name);
    }
}

int export_constructed(PyObject* self, Py_buffer* view, int flags) {
    if (!py::detail::is_holder_constructed(self)) {
        // The buffer protocol requires a null obj when an export fails.
        view->obj = nullptr;
        set_unconstructed_error(Py_TYPE(self));
        return -1;
    }
    return py::detail::pybind11_getbuffer(self, view, flags);
}

}  // namespace

void refuse_unconstructed(py::handle type) {
    set_unconstructed_error(reinterpret_cast<PyTypeObject*>(type.ptr()));
    throw py::error_already_set();
}

void refuse_unconstructed_export(PyHeapTypeObject* heap_type) {
    heap_type->as_buffer.bf_getbuffer = &export_constructed;
}

}  // namespace lifecycle

namespace {

PyObject* new_instance(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        if (py::detail::all_type_info(type).empty()) {
            PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
            return nullptr;
        }
    } catch (...) {
        // A C++ exception must not pass through the interpreter's C code, so it becomes a Python
        // error here.
        py::detail::try_translate_exceptions();
        return nullptr;
    }
    return py::detail::pybind11_object_new(type, args, kwargs);
}

}  // namespace

// Types inherit tp_new when they are created, so this must run before any class is bound.
void guard_binding_base_type() {
    reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base)->tp_new = &new_instance;
}

// Returns the existing member object, not a new one. If several names share a value, the first in
// __members__ wins.
py::object member_of_value(py::handle enum_type, py::handle value, const std::string& type_name) {
    const ArgumentName name{type_name.c_str(), "value"};
    const auto number = read_integer<long long>(value, name, "an int");
    for (const auto& item : py::reinterpret_borrow<py::dict>(enum_type.attr("__members__"))) {
        const auto member = py::reinterpret_borrow<py::object>(item.second);
        if (py::int_(member).cast<long long>() == number) {
            return member;
        }
    }
    throw py::value_error(std::to_string(number) + " is not a valid " + type_name);
}

void pickle_members_by_name(py::handle enum_type) {
    // A str from __reduce__ makes pickle store a reference to the module
    // attribute of that name, at every protocol.
    py::setattr(enum_type, "__reduce__",
                py::cpp_function([](const py::object& member) { return member.attr("name"); }, py::name("__reduce__"),
                                 py::is_method(enum_type)));
}

}  // namespace korvan
