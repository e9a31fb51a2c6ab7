// Binding layer: parameters, argument matching and conversion. A class
// declares each parameter once (`param<Kind>("name", default)`); its text
// signature and the conversion of its argument both come from that one
// declaration.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding_results.h"
#include "packed_lists.h"
#include "readable_buffer.h"
#include "python_compat.h"

namespace korvan::cpu::binding {

namespace detail {
// The buffer of an argument that can be read without its items.
using NumericBuffer = ReadableBuffer;
}  // namespace detail

// ---- Argument kinds ----
// Each has `type` (the native value) and `static bool convert(PyObject*, type&)`,
// which returns false with the interpreter's error set.
//
// The kinds of list elements also read a numeric buffer directly:
// `convert_elements(buffer, first, count, out)` writes out[0, count) with the
// values `convert` gives for the buffer's items first .. first + count - 1,
// or returns false, with nothing raised, when an item must go through
// `convert` (for its value or its error). And `read_plain(object, out)` gives
// what `convert` gives for an exact int or float that it can read without
// running Python code, or returns false, with nothing raised.

struct U64 {
    using type = std::uint64_t;
    static bool convert(PyObject* object, type& out);
};

// Through a signed 64-bit value, then range-checked.
struct U32 {
    using type = std::uint32_t;
    static bool convert(PyObject* object, type& out);
    static bool read_plain(PyObject* object, type& out) {
        long value = 0;
        if (!python_compat::read_one_digit_int(object, value) || value < 0) return false;
        out = static_cast<type>(value);
        return true;
    }
    static bool convert_elements(const detail::NumericBuffer& buffer, std::size_t first, std::size_t count, type* out);
};

struct I32 {
    using type = std::int32_t;
    static bool convert(PyObject* object, type& out);
    static bool read_plain(PyObject* object, type& out) {
        long value = 0;
        if (!python_compat::read_one_digit_int(object, value)) return false;
        out = static_cast<type>(value);
        return true;
    }
    static bool convert_elements(const detail::NumericBuffer& buffer, std::size_t first, std::size_t count, type* out);
};

// Python float conversion to double, then rounded to single precision.
struct F32 {
    using type = float;
    static bool convert(PyObject* object, type& out);
    static bool read_plain(PyObject* object, type& out);
    static bool convert_elements(const detail::NumericBuffer& buffer, std::size_t first, std::size_t count, type* out);
};

// str only, as UTF-8.
struct Text {
    using type = std::string;
    static bool convert(PyObject* object, type& out);
};

// None converts to an empty optional; anything else as Kind.
template <class Kind>
struct Optional {
    using type = std::optional<typename Kind::type>;
    static bool convert(PyObject* object, type& out);
};

// Any sequence except str, read by iteration; ListOf<ListOf<X>> nests.
// A C-contiguous numeric buffer of one dimension (of two for a list of lists
// of numbers) is read directly, with the values and errors of iteration.
template <class Item>
struct ListOf {
    using type = std::vector<typename Item::type>;
    static bool convert(PyObject* object, type& out);
};

// What ListOf<ListOf<Item>> reads, with the inner lists packed back to back.
template <class Item>
struct PackedListOf {
    using type = PackedLists<typename Item::type>;
    static bool convert(PyObject* object, type& out);
};

// ---- Parameters ----

// How a text signature shows a default value: as Python would write it.
std::string default_text(std::uint64_t value);
std::string default_text(float value);  // shortest text that reads back as the same float
// Where None is a value, it is the default.
template <class T>
std::string default_text(const std::optional<T>& value) {
    KORVAN_CHECK(!value, "an optional parameter defaults to None");
    return "None";
}

// One parameter: name and argument kind, and for one that may be omitted the
// value that stands in for it and how the text signature shows that value.
template <class Kind>
struct Param {
    using kind = Kind;
    const char* name;
    std::optional<typename Kind::type> fallback;  // empty: required
    std::string shown;
};

template <class Kind>
Param<Kind> param(const char* name) {
    return {name, std::nullopt, {}};
}

template <class Kind>
Param<Kind> param(const char* name, typename Kind::type fallback) {
    std::string shown = default_text(fallback);
    return {name, std::optional<typename Kind::type>(std::move(fallback)), std::move(shown)};
}

// A default computed when the argument is omitted; the signature shows "...".
template <class Kind>
Param<Kind> computed(const char* name, typename Kind::type fallback) {
    return {name, std::optional<typename Kind::type>(std::move(fallback)), "..."};
}

// What argument matching needs of a parameter list.
struct Parameters {
    std::string full_name;  // "<Class>.<method>()" or "<Class>.__new__()"
    std::vector<std::string> names;
    std::size_t required = 0;
    std::string text_signature;  // "(a, b=1)", "($self, a)"
};

constexpr std::size_t kMaxParameters = 8;

// Checks the order of the parameters (those with defaults last) and builds
// their description; `self` puts "$self" first in the text signature.
template <class... Kinds>
Parameters describe(std::string full_name, bool self, const Param<Kinds>&... params);

// ---- Argument matching ----

// The arguments of one call, matched to the parameters by position and
// keyword, then converted in parameter order.
class Arguments {
public:
    explicit Arguments(const Parameters& parameters) : parameters_(parameters) {}
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;
    ~Arguments();

