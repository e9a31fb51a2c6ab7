/*
 * Turns the arguments of a Python call into native values. Arguments::match first puts each
 * positional and keyword object into the slot of its parameter, holding a reference to it, and
 * raises TypeError for a wrong count, an unknown or repeated name, or a missing argument. The
 * argument kinds then convert the slots, either object by object or straight from a numeric buffer
 * with the same outcome. Converters report failure by returning false with the Python error set,
 * while matching throws; fail_conversion turns the first form into the second.
 */
#include "binding_arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "single_precision.h"

namespace korvan::cpu::binding {

namespace {

// -1 is both a valid value and the error mark of PyLong_AsLong, so only a set error makes it a
// failure. No error may be pending on entry, or a genuine -1 would be refused.
bool signed_64(PyObject* object, long& out) {
    // With a 32-bit long, the upper bound in U32::convert would itself become -1.
    static_assert(sizeof(long) == 8, "integer arguments pass through a signed 64-bit long");
    out = PyLong_AsLong(object);  // uses __index__ for non-int objects
    return !(out == -1 && PyErr_Occurred());
}

// Returns false so that a converter can raise and refuse in one return statement.
bool raise_out_of_range() {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Argument kinds

bool U64::convert(PyObject* object, type& out) {
    // PyLong_AsUnsignedLongLong takes only int objects, so __index__ is applied first. signed_64
    // would not do here, as it refuses values from 2^63 up.
    Ref index(PyNumber_Index(object));
    if (!index) return false;
    out = PyLong_AsUnsignedLongLong(index.get());
    return !(out == static_cast<type>(-1) && PyErr_Occurred());
}

bool U32::convert(PyObject* object, type& out) {
    long value = 0;
    if (!signed_64(object, value)) return false;
    // 4294967296 and -1 both fit a long, so they get this far and must be refused before the cast
    // wraps them.
    if (value < 0 || value > static_cast<long>(UINT32_MAX)) return raise_out_of_range();
    out = static_cast<type>(value);
    return true;
}

bool I32::convert(PyObject* object, type& out) {
    long value = 0;
    if (!signed_64(object, value)) return false;
    if (value < INT32_MIN || value > INT32_MAX) return raise_out_of_range();
    out = static_cast<type>(value);
    return true;
}

bool F32::convert(PyObject* object, type& out) {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = rounded_to_single(value);
    return true;
}

bool F32::read_plain(PyObject* object, type& out) {
    // append_items holds no reference to the item during this call, so nothing here may run Python
    // code. Ints and float subclasses go on to convert.
    if (!PyFloat_CheckExact(object)) return false;
    out = rounded_to_single(PyFloat_AS_DOUBLE(object));
    return true;
}

// ---------------------------------------------------------------------------
// Numeric buffer elements, as the items that iteration would yield convert

namespace {

// F32's rounding of the double that float() gives for an element.
template <class T>
float to_single(T value) {
    return rounded_to_single(to_double(value));
}
// Through double and back a float keeps its value, but a signalling NaN comes
// back quiet; written out, since the compiler folds the round trip away.
float to_single(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    constexpr std::uint32_t quiet_bit = 0x00400000u;
    // Only a NaN differs from itself, so infinities keep their bits. The signalling NaN 0x7f800001
    // becomes 0x7fc00001, with its sign and payload kept.
    if (value != value) bits |= quiet_bit;
    float out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

// Whether an integer element lies in Target's range: iteration refuses the
// others with OverflowError.
template <class Target, class Source>
bool in_range(Source value) {
    using Limits = std::numeric_limits<Target>;
    // Negative values are settled first, since the unsigned comparison below would see -1 as 2^64
    // - 1. That comparison is unsigned so that an element of 2^63 or more does not turn negative.
    if constexpr (std::is_signed_v<Source>) {
        if (value < 0) {
            if constexpr (std::is_signed_v<Target>) {
                return static_cast<std::int64_t>(value) >= static_cast<std::int64_t>(Limits::min());
            } else {
                return false;
            }
        }
    }
    return static_cast<std::uint64_t>(value) <= static_cast<std::uint64_t>(Limits::max());
}

// Integer elements in range are taken as they are. Float elements are left to
// iteration, which refuses them, and so are bool elements: NumPy's bools have
// no __index__, other exporters yield Python bools.
template <class Target>
bool read_integers(const detail::NumericBuffer& buffer, std::size_t first, std::size_t count, Target* out) {
    return buffer.visit([&](const auto* data) {
        using Source = std::remove_const_t<std::remove_pointer_t<decltype(data)>>;
        if constexpr (std::is_integral_v<Source>) {
            bool all_in_range = true;
            // The loop runs on after a bad element, leaving wrapped values in `out`: 1 and
            // 4294967296 read as U32 store 1 and 0 and return false. ListOf::convert then clears
            // the vector and iterates, which raises the error.
            for (std::size_t k = 0; k < count; ++k) {
                const Source value = data[first + k];
                all_in_range &= in_range<Target>(value);
                out[k] = static_cast<Target>(value);
            }
            return all_in_range;
        } else {
            return false;
        }
    });
}

}  // namespace

// `first` counts elements, not rows or bytes: row 2 of a buffer with 3 columns starts at 6.
bool U32::convert_elements(const detail::NumericBuffer& buffer, std::size_t first, std::size_t count, type* out) {
    return read_integers(buffer, first, count, out);
}

bool I32::convert_elements(const detail::NumericBuffer& buffer, std::size_t first, std::size_t count, type* out) {
    return read_integers(buffer, first, count, out);
}

bool F32::convert_elements(const detail::NumericBuffer& buffer, std::size_t first, std::size_t count, type* out) {
    buffer.visit([&](const auto* data) {
        for (std::size_t k = 0; k < count; ++k)
            out[k] = to_single(data[first + k]);
    });
    // Any numeric element has a float value, so no buffer is sent back to iteration.
    return true;
}

bool Text::convert(PyObject* object, type& out) {
    if (!PyUnicode_Check(object)) {
        raise_cannot_convert(object, "str");
        return false;
    }
    Py_ssize_t size = 0;
    // The bytes belong to the str object, so they are copied. Passing the size keeps embedded null
    // characters; a lone surrogate has no UTF-8 form and fails here.
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (!data) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

namespace detail {

// True means refused, with the error set, the reverse of convert's result. A str is itself a
// sequence, so without the first test it would be split into characters.
bool refuse_non_list(PyObject* object) {
    if (PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be converted into a list");
        return true;
    }
    if (!PySequence_Check(object)) {
        raise_cannot_convert(object, "Sequence");
        return true;
    }
    return false;
}

std::size_t reservation_for(PyObject* sequence) {
    if (PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence)) {
        return static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence));
    }
    // Beyond this many items the vector grows as they arrive.
    constexpr Py_ssize_t kMaxReserved = Py_ssize_t{1} << 16;
    const Py_ssize_t length = PySequence_Size(sequence);
    if (length < 0) {
        // A leftover error would also make for_each_item report failure after a complete
        // iteration, as it ends by checking PyErr_Occurred.
        PyErr_Clear();  // only a capacity hint; iteration decides
        return 0;
    }
    return static_cast<std::size_t>(std::min(length, kMaxReserved));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Argument matching

Arguments::~Arguments() {
    // Omitted parameters leave null slots. This also releases what was stored when match throws
    // halfway.
    for (PyObject* value : values_)
        Py_XDECREF(value);
}

// The old content is not released, so a slot may be filled only once: match_keyword refuses names
// already given by position, and Python passes each keyword name once.
void Arguments::assign(std::size_t index, PyObject* value) {
    values_[index] = Py_NewRef(value);
}

// Must run before any assign, which does not check its index against the fixed array of slots.
void Arguments::check_positional_count(Py_ssize_t n_positional) const {
    const std::size_t count = parameters_.names.size();
    if (static_cast<std::size_t>(n_positional) <= count) return;
    const char* verb = n_positional == 1 ? "was" : "were";
    if (parameters_.required == count) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                     parameters_.full_name.c_str(), count, n_positional, verb);
    } else {
        PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                     parameters_.full_name.c_str(), parameters_.required, count, n_positional, verb);
    }
    throw_python_error();
}

void Arguments::match_keyword(PyObject* name, PyObject* value, Py_ssize_t n_positional) {
    for (std::size_t index = 0; index < parameters_.names.size(); ++index) {
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, parameters_.names[index].c_str()) == 0) {
            // Positional arguments fill the slots from 0 up, so a lower index is already taken:
            // with parameters (a, b), the call f(1, a=2) fails here.
            if (index < static_cast<std::size_t>(n_positional)) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", parameters_.full_name.c_str(),
                             parameters_.names[index].c_str());
                throw_python_error();
            }
            assign(index, value);
            return;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", parameters_.full_name.c_str(), name);
    throw_python_error();
}

