"""CacheAwareScheduler: pair windows, greedy windows, the flat form and the
interaction count."""

import itertools
import math
import re

import pytest

from korvan_cpu import CacheAwareScheduler

DEFAULT_OPS = [0, 1, 2, 3]


# ---- independent implementation ----------------------------------------------------


def reference_batches(n_features, window_size=4, ops=DEFAULT_OPS, interaction_types=(0,), arity=2):
    window_size = min(n_features, window_size)
    arity = min(max(arity, 2), 5)
    batches = []
    if arity == 2:
        step = max(window_size - 1, 1)
        for i in range(n_features - 1):
            partners = list(range(i + 1, n_features))
            for start in range(0, len(partners), step):
                chunk = partners[start:start + step]
                interactions = [([i, j], [a, b], [t]) for j in chunk for a in ops for b in ops
                                for t in interaction_types]
                batches.append(([i] + chunk, interactions))
        return batches
    capacity = min(n_features, max(window_size, arity))
    window, pending = set(), []
    for combo in itertools.combinations(range(n_features), arity):
        if pending and len(window | set(combo)) > capacity:
            batches.append((sorted(window), pending))
            window, pending = set(), []
        window |= set(combo)
        pending += [(list(combo), [op] * arity, [t] * (arity - 1)) for op in ops for t in interaction_types]
    if pending:
        batches.append((sorted(window), pending))
    return batches


def signed32(value):
    return value - 2**32 if value >= 2**31 else value


def flat(batches):
    return [([signed32(v) for f, _, _ in interactions for v in f],
             [signed32(v) for _, o, _ in interactions for v in o],
             [signed32(v) for _, _, t in interactions for v in t]) for _, interactions in batches]


def windows(scheduler):
    return [window for window, _ in scheduler.generate_batches()]


# ---- worked examples -----------------------------------------------------------------


@pytest.mark.parametrize("n_features", [0, 1])
@pytest.mark.parametrize("arity", [2, 3])
def test_too_few_features(n_features, arity):
    scheduler = CacheAwareScheduler(n_features, arity=arity)
    assert scheduler.generate_batches() == []
    assert scheduler.generate_flat_batches() == []
    assert scheduler.total_interactions() == 0


def test_pair_windows():
    scheduler = CacheAwareScheduler(4, window_size=3)
    batches = scheduler.generate_batches()
    assert [window for window, _ in batches] == [[0, 1, 2], [0, 3], [1, 2, 3], [2, 3]]
    first = batches[0][1]
    assert len(first) == 32
    assert first[:2] == [([0, 1], [0, 0], [0]), ([0, 1], [0, 1], [0])]
    assert scheduler.total_interactions() == 96 == sum(len(interactions) for _, interactions in batches)


@pytest.mark.parametrize("window_size", [0, 1, 2])
def test_small_windows_hold_one_pair(window_size):
    assert windows(CacheAwareScheduler(4, window_size=window_size)) == [
        [0, 1], [0, 2], [0, 3], [1, 2], [1, 3], [2, 3]]


def test_window_size_is_lowered_to_the_feature_count():
    scheduler = CacheAwareScheduler(4, window_size=10)
    assert scheduler.window_size() == 4
    assert windows(scheduler) == [[0, 1, 2, 3], [1, 2, 3], [2, 3]]


@pytest.mark.parametrize("arity, like", [(0, 2), (1, 2), (9, 5), (2**64 - 1, 5)])
def test_arity_is_clamped(arity, like):
    assert CacheAwareScheduler(7, arity=arity).generate_batches() == CacheAwareScheduler(7, arity=like).generate_batches()


def test_greedy_windows():
    batches = CacheAwareScheduler(5, arity=3).generate_batches()
    assert [(window, len(interactions)) for window, interactions in batches] == [
        ([0, 1, 2, 3], 8), ([0, 1, 4], 4), ([0, 2, 3, 4], 12), ([1, 2, 3, 4], 16)]
    assert [combo for combo, _, _ in batches[0][1][::4]] == [[0, 1, 2], [0, 1, 3]]
    # one operator code and one type per interaction
    assert batches[1][1][1] == ([0, 1, 4], [1, 1, 1], [0, 0])


def test_no_operator_codes():
    pair = CacheAwareScheduler(3, ops=[])
    assert pair.generate_batches() == [([0, 1, 2], []), ([1, 2], [])]
    assert pair.generate_flat_batches() == [([], [], []), ([], [], [])]
    assert CacheAwareScheduler(5, ops=[], arity=3).generate_batches() == []
    assert CacheAwareScheduler(5, interaction_types=[], arity=3).generate_flat_batches() == []


def test_flat_form():
    entries = CacheAwareScheduler(4, window_size=4).generate_flat_batches()
    assert len(entries) == 3
    indices, ops, types = entries[0]
    assert indices == [0, 1] * 16 + [0, 2] * 16 + [0, 3] * 16
    assert ops[:8] == [0, 0, 0, 1, 0, 2, 0, 3]
    assert types == [0] * 48


