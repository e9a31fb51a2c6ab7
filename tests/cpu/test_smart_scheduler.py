"""SmartScheduler: the resumable walk over unique pairwise interactions."""

import sys

import pytest

import child_process
from korvan_cpu import SmartScheduler

EMPTY = ([], [], [], [], [])


def reference_walk(n_features, n_ops, n_interact_types):
    """Every position of the walk, in order: (feature_a, feature_b, op_a, op_b, interact_type)."""
    return [(a, b, op_a, op_b, t)
            for a in range(n_features) for b in range(a + 1, n_features)
            for op_a in range(max(n_ops, 1)) for op_b in range(max(n_ops, 1))
            for t in range(max(n_interact_types, 1))]


def drain(scheduler, batch_size):
    """All interactions handed out, as tuples, and the batch lengths."""
    handed, lengths = [], []
    while True:
        batch = scheduler.generate_batch(batch_size)
        assert len({len(column) for column in batch}) == 1
        if not batch[0]:
            return handed, lengths
        handed += list(zip(*batch))
        lengths.append(len(batch[0]))


def drain_some(scheduler, total, batch_size):
    handed = []
    while len(handed) < total:
        handed += list(zip(*scheduler.generate_batch(min(batch_size, total - len(handed)))))
    return handed


def test_worked_example():
    scheduler = SmartScheduler(3, 2, 1)
    assert scheduler.generate_batch(5) == (
        [0, 0, 0, 0, 0], [1, 1, 1, 1, 2], [0, 0, 1, 1, 0], [0, 1, 0, 1, 0], [0, 0, 0, 0, 0])
    rest = scheduler.generate_batch(100)
    assert len(rest[0]) == 7
    assert scheduler.count_seen() == 12
    assert scheduler.generate_batch(100) == EMPTY
    assert scheduler.count_seen() == 12


def test_batch_of_zero_changes_nothing():
    scheduler = SmartScheduler(3, 2, 1)
    scheduler.generate_batch(3)
    assert scheduler.generate_batch(0) == EMPTY
    assert scheduler.count_seen() == 3
    assert scheduler.generate_batch(1) == ([0], [1], [1], [1], [0])


def test_reset_starts_over():
    scheduler = SmartScheduler(3, 2, 1)
    drain(scheduler, 4)
    scheduler.reset()
    assert scheduler.count_seen() == 0
    assert scheduler.generate_batch(1) == ([0], [1], [0], [0], [0])
    assert scheduler.count_seen() == 1


@pytest.mark.parametrize("n_features", [0, 1])
def test_fewer_than_two_features(n_features):
    scheduler = SmartScheduler(n_features, 3, 2)
    assert scheduler.generate_batch(10) == EMPTY
    scheduler.reset()
    assert scheduler.generate_batch(10) == EMPTY
    assert scheduler.count_seen() == 0


def test_zero_counts_act_as_one():
    assert SmartScheduler(2, 0, 0).generate_batch(10) == ([0], [1], [0], [0], [0])
    assert SmartScheduler(3, 0, 2).generate_batch(10) == ([0, 0, 0, 0, 1, 1], [1, 1, 2, 2, 2, 2], [0] * 6,
                                                          [0] * 6, [0, 1, 0, 1, 0, 1])


@pytest.mark.parametrize("batch_size", [1, 5, 7, 108, 2**64 - 1])
def test_total_does_not_depend_on_batch_size(batch_size):
    scheduler = SmartScheduler(4, 3, 2)
    handed, lengths = drain(scheduler, batch_size)
    assert len(handed) == 108 == scheduler.count_seen()
    assert all(length == batch_size for length in lengths[:-1])


@pytest.mark.parametrize("n_features, n_ops, n_interact_types", [
    (2, 1, 1), (3, 2, 1), (4, 3, 2), (5, 1, 6), (6, 2, 3), (3, 0, 3), (4, 2, 0),
])
def test_walk_order_and_uniqueness(n_features, n_ops, n_interact_types):
    scheduler = SmartScheduler(n_features, n_ops, n_interact_types)
    handed, _ = drain(scheduler, 7)
    assert handed == reference_walk(n_features, n_ops, n_interact_types)
    assert scheduler.count_seen() == len(handed)


class DefinitionWalker:
    """The enumerator as defined: a key per cursor, a set of keys seen, an odometer."""

    ORDER_FREE = {0, 1, 4, 5}

    def __init__(self, n_features, n_ops, n_interact_types):
        self.n_features, self.n_ops, self.n_types = n_features, n_ops, n_interact_types
        self.seen = set()
        self.cursor = [0, 1, 0, 0, 0]

    def key(self):
        a, b, op_a, op_b, t = self.cursor
        if t in self.ORDER_FREE and (b, op_b) < (a, op_a):
            return (b, op_b, a, op_a, t)
        return (a, op_a, b, op_b, t)

    def exhausted(self):
        return self.cursor[0] >= self.n_features or self.cursor[1] >= self.n_features

    def advance(self):
        c = self.cursor
        c[4] += 1
        if c[4] < self.n_types:
            return
        c[4] = 0
        c[3] += 1
        if c[3] < self.n_ops:
            return
        c[3] = 0
        c[2] += 1
        if c[2] < self.n_ops:
            return
        c[2] = 0
        c[1] += 1
        if c[1] < self.n_features:
            return
        c[0] += 1
        c[1] = c[0] + 1
        if c[1] < self.n_features:
            return
        c[0] = self.n_features

    def generate_batch(self, batch_size):
        columns = ([], [], [], [], [])
        while len(columns[0]) < batch_size and not self.exhausted():
            key = self.key()
            if key not in self.seen:
                self.seen.add(key)
                for column, value in zip(columns, self.cursor):
                    column.append(value)
            self.advance()
        return columns


