// Append-only table of scored candidates kept for reporting. The caller's
// params object of each row is kept beside the table by the Python class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "buffers.h"

namespace korvan {

struct ReportRow {
    std::vector<std::int64_t> combo;
    std::vector<std::string> feature_names;
    std::vector<std::string> metric_names;
    std::vector<real_t> metric_values;
    std::vector<std::string> secondary_metric_names;
    std::vector<real_t> secondary_metric_values;
    std::string family;
    std::string expression;
    std::string candidate_id;
};

class NativeReportTable {
public:
    // Checks both name/value pairs before the row is stored.
    void append(ReportRow row);

    std::size_t size() const { return rows_.size(); }

    // std::out_of_range with an empty message past the end.
    const ReportRow& row(std::size_t i) const;

private:
    std::vector<ReportRow> rows_;
};

}  // namespace korvan
