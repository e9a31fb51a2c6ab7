// Stable ordering of samples by value, shared by ranks and quantile bins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "buffers.h"

namespace korvan {

// Unsigned key whose order is the order of the values: -0.0 shares the key
// of +0.0 so that they tie, and every NaN shares one key above +infinity, so
// a NaN written into a buffer gets a consistent place instead of breaking
// the sort.
inline std::uint32_t order_key(real_t value) {
    const real_t unsigned_zero = value + 0.0f;  // -0.0 + 0.0 is +0.0; nothing else changes
    std::uint32_t bits = 0;
    std::memcpy(&bits, &unsigned_zero, sizeof bits);
    const bool is_nan = (bits & 0x7FFFFFFFu) > 0x7F800000u;
    const std::uint32_t key = (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
    return is_nan ? 0xFFFFFFFFu : key;
}

// Sample indices sorted by value, ascending, ties in increasing index order:
// the order of a stable comparison sort, obtained in O(n) by an LSD radix
// sort of the keys. Storage is kept between sorts so that one object serves
// every column of a scoring call.
class SortedSamples {
public:
    // Sample counts must fit the 32-bit index half of a sort item.
    static constexpr std::size_t max_samples = 0xFFFFFFFFu;

    void sort(const real_t* values, std::size_t n);

    std::size_t size() const { return items_.size(); }
    // Sample index at sorted position t.
    std::uint32_t index(std::size_t t) const { return static_cast<std::uint32_t>(items_[t]); }
    // Order key of the value at sorted position t; equal keys mean equal values.
    std::uint32_t key(std::size_t t) const { return static_cast<std::uint32_t>(items_[t] >> 32); }

private:
    // Key in the high half, sample index in the low half.
    std::vector<std::uint64_t> items_;
    std::vector<std::uint64_t> scratch_;
};

}  // namespace korvan
