// Many short lists of values kept back to back in one array, so that reading
// them costs no allocation per list.
#pragma once

#include <cstddef>
#include <vector>

namespace korvan::cpu {

// List i is values[offsets[i] .. offsets[i + 1]).
template <class T>
struct PackedLists {
    std::vector<T> values;
    std::vector<std::size_t> offsets{0};

    std::size_t size() const { return offsets.size() - 1; }

    void append(const T* first, std::size_t count) {
        values.insert(values.end(), first, first + count);
        offsets.push_back(values.size());
    }
};

}  // namespace korvan::cpu
