// The Python classes of korvan_cpu, in the order of __all__. Each wraps one
// native value; its constructor and methods are declared in its own file,
// <class>_class.cpp, with the handlers that convert their arguments and
// results.
#pragma once

#include "batch_launcher.h"
#include "binding.h"
#include "cache_scheduler.h"
#include "data_quality.h"
#include "ots_encoder.h"
#include "smart_scheduler.h"

namespace korvan::cpu {

struct PyOTSEncoder {
    using Native = OTSEncoder;
    static constexpr const char* name = "OTSEncoder";
    static void declare(binding::ClassDeclaration<PyOTSEncoder>& c);
};

struct PyBatchScheduler {
    using Native = BatchScheduler;
    static constexpr const char* name = "BatchScheduler";
    static void declare(binding::ClassDeclaration<PyBatchScheduler>& c);
};

struct PyCacheAwareScheduler {
    using Native = CacheAwareScheduler;
    static constexpr const char* name = "CacheAwareScheduler";
    static void declare(binding::ClassDeclaration<PyCacheAwareScheduler>& c);
};

struct PyDataQualityAnalyzer {
    using Native = DataQualityAnalyzer;
    static constexpr const char* name = "DataQualityAnalyzer";
    static void declare(binding::ClassDeclaration<PyDataQualityAnalyzer>& c);
};

struct PySmartScheduler {
    using Native = SmartScheduler;
    static constexpr const char* name = "SmartScheduler";
    static void declare(binding::ClassDeclaration<PySmartScheduler>& c);
};

}  // namespace korvan::cpu
