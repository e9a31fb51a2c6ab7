// Entry point of korvan_core: interpreter check, then multi-phase initialisation
// whose execution phase registers the module's attributes in a fixed order.
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include <pybind11/pybind11.h>

#include "bindings.h"
#include "interpreter_policy.h"
#include "kernel_variant.h"
#include "pickling.h"
#include "version_check.h"

namespace py = pybind11;

static int pybind11_exec_korvan_core(PyObject* module);

// From Python 3.13 on, the interpreter runs the entry point in the main
// interpreter even when a sub-interpreter imports the module: the execution
// phase, which runs in the importing interpreter, checks it again.
static int exec_in_main_interpreter_only(PyObject* module) {
    if (!korvan::imported_by_main_interpreter("korvan_core")) {
        return -1;
    }
    return pybind11_exec_korvan_core(module);
}

// The standard pybind11 entry point, except that the interpreter check is ours.
PYBIND11_PLUGIN_IMPL(korvan_core) {
    const char* runtime_version = Py_GetVersion();
    if (!korvan::python_version_matches(runtime_version)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, "
                     "but the interpreter version is incompatible: %s.",
                     korvan::python_version, runtime_version);
        return nullptr;
    }
    if (!korvan::imported_by_main_interpreter("korvan_core")) {
        return nullptr;
    }
    try {
        // The kernels run only after this probe of the processor, and start-up
        // itself executes none of their vector instructions. A variable that
        // names no variant it can run fails the import with its message.
        korvan::select_kernel_variant(std::getenv(korvan::dispatch_variable));
        py::detail::ensure_internals();
        static py::detail::slots_array slots = py::detail::init_slots(&exec_in_main_interpreter_only);
        static PyModuleDef definition{/* m_base */ PyModuleDef_HEAD_INIT,
                                      /* m_name */ "korvan_core",
                                      /* m_doc */ nullptr,
                                      /* m_size */ 0,
                                      /* m_methods */ nullptr,
                                      /* m_slots */ slots.data(),
                                      /* m_traverse */ nullptr,
                                      /* m_clear */ nullptr,
                                      /* m_free */ nullptr};
        return PyModuleDef_Init(&definition);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

PYBIND11_MODULE_EXEC(korvan_core, m) {
    m.doc() = "Native C++ kernels for KORVAN interaction and metric scoring.";
    korvan::guard_binding_base_type();
    // A size no container can address is memory that cannot be had, not a
    // bad value, and the library's own text says nothing to a caller.
    py::register_local_exception_translator([](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::length_error&) {
            PyErr_NoMemory();
        }
    });
    korvan::bind_buffers(m);
    korvan::bind_report_table(m);
    korvan::bind_scoring(m);
    m.def(
        "cpu_dispatch_target", [] { return korvan::kernel_variant_in_use().name; },
        "Runtime CPU SIMD dispatch target.");
    m.def(
        "available_cpu_dispatch_targets",
        [] {
            py::list targets;
            for (const korvan::KernelVariant& variant : korvan::kernel_variants) {
                targets.append(variant.name);
            }
            return targets;
        },
        "CPU SIMD dispatch targets available on this host.");
    m.def("precision_name", [] { return "float32"; }, "Native C++ Core real_t precision.");
    korvan::bind_derived(m);
    korvan::bind_groups(m);
}
