// The launch-order engine against a direct reading of its definition: keys
// built with ordered maps and copied vectors, sorted by the seven comparisons.
// Seeded random footprints over small feature pools (many ties, repeats,
// empty sets), then the documented examples and failures.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "batch_launcher.h"
#include "errors.h"

using namespace korvan::cpu;

namespace {

// Compares the engine's launch orders and batches with expected results and counts each mismatch
// in this shared counter, which main turns into the exit status. The random part feeds the same
// footprints to cache_aware_order and to reference_order, once without template ids and once with
// them. The fixed part then checks launch_order and both batching calls against literal results,
// including the errors they must throw. A failed check does not stop the run, so one run reports
// all mismatches.
int failures = 0;

// The orders here are short: nothing asks them to stop.
struct NeverStop final : StopPoller {
    bool should_stop() override { return false; }
} never_stop;

// The seed matters only for the random checks, where it rebuilds the failing data set; the fixed
// examples leave it at 0.
void expect(bool condition, const char* what, unsigned seed = 0) {
    if (!condition) {
        std::printf("FAILED: %s (seed %u)\n", what, seed);
        ++failures;
    }
}

std::vector<std::uint64_t> reference_order(const std::vector<FeatureSet>& sets,
                                           const std::vector<std::uint32_t>* template_ids) {
    std::vector<FeatureSet> normalized;
    std::map<std::uint32_t, std::uint64_t> frequency;
    // Each set is copied, then sorted and stripped of repeats, so a feature counts once per set
    // however often it is listed. The ascending order also settles ties further down.
    for (FeatureSet set : sets) {
        std::sort(set.begin(), set.end());
        set.erase(std::unique(set.begin(), set.end()), set.end());
        for (std::uint32_t f : set)
            ++frequency[f];
        normalized.push_back(set);
    }
    struct Key {
        std::uint64_t anchor_frequency;
        std::uint32_t anchor;
        std::size_t size;
        FeatureSet secondary, features;
        std::uint32_t template_id;
        std::uint64_t index;
    };
    std::vector<Key> keys;
    for (std::size_t i = 0; i < sets.size(); ++i) {
        const FeatureSet& members = normalized[i];
        // An empty set keeps anchor 0 with frequency 0. Any other set has an anchor frequency of
        // at least 1, so empty sets sort last.
        std::uint32_t anchor = 0;
        if (!members.empty()) {
            anchor = members[0];
            // Members ascend and the comparison is strict, so among equally frequent features the
            // smallest id becomes the anchor.
            for (std::uint32_t f : members)
                if (frequency[f] > frequency[anchor]) anchor = f;
        }
        FeatureSet secondary;
        for (std::uint32_t f : members)
            if (f != anchor) secondary.push_back(f);
        // Most frequent first; stability keeps equally frequent features in ascending id order.
        std::stable_sort(secondary.begin(), secondary.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return frequency[a] > frequency[b]; });
        // Indexes past the end of a short id list take template 0.
        const std::uint32_t template_id = template_ids && i < template_ids->size() ? (*template_ids)[i] : 0;
        // The empty case is tested first because frequency[0] could hold the count of a real
        // feature 0.
        keys.push_back(
            {members.empty() ? 0 : frequency[anchor], anchor, members.size(), secondary, members, template_id, i});
    }
    // Only the anchor frequency sorts downwards, so it is compared apart from the tie. The index
    // comes last and is unique, so no two keys are equal and the result is fully determined.
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.anchor_frequency != b.anchor_frequency) return a.anchor_frequency > b.anchor_frequency;
        return std::tie(a.anchor, a.size, a.secondary, a.features, a.template_id, a.index) <
               std::tie(b.anchor, b.size, b.secondary, b.features, b.template_id, b.index);
    });
    std::vector<std::uint64_t> order;
    for (const Key& key : keys)
        order.push_back(key.index);
    return order;
}

