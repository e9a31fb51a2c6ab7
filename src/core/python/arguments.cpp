#include "arguments.h"

#include <cmath>
#include <limits>

#include "array_input.h"

namespace py = pybind11;

namespace korvan {

std::string ElementAt::text() const {
    std::string out;
    if (depth >= 1) {
        out += "[" + std::to_string(outer) + "]";
    }
    if (depth >= 2) {
        out += "[" + std::to_string(inner) + "]";
    }
    return out;
}

void refuse_argument(const ArgumentName& name, const std::string& expected, const std::string& got,
                     const ElementAt& at) {
    // None is one of the things an optional argument may be, not one its elements may.
    const char* none = name.or_none && at.depth == 0 ? "None or " : "";
    std::string message =
        std::string(name.function) + "(): " + name.argument + " must be " + none + expected + ", got " + got;
    if (at.depth > 0) {
        message += " at " + at.text();
    }
    throw py::type_error(message);
}

std::string type_of(py::handle item) {
    return Py_TYPE(item.ptr())->tp_name;
}

std::string out_of_range_text(const py::int_& value, bool is_signed, int bits) {
    // A value of thousands of digits says nothing more than its length.
    constexpr std::size_t kMaxDigits = 40;
    std::string digits = py::str(value);
    if (digits.size() > kMaxDigits) {
        digits = "an int of " + std::to_string(digits.size()) + " digits";
    }
    if (!is_signed && PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT) == 1) {
        return digits;
    }
    return digits + " (beyond " + (is_signed ? "signed " : "unsigned ") + std::to_string(bits) + " bits)";
}

std::optional<py::int_> integer_of(py::handle item) {
    if (PyFloat_Check(item.ptr())) {
        return std::nullopt;
    }
    if (PyLong_Check(item.ptr())) {
        return py::reinterpret_borrow<py::int_>(item);
    }
    if (PyIndex_Check(item.ptr())) {
        // An __index__ that refuses with TypeError (a 0-d NumPy array of
        // floats) says that the item is no integer; other errors propagate.
        auto index = py::reinterpret_steal<py::int_>(PyNumber_Index(item.ptr()));
        if (index) {
            return index;
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
    }
    // A scalar without __index__ that is an array element of an integer or
    // bool format (NumPy's bool) counts as the arrays of its format do.
    NumericArray scalar;
    std::int64_t value = 0;
    if (scalar.view(item, 0) && scalar.visit([&](const auto* data) { return exact_int64(*data, value); })) {
        return py::int_(value);
    }
    return std::nullopt;
}

bool read_float(py::handle item, double& value) {
    py::detail::make_caster<double> caster;
    if (caster.load(item, /*convert=*/true)) {
        value = py::detail::cast_op<double>(caster);
        return true;
    }
    if (PyLong_Check(item.ptr())) {
        // Only an int too large for a double fails the conversion.
        const bool negative = PyObject_RichCompareBool(item.ptr(), py::int_(0).ptr(), Py_LT) == 1;
        value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    return false;
}

std::string read_text(py::handle item, const ArgumentName& name, const std::string& expected, const ElementAt& at) {
    if (!PyUnicode_Check(item.ptr())) {
        refuse_argument(name, expected, type_of(item), at);
    }
    py::detail::make_caster<std::string> caster;
    if (!caster.load(item, /*convert=*/true)) {
        refuse_argument(name, expected, "a str that UTF-8 cannot encode", at);
    }
    return py::detail::cast_op<std::string&&>(std::move(caster));
}

double Conversion<double>::read(py::handle item, const ArgumentName& name) {
    double value = 0.0;
    if (!read_float(item, value)) {
        refuse_argument(name, "a float", type_of(item));
    }
    return value;
}

std::string Conversion<std::string>::read(py::handle item, const ArgumentName& name) {
    return read_text(item, name, "a str");
}

}  // namespace korvan
