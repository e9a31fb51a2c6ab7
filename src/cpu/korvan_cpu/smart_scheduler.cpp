/*
 * Hands out feature interactions in batches and remembers which ones it has given, so that a long
 * walk can be resumed call by call from Python. A cursor steps through the positions; each one is
 * turned into a key, and the position joins the batch if the seen set did not hold that key yet.
 * The cursor and the seen set must always change together: a stop, a failed allocation or a failed
 * conversion to Python lists rolls both back through take_back. The set picks one of two hash
 * tables at construction and keeps to it.
 */
#include "smart_scheduler.h"

#include <algorithm>
#include <limits>

#include "binding.h"

namespace korvan::cpu {

namespace {

// Serves twice: as the ceiling of the saturating helpers and as the field value that marks a free
// key slot.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// A clamped result still reads as "at least this many", which is enough for positions_left, whose
// value only caps a reservation.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kSaturated : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? kSaturated : product;
}

// Interaction types whose two operands may be swapped.
bool order_free(std::uint64_t interact_type) {
    return interact_type == 0 || interact_type == 1 || interact_type == 4 || interact_type == 5;
}

// The tables mask off all but the low bits of a hash, so the high bits must be folded down. Each
// step is reversible, so two different words never get the same 64-bit result.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

}  // namespace

bool InteractionKey::operator==(const InteractionKey& other) const {
    return first_feature == other.first_feature && first_op == other.first_op &&
           second_feature == other.second_feature && second_op == other.second_op &&
           interact_type == other.interact_type;
}

// ---------------------------------------------------------------------------
// Seen set

template <class Slot, class Hash>
bool OpenTable<Slot, Hash>::insert(const Slot& slot) {
    // Keeps the table at most half full, so a probe always meets a free slot and the loop below
    // ends. With 16 slots the ninth insert sees 2 * 9 > 16 and grows first. The check runs before
    // the lookup, so a duplicate can trigger growth too.
    if (2 * (size_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Hash{}(slot) & mask;; i = (i + 1) & mask) {
        // The free marker itself cannot be stored: it would compare equal to a free slot and be
        // reported as present. Callers must keep their values distinct from it.
        if (slots_[i] == slot) return false;
        if (slots_[i] == empty_) {
            slots_[i] = slot;
            ++size_;
            return true;
        }
    }
}

// Backward-shift deletion: later members of the probe run move up into the
// gap unless their home lies cyclically in (gap, member], so every lookup
// still finds them.
template <class Slot, class Hash>
void OpenTable<Slot, Hash>::erase(const Slot& slot) {
    // Before the first insert and after clear there are no slots, and the mask below would wrap to
    // all ones.
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t gap = Hash{}(slot) & mask;
    for (; !(slots_[gap] == slot); gap = (gap + 1) & mask) {
        if (slots_[gap] == empty_) return;
    }
    for (std::size_t i = (gap + 1) & mask; !(slots_[i] == empty_); i = (i + 1) & mask) {
        const std::size_t home = Hash{}(slots_[i]) & mask;
        // The second form handles a run that wraps past the end. With 16 slots, gap 14 and i 1, a
        // member with home 15 stays because 14 < 15, while one with home 14 moves into the gap,
        // where its lookup begins.
        const bool stays = gap <= i ? (gap < home && home <= i) : (gap < home || home <= i);
        if (!stays) {
            slots_[gap] = slots_[i];
            gap = i;
        }
    }
    slots_[gap] = empty_;
    --size_;
}

template <class Slot, class Hash>
void OpenTable<Slot, Hash>::grow() {
    // The new array is built before the exchange, so a failed allocation leaves the table as it
    // was. Sizes go 16, 32, 64 and so on, which keeps the count a power of two as the masks
    // require.
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(16, 2 * slots_.size()), empty_));
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot == empty_) continue;
        // Homes depend on the mask, so each slot is placed afresh. The old entries are distinct,
        // so looking for a free slot is enough.
        std::size_t i = Hash{}(slot) & mask;
        while (!(slots_[i] == empty_)) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

