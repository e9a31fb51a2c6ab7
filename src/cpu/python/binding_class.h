// Binding layer: the per-object access guard and the record of each Python
// class. A class is declared once, with its constructor and its methods:
//
//   Thing construct(std::uint64_t size, float scale);
//   Ref size(const Thing& self);                 // const: shared access
//   Ref grow(Thing& self, std::uint64_t by);     // mutable: exclusive access
//
//   using PyThing = PyClass<Thing>;
//   template <>
//   void PyThing::declare(binding::ClassDeclaration<PyThing>& c) {
//       c.name("Thing");
//       c.constructor<&construct>(param<U64>("size"), param<F32>("scale", 1.0f));
//       c.method<&size>("size", "Get size");
//       c.method<&grow>("grow", "Grow by some", param<U64>("by"));
//       c.method<&accessor<&Thing::scale>>("scale", "Get scale");  // returns what the accessor returns
//   }
//   PyTypeObject* type = binding::class_type<PyThing>();
//
// Text signatures ("(size, scale=1.0)", "($self, by)"), docstrings and the
// argument matching all come from the parameters; each handler receives its
// arguments converted, in parameter order.
#pragma once

#include <cstddef>
#include <deque>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding_arguments.h"

namespace korvan::cpu::binding {

// ---- Access guard ----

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

// ---- Class records ----

namespace detail {

PyTypeObject* create_type(const char* qualified_name, const char* doc, std::size_t basic_size, PyType_Slot* slots);
[[noreturn]] void raise_wrong_self(const char* full_name, PyObject* self);

template <class Native>
struct Instance {
    PyObject ob_base;  // what PyObject_HEAD declares
    AccessState access;
    Native native;
};

// Everything a class keeps for the life of the process.
template <class W>
struct ClassRecord {
    static inline PyTypeObject* type = nullptr;
    static inline std::string qualified_name;
    static inline std::string doc;
    static inline newfunc construct = nullptr;
    static inline std::deque<std::string> method_docs;  // a deque keeps their addresses
    static inline std::vector<PyMethodDef> defs;
};

// The parameters of one constructor or method, kept for the process.
template <class W, auto Handler, class... Kinds>
struct CallRecord {
    static inline Parameters parameters;
    static inline std::tuple<Param<Kinds>...> params;
};

// The class of a const accessor.
template <class F>
struct AccessorClass;
template <class C, class R>
struct AccessorClass<R (C::*)() const> {
    using type = C;
};
template <class C, class R>
struct AccessorClass<R (C::*)() const noexcept> {
    using type = C;
};

// A handler's object type: const for shared access, mutable for exclusive.
template <class F>
struct HandlerSelf;
template <class Self, class... Args>
struct HandlerSelf<Ref (*)(Self&, Args...)> {
    using type = Self;
};

template <class W, auto Handler, class... Kinds>
Ref run_method(PyObject* self, const Arguments& arguments) {
    using Native = typename W::Native;
    using Self = typename HandlerSelf<decltype(Handler)>::type;
    static_assert(std::is_same_v<std::remove_const_t<Self>, Native>, "a method's handler takes the native object");
    using R = CallRecord<W, Handler, Kinds...>;
    if (!PyObject_TypeCheck(self, ClassRecord<W>::type)) raise_wrong_self(R::parameters.full_name.c_str(), self);
    auto* instance = reinterpret_cast<Instance<Native>*>(self);
    AccessClaim claim(instance->access, std::is_const_v<Self> ? Access::Shared : Access::Exclusive);
    return std::apply([&](auto&&... values) { return Handler(instance->native, std::move(values)...); },
                      arguments.convert(R::params));
}

template <class W, auto Handler, class... Kinds>
PyObject* call_method(PyObject* self, PyObject* const* args, Py_ssize_t n_args, PyObject* keyword_names) {
    const Parameters& parameters = CallRecord<W, Handler, Kinds...>::parameters;
    return guarded(parameters.full_name.c_str(), [&] {
        Arguments arguments(parameters);
        arguments.match(args, PyVectorcall_NARGS(n_args), keyword_names);
        return run_method<W, Handler, Kinds...>(self, arguments);
    });
}

template <class W, auto Handler>
PyObject* call_method_noargs(PyObject* self, PyObject*) {
    const Parameters& parameters = CallRecord<W, Handler>::parameters;
    return guarded(parameters.full_name.c_str(), [&] {
        Arguments arguments(parameters);
        return run_method<W, Handler>(self, arguments);
    });
}

// The native object is built first; the Python object only once that succeeded.
template <class W, auto Factory, class... Kinds>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    using Native = typename W::Native;
    static_assert(std::is_nothrow_move_constructible_v<Native>);
    using R = CallRecord<W, Factory, Kinds...>;
    return guarded(R::parameters.full_name.c_str(), [&] {
        Arguments arguments(R::parameters);
        arguments.match(args, kwargs);
        Native native =
            std::apply([](auto&&... values) { return Factory(std::move(values)...); }, arguments.convert(R::params));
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

}  // namespace detail

// Collects a class's name, then its constructor and methods, in the order they are declared.
template <class W>
class ClassDeclaration {
public:
    void name(const char* class_name) { name_ = class_name; }
    const std::string& name() const { return name_; }

    // A docstring: name and text signature, a "--" line, an empty line, the text.
    static std::string docstring(const char* name, const std::string& text_signature, const char* text) {
        return std::string(name) + text_signature + "\n--\n\n" + text;
    }

    template <auto Factory, class... Kinds>
    void constructor(Param<Kinds>... params) {
        using R = detail::CallRecord<W, Factory, Kinds...>;
        R::parameters = describe(name_ + ".__new__()", false, params...);
        R::params = std::tuple<Param<Kinds>...>(std::move(params)...);
        detail::ClassRecord<W>::doc = docstring(name_.c_str(), R::parameters.text_signature, "");
        detail::ClassRecord<W>::construct = &detail::construct<W, Factory, Kinds...>;
    }

    template <auto Handler, class... Kinds>
    void method(const char* name, const char* text, Param<Kinds>... params) {
        using R = detail::CallRecord<W, Handler, Kinds...>;
        using Record = detail::ClassRecord<W>;
        R::parameters = describe(name_ + "." + name + "()", true, params...);
        R::params = std::tuple<Param<Kinds>...>(std::move(params)...);
        const char* doc = Record::method_docs.emplace_back(docstring(name, R::parameters.text_signature, text)).c_str();
        // Methods without parameters are no-argument methods: the interpreter refuses any argument.
        if constexpr (sizeof...(Kinds) == 0) {
            Record::defs.push_back(PyMethodDef{name, &detail::call_method_noargs<W, Handler>, METH_NOARGS, doc});
        } else {
            Record::defs.push_back(PyMethodDef{
                name,
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::call_method<W, Handler, Kinds...>)),
                METH_FASTCALL | METH_KEYWORDS, doc});
        }
    }

private:
    std::string name_;
};

// A method handler that returns what a const accessor of the native object returns.
template <auto Accessor>
Ref accessor(const typename detail::AccessorClass<decltype(Accessor)>::type& self) {
    return to_python((self.*Accessor)());
}

// The class's type object, created on first use and kept for the process.
template <class W>
PyTypeObject* class_type() {
    using R = detail::ClassRecord<W>;
    if (R::type) return R::type;
    R::method_docs.clear();
    R::defs.clear();
    ClassDeclaration<W> declaration;
    W::declare(declaration);
    KORVAN_CHECK(!declaration.name().empty() && R::construct != nullptr, "a class declares its name and constructor");
    R::qualified_name = "korvan_cpu." + declaration.name();
    R::defs.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(R::construct)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&detail::deallocate<W>)},
        {Py_tp_methods, R::defs.data()},
        {0, nullptr},
    };
    R::type = detail::create_type(R::qualified_name.c_str(), R::doc.c_str(),
                                  sizeof(detail::Instance<typename W::Native>), slots);
    return R::type;
}

}  // namespace korvan::cpu::binding
