/*
 * Stores scored rows in append order, throwing on mismatched name and value counts or on an index
 * past the end.
 */
#include "report_table.h"

#include <stdexcept>
#include <utility>

namespace korvan {

void NativeReportTable::append(ReportRow row) {
    if (row.metric_names.size() != row.metric_values.size()) {
        throw std::invalid_argument("metric_names and metric_values length mismatch");
    }
    if (row.secondary_metric_names.size() != row.secondary_metric_values.size()) {
        throw std::invalid_argument("secondary metric names and values length mismatch");
    }
    rows_.push_back(std::move(row));
}

const ReportRow& NativeReportTable::row(std::size_t i) const {
    if (i >= rows_.size()) {
        throw std::out_of_range("");
    }
    // The reference points into rows_, so a later append that reallocates the vector leaves it
    // dangling.
    return rows_[i];
}

}  // namespace korvan