void Arguments::check_required() const {
    std::vector<const std::string*> missing;
    // Parameters with defaults come last, so the required ones are exactly the first `required`
    // slots.
    for (std::size_t index = 0; index < parameters_.required; ++index) {
        if (!values_[index]) missing.push_back(&parameters_.names[index]);
    }
    if (missing.empty()) return;
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        // Three missing names read as 'a', 'b' and 'c'.
        if (i > 0) list += i + 1 == missing.size() ? " and " : ", ";
        list += "'" + *missing[i] + "'";
    }
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: %s", parameters_.full_name.c_str(),
                 missing.size(), missing.size() == 1 ? "" : "s", list.c_str());
    throw_python_error();
}

void Arguments::match(PyObject* const* positional, Py_ssize_t n_positional, PyObject* keyword_names) {
    check_positional_count(n_positional);
    for (Py_ssize_t i = 0; i < n_positional; ++i)
        assign(static_cast<std::size_t>(i), positional[i]);
    // In this calling form the keyword values follow the positional ones in the same array, in the
    // order of keyword_names, which is null when there are none.
    if (keyword_names) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(keyword_names); ++k) {
            match_keyword(PyTuple_GET_ITEM(keyword_names, k), positional[n_positional + k], n_positional);
        }
    }
    check_required();
}

