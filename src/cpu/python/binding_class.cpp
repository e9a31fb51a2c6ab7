/*
 * Guards native objects against conflicting calls and builds their Python types. A method call
 * holds an AccessClaim on its instance while the arguments are converted and the handler runs;
 * class_type hands the slots of a declared class to create_type.
 */
#include "binding_class.h"

#include "python_compat.h"

namespace korvan::cpu::binding {

// With two shared claims the count is 2, so an exclusive claim throws until both are released. A
// throw leaves the count as it was, because the destructor of a half-built claim never runs.
AccessClaim::AccessClaim(AccessState& state, Access access) : state_(state), access_(access) {
    if (access == Access::Shared) {
        if (state.claims_ < 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            throw_python_error();
        }
        ++state.claims_;
    } else {
        if (state.claims_ != 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            throw_python_error();
        }
        state.claims_ = -1;
    }
}

AccessClaim::~AccessClaim() {
    if (access_ == Access::Shared) {
        --state_.claims_;
    } else {
        state_.claims_ = 0;
    }
}

namespace detail {

PyTypeObject* create_type(const char* qualified_name, const char* doc, std::size_t basic_size, PyType_Slot* slots) {
    std::vector<PyType_Slot> all_slots;
    // The zero slot ends the input, so it is not copied but added again after the docstring.
    for (PyType_Slot* slot = slots; slot->slot != 0; ++slot)
        all_slots.push_back(*slot);
    all_slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    all_slots.push_back({0, nullptr});
    PyType_Spec spec{qualified_name, static_cast<int>(basic_size), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                     all_slots.data()};
    return reinterpret_cast<PyTypeObject*>(checked(PyType_FromSpec(&spec)).release());
}

void raise_wrong_self(const char* full_name, PyObject* self) {
    Ref type_name(python_compat::type_qualname(Py_TYPE(self)));
    if (type_name) PyErr_Format(PyExc_TypeError, "%s called on a '%U' object", full_name, type_name.get());
    throw_python_error();
}

}  // namespace detail

}  // namespace korvan::cpu::binding
