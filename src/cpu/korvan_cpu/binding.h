// The binding layer of korvan_cpu: module registration, argument matching and
// conversion, result building, the per-object access guard and the mapping of
// native failures to Python exceptions. Native types know nothing of Python;
// each Python class is a thin table (see "Class declaration" below) over one
// native value.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "stop_poller.h"

namespace korvan::cpu {

// ---------------------------------------------------------------------------
// Failures thrown by native code

// An input rejected by a class's own validation; reaches Python as ValueError.
class InvalidArgument : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A failed internal condition; reaches Python as the module's internal-failure
// exception (a BaseException), after a notice on standard error.
class InternalFailure : public std::exception {
public:
    InternalFailure(std::string condition, const char* file, int line)
        : condition_(std::move(condition)), file_(file), line_(line) {}
    const char* what() const noexcept override { return condition_.c_str(); }
    const char* file() const noexcept { return file_; }
    int line() const noexcept { return line_; }

private:
    std::string condition_;
    const char* file_;
    int line_;
};

#define KORVAN_CHECK(condition, text)                                            \
    do {                                                                         \
        if (!(condition))                                                        \
            throw ::korvan::cpu::InternalFailure((text), __FILE__, __LINE__);    \
    } while (0)

namespace binding {

// Thrown once a Python exception is set; the entry point then returns null.
struct PythonError {};

// Owned reference.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : object_(owned) {}
    Ref(Ref&& other) noexcept : object_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }
    void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

private:
    PyObject* object_ = nullptr;
};

// Takes ownership of the result of a C API call; throws PythonError on null.
Ref checked(PyObject* owned);

namespace detail {
class NumericBuffer;
}

// ---------------------------------------------------------------------------
// Argument kinds. Each has `type` (the native value) and
// `static bool convert(PyObject*, type&)`, which returns false with the
// interpreter's error set.
//
// The kinds of list elements also read a numeric buffer directly:
// `convert_elements(buffer, first, count, out)` writes out[0, count) with the
// values `convert` gives for the buffer's items first .. first + count - 1,
// or returns false, with nothing raised, when an item must go through
// `convert` (for its value or its error).

struct U64 {
    using type = std::uint64_t;
    static bool convert(PyObject* object, type& out);
};

// Through a signed 64-bit value, then range-checked.
struct U32 {
    using type = std::uint32_t;
    static bool convert(PyObject* object, type& out);
    static bool convert_elements(const detail::NumericBuffer& buffer, std::size_t first, std::size_t count,
                                 type* out);
};

struct I32 {
    using type = std::int32_t;
    static bool convert(PyObject* object, type& out);
    static bool convert_elements(const detail::NumericBuffer& buffer, std::size_t first, std::size_t count,
                                 type* out);
};

// Python float conversion to double, then rounded to single precision.
struct F32 {
    using type = float;
    static bool convert(PyObject* object, type& out);
    static bool convert_elements(const detail::NumericBuffer& buffer, std::size_t first, std::size_t count,
                                 type* out);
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

// ---------------------------------------------------------------------------
// Argument matching

// Parameters of one constructor or method, taken from its text signature.
struct Signature {
    std::string full_name;  // "<Class>.<method>()" or "<Class>.__new__()"
    std::vector<std::string> names;
    std::size_t required = 0;
};

constexpr std::size_t kMaxParameters = 8;

// The arguments of one call, matched to the parameters by position and
// keyword. Conversion happens on demand, in the order the caller asks.
class Arguments {
public:
    explicit Arguments(const Signature& signature) : signature_(signature) {}
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;
    ~Arguments();

    // Throw PythonError with the argument-count TypeError on a mismatch.
    void match(PyObject* const* positional, Py_ssize_t n_positional, PyObject* keyword_names);
    void match(PyObject* positional_tuple, PyObject* keyword_dict);

    bool omitted(std::size_t index) const { return values_[index] == nullptr; }