    // Throw PythonError with the argument-count TypeError on a mismatch.
    void match(PyObject* const* positional, Py_ssize_t n_positional, PyObject* keyword_names);
    void match(PyObject* positional_tuple, PyObject* keyword_dict);

    // Every argument converted by its parameter, in order; stops at the first
    // that fails.
    template <class... Kinds>
    std::tuple<typename Kinds::type...> convert(const std::tuple<Param<Kinds>...>& params) const {
        return convert(params, std::index_sequence_for<Kinds...>());
    }

private:
    template <class... Kinds, std::size_t... I>
    std::tuple<typename Kinds::type...> convert(const std::tuple<Param<Kinds>...>& params,
                                                std::index_sequence<I...>) const {
        // Braced initialisation evaluates left to right.
        return std::tuple<typename Kinds::type...>{convert_one(I, std::get<I>(params))...};
    }

    template <class Kind>
    typename Kind::type convert_one(std::size_t index, const Param<Kind>& param) const {
        if (!values_[index]) {
            KORVAN_CHECK(param.fallback.has_value(), "required argument without a value");
            return *param.fallback;
        }
        typename Kind::type value{};
        if (!Kind::convert(values_[index], value)) fail_conversion(index);
        return value;
    }

    [[noreturn]] void fail_conversion(std::size_t index) const;
    void assign(std::size_t index, PyObject* value);
    void match_keyword(PyObject* name, PyObject* value, Py_ssize_t n_positional);
    void check_positional_count(Py_ssize_t n_positional) const;
    void check_required() const;

    const Parameters& parameters_;
    std::array<PyObject*, kMaxParameters> values_{};  // owned, null when omitted
};

// ---- Templates ----

template <class... Kinds>
Parameters describe(std::string full_name, bool self, const Param<Kinds>&... params) {
    static_assert(sizeof...(Kinds) <= kMaxParameters, "too many parameters");
    Parameters out;
    out.full_name = std::move(full_name);
    std::vector<std::string> shown;
    if (self) shown.emplace_back("$self");
    [[maybe_unused]] auto add = [&](const auto& param) {
        const bool has_default = param.fallback.has_value();
        KORVAN_CHECK(has_default || out.required == out.names.size(), "parameters with defaults must come last");
        out.names.emplace_back(param.name);
        if (!has_default) ++out.required;
        shown.push_back(has_default ? std::string(param.name) + "=" + param.shown : std::string(param.name));
    };
    (add(params), ...);
    out.text_signature = "(";
    for (std::size_t i = 0; i < shown.size(); ++i)
        out.text_signature += (i ? ", " : "") + shown[i];
    out.text_signature += ")";
    return out;
}

namespace detail {

bool refuse_non_list(PyObject* object);  // str and non-sequences
// Items to reserve before reading a sequence: its length when its items are
// already in memory, else at most a bounded number (a __len__ may claim any).
std::size_t reservation_for(PyObject* sequence);

template <class Kind, class = void>
struct reads_elements : std::false_type {};
template <class Kind>
struct reads_elements<Kind, std::void_t<decltype(&Kind::convert_elements)>> : std::true_type {};

template <class Kind>
struct reads_rows : std::false_type {};
template <class Number>
struct reads_rows<ListOf<Number>> : reads_elements<Number> {
    using number_kind = Number;
};

// Every kItemsPerPoll items of a long argument, runs pending signal handlers
// (Ctrl-C); true, with the error set, when one raised.
inline bool heard_signal(Py_ssize_t item_index) {
    return static_cast<std::uint64_t>(item_index) % kItemsPerPoll == kItemsPerPoll - 1 && PyErr_CheckSignals() != 0;
}

// Reads a numeric buffer directly: one dimension for a list of numbers, two
// (row by row) for a list of lists of numbers. False, with nothing raised,
// when iteration must read the object; it then gives the values or the error
// for the element that the buffer could not take.
template <class Item>
bool read_numeric_buffer(PyObject* object, std::vector<typename Item::type>& out) {
    if constexpr (reads_elements<Item>::value) {
        NumericBuffer buffer;
        if (!buffer.view(object, 1)) return false;
        out.resize(buffer.size());
        return Item::convert_elements(buffer, 0, buffer.size(), out.data());
    } else if constexpr (reads_rows<Item>::value) {
        using Number = typename reads_rows<Item>::number_kind;
        NumericBuffer buffer;
        if (!buffer.view(object, 2)) return false;
        const std::size_t n_columns = buffer.extent(1);
        out.resize(buffer.extent(0));
        for (std::size_t row = 0; row < out.size(); ++row) {
            // Not a refusal of the buffer: the handler's error is what the call raises.
            if (heard_signal(static_cast<Py_ssize_t>(row))) throw_python_error();
            out[row].resize(n_columns);
            if (!Number::convert_elements(buffer, row * n_columns, n_columns, out[row].data())) return false;
        }
        return true;
    } else {
        return false;
    }
}

template <class Kind, class = void>
struct reads_plain : std::false_type {};
template <class Kind>
struct reads_plain<Kind, std::void_t<decltype(&Kind::read_plain)>> : std::true_type {};

// Appends the items of a list or tuple as Item converts them. Items read
// plainly need no reference of their own: no Python code runs meanwhile that
// could drop the sequence's reference.
template <class Item>
bool append_items(PyObject* sequence, std::vector<typename Item::type>& out) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
        if (heard_signal(i)) return false;
        PyObject* item = PySequence_Fast_GET_ITEM(sequence, i);
        typename Item::type value{};
        if constexpr (reads_plain<Item>::value) {
            if (Item::read_plain(item, value)) {
                out.push_back(value);
                continue;
            }
        }
        const Ref held(Py_NewRef(item));
        if (!Item::convert(held.get(), value)) return false;
        out.push_back(std::move(value));
    }
    return true;
}