def test_codes_of_2_31_and_more_read_as_signed_in_the_flat_form():
    scheduler = CacheAwareScheduler(3, ops=[2**31], interaction_types=[2**32 - 1])
    assert scheduler.generate_batches()[0][1][0] == ([0, 1], [2**31, 2**31], [2**32 - 1])
    assert scheduler.generate_flat_batches()[0] == ([0, 1, 0, 2], [-2**31] * 4, [-1, -1])


def test_codes_pass_through_unchanged_with_duplicates():
    batches = CacheAwareScheduler(2, ops=[7, 7], interaction_types=[5, 3]).generate_batches()
    assert batches == [([0, 1], [([0, 1], [7, 7], [5]), ([0, 1], [7, 7], [3])] * 4)]


@pytest.mark.parametrize("n_features, settings, expected", [
    (2, {"arity": 3}, 0),
    (4, {"arity": 3, "ops": [0], "interaction_types": range(10)}, 40),
    (1000, {"arity": 4}, math.comb(1000, 4) * 4),
    (2**30, {}, math.comb(2**30, 2) * 16),
    (2**32, {"ops": [0], "interaction_types": [0]}, math.comb(2**32, 2)),
    (2**64 - 1, {"arity": 5, "ops": [], "interaction_types": [1]}, 0),
    (2**64 - 1, {"interaction_types": []}, 0),
])
def test_total_interactions_is_the_exact_count_generated(n_features, settings, expected):
    assert CacheAwareScheduler(n_features, **settings).total_interactions() == expected


@pytest.mark.parametrize("n_features, arity", [(2**32, 2), (2**33, 2), (2**33, 4), (2**64 - 1, 2), (2**64 - 1, 5)])
def test_total_interactions_past_64_bits_is_refused(n_features, arity):
    with pytest.raises(ValueError) as info:
        CacheAwareScheduler(n_features, arity=arity).total_interactions()
    assert str(info.value) == f"more than 2^64 - 1 interactions of arity {arity} over {n_features} features"


@pytest.mark.parametrize("arity", [2, 3, 4, 5])
def test_total_interactions_counts_what_is_generated(arity):
    for n_features in range(0, 9):
        scheduler = CacheAwareScheduler(n_features, window_size=3, ops=[3, 0, 1], interaction_types=[1, 4],
                                        arity=arity)
        generated = sum(len(interactions) for _, interactions in scheduler.generate_batches())
        assert scheduler.total_interactions() == generated


def test_total_interactions_counts_codes():
    assert CacheAwareScheduler(5, ops=[1, 2, 3], interaction_types=[0, 0]).total_interactions() == 9 * 2 * 10


def test_repeated_calls_are_equal():
    scheduler = CacheAwareScheduler(6, window_size=3, arity=3)
    assert scheduler.generate_batches() == scheduler.generate_batches()
    assert scheduler.generate_flat_batches() == scheduler.generate_flat_batches()


# ---- against the independent implementation ---------------------------------------


@pytest.mark.parametrize("arity", [2, 3, 4, 5])
@pytest.mark.parametrize("window_size", [0, 1, 2, 3, 4, 5, 7, 20])
def test_matches_reference(arity, window_size):
    settings = dict(window_size=window_size, ops=[3, 0, 2**31 + 5], interaction_types=[1, 4], arity=arity)
    for n_features in range(0, 9):
        scheduler = CacheAwareScheduler(n_features, **settings)
        expected = reference_batches(n_features, **settings)
        assert scheduler.generate_batches() == expected
        assert scheduler.generate_flat_batches() == flat(expected)
        lowered = min(n_features, window_size)
        capacity = 1 + max(lowered - 1, 1) if arity == 2 else min(n_features, max(lowered, arity))
        for window, interactions in expected:
            assert len(window) <= capacity
            assert all(set(features) <= set(window) for features, _, _ in interactions)


# ---- results that cannot fit ----------------------------------------------------------


@pytest.mark.parametrize("method", ["generate_flat_batches", "generate_batches"])
@pytest.mark.parametrize("settings, message", [
    (dict(n_features=3000, arity=3), "17982004000 interactions of arity 3 need at least 1726272384000 bytes"),
    (dict(n_features=10**5, arity=2, ops=[0], interaction_types=[0, 1]),
     "9999900000 interactions of arity 2 need at least 599994000000 bytes"),
    (dict(n_features=2**40, arity=5), "more than 2^64 interactions of arity 5 need more than 2^64 bytes"),
    (dict(n_features=2**33, arity=2), "more than 2^64 interactions of arity 2 need more than 2^64 bytes"),
], ids=["issue example", "pairs", "count beyond 64 bits", "pair count beyond 64 bits"])
def test_a_result_beyond_memory_is_refused_up_front_with_its_size(settings, message, method):
    # Counted before anything is built: the refusal is immediate, whatever the size.
    scheduler = CacheAwareScheduler(**settings)
    with pytest.raises(MemoryError, match=r"^" + re.escape(message) + r" \(12 for each of their \d+ codes"):
        getattr(scheduler, method)()
    assert scheduler.window_size() == 4
