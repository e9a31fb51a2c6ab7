#include "screening.h"

#include "screening_lanes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace korvan {

namespace {

// Rows whose values learn a candidate's bounds while it is screened: the
// percentiles of this many evenly spaced rows are close enough to rank it,
// and cost a small part of the pass over every row. The bounds of a
// candidate that is kept are learned on every training row.
constexpr std::size_t bound_sample = 1024;

// Higher score first, then the lower ordinal.
bool better(const ScreenedCandidate& x, const ScreenedCandidate& y) {
    return x.score > y.score || (x.score == y.score && x.ordinal < y.ordinal);
}

// Samples are scored a block of screening_block_rows at a time over all of a
// unit's candidates: its operands (up to ten columns) and the residuals stay
// in cache for every candidate.
static_assert(screening_block_rows % 4 == 0, "blocks keep the lanes of samples 4k + l");

// Keeps the `count` smallest values added (in ascending order, the earlier
// of equal values first) by insertion: a sample's percentile bounds need only
// a few order statistics from each end.
class SmallestValues {
public:
    void reset(std::size_t count) {
        count_ = count;
        values_.clear();
    }

    void add(double v) {
        if (values_.size() == count_) {
            if (!(v < values_.back())) {
                return;
            }
            values_.back() = v;
        } else {
            values_.push_back(v);
        }
        // Larger values move up one by one into the slot freed at the end.
        std::size_t k = values_.size() - 1;
        for (; k > 0 && v < values_[k - 1]; --k) {
            values_[k] = values_[k - 1];
        }
        values_[k] = v;
    }

    double operator[](std::size_t k) const { return values_[k]; }

    // No value at or above this enters: the largest kept once `count` are,
    // else +infinity.
    double limit() const { return values_.size() == count_ ? values_.back() : std::numeric_limits<double>::infinity(); }

private:
    std::size_t count_ = 0;
    std::vector<double> values_;
};

struct BoundsScratch {
    SmallestValues lowest;
    SmallestValues highest;  // negated
};

// The 0.5 and 99.5 percentiles of a sample's finite values, as learn_bounds
// finds them (all zeros when none is finite), from one pass. Fewer finite
// values than n never need more order statistics from either end than n
// finite values would: the positions below the percentiles only move
// towards the ends as the count falls. The smallest values kept for n are
// therefore a prefix wide enough for any count, and hold its order
// statistics.
void sample_bounds(const double* values, std::size_t n, BoundsScratch& scratch, CandidateLanes& c) {
    c.lower = c.upper = 0.0;
    if (n == 0) {
        return;
    }
    const auto from_top = [](std::size_t m) { return m - 1 - percentile_position(m, upper_percentile).below; };
    const std::size_t low_count = std::min(percentile_position(n, lower_percentile).below + 2, n);
    const std::size_t high_count = std::min(from_top(n) + 1, n);
    SmallestValues& lowest = scratch.lowest;
    SmallestValues& highest = scratch.highest;
    lowest.reset(low_count);
    highest.reset(high_count);
    // Most values enter neither end: the limits, kept at hand, settle them
    // with two comparisons (which a NaN fails).
    double low_limit = lowest.limit();
    double high_limit = -highest.limit();
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (v >= low_limit && v <= high_limit) {
            ++m;
            continue;
        }
        if (!std::isfinite(v)) {
            continue;
        }
        ++m;
        if (v < low_limit) {
            lowest.add(v);
            low_limit = lowest.limit();
        }
        if (v > high_limit) {
            highest.add(-v);
            high_limit = -highest.limit();
        }
    }
    if (m == 0) {
        return;
    }
    const PercentilePosition low = percentile_position(m, lower_percentile);
    c.lower =
        low.below + 1 < m ? interpolate(lowest[low.below], lowest[low.below + 1], low.fraction) : lowest[low.below];
    // Order statistic k from below is m - 1 - k from above.
    const PercentilePosition high = percentile_position(m, upper_percentile);
    const std::size_t top = from_top(m);
    c.upper = top >= 1 ? interpolate(-highest[top], -highest[top - 1], high.fraction) : -highest[top];
}

