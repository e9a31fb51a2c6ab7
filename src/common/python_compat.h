// The few interpreter calls whose spelling differs between the supported
// Python versions (3.10 and later), each under one name.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX >= 0x030D0000
// Still exported from 3.13 on, where only the internal headers declare it.
extern "C" int _PyOS_IsMainThread(void);
#endif

namespace korvan::python_compat {

inline bool is_main_thread() {
    return _PyOS_IsMainThread() != 0;
}

inline bool is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// New references to a type's __name__ and __qualname__; null with the error set.
inline PyObject* type_name(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030B0000
    return PyType_GetName(type);
#else
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__");
#endif
}

inline PyObject* type_qualname(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030B0000
    return PyType_GetQualName(type);
#else
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__");
#endif
}

// True, with the value in out, for an exact int of at most one 30-bit digit,
// read without a call: list items are read at the cost of a few loads.
inline bool read_one_digit_int(PyObject* object, long& out) {
    if (!PyLong_CheckExact(object)) return false;
    PyLongObject* number = reinterpret_cast<PyLongObject*>(object);
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Long_IsCompact(number)) return false;
    out = static_cast<long>(PyUnstable_Long_CompactValue(number));
#else
    const Py_ssize_t digits = Py_SIZE(object);
    if (digits < -1 || digits > 1) return false;
    out = static_cast<long>(digits) * static_cast<long>(number->ob_digit[0]);
#endif
    return true;
}

}  // namespace korvan::python_compat
