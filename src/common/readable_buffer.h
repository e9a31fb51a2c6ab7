// The buffer-protocol side of reading numeric arrays without their items:
// one request and one acceptance rule for both modules, each of which
// compiles its own copy of these inline definitions.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "buffer_format.h"

namespace korvan {

// One buffer export of a Python object, released on destruction.
class BufferExport {
public:
    BufferExport() = default;
    BufferExport(const BufferExport&) = delete;
    BufferExport& operator=(const BufferExport&) = delete;
    ~BufferExport() { release(); }

    // False, with the exporter's error cleared, when `object` refuses the request.
    bool acquire(PyObject* object, int flags) {
        release();
        if (!PyObject_CheckBuffer(object)) return false;
        if (PyObject_GetBuffer(object, &view_, flags) != 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        return true;
    }

    void release() {
        if (held_) {
            PyBuffer_Release(&view_);
            held_ = false;
        }
    }

    const Py_buffer& get() const { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// A strided request, which exporters answer for any layout (a contiguous one
// would make them raise for every non-contiguous array); read-only exports
// are as good as writable ones.
inline constexpr int kReadableBufferRequest = PyBUF_RECORDS_RO;

// A read-only view of a buffer whose elements can be read in place: exactly
// the expected number of dimensions, C-contiguous, a native-order numeric or
// bool format (buffer_element), aligned for its element type. NumPy arrays,
// array.array, bytes, memoryviews and ctypes arrays export such buffers.
class ReadableBuffer {
public:
    // Takes the buffer of `object` when it is such a buffer of `ndim`
    // dimensions; otherwise false, with nothing raised.
    bool view(PyObject* object, int ndim) {
        if (!export_.acquire(object, kReadableBufferRequest)) return false;
        const Py_buffer& view = export_.get();
        const std::optional<BufferElement> element =
            view.ndim == ndim ? buffer_element(view.format, view.itemsize) : std::nullopt;
        // The element check comes first: it makes the item size one the
        // alignment test can divide by.
        if (!element || reinterpret_cast<std::uintptr_t>(view.buf) % static_cast<std::uintptr_t>(view.itemsize) != 0 ||
            !PyBuffer_IsContiguous(&view, 'C')) {
            export_.release();
            return false;
        }
        element_ = *element;
        return true;
    }

    BufferElement element() const { return element_; }
    const void* data() const { return export_.get().buf; }
    std::size_t extent(int dim) const { return static_cast<std::size_t>(export_.get().shape[dim]); }
    std::size_t size() const { return static_cast<std::size_t>(export_.get().len / export_.get().itemsize); }

    // Calls visitor with a typed pointer to the first element.
    template <class Visitor>
    decltype(auto) visit(Visitor&& visitor) const {
        return visit_buffer_elements(element_, export_.get().buf, static_cast<Visitor&&>(visitor));
    }

private:
    BufferExport export_;
    BufferElement element_ = BufferElement::Float64;
};

}  // namespace korvan
