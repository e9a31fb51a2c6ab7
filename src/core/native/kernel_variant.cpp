/*
 * Routes the core's lane, sequential and screening sums to one set of kernels through a single
 * shared pointer. The pointer starts at the first table entry, so the sums also work before a
 * selection. Selecting a variant resolves the requested name, or picks by processor, then
 * redirects the pointer for the rest of the process.
 */
#include "kernel_variant.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace korvan {

namespace {

// Written once, by the first selection, before any scoring call can run.
const KernelVariant* variant_in_use = &kernel_variants[0];

std::string variant_names() {
    std::string names;
    for (const KernelVariant& variant : kernel_variants) {
        // Empty only on the first pass, so an AVX2 build gives "Default, AVX2".
        names += names.empty() ? "" : ", ";
        names += variant.name;
    }
    return names;
}

}  // namespace

const KernelVariant& choose_kernel_variant(const char* requested) {
    if (requested == nullptr || *requested == '\0') {
        const KernelVariant* best = &kernel_variants[0];
        for (const KernelVariant& variant : kernel_variants) {
            // The last runnable entry wins, so table order is the preference: with Default and
            // AVX2 built in, a processor without AVX2 keeps Default.
            best = variant.runs_here() ? &variant : best;
        }
        return *best;
    }
    for (const KernelVariant& variant : kernel_variants) {
        // The match is exact, case included: "avx2" does not find "AVX2" and ends in the throw
        // below.
        if (std::string_view(variant.name) == requested) {
            if (!variant.runs_here()) {
                throw std::invalid_argument(std::string(dispatch_variable) + " asks for the " + variant.name +
                                            " kernels, which this processor cannot run");
            }
            return variant;
        }
    }
    throw std::invalid_argument(std::string(dispatch_variable) + " must name a kernel variant of this build (" +
                                variant_names() + "), not '" + requested + "'");
}

const KernelVariant& select_kernel_variant(const char* requested) {
    // A choice that throws leaves the static unset, and the next call chooses.
    static const KernelVariant& selected = [requested]() -> const KernelVariant& {
        // Choosing comes before the write, so a throw leaves variant_in_use unchanged.
        const KernelVariant& chosen = choose_kernel_variant(requested);
        variant_in_use = &chosen;
        return chosen;
    }();
    // After a success the initializer is skipped, so a later `requested` is not even checked.
    return selected;
}

const KernelVariant& kernel_variant_in_use() {
    return *variant_in_use;
}

void accumulate_lanes(const real_t* const* columns, std::size_t count, const real_t* w, std::size_t blocked,
                      LanePartials* lanes) {
    variant_in_use->accumulate_lanes(columns, count, w, blocked, lanes);
}

void sequential_sums(const real_t* const* columns, std::size_t count, const real_t* w, std::size_t n,
                     SequentialSums* sums) {
    variant_in_use->sequential_sums(columns, count, w, n, sums);
}

void accumulate_candidates(CandidateLanes* candidates, std::size_t count, const double* const* residuals,
                           std::size_t n_residuals, std::size_t first, std::size_t last, double* scratch) {
    variant_in_use->accumulate_candidates(candidates, count, residuals, n_residuals, first, last, scratch);
}

}  // namespace korvan
