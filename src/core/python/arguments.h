// Reading the arguments of the core's bound functions. pybind11's own
// conversion reports a wrong argument as "incompatible function arguments"
// or as a RuntimeError "Unable to cast ... to C++ type '?'", naming neither
// the argument nor what it should have been. Functions bound with
// def_reading instead take every argument as Python passed it and convert it
// with Conversion<parameter type>, whose failures raise TypeError
//     "<function>(): <argument> must be <expected>, got <what it is>[ at <where>]"
// (where: the position of a bad element, "[0][1]"). The other errors of the
// readers (ValueError for bad values) are theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace korvan {

// The function (the class, for a constructor) and the argument being read;
// or_none when the argument may also be None, as its messages then say.
struct ArgumentName {
    const char* function;
    const char* argument;
    bool or_none = false;
};

// Where in an argument a bad item is: the argument itself, its element [i]
// or the element [i][j] of its element i. Made into text only for a message.
struct ElementAt {
    int depth = 0;
    std::size_t outer = 0;
    std::size_t inner = 0;

    static ElementAt element(std::size_t i) { return ElementAt{1, i, 0}; }
    static ElementAt element(std::size_t i, std::size_t j) { return ElementAt{2, i, j}; }
    std::string text() const;
};

// Raises the TypeError above.
[[noreturn]] void refuse_argument(const ArgumentName& name, const std::string& expected, const std::string& got,
                                  const ElementAt& at = {});

// What an item is, as the messages say it: its type's name.
std::string type_of(pybind11::handle item);

// An int beyond the range of Int, as the messages say it: "-1" (for an
// unsigned type) or "4294967296 (beyond signed 32 bits)".
std::string out_of_range_text(const pybind11::int_& value, bool is_signed, int bits);
template <class Int>
std::string out_of_range(const pybind11::int_& value) {
    return out_of_range_text(value, std::is_signed_v<Int>, std::numeric_limits<Int>::digits + std::is_signed_v<Int>);
}

// Integer reading shared by every integer argument and element: a Python int,
// a subclass of it (bool) or an object with __index__ is an integer; floats
// of every kind are not, also when they have __index__ or __int__ (NumPy's
// floats). A NumPy bool scalar counts as 0 or 1, as arrays of bools do.
std::optional<pybind11::int_> integer_of(pybind11::handle item);

// The value in Int, or nullopt when it is beyond Int's range.
template <class Int>
std::optional<Int> fitting(const pybind11::int_& value) {
    static_assert(std::is_integral_v<Int>);
    if constexpr (std::is_signed_v<Int>) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow != 0 || number < std::numeric_limits<Int>::min() || number > std::numeric_limits<Int>::max()) {
            return std::nullopt;
        }
        return static_cast<Int>(number);
    } else {
        const unsigned long long number = PyLong_AsUnsignedLongLong(value.ptr());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        if (number > std::numeric_limits<Int>::max()) {
            return std::nullopt;
        }
        return static_cast<Int>(number);
    }
}

// Reads an integer argument or element of type Int; a wrong one is refused
// with expected (the argument's expected type) at the element's position.
template <class Int>
Int read_integer(pybind11::handle item, const ArgumentName& name, const std::string& expected,
                 const ElementAt& at = {}) {
    const std::optional<pybind11::int_> integer = integer_of(item);
    if (!integer) {
        refuse_argument(name, expected, type_of(item), at);
    }
    const std::optional<Int> value = fitting<Int>(*integer);
    if (!value) {
        refuse_argument(name, expected, out_of_range<Int>(*integer), at);
    }
    return *value;
}

// The floating-point value of item by pybind11's conversion (a float, an int
// or anything with __float__ or __index__) in value; false when it has none.
// An int beyond a double's range is an infinity of its sign, as its value is
// beyond any float. (Not an optional: this runs for every value of a matrix,
// and an optional<double> comes back through memory.)
bool read_float(pybind11::handle item, double& value);

// A str as UTF-8 text (refused: anything else, and a str with lone surrogates).
std::string read_text(pybind11::handle item, const ArgumentName& name, const std::string& expected,
                      const ElementAt& at = {});

// Conversion of one argument to a parameter type. Each specialisation has
//     static constexpr auto name: the type in the function's signature;
//     static <value> read(pybind11::handle, const ArgumentName&).
template <class T, class = void>
struct Conversion;

// Any object, unconverted.
template <>
struct Conversion<pybind11::object> {
    static constexpr auto name = pybind11::detail::const_name("object");
    static pybind11::object read(pybind11::handle item, const ArgumentName&) {
        return pybind11::reinterpret_borrow<pybind11::object>(item);
    }
};

template <>
struct Conversion<pybind11::handle> {
    static constexpr auto name = pybind11::detail::const_name("object");
    static pybind11::handle read(pybind11::handle item, const ArgumentName&) { return item; }
};

template <>
struct Conversion<double> {
    static constexpr auto name = pybind11::detail::make_caster<double>::name;
    static double read(pybind11::handle item, const ArgumentName& name);
};

// "an int", or "a non-negative int" for an unsigned type.
template <class Int>
const char* integer_expected() {
    return std::is_signed_v<Int> ? "an int" : "a non-negative int";
}

template <class Int>
struct Conversion<Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>>> {
    static constexpr auto name = pybind11::detail::const_name("int");
    static Int read(pybind11::handle item, const ArgumentName& name) {
        return read_integer<Int>(item, name, integer_expected<Int>());
    }
};

