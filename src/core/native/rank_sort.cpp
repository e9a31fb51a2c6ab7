#include "rank_sort.h"

#include <array>
#include <stdexcept>
#include <utility>

namespace korvan {

namespace {

// Three digits of 11 bits cover a 32-bit key (the last has 10). A pass
// scatters to more places than the first-level cache holds lines for, but
// both item arrays of a column stay in the second level, and one pass fewer
// than with 8-bit digits is measured to be the faster trade.
constexpr int digit_bits = 11;
constexpr std::size_t bucket_count = std::size_t{1} << digit_bits;
constexpr int digit_count = (32 + digit_bits - 1) / digit_bits;

inline std::size_t digit_of(std::uint64_t item, int digit) {
    return static_cast<std::size_t>(item >> (32 + digit * digit_bits)) & (bucket_count - 1);
}

}  // namespace

void SortedSamples::sort(const real_t* values, std::size_t n) {
    if (n > max_samples) {
        throw std::length_error("too many samples to sort");
    }
    items_.resize(n);
    scratch_.resize(n);
    // Histograms of all digits in one read of the values, even and odd
    // samples counted apart so that runs of equal digits do not chain the
    // increments.
    std::array<std::array<std::uint32_t, bucket_count>, digit_count> counts{};
    std::array<std::array<std::uint32_t, bucket_count>, digit_count> odd_counts{};
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
        const std::uint64_t even = std::uint64_t{order_key(values[i])} << 32;
        const std::uint64_t odd = std::uint64_t{order_key(values[i + 1])} << 32;
        for (int d = 0; d < digit_count; ++d) {
            ++counts[d][digit_of(even, d)];
            ++odd_counts[d][digit_of(odd, d)];
        }
    }
    for (; i < n; ++i) {
        const std::uint64_t key = std::uint64_t{order_key(values[i])} << 32;
        for (int d = 0; d < digit_count; ++d) {
            ++counts[d][digit_of(key, d)];
        }
    }
    for (int d = 0; d < digit_count; ++d) {
        for (std::size_t b = 0; b < bucket_count; ++b) {
            counts[d][b] += odd_counts[d][b];
        }
    }
    // Each pass is a stable counting scatter, so ties keep index order. The
    // first pass that moves anything reads the values themselves.
    bool built = false;
    for (int d = 0; d < digit_count; ++d) {
        auto& slots = counts[d];
        if (n == 0 || slots[digit_of(std::uint64_t{order_key(values[0])} << 32, d)] == n) {
            continue;  // every key has this digit: the pass would not move anything
        }
        std::uint32_t next = 0;
        for (std::uint32_t& slot : slots) {
            const std::uint32_t count = slot;
            slot = next;
            next += count;
        }
        if (built) {
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t item = items_[i];
                scratch_[slots[digit_of(item, d)]++] = item;
            }
            std::swap(items_, scratch_);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t item = (std::uint64_t{order_key(values[i])} << 32) | i;
                items_[slots[digit_of(item, d)]++] = item;
            }
            built = true;
        }
    }
    if (!built) {
        for (std::size_t i = 0; i < n; ++i) {
            items_[i] = (std::uint64_t{order_key(values[i])} << 32) | i;
        }
    }
}

}  // namespace korvan