template <class Slot, class Hash>
void OpenTable<Slot, Hash>::clear() {
    // Having no slots is a valid state: the next insert grows from it to 16.
    slots_ = {};
    size_ = 0;
}

namespace {

// Features are below n_features, so an all-ones feature marks a free slot.
constexpr InteractionKey kFreeKey{kSaturated, kSaturated, kSaturated, kSaturated, kSaturated};

// Whether every key number, plus one, fits in 64 bits.
bool keys_fit_in_a_word(std::uint64_t features, std::uint64_t ops, std::uint64_t types) {
    std::uint64_t count = 1;
    // Features and ops count twice because a key holds two of each. 1000 features, 10 ops and 4
    // types give 400,000,000 numbers and fit; 2^32 features overflow at the second features
    // factor, so keys are stored whole.
    for (std::uint64_t range : {features, ops, features, ops, types}) {
        if (__builtin_mul_overflow(count, range, &count)) return false;
    }
    return count < kSaturated;
}

}  // namespace

// A count of 0 is raised to 1 to match the walk, which still visits digit 0 there. packed_ reads
// the raised counts, so those members must stay declared before it.
SeenSet::SeenSet(std::uint64_t n_features, std::uint64_t n_ops, std::uint64_t n_interact_types)
    : n_features_(std::max<std::uint64_t>(n_features, 1)),
      n_ops_(std::max<std::uint64_t>(n_ops, 1)),
      n_interact_types_(std::max<std::uint64_t>(n_interact_types, 1)),
      packed_(keys_fit_in_a_word(n_features_, n_ops_, n_interact_types_)),
      words_(0),
      keys_(kFreeKey) {}

std::uint64_t SeenSet::WordHash::operator()(std::uint64_t word) const { return mix(word); }

std::uint64_t SeenSet::KeyHash::operator()(const InteractionKey& key) const {
    std::uint64_t h = 0;
    for (std::uint64_t field : {key.first_feature, key.first_op, key.second_feature, key.second_op, key.interact_type}) {
        // Mixing after every field makes the position of a value matter, so swapped operands do
        // not simply cancel out as in a plain xor.
        h = mix(h ^ field);
    }
    return h;
}

// Distinct keys get distinct numbers as long as every field is below its range. With 10 features,
// 3 ops and 6 types, the key 2, 1, 5, 0, 4 gives ((2 * 3 + 1) * 10 + 5) * 3 + 0 = 225, then 225 *
// 6 + 4 = 1354, stored as 1355.
std::uint64_t SeenSet::number_of(const InteractionKey& key) const {
    return (((key.first_feature * n_ops_ + key.first_op) * n_features_ + key.second_feature) * n_ops_ +
            key.second_op) *
               n_interact_types_ +
           key.interact_type;
}

bool SeenSet::insert(const InteractionKey& key) {
    return packed_ ? words_.insert(number_of(key) + 1) : keys_.insert(key);
}

void SeenSet::erase(const InteractionKey& key) {
    if (packed_) {
        words_.erase(number_of(key) + 1);
    } else {
        keys_.erase(key);
    }
}

std::uint64_t SeenSet::size() const { return packed_ ? words_.size() : keys_.size(); }

void SeenSet::clear() {
    words_.clear();
    keys_.clear();
}

// ---------------------------------------------------------------------------
// Scheduler

SmartScheduler::SmartScheduler(std::uint64_t n_features, std::uint64_t n_ops, std::uint64_t n_interact_types)
    : seen_(n_features, n_ops, n_interact_types),
      n_features_(n_features),
      n_ops_(n_ops),
      n_interact_types_(n_interact_types) {}