    // A parameter that was given (required ones always are).
    template <class Kind>
    typename Kind::type get(std::size_t index) const {
        KORVAN_CHECK(!omitted(index), "argument without a value");
        typename Kind::type value{};
        if (!Kind::convert(values_[index], value)) fail_conversion(index);
        return value;
    }

    // A parameter with a default: `when_omitted` stands in for a missing argument.
    template <class Kind>
    typename Kind::type get(std::size_t index, typename Kind::type when_omitted) const {
        if (omitted(index)) return when_omitted;
        return get<Kind>(index);
    }

private:
    [[noreturn]] void fail_conversion(std::size_t index) const;
    void assign(std::size_t index, PyObject* value);
    void match_keyword(PyObject* name, PyObject* value, Py_ssize_t n_positional);
    void check_positional_count(Py_ssize_t n_positional) const;
    void check_required() const;

    const Signature& signature_;
    std::array<PyObject*, kMaxParameters> values_{};  // owned, null when omitted
};

// ---------------------------------------------------------------------------
// Results: new Python objects built directly. All throw PythonError on failure.

Ref to_python(bool value);
Ref to_python(float value);  // widened exactly
Ref to_python(double value);
Ref to_python(const std::string& value);
Ref to_python(const char* value);  // not through the bool overload

template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
Ref to_python(T value) {
    if constexpr (sizeof(T) <= sizeof(long) && (std::is_signed_v<T> || sizeof(T) < sizeof(long)))
        return checked(PyLong_FromLong(static_cast<long>(value)));
    else if constexpr (std::is_signed_v<T>)
        return checked(PyLong_FromLongLong(static_cast<long long>(value)));
    else
        return checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
}

template <class T>
Ref to_python(const std::optional<T>& value);
template <class T>
Ref to_python(const std::vector<T>& values);
template <class... T>
Ref to_python(const std::tuple<T...>& values);

inline Ref none() { return Ref(Py_NewRef(Py_None)); }
Ref new_list(std::size_t size);
Ref new_tuple(std::size_t size);

// Steals `item` into slot `index` of a new list or tuple.
inline void set_list_item(PyObject* list, std::size_t index, Ref item) {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(index), item.release());
}
inline void set_tuple_item(PyObject* tuple, std::size_t index, Ref item) {
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(index), item.release());
}

// Runs pending signal handlers; throws PythonError when one raised.
void check_signals();

// A list of `size` items, item i built by make_item(i) -> Ref. Building a long
// one takes a while under the interpreter lock, so Ctrl-C is heard meanwhile.
template <class MakeItem>
Ref build_list(std::size_t size, MakeItem&& make_item) {
    Ref list = new_list(size);
    for (std::size_t i = 0; i < size; ++i) {
        if (i % kItemsPerPoll == kItemsPerPoll - 1) check_signals();
        set_list_item(list.get(), i, make_item(i));
    }
    return list;
}

// A tuple of already built items, in order.
template <class... Items>
Ref build_tuple(Items&&... items) {
    Ref tuple = new_tuple(sizeof...(Items));
    std::size_t index = 0;
    (set_tuple_item(tuple.get(), index++, std::forward<Items>(items)), ...);
    return tuple;
}

template <class T>
Ref to_python(const std::optional<T>& value) {
    if (!value) return none();
    return to_python(*value);
}

template <class T>
Ref to_python(const std::vector<T>& values) {
    return build_list(values.size(), [&](std::size_t i) { return to_python(values[i]); });
}

template <class... T>
Ref to_python(const std::tuple<T...>& values) {
    return std::apply([](const auto&... items) { return build_tuple(to_python(items)...); }, values);
}

// Python ints for the values 0 .. size-1, each created on first use and then
// shared by every list that holds it, as a Python loop variable's ints are.
class IntTable {
public:
    explicit IntTable(std::size_t size) : ints_(size, nullptr) {}
    IntTable(const IntTable&) = delete;
    IntTable& operator=(const IntTable&) = delete;
    ~IntTable() {
        for (PyObject* value : ints_) Py_XDECREF(value);
    }

