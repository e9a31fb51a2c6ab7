/*
 * Fills a module with named values and classes, and creates it once per process: the first import
 * runs populate, later ones get the same object.
 */
#include "binding_module.h"

#include <cstring>

#include "interpreter_policy.h"

namespace korvan::cpu::binding {

void add(PyObject* module, const char* name, Ref value) {
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing __all__ is replaced by a new list; other lookup errors go to the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
        PyErr_Clear();
        all = checked(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_python_error();
    }
    if (!PyList_Check(all.get())) {
        raise_cannot_convert(all.get(), "list");
        throw_python_error();
    }
    Ref text = checked(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), text.get()) < 0) throw_python_error();
    if (PyObject_SetAttrString(module, name, value.get()) < 0) throw_python_error();
}

void add_class(PyObject* module, PyTypeObject* type) {
    // A type named "korvan_cpu.Thing" is registered as "Thing".
    const char* dot = std::strrchr(type->tp_name, '.');
    add(module, dot ? dot + 1 : type->tp_name, Ref(Py_NewRef(reinterpret_cast<PyObject*>(type))));
}

PyObject* initialize_module(PyModuleDef& definition, void (*populate)(PyObject* module)) {
    static PyObject* module = nullptr;

    // Must precede the cached return, or a sub-interpreter would receive the main interpreter's
    // module.
    if (!imported_by_main_interpreter("korvan_cpu")) return nullptr;
    if (module) return Py_NewRef(module);

    return guarded("korvan_cpu", [&] {
        Ref created = checked(PyModule_Create(&definition));
        populate(created.get());
        // Cached only after populate succeeds, so a failed import leaves null and the next one
        // starts over.
        module = Py_NewRef(created.get());
        return created;
    });
}

}  // namespace korvan::cpu::binding