// Pairs compare by feature, then by op. For type 0, (7, 2) with (3, 1) gives the key 3, 1, 7, 2,
// 0; for type 2 the operands keep their order.
InteractionKey SmartScheduler::key_of(const Cursor& cursor) {
    const bool q_first = order_free(cursor.interact_type) &&
                         (cursor.feature_b < cursor.feature_a ||
                          (cursor.feature_b == cursor.feature_a && cursor.op_b < cursor.op_a));
    if (q_first) return {cursor.feature_b, cursor.op_b, cursor.feature_a, cursor.op_a, cursor.interact_type};
    return {cursor.feature_a, cursor.op_a, cursor.feature_b, cursor.op_b, cursor.interact_type};
}

bool SmartScheduler::exhausted() const {
    // The walk starts at features 0 and 1, so with fewer than two features the second test holds
    // at once and batches come back empty.
    return cursor_.feature_a >= n_features_ || cursor_.feature_b >= n_features_;
}

// Odometer with interact_type as the fastest digit; a count of 0 acts as 1.
void SmartScheduler::advance() {
    if (++cursor_.interact_type < n_interact_types_) return;
    cursor_.interact_type = 0;
    if (++cursor_.op_b < n_ops_) return;
    cursor_.op_b = 0;
    if (++cursor_.op_a < n_ops_) return;
    cursor_.op_a = 0;
    if (++cursor_.feature_b < n_features_) return;
    ++cursor_.feature_a;
    // Starting above feature_a visits each unordered pair once and never pairs a feature with
    // itself. Three features give (0, 1), (0, 2), (1, 2); then feature_a 2 and feature_b 3 fall
    // through to the end state.
    cursor_.feature_b = cursor_.feature_a + 1;
    if (cursor_.feature_b < n_features_) return;
    cursor_.feature_a = n_features_;
}

// Counts the cursor's own position as well. With 5 features, 2 ops, 3 types and the cursor at
// features 1 and 3, op_a 1, op_b 0, type 2: a pair has 12 positions, 8 are behind the cursor, and
// 1 + 3 pairs follow, so 4 + 4 * 12 = 52 remain.
std::uint64_t SmartScheduler::positions_left() const {
    if (exhausted()) return 0;
    const std::uint64_t ops = std::max<std::uint64_t>(n_ops_, 1);
    const std::uint64_t types = std::max<std::uint64_t>(n_interact_types_, 1);
    const std::uint64_t per_pair = saturating_mul(saturating_mul(ops, ops), types);
    const std::uint64_t rank_in_pair = saturating_add(
        saturating_mul(saturating_add(saturating_mul(cursor_.op_a, ops), cursor_.op_b), types), cursor_.interact_type);
    // Pairs after the cursor's: the rest of its row, then the rows of larger feature_a.
    const std::uint64_t rows_below = n_features_ - 1 - cursor_.feature_a;  // >= 1
    // This is rows_below * (rows_below - 1) / 2, halving whichever factor is even first, so that
    // the product saturates only if the true count does not fit.
    const std::uint64_t later_rows = rows_below % 2 == 0 ? saturating_mul(rows_below / 2, rows_below - 1)
                                                         : saturating_mul(rows_below, (rows_below - 1) / 2);
    const std::uint64_t later_pairs = saturating_add(n_features_ - 1 - cursor_.feature_b, later_rows);
    // The min keeps the subtraction from wrapping below zero once values have been clamped.
    return saturating_add(per_pair - std::min(rank_in_pair, per_pair), saturating_mul(later_pairs, per_pair));
}

// Returns fewer interactions than asked, possibly none, when the walk runs out. A key already seen
// is skipped but still advances the cursor and counts towards the next poll.
PairBatch SmartScheduler::generate_batch(std::uint64_t batch_size, StopPoller& stop) {
    // Room for what the walk can still yield, up to a bound; a larger batch
    // grows as its interactions arrive, so an unservable size fails only when
    // memory really runs out.
    constexpr std::uint64_t kMaxReserved = std::uint64_t{1} << 20;
    PairBatch batch;
    batch.start = cursor_;
    try {
        batch.interactions.reserve(static_cast<std::size_t>(std::min({batch_size, positions_left(), kMaxReserved})));
        std::uint64_t until_poll = kItemsPerPoll;
        while (batch.interactions.size() < batch_size && !exhausted()) {
            if (--until_poll == 0) {
                if (stop.should_stop()) throw Stopped{};
                until_poll = kItemsPerPoll;
            }
            // Room first, so that a key marked seen is always in the batch
            // that take_back undoes.
            std::vector<PairPosition>& interactions = batch.interactions;
            if (interactions.size() == interactions.capacity()) {
                interactions.reserve(std::max<std::size_t>(16, 2 * interactions.capacity()));
            }
            if (seen_.insert(key_of(cursor_))) interactions.push_back(cursor_);
            advance();
        }
    } catch (...) {
        take_back(batch);
        throw;
    }
    return batch;
}