    bool holds(std::uint64_t value) const { return value < ints_.size(); }
    Ref get(std::size_t value) {  // requires holds(value)
        PyObject*& slot = ints_[value];
        if (!slot) slot = checked(PyLong_FromSize_t(value)).release();
        return Ref(Py_NewRef(slot));
    }

private:
    std::vector<PyObject*> ints_;
};

// Pauses the cyclic garbage collector while a large result is built: its
// passes over millions of fresh lists and tuples (which hold no cycles) would
// otherwise cost far more than building them. Restores the previous state.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() != 0) {}
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }

private:
    bool was_enabled_;
};

// Stops a long loop when a signal handler raised (Ctrl-C: KeyboardInterrupt);
// the exception stays set for the call to return. Runs the handlers only on
// the main thread, which holds the interpreter lock while it polls.
class SignalPoller final : public StopPoller {
public:
    bool should_stop() override { return PyErr_CheckSignals() != 0; }
};

// ---------------------------------------------------------------------------
// Access guard

enum class Access { Shared, Exclusive };

class AccessState {
    friend class AccessClaim;
    Py_ssize_t claims_ = 0;  // shared claims held, or -1 for the exclusive claim
};

// Claims an object for one call and releases the claim on every exit;
// a conflicting claim throws PythonError with RuntimeError.
class AccessClaim {
public:
    AccessClaim(AccessState& state, Access access);
    AccessClaim(const AccessClaim&) = delete;
    AccessClaim& operator=(const AccessClaim&) = delete;
    ~AccessClaim();

private:
    AccessState& state_;
    Access access_;
};

// ---------------------------------------------------------------------------
// Class declaration
//
//   struct PyThing {
//       using Native = Thing;
//       static constexpr const char* name = "Thing";
//       static constexpr const char* text_signature = "(size, scale=1.0)";
//       static Thing construct(const binding::Arguments& args);
//       static constexpr binding::Method<Thing> methods[] = {
//           {"size", "($self)", "Get size", binding::Access::Shared, &size},
//       };
//   };
//   PyTypeObject* thing_type() { return binding::class_type<PyThing>(); }

template <class Native>
class Method {
public:
    using SharedRun = Ref (*)(const Native& self, const Arguments& args);
    using ExclusiveRun = Ref (*)(Native& self, const Arguments& args);

    constexpr Method(const char* name, const char* text_signature, const char* text, Access access,
                     SharedRun run)
        : name_(name), text_signature_(text_signature), text_(text), access_(access), shared_run_(run) {}
    // A method that changes the object needs exclusive access.
    constexpr Method(const char* name, const char* text_signature, const char* text, Access access,
                     ExclusiveRun run)
        : name_(name), text_signature_(text_signature), text_(text), access_(access),
          exclusive_run_(access == Access::Exclusive
                             ? run
                             : throw std::logic_error("a shared-access method takes a const object")) {}

    const char* name() const { return name_; }
    const char* text_signature() const { return text_signature_; }
    const char* text() const { return text_; }
    Access access() const { return access_; }
    Ref run(Native& self, const Arguments& args) const {
        return shared_run_ ? shared_run_(self, args) : exclusive_run_(self, args);
    }

private:
    const char* name_;
    const char* text_signature_;
    const char* text_;
    Access access_;
    SharedRun shared_run_ = nullptr;
    ExclusiveRun exclusive_run_ = nullptr;
};

namespace detail {

bool refuse_non_list(PyObject* object);  // str and non-sequences
// Items to reserve before reading a sequence: its length when its items are
// already in memory, else at most a bounded number (a __len__ may claim any).
std::size_t reservation_for(PyObject* sequence);

// The buffer of an argument that can be read without its items: C-contiguous,
// of a native-order numeric or bool format, aligned for its element type.
// NumPy arrays, array.array, bytes and memoryviews export such buffers.
class NumericBuffer {
public:
    enum class Element { Float16, Float32, Float64, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Bool };

