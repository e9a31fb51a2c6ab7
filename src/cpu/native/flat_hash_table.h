// The one open-addressing hash table of the CPU backend and its mixer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "huge_page_allocator.h"

namespace korvan::cpu {

// SplitMix64's finaliser: a bijection of 64-bit words under which neighbouring
// inputs land far apart.
inline std::uint64_t mix64(std::uint64_t x) noexcept {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Map from integer keys to small values: linear probing over a power-of-two
// slot array kept at most half full, so probe runs stay short. The largest key
// marks a free slot; that key itself, when used, is kept beside the array.
// There is no iteration: nothing a caller computes can depend on the layout.
template <class Key, class Value>
class FlatHashTable {
    static_assert(std::is_integral_v<Key>, "keys are integers");

public:
    // The value of `key`, inserted value-initialised when absent; the flag
    // says whether it was. The reference lasts until the next insertion.
    std::pair<Value&, bool> try_emplace(Key key) {
        if (key == kFree) {
            const bool inserted = !has_free_key_;
            if (inserted) {
                has_free_key_ = true;
                free_key_value_ = Value{};
            }
            return {free_key_value_, inserted};
        }
        if (slots_.empty()) grow();
        std::size_t i = probe(key);
        if (slots_[i].key == key) return {slots_[i].value, false};
        if (2 * (in_slots_ + 1) > slots_.size()) {
            grow();
            i = probe(key);
        }
        slots_[i] = {key, Value{}};
        ++in_slots_;
        return {slots_[i].value, true};
    }

    Value& operator[](Key key) { return try_emplace(key).first; }

    // The value of `key`, or null when absent.
    const Value* find(Key key) const noexcept {
        if (key == kFree) return has_free_key_ ? &free_key_value_ : nullptr;
        if (slots_.empty()) return nullptr;
        const Slot& slot = slots_[probe(key)];
        return slot.key == key ? &slot.value : nullptr;
    }

    // Backward-shift deletion: later members of the probe run move up into the
    // gap unless their home lies cyclically in (gap, member], so every lookup
    // still finds them. Nothing happens when `key` is absent.
    void erase(Key key) noexcept {
        if (key == kFree) {
            has_free_key_ = false;
            return;
        }
        if (slots_.empty()) return;
        const std::size_t mask = slots_.size() - 1;
        std::size_t gap = probe(key);
        if (slots_[gap].key != key) return;
        for (std::size_t i = (gap + 1) & mask; slots_[i].key != kFree; i = (i + 1) & mask) {
            const std::size_t home = home_of(slots_[i].key);
            const bool stays = gap <= i ? (gap < home && home <= i) : (gap < home || home <= i);
            if (!stays) {
                slots_[gap] = slots_[i];
                gap = i;
            }
        }
        slots_[gap].key = kFree;
        --in_slots_;
    }

    // Makes room for `keys` keys in all, so that inserting them grows the slot
    // array at most once, here, rather than step by step.
    void reserve(std::size_t keys) {
        std::size_t size = slots_.empty() ? kFirstSize : slots_.size();
        while (size < 2 * keys)
            size *= 2;
        if (size != slots_.size()) rehash(size);
    }

    // Forgets every key and keeps the slot array for later use.
    void clear() noexcept {
        for (Slot& slot : slots_)
            slot.key = kFree;
        in_slots_ = 0;
        has_free_key_ = false;
    }

    // Starts loading the cache line where a lookup of `key` begins. Always
    // inlined: GCC finds a call that only prefetches free of effects and drops it.
    [[gnu::always_inline]] void prefetch(Key key) const noexcept {
        if (!slots_.empty()) __builtin_prefetch(&slots_[home_of(key)]);
    }

    std::size_t size() const noexcept { return in_slots_ + (has_free_key_ ? 1 : 0); }
    std::size_t capacity() const noexcept { return slots_.size(); }

private:
    static constexpr Key kFree = std::numeric_limits<Key>::max();
    static constexpr std::size_t kFirstSize = 16;

    struct Slot {
        Key key = kFree;
        Value value{};
    };

    std::size_t home_of(Key key) const noexcept {
        return static_cast<std::size_t>(mix64(static_cast<std::uint64_t>(key))) & (slots_.size() - 1);
    }

    // The slot holding `key`, else the free slot that ends its probe run.
    std::size_t probe(Key key) const noexcept {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = home_of(key);
        while (slots_[i].key != key && slots_[i].key != kFree)
            i = (i + 1) & mask;
        return i;
    }

    void grow() { rehash(slots_.empty() ? kFirstSize : 2 * slots_.size()); }

    void rehash(std::size_t size) {
        HugePageVector<Slot> old = std::exchange(slots_, HugePageVector<Slot>(size));
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.key == kFree) continue;
            std::size_t i = home_of(slot.key);
            while (slots_[i].key != kFree)
                i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }

    HugePageVector<Slot> slots_;  // empty until the first insertion
    std::size_t in_slots_ = 0;
    bool has_free_key_ = false;
    Value free_key_value_{};
};

}  // namespace korvan::cpu
