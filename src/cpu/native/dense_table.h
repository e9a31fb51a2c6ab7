// Values keyed by 32-bit ids that are dense in practice: a plain array,
// indexed like the hash table that serves the other cases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvan::cpu {

// Ids below `max_id + 1`, each value starting value-initialised.
template <class Value>
class DenseTable {
public:
    explicit DenseTable(std::uint32_t max_id) : values_(std::size_t{max_id} + 1) {}
    Value& operator[](std::uint32_t id) { return values_[id]; }

private:
    std::vector<Value> values_;
};

// An array beats hashing while it stays small next to the work: beyond two
// slots per item (plus a small fixed allowance) it would cost more than it saves.
inline bool fits_dense_table(std::uint32_t max_id, std::size_t n_items) {
    constexpr std::size_t kDenseAllowance = std::size_t{1} << 16;
    return max_id < 2 * n_items + kDenseAllowance;
}

}  // namespace korvan::cpu
