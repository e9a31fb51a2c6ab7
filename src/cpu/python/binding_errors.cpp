#include "binding_errors.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "python_compat.h"
#include "stop_poller.h"

namespace korvan::cpu::binding {

namespace {

// Created on first use and kept for the process; deliberately not a module attribute.
PyObject* internal_failure_type() {
    static PyObject* type = nullptr;
    if (!type) {
        type = PyErr_NewExceptionWithDoc(
            "korvan_cpu.InternalError",
            "A failed internal condition of korvan_cpu; the argument is the condition's text.", PyExc_BaseException,
            nullptr);
    }
    return type;
}

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void raise_internal_failure(const char* condition, const std::string& location) {
    std::fprintf(stderr, "korvan_cpu: internal condition failed at %s: %s\n", location.c_str(), condition);
    std::fflush(stderr);
    if (PyObject* type = internal_failure_type()) PyErr_SetString(type, condition);
}

}  // namespace

void throw_python_error() {
    throw PythonError{};
}

void raise_cannot_convert(PyObject* object, const char* target) {
    PyObject* type_name = python_compat::type_qualname(Py_TYPE(object));
    if (!type_name) return;
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", type_name, target);
    Py_DECREF(type_name);
}

void raise_current_exception(const char* where) {
    try {
        throw;
    } catch (const PythonError&) {
        // already set
    } catch (const Stopped&) {
        // The poller that asked for the stop has set the error.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const InvalidArgument& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const InternalFailure& failure) {
        raise_internal_failure(failure.what(),
                               std::string(base_name(failure.file())) + ":" + std::to_string(failure.line()));
    } catch (const ResultTooLarge& error) {
        PyErr_SetString(PyExc_MemoryError, error.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A container asked for more elements than it can address.
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        // A size the standard library cannot represent, or similar.
        raise_internal_failure(error.what(), where);
    } catch (...) {
        raise_internal_failure("unknown native exception", where);
    }
}

}  // namespace korvan::cpu::binding