// The candidate's value at row i, before bounds, as the lanes compute it.
double value_at(const CandidateLanes& c, Join join, std::size_t i) {
    if (c.right == nullptr) {
        return c.left[i];
    }
    const Centres centres{{c.centres[0], c.centres[1], c.centres[2]}};
    const double value = join_operands(join, c.left[i], c.right[i], centres);
    return c.third == nullptr ? value : value * (c.third[i] - c.centres[2]);
}

// The share of the residuals' summed centred square sum that the candidate
// explains, from its lanes and the tail rows [first, n) added to lane 0.
double explained_share(const CandidateLanes& c, Join join, const std::vector<const double*>& residuals,
                       std::size_t first, std::size_t n, double residual_squares) {
    const auto reduce = [](const double* l) { return (l[0] + l[1]) + (l[2] + l[3]); };
    const auto bounded_shifted = [&](std::size_t i) {
        double v = value_at(c, join, i);
        v = c.lower < v ? v : c.lower;
        v = v < c.upper ? v : c.upper;
        return v - c.shift;
    };
    double sum[4];
    double squares[4];
    std::copy(c.sum, c.sum + 4, sum);
    std::copy(c.squares, c.squares + 4, squares);
    for (std::size_t i = first; i < n; ++i) {
        const double d = bounded_shifted(i);
        sum[0] += d;
        squares[0] += d * d;
    }
    const double total = reduce(sum);
    const double total_squares = reduce(squares);
    const double spread = total_squares - total * (total / static_cast<double>(n));
    // A column that is constant but for rounding explains nothing.
    if (!(spread > 1e-12 * total_squares) || !(residual_squares > 0.0)) {
        return 0.0;
    }
    double explained = 0.0;
    for (std::size_t r = 0; r < residuals.size(); ++r) {
        double cross[4];
        std::copy(c.cross + 4 * r, c.cross + 4 * r + 4, cross);
        for (std::size_t i = first; i < n; ++i) {
            cross[0] += bounded_shifted(i) * residuals[r][i];
        }
        const double total_cross = reduce(cross);
        explained += total_cross * total_cross;
    }
    const double share = explained / (spread * residual_squares);
    return std::isfinite(share) ? std::min(share, 1.0) : 0.0;
}

}  // namespace

struct DerivedScreen::Workspace {
    std::vector<DerivedKey> keys;
    std::vector<CandidateLanes> lanes;
    std::vector<double> cross;  // four lanes per residual per candidate
    std::vector<double> block = std::vector<double>(screening_block_rows);
    std::vector<double> sample;
    std::vector<double> column;  // a candidate's values on every row (boosted scores)
    BoostedTargets::Scratch boosted;
    BoundsScratch bounds;
};

