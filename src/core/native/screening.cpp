#include "screening.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

// Samples scored per pass over a unit's candidates: the operands of a unit
// (up to ten columns) and the residual stay in cache for all its candidates.
constexpr std::size_t block_rows = 1024;
static_assert(block_rows % 4 == 0, "blocks keep the lanes of samples 4k + l");

// Two lanes of doubles: the compiler's portable vectors, element by element
// the same IEEE operations as scalar code.
using Pair = double __attribute__((vector_size(16)));

inline Pair load(const double* values) {
    Pair pair;
    std::memcpy(&pair, values, sizeof pair);
    return pair;
}

// One candidate of a unit being scored: its operands (left joined with right,
// times the centred third when given), its bounds, and the sums of its
// bounded values less the middle of the bounds (so that an offset far from
// zero does not cancel the spread), of their squares and of their products
// with the centred residual, over four lanes (samples 4k + l), the lanes
// added in order at the end and the n mod 4 tail added to lane 0.
struct Candidate {
    DerivedKey key;
    const double* left = nullptr;
    const double* right = nullptr;  // null: left alone
    const double* third = nullptr;  // null: no third factor
    Centres centres;
    Bounds bounds;
    double shift = 0.0;
    Pair sum[2] = {};
    Pair squares[2] = {};
    Pair cross[2] = {};

    // Clipped to the bounds, less the shift. A NaN (a quotient of two
    // infinities, say) fails both comparisons and goes to the lower bound:
    // two instructions instead of a test for NaN, for values that the
    // screening only ranks.
    template <class V>
    V bounded_shifted(V v) const {
        v = bounds.lower < v ? v : bounds.lower;
        v = v < bounds.upper ? v : bounds.upper;
        return v - shift;
    }

    // The value at row i (scalar) or rows i, i + 1 (pairs), before bounds.
    template <class V, class Load>
    V value(std::size_t i, Load&& at) const {
        if (right == nullptr) {
            return at(left, i);
        }
        const V l = at(left, i);
        const V r = at(right, i);
        if (third != nullptr) {
            return (l - centres.values[0]) * (r - centres.values[1]) * (at(third, i) - centres.values[2]);
        }
        switch (key.join) {
            case Join::Product:
                return (l - centres.values[0]) * (r - centres.values[1]);
            case Join::Sum:
                return l + r;
            case Join::Ratio:
                return l / r;
            case Join::InverseRatio:
                return r / l;
            case Join::Difference:
                return l - r;
        }
        return l;
    }

    double value_at(std::size_t i) const {
        return value<double>(i, [](const double* x, std::size_t k) { return x[k]; });
    }

    template <class Value>
    void accumulate_pairs(Value&& pair_at, const double* residual, std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; i += 4) {
            for (std::size_t h = 0; h < 2; ++h) {
                const Pair d = bounded_shifted(pair_at(i + 2 * h));
                sum[h] += d;
                squares[h] += d * d;
                cross[h] += d * load(residual + i + 2 * h);
            }
        }
    }

    // Rows [first, last), a multiple of four apart; one loop per interaction
    // type, so that each vectorises.
    void accumulate(const double* residual, std::size_t first, std::size_t last) {
        const auto pairs = [&](auto&& join) {
            accumulate_pairs([&](std::size_t i) { return join(load(left + i), load(right + i)); }, residual, first,
                             last);
        };
        const double c0 = centres.values[0];
        const double c1 = centres.values[1];
        if (right == nullptr) {
            accumulate_pairs([&](std::size_t i) { return load(left + i); }, residual, first, last);
        } else if (third != nullptr) {
            const double c2 = centres.values[2];
            accumulate_pairs(
                [&](std::size_t i) { return (load(left + i) - c0) * (load(right + i) - c1) * (load(third + i) - c2); },
                residual, first, last);
        } else {
            switch (key.join) {
                case Join::Product:
                    pairs([&](Pair l, Pair r) { return (l - c0) * (r - c1); });
                    break;
                case Join::Sum:
                    pairs([](Pair l, Pair r) { return l + r; });
                    break;
                case Join::Ratio:
                    pairs([](Pair l, Pair r) { return l / r; });
                    break;
                case Join::InverseRatio:
                    pairs([](Pair l, Pair r) { return r / l; });
                    break;
                case Join::Difference:
                    pairs([](Pair l, Pair r) { return l - r; });
                    break;
            }
        }
    }

    // R² against the residual, whose centred sum of squares is given, from
    // the lanes and the tail rows [first, n).
    double r2(const double* residual, std::size_t first, std::size_t n, double residual_squares) const {
        double lanes[3][4];
        for (std::size_t l = 0; l < 4; ++l) {
            lanes[0][l] = sum[l / 2][l % 2];
            lanes[1][l] = squares[l / 2][l % 2];
            lanes[2][l] = cross[l / 2][l % 2];
        }
        for (std::size_t i = first; i < n; ++i) {
            const double d = bounded_shifted(value_at(i));
            lanes[0][0] += d;
            lanes[1][0] += d * d;
            lanes[2][0] += d * residual[i];
        }
        const auto reduce = [](const double* l) { return (l[0] + l[1]) + (l[2] + l[3]); };
        const double total = reduce(lanes[0]);
        const double total_squares = reduce(lanes[1]);
        const double total_cross = reduce(lanes[2]);
        const double spread = total_squares - total * (total / static_cast<double>(n));
        // A column that is constant but for rounding explains nothing.
        if (!(spread > 1e-12 * total_squares) || !(residual_squares > 0.0)) {
            return 0.0;
        }
        const double r2 = total_cross * total_cross / (spread * residual_squares);
        return std::isfinite(r2) ? std::min(r2, 1.0) : 0.0;
    }
};

}  // namespace

