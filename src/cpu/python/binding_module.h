// Binding layer: module creation and registration.
#pragma once

#include "binding_results.h"

namespace korvan::cpu::binding {

// Appends `name` to the module's __all__, then sets the attribute.
void add(PyObject* module, const char* name, Ref value);
void add_class(PyObject* module, PyTypeObject* type);

// Single-phase initialisation: refuses sub-interpreters, returns the module
// created by the first import to every later import.
PyObject* initialize_module(PyModuleDef& definition, void (*populate)(PyObject* module));

}  // namespace korvan::cpu::binding