    NumericBuffer() = default;
    NumericBuffer(const NumericBuffer&) = delete;
    NumericBuffer& operator=(const NumericBuffer&) = delete;
    ~NumericBuffer();

    // Takes the buffer of `object` when it is such a buffer of `ndim`
    // dimensions; otherwise false, with nothing raised.
    bool view(PyObject* object, int ndim);

    Element element() const { return element_; }
    const void* data() const { return view_.buf; }
    std::size_t extent(int dim) const { return static_cast<std::size_t>(view_.shape[dim]); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len / view_.itemsize); }

private:
    void release();

    Py_buffer view_{};
    bool held_ = false;
    Element element_ = Element::Float64;
};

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
            out[row].resize(n_columns);
            if (!Number::convert_elements(buffer, row * n_columns, n_columns, out[row].data())) return false;
        }
        return true;
    } else {
        return false;
    }
}

// Calls visit(item) -> bool for each item in iteration order; stops at false.
template <class Visit>
bool for_each_item(PyObject* sequence, Visit&& visit) {
    if (PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence)) {
        // Same items and stopping rule as the iterator, without creating it.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
            Ref item(Py_NewRef(PySequence_Fast_GET_ITEM(sequence, i)));
            if (!visit(item.get())) return false;
        }
        return true;
    }
    Ref iterator(PyObject_GetIter(sequence));
    if (!iterator) return false;
    while (Ref item{PyIter_Next(iterator.get())}) {
        if (!visit(item.get())) return false;
    }
    return !PyErr_Occurred();
}

// Turns a C++ exception in flight into the matching Python exception.
void raise_current_exception(const char* where);

// The call frame shared by every entry point: runs `body` and converts its
// exceptions, returning a new reference or null with the error set.
template <class Body>
PyObject* guarded(const char* where, Body&& body) {
    try {
        return body().release();
    } catch (...) {
        raise_current_exception(where);
        return nullptr;
    }
}

Signature parse_signature(const std::string& class_name, const char* callable, const char* text_signature);
PyTypeObject* create_type(const char* qualified_name, const char* doc, std::size_t basic_size,
                          PyType_Slot* slots);
[[noreturn]] void raise_wrong_self(const char* full_name, PyObject* self);

template <class Native>
struct Instance {
    PyObject_HEAD
    AccessState access;
    Native native;
};

// Everything a class keeps for the life of the process.
template <class W>
struct ClassRecord {
    static inline PyTypeObject* type = nullptr;
    static inline std::string qualified_name;
    static inline std::string doc;
    static inline Signature constructor;
    static inline std::vector<Signature> signatures;
    static inline std::vector<std::string> docs;
    static inline std::vector<PyMethodDef> defs;
};

template <class W>
Instance<typename W::Native>* checked_self(PyObject* self, const Signature& signature) {
    if (!PyObject_TypeCheck(self, ClassRecord<W>::type)) raise_wrong_self(signature.full_name.c_str(), self);
    return reinterpret_cast<Instance<typename W::Native>*>(self);
}

template <class W, std::size_t I>
Ref run_method(PyObject* self, const Arguments& args) {
    constexpr const auto& method = W::methods[I];
    auto* instance = checked_self<W>(self, ClassRecord<W>::signatures[I]);
    AccessClaim claim(instance->access, method.access());
    return method.run(instance->native, args);
}

template <class W, std::size_t I>
PyObject* call_method(PyObject* self, PyObject* const* args, Py_ssize_t n_args, PyObject* keyword_names) {
    const Signature& signature = ClassRecord<W>::signatures[I];
    return guarded(signature.full_name.c_str(), [&] {
        Arguments arguments(signature);
        arguments.match(args, PyVectorcall_NARGS(n_args), keyword_names);
        return run_method<W, I>(self, arguments);
    });
}

