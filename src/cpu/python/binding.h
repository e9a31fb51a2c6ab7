// The binding layer of korvan_cpu, which a component's Py wrapper includes.
// Native types know nothing of Python; each Python class is a thin
// declaration over one native value. By concern:
//   binding_errors     native failures to Python exceptions, the call frame
//   binding_results    owned references, results built at their final length
//   binding_arguments  parameters, argument matching and conversion
//   binding_class      the access guard, class records and declarations
//   binding_module     module creation and registration
#pragma once

#include "binding_arguments.h"
#include "binding_class.h"
#include "binding_errors.h"
#include "binding_module.h"
#include "binding_results.h"
