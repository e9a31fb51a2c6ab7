/*
 * Builds Python objects from native scalars and turns a null C API result into PythonError, so
 * builders can be chained without testing each step.
 */
#include "binding_results.h"

namespace korvan::cpu::binding {

Ref checked(PyObject* owned) {
    if (!owned) throw_python_error();
    return Ref(owned);
}

Ref to_python(bool value) {
    return Ref(PyBool_FromLong(value));
}
Ref to_python(float value) {
    return checked(PyFloat_FromDouble(static_cast<double>(value)));
}
Ref to_python(double value) {
    return checked(PyFloat_FromDouble(value));
}
Ref to_python(const std::string& value) {
    // The explicit length keeps embedded zero bytes.
    return checked(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}
Ref to_python(const char* value) {
    return checked(PyUnicode_FromString(value));
}

Ref new_list(std::size_t size) {
    // The slots start out null and must be filled before Python code sees the list.
    return checked(PyList_New(static_cast<Py_ssize_t>(size)));
}
Ref new_tuple(std::size_t size) {
    return checked(PyTuple_New(static_cast<Py_ssize_t>(size)));
}

void check_signals() {
    // The temporary poller belongs to the calling thread, so its thread test passes.
    if (SignalPoller().should_stop()) throw_python_error();
}

}  // namespace korvan::cpu::binding
