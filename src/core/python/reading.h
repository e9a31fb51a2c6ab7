// Reading Python sequences into the core's owned buffers (shared by the
// buffer constructors, interaction_matrix and the selections).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "arguments.h"
#include "buffers.h"

namespace korvan {

// Room for the items a sequence claims to hold, but never more than a bound:
// __len__ may lie, so beyond the bound storage grows as items actually arrive.
template <class T>
void reserve_claimed(std::vector<T>& values, std::size_t claimed) {
    constexpr std::size_t kMaxUpFront = std::size_t{1} << 16;
    values.reserve(claimed < kMaxUpFront ? claimed : kMaxUpFront);
}

// A sequence argument of one kind of content. Its conversion checks that the
// argument passes Python's sequence check; the readers below name it, and the
// content it should have held, in their TypeErrors.
template <class Kind>
struct SequenceArgument : SelfReading {
    pybind11::sequence items;
    ArgumentName name{};

    static constexpr auto signature = pybind11::detail::const_name("collections.abc.Sequence");

    static Kind read(pybind11::handle item, const ArgumentName& name) {
        if (PySequence_Check(item.ptr()) == 0) {
            refuse_argument(name, Kind::expected, type_of(item));
        }
        Kind out;
        out.items = pybind11::reinterpret_borrow<pybind11::sequence>(item);
        out.name = name;
        return out;
    }
};

struct FloatValues : SequenceArgument<FloatValues> {
    static constexpr const char* expected = "a sequence of float";
};

struct FloatRows : SequenceArgument<FloatRows> {
    static constexpr const char* expected = "a sequence of sequences of float";
};

struct IndexValues : SequenceArgument<IndexValues> {
    static constexpr const char* expected = "a sequence of int";
};

struct ComboValues : SequenceArgument<ComboValues> {
    static constexpr const char* expected = "a sequence of sequences of int";
};

// An element of an index or combination list at position at: its signed
// 64-bit value, or nullopt for an int beyond that range (which no bound
// admits); anything that is not an int is refused as expected says.
std::optional<std::int64_t> read_index_element(pybind11::handle item, const ArgumentName& name, const char* expected,
                                               const ElementAt& at);

// Each value converted once and rounded to single precision; non-finite
// results are refused with the given message.
std::vector<real_t> read_finite_values(const FloatValues& values, const char* non_finite_message);

// read_finite_values with the message of the vector buffer.
Vector read_vector(const FloatValues& values);

// Dense matrix reading of a sequence of rows; messages name X.
Matrix read_dense_matrix(const FloatRows& rows);

// Index list reading: each element a signed 64-bit int in [0, bound).
std::vector<std::int64_t> read_index_list(const IndexValues& indices, std::uint64_t bound);

}  // namespace korvan