// Calls visit(item) -> bool for each item in iteration order; stops at false.
template <class Visit>
bool for_each_item(PyObject* sequence, Visit&& visit) {
    if (PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence)) {
        // Same items and stopping rule as the iterator, without creating it.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
            if (heard_signal(i)) return false;
            Ref item(Py_NewRef(PySequence_Fast_GET_ITEM(sequence, i)));
            if (!visit(item.get())) return false;
        }
        return true;
    }
    Ref iterator(PyObject_GetIter(sequence));
    if (!iterator) return false;
    for (Py_ssize_t i = 0; Ref item{PyIter_Next(iterator.get())}; ++i) {
        if (heard_signal(i) || !visit(item.get())) return false;
    }
    return !PyErr_Occurred();
}

}  // namespace detail

template <class Kind>
bool Optional<Kind>::convert(PyObject* object, type& out) {
    if (object == Py_None) {
        out.reset();
        return true;
    }
    typename Kind::type value{};
    if (!Kind::convert(object, value)) return false;
    out = std::move(value);
    return true;
}

template <class Item>
bool ListOf<Item>::convert(PyObject* object, type& out) {
    // Lists and tuples are sequences that export no buffer: their items are
    // read at once.
    if (!PyList_CheckExact(object) && !PyTuple_CheckExact(object)) {
        if (detail::refuse_non_list(object)) return false;
        if (detail::read_numeric_buffer<Item>(object, out)) return true;
    }
    out.clear();
    out.reserve(detail::reservation_for(object));
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) return detail::append_items<Item>(object, out);
    return detail::for_each_item(object, [&](PyObject* item) {
        typename Item::type value{};
        if (!Item::convert(item, value)) return false;
        out.push_back(std::move(value));
        return true;
    });
}

template <class Item>
bool PackedListOf<Item>::convert(PyObject* object, type& out) {
    out = type{};
    if (!PyList_CheckExact(object) && !PyTuple_CheckExact(object)) {
        // Buffers and other sequences are read as nested lists, then packed.
        typename ListOf<ListOf<Item>>::type lists;
        if (!ListOf<ListOf<Item>>::convert(object, lists)) return false;
        for (const auto& list : lists)
            out.append(list.data(), list.size());
        return true;
    }
    out.offsets.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(object)) + 1);
    typename ListOf<Item>::type list;  // one buffer for the inner sequences read otherwise
    return detail::for_each_item(object, [&](PyObject* item) {
        if (PyList_CheckExact(item) || PyTuple_CheckExact(item)) {
            if (!detail::append_items<Item>(item, out.values)) return false;
            out.offsets.push_back(out.values.size());
            return true;
        }
        if (!ListOf<Item>::convert(item, list)) return false;
        out.append(list.data(), list.size());
        return true;
    });
}

}  // namespace korvan::cpu::binding