// Footprints of 0-6 entries over a pool of `pool` features, with repeats.
std::vector<FeatureSet> random_sets(std::mt19937& rng, std::size_t n, std::uint32_t pool) {
    std::uniform_int_distribution<std::size_t> length(0, 6);
    std::uniform_int_distribution<std::uint32_t> feature(0, pool - 1);
    std::vector<FeatureSet> sets(n);
    for (FeatureSet& set : sets) {
        set.resize(length(rng));
        for (std::uint32_t& f : set)
            f = feature(rng);
    }
    return sets;
}

void check_random_orders() {
    const std::uint32_t pools[] = {1, 3, 8, 50, 4000000000u};
    // Seed 3, for example, gives 4 sets over a pool of 50 and only 2 template ids, so the last two
    // sets fall back to 0.
    for (unsigned seed = 0; seed < 200; ++seed) {
        std::mt19937 rng(seed);
        const std::uint32_t pool = pools[seed % 5];
        const std::vector<FeatureSet> sets = random_sets(rng, 1 + seed % 97, pool);
        const std::vector<U32Span> views = feature_set_views(sets);
        expect(cache_aware_order(views, nullptr, never_stop) == reference_order(sets, nullptr), "order without ids",
               seed);
        // Template ids from a small range, sometimes fewer than the equations (the rest take 0).
        std::vector<std::uint32_t> ids(seed % 3 == 0 ? sets.size() / 2 : sets.size());
        for (std::uint32_t& id : ids)
            id = rng() % 3;
        expect(cache_aware_order(views, &ids, never_stop) == reference_order(sets, &ids), "order with ids", seed);
    }
}

// Only the expected type is caught: another exception leaves this function and ends the program.
template <class Call>
bool throws_invalid_argument(Call&& call) {
    try {
        call();
    } catch (const InvalidArgument&) {
        return true;
    }
    return false;
}

template <class Call>
bool throws_internal_failure(Call&& call) {
    try {
        call();
    } catch (const InternalFailure&) {
        return true;
    }
    return false;
}

void check_examples() {
    const std::vector<FeatureSet> sets = {{3, 1}, {2}, {1, 2}, {1}};
    const std::vector<U32Span> views = feature_set_views(sets);
    // Feature 1 occurs in three sets, 2 in two and 3 in one. Sets 0, 2 and 3 share anchor 1: set 3
    // is smallest, then set 2 with secondary {2} precedes set 0 with {3}. Set 1 has anchor 2 and
    // comes last.
    expect(launch_order(views, nullptr, never_stop) == std::vector<std::uint64_t>{3, 2, 0, 1}, "worked example");
    expect(equation_batches(views, nullptr, 2, never_stop) == std::vector<IndexBatch>{{3, 2}, {0, 1}}, "batches of 2");
    expect(equation_batches(views, nullptr, 3, never_stop) == std::vector<IndexBatch>{{3, 2, 0}, {1}}, "batches of 3");

    const std::vector<std::uint32_t> ids = {9, 4, 9, 4};
    const std::vector<TemplateBatch> by_template = template_batches(views, ids, 8, never_stop);
    // Groups come in ascending template id, and each keeps the launch order within itself.
    expect(by_template.size() == 2 && by_template[0].template_id == 4 && by_template[0].indices == IndexBatch{3, 1} &&
               by_template[1].template_id == 9 && by_template[1].indices == IndexBatch{2, 0},
           "template batches");

    // Two ids for four sets: these entry points must reject a length that cache_aware_order
    // accepts.
    const std::vector<std::uint32_t> short_ids = {1, 2};
    expect(throws_invalid_argument([&] { launch_order(views, &short_ids, never_stop); }), "length check of order");
    expect(throws_invalid_argument([&] { template_batches(views, short_ids, 4, never_stop); }),
           "length check of template batches");
    expect(throws_internal_failure([&] { equation_batches(views, nullptr, 0, never_stop); }), "zero batch size");
    // The batch size is checked even when there is nothing to split, unlike in template_batches
    // below.
    expect(throws_internal_failure([&] { equation_batches({}, nullptr, 0, never_stop); }), "zero batch size, no input");
    expect(template_batches({}, {}, 0, never_stop).empty(), "no groups, no batch-size check");
}

}  // namespace

int main() {
    check_random_orders();
    check_examples();
    return failures == 0 ? 0 : 1;
}