void Arguments::match(PyObject* positional_tuple, PyObject* keyword_dict) {
    const Py_ssize_t n_positional = PyTuple_GET_SIZE(positional_tuple);
    check_positional_count(n_positional);
    for (Py_ssize_t i = 0; i < n_positional; ++i) {
        assign(static_cast<std::size_t>(i), PyTuple_GET_ITEM(positional_tuple, i));
    }
    if (keyword_dict) {
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        // PyDict_Next lends its references; assign takes one of its own.
        while (PyDict_Next(keyword_dict, &position, &name, &value))
            match_keyword(name, value, n_positional);
    }
    check_required();
}

// A TypeError becomes "argument '<name>': <message>" with the original's cause;
// other errors pass unchanged.
void Arguments::fail_conversion(std::size_t index) const {
    if (PyErr_Occurred() == PyExc_TypeError) {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        // The fetched value may still be a bare message or null; normalizing makes it an exception
        // instance that can be read and asked for its cause.
        PyErr_NormalizeException(&type, &value, &traceback);
        Ref original(value);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        Ref message(PyObject_Str(original.get()));
        if (!message) throw_python_error();
        Ref wrapped =
            checked(PyUnicode_FromFormat("argument '%s': %U", parameters_.names[index].c_str(), message.get()));
        Ref error = checked(PyObject_CallOneArg(PyExc_TypeError, wrapped.get()));
        // GetCause returns a new reference or null and SetCause takes it over, so nothing is left
        // to release.
        PyException_SetCause(error.get(), PyException_GetCause(original.get()));
        PyErr_SetObject(PyExc_TypeError, error.get());
    }
    throw_python_error();
}

// ---------------------------------------------------------------------------
// Defaults as a text signature shows them

std::string default_text(std::uint64_t value) {
    return std::to_string(value);
}

std::string default_text(float value) {
    char text[32];
    // to_chars writes no terminating null, hence the end pointer. A text with '.', 'e' or 'n' is
    // left alone, which covers 0.5, 1e+10, inf and nan.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    std::string out(text, end);
    // Python writes a whole float with ".0": 1.0, not 1.
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
}

}  // namespace korvan::cpu::binding
