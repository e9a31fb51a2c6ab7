// The first round of the search: every candidate of a list of units scored by
// the share of one or more residuals' variance that it explains on a sample
// of rows (its R² against a single residual), keeping the best as it goes, so
// that the candidate set is never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "boosted_screen.h"
#include "checkpoint.h"
#include "derived.h"

namespace korvan {

// A feature alone (b < 0), a pair a < b (c < 0) or a triple a < b < c; the
// candidates of a unit are its operator variants.
struct SearchUnit {
    std::int64_t a = 0;
    std::int64_t b = -1;
    std::int64_t c = -1;
};

// Calls visit(key) for every candidate of the unit that adds information and
// is defined on the training values, in a fixed order: a feature under each
// operator; a pair under every (op_a, op_b) with op_b fastest and, within
// those, every interaction type; a triple's centred product.
template <class Visit>
void for_each_candidate(const SearchUnit& unit, const OperandFlags& flags, Visit&& visit) {
    if (unit.c >= 0) {
        visit(DerivedKey{unit.a, Operator::Identity, unit.b, Operator::Identity, Join::Product, unit.c});
        return;
    }
    for (std::size_t op_a = 0; op_a < operator_count; ++op_a) {
        if (unit.b < 0) {
            const DerivedKey key{unit.a, static_cast<Operator>(op_a)};
            if (adds_information(key) && defined_on(key, flags)) {
                visit(key);
            }
            continue;
        }
        for (std::size_t op_b = 0; op_b < operator_count; ++op_b) {
            for (std::size_t join = 0; join < join_count; ++join) {
                const DerivedKey key{unit.a, static_cast<Operator>(op_a), unit.b, static_cast<Operator>(op_b),
                                     static_cast<Join>(join)};
                if (adds_information(key) && defined_on(key, flags)) {
                    visit(key);
                }
            }
        }
    }
}

struct ScreenedCandidate {
    DerivedKey key;
    double score = 0.0;
    // Position among all candidates of the search; it breaks ties of score.
    std::int64_t ordinal = 0;
};

struct ScreenResult {
    std::vector<ScreenedCandidate> best;  // best first
    std::int64_t scored = 0;
};

class DerivedScreen {
public:
    // The operands of every usable (feature, operator) over X's rows, and
    // their means, which centre the products, are computed once here.
    // residuals holds n_residuals columns of X.rows values each, one after
    // another (the residuals of the classes of a target, say).
    DerivedScreen(const RowMajorView& X, const std::vector<double>& residuals, std::size_t n_residuals,
                  OperandFlags flags);
    // Scores for a gradient-boosted model instead: each candidate's honest
    // gain (BoostedTargets::gain) less the sum of its members' gains alone
    // (those above zero): what a boosted step on the candidate adds to steps
    // on its raw features.
    DerivedScreen(const RowMajorView& X, BoostedTargets targets, OperandFlags flags);

    std::size_t n_features() const { return flags_.n_features(); }
    std::size_t n_samples() const { return rows_; }

    std::int64_t candidate_count(const SearchUnit& unit) const;

    // Scores the candidates of the units in order, the first with the given
    // ordinal, and stops after max_scored of them; returns the best `keep`
    // (higher R² or boosted gain first, then lower ordinal). Units must be checked against
    // the features.
    ScreenResult score(const std::vector<SearchUnit>& units, std::int64_t first_ordinal, std::int64_t max_scored,
                       std::size_t keep, const Checkpoint& checkpoint) const;

private:
    struct Workspace;
    const double* operand(std::int64_t feature, Operator op) const;
    // The operand's values on the bound rows.
    const double* operand_sample(std::int64_t feature, Operator op) const;
    // Adds the candidate to the workspace's list with its operands and bounds.
    void prepare(const DerivedKey& key, Workspace& workspace) const;
    // The boosted score of the workspace's last prepared candidate.
    double boosted_score(const DerivedKey& key, Workspace& workspace) const;

    std::size_t rows_;
    OperandFlags flags_;
    std::vector<std::size_t> operand_offsets_;  // per (feature, operator); unusable ones share offset 0
    std::vector<double> operands_;
    std::vector<double> centres_;  // per (feature, operator)
    std::size_t n_residuals_;
    std::vector<double> residuals_;  // centred, one column after another
    std::vector<const double*> residual_columns_;
    double residual_squares_ = 0.0;  // summed over the residuals
    std::vector<std::size_t> bound_rows_;  // the rows whose values learn a candidate's bounds
    std::vector<double> operand_samples_;  // per usable operand, its values on the bound rows
    std::optional<BoostedTargets> boosted_;
    std::vector<double> member_gains_;  // per feature, the boosted gain of the feature alone
};

}  // namespace korvan
