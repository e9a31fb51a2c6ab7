// Module entry of korvan_cpu.
#include "binding.h"
#include "classes.h"
#include "versions.h"

namespace korvan::cpu {

namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "korvan_cpu",
    "KORVAN CPU Backend Python Module",
    0,  // not -1: a re-import then calls the entry point again, which returns the same module
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The order of the adds is the order of __all__.
void populate(PyObject* module) {
    binding::add_class(module, binding::class_type<PyOTSEncoder>());
    binding::add_class(module, binding::class_type<PyBatchScheduler>());
    binding::add_class(module, binding::class_type<PyCacheAwareScheduler>());
    binding::add_class(module, binding::class_type<PyDataQualityAnalyzer>());
    binding::add_class(module, binding::class_type<PySmartScheduler>());
    binding::add(module, "__version__", binding::to_python(package_version));
}

}  // namespace
}  // namespace korvan::cpu

PyMODINIT_FUNC PyInit_korvan_cpu() {
    return korvan::cpu::binding::initialize_module(korvan::cpu::module_definition, korvan::cpu::populate);
}
