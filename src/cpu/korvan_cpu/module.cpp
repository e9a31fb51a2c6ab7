// Module entry of korvan_cpu.
#include "binding.h"
#include "versions.h"

namespace korvan::cpu {

// Each class's type object, defined by its component's source unit.
PyTypeObject* ots_encoder_type();
PyTypeObject* batch_scheduler_type();
PyTypeObject* cache_aware_scheduler_type();
PyTypeObject* data_quality_analyzer_type();
PyTypeObject* smart_scheduler_type();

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
    binding::add_class(module, ots_encoder_type());
    binding::add_class(module, batch_scheduler_type());
    binding::add_class(module, cache_aware_scheduler_type());
    binding::add_class(module, data_quality_analyzer_type());
    binding::add_class(module, smart_scheduler_type());
    binding::add(module, "__version__", binding::to_python(package_version));
}

}  // namespace
}  // namespace korvan::cpu

PyMODINIT_FUNC PyInit_korvan_cpu() {
    return korvan::cpu::binding::initialize_module(korvan::cpu::module_definition, korvan::cpu::populate);
}