@pytest.mark.parametrize("n_features, n_ops, n_interact_types", [
    (0, 2, 2), (1, 0, 0), (2, 0, 0), (3, 0, 6), (4, 3, 0), (5, 0, 0), (4, 2, 6), (6, 3, 2), (7, 1, 1),
])
def test_drain_matches_the_definition(n_features, n_ops, n_interact_types):
    # batch sizes cycle through short, long and empty requests; a reset partway
    # must start both walks over alike, and the drain must end both alike
    sizes = [1, 0, 5, 2, 13, 3, 40]
    scheduler = SmartScheduler(n_features, n_ops, n_interact_types)
    definition = DefinitionWalker(n_features, n_ops, n_interact_types)
    for calls in (5, 400):
        for call in range(calls):
            size = sizes[call % len(sizes)]
            assert scheduler.generate_batch(size) == definition.generate_batch(size)
            assert scheduler.count_seen() == len(definition.seen)
        assert definition.exhausted() or calls < 400  # the second round drains
        scheduler.reset()
        definition = DefinitionWalker(n_features, n_ops, n_interact_types)
        assert scheduler.count_seen() == 0


def test_huge_counts_hand_out_small_batches():
    scheduler = SmartScheduler(2**64 - 1, 2**64 - 1, 2**64 - 1)
    assert scheduler.generate_batch(3) == ([0, 0, 0], [1, 1, 1], [0, 0, 0], [0, 0, 0], [0, 1, 2])
    assert scheduler.generate_batch(2) == ([0, 0], [1, 1], [0, 0], [0, 0], [3, 4])
    assert scheduler.count_seen() == 5


@pytest.mark.parametrize("n_ops, n_interact_types", [(2**40, 3), (3, 2**40)])
def test_huge_counts_hand_out_distinct_interactions(n_ops, n_interact_types):
    scheduler = SmartScheduler(5, n_ops, n_interact_types)
    handed = drain_some(scheduler, 1000, 7)
    assert len(set(handed)) == 1000 == scheduler.count_seen()
    scheduler.reset()
    assert scheduler.count_seen() == 0 and scheduler.generate_batch(1) == ([0], [1], [0], [0], [0])


def test_huge_batch_size_reserves_only_what_is_left():
    # a reservation of batch_size entries would not fit in memory
    scheduler = SmartScheduler(300, 2, 2)
    scheduler.generate_batch(10)
    assert len(scheduler.generate_batch(2**62)[0]) == 300 * 299 // 2 * 8 - 10


# ---- batches that cannot be finished: memory and Ctrl-C --------------------------------

_RESUMES_LIKE_A_FRESH_WALK = """
fresh = SmartScheduler({counts})
fresh.generate_batch(1000)
print(scheduler.count_seen(), scheduler.generate_batch(300_000) == fresh.generate_batch(300_000))
"""


@pytest.mark.parametrize("counts", ["3000, 4, 4", "3000, 2**40, 4"], ids=["small counts", "huge op count"])
def test_ctrl_c_stops_a_long_batch_and_leaves_the_scheduler_as_it_was(counts):
    # Every interaction handed out by the stopped batch is taken back, so the
    # walk resumes exactly where it was.
    lines = child_process.run_interrupted(
        setup=f"from korvan_cpu import SmartScheduler\n"
              f"scheduler = SmartScheduler({counts})\n"
              f"scheduler.generate_batch(1000)",
        call="try:\n"
             "    batch = scheduler.generate_batch(40_000_000)\n"
             "except KeyboardInterrupt:\n"
             "    print('interrupted')\n" + _RESUMES_LIKE_A_FRESH_WALK.format(counts=counts))
    assert lines == ["interrupted", "1000 True"]


@pytest.mark.skipif(child_process.SANITIZED, reason="needs an address-space limit")
def test_batch_beyond_memory_is_memory_error_and_changes_nothing():
    counts = "10**6, 10**3, 10**3"
    lines = child_process.run_with_memory_margin(
        setup=f"from korvan_cpu import SmartScheduler\n"
              f"scheduler = SmartScheduler({counts})\n"
              f"scheduler.generate_batch(1000)",
        call="try:\n"
             "    scheduler.generate_batch(2**62)\n"
             "except MemoryError:\n"
             "    print('memory')\n" + _RESUMES_LIKE_A_FRESH_WALK.format(counts=counts),
        margin_bytes=256 << 20)
    assert lines == ["memory", "1000 True"]


def test_a_batch_holds_exactly_one_reference_per_entry_to_its_shared_ints():
    # Ints are shared within a column and take their references in bulk: a
    # miscount would show here as a leak or, on release, as a crash.
    small = [sys.getrefcount(value) for value in range(4)]
    batch = SmartScheduler(400, 3, 2).generate_batch(50_000)
    features = batch[1]
    large = next(value for value in features if value > 300)
    entries = sum(1 for value in features if value == large)
    assert all(value is large for value in features if value == large)
    assert sys.getrefcount(large) == entries + 2  # the entries, `large` and the call's argument
    del batch, features
    assert [sys.getrefcount(value) for value in range(4)] == small