template <class W, std::size_t I>
PyObject* call_method_noargs(PyObject* self, PyObject*) {
    const Signature& signature = ClassRecord<W>::signatures[I];
    return guarded(signature.full_name.c_str(), [&] {
        Arguments arguments(signature);
        return run_method<W, I>(self, arguments);
    });
}

template <class W>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    using Native = typename W::Native;
    static_assert(std::is_nothrow_move_constructible_v<Native>);
    const Signature& signature = ClassRecord<W>::constructor;
    return guarded(signature.full_name.c_str(), [&] {
        Arguments arguments(signature);
        arguments.match(args, kwargs);
        Native native = W::construct(arguments);
        Ref object = checked(type->tp_alloc(type, 0));
        auto* instance = reinterpret_cast<Instance<Native>*>(object.get());
        new (&instance->access) AccessState();
        new (&instance->native) Native(std::move(native));
        return object;
    });
}

template <class W>
void deallocate(PyObject* self) {
    using Native = typename W::Native;
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<Instance<Native>*>(self)->native.~Native();
    type->tp_free(self);
    Py_DECREF(type);
}

template <class W, std::size_t... I>
void describe_methods(std::index_sequence<I...>) {
    using R = ClassRecord<W>;
    const std::string class_name = W::name;
    auto describe = [&](const auto& method, PyCFunction fastcall, PyCFunction noargs) {
        R::signatures.push_back(parse_signature(class_name, method.name(), method.text_signature()));
        R::docs.push_back(std::string(method.name()) + method.text_signature() + "\n--\n\n" + method.text());
        const bool takes_arguments = !R::signatures.back().names.empty();
        R::defs.push_back(PyMethodDef{method.name(), takes_arguments ? fastcall : noargs,
                                      takes_arguments ? METH_FASTCALL | METH_KEYWORDS : METH_NOARGS, nullptr});
    };
    (describe(W::methods[I], reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_method<W, I>)),
              &call_method_noargs<W, I>),
     ...);
    // Docs are final only now: the vector no longer moves its strings.
    for (std::size_t i = 0; i < R::defs.size(); ++i) R::defs[i].ml_doc = R::docs[i].c_str();
    R::defs.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
}

}  // namespace detail

// The class's type object, created on first use and kept for the process.
template <class W>
PyTypeObject* class_type() {
    using R = detail::ClassRecord<W>;
    if (R::type) return R::type;
    R::qualified_name = std::string("korvan_cpu.") + W::name;
    R::doc = std::string(W::name) + W::text_signature + "\n--\n\n";
    R::constructor = detail::parse_signature(W::name, "__new__", W::text_signature);
    R::signatures.clear();
    R::docs.clear();
    R::defs.clear();
    detail::describe_methods<W>(std::make_index_sequence<std::size(W::methods)>());
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&detail::construct<W>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&detail::deallocate<W>)},
        {Py_tp_methods, R::defs.data()},
        {0, nullptr},
    };
    R::type = detail::create_type(R::qualified_name.c_str(), R::doc.c_str(),
                                  sizeof(detail::Instance<typename W::Native>), slots);
    return R::type;
}

// ---------------------------------------------------------------------------
// Module

// Appends `name` to the module's __all__, then sets the attribute.
void add(PyObject* module, const char* name, Ref value);
void add_class(PyObject* module, PyTypeObject* type);

// Single-phase initialisation: refuses a second interpreter, returns the
// module created by the first import to every later import.
PyObject* initialize_module(PyModuleDef& definition, void (*populate)(PyObject* module));

// ---------------------------------------------------------------------------
// Converter templates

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
    if (detail::refuse_non_list(object)) return false;
    if (detail::read_numeric_buffer<Item>(object, out)) return true;
    out.clear();
    out.reserve(detail::reservation_for(object));
    return detail::for_each_item(object, [&](PyObject* item) {
        typename Item::type value{};
        if (!Item::convert(item, value)) return false;
        out.push_back(std::move(value));
        return true;
    });
}

}  // namespace binding
}  // namespace korvan::cpu
