// Both modules are imported by the main interpreter only. The core's binding
// library waits at start-up for the main interpreter's lock, which a
// sub-interpreter never gets; the backend keeps its module, type objects and
// exception class for the whole process, which one interpreter must own.
#pragma once

#include <Python.h>

namespace korvan {

// False, with ImportError set, when the importing interpreter is not the main one.
inline bool imported_by_main_interpreter(const char* module_name) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) {
        return true;
    }
    PyErr_Format(PyExc_ImportError,
                 "%s does not support sub-interpreters: it can be imported by the main interpreter only", module_name);
    return false;
}

}  // namespace korvan
