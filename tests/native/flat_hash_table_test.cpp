// The flat hash table against std::map under seeded random inserts, lookups
// and erasures: small key ranges (long probe runs, many backward shifts), the
// largest key (which marks free slots), growth, clear and reuse.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <random>

#include "flat_hash_table.h"

using korvan::cpu::FlatHashTable;
using korvan::cpu::mix64;

namespace {

int failures = 0;

void expect(bool condition, const char* what, unsigned seed) {
    if (!condition) {
        std::printf("FAILED: %s (seed %u)\n", what, seed);
        ++failures;
    }
}

// Every key of the range agrees with the reference, present or absent.
template <class Key>
bool agrees(const FlatHashTable<Key, std::uint64_t>& table, const std::map<Key, std::uint64_t>& reference, Key low,
            Key high) {
    if (table.size() != reference.size()) return false;
    for (Key key = low;; ++key) {
        const std::uint64_t* found = table.find(key);
        const auto expected = reference.find(key);
        if ((found != nullptr) != (expected != reference.end())) return false;
        if (found && *found != expected->second) return false;
        if (key == high) return true;
    }
}

// Keys drawn from [max - span, max]: the largest key takes part in every run.
template <class Key>
void check_against_map(unsigned seed, Key span, int steps) {
    std::mt19937_64 rng(seed);
    const Key high = std::numeric_limits<Key>::max();
    const Key low = high - span;
    FlatHashTable<Key, std::uint64_t> table;
    std::map<Key, std::uint64_t> reference;
    for (int step = 0; step < steps; ++step) {
        const Key key = low + static_cast<Key>(rng() % (static_cast<std::uint64_t>(span) + 1));
        switch (rng() % 4) {
            case 0:
            case 1: {
                const auto [value, inserted] = table.try_emplace(key);
                expect(inserted == (reference.count(key) == 0), "insertion flag", seed);
                value += step;
                reference[key] += step;
                break;
            }
            case 2:
                table.erase(key);
                reference.erase(key);
                break;
            default:
                ++table[key];
                ++reference[key];
        }
        if (step % 64 == 0) expect(agrees(table, reference, low, high), "contents", seed);
        if (step % 997 == 0) {
            // Room made in the middle of a run keeps every key.
            table.reserve(reference.size() + step % 5000);
            expect(agrees(table, reference, low, high), "contents after reserve", seed);
        }
    }
    expect(agrees(table, reference, low, high), "final contents", seed);
    const std::size_t capacity = table.capacity();
    table.clear();
    reference.clear();
    expect(agrees(table, reference, low, high) && table.capacity() == capacity, "clear keeps the slots", seed);
    ++table[high];
    ++reference[high];
    expect(agrees(table, reference, low, high), "reuse after clear", seed);
}

void check_reserve() {
    FlatHashTable<std::uint32_t, int> table;
    table.reserve(1000);
    const std::size_t capacity = table.capacity();
    for (std::uint32_t key = 0; key < 1000; ++key)
        table[key] = static_cast<int>(key);
    expect(capacity >= 2000 && table.capacity() == capacity && table.size() == 1000, "reserved room suffices", 0);
    table.reserve(10);
    expect(table.capacity() == capacity && *table.find(999) == 999, "reserve never shrinks", 0);
}

void check_empty_table() {
    const FlatHashTable<std::uint32_t, int> table;
    expect(table.find(0) == nullptr && table.find(UINT32_MAX) == nullptr && table.size() == 0, "empty table", 0);
    FlatHashTable<std::uint32_t, int> erased;
    erased.erase(7);
    erased.erase(UINT32_MAX);
    expect(erased.size() == 0, "erase from an empty table", 0);
}

void check_mixer() {
    // A bijection: distinct inputs stay distinct, and zero is its own image.
    expect(mix64(0) == 0, "mixer fixes zero", 0);
    std::map<std::uint64_t, std::uint64_t> seen;
    for (std::uint64_t x = 0; x < 4096; ++x)
        seen[mix64(x)] = x;
    expect(seen.size() == 4096, "mixer keeps neighbours apart", 0);
}

}  // namespace

int main() {
    for (unsigned seed = 0; seed < 40; ++seed) {
        check_against_map<std::uint32_t>(seed, seed % 2 ? 40u : 3000u, 4000);
        check_against_map<std::uint64_t>(seed, 200u, 2000);
    }
    check_empty_table();
    check_reserve();
    check_mixer();
    return failures == 0 ? 0 : 1;
}
