// Registration of the core's classes and functions on the module, one
// function per source unit, called by the module body in attribute order.
#pragma once

#include <pybind11/pybind11.h>

namespace korvan {

// NativeVectorBuffer, NativeMatrixBuffer.
void bind_buffers(pybind11::module_& m);

// NativeReportTable.
void bind_report_table(pybind11::module_& m);

// MetricId and its members, pack_combos, interaction_matrix, score_combos_buffer.
void bind_scoring(pybind11::module_& m);

// The search's derived columns: operand_facts, learn_centres, derived_columns, learn_bounds,
// rank_correlations, boosted_gains, DerivedScreen, boosted_screen.
void bind_derived(pybind11::module_& m);

// The category groups' columns: group_columns, learn_group_tables, apply_group_tables.
void bind_groups(pybind11::module_& m);

}  // namespace korvan
