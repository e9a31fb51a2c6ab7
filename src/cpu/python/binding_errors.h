// Binding layer: how native failures reach Python. Every entry point runs its
// body in `guarded`, which turns the exception in flight into the matching
// Python exception and returns null.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "errors.h"

namespace korvan::cpu::binding {

// Thrown once a Python exception is set; the entry point then returns null.
struct PythonError {};

[[noreturn]] void throw_python_error();

// TypeError "'<qualified type name>' object cannot be converted to '<target>'".
void raise_cannot_convert(PyObject* object, const char* target);

// Turns a C++ exception in flight into the matching Python exception; `where`
// names the call for failures that carry no location of their own.
void raise_current_exception(const char* where);

// Runs `body` (which returns an owned reference) and converts its exceptions:
// a new reference, or null with the error set.
template <class Body>
PyObject* guarded(const char* where, Body&& body) {
    try {
        return body().release();
    } catch (...) {
        raise_current_exception(where);
        return nullptr;
    }
}

}  // namespace korvan::cpu::binding
