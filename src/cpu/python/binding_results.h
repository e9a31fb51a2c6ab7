// Binding layer: owned references and the builders of results. Every result is
// a new Python object; builders throw PythonError when the interpreter fails.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding_errors.h"
#include "stop_poller.h"

namespace korvan::cpu::binding {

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
template <class T, class Allocator>
Ref to_python(const std::vector<T, Allocator>& values);
template <class... T>
Ref to_python(const std::tuple<T...>& values);

inline Ref none() {
    return Ref(Py_NewRef(Py_None));
}
Ref new_list(std::size_t size);
Ref new_tuple(std::size_t size);

// Steals `item` into slot `index` of a new list or tuple.
inline void set_list_item(PyObject* list, std::size_t index, Ref item) {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(index), item.release());
}
inline void set_tuple_item(PyObject* tuple, std::size_t index, Ref item) {
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(index), item.release());
}

// Stops a long loop when a signal handler raised (Ctrl-C: KeyboardInterrupt);
// the exception stays set for the call to return. Answers on the thread that
// created it, which holds the interpreter lock for the whole call (handlers
// run only when that is the main thread); pool workers are told to go on.
class SignalPoller final : public StopPoller {
public:
    bool should_stop() override { return std::this_thread::get_id() == owner_ && PyErr_CheckSignals() != 0; }

private:
    std::thread::id owner_ = std::this_thread::get_id();
};

// Runs pending signal handlers; throws PythonError when one raised.
void check_signals();

// A list of `size` items, created at that length, item i built by
// make_item(i) -> Ref. Building a long one takes a while under the interpreter
// lock, so Ctrl-C is heard meanwhile.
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

template <class T, class Allocator>
Ref to_python(const std::vector<T, Allocator>& values) {
    return build_list(values.size(), [&](std::size_t i) { return to_python(values[i]); });
}

template <class... T>
Ref to_python(const std::tuple<T...>& values) {
    return std::apply([](const auto&... items) { return build_tuple(to_python(items)...); }, values);
}

// Python ints for the values 0 .. size-1, each created on first use and then
// shared by every entry of a result that holds it, as a Python loop's ints
// are; values outside the range get ints of their own. The range is bounded:
// a result with more distinct values than that shares little anyway.
class SharedInts {
public:
    static constexpr std::uint64_t kMaxSize = std::uint64_t{1} << 20;

    explicit SharedInts(std::uint64_t size)
        : ints_(static_cast<std::size_t>(std::min(size, kMaxSize)), nullptr), uses_(ints_.size(), 0) {}
    SharedInts(const SharedInts&) = delete;
    SharedInts& operator=(const SharedInts&) = delete;
    ~SharedInts() {
        for (PyObject* value : ints_)
            Py_XDECREF(value);
    }

    // A list of `count` entries, entry i the int of value_at(i). Each shared
    // int takes its references for the whole list at once, counted by runs of
    // equal values: one increment per entry would make every entry wait on
    // the same few counters.
    template <class ValueAt>
    Ref list_of(std::size_t count, ValueAt&& value_at) {
        Ref list = new_list(count);
        PyObject** items = reinterpret_cast<PyListObject*>(list.get())->ob_item;
        touched_.clear();
        std::size_t filled = 0;
        std::size_t run_value = 0;
        Py_ssize_t run = 0;
        const auto count_run = [&] {
            if (run == 0) return;
            if (uses_[run_value] == 0) touched_.push_back(run_value);
            uses_[run_value] += run;
            run = 0;
        };
        try {
            for (; filled < count; ++filled) {
                if (filled % kItemsPerPoll == kItemsPerPoll - 1) check_signals();
                const auto value = value_at(filled);
                if (!in_range(value)) {
                    set_list_item(list.get(), filled, to_python(value));
                    continue;
                }
                const auto index = static_cast<std::size_t>(value);
                if (index != run_value || run == 0) {
                    count_run();
                    if (!ints_[index]) ints_[index] = to_python(value).release();
                    run_value = index;
                }
                ++run;
                items[filled] = ints_[index];
            }
            count_run();
        } catch (...) {
            // The shared entries hold no references yet: the list must not release them.
            for (std::size_t i = 0; i < filled; ++i) {
                if (in_range(value_at(i))) items[i] = nullptr;
            }
            for (const std::size_t index : touched_)
                uses_[index] = 0;
            throw;
        }
        for (const std::size_t index : touched_) {
            Py_SET_REFCNT(ints_[index], Py_REFCNT(ints_[index]) + uses_[index]);
            uses_[index] = 0;
        }
        return list;
    }

private:
    template <class T>
    bool in_range(T value) const {
        static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
        if constexpr (std::is_signed_v<T>) {
            if (value < 0) return false;
        }
        return static_cast<std::uint64_t>(value) < ints_.size();
    }

    std::vector<PyObject*> ints_;
    std::vector<Py_ssize_t> uses_;      // references counted for the list being built
    std::vector<std::size_t> touched_;  // the values counted, each once
};

// A list of the `count` values at `first`, their ints taken from `shared`.
template <class T>
Ref int_list(const T* first, std::size_t count, SharedInts& shared) {
    return shared.list_of(count, [first](std::size_t i) { return first[i]; });
}

template <class T>
Ref int_list(const std::vector<T>& values, SharedInts& shared) {
    return int_list(values.data(), values.size(), shared);
}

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

}  // namespace korvan::cpu::binding