struct DerivedScreen::Workspace {
    std::vector<Candidate> candidates;
    std::vector<double> sample;
    std::vector<double> scratch;
};

DerivedScreen::DerivedScreen(const RowMajorView& X, const std::vector<double>& residual, OperandFlags flags)
    : rows_(X.rows), flags_(std::move(flags)) {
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
            for (std::size_t i = 0; i < rows_; ++i) {
                values[i] = apply_operator(op, X.at(i, j));
            }
            operand_offsets_[j * operator_count + code] = next;
            const RowMajorView column{values, rows_, 1};
            centres_[j * operator_count + code] = sound_means(column)[0];
            next += rows_;
        }
    }
    const RowMajorView target{residual.data(), rows_, 1};
    const double mean = sound_means(target)[0];
    residual_.resize(rows_);
    for (std::size_t i = 0; i < rows_; ++i) {
        residual_[i] = residual[i] - mean;
        residual_squares_ += residual_[i] * residual_[i];
    }
    const std::size_t sampled = std::min(rows_, bound_sample);
    for (std::size_t k = 0; k < sampled; ++k) {
        bound_rows_.push_back(k * rows_ / sampled);
    }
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
    Candidate& x = workspace.candidates.emplace_back();
    x.key = key;
    x.left = operand(key.a, key.op_a);
    const auto centre = [&](std::int64_t feature, Operator op) {
        return centres_[static_cast<std::size_t>(feature) * operator_count + static_cast<std::size_t>(op)];
    };
    if (key.b >= 0) {
        x.right = operand(key.b, key.op_b);
        if (key.join == Join::Product) {
            x.centres.values[0] = centre(key.a, key.op_a);
            x.centres.values[1] = centre(key.b, key.op_b);
        }
        if (key.c >= 0) {
            x.third = operand(key.c, Operator::Identity);
            x.centres.values[2] = centre(key.c, Operator::Identity);
        }
    }
    workspace.sample.resize(bound_rows_.size());
    for (std::size_t k = 0; k < bound_rows_.size(); ++k) {
        workspace.sample[k] = x.value_at(bound_rows_[k]);
    }
    x.bounds = learn_bounds(workspace.sample.data(), workspace.sample.size(), workspace.scratch);
    x.shift = 0.5 * x.bounds.lower + 0.5 * x.bounds.upper;
}

ScreenResult DerivedScreen::score(const std::vector<SearchUnit>& units, std::int64_t first_ordinal,
                                  std::int64_t max_scored, std::size_t keep, const Checkpoint& checkpoint) const {
    ScreenResult result;
    Workspace workspace;
    // A heap whose top is the worst candidate kept.
    std::vector<ScreenedCandidate>& best = result.best;
    const std::size_t blocked = rows_ - rows_ % 4;
    for (const SearchUnit& unit : units) {
        if (result.scored >= max_scored) {
            break;
        }
        checkpoint();
        workspace.candidates.clear();
        for_each_candidate(unit, flags_, [&](const DerivedKey& key) {
            if (result.scored + static_cast<std::int64_t>(workspace.candidates.size()) < max_scored) {
                prepare(key, workspace);
            }
        });
        for (std::size_t first = 0; first < blocked; first += block_rows) {
            const std::size_t last = std::min(first + block_rows, blocked);
            for (Candidate& candidate : workspace.candidates) {
                candidate.accumulate(residual_.data(), first, last);
            }
        }
        for (const Candidate& x : workspace.candidates) {
            const ScreenedCandidate candidate{x.key, x.r2(residual_.data(), blocked, rows_, residual_squares_),
                                              first_ordinal + result.scored};
            ++result.scored;
            if (best.size() < keep) {
                best.push_back(candidate);
                std::push_heap(best.begin(), best.end(), better);
            } else if (keep > 0 && better(candidate, best.front())) {
                std::pop_heap(best.begin(), best.end(), better);
                best.back() = candidate;
                std::push_heap(best.begin(), best.end(), better);
            }
        }
    }
    std::sort_heap(best.begin(), best.end(), better);
    return result;
}

}  // namespace korvan