DerivedScreen::DerivedScreen(const RowMajorView& X, const std::vector<double>& residuals, std::size_t n_residuals,
                             OperandFlags flags)
    : rows_(X.rows), flags_(std::move(flags)), n_residuals_(n_residuals) {
    const std::size_t p = X.cols;
    operand_offsets_.assign(p * operator_count, 0);
    centres_.assign(p * operator_count, 0.0);
    std::size_t usable = 0;
    for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t code = 0; code < operator_count; ++code) {
            usable += flags_.usable(j, static_cast<Operator>(code)) ? 1 : 0;
        }
    }
    operands_.resize(usable * rows_);
    std::size_t next = 0;
    for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t code = 0; code < operator_count; ++code) {
            const auto op = static_cast<Operator>(code);
            if (!flags_.usable(j, op)) {
                continue;
            }
            double* values = operands_.data() + next;
            operand_column(X, static_cast<std::int64_t>(j), op, values);
            operand_offsets_[j * operator_count + code] = next;
            const RowMajorView column{values, rows_, 1};
            centres_[j * operator_count + code] = sound_means(column)[0];
            next += rows_;
        }
    }
    residuals_.resize(rows_ * n_residuals_);
    for (std::size_t r = 0; r < n_residuals_; ++r) {
        const double* given = residuals.data() + r * rows_;
        const double mean = sound_means(RowMajorView{given, rows_, 1})[0];
        double* centred = residuals_.data() + r * rows_;
        for (std::size_t i = 0; i < rows_; ++i) {
            centred[i] = given[i] - mean;
            residual_squares_ += centred[i] * centred[i];
        }
    }
    for (std::size_t r = 0; r < n_residuals_; ++r) {
        residual_columns_.push_back(residuals_.data() + r * rows_);
    }
    const std::size_t sampled = std::min(rows_, bound_sample);
    for (std::size_t k = 0; k < sampled; ++k) {
        bound_rows_.push_back(k * rows_ / sampled);
    }
    // Each operand's values on those rows, side by side, so that a candidate's come from one
    // loop over contiguous values.
    operand_samples_.resize(usable * sampled);
    for (std::size_t slot = 0; slot < p * operator_count; ++slot) {
        if (!flags_.usable(slot / operator_count, static_cast<Operator>(slot % operator_count))) {
            continue;
        }
        const double* values = operands_.data() + operand_offsets_[slot];
        double* sample = operand_samples_.data() + operand_offsets_[slot] / std::max<std::size_t>(rows_, 1) * sampled;
        for (std::size_t k = 0; k < sampled; ++k) {
            sample[k] = values[bound_rows_[k]];
        }
    }
}

DerivedScreen::DerivedScreen(const RowMajorView& X, BoostedTargets targets, OperandFlags flags)
    : DerivedScreen(X, std::vector<double>(), 0, std::move(flags)) {
    if (targets.rows() != rows_) {
        throw std::invalid_argument("gradients must have one value per row of X");
    }
    boosted_.emplace(std::move(targets));
    BoostedTargets::Scratch scratch;
    std::vector<double> column(rows_);
    for (std::size_t j = 0; j < X.cols; ++j) {
        operand_column(X, static_cast<std::int64_t>(j), Operator::Identity, column.data());
        member_gains_.push_back(boosted_->gain(column.data(), scratch));
    }
}

double DerivedScreen::boosted_score(const DerivedKey& key, Workspace& workspace) const {
    const CandidateLanes& lanes = workspace.lanes.back();
    workspace.column.resize(rows_);
    for (std::size_t i = 0; i < rows_; ++i) {
        workspace.column[i] = value_at(lanes, key.join, i);
    }
    // What steps on the members alone add (those that gain nothing set no bar below zero).
    double members = 0.0;
    for (const std::int64_t member : {key.a, key.b, key.c}) {
        if (member >= 0) {
            members += std::max(0.0, member_gains_[static_cast<std::size_t>(member)]);
        }
    }
    return boosted_->gain(workspace.column.data(), workspace.boosted) - members;
}

const double* DerivedScreen::operand_sample(std::int64_t feature, Operator op) const {
    const std::size_t slot = static_cast<std::size_t>(feature) * operator_count + static_cast<std::size_t>(op);
    return operand_samples_.data() + operand_offsets_[slot] / std::max<std::size_t>(rows_, 1) * bound_rows_.size();
}

const double* DerivedScreen::operand(std::int64_t feature, Operator op) const {
    return operands_.data() + operand_offsets_[static_cast<std::size_t>(feature) * operator_count +
                                               static_cast<std::size_t>(op)];
}

std::int64_t DerivedScreen::candidate_count(const SearchUnit& unit) const {
    std::int64_t count = 0;
    for_each_candidate(unit, flags_, [&](const DerivedKey&) { ++count; });
    return count;
}