// Must get the latest batch: with an earlier one the cursor would rewind past later batches whose
// keys are still in the set, and those would then be skipped. Erasing allocates nothing, so this
// can run while an out-of-memory error is being handled.
void SmartScheduler::take_back(const PairBatch& batch) noexcept {
    for (const PairPosition& position : batch.interactions) seen_.erase(key_of(position));
    cursor_ = batch.start;
}

void SmartScheduler::reset() {
    seen_.clear();
    cursor_ = Cursor{};
}

// ---------------------------------------------------------------------------
// Python class

namespace {

using binding::Arguments;
using binding::Ref;
using binding::U64;

SmartScheduler construct_smart_scheduler(const Arguments& args) {
    const std::uint64_t n_features = args.get<U64>(0);
    const std::uint64_t n_ops = args.get<U64>(1);
    const std::uint64_t n_interact_types = args.get<U64>(2);
    return SmartScheduler(n_features, n_ops, n_interact_types);
}

Ref generate_batch(SmartScheduler& self, const Arguments& args) {
    const std::uint64_t batch_size = args.get<U64>(0);
    binding::SignalPoller stop;
    // Stays outside the try block below: if this call throws, it has already rolled itself back
    // and there is no batch to undo.
    const PairBatch batch = self.generate_batch(batch_size, stop);
    const std::vector<PairPosition>& interactions = batch.interactions;
    // Turns one field of all positions into a list, so index i in each of the five lists describes
    // the same interaction.
    auto column = [&](std::uint64_t PairPosition::*field) {
        return binding::build_list(interactions.size(),
                                   [&](std::size_t i) { return binding::to_python(interactions[i].*field); });
    };
    try {
        return binding::build_tuple(column(&PairPosition::feature_a), column(&PairPosition::feature_b),
                                    column(&PairPosition::op_a), column(&PairPosition::op_b),
                                    column(&PairPosition::interact_type));
    } catch (...) {
        self.take_back(batch);  // a batch that cannot be delivered was not handed out
        throw;
    }
}

Ref count_seen(const SmartScheduler& self, const Arguments&) { return binding::to_python(self.count_seen()); }

Ref reset(SmartScheduler& self, const Arguments&) {
    self.reset();
    return binding::none();
}

struct PySmartScheduler {
    using Native = SmartScheduler;
    static constexpr const char* name = "SmartScheduler";
    static constexpr const char* text_signature = "(n_features, n_ops, n_interact_types)";
    static SmartScheduler construct(const Arguments& args) { return construct_smart_scheduler(args); }
    // Methods that move the cursor or change the seen set ask for Exclusive access; count_seen
    // only reads and takes Shared.
    static constexpr binding::Method<SmartScheduler> methods[] = {
        {"generate_batch", "($self, batch_size)",
         "Generate a batch of unique interactions.\n"
         "Returns tuple of lists: (feature_a, feature_b, op_a, op_b, interact_type)",
         binding::Access::Exclusive, &generate_batch},
        {"count_seen", "($self)", "Total number of unique interactions found so far", binding::Access::Shared,
         &count_seen},
        {"reset", "($self)", "Reset the scheduler to initial state", binding::Access::Exclusive, &reset},
    };
};

}  // namespace

PyTypeObject* smart_scheduler_type() { return binding::class_type<PySmartScheduler>(); }

}  // namespace korvan::cpu