template <>
struct Conversion<std::string> {
    static constexpr auto name = pybind11::detail::const_name("str");
    static std::string read(pybind11::handle item, const ArgumentName& name);
};

// None or a T.
template <class T>
struct Conversion<std::optional<T>> {
    static constexpr auto name = Conversion<T>::name + pybind11::detail::const_name(" | None");
    static std::optional<T> read(pybind11::handle item, const ArgumentName& name) {
        if (item.is_none()) {
            return std::nullopt;
        }
        ArgumentName may_be_none = name;
        may_be_none.or_none = true;
        return Conversion<T>::read(item, may_be_none);
    }
};

// Base of the argument types that read themselves: T::read(item, name) and
// T::signature, the type in the function's signature.
struct SelfReading {};

template <class T>
struct Conversion<T, std::enable_if_t<std::is_base_of_v<SelfReading, T>>> {
    static constexpr auto name = T::signature;
    static T read(pybind11::handle item, const ArgumentName& name) { return T::read(item, name); }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// An instance of one of the module's classes, as a reference to its value.
template <class T>
struct Conversion<
    T, std::enable_if_t<!std::is_base_of_v<SelfReading, T> && !is_optional<T>::value &&
                        std::is_base_of_v<pybind11::detail::type_caster_generic, pybind11::detail::make_caster<T>>>> {
    static constexpr auto name = pybind11::detail::make_caster<T>::name;
    static T& read(pybind11::handle item, const ArgumentName& name) {
        if (!pybind11::isinstance<T>(item)) {
            const pybind11::handle type = pybind11::type::of<T>();
            refuse_argument(name, "a " + pybind11::str(type.attr("__name__")).cast<std::string>(), type_of(item));
        }
        return item.cast<T&>();
    }
};

// A bound function's argument as Python passed it; its conversion is the
// function's own (def_reading). In signatures it shows as T does.
template <class T>
struct Passed {
    pybind11::handle object;
};

}  // namespace korvan

namespace pybind11::detail {

template <class T>
struct type_caster<korvan::Passed<T>> {
    PYBIND11_TYPE_CASTER(korvan::Passed<T>, korvan::Conversion<T>::name);

    bool load(handle source, bool /*convert*/) {
        value.object = source;
        return true;
    }
};

}  // namespace pybind11::detail

namespace korvan {

namespace reading_detail {

template <class T>
using bare_t = std::remove_cv_t<std::remove_reference_t<T>>;

template <class T>
struct Signature : Signature<decltype(&T::operator())> {};
template <class R, class... P>
struct Signature<R (*)(P...)> {
    template <class Adapt>
    static auto adapt(Adapt&& adapt) {
        return adapt.template operator()<R, P...>(std::index_sequence_for<P...>{});
    }
};
template <class C, class R, class... P>
struct Signature<R (C::*)(P...) const> : Signature<R (*)(P...)> {};

// Names of the arguments in the order of the parameters: "self" first for a
// method, then those of the py::arg extras.
struct ArgumentNames {
    std::string function;
    std::vector<const char*> arguments;

    ArgumentName operator[](std::size_t k) const { return ArgumentName{function.c_str(), arguments[k]}; }
};

template <class Extra>
void collect_name(std::vector<const char*>& names, const Extra& extra) {
    if constexpr (std::is_base_of_v<pybind11::arg, Extra>) {
        names.push_back(extra.name);
    }
}

template <class Function>
struct Reader {
    Function function;
    std::shared_ptr<const ArgumentNames> names;

    template <class R, class... P, std::size_t... I>
    auto operator()(std::index_sequence<I...>) const {
        if (names->arguments.size() != sizeof...(P)) {
            pybind11::pybind11_fail(names->function + ": one argument name per parameter is needed");
        }
        return [function = function, names = names](Passed<bare_t<P>>... passed) -> R {
            // Braces: the arguments are read from left to right, so the
            // first wrong one is the one reported.
            std::tuple<decltype(Conversion<bare_t<P>>::read(passed.object, (*names)[I]))...> values{
                Conversion<bare_t<P>>::read(passed.object, (*names)[I])...};
            return std::apply(function, std::move(values));
        };
    }
};

}  // namespace reading_detail

// function (a function pointer or a lambda) as a function of the Python
// arguments, each read by its Conversion and named as in names; label names
// the function in the messages.
template <class Function>
auto read_arguments(std::string label, std::vector<const char*> names, Function function) {
    using namespace reading_detail;
    auto argument_names = std::make_shared<ArgumentNames>(ArgumentNames{std::move(label), std::move(names)});
    return Signature<Function>::adapt(Reader<Function>{function, argument_names});
}

// Binds function (a function pointer or a lambda) as scope.def(name, ...,
// extra...) would, with every argument read by its Conversion. The messages
// name the arguments as the py::arg extras do (self first for a method) and
// the function by name, a constructor by its class.
template <class Scope, class Function, class... Extra>
void def_reading(Scope& scope, const char* name, Function function, const Extra&... extra) {
    constexpr bool is_method = std::is_base_of_v<pybind11::detail::generic_type, Scope>;
    std::vector<const char*> names;
    if constexpr (is_method) {
        names.push_back("self");
    }
    (reading_detail::collect_name(names, extra), ...);
    std::string label = is_method && std::string(name) == "__init__"
                            ? pybind11::str(scope.attr("__name__")).template cast<std::string>()
                            : std::string(name);
    scope.def(name, read_arguments(std::move(label), std::move(names), function), extra...);
}

}  // namespace korvan