void DerivedScreen::prepare(const DerivedKey& key, Workspace& workspace) const {
    workspace.keys.push_back(key);
    CandidateLanes& x = workspace.lanes.emplace_back();
    x.join = static_cast<std::uint8_t>(key.join);
    x.left = operand(key.a, key.op_a);
    const auto centre = [&](std::int64_t feature, Operator op) {
        return centres_[static_cast<std::size_t>(feature) * operator_count + static_cast<std::size_t>(op)];
    };
    if (key.b >= 0) {
        x.right = operand(key.b, key.op_b);
        if (key.join == Join::Product) {
            x.centres[0] = centre(key.a, key.op_a);
            x.centres[1] = centre(key.b, key.op_b);
        }
        if (key.c >= 0) {
            x.third = operand(key.c, Operator::Identity);
            x.centres[2] = centre(key.c, Operator::Identity);
        }
    }
    // The candidate's values on the bound rows, as value_at gives them.
    const std::size_t m = bound_rows_.size();
    workspace.sample.resize(m);
    double* sample = workspace.sample.data();
    const double* left = operand_sample(key.a, key.op_a);
    if (key.b < 0) {
        std::copy(left, left + m, sample);
    } else {
        const Centres centres{{x.centres[0], x.centres[1], x.centres[2]}};
        join_columns(key.join, left, operand_sample(key.b, key.op_b), m, centres, sample);
        if (key.c >= 0) {
            const double* third = operand_sample(key.c, Operator::Identity);
            for (std::size_t k = 0; k < m; ++k) {
                sample[k] = sample[k] * (third[k] - x.centres[2]);
            }
        }
    }
    sample_bounds(workspace.sample.data(), workspace.sample.size(), workspace.bounds, x);
    x.shift = 0.5 * x.lower + 0.5 * x.upper;
}

ScreenResult DerivedScreen::score(const std::vector<SearchUnit>& units, std::int64_t first_ordinal,
                                  std::int64_t max_scored, std::size_t keep, const Checkpoint& checkpoint) const {
    ScreenResult result;
    Workspace workspace;
    // A heap whose top is the worst candidate kept.
    std::vector<ScreenedCandidate>& best = result.best;
    const auto offer = [&](const ScreenedCandidate& candidate) {
        if (best.size() < keep) {
            best.push_back(candidate);
            std::push_heap(best.begin(), best.end(), better);
        } else if (keep > 0 && better(candidate, best.front())) {
            std::pop_heap(best.begin(), best.end(), better);
            best.back() = candidate;
            std::push_heap(best.begin(), best.end(), better);
        }
    };
    const std::size_t blocked = rows_ - rows_ % 4;
    for (const SearchUnit& unit : units) {
        if (result.scored >= max_scored) {
            break;
        }
        checkpoint();
        workspace.keys.clear();
        workspace.lanes.clear();
        if (boosted_) {
            // Each candidate's column is built and binned on its own: the lanes' sums are not used.
            for_each_candidate(unit, flags_, [&](const DerivedKey& key) {
                if (result.scored < max_scored) {
                    prepare(key, workspace);
                    offer({key, boosted_score(key, workspace), first_ordinal + result.scored});
                    ++result.scored;
                }
            });
            continue;
        }
        for_each_candidate(unit, flags_, [&](const DerivedKey& key) {
            if (result.scored + static_cast<std::int64_t>(workspace.keys.size()) < max_scored) {
                prepare(key, workspace);
            }
        });
        workspace.cross.assign(workspace.lanes.size() * 4 * n_residuals_, 0.0);
        for (std::size_t k = 0; k < workspace.lanes.size(); ++k) {
            workspace.lanes[k].cross = workspace.cross.data() + k * 4 * n_residuals_;
        }
        for (std::size_t first = 0; first < blocked; first += screening_block_rows) {
            accumulate_candidates(workspace.lanes.data(), workspace.lanes.size(), residual_columns_.data(),
                                  n_residuals_, first, std::min(first + screening_block_rows, blocked),
                                  workspace.block.data());
        }
        for (std::size_t k = 0; k < workspace.keys.size(); ++k) {
            const DerivedKey& key = workspace.keys[k];
            const double r2 =
                explained_share(workspace.lanes[k], key.join, residual_columns_, blocked, rows_, residual_squares_);
            offer({key, r2, first_ordinal + result.scored});
            ++result.scored;
        }
    }
    std::sort_heap(best.begin(), best.end(), better);
    return result;
}

}  // namespace korvan
