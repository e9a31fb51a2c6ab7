// The Python classes of korvan_cpu. Each is a thin type over one native
// value; its name, constructor and methods are declared in its own file,
// <class>_class.cpp, with the handlers that convert arguments and results.
#pragma once

#include "batch_launcher.h"
#include "binding.h"
#include "cache_scheduler.h"
#include "data_quality.h"
#include "ots_encoder.h"
#include "smart_scheduler.h"

namespace korvan::cpu {

template <class NativeType>
struct PyClass {
    using Native = NativeType;
    static void declare(binding::ClassDeclaration<PyClass>& c);
};

using PyOTSEncoder = PyClass<OTSEncoder>;
using PyBatchScheduler = PyClass<BatchScheduler>;
using PyCacheAwareScheduler = PyClass<CacheAwareScheduler>;
using PyDataQualityAnalyzer = PyClass<DataQualityAnalyzer>;
using PySmartScheduler = PyClass<SmartScheduler>;

template <>
void PyOTSEncoder::declare(binding::ClassDeclaration<PyOTSEncoder>& c);
template <>
void PyBatchScheduler::declare(binding::ClassDeclaration<PyBatchScheduler>& c);
template <>
void PyCacheAwareScheduler::declare(binding::ClassDeclaration<PyCacheAwareScheduler>& c);
template <>
void PyDataQualityAnalyzer::declare(binding::ClassDeclaration<PyDataQualityAnalyzer>& c);
template <>
void PySmartScheduler::declare(binding::ClassDeclaration<PySmartScheduler>& c);

}  // namespace korvan::cpu
